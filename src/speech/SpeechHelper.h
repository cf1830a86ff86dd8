#pragma once

#include "common/Result.h"
#include "speech/Protocol.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Quill::Speech {

// `quillstrand-speech` beside the running executable.
std::filesystem::path default_speech_helper_program();

struct SpeechHelperOptions {
    // The helper executable. Default: default_speech_helper_program().
    std::filesystem::path program {};
    // Receives each line the helper writes to its standard error. Default: the line on our standard error.
    std::function<void(std::string_view)> log_line {};
    // When this descriptor turns readable, a wait for the helper's answer ends as if the helper had died (the exit
    // path). Default: none.
    int stop_fd { -1 };
    // Whether clips come back through a shared memory region, which spares the pipe's per-page work, rather than
    // inside the frames. Default: true; without a region (it could not be made) they come inside the frames.
    bool share_samples { true };
};

class SpeechHelper;

// A clip a helper answered. Its samples lie in the helper's shared region, where the helper writes its next clip,
// or in the clip itself when they came inside the frame. While a clip of the region lives, its helper takes no
// request (one fails without reaching the helper); a clip must not outlive its helper, whose region it reads.
class HelperClip {
public:
    HelperClip(HelperClip&& other) noexcept;
    HelperClip& operator=(HelperClip&& other) noexcept;
    ~HelperClip();

    AudioView view() const { return { samples(), m_sample_rate }; }
    std::span<float const> samples() const { return m_lender ? m_in_region : std::span<float const>(m_owned); }
    std::int32_t sample_rate() const { return m_sample_rate; }

private:
    friend class SpeechHelper;
    HelperClip(Answer answer, SpeechHelper* lender);
    void give_back();

    std::int32_t m_sample_rate { 0 };
    std::vector<float> m_owned;
    std::span<float const> m_in_region;
    // The helper whose region holds the samples; null when the clip holds them.
    SpeechHelper* m_lender { nullptr };
};

// A speech engine in a child process of its own, so that a voice folder that makes the library end its process
// ends only the helper. It answers one frame per request, in order.
class SpeechHelper {
public:
    // Fails when the helper cannot be started.
    static Result<std::unique_ptr<SpeechHelper>> start(SpeechHelperOptions options);
    // Closes the helper's input, gives it one second to leave, then kills it; reaps it and ends the log reader.
    ~SpeechHelper();
    SpeechHelper(SpeechHelper const&) = delete;
    SpeechHelper& operator=(SpeechHelper const&) = delete;

    // Fails when the library refused the configuration or the helper died.
    Result<void> create_tts(TtsEngineConfig const& config);
    // Fails when no samples came back or the helper died. The clip's samples stay where they arrived (usually the
    // shared region): see HelperClip for how long they may be read.
    Result<HelperClip> generate_clip(TtsGeneration const& generation);
    // The same, with the samples copied into the answer.
    Result<GeneratedAudio> generate(TtsGeneration const& generation);

    // False once the helper ended, broke the protocol or was told to stop.
    bool alive() const { return m_alive; }
    pid_t pid() const { return m_pid; }

private:
    friend class HelperClip;
    SpeechHelper() = default;
    // Sends one request and reads its answer; any failure ends the helper.
    Result<Answer> exchange(FrameKind kind, std::string const& payload);
    // Fills the front of `buffer` with what the helper has sent, looking for it without sleeping until
    // `spin_until`; 0 once the helper closed its end.
    Result<std::size_t> read_some(std::span<char> buffer, std::chrono::steady_clock::time_point spin_until);
    void stop_answering();

    pid_t m_pid { -1 };
    int m_input { -1 };
    int m_output { -1 };
    int m_stop_fd { -1 };
    // What the helper sent beyond what has been asked for so far.
    std::array<char, 64> m_inbox {};
    std::size_t m_inbox_begin { 0 };
    std::size_t m_inbox_end { 0 };
    // The shared sample region, mapped for reading; empty without one.
    std::span<float const> m_shared;
    // How many clips read the region now; no request goes out while any does.
    int m_region_readers { 0 };
    bool m_alive { true };
    // From the last request to its whole answer.
    std::chrono::steady_clock::duration m_last_wait { std::chrono::steady_clock::duration::max() };
    std::thread m_log_reader;
};

// The process ids of the helpers started and not yet reaped.
std::vector<pid_t> live_speech_helpers();

} // namespace Quill::Speech
