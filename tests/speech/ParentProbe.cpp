// Starts a speech helper from this process and has it speak once, then prints this process's id and the number of
// samples: run as the first process of a process namespace, it shows whether a helper serves a parent whose id is 1.
// usage: speech_parent_probe HELPER VOICE_DIR (VOICE_DIR holds voice.onnx and tokens.txt)

#include "speech/SpeechHelper.h"

#include <cstdio>
#include <filesystem>
#include <unistd.h>

using namespace Quill::Speech;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: speech_parent_probe HELPER VOICE_DIR\n");
        return 2;
    }
    auto helper = SpeechHelper::start({ .program = argv[1] });
    if (!helper) {
        std::fprintf(stderr, "%s\n", helper.error().c_str());
        return 1;
    }
    std::filesystem::path voice(argv[2]);
    TtsEngineConfig config;
    config.model = (voice / "voice.onnx").string();
    config.tokens = (voice / "tokens.txt").string();
    config.num_threads = 1;
    if (auto created = (*helper)->create_tts(config); !created) {
        std::fprintf(stderr, "%s\n", created.error().text.c_str());
        return 1;
    }
    auto audio = (*helper)->generate({ .text = "你好" });
    if (!audio) {
        std::fprintf(stderr, "%s\n", audio.error().text.c_str());
        return 1;
    }
    std::printf("pid %d: %zu samples\n", static_cast<int>(::getpid()), audio->samples.size());
    return 0;
}
