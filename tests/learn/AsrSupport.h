#pragma once

// Real material for the recognition tests: a stand-in SenseVoice model that the real library decodes, speech from
// espeak-ng and audio files made by ffmpeg.

#include "common/Result.h"
#include "learn/asr/Recognition.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Quill::Testing {

// Runs whichever engine `target` holds at the time of each run, so a test chooses it after the commands that use it
// were registered.
class ForwardingAsrEngine final : public AsrEngine {
public:
    explicit ForwardingAsrEngine(std::shared_ptr<AsrEngine const> const& target)
        : m_target(target)
    {
    }
    ErrorOr<void> run(AsrRun const& run, std::function<ErrorOr<void>(AsrWindow const&)> const& on_window) const override
    {
        return m_target->run(run, on_window);
    }

private:
    std::shared_ptr<AsrEngine const> const& m_target;
};

// Runs a tool to its end; fails with its standard error when it cannot start or exits with another status than 0.
Result<void> run_tool(std::string const& program, std::vector<std::string> const& args);

enum class FakeModel {
    Good,
    // Random bytes instead of the network.
    Broken,
    // A valid network without the model's metadata.
    Plain,
};
// Writes the model folder under the resource root `root`.
Result<void> make_fake_model(std::filesystem::path const& root, FakeModel kind = FakeModel::Good);

// espeak-ng saying `words` (its own WAVE: 22050 Hz, 16 bit, one channel).
Result<void> make_speech(std::filesystem::path const& path, std::string const& words);
// That speech as a 16 kHz 16-bit one-channel WAVE, padded with silence to exactly `samples` samples.
Result<void> make_speech_wav16k(std::filesystem::path const& path, std::int64_t samples);

// What the stand-in model answers for a file of `samples` samples: the transcript text, window by window.
std::string fake_model_transcript(std::int64_t samples);

} // namespace Quill::Testing
