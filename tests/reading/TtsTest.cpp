#include "reading/Tts.h"
#include "common/SipHash.h"
#include "platform/Paths.h"
#include "reading/TtsPaths.h"
#include "support/TestSupport.h"

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <sys/stat.h>

namespace Quill {
namespace {

namespace fs = std::filesystem;
using Testing::read_text;
using Testing::TempDir;
using Testing::write_text;

// A second SipHash-1-3, written from the published description byte by byte, to check the library one against.
std::uint64_t reference_siphash13(std::string const& message)
{
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t v[4] = { 0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL, 0x7465646279746573ULL };
    auto sipround = [&] {
        v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
        v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
        v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
        v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
    };
    std::string padded = message;
    padded.resize((message.size() / 8 + 1) * 8, '\0');
    padded.back() = static_cast<char>(message.size() & 0xff);
    for (std::size_t block = 0; block < padded.size(); block += 8) {
        std::uint64_t m = 0;
        for (int i = 7; i >= 0; --i)
            m = (m << 8) | static_cast<unsigned char>(padded[block + i]);
        v[3] ^= m;
        sipround();
        v[0] ^= m;
    }
    v[2] ^= 0xff;
    sipround(), sipround(), sipround();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

TEST(TtsKey, SipHashMatchesAnIndependentImplementation)
{
    std::mt19937_64 random(20261216);
    for (int round = 0; round < 2000; ++round) {
        std::string message(random() % 70, '\0');
        for (auto& byte : message)
            byte = static_cast<char>(random());
        ASSERT_EQ(siphash13_zero_key(message), reference_siphash13(message)) << "length " << message.size();
    }
    // SipHash-1-3 with a zero key over the empty input, a published value of the algorithm.
    EXPECT_EQ(siphash13_zero_key(""), 0xd1fba762150c532cULL);
}

TEST(TtsKey, RateKeysAndSpeeds)
{
    struct Case {
        float rate;
        std::int32_t key;
        float speed;
    };
    for (auto [rate, key, speed] : std::initializer_list<Case> {
             { 1.0f, 100, 1.0f },
             { 1.125f, 113, 1.125f },
             { -1.125f, -113, 0.5f },
             { 2.0f, 200, 2.0f },
             { 3.0f, 300, 2.0f },
             { 0.1f, 10, 0.5f },
             { 0.0f, 0, 0.5f },
             { static_cast<float>(1e40), std::numeric_limits<std::int32_t>::max(), 2.0f },
             { static_cast<float>(-1e40), std::numeric_limits<std::int32_t>::min(), 0.5f },
             { 21474836.0f, std::numeric_limits<std::int32_t>::max(), 2.0f },
             { std::nanf(""), 0, 0.5f },
         }) {
        EXPECT_EQ(tts_rate_key(rate), key) << rate;
        EXPECT_EQ(tts_speed(rate), speed) << rate;
    }
    EXPECT_NE(tts_cache_key("m", "中", tts_rate_key(2.0f)), tts_cache_key("m", "中", tts_rate_key(3.0f)));
}

TEST(TtsKey, CacheKeyCoversFolderTextAndRateAsOneStream)
{
    std::string stream = "vits-piper-zh_CN-xiao_ya-medium-int8\xff"
                         "你好\xff";
    stream += std::string("\x71\x00\x00\x00", 4);
    EXPECT_EQ(tts_cache_key(TTS_VOICES[0].model_folder, "你好", 113), siphash13_zero_key(stream));
    EXPECT_EQ(tts_clip_name(0x1a), "000000000000001a.wav");
    EXPECT_EQ(tts_clip_name(tts_cache_key("a", "b", -1)).size(), 20u);
}

TEST(TtsVoiceChoice, LanguageAndVoiceTable)
{
    struct Case {
        char const* text;
        char const* voice;
        std::optional<std::size_t> row;
    };
    for (auto const& [text, voice, row] : std::initializer_list<Case> {
             { "你好", "builtin:male", 1 }, { "你好", "builtin:female", 0 }, { "你好", "", 0 },
             { "你好", "builtin:nobody", 0 }, { "你好", "BUILTIN:MALE", 0 },
             { "\xe3\x90\x80", "builtin:male", 1 }, // U+3400, first of the range
             { "\xef\xa4\x80", "", 0 }, // U+F900
             { "hello", "builtin:male", std::nullopt }, { "12345", "", std::nullopt },
             { "ひらがな カタカナ", "", std::nullopt }, // kana
             { "한국어", "", std::nullopt }, // Hangul
             { "，。「」", "", std::nullopt }, // CJK punctuation
             { "\xe4\xb6\xbf", "", 0 }, // U+4DBF
             { "\xea\xb0\x80", "", std::nullopt }, // U+AC00
         }) {
        auto chosen = tts_choose_voice(text, voice);
        if (row) {
            ASSERT_TRUE(chosen) << text;
            EXPECT_EQ(*chosen, *row) << text << " " << voice;
        } else {
            ASSERT_FALSE(chosen) << text;
            EXPECT_EQ(chosen.error(), "没有能念en的模型");
        }
    }
}

std::string run(std::string const& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[256];
    while (auto count = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, count);
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

TEST(TtsWav, HeaderAndSamplesByteExact)
{
    EXPECT_EQ(pcm16_sample(1.0f), 32767);
    EXPECT_EQ(pcm16_sample(-1.0f), -32767);
    EXPECT_EQ(pcm16_sample(0.99999f), 32766);
    EXPECT_EQ(pcm16_sample(std::nanf("")), 0);
    EXPECT_EQ(pcm16_sample(5.0f), 32767);
    EXPECT_EQ(pcm16_sample(-std::numeric_limits<float>::infinity()), -32767);
    EXPECT_EQ(pcm16_sample(0.5f), 16383);
    EXPECT_EQ(pcm16_sample(-0.5f), -16383);

    TempDir dir;
    auto clip = dir / "deep" / "er" / "clip.wav";
    std::vector<float> samples { 1.0f, -1.0f, 0.99999f, std::nanf(""), 0.5f };
    ASSERT_TRUE(write_wav_clip(clip, 22050, samples));
    auto bytes = read_text(clip);
    std::string expected("RIFF", 4);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            expected.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&](std::uint16_t v) {
        expected.push_back(static_cast<char>(v & 0xff));
        expected.push_back(static_cast<char>(v >> 8));
    };
    u32(36 + 10);
    expected += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(22050), u32(44100), u16(2), u16(16);
    expected += "data";
    u32(10);
    for (std::int16_t s : { 32767, -32767, 32766, 0, 16383 })
        u16(static_cast<std::uint16_t>(s));
    EXPECT_EQ(bytes, expected);
    EXPECT_FALSE(fs::exists(dir / "deep" / "er" / "clip.wav.tmp"));

    // sox reads it back as what it is.
    EXPECT_EQ(run("soxi -r '" + clip.string() + "'"), "22050");
    EXPECT_EQ(run("soxi -c '" + clip.string() + "'"), "1");
    EXPECT_EQ(run("soxi -b '" + clip.string() + "'"), "16");
    EXPECT_EQ(run("soxi -s '" + clip.string() + "'"), "5");
    EXPECT_EQ(run("soxi -e '" + clip.string() + "'"), "Signed Integer PCM");
}

TEST(TtsWav, RateBelowOneIsWrittenAsOne)
{
    for (std::int32_t rate : { 0, -5 }) {
        auto header = wav_header(rate, 3);
        EXPECT_EQ(header[24], 1);
        EXPECT_EQ(header[25] | header[26] | header[27], 0);
        EXPECT_EQ(header[28], 2);
        EXPECT_EQ(header[4], 36 + 6);
    }
    TempDir dir;
    ASSERT_TRUE(write_wav_clip(dir / "slow.wav", 0, std::vector<float> { 0.1f, 0.2f }));
    EXPECT_EQ(run("soxi -r '" + (dir / "slow.wav").string() + "'"), "1");
}

TEST(TtsWav, FailuresNameTheirStepAndLeaveNoClip)
{
    TempDir dir;
    write_text(dir / "file", "x");
    auto under_file = write_wav_clip(dir / "file" / "sub" / "a.wav", 16000, std::vector<float> { 0.0f });
    ASSERT_FALSE(under_file);
    EXPECT_TRUE(under_file.error().starts_with("建缓存目录失败：")) << under_file.error();

    fs::create_directories(dir / "clip.wav");
    auto blocked = write_wav_clip(dir / "clip.wav", 16000, std::vector<float> { 0.0f });
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("写 wav 失败：")) << blocked.error();
    EXPECT_TRUE(fs::is_directory(dir / "clip.wav"));

    // What is planted at the old temporary name, or at the clip's own (a link, a hard link, a FIFO), is never written
    // through nor waited on: the clip replaces the name.
    write_text(dir / "elsewhere.txt", "keep");
    fs::create_symlink(dir / "elsewhere.txt", dir / "linked.wav.tmp");
    fs::create_hard_link(dir / "elsewhere.txt", dir / "hard.wav");
    ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
    for (auto name : { "linked.wav", "hard.wav", "fifo.wav" }) {
        ASSERT_TRUE(write_wav_clip(dir / name, 16000, std::vector<float> { 0.0f })) << name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
    }
    EXPECT_EQ(read_text(dir / "elsewhere.txt"), "keep");
}

void set_mtime(fs::path const& path, std::int64_t seconds)
{
    timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(TtsCache, PruningKeepsTheNewestFourHundredClips)
{
    TempDir dir;
    for (int i = 0; i < 401; ++i) {
        auto clip = dir / tts_clip_name(static_cast<std::uint64_t>(i));
        write_text(clip, "w");
        // Clip 7 is the oldest; the others count up from a later time.
        set_mtime(clip, i == 7 ? 1'000 : 2'000 + i);
    }
    for (auto name : { "notes.txt", "LOUD.WAV", "half.wav.tmp" }) {
        write_text(dir / name, "keep");
        set_mtime(dir / name, 10);
    }
    fs::create_directories(dir / "folder.wav");
    set_mtime(dir / "folder.wav", 10);

    EXPECT_EQ(tts_cache_entries(dir.path()).size(), 401u);
    prune_tts_cache(dir.path());
    EXPECT_EQ(tts_cache_entries(dir.path()).size(), 400u);
    EXPECT_FALSE(fs::exists(dir / tts_clip_name(7)));
    EXPECT_TRUE(fs::exists(dir / tts_clip_name(0)));
    for (auto name : { "notes.txt", "LOUD.WAV", "half.wav.tmp", "folder.wav" })
        EXPECT_TRUE(fs::exists(dir / name)) << name;

    // Equal times: the listing order decides, and exactly the surplus goes.
    prune_tts_cache(dir.path(), 398);
    EXPECT_EQ(tts_cache_entries(dir.path()).size(), 398u);
    EXPECT_TRUE(tts_cache_entries(dir / "missing").empty());
}

void make_voice(fs::path const& root, TtsVoice const& voice, bool with_tokens = true)
{
    auto dir = tts_model_dir(root, voice);
    fs::create_directories(dir);
    write_text(dir / voice.model_file, "onnx");
    if (with_tokens)
        write_text(dir / "tokens.txt", "a 0\n");
}

TEST(TtsModelRoot, FirstCompleteCandidateWins)
{
    TempDir dir;
    auto empty = dir / "empty";
    auto one_voice = dir / "one";
    auto no_tokens = dir / "no-tokens";
    auto complete = dir / "complete";
    auto linked = dir / "linked";
    fs::create_directories(empty);
    make_voice(one_voice, TTS_VOICES[0]);
    make_voice(no_tokens, TTS_VOICES[0]);
    make_voice(no_tokens, TTS_VOICES[1], false);
    make_voice(complete, TTS_VOICES[0]);
    make_voice(complete, TTS_VOICES[1]);
    // Symbolic links to regular files count.
    for (auto const& voice : TTS_VOICES) {
        auto target = tts_model_dir(complete, voice);
        auto dir_here = tts_model_dir(linked, voice);
        fs::create_directories(dir_here);
        fs::create_symlink(target / voice.model_file, dir_here / voice.model_file);
        fs::create_symlink(target / "tokens.txt", dir_here / "tokens.txt");
    }
    // A folder where the model file should be does not.
    auto folder_model = dir / "folder-model";
    make_voice(folder_model, TTS_VOICES[0]);
    fs::create_directories(tts_model_dir(folder_model, TTS_VOICES[1]) / TTS_VOICES[1].model_file);
    write_text(tts_model_dir(folder_model, TTS_VOICES[1]) / "tokens.txt", "a 0\n");

    struct Case {
        std::vector<fs::path> candidates;
        std::optional<fs::path> root;
    };
    for (auto const& [candidates, root] : std::vector<Case> {
             { {}, std::nullopt },
             { { empty, one_voice, no_tokens, folder_model }, std::nullopt },
             { { one_voice, complete }, complete },
             { { linked, complete }, linked },
             { { dir / "missing", complete, linked }, complete },
         }) {
        EXPECT_EQ(tts_model_root_among(candidates), root);
    }
}

TEST(TtsModelRoot, ResourceFolderCandidates)
{
    TempDir dir;
    Testing::TtsPaths paths(dir.path());
    auto app = dir / "app";
    auto candidates = tts_model_root_candidates(paths);
    ASSERT_GE(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], app / "resources");
    EXPECT_EQ(candidates[1], app);
    for (auto const& voice : TTS_VOICES)
        make_voice(app, voice);
    EXPECT_EQ(tts_model_root(paths), app);
    for (auto const& voice : TTS_VOICES)
        make_voice(app / "resources", voice);
    EXPECT_EQ(tts_model_root(paths), app / "resources");
    paths.no_resources = true;
    EXPECT_EQ(tts_model_root_candidates(paths).size(), candidates.size() - 2);
}

TEST(TtsModelRoot, RuleFilesAndEngineConfiguration)
{
    TempDir dir;
    auto const& voice = TTS_VOICES[1];
    auto model = tts_model_dir(dir.path(), voice);
    make_voice(dir.path(), voice);
    auto config = tts_engine_config(model, voice);
    EXPECT_EQ(config.model, (model / voice.model_file).string());
    EXPECT_EQ(config.tokens, (model / "tokens.txt").string());
    EXPECT_EQ(config.lexicon, "");
    EXPECT_EQ(config.dict_dir, "");
    EXPECT_EQ(config.rule_fsts, "");
    EXPECT_EQ(config.num_threads, 4);
    EXPECT_EQ(config.max_num_sentences, 1);
    EXPECT_EQ(config.provider, "cpu");

    write_text(model / "phone.fst", "f");
    write_text(model / "date.fst", "f");
    fs::create_directories(model / "number.fst");
    write_text(model / "lexicon.txt", "中 zh ong1\n");
    fs::create_directories(model / "dict");
    EXPECT_EQ(tts_rule_fsts(model), (std::vector<fs::path> { model / "date.fst", model / "phone.fst" }));
    config = tts_engine_config(model, voice);
    EXPECT_EQ(config.rule_fsts, (model / "date.fst").string() + "," + (model / "phone.fst").string());
    EXPECT_EQ(config.lexicon, (model / "lexicon.txt").string());
    EXPECT_EQ(config.dict_dir, (model / "dict").string());
}

} // namespace
} // namespace Quill
