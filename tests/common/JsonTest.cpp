#include "common/Json.h"
#include "common/JsonOrder.h"
#include "common/Unicode.h"

#include <bit>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <random>

using namespace Quill;

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth)
{
    EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})"));
    auto nested = parse_json_strict(R"({"a":{"b":1,"b":1}})");
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().find("`b`"), std::string::npos);
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2}])"));
    EXPECT_TRUE(parse_json_strict(R"({"a":{"a":1}})"));
    // The empty key repeats like any other.
    auto empty_key = parse_json_strict(R"({"":1,"b":2,"":3})");
    ASSERT_FALSE(empty_key);
    EXPECT_EQ(empty_key.error(), "duplicate key ``");
}

TEST(StrictJson, RefusesTrailingTextAndKeepsKeyOrder)
{
    EXPECT_FALSE(parse_json_strict(R"({"a":1} x)"));
    auto value = parse_json_strict(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(json_compact(*value), R"({"z":1,"a":2,"m":3})");
}

TEST(StrictJson, ScalarReaders)
{
    struct Case {
        char const* json;
        bool int64_ok;
        bool uint32_ok;
        bool double_ok;
    };
    Case const cases[] = {
        { "1", true, true, true },
        { "1.0", false, false, true },
        { "-1", true, false, true },
        { "4294967296", true, false, true },
        { "18446744073709551615", false, false, true },
        { "\"1\"", false, false, false },
        { "true", false, false, false },
        { "null", false, false, false },
    };
    for (auto const& c : cases) {
        auto value = Json::parse(c.json);
        EXPECT_EQ(json_to_int64(value).has_value(), c.int64_ok) << c.json;
        EXPECT_EQ(json_to_uint32(value).has_value(), c.uint32_ok) << c.json;
        EXPECT_EQ(json_to_double(value).has_value(), c.double_ok) << c.json;
    }
    EXPECT_EQ(json_to_int64(Json::parse("1.0")).error(), "invalid type: float `1.0`, expected i64");
}

// The value that used to exhaust the stack: a member holding a very deep array, followed by another member.
static std::string deeply_nested(int levels)
{
    return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"b\":1}";
}

TEST(StrictJson, NestingIsBounded)
{
    struct Case {
        std::string text;
        bool accepted;
    };
    auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    auto objects = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i)
            text += "{\"k\":";
        text += "1";
        return text + std::string(levels, '}');
    };
    Case const cases[] = {
        { arrays(JSON_MAX_DEPTH), true },
        { arrays(JSON_MAX_DEPTH + 1), false },
        { objects(JSON_MAX_DEPTH), true },
        { objects(JSON_MAX_DEPTH + 1), false },
        { deeply_nested(JSON_MAX_DEPTH - 1), true },
        { deeply_nested(60000), false },
        { deeply_nested(1000000), false },
    };
    for (auto const& c : cases) {
        for (bool refuse_duplicates : { true, false }) {
            auto parsed = parse_json_strict(c.text, { .refuse_duplicate_keys = refuse_duplicates });
            EXPECT_EQ(parsed.has_value(), c.accepted) << c.text.size();
            if (!parsed) {
                EXPECT_EQ(parsed.error(), fmt::format("JSON nested deeper than {} levels", JSON_MAX_DEPTH));
            }
        }
    }
    // A deep value is still refused as a whole when it is broken further on.
    EXPECT_FALSE(parse_json_strict(std::string(100000, '[') + "x"));
}

TEST(StrictJson, RepeatedMembersCanKeepTheLastValue)
{
    auto parsed = parse_json_strict(R"({"a":1,"b":{"c":1,"c":2},"a":3})", { .refuse_duplicate_keys = false });
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json_compact(*parsed), R"({"a":3,"b":{"c":2}})");
}

TEST(StrictJson, ErrorsNeverQuoteTheTextRead)
{
    char const* const texts[] = {
        R"({"key":"sk-live-secret)",
        R"({"key":sk-live-secret"})",
        R"({"key":"sk-live-secret\q"})",
        "{\"key\":\"sk-live-secret\x01\"}",
        R"(["sk-live-secret" "sk-live-secret"])",
    };
    for (auto const* text : texts) {
        auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().find("sk-live"), std::string::npos) << parsed.error();
        EXPECT_NE(parsed.error().find("column"), std::string::npos) << parsed.error();
    }
    // A number too large to hold: the library quotes the whole token, which may be a secret and may be a million
    // digits long.
    for (auto const& text : { "{\"pin\":" + std::string(1'000'000, '7') + "}",
             "{\"pin\":1e" + std::string(1'000, '7') + "}", "{\"pin\":-" + std::string(400, '7') + ".5e9999}" }) {
        auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed) << text.substr(0, 20);
        EXPECT_EQ(parsed.error().find("777"), std::string::npos) << parsed.error().substr(0, 200);
        EXPECT_LT(parsed.error().size(), 200u) << parsed.error().substr(0, 200);
    }
}

