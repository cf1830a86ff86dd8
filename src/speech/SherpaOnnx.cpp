#include "speech/SherpaOnnx.h"

#include "platform/Paths.h"
#include "speech/SherpaOnnxApi.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <fmt/format.h>
#include <utility>
#include <vector>

namespace Quill::Speech {

namespace fs = std::filesystem;

namespace {

constexpr char const* LIBRARY_FILE = "libsherpa-onnx-c-api.so";

char const* text_or_null(std::string const& text)
{
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

struct SherpaOnnxLibrary {
    void* handle { nullptr };
    char const* (*version)() { nullptr };
    SherpaOnnxOfflineTts const* (*create)(SherpaOnnxOfflineTtsConfig const*) { nullptr };
    SherpaOnnxGeneratedAudio const* (*generate)(SherpaOnnxOfflineTts const*, char const*,
        SherpaOnnxGenerationConfig const*, SherpaOnnxGeneratedAudioProgressCallbackWithArg, void*) { nullptr };
    void (*destroy_audio)(SherpaOnnxGeneratedAudio const*) { nullptr };
    void (*destroy)(SherpaOnnxOfflineTts const*) { nullptr };
};

fs::path sherpa_onnx_library_dir()
{
    if (auto dir = Platform::executable_dir()) {
        auto installed = (*dir / ".." / "lib" / "quillstrand").lexically_normal();
        std::error_code error;
        if (fs::is_regular_file(installed / LIBRARY_FILE, error))
            return installed;
    }
    return fs::path(QUILL_SHERPA_ONNX_DIR);
}

namespace {

// Opens the library in `dir`, binds the entry points `bind_all` names and refuses any release but the one our
// declarations match.
template<typename Library, typename BindAll>
Result<std::shared_ptr<Library const>> open_library(fs::path const& dir, BindAll bind_all)
{
    auto path = dir / LIBRARY_FILE;
    // The library finds its onnxruntime beside itself through its own run path.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        char const* reason = ::dlerror();
        return fail(fmt::format("载入语音库失败（{}）：{}", path.string(), reason ? reason : "未知原因"));
    }
    auto library = std::make_shared<Library>();
    library->handle = handle;
    auto bind = [&](auto& slot, char const* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
        return slot != nullptr;
    };
    if (!bind(library->version, "SherpaOnnxGetVersionStr") || !bind_all(*library, bind))
        return fail(fmt::format("语音库 {} 缺少需要的函数", path.string()));
    char const* version = library->version();
    if (!version || std::strcmp(version, SHERPA_ONNX_VERSION) != 0)
        return fail(fmt::format("语音库版本是 {}，只认 {}", version ? version : "(空)", SHERPA_ONNX_VERSION));
    return std::shared_ptr<Library const>(std::move(library));
}

} // namespace

Result<std::shared_ptr<SherpaOnnxLibrary const>> load_sherpa_onnx(fs::path const& dir)
{
    return open_library<SherpaOnnxLibrary>(dir, [](SherpaOnnxLibrary& library, auto bind) {
        return bind(library.create, "SherpaOnnxCreateOfflineTts")
            && bind(library.generate, "SherpaOnnxOfflineTtsGenerateWithConfig")
            && bind(library.destroy_audio, "SherpaOnnxDestroyOfflineTtsGeneratedAudio")
            && bind(library.destroy, "SherpaOnnxDestroyOfflineTts");
    });
}

struct SherpaOnnxAsrLibrary {
    void* handle { nullptr };
    char const* (*version)() { nullptr };
    SherpaOnnxWave const* (*read_wave)(char const*) { nullptr };
    void (*free_wave)(SherpaOnnxWave const*) { nullptr };
    SherpaOnnxOfflineRecognizer const* (*create)(void const*) { nullptr };
    void (*destroy)(SherpaOnnxOfflineRecognizer const*) { nullptr };
    SherpaOnnxOfflineStream const* (*create_stream)(SherpaOnnxOfflineRecognizer const*) { nullptr };
    void (*accept)(SherpaOnnxOfflineStream const*, std::int32_t, float const*, std::int32_t) { nullptr };
    void (*decode)(SherpaOnnxOfflineRecognizer const*, SherpaOnnxOfflineStream const*) { nullptr };
    char const* (*result_json)(SherpaOnnxOfflineStream const*) { nullptr };
    void (*destroy_json)(char const*) { nullptr };
    void (*destroy_stream)(SherpaOnnxOfflineStream const*) { nullptr };
};

Result<std::shared_ptr<SherpaOnnxAsrLibrary const>> load_sherpa_onnx_asr(fs::path const& dir)
{
    return open_library<SherpaOnnxAsrLibrary>(dir, [](SherpaOnnxAsrLibrary& library, auto bind) {
        return bind(library.read_wave, "SherpaOnnxReadWave") && bind(library.free_wave, "SherpaOnnxFreeWave")
            && bind(library.create, "SherpaOnnxCreateOfflineRecognizer")
            && bind(library.destroy, "SherpaOnnxDestroyOfflineRecognizer")
            && bind(library.create_stream, "SherpaOnnxCreateOfflineStream")
            && bind(library.accept, "SherpaOnnxAcceptWaveformOffline")
            && bind(library.decode, "SherpaOnnxDecodeOfflineStream")
            && bind(library.result_json, "SherpaOnnxGetOfflineStreamResultAsJson")
            && bind(library.destroy_json, "SherpaOnnxDestroyOfflineStreamResultJson")
            && bind(library.destroy_stream, "SherpaOnnxDestroyOfflineStream");
    });
}

std::optional<LibraryWave> LibraryWave::read(std::shared_ptr<SherpaOnnxAsrLibrary const> library, char const* path)
{
    auto const* wave = library->read_wave(path);
    if (!wave)
        return std::nullopt;
    return LibraryWave(std::move(library), wave);
}

LibraryWave::LibraryWave(LibraryWave&& other) noexcept
    : m_library(std::move(other.m_library))
    , m_wave(std::exchange(other.m_wave, nullptr))
{
}

LibraryWave::~LibraryWave()
{
    if (m_wave)
        m_library->free_wave(m_wave);
}

std::span<float const> LibraryWave::samples() const
{
    if (!m_wave->samples || m_wave->num_samples <= 0)
        return {};
    return { m_wave->samples, static_cast<std::size_t>(m_wave->num_samples) };
}

std::int32_t LibraryWave::sample_rate() const
{
    return m_wave->sample_rate;
}

Result<std::unique_ptr<OfflineRecognizer>> OfflineRecognizer::create(
    std::shared_ptr<SherpaOnnxAsrLibrary const> library, SenseVoiceConfig const& config)
{
    // Larger than the library's whole configuration: every field after the ones we declare reads as null or 0.
    std::vector<std::byte> buffer(64 * 1024);
    SherpaOnnxOfflineRecognizerConfigHead head;
    std::memset(&head, 0, sizeof head);
    head.feat_config.sample_rate = 16000;
    head.feat_config.feature_dim = 80;
    head.model_config.tokens = config.tokens.c_str();
    head.model_config.num_threads = std::max(config.threads, 1);
    head.model_config.debug = config.debug ? 1 : 0;
    head.model_config.sense_voice.model = config.model.c_str();
    head.model_config.sense_voice.language = config.language.c_str();
    head.model_config.sense_voice.use_itn = 1;
    std::memcpy(buffer.data(), &head, sizeof head);
    auto const* recognizer = library->create(buffer.data());
    if (!recognizer)
        return fail("语音库没有建成识别器");
    return std::unique_ptr<OfflineRecognizer>(new OfflineRecognizer(std::move(library), recognizer));
}

OfflineRecognizer::~OfflineRecognizer()
{
    m_library->destroy(m_recognizer);
}

std::optional<std::string> OfflineRecognizer::decode(std::span<float const> samples) const
{
    auto const* stream = m_library->create_stream(m_recognizer);
    if (!stream)
        return std::nullopt;
    m_library->accept(stream, 16000, samples.data(), static_cast<std::int32_t>(samples.size()));
    m_library->decode(m_recognizer, stream);
    std::optional<std::string> result;
    if (char const* json = m_library->result_json(stream)) {
        result = std::string(json);
        m_library->destroy_json(json);
    }
    m_library->destroy_stream(stream);
    return result;
}

Result<std::unique_ptr<OfflineTts>> OfflineTts::create(
    std::shared_ptr<SherpaOnnxLibrary const> library, TtsEngineConfig const& config)
{
    SherpaOnnxOfflineTtsConfig native;
    std::memset(&native, 0, sizeof native);
    native.model.vits.model = text_or_null(config.model);
    native.model.vits.lexicon = text_or_null(config.lexicon);
    native.model.vits.tokens = text_or_null(config.tokens);
    native.model.vits.data_dir = nullptr;
    native.model.vits.noise_scale = config.noise_scale;
    native.model.vits.noise_scale_w = config.noise_scale_w;
    native.model.vits.length_scale = config.length_scale;
    native.model.vits.dict_dir = text_or_null(config.dict_dir);
    native.model.num_threads = config.num_threads;
    native.model.debug = config.debug;
    native.model.provider = text_or_null(config.provider);
    native.rule_fsts = text_or_null(config.rule_fsts);
    native.max_num_sentences = config.max_num_sentences;
    native.rule_fars = nullptr;
    native.silence_scale = config.silence_scale;
    auto const* engine = library->create(&native);
    if (!engine)
        return fail("语音库没有建成引擎");
    return std::unique_ptr<OfflineTts>(new OfflineTts(std::move(library), engine));
}

OfflineTts::~OfflineTts()
{
    m_library->destroy(m_engine);
}

GeneratedClip::GeneratedClip(GeneratedClip&& other) noexcept
    : m_library(std::move(other.m_library))
    , m_audio(std::exchange(other.m_audio, nullptr))
{
}

GeneratedClip& GeneratedClip::operator=(GeneratedClip&& other) noexcept
{
    if (this != &other) {
        if (m_audio)
            m_library->destroy_audio(m_audio);
        m_library = std::move(other.m_library);
        m_audio = std::exchange(other.m_audio, nullptr);
    }
    return *this;
}

GeneratedClip::~GeneratedClip()
{
    if (m_audio)
        m_library->destroy_audio(m_audio);
}

std::span<float const> GeneratedClip::samples() const
{
    return { m_audio->samples, static_cast<std::size_t>(m_audio->n) };
}

std::int32_t GeneratedClip::sample_rate() const
{
    return m_audio->sample_rate;
}

Result<GeneratedClip> OfflineTts::generate_clip(TtsGeneration const& generation) const
{
    SherpaOnnxGenerationConfig native;
    std::memset(&native, 0, sizeof native);
    native.silence_scale = generation.silence_scale;
    native.speed = generation.speed;
    native.sid = generation.sid;
    native.num_steps = generation.num_steps;
    native.extra = "{}";
    auto const* audio = m_library->generate(m_engine, generation.text.c_str(), &native, nullptr, nullptr);
    if (!audio)
        return fail("没有声音");
    GeneratedClip clip(m_library, audio);
    if (!audio->samples || audio->n <= 0)
        return fail("没有声音");
    return clip;
}

Result<GeneratedAudio> OfflineTts::generate(TtsGeneration const& generation) const
{
    auto clip = TRY(generate_clip(generation));
    auto samples = clip.samples();
    GeneratedAudio out;
    out.sample_rate = clip.sample_rate();
    out.samples.assign(samples.begin(), samples.end());
    return out;
}

} // namespace Quill::Speech
