/*
 * Prepares speech synthesis around an engine that runs elsewhere: it picks a voice for a text,
 * finds that voice's model files and turns samples into cached WAV clips. The script of the text
 * decides the language, and the language limits which row of TTS_VOICES may speak. A model root
 * counts only when it holds the files of every row, so the engine settings can then be built for
 * whichever row was picked. Clips are named by a hash of model folder, text and rate, and pruning
 * recognises them by their ".wav" extension and drops the oldest.
 */
#include "reading/Tts.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/SipHash.h"
#include "common/Unicode.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Quill {

namespace fs = std::filesystem;

namespace {

// Characters beyond the 16-bit range and kana such as U+3042 fall outside both ranges, so they do
// not make a text "zh".
bool is_ideograph(char32_t code_point)
{
    return (code_point >= 0x3400 && code_point <= 0x9FFF) || (code_point >= 0xF900 && code_point <= 0xFAFF);
}

void put_u16(unsigned char* out, std::uint16_t value)
{
    out[0] = static_cast<unsigned char>(value & 0xff);
    out[1] = static_cast<unsigned char>(value >> 8);
}

// Low byte first whatever the host's byte order, as RIFF fields require: 0x01020304 is stored as
// 04 03 02 01.
void put_u32(unsigned char* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

bool regular_file_at(fs::path const& path)
{
    // The error_code overload makes a missing or unreachable path answer false instead of
    // throwing.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

} // namespace

// A single ideograph decides: "Hello 世界" is "zh", while digits, punctuation or an empty text give
// "en".
std::string_view tts_language(std::string_view text)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        if (is_ideograph(next_scalar(text, offset)))
            return "zh";
    }
    return "en";
}

// Returns a row index into TTS_VOICES. The requested voice counts only if it speaks the text's
// language; otherwise the first row of that language is taken, so table order sets the default
// voice.
Result<std::size_t> tts_choose_voice(std::string_view text, std::string_view voice)
{
    auto language = tts_language(text);
    for (std::size_t row = 0; row < TTS_VOICES.size(); ++row) {
        if (TTS_VOICES[row].id == voice && TTS_VOICES[row].language == language)
            return row;
    }
    for (std::size_t row = 0; row < TTS_VOICES.size(); ++row) {
        if (TTS_VOICES[row].language == language)
            return row;
    }
    return fail(fmt::format("没有能念{}的模型", language));
}