TEST(StrictJson, WideObjectsKeepOrderAndFindLateRepeats)
{
    // Wide enough that reading members by a linear search each would take minutes.
    constexpr int members = 200000;
    std::string text = "{";
    for (int i = members; i > 0; --i)
        text += fmt::format("\"k{}\":{},", i, i);
    std::string unique = text;
    unique.back() = '}';
    auto parsed = parse_json_strict(unique);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), static_cast<std::size_t>(members));
    EXPECT_EQ(parsed->begin().key(), fmt::format("k{}", members));
    EXPECT_EQ((*parsed)["k1"], 1);

    auto repeated = parse_json_strict(text + "\"k7\":0}");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate key `k7`");

    sort_json_keys(*parsed);
    EXPECT_EQ(parsed->begin().key(), "k1");
    EXPECT_EQ(parsed->size(), static_cast<std::size_t>(members));
}

TEST(JsonTextWriters, WriteWhatDumpWrites)
{
    // Random bytes biased towards the awkward ones: controls, quotes, backslashes, DEL, every UTF-8 lead and
    // continuation, surrogates and overlong forms; valid and invalid texts alike.
    std::mt19937 random(11);
    std::vector<std::string> const pieces { "\"", "\\", "\x7F", "\x01", "\x1F", "\b", "\f", "\n", "\r", "\t", "/", "a",
        "书", "\xF0\x9F\x93\x9A", "\xED\xA0\x80", "\xC0\xAF", "\xE4\xB9", "\x80", "\xFF", "\xF4\x90\x80\x80",
        "\xEF\xBF\xBF", "\u2028" };
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 12);
    // What dump() writes for the text, or the text of the exception it throws.
    auto dump_or_failure = [](std::string const& text) -> std::pair<std::string, std::string> {
        try {
            return { Json(text).dump(), "" };
        } catch (nlohmann::json::exception const& error) {
            return { "", error.what() };
        }
    };
    int invalid = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (int at = length(random); at > 0; --at)
            text += pieces[pick(random)];
        SCOPED_TRACE(json_compact(Json(text)));
        auto [expected, failure] = dump_or_failure(text);
        std::string out = "[";
        auto written = append_json_string(out, text);
        if (failure.empty()) {
            ASSERT_TRUE(written) << written.error();
            EXPECT_EQ(out, "[" + expected);
        } else {
            ++invalid;
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), failure);
            EXPECT_EQ(out, "[");
        }
    }
    EXPECT_GT(invalid, 1000);

    // Long texts are scanned many bytes at a time: runs of safe text of every length between the bytes to escape,
    // so that each one falls at every place of a block, and the ill-formed ones still fail as dump() fails.
    std::uniform_int_distribution<int> run(0, 40);
    std::uniform_int_distribution<std::size_t> safe(10, 12);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int at = length(random); at > 0; --at) {
            auto piece = pieces[pick(random)];
            bool ill_formed = !is_valid_utf8(piece);
            if (ill_formed && round % 4 != 0)
                piece = "\"";
            for (int repeat = run(random); repeat > 0; --repeat)
                text += pieces[safe(random)];
            text += piece;
        }
        auto [expected, failure] = dump_or_failure(text);
        std::string out;
        auto written = append_json_string(out, text);
        ASSERT_EQ(bool(written), failure.empty()) << testing::PrintToString(text);
        ASSERT_EQ(written ? out : written.error(), written ? expected : failure) << testing::PrintToString(text);
    }

    std::vector<double> numbers { 0.0, -0.0, 1.0, 0.4, 0.6, 0.99995, 1e-7, 1e21, 123456789012345680.0, -2.5e-300,
        std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity() };
    std::uniform_int_distribution<std::uint64_t> bits;
    for (int round = 0; round < 2000; ++round)
        numbers.push_back(std::bit_cast<double>(bits(random)));
    for (double number : numbers) {
        std::string out;
        append_json_number(out, number);
        EXPECT_EQ(out, Json(number).dump());
    }
    for (std::int64_t number : { std::int64_t(0), std::int64_t(-1), std::int64_t(1'700'000'000'000),
             std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max() }) {
        std::string out;
        append_json_number(out, number);
        EXPECT_EQ(out, Json(number).dump());
    }
}

