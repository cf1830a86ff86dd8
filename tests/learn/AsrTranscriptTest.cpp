#include "learn/asr/Transcript.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace Quill;

namespace {

// Tokens of one character each, the i-th at i tenths of a second.
struct Window {
    std::vector<std::string> tokens;
    std::vector<float> times;
};

Window window_of(std::vector<std::string> const& characters)
{
    Window window;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        window.tokens.push_back(characters[i]);
        window.times.push_back(static_cast<float>(i) / 10);
    }
    return window;
}

std::vector<std::string> characters_of(std::string const& text)
{
    std::vector<std::string> characters;
    for (std::size_t i = 0; i < text.size();) {
        auto length = (static_cast<unsigned char>(text[i]) >= 0xF0) ? 4
            : (static_cast<unsigned char>(text[i]) >= 0xE0)         ? 3
            : (static_cast<unsigned char>(text[i]) >= 0xC0)         ? 2
                                                                    : 1;
        characters.push_back(text.substr(i, length));
        i += length;
    }
    return characters;
}

std::vector<std::string> texts_of(std::vector<TranscriptSegment> const& segments)
{
    std::vector<std::string> texts;
    for (auto const& segment : segments)
        texts.push_back(segment.text);
    return texts;
}

} // namespace

TEST(AsrTranscriptLines, CutsAtSentenceEndsCommasAndForty)
{
    std::string const forty_five(45, 'a');
    std::string const comma_at_ten = std::string(10, 'b') + "，" + std::string(30, 'c');
    std::string const comma_at_thirty = std::string(30, 'd') + "," + std::string(15, 'e');
    struct Case {
        char const* what;
        std::string text;
        std::vector<std::string> segments;
    };
    Case const cases[] = {
        { "45 characters without breaks", forty_five, { std::string(40, 'a'), std::string(5, 'a') } },
        { "a comma at 10 of 41", comma_at_ten,
            { std::string(10, 'b') + "，" + std::string(29, 'c'), std::string(1, 'c') } },
        { "a comma at 30", comma_at_thirty, { std::string(30, 'd') + ",", std::string(15, 'e') } },
        { "the ASCII full stop is no sentence end", "Hi there. Go", { "Hi there. Go" } },
        { "the ideographic one is", "你好。再见", { "你好。", "再见" } },
        { "every sentence end", "a!b;c?d！e；f？g", { "a!", "b;", "c?", "d！", "e；", "f？", "g" } },
        { "white space around segments goes", "  a。  b  ", { "a。", "b" } },
        { "only white space", "   ", {} },
    };
    for (auto const& c : cases) {
        auto window = window_of(characters_of(c.text));
        EXPECT_EQ(texts_of(asr_transcript_lines(window.tokens, window.times, "ignored", 0)), c.segments) << c.what;
    }
}

TEST(AsrTranscriptLines, StartsComeFromTheFirstCharacterAndTheWindowOffset)
{
    // U+2581 marks the start of a word and reads as a space.
    std::vector<std::string> tokens = { "\u2581hello", "\u2581world", "。", "\u2581again" };
    std::vector<float> times = { 0.5f, 1.0f, 1.5f, 2.0f };
    auto segments = asr_transcript_lines(tokens, times, "", 20.0f);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, "hello world。");
    EXPECT_FLOAT_EQ(segments[0].start, 20.5f);
    EXPECT_EQ(segments[1].text, "again");
    EXPECT_FLOAT_EQ(segments[1].start, 22.0f);

    // Without a time for every token the window is one segment at its start.
    times.pop_back();
    segments = asr_transcript_lines(tokens, times, "  整段文字 ", 40.0f);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].text, "整段文字");
    EXPECT_FLOAT_EQ(segments[0].start, 40.0f);
    EXPECT_TRUE(asr_transcript_lines(tokens, std::nullopt, " \n", 0).empty());
    EXPECT_EQ(asr_transcript_lines({}, std::vector<float> {}, "文字", 3).size(), 1u);
}

TEST(TranscriptLine, MarksMinutesAndSeconds)
{
    struct Case {
        float start;
        char const* text;
        std::optional<std::string> line;
    };
    Case const cases[] = {
        { 3725.9f, "一", "[62:05] 一" },
        { 4500.0f, "一", "[75:00] 一" },
        { 59.99f, " 二 ", "[00:59] 二" },
        { -0.2f, "三", "[00:00] 三" },
        { std::numeric_limits<float>::quiet_NaN(), "四", "[00:00] 四" },
        { std::numeric_limits<float>::infinity(), "五", "[00:00] 五" },
        { 1.0f, "  ", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(transcript_line({ c.text, c.start }), c.line) << c.start;
    EXPECT_EQ(transcript_text({ { "  ", 0 }, { "a", 1 }, { "", 2 }, { "b", 61 } }), "[00:01] a\n[01:01] b");
    EXPECT_EQ(transcript_text({}), "");
}

TEST(RecognizerResult, ReadsTheFourKeysStrictly)
{
    auto read = parse_recognizer_result(
        R"({"lang":"<|zh|>","text":"你好","tokens":["你","好"],"timestamps":[0.12,0.3],"durations":[0.1,0.1]})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->text, "你好");
    EXPECT_EQ(read->tokens, (std::vector<std::string> { "你", "好" }));
    ASSERT_TRUE(read->timestamps);
    EXPECT_FLOAT_EQ((*read->timestamps)[0], 0.12f);
    auto without_times = parse_recognizer_result(R"({"text":"","tokens":[]})");
    ASSERT_TRUE(without_times);
    EXPECT_FALSE(without_times->timestamps);

    for (auto const* bad :
        { R"({"tokens":[]})", R"({"text":"a"})", R"({"text":1,"tokens":[]})", R"({"text":"a","tokens":[1]})",
            R"({"text":"a","tokens":"a"})", R"({"text":"a","tokens":[],"timestamps":["x"]})",
            R"({"text":"a","tokens":[],"timestamps":{}})", "not json", "[]", "" }) {
        auto refused = parse_recognizer_result(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "这一段没有返回结果") << bad;
    }
}
