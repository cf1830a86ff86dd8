// Finding and ranking the icon declarations of a page: the tag scan, the attribute reader, sizes and scores, on
// written cases and on real HTML shipped by Debian packages (checked against gumbo's full parse).
#include "sites/IconScan.h"
#include "common/Unicode.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <gumbo.h>
#include <map>

using namespace Quill;
using namespace Quill::Testing;

namespace {

using Strings = std::vector<std::string>;

Strings texts(std::vector<std::string_view> const& views)
{
    return Strings(views.begin(), views.end());
}

TEST(IconScan, FindsTagsByNameInAnyCase)
{
    struct Case {
        std::string html;
        Strings tags;
    };
    Case const cases[] = {
        { R"(<LINK REL=icon><link/><linked><link>)", { "<LINK REL=icon", "<link/", "<link" } },
        { "<link\thref=a><link\nx><link\fy><link\rz><link >",
            { "<link\thref=a", "<link\nx", "<link\fy", "<link\rz", "<link " } },
        // A ">" inside quotes ends the tag; comments and scripts are not special.
        { R"(<link href="a>b"><!-- <link rel=icon href=c> --><script>"<link x>"</script>)",
            { "<link href=\"a", "<link rel=icon href=c", "<link x" } },
        // Without ">" the tag runs to the end; "<link" at the very end has no delimiter and is no tag.
        { "<p><link rel=icon href=x", { "<link rel=icon href=x" } },
        { "<p><link", {} },
        { "<<link>>", { "<link" } },
        { "", {} },
    };
    for (auto const& each : cases)
        EXPECT_EQ(texts(html_find_tags(each.html, "link")), each.tags) << each.html;
    EXPECT_EQ(texts(html_find_tags("<BASE href=/x/><basement>", "base")), Strings { "<BASE href=/x/" });
}

TEST(IconScan, ReadsAttributes)
{
    using Attributes = std::vector<TagAttribute>;
    struct Case {
        std::string tag;
        Attributes attributes;
    };
    Case const cases[] = {
        { R"(<link REL="Icon" Href='a b' sizes=16x16 hidden)",
            { { "rel", "Icon" }, { "href", "a b" }, { "sizes", "16x16" }, { "hidden", std::nullopt } } },
        { "<link rel = icon\u3000href=x/y.png/", { { "rel", "icon" }, { "href", "x/y.png/" } } },
        { R"(<link a="unclosed)", { { "a", "unclosed" } } },
        { R"(<link a= b=c)", { { "a", "b=c" } } },
        { R"(<link = = a=1 /b)", { { "a", "1" }, { "b", std::nullopt } } },
        { R"(<link a="x"b='y')", { { "a", "x" }, { "b", "y" } } },
        { "<link a=", { { "a", "" } } },
        { "<link/rel=icon", {} },
        { "<link", {} },
        { R"(<link href="&amp;é")", { { "href", "&amp;é" } } },
    };
    for (auto const& each : cases)
        EXPECT_EQ(parse_tag_attributes(each.tag), each.attributes) << each.tag;
}

TEST(IconScan, ReadsSizesAndScores)
{
    struct Size {
        std::string token;
        std::optional<std::int32_t> size;
    };
    Size const sizes[] = {
        { "16x16", 16 },
        { "64x32", 64 },
        { "+64x-3", 64 },
        { " 48 x 48 ", 48 },
        { "2147483647x1", 2147483647 },
        { "2147483648x1", std::nullopt },
        { "-2147483648x-2147483648", -2147483648 },
        { "x64", std::nullopt },
        { "64", std::nullopt },
        { "64x", std::nullopt },
        { "6 4x1", std::nullopt },
        { "+-1x1", std::nullopt },
        { "1x1x1", std::nullopt },
        { "64X64", std::nullopt },
    };
    for (auto const& each : sizes)
        EXPECT_EQ(parse_icon_size(each.token), each.size) << each.token;

    struct Score {
        std::string rel;
        std::string type;
        std::string sizes;
        std::int32_t score;
    };
    Score const scores[] = {
        { "icon", "image/svg+xml", "16x16", -1 },
        { "icon", "", " ANY ", -1 },
        { "icon", "", "16x16 64x64", 0 },
        { "icon", "", "64X64", 0 },
        { "icon", "", "", 32 },
        { "icon", "", "x64 big", 32 },
        { "apple-touch-icon", "", "", 116 },
        { "apple-touch-icon-precomposed", "", "", 116 },
        { "icon", "", "192x192", 128 },
        { "mask-icon", "image/svg+xml", "any", 1073741823 },
        { "icon", "", "-2147483648x-2147483648", 2147483647 },
    };
    for (auto const& each : scores)
        EXPECT_EQ(icon_score(each.rel, each.type, each.sizes), each.score) << each.rel << " " << each.sizes;
}

Url page(std::string const& text = "https://example.com/dir/page.html")
{
    return *Url::parse(text);
}

TEST(IconScan, RanksDeclarations)
{
    struct Case {
        std::string html;
        Strings icons;
    };
    Case const cases[] = {
        // Scalable first (the later of the two first), then by distance to 64, the mask icon last.
        { R"(<link rel=icon type=image/svg+xml href=/a.svg><link rel=icon sizes=any href=/any.png>
             <link rel=icon sizes=32x32 href=/32.png><link rel=icon sizes=192x192 href=/192.png>
             <link rel=mask-icon href=/mask.svg>)",
            { "https://example.com/any.png", "https://example.com/a.svg", "https://example.com/32.png",
                "https://example.com/192.png", "https://example.com/mask.svg" } },
        // Equal scores: the later tag first; one href twice answers once, at its better place.
        { R"(<link rel=icon href=one.ico><link rel="shortcut icon" href=two.ico>)",
            { "https://example.com/dir/two.ico", "https://example.com/dir/one.ico" } },
        { R"(<link rel=icon sizes=16x16 href=/x.png><link rel=apple-touch-icon href=/t.png><link rel=icon sizes=64x64 href=/x.png>)",
            { "https://example.com/x.png", "https://example.com/t.png" } },
        // Capitals everywhere; data: addresses in any case passed over; "//" takes the base's scheme.
        { R"(<LINK REL="ICON" HREF="DATA:image/png;base64,AA"><LINK REL=Icon HREF="//cdn.example/i.png">)",
            { "https://cdn.example/i.png" } },
        // Only an icon rel counts, and only web addresses; attributes without a value are left out, the later
        // value of a repeated name wins.
        { R"(<link rel=stylesheet href=/s.css><link rel=iconic href=/n.png><link rel=icon href="javascript:x">
             <link rel=icon href><link rel=icon href=/first.png href=/second.png><link rel=icon href="  ">)",
            { "https://example.com/second.png" } },
        { R"(<link rel=icon href="http://[::1">)", {} },
        { "", {} },
    };
    for (auto const& each : cases)
        EXPECT_EQ(ranked_icon_urls(each.html, page()), each.icons) << each.html;
}

