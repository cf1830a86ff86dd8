#pragma once

// Our own declarations of the parts of the sherpa-onnx C interface we call, matching release 1.13.8 on x86-64.
// The library is loaded at run time and its version checked before any of these crosses into it.

#include <cstddef>
#include <cstdint>

extern "C" {

struct SherpaOnnxOfflineTtsVitsModelConfig {
    char const* model;
    char const* lexicon;
    char const* tokens;
    char const* data_dir;
    float noise_scale;
    float noise_scale_w;
    float length_scale;
    char const* dict_dir;
};

struct SherpaOnnxOfflineTtsMatchaModelConfig {
    char const* acoustic_model;
    char const* vocoder;
    char const* lexicon;
    char const* tokens;
    char const* data_dir;
    float noise_scale;
    float length_scale;
    char const* dict_dir;
};

struct SherpaOnnxOfflineTtsKokoroModelConfig {
    char const* model;
    char const* voices;
    char const* tokens;
    char const* data_dir;
    float length_scale;
    char const* dict_dir;
    char const* lexicon;
    char const* lang;
};

struct SherpaOnnxOfflineTtsKittenModelConfig {
    char const* model;
    char const* voices;
    char const* tokens;
    char const* data_dir;
    float length_scale;
};

struct SherpaOnnxOfflineTtsZipvoiceModelConfig {
    char const* tokens;
    char const* encoder;
    char const* decoder;
    char const* vocoder;
    char const* data_dir;
    char const* lexicon;
    float feat_scale;
    float t_shift;
    float target_rms;
    float guidance_scale;
};

struct SherpaOnnxOfflineTtsPocketModelConfig {
    char const* lm_flow;
    char const* lm_main;
    char const* encoder;
    char const* decoder;
    char const* text_conditioner;
    char const* vocab_json;
    char const* token_scores_json;
    std::int32_t voice_embedding_cache_capacity;
};

struct SherpaOnnxOfflineTtsSupertonicModelConfig {
    char const* duration_predictor;
    char const* text_encoder;
    char const* vector_estimator;
    char const* vocoder;
    char const* tts_json;
    char const* unicode_indexer;
    char const* voice_style;
};

struct SherpaOnnxOfflineTtsModelConfig {
    SherpaOnnxOfflineTtsVitsModelConfig vits;
    std::int32_t num_threads;
    std::int32_t debug;
    char const* provider;
    SherpaOnnxOfflineTtsMatchaModelConfig matcha;
    SherpaOnnxOfflineTtsKokoroModelConfig kokoro;
    SherpaOnnxOfflineTtsKittenModelConfig kitten;
    SherpaOnnxOfflineTtsZipvoiceModelConfig zipvoice;
    SherpaOnnxOfflineTtsPocketModelConfig pocket;
    SherpaOnnxOfflineTtsSupertonicModelConfig supertonic;
};

struct SherpaOnnxOfflineTtsConfig {
    SherpaOnnxOfflineTtsModelConfig model;
    char const* rule_fsts;
    std::int32_t max_num_sentences;
    char const* rule_fars;
    float silence_scale;
};

struct SherpaOnnxGenerationConfig {
    float silence_scale;
    float speed;
    std::int32_t sid;
    float const* reference_audio;
    std::int32_t reference_audio_len;
    std::int32_t reference_sample_rate;
    char const* reference_text;
    std::int32_t num_steps;
    char const* extra;
};

struct SherpaOnnxGeneratedAudio {
    float const* samples;
    std::int32_t n;
    std::int32_t sample_rate;
};

struct SherpaOnnxOfflineTts;

using SherpaOnnxGeneratedAudioProgressCallbackWithArg = std::int32_t (*)(float const*, std::int32_t, float, void*);

// Speech recognition: a wave file read by the library, and the offline recogniser's configuration up to the
// SenseVoice model. Later fields of the real configuration are never declared: the configuration is written at the
// start of a zeroed buffer larger than the real one, so each of them reads as null or 0, the library's default.
struct SherpaOnnxWave {
    float const* samples;
    std::int32_t sample_rate;
    std::int32_t num_samples;
};

struct SherpaOnnxFeatureConfig {
    std::int32_t sample_rate;
    std::int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig {
    char const* encoder;
    char const* decoder;
    char const* joiner;
};

struct SherpaOnnxOfflineParaformerModelConfig {
    char const* model;
};

struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
    char const* model;
};

struct SherpaOnnxOfflineWhisperModelConfig {
    char const* encoder;
    char const* decoder;
    char const* language;
    char const* task;
    std::int32_t tail_paddings;
    std::int32_t enable_token_timestamps;
    std::int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineTdnnModelConfig {
    char const* model;
};

struct SherpaOnnxOfflineSenseVoiceModelConfig {
    char const* model;
    char const* language;
    std::int32_t use_itn;
};

struct SherpaOnnxOfflineModelConfig {
    SherpaOnnxOfflineTransducerModelConfig transducer;
    SherpaOnnxOfflineParaformerModelConfig paraformer;
    SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
    SherpaOnnxOfflineWhisperModelConfig whisper;
    SherpaOnnxOfflineTdnnModelConfig tdnn;
    char const* tokens;
    std::int32_t num_threads;
    std::int32_t debug;
    char const* provider;
    char const* model_type;
    char const* modeling_unit;
    char const* bpe_vocab;
    char const* telespeech_ctc;
    SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
};

// The head of the library's recogniser configuration.
struct SherpaOnnxOfflineRecognizerConfigHead {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOfflineModelConfig model_config;
};

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;
}

// The layout the library was built with; a mismatch would pass every value to the wrong field.
static_assert(sizeof(SherpaOnnxOfflineTtsVitsModelConfig) == 56);
static_assert(sizeof(SherpaOnnxOfflineTtsModelConfig) == 416);
static_assert(sizeof(SherpaOnnxOfflineTtsConfig) == 448);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, rule_fsts) == 416);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, silence_scale) == 440);
static_assert(sizeof(SherpaOnnxGenerationConfig) == 56);
static_assert(sizeof(SherpaOnnxGeneratedAudio) == 16);
static_assert(sizeof(SherpaOnnxWave) == 16);
static_assert(sizeof(SherpaOnnxOfflineWhisperModelConfig) == 48);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, tokens) == 96);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, sense_voice) == 152);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigHead, model_config) == 8);

namespace Quill::Speech {

// The only release whose layout the declarations above match.
inline constexpr char const* SHERPA_ONNX_VERSION = "1.13.8";

} // namespace Quill::Speech
