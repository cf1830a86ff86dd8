#include "speech/Protocol.h"

#include <algorithm>
#include <bit>
#include <fmt/format.h>
#include <utility>

namespace Quill::Speech {

namespace {

static_assert(std::endian::native == std::endian::little, "the frames carry samples in the machine's own order");

void put_u32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_i32(std::string& out, std::int32_t value)
{
    put_u32(out, static_cast<std::uint32_t>(value));
}
void put_f32(std::string& out, float value)
{
    put_u32(out, std::bit_cast<std::uint32_t>(value));
}

void put_text(std::string& out, std::string_view text)
{
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

std::uint32_t get_u32_at(std::string_view bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

// Reads fields from a payload, refusing to step past its end.
class PayloadReader {
public:
    explicit PayloadReader(std::string_view bytes)
        : m_bytes(bytes)
    {
    }

    Result<std::uint32_t> u32()
    {
        if (m_bytes.size() - m_offset < 4)
            return fail("帧太短");
        auto value = get_u32_at(m_bytes, m_offset);
        m_offset += 4;
        return value;
    }
    Result<std::int32_t> i32() { return static_cast<std::int32_t>(TRY(u32())); }
    Result<float> f32() { return std::bit_cast<float>(TRY(u32())); }
    Result<std::string> text()
    {
        auto size = TRY(u32());
        if (m_bytes.size() - m_offset < size)
            return fail("帧太短");
        std::string value(m_bytes.substr(m_offset, size));
        m_offset += size;
        return value;
    }
    Result<void> finish() const
    {
        if (m_offset != m_bytes.size())
            return fail("帧末尾有多余的字节");
        return {};
    }

private:
    std::string_view m_bytes;
    std::size_t m_offset { 0 };
};

bool is_known_kind(std::uint8_t kind)
{
    return kind >= static_cast<std::uint8_t>(FrameKind::CreateTts)
        && kind <= static_cast<std::uint8_t>(FrameKind::NoAudio);
}

std::optional<std::string> header_error(std::uint8_t kind, std::uint32_t size, std::size_t max_payload)
{
    if (!is_known_kind(kind))
        return fmt::format("未知的帧类型 {}", kind);
    if (size > max_payload)
        return fmt::format("帧太长（{} 字节）", size);
    return std::nullopt;
}

constexpr std::size_t AUDIO_HEAD_BYTES = 8;
// The samples of a long clip are read in steps of this many, so that a helper that announces a long clip and then
// stops has cost only what it sent.
constexpr std::size_t SAMPLES_PER_STEP = 1u << 20;

// The rate and count are within the caps.
Result<void> check_clip_size(std::int32_t sample_rate, std::uint32_t count)
{
    if (sample_rate > MAX_AUDIO_SAMPLE_RATE)
        return fail(fmt::format("采样率 {} 太高", sample_rate));
    auto cap = static_cast<std::int64_t>(std::max(sample_rate, MIN_CAPPED_SAMPLE_RATE)) * MAX_AUDIO_SECONDS;
    if (count > cap)
        return fail("声音超过十分钟");
    return {};
}

// Fills all of `buffer`; `started` tells whether part of the answer came before, for the message when the stream
// ends first.
Result<void> read_exactly(ReadSome const& read_some, std::span<char> buffer, bool started)
{
    while (!buffer.empty()) {
        auto count = TRY(read_some(buffer));
        if (count == 0)
            return fail(started ? "朗读进程的回答被截断" : "朗读进程已经结束");
        buffer = buffer.subspan(std::min(count, buffer.size()));
        started = true;
    }
    return {};
}

} // namespace

std::string encode_frame(FrameKind kind, std::string_view payload)
{
    std::string out;
    out.reserve(FRAME_HEADER_BYTES + payload.size());
    out.push_back(static_cast<char>(kind));
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

Result<void> FrameReader::feed(std::string_view bytes)
{
    if (m_error)
        return fail(*m_error);
    while (!bytes.empty()) {
        if (m_pending.size() < FRAME_HEADER_BYTES) {
            auto take = std::min(FRAME_HEADER_BYTES - m_pending.size(), bytes.size());
            m_pending.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (m_pending.size() < FRAME_HEADER_BYTES)
                break;
            m_error = header_error(static_cast<std::uint8_t>(m_pending[0]), get_u32_at(m_pending, 1), m_max_payload);
            if (m_error) {
                m_pending.clear();
                return fail(*m_error);
            }
        }
        auto size = get_u32_at(m_pending, 1);
        auto have = m_pending.size() - FRAME_HEADER_BYTES;
        auto take = std::min<std::size_t>(size - have, bytes.size());
        m_pending.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (m_pending.size() - FRAME_HEADER_BYTES == size) {
            auto kind = static_cast<FrameKind>(m_pending[0]);
            auto payload = std::exchange(m_pending, std::string());
            payload.erase(0, FRAME_HEADER_BYTES);
            m_frames.push_back({ kind, std::move(payload) });
        }
    }
    return {};
}

std::optional<Frame> FrameReader::next()
{
    if (m_frames.empty())
        return std::nullopt;
    auto frame = std::move(m_frames.front());
    m_frames.pop_front();
    return frame;
}

std::string encode_engine_config(TtsEngineConfig const& config)
{
    std::string out;
    for (auto const* text :
        { &config.model, &config.lexicon, &config.tokens, &config.dict_dir, &config.provider, &config.rule_fsts })
        put_text(out, *text);
    for (float value : { config.noise_scale, config.noise_scale_w, config.length_scale, config.silence_scale })
        put_f32(out, value);
    for (std::int32_t value : { config.num_threads, config.debug, config.max_num_sentences })
        put_i32(out, value);
    return out;
}

Result<TtsEngineConfig> decode_engine_config(std::string_view payload)
{
    PayloadReader reader(payload);
    TtsEngineConfig config;
    for (auto* text :
        { &config.model, &config.lexicon, &config.tokens, &config.dict_dir, &config.provider, &config.rule_fsts })
        *text = TRY(reader.text());
    for (auto* value : { &config.noise_scale, &config.noise_scale_w, &config.length_scale, &config.silence_scale })
        *value = TRY(reader.f32());
    for (auto* value : { &config.num_threads, &config.debug, &config.max_num_sentences })
        *value = TRY(reader.i32());
    TRY(reader.finish());
    return config;
}

std::string encode_generation(TtsGeneration const& generation)
{
    std::string out;
    put_text(out, generation.text);
    put_f32(out, generation.speed);
    put_i32(out, generation.sid);
    put_f32(out, generation.silence_scale);
    put_i32(out, generation.num_steps);
    return out;
}

Result<TtsGeneration> decode_generation(std::string_view payload)
{
    PayloadReader reader(payload);
    TtsGeneration generation;
    generation.text = TRY(reader.text());
    generation.speed = TRY(reader.f32());
    generation.sid = TRY(reader.i32());
    generation.silence_scale = TRY(reader.f32());
    generation.num_steps = TRY(reader.i32());
    TRY(reader.finish());
    return generation;
}

std::string encode_audio(std::int32_t sample_rate, float const* samples, std::size_t count)
{
    std::string out;
    out.reserve(8 + 4 * count);
    put_i32(out, sample_rate);
    put_u32(out, static_cast<std::uint32_t>(count));
    out.append(reinterpret_cast<char const*>(samples), 4 * count);
    return out;
}

std::string audio_frame_head(std::int32_t sample_rate, std::size_t count)
{
    std::string out;
    out.push_back(static_cast<char>(FrameKind::Audio));
    put_u32(out, static_cast<std::uint32_t>(8 + 4 * count));
    put_i32(out, sample_rate);
    put_u32(out, static_cast<std::uint32_t>(count));
    return out;
}

Result<Answer> read_answer(ReadSome const& read_some, std::size_t max_payload)
{
    char header[FRAME_HEADER_BYTES];
    TRY(read_exactly(read_some, header, false));
    std::string_view header_bytes(header, sizeof header);
    auto kind = static_cast<std::uint8_t>(header[0]);
    auto size = get_u32_at(header_bytes, 1);
    if (auto error = header_error(kind, size, max_payload))
        return fail(std::move(*error));
    Answer answer { static_cast<FrameKind>(kind), {} };
    if (answer.kind != FrameKind::Audio) {
        char scratch[4096];
        for (std::size_t left = size; left > 0;) {
            auto take = std::min(left, sizeof scratch);
            TRY(read_exactly(read_some, { scratch, take }, true));
            left -= take;
        }
        return answer;
    }

    if (size < AUDIO_HEAD_BYTES)
        return fail("帧太短");
    char head[AUDIO_HEAD_BYTES];
    TRY(read_exactly(read_some, head, true));
    std::string_view head_bytes(head, sizeof head);
    answer.audio.sample_rate = static_cast<std::int32_t>(get_u32_at(head_bytes, 0));
    std::size_t count = get_u32_at(head_bytes, 4);
    TRY(check_clip_size(answer.audio.sample_rate, count));
    if (size != AUDIO_HEAD_BYTES + 4 * count)
        return fail("样本数和帧长度对不上");
    auto& samples = answer.audio.samples;
    samples.reserve(count);
    while (samples.size() < count) {
        auto have = samples.size();
        samples.resize(std::min(count, have + SAMPLES_PER_STEP));
        TRY(read_exactly(read_some,
            { reinterpret_cast<char*>(samples.data() + have), (samples.size() - have) * sizeof(float) }, true));
    }
    return answer;
}

} // namespace Quill::Speech