namespace Quill {

// What a text may build is bounded by the text's size (or the reader's own budget), whatever its shape: packed empty
// containers are refused as soon as they pass the budget, while texts of plain values of the same size read.
TEST(StrictJson, BuildBudget)
{
    auto repeated = [](std::string_view head, std::string_view unit, std::size_t count, std::string_view tail) {
        std::string text(head);
        for (std::size_t i = 0; i < count; ++i)
            text += unit;
        return text + std::string(tail);
    };
    constexpr std::size_t many = 1'000'000;
    struct Case {
        char const* name;
        std::string text;
        JsonReadOptions options;
        std::optional<std::string> refusal;
    };
    Case const cases[] = {
        { "numbers", repeated("[", "1,", many, "1]"), {}, std::nullopt },
        { "strings", repeated("[", "\"ab\",", many, "\"\"]"), {}, std::nullopt },
        { "members", R"({"a":1,"b":"x","c":{"d":null},"z":[1,2,3]})", {}, std::nullopt },
        { "empty arrays", repeated("[", "[],", many, "[]]"), {},
            fmt::format("JSON builds more than {} items", json_default_build_limits(3 * many + 4).items) },
        { "empty objects", repeated("[", "{},", many, "{}]"), {},
            fmt::format("JSON builds more than {} items", json_default_build_limits(3 * many + 4).items) },
        { "a reader's own budget", repeated("[", "1,", 1000, "1]"),
            { .build = BuildLimits { .text_bytes = 100, .items = 500 } }, "JSON builds more than 500 items" },
        { "text within its budget", "[\"" + std::string(1000, 'x') + "\"]", { .build = json_build_limits(2000, 10) },
            std::nullopt },
        { "text past its budget", "[\"" + std::string(1000, 'x') + "\",\"" + std::string(1000, 'y') + "\"]",
            { .build = BuildLimits { .text_bytes = 1500, .items = 10 } }, "JSON holds more than 1500 bytes of text" },
        { "keys are text", "{\"" + std::string(1000, 'k') + "\":1}",
            { .build = BuildLimits { .text_bytes = 999, .items = 10 } }, "JSON holds more than 999 bytes of text" },
    };
    for (auto const& c : cases) {
        auto parsed = parse_json_strict(c.text, c.options);
        if (c.refusal) {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error(), *c.refusal) << c.name;
        } else {
            EXPECT_TRUE(parsed) << c.name << ": " << parsed.error();
        }
    }
    // A reader's cap on items never raises the size-derived budget.
    EXPECT_EQ(json_build_limits(100, 1'000'000).items, json_default_build_limits(100).items);
    EXPECT_EQ(json_build_limits(100'000'000, 1000).items, 1000u);
}

// Reads that share a budget (the messages of one answer) build together no more than it allows: each text below fits
// a budget of its own, the tenth passes the shared one and is refused, and so is every read after it.
TEST(StrictJson, ReadsSharingABudget)
{
    std::string text = "[";
    for (int i = 0; i < 100; ++i)
        text += "[],";
    text += "[]]";
    BuildBudget shared(BuildLimits { .text_bytes = 100, .items = 3000 });
    JsonReadOptions reading { .shared_budget = &shared };
    for (int read = 1; read <= 12; ++read) {
        auto parsed = parse_json_strict(text, reading);
        EXPECT_EQ(parsed.has_value(), read < 10) << read;
        if (!parsed) {
            EXPECT_EQ(parsed.error(), "JSON builds more than 3000 items") << read;
        }
    }
    EXPECT_TRUE(shared.spent());
}

// Blanks between tokens are read, however many, without being kept: the value and the positions of later faults
// come out as before, a run longer than JSON_KEPT_BLANKS counting as that many.
TEST(StrictJson, LongRunsOfBlanks)
{
    std::string blanks(1'000'000, ' ');
    auto parsed = parse_json_strict(blanks + "{" + blanks + "\"a\"" + blanks + ":" + "\n\t\r " + "[1," + blanks
        + "\"  spaced  string  \"]" + blanks + "}" + blanks);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(json_compact(*parsed), R"({"a":[1,"  spaced  string  "]})");
    // Blanks inside a string are the string's own, escapes included.
    auto quoted = parse_json_strict("[\"\\\"" + std::string(40, ' ') + "\\\\\"," + std::string(40, ' ') + "2]");
    ASSERT_TRUE(quoted) << quoted.error();
    EXPECT_EQ((*quoted)[0], "\"" + std::string(40, ' ') + "\\");
    auto short_run = parse_json_strict("[1,    x]");
    auto long_run = parse_json_strict("[1," + std::string(100, ' ') + "x]");
    ASSERT_FALSE(short_run);
    ASSERT_FALSE(long_run);
    EXPECT_NE(short_run.error().find("column 8"), std::string::npos) << short_run.error();
    EXPECT_NE(long_run.error().find(fmt::format("column {}", 3 + JSON_KEPT_BLANKS + 1)), std::string::npos)
        << long_run.error();
}

} // namespace Quill
