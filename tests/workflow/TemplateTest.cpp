#include "workflow/Template.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

TemplateVariables const VARIABLES {
    { "prev", "上一步" },
    { "input", "IN" },
    { "date.iso", "2026-12-16" },
    { "x-1", "X" },
    { "_", "U" },
    { "braces", "{{prev}}" },
};

std::string render(std::string_view text, TemplateVariables const& variables = VARIABLES)
{
    auto result = render_template(text, variables);
    EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().text());
    return result ? *result : std::string();
}

std::string refusal(std::string_view text, TemplateVariables const& variables = VARIABLES)
{
    auto result = render_template(text, variables);
    if (result) {
        ADD_FAILURE() << text << " rendered as " << *result;
        return {};
    }
    EXPECT_EQ(result.error().kind(), Error::Kind::Invalid) << text;
    EXPECT_TRUE(result.error().is_final());
    return result.error().text();
}

} // namespace

TEST(Template, Renders)
{
    struct Case {
        char const* text;
        char const* rendered;
    };
    Case const cases[] = {
        { "plain text, 没有占位符", "plain text, 没有占位符" },
        { "", "" },
        { "{{prev}}", "上一步" },
        { "{{ prev }}{{\tprev\n}}", "上一步上一步" },
        { "[{{date.iso}}|{{x-1}}|{{_}}]", "[2026-12-16|X|U]" },
        // An escaped placeholder stays literal, without the backslash; its closing braces are ordinary text.
        { "a\\{{prev}}b", "a{{prev}}b" },
        { "ends with \\{{", "ends with {{" },
        { "\\\\{{prev}}", "\\{{prev}}" },
        // Lone braces and closing braces without an opening pair are ordinary text.
        { "{ } }} {x}", "{ } }} {x}" },
        // An inserted value is not scanned again.
        { "{{braces}}", "{{prev}}" },
        { "\\", "\\" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(render(c.text), c.rendered) << c.text;
}

TEST(Template, Refusals)
{
    std::string const hundred(100, 'x');
    struct Case {
        std::string text;
        std::string message;
    };
    std::string const invalid_prefix = "模板里的变量名不合法：`";
    std::string const invalid_suffix = "`。变量名只能用字母、数字、`_`、`.`、`-`。";
    Case const cases[] = {
        { "abc {{prev", "模板里有一个 `{{` 没有闭合：……prev" },
        { "{{" + hundred, "模板里有一个 `{{` 没有闭合：……" + hundred.substr(0, 30) },
        { "{{中文字符一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", // cut by characters
            "模板里有一个 `{{` 没有闭合：……中文字符一二三四五六七八九十一二三四五六七八九十一二三四五六" },
        { "x {{", "模板里有一个 `{{` 没有闭合：……" },
        { "{{}}", invalid_prefix + invalid_suffix },
        { "{{   }}", invalid_prefix + invalid_suffix },
        { "{{变量}}", invalid_prefix + "变量" + invalid_suffix },
        { "{{ a b }}", invalid_prefix + "a b" + invalid_suffix },
        { "{{{prev}}", invalid_prefix + "{prev" + invalid_suffix },
        { "{{a{{prev}}}}", invalid_prefix + "a{{prev" + invalid_suffix },
        { "{{Prev}}", "模板用到了变量 `Prev`，但这一步拿不到它。可用的变量：_、braces、date.iso、input、prev、x-1。" },
        // The first problem met decides.
        { "{{nope}} {{",
            "模板用到了变量 `nope`，但这一步拿不到它。可用的变量：_、braces、date.iso、input、prev、x-1。" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal(c.text), c.message) << c.text;

    TemplateVariables const two { { "prev", "p" }, { "input", "i" } };
    EXPECT_EQ(refusal("{{missing}}", two), "模板用到了变量 `missing`，但这一步拿不到它。可用的变量：input、prev。");
    EXPECT_EQ(refusal("{{prev}}", {}), "模板用到了变量 `prev`，但这一步拿不到它。可用的变量：（当前没有任何变量）。");
}

TEST(Template, LengthLimitCountsCharacters)
{
    std::string const limit_message = "模板渲染结果超过 200000 个字符，已中止。请缩短模板或减少上一步的输出。";
    std::string exact;
    for (int i = 0; i < 100'000; ++i)
        exact += "中"; // 300,000 bytes but 100,000 characters
    TemplateVariables const variables { { "prev", exact } };

    EXPECT_EQ(render("{{prev}}{{prev}}", variables).size(), 600'000u); // exactly 200,000 characters
    EXPECT_EQ(refusal("{{prev}}{{prev}}x", variables), limit_message);
    EXPECT_EQ(refusal("x{{prev}}{{prev}}", variables), limit_message);
    EXPECT_EQ(render(std::string(200'000, 'a')).size(), 200'000u);
    EXPECT_EQ(refusal(std::string(200'001, 'a')), limit_message);
    EXPECT_EQ(refusal("\\{{" + std::string(199'999, 'a')), limit_message);
}

TEST(Template, ManyLargeInsertionsStopEarlyWithTheSameOutcome)
{
    std::string const limit_message = "模板渲染结果超过 200000 个字符，已中止。请缩短模板或减少上一步的输出。";
    TemplateVariables const variables { { "prev", std::string(1'000'000, 'v') } };
    std::string many;
    for (int i = 0; i < 20'000; ++i)
        many += "{{prev}}"; // twenty billion characters if it were built
    EXPECT_EQ(refusal(many, variables), limit_message);
    // A bad placeholder after the limit was passed is still the answer, as when the whole text is built first.
    EXPECT_EQ(refusal(many + "{{oops}}", variables), "模板用到了变量 `oops`，但这一步拿不到它。可用的变量：prev。");
    EXPECT_EQ(refusal(many + "{{", variables), "模板里有一个 `{{` 没有闭合：……");
}