// The rate in hundredths, so nearby floats share one clip: 1.25 and 1.251 both give 125.
std::int32_t tts_rate_key(float rate)
{
    float scaled = rate * 100.0f;
    if (std::isnan(scaled))
        return 0;
    // std::round takes a half away from zero.
    float rounded = std::round(scaled);
    // 2147483647 has no exact float, so the bound is the next power of two, compared with >=.
    // Converting an out-of-range float to an integer is undefined, hence both checks before the
    // cast.
    if (rounded >= 2147483648.0f)
        return std::numeric_limits<std::int32_t>::max();
    if (rounded < -2147483648.0f)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

float tts_speed(float rate)
{
    // NaN passes through std::clamp unchanged, since its comparisons are all false, so it is
    // caught first.
    if (std::isnan(rate))
        return 0.5f;
    return std::clamp(rate, 0.5f, 2.0f);
}

std::uint64_t tts_cache_key(std::string_view model_folder, std::string_view text, std::int32_t rate_key)
{
    std::string stream;
    stream.reserve(model_folder.size() + text.size() + 6);
    stream.append(model_folder);
    // The byte 0xff never occurs in UTF-8, so text cannot shift across the boundary: "ab" + "c"
    // and "a" + "bc" hash differently. The two separators and four rate bytes are the 6 in the
    // reserve.
    stream.push_back('\xff');
    stream.append(text);
    stream.push_back('\xff');
    auto bits = static_cast<std::uint32_t>(rate_key);
    for (int i = 0; i < 4; ++i)
        stream.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    return siphash13_zero_key(stream);
}

std::string tts_clip_name(std::uint64_t key)
{
    return fmt::format("{:016x}.wav", key);
}

// A header for uncompressed 16-bit mono. The RIFF size leaves out its own first 8 bytes, hence 36
// plus the data: 1000 samples at 24000 Hz give 2000 data bytes, a RIFF size of 2036 and 48000
// bytes per second.
std::array<unsigned char, 44> wav_header(std::int32_t sample_rate, std::uint32_t samples)
{
    auto rate = static_cast<std::uint32_t>(std::max<std::int32_t>(sample_rate, 1));
    std::uint32_t data_bytes = 2 * samples;
    std::array<unsigned char, 44> header {};
    auto* out = header.data();
    std::copy_n("RIFF", 4, out);
    put_u32(out + 4, 36 + data_bytes);
    std::copy_n("WAVE", 4, out + 8);
    std::copy_n("fmt ", 4, out + 12);
    put_u32(out + 16, 16);
    put_u16(out + 20, 1);
    put_u16(out + 22, 1);
    put_u32(out + 24, rate);
    put_u32(out + 28, 2 * rate);
    put_u16(out + 32, 2);
    put_u16(out + 34, 16);
    std::copy_n("data", 4, out + 36);
    put_u32(out + 40, data_bytes);
    return header;
}

// Scales by 32767 on both sides and cuts toward zero: 0.5 becomes 16383, and -1.0 becomes -32767.
// Louder input is clamped first, so it cannot wrap round.
std::int16_t pcm16_sample(float sample)
{
    if (std::isnan(sample))
        return 0;
    float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
    scaled = std::clamp(scaled, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(std::trunc(scaled));
}

std::string pcm16_bytes(std::span<float const> samples)
{
    std::string bytes(samples.size() * 2, '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < samples.size(); ++i)
        put_u16(out + 2 * i, static_cast<std::uint16_t>(pcm16_sample(samples[i])));
    return bytes;
}

Result<void> write_wav_clip(fs::path const& path, std::int32_t sample_rate, std::span<float const> samples)
{
    // The cache folder is ours: it and the names in it are reached without following a link, and the clip is
    // written through a temporary sibling the owner creates exclusively (a link, hard link or FIFO put at any name
    // there is replaced, never written through or waited on).
    auto file = ConfinedPath::in_root(path.parent_path(), path.filename());
    if (!file)
        return fail(fmt::format("建缓存目录失败：{}", file.error().text));
    // The folder has to exist before the replace below, which creates its temporary file beside
    // the clip.
    if (auto created = confined_create_folders(*file->parent()); !created)
        return fail(fmt::format("建缓存目录失败：{}", created.error().text));
    auto header = wav_header(sample_rate, static_cast<std::uint32_t>(samples.size()));
    std::string bytes(reinterpret_cast<char const*>(header.data()), header.size());
    bytes += pcm16_bytes(samples);
    if (auto written = confined_replace_file(*file, bytes); !written)
        return fail(fmt::format("写 wav 失败：{}", written.error().text));
    return {};
}

std::vector<std::pair<std::int64_t, fs::path>> tts_cache_entries(fs::path const& cache_dir)
{
    std::vector<std::pair<std::int64_t, fs::path>> entries;
    std::error_code error;
    // Errors end the walk instead of throwing, so a missing cache folder yields an empty list.
    for (fs::directory_iterator it(cache_dir, error), end; !error && it != end; it.increment(error)) {
        auto const& path = it->path();
        if (path.extension() != ".wav")
            continue;
        // The entry's own metadata: a link is judged by itself. A folder is never a clip.
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
            continue;
        // Nanoseconds since the epoch, so clips written within the same second still sort by age.
        auto modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        entries.emplace_back(modified, path);
    }
    return entries;
}

void prune_tts_cache(fs::path const& cache_dir, std::size_t keep)
{
    auto entries = tts_cache_entries(cache_dir);
    // Also keeps the unsigned subtraction in the loop below from wrapping round.
    if (entries.size() <= keep)
        return;
    std::stable_sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    // Entries are oldest first, so with 5 clips and a keep of 2, indexes 0 to 2 go. A failed
    // removal is ignored and the loop moves on.
    for (std::size_t i = 0; i < entries.size() - keep; ++i) {
        // A clip is removed from the cache folder reached without following a link; a link named like a clip goes
        // itself.
        if (auto clip = ConfinedPath::in_root(cache_dir, entries[i].second))
            (void)confined_remove_file(*clip);
    }
}

fs::path tts_model_dir(fs::path const& root, TtsVoice const& voice)
{
    return root / "tts" / voice.model_folder;
}

std::vector<fs::path> tts_rule_fsts(fs::path const& model_dir)
{
    std::vector<fs::path> rules;
    for (auto name : { "date.fst", "number.fst", "phone.fst" }) {
        if (regular_file_at(model_dir / name))
            rules.push_back(model_dir / name);
    }
    return rules;
}

// The first complete candidate wins, so the caller's order is the priority. A root lacking one
// voice's model or tokens is passed over entirely, even if the others are there.
std::optional<fs::path> tts_model_root_among(std::span<fs::path const> candidates)
{
    for (auto const& candidate : candidates) {
        bool complete = std::ranges::all_of(TTS_VOICES, [&](TtsVoice const& voice) {
            auto dir = tts_model_dir(candidate, voice);
            return regular_file_at(dir / voice.model_file) && regular_file_at(dir / "tokens.txt");
        });
        if (complete)
            return candidate;
    }
    return std::nullopt;
}

std::vector<fs::path> tts_model_root_candidates(Platform::PathResolver const& paths)
{
    std::vector<fs::path> candidates;
    if (auto resources = paths.app_resource_dir()) {
        candidates.push_back(*resources / "resources");
        candidates.push_back(*resources);
    }
#ifdef QUILL_DEVELOPMENT
    candidates.push_back(fs::path(QUILL_SOURCE_RESOURCES_DIR));
#endif
    return candidates;
}

std::optional<fs::path> tts_model_root(Platform::PathResolver const& paths)
{
    return tts_model_root_among(tts_model_root_candidates(paths));
}

std::string tts_path_text(fs::path const& path)
{
    return utf8_lossy(path.native());
}

// Model and tokens are set without a check, because tts_model_root_among requires them. The
// lexicon, the "dict" folder and the rules are optional, and those absent are left out.
Speech::TtsEngineConfig tts_engine_config(fs::path const& model_dir, TtsVoice const& voice)
{
    Speech::TtsEngineConfig config;
    config.model = tts_path_text(model_dir / voice.model_file);
    if (regular_file_at(model_dir / "lexicon.txt"))
        config.lexicon = tts_path_text(model_dir / "lexicon.txt");
    config.tokens = tts_path_text(model_dir / "tokens.txt");
    std::error_code error;
    if (fs::is_directory(model_dir / "dict", error))
        config.dict_dir = tts_path_text(model_dir / "dict");
    // The rule files go in as one comma-separated string, in the fixed order date, number, phone.
    std::string rules;
    for (auto const& rule : tts_rule_fsts(model_dir)) {
        if (!rules.empty())
            rules.push_back(',');
        rules += tts_path_text(rule);
    }
    config.rule_fsts = std::move(rules);
    return config;
}

} // namespace Quill
