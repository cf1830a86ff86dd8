#pragma once

#include "common/Result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// Where the offline speech model lives, and the private work folders of a recognition.

inline constexpr char const* SENSE_VOICE_FOLDER = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";
inline constexpr char const* SENSE_VOICE_MODEL_FILE = "model.int8.onnx";
inline constexpr char const* SENSE_VOICE_TOKENS_FILE = "tokens.txt";
// How to get the model, after every model-missing text (the transcription commands and the voice input).
inline constexpr char const* ASR_MODEL_FETCH_HINT
    = "请下载语音模型 sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17（约 242 MB），"
      "解压到程序资源文件夹 share/quillstrand 里的 resources/asr/ 下，再试一次。";

// The resource root whose "asr" folder holds the model folder: the resource folder's "resources" first, then the
// resource folder itself, then (development builds pass it) the source tree's "resources". Only the folder is
// checked, not the files in it. Nothing when no candidate has it.
std::optional<std::filesystem::path> asr_model_dir(std::optional<std::filesystem::path> const& resource_folder,
    std::optional<std::filesystem::path> const& development_resources = std::nullopt);

// <root>/asr/<model folder>.
std::filesystem::path sense_voice_dir(std::filesystem::path const& root);

// The model files that are not regular files, as path texts, the network before the token table; empty when the
// model is complete.
std::vector<std::string> asr_missing_model_files(std::filesystem::path const& root);

// A new private work folder "zvk-<prefix>-<pid>-XXXXXX" (created exclusively, 0700) in TMPDIR, else /tmp. Nobody
// else can have made it or planted anything in it. The caller removes it with everything in it (remove_all does not
// follow links) when its work ends. Fails with "建不了临时目录 <path>：" and the system's text.
Result<std::filesystem::path> asr_temp_dir(std::string_view prefix);

} // namespace Quill
