#pragma once

#include "common/OneShot.h"
#include "common/Result.h"
#include "speech/Protocol.h"
#include "speech/SpeechHelper.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Quill {

// A loaded voice. Used only on the worker thread.
class TtsEngine {
public:
    virtual ~TtsEngine() = default;
    // Fails when no samples came back; a request that never reached the engine fails as NotSent, and another
    // engine for the same voice may take it.
    virtual Speech::HelperResult<Speech::GeneratedAudio> generate(Speech::TtsGeneration const& generation) = 0;
    // False once the engine can take no further request (its helper died); the worker then drops it.
    virtual bool usable() const { return true; }
};

// Creates engines. The real one starts a speech helper per engine; tests pass doubles.
class TtsEngineFactory {
public:
    virtual ~TtsEngineFactory() = default;
    // Fails when the library refuses the configuration or the engine could not be started. `stop_fd` turning
    // readable ends a wait on the engine as a failure (the exit path).
    virtual Result<std::unique_ptr<TtsEngine>> create(Speech::TtsEngineConfig const& config, int stop_fd) = 0;
};

struct HelperEngineOptions {
    // How helpers are started; its stop descriptor is the worker's own and is ignored here.
    Speech::SpeechHelperOptions helper {};
    // Turns the library's debug output on (it prints the configuration it received). Default: off.
    bool debug { false };
};

// Engines in `quillstrand-speech` helpers.
std::shared_ptr<TtsEngineFactory> helper_engine_factory(HelperEngineOptions options = {});

// The answer to one request: the clip's path as text, or the worker's message.
using TtsAnswer = Result<std::string>;

struct TtsRequest {
    std::string text;
    std::string voice;
    float rate { 1.0f };
    OneShot<TtsAnswer>::Sender reply;
};

// An unbounded first-in, first-out channel with any number of senders and one receiver.
class TtsRequestChannel {
public:
    // False when the channel is closed (the worker takes no more requests); the request is dropped.
    bool send(TtsRequest request);
    // The next request, or nothing once the channel is closed and empty.
    std::optional<TtsRequest> receive();
    void close();

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<TtsRequest> m_requests;
    bool m_closed { false };
};

// The worker's life: one thread serving the channel with its own engine slots.
class TtsWorker {
public:
    // Fails when the thread or its stop pipe cannot be created.
    static Result<std::unique_ptr<TtsWorker>> start(
        std::filesystem::path model_root, std::filesystem::path cache_dir, std::shared_ptr<TtsEngineFactory> engines);
    // Same as stop().
    ~TtsWorker();

    std::shared_ptr<TtsRequestChannel> const& channel() const { return m_channel; }
    // Closes the channel, ends a synthesis in flight, and joins the thread (which destroys its engines).
    void stop();

private:
    TtsWorker() = default;

    std::shared_ptr<TtsRequestChannel> m_channel;
    int m_stop_read { -1 };
    int m_stop_write { -1 };
    std::thread m_thread;
};

// Serves requests until the channel is closed and empty, one at a time in arrival order, with engines created on
// first use. `stop_fd` turning readable cuts a synthesis in flight short.
void tts_worker(TtsRequestChannel& channel, std::filesystem::path const& model_root,
    std::filesystem::path const& cache_dir, TtsEngineFactory& engines, int stop_fd = -1);

// The process-wide worker: started once, on the first call, with that call's folders and engine factory; later
// calls get the same channel whatever they pass. Fails when the worker cannot be started.
Result<std::shared_ptr<TtsRequestChannel>> tts_worker_channel(std::filesystem::path const& model_root,
    std::filesystem::path const& cache_dir, std::shared_ptr<TtsEngineFactory> const& engines);

// The exit path: stops the process-wide worker if it was started. Idempotent.
void stop_tts_worker();

// Sends one request and waits for its answer without a time limit. The error is the finished UI error string.
Result<std::string> tts_say_body(TtsRequestChannel& channel, std::string text, std::string voice, float rate);

} // namespace Quill
