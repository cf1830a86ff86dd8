#include "reading/TtsWorker.h"

#include "common/Error.h"
#include "reading/Tts.h"

#include <array>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

constexpr char const* NO_AUDIO = "这一句没有合成出声音";

bool stop_requested(int stop_fd)
{
    if (stop_fd < 0)
        return false;
    pollfd fd { stop_fd, POLLIN, 0 };
    return ::poll(&fd, 1, 0) > 0;
}

class HelperEngine final : public TtsEngine {
public:
    explicit HelperEngine(std::unique_ptr<Speech::SpeechHelper> helper)
        : m_helper(std::move(helper))
    {
    }
    Speech::HelperResult<Speech::GeneratedAudio> generate(Speech::TtsGeneration const& generation) override
    {
        return m_helper->generate(generation);
    }
    bool usable() const override { return m_helper->alive(); }

private:
    std::unique_ptr<Speech::SpeechHelper> m_helper;
};

class HelperEngineFactory final : public TtsEngineFactory {
public:
    explicit HelperEngineFactory(HelperEngineOptions options)
        : m_options(std::move(options))
    {
    }
    Result<std::unique_ptr<TtsEngine>> create(Speech::TtsEngineConfig const& config, int stop_fd) override
    {
        if (stop_requested(stop_fd))
            return fail("程序正在退出");
        auto options = m_options.helper;
        options.stop_fd = stop_fd;
        auto helper = TRY(Speech::SpeechHelper::start(std::move(options)));
        auto settings = config;
        if (m_options.debug)
            settings.debug = 1;
        if (auto created = helper->create_tts(settings); !created)
            return fail(std::move(created.error().text));
        return std::unique_ptr<TtsEngine>(std::make_unique<HelperEngine>(std::move(helper)));
    }

private:
    HelperEngineOptions m_options;
};

std::string without_nul(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\0')
            out.push_back(c);
    }
    return out;
}

// One request, steps in order; the answer is the clip path or the message.
TtsAnswer handle_request(TtsRequest const& request, fs::path const& model_root, fs::path const& cache_dir,
    TtsEngineFactory& engines, std::array<std::unique_ptr<TtsEngine>, TTS_VOICES.size()>& slots, int stop_fd)
{
    auto row = TRY(tts_choose_voice(request.text, request.voice));
    auto const& voice = TTS_VOICES[row];
    auto key = tts_cache_key(voice.model_folder, request.text, tts_rate_key(request.rate));
    auto clip = cache_dir / tts_clip_name(key);
    std::error_code error;
    if (fs::is_regular_file(clip, error))
        return tts_path_text(clip);

    auto& slot = slots[row];
    auto start_engine = [&]() -> Result<void> {
        auto model_dir = tts_model_dir(model_root, voice);
        if (!fs::is_regular_file(model_dir / voice.model_file, error))
            return fail(fmt::format(
                "内置朗读音色缺失（{}）。请重新获取朗读模型文件，再重新打包应用。", tts_path_text(model_dir)));
        auto created = engines.create(tts_engine_config(model_dir, voice), stop_fd);
        if (!created)
            return fail(fmt::format("创建朗读引擎失败（模型目录：{}）", tts_path_text(model_dir)));
        slot = std::move(*created);
        return {};
    };
    // An engine whose helper ended while idle (killed, out of memory) would cost this request its sound.
    if (slot && !slot->usable())
        slot.reset();
    if (!slot)
        TRY(start_engine());

    // The library takes NUL-terminated text; the key above still covers the text as received.
    Speech::TtsGeneration generation { .text = without_nul(request.text),
        .speed = tts_speed(request.rate),
        .sid = voice.speaker_id,
        .silence_scale = 0.2f,
        .num_steps = 5 };
    auto audio = slot->generate(generation);
    if (!audio && audio.error().kind == Speech::HelperError::Kind::NotSent) {
        // It ended between the look above and the request, which it never saw: once more on a new engine.
        slot.reset();
        TRY(start_engine());
        audio = slot->generate(generation);
    }
    // A helper that ended on this request is let go (and reaped) now rather than at the next one.
    if (!slot->usable())
        slot.reset();
    if (!audio || audio->samples.empty())
        return fail(NO_AUDIO);
    TRY(write_wav_clip(clip, audio->sample_rate, audio->samples));
    prune_tts_cache(cache_dir);
    return tts_path_text(clip);
}

struct WorkerSlot {
    std::once_flag once;
    std::mutex lock;
    std::unique_ptr<TtsWorker> worker;
    std::optional<std::string> start_error;
};

