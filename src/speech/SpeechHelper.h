#pragma once

#include "common/Result.h"
#include "speech/Protocol.h"

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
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
};

// Why a request to the helper brought nothing back.
struct HelperError {
    enum class Kind {
        // The request never reached the helper: it had ended or no longer read its input. Nothing of it was done,
        // so it may be sent to another helper.
        NotSent,
        // The helper ended, broke the protocol or was told to stop before its whole answer came.
        NoAnswer,
        // The helper answered that it could not: the library refused the configuration or made no samples.
        Refused,
    };
    Kind kind;
    std::string text;
};

template<typename T>
using HelperResult = std::expected<T, HelperError>;

// A speech engine in a child process of its own, so that a voice folder that makes the library end its process
// ends only the helper. It answers one frame per request, in order. The helper ends with this process, killed or
// crashed too.
class SpeechHelper {
public:
    // Fails when the helper cannot be started.
    static Result<std::unique_ptr<SpeechHelper>> start(SpeechHelperOptions options);
    // Closes the helper's input, gives it one second to leave, then kills it; reaps it and ends the log reader.
    ~SpeechHelper();
    SpeechHelper(SpeechHelper const&) = delete;
    SpeechHelper& operator=(SpeechHelper const&) = delete;

    HelperResult<void> create_tts(TtsEngineConfig const& config);
    HelperResult<GeneratedAudio> generate(TtsGeneration const& generation);

    // False once the helper ended (whether or not anything was asked of it since), broke the protocol or was told
    // to stop.
    bool alive() const;
    pid_t pid() const { return m_pid; }

private:
    SpeechHelper() = default;
    // Sends one request and reads its answer; any failure ends the helper.
    HelperResult<Answer> exchange(FrameKind kind, std::string const& payload);
    // Fills the front of `buffer` with what the helper has sent; 0 once the helper closed its end.
    Result<std::size_t> read_some(std::span<char> buffer);
    void stop_answering();

    pid_t m_pid { -1 };
    int m_input { -1 };
    int m_output { -1 };
    int m_stop_fd { -1 };
    // What the helper sent beyond what has been asked for so far.
    std::array<char, 64> m_inbox {};
    std::size_t m_inbox_begin { 0 };
    std::size_t m_inbox_end { 0 };
    bool m_alive { true };
    std::thread m_log_reader;
};

// The process ids of the helpers started and not yet reaped.
std::vector<pid_t> live_speech_helpers();

} // namespace Quill::Speech
