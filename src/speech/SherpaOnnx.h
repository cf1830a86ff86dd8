#pragma once

#include "common/Result.h"
#include "speech/Protocol.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct SherpaOnnxOfflineTts;
struct SherpaOnnxGeneratedAudio;
struct SherpaOnnxWave;
struct SherpaOnnxOfflineRecognizer;

namespace Quill::Speech {

// The entry points of the sherpa-onnx C library, loaded with dlopen. The handle stays open for the life of the
// process: the library keeps threads and static state that do not survive being unloaded.
struct SherpaOnnxLibrary;

// The folder holding the library: `<executable folder>/../lib/quillstrand` in an installed tree when the library is
// there, else the npm package of the source tree this was built from.
std::filesystem::path sherpa_onnx_library_dir();

// Loads the library from `dir` and refuses any release but the one our declarations match.
Result<std::shared_ptr<SherpaOnnxLibrary const>> load_sherpa_onnx(std::filesystem::path const& dir);

// Samples the library generated, left in the library's own buffer until this is destroyed.
class GeneratedClip {
public:
    GeneratedClip(GeneratedClip&& other) noexcept;
    GeneratedClip& operator=(GeneratedClip&& other) noexcept;
    ~GeneratedClip();

    std::span<float const> samples() const;
    std::int32_t sample_rate() const;

private:
    friend class OfflineTts;
    GeneratedClip(std::shared_ptr<SherpaOnnxLibrary const> library, SherpaOnnxGeneratedAudio const* audio)
        : m_library(std::move(library))
        , m_audio(audio)
    {
    }

    std::shared_ptr<SherpaOnnxLibrary const> m_library;
    SherpaOnnxGeneratedAudio const* m_audio { nullptr };
};

// One offline speech engine of the library, in this process. A voice folder the library cannot read may end the
// process, so the application runs this inside its speech helper; benchmarks call it directly.
class OfflineTts {
public:
    // Fails when the library refuses the configuration (it answers null).
    static Result<std::unique_ptr<OfflineTts>> create(
        std::shared_ptr<SherpaOnnxLibrary const> library, TtsEngineConfig const& config);
    ~OfflineTts();
    OfflineTts(OfflineTts const&) = delete;
    OfflineTts& operator=(OfflineTts const&) = delete;

    // Fails when the library produced no samples.
    Result<GeneratedAudio> generate(TtsGeneration const& generation) const;
    // The same, leaving the samples where the library put them.
    Result<GeneratedClip> generate_clip(TtsGeneration const& generation) const;

private:
    OfflineTts(std::shared_ptr<SherpaOnnxLibrary const> library, SherpaOnnxOfflineTts const* engine)
        : m_library(std::move(library))
        , m_engine(engine)
    {
    }

    std::shared_ptr<SherpaOnnxLibrary const> m_library;
    SherpaOnnxOfflineTts const* m_engine;
};

// The recognition entry points of the same library, loaded and checked the same way.
struct SherpaOnnxAsrLibrary;
Result<std::shared_ptr<SherpaOnnxAsrLibrary const>> load_sherpa_onnx_asr(std::filesystem::path const& dir);

// A WAVE file as the library reads it (16-bit PCM only), samples as floats, held until this is destroyed.
class LibraryWave {
public:
    // Nothing when the library cannot read the file.
    static std::optional<LibraryWave> read(std::shared_ptr<SherpaOnnxAsrLibrary const> library, char const* path);
    LibraryWave(LibraryWave&& other) noexcept;
    LibraryWave& operator=(LibraryWave&&) = delete;
    ~LibraryWave();

    std::span<float const> samples() const;
    std::int32_t sample_rate() const;

private:
    LibraryWave(std::shared_ptr<SherpaOnnxAsrLibrary const> library, SherpaOnnxWave const* wave)
        : m_library(std::move(library))
        , m_wave(wave)
    {
    }

    std::shared_ptr<SherpaOnnxAsrLibrary const> m_library;
    SherpaOnnxWave const* m_wave { nullptr };
};

// How a SenseVoice recogniser is made: feature extraction at 16000 Hz with 80 features, inverse text normalisation
// on, everything else the library's default.
struct SenseVoiceConfig {
    std::string model;
    std::string tokens;
    std::string language;
    int threads { 1 };
    // Has the library print the configuration it received on standard error.
    bool debug { false };
};

// One offline recogniser of the library, in this process. A damaged model may end the process instead of failing,
// so the application runs this inside its recognition helper; benchmarks call it directly.
class OfflineRecognizer {
public:
    // Fails when the library answers no recogniser.
    static Result<std::unique_ptr<OfflineRecognizer>> create(
        std::shared_ptr<SherpaOnnxAsrLibrary const> library, SenseVoiceConfig const& config);
    ~OfflineRecognizer();
    OfflineRecognizer(OfflineRecognizer const&) = delete;
    OfflineRecognizer& operator=(OfflineRecognizer const&) = delete;

    // Decodes samples at 16000 Hz on a stream of their own; the library's JSON result, nothing when it gave none.
    std::optional<std::string> decode(std::span<float const> samples) const;

private:
    OfflineRecognizer(
        std::shared_ptr<SherpaOnnxAsrLibrary const> library, SherpaOnnxOfflineRecognizer const* recognizer)
        : m_library(std::move(library))
        , m_recognizer(recognizer)
    {
    }

    std::shared_ptr<SherpaOnnxAsrLibrary const> m_library;
    SherpaOnnxOfflineRecognizer const* m_recognizer;
};

} // namespace Quill::Speech