TEST(IconScan, TheBaseTagMovesRelativeLinks)
{
    struct Case {
        std::string html;
        std::string icon;
    };
    Case const cases[] = {
        { R"(<base href="/static/"><link rel=icon href=i.png>)", "https://example.com/static/i.png" },
        { R"html(<base href="javascript:void(0)"><base href="other/"><link rel=icon href=i.png>)html",
            "https://example.com/dir/other/i.png" },
        { R"(<base target=_blank><base href=""><base href="  http://cdn.example/x/  "><link rel=icon href=i.png>)",
            "http://cdn.example/x/i.png" },
        { R"(<base href="ftp://files.example/"><link rel=icon href=//h.example/i.png>)", "https://h.example/i.png" },
        // The first href of a base tag is the one read.
        { R"(<base href="/a/" href="/b/"><link rel=icon href=i.png>)", "https://example.com/a/i.png" },
    };
    for (auto const& each : cases)
        EXPECT_EQ(ranked_icon_urls(each.html, page()), Strings { each.icon }) << each.html;
    EXPECT_EQ(favicon_fallback(page("http://h.example:8080/a/b?c")), Strings { "http://h.example:8080/favicon.ico" });
}

// Invalid UTF-8 (read as the fetch reads it, replaced) and NUL bytes change nothing around them.
TEST(IconScan, OddBytesDoNotDisturbTheScan)
{
    using namespace std::string_literals;
    auto html = utf8_lossy("\xff\xfe<link rel=icon href=/a\xc3.png>\0\0<link rel=icon sizes=64x64 href=/b.png>"s);
    auto icons = ranked_icon_urls(html, page());
    ASSERT_EQ(icons.size(), 2u);
    EXPECT_EQ(icons[0], "https://example.com/b.png");
    EXPECT_EQ(icons[1], "https://example.com/a%EF%BF%BD.png");
}

// Every link element gumbo's full parse finds in a real document is found by the scan with the same attributes,
// and its icon declarations rank as the document intends.
void gumbo_links(GumboNode const* node, std::vector<std::map<std::string, std::string>>& out)
{
    if (node->type != GUMBO_NODE_ELEMENT)
        return;
    if (node->v.element.tag == GUMBO_TAG_LINK) {
        std::map<std::string, std::string> attributes;
        auto const& list = node->v.element.attributes;
        for (unsigned index = 0; index < list.length; ++index) {
            auto const* attribute = static_cast<GumboAttribute const*>(list.data[index]);
            attributes.emplace(attribute->name, attribute->value);
        }
        out.push_back(std::move(attributes));
    }
    auto const& children = node->v.element.children;
    for (unsigned index = 0; index < children.length; ++index)
        gumbo_links(static_cast<GumboNode const*>(children.data[index]), out);
}

TEST(IconScan, AgreesWithAFullParserOnRealDocuments)
{
    struct Document {
        char const* path;
        Strings icons;
    };
    // gcc's release notes (gcc-12) and Debian's Python policy (python3), both Sphinx or hand-written HTML.
    Document const documents[] = {
        { "/usr/share/doc/gcc-12-base/NEWS.html", { "https://gcc.gnu.org/favicon.ico" } },
        { "/usr/share/doc/python3/python-policy.html", {} },
    };
    for (auto const& document : documents) {
        auto html = read_text(document.path);
        ASSERT_FALSE(html.empty()) << document.path;
        auto* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
        std::vector<std::map<std::string, std::string>> expected;
        gumbo_links(output->root, expected);
        gumbo_destroy_output(&kGumboDefaultOptions, output);
        ASSERT_FALSE(expected.empty()) << document.path;

        std::vector<std::map<std::string, std::string>> scanned;
        for (auto tag : html_find_tags(html, "link")) {
            std::map<std::string, std::string> attributes;
            for (auto const& attribute : parse_tag_attributes(tag))
                attributes.emplace(attribute.name, std::string(attribute.value.value_or("")));
            scanned.push_back(std::move(attributes));
        }
        for (auto const& link : expected)
            EXPECT_NE(std::ranges::find(scanned, link), scanned.end()) << document.path << ": " << link.size();
        EXPECT_EQ(ranked_icon_urls(html, page("https://docs.example/policy.html")), document.icons) << document.path;
    }
}

} // namespace
