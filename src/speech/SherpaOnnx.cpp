#include "speech/SherpaOnnx.h"

#include "platform/Paths.h"
#include "speech/SherpaOnnxApi.h"

#include <cstring>
#include <dlfcn.h>
#include <fmt/format.h>
#include <utility>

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

Result<std::shared_ptr<SherpaOnnxLibrary const>> load_sherpa_onnx(fs::path const& dir)
{
    auto path = dir / LIBRARY_FILE;
    // The library finds its onnxruntime beside itself through its own run path.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        char const* reason = ::dlerror();
        return fail(fmt::format("载入语音库失败（{}）：{}", path.string(), reason ? reason : "未知原因"));
    }
    auto library = std::make_shared<SherpaOnnxLibrary>();
    library->handle = handle;
    auto bind = [&](auto& slot, char const* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
        return slot != nullptr;
    };
    bool complete = bind(library->version, "SherpaOnnxGetVersionStr")
        && bind(library->create, "SherpaOnnxCreateOfflineTts")
        && bind(library->generate, "SherpaOnnxOfflineTtsGenerateWithConfig")
        && bind(library->destroy_audio, "SherpaOnnxDestroyOfflineTtsGeneratedAudio")
        && bind(library->destroy, "SherpaOnnxDestroyOfflineTts");
    if (!complete)
        return fail(fmt::format("语音库 {} 缺少需要的函数", path.string()));
    char const* version = library->version();
    if (!version || std::strcmp(version, SHERPA_ONNX_VERSION) != 0)
        return fail(fmt::format("语音库版本是 {}，只认 {}", version ? version : "(空)", SHERPA_ONNX_VERSION));
    return std::shared_ptr<SherpaOnnxLibrary const>(std::move(library));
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
