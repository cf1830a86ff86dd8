#include "common/JsonOrder.h"
#include "common/Text.h"
#include "common/Unicode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Quill;

TEST(TextHelpers, FirstScalarsCutsByCharacters)
{
    EXPECT_EQ(first_scalars("中文🙂ab", 3), "中文🙂");
    EXPECT_EQ(first_scalars("ab", 5), "ab");
    EXPECT_EQ(first_scalars("ab", 0), "");
}

TEST(TextHelpers, SplitWhiteSpaceDropsEmptyPieces)
{
    using Pieces = std::vector<std::string_view>;
    EXPECT_EQ(split_white_space("  0 8\t*\u3000*\n* "), (Pieces { "0", "8", "*", "*", "*" }));
    EXPECT_EQ(split_white_space("one"), (Pieces { "one" }));
    EXPECT_EQ(split_white_space(" \u00A0\u2028 "), Pieces {});
    EXPECT_EQ(split_white_space(""), Pieces {});
    EXPECT_EQ(split_white_space("中\u200B文 x"), (Pieces { "中\u200B文", "x" })); // a zero-width space is no blank
}

// Error texts and system messages set before a template's own full stop, as the templates that do so use them.
TEST(TextHelpers, FinalFullStopsGoBeforeATemplateAddsItsOwn)
{
    struct Case {
        std::string_view piece;
        std::string_view expected;
    };
    Case const cases[] = {
        { "这个工作流不存在或已被删除。", "这个工作流不存在或已被删除" },
        { "文档不存在（id=5）", "文档不存在（id=5）" },
        { "请把端口改为 993 并开启 TLS。 \n", "请把端口改为 993 并开启 TLS" },
        { "Connection refused.", "Connection refused" },
        { "连接失败...。", "连接失败" },
        { "全角句点．", "全角句点" },
        { "问句？", "问句？" },
        { "。", "" },
        { "", "" },
        { "版本 1.2", "版本 1.2" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.piece);
        EXPECT_EQ(without_final_full_stops(entry.piece), entry.expected);
        auto sentence = fmt::format("找不到：{}。先看列表。", without_final_full_stops(entry.piece));
        EXPECT_EQ(sentence.find("。。"), std::string::npos);
        EXPECT_EQ(sentence.find(".。"), std::string::npos);
    }
}

TEST(TextHelpers, StrictDecimal)
{
    struct Case {
        char const* text;
        std::optional<std::uint32_t> value;
    };
    Case const cases[] = {
        { "0", 0u }, { "007", 7u }, { "+15", 15u }, { "4294967295", 4294967295u },
        { "00000000004294967295", 4294967295u }, { "4294967296", std::nullopt },
        { "99999999999999999999999", std::nullopt }, { "", std::nullopt }, { "+", std::nullopt },
        { "++1", std::nullopt }, { "-0", std::nullopt }, { " 1", std::nullopt }, { "1 ", std::nullopt },
        { "1e3", std::nullopt }, { "١", std::nullopt }, // an Arabic-Indic digit is not an ASCII digit
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_decimal_u32(c.text), c.value) << c.text;
}

TEST(JsonOrder, SortsKeysAtEveryDepth)
{
    auto value = Json::parse(R"({"b":1,"a":[{"z":1,"y":{"d":1,"c":2}}],"B":0,"é":1,"_":2})");
    sort_json_keys(value);
    EXPECT_EQ(value.dump(), R"({"B":0,"_":2,"a":[{"y":{"c":2,"d":1},"z":1}],"b":1,"é":1})");

    Json deep = Json::array();
    Json* innermost = &deep;
    for (int i = 0; i < 100'000; ++i) {
        *innermost = Json::array({ Json::object() });
        innermost = &(*innermost)[0];
    }
    sort_json_keys(deep); // no recursion, so no stack overflow
    SUCCEED();
}

TEST(TextHelpers, FindIgnoringAsciiCase)
{
    constexpr auto none = std::string_view::npos;
    struct Case {
        std::string_view text;
        std::string_view needle;
        std::size_t from;
        std::size_t found;
    };
    for (auto const& [text, needle, from, found] : std::vector<Case> {
             { "<META HTTP-EQUIV=x>", "http-equiv", 0, 6 },
             { "<meta http-equiv=x>", "HTTP-EQUIV", 0, 6 },
             { "hhhhttp", "http", 0, 3 },
             { "HhHhTtP", "http", 0, 3 },
             { "http http", "http", 1, 5 },
             { "http", "http", 1, none },
             { "htt", "http", 0, none },
             { "<Script><SCRIPT", "<script", 1, 8 },
             { "abc", "", 0, none },
             { "abc", "c", 3, none },
             { "abc", "c", 9, none },
             { "中文Url=", "url=", 0, 6 },
         }) {
        EXPECT_EQ(find_ignoring_ascii_case(text, needle, from), found) << text << " / " << needle;
    }
    // Lower-case text without the needle's upper-case first letter, the needle at the very end.
    std::string page(2'000'000, 'h');
    page += "HTTP-equiv";
    EXPECT_EQ(find_ignoring_ascii_case(page, "http-equiv"), 2'000'000u);
    EXPECT_EQ(find_ignoring_ascii_case(page, "http-equiv!"), none);
}