WorkerSlot& worker_slot()
{
    static WorkerSlot slot;
    return slot;
}

} // namespace

std::shared_ptr<TtsEngineFactory> helper_engine_factory(HelperEngineOptions options)
{
    return std::make_shared<HelperEngineFactory>(std::move(options));
}

bool TtsRequestChannel::send(TtsRequest request)
{
    {
        std::lock_guard guard(m_lock);
        if (m_closed)
            return false;
        m_requests.push_back(std::move(request));
    }
    m_ready.notify_one();
    return true;
}

std::optional<TtsRequest> TtsRequestChannel::receive()
{
    std::unique_lock guard(m_lock);
    m_ready.wait(guard, [&] { return m_closed || !m_requests.empty(); });
    if (m_requests.empty())
        return std::nullopt;
    auto request = std::move(m_requests.front());
    m_requests.pop_front();
    return request;
}

void TtsRequestChannel::close()
{
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
    }
    m_ready.notify_all();
}

void tts_worker(TtsRequestChannel& channel, fs::path const& model_root, fs::path const& cache_dir,
    TtsEngineFactory& engines, int stop_fd)
{
    std::array<std::unique_ptr<TtsEngine>, TTS_VOICES.size()> slots;
    while (auto request = channel.receive())
        request->reply.send(handle_request(*request, model_root, cache_dir, engines, slots, stop_fd));
    // Destroying a slot's engine closes its helper's input and reaps it.
    for (auto& slot : slots)
        slot.reset();
}

Result<std::unique_ptr<TtsWorker>> TtsWorker::start(
    fs::path model_root, fs::path cache_dir, std::shared_ptr<TtsEngineFactory> engines)
{
    std::unique_ptr<TtsWorker> worker(new TtsWorker());
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0)
        return fail("朗读线程没有启动");
    worker->m_stop_read = stop[0];
    worker->m_stop_write = stop[1];
    worker->m_channel = std::make_shared<TtsRequestChannel>();
    try {
        worker->m_thread
            = std::thread([channel = worker->m_channel, model_root = std::move(model_root),
                              cache_dir = std::move(cache_dir), engines = std::move(engines),
                              stop_fd = stop[0]] { tts_worker(*channel, model_root, cache_dir, *engines, stop_fd); });
    } catch (std::system_error const&) {
        return fail("朗读线程没有启动");
    }
    return worker;
}

TtsWorker::~TtsWorker()
{
    stop();
    if (m_stop_read >= 0)
        ::close(m_stop_read);
    if (m_stop_write >= 0)
        ::close(m_stop_write);
}

void TtsWorker::stop()
{
    if (m_channel)
        m_channel->close();
    if (m_stop_write >= 0) {
        char byte = 1;
        [[maybe_unused]] auto written = ::write(m_stop_write, &byte, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
}

Result<std::shared_ptr<TtsRequestChannel>> tts_worker_channel(
    fs::path const& model_root, fs::path const& cache_dir, std::shared_ptr<TtsEngineFactory> const& engines)
{
    auto& slot = worker_slot();
    std::call_once(slot.once, [&] {
        std::lock_guard guard(slot.lock);
        auto started = TtsWorker::start(model_root, cache_dir, engines);
        if (started)
            slot.worker = std::move(*started);
        else
            slot.start_error = started.error();
    });
    std::lock_guard guard(slot.lock);
    if (!slot.worker)
        return fail(slot.start_error.value_or("朗读线程没有启动"));
    return slot.worker->channel();
}

void stop_tts_worker()
{
    auto& slot = worker_slot();
    std::lock_guard guard(slot.lock);
    if (slot.worker)
        slot.worker->stop();
}

Result<std::string> tts_say_body(TtsRequestChannel& channel, std::string text, std::string voice, float rate)
{
    auto [reply, answer] = OneShot<TtsAnswer>::make();
    if (!channel.send(TtsRequest { std::move(text), std::move(voice), rate, std::move(reply) }))
        return fail(ui_error_string("tts.worker", {}, "朗读线程已经不在了。"));
    // No time limit: wait in long steps until the answer or the closed channel.
    auto received = answer.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    while (!received.value && !received.closed)
        received = answer.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (!received.value)
        return fail(ui_error_string("tts.worker", {}, "朗读线程没有回话。"));
    auto outcome = std::move(*received.value);
    if (!outcome)
        return fail(ui_error_string("tts.synth", { outcome.error() }, fmt::format("朗读失败：{}", outcome.error())));
    return std::move(*outcome);
}

} // namespace Quill
