/*
 * Checks how mail HTML is reduced to allowed markup and wrapped in a page that can be displayed.
 * Exact input and output pairs pin down the cleaning; the image rule, the count of pictures in a
 * style attribute and the bound on nesting are also tested alone. The page repeats the choice
 * about remote images in its content policy, which matters because style text stays in the markup
 * and is only counted. Finally whole files are rendered and parsed again with gumbo to check the
 * resulting tree, and very deep nesting must render to the end.
 */
#include "mail/Sanitize.h"
#include "StylePictureCases.h"

#include "common/Url.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <gumbo.h>
#include <sstream>
#include <string>
#include <vector>

using namespace Quill;

namespace {

// One input with the exact text expected back, so quoting, attribute order and repaired tags all
// matter. The remote field tells whether remote images are allowed, and blocked is the number of
// pictures held back by that choice.
struct Case {
    char const* name;
    std::string html;
    bool remote;
    std::string expected;
    std::int64_t blocked;
};

// Three remote pictures, one cid and one data source. With remote images off the count is 3, not
// 5; with them on, the cid and data sources are still removed and nothing is counted.
std::string const FIVE_IMAGES = "<p><img src=\"https://a.example/1.png\"><img src=\"https://a.example/2.png\">"
                                "<img src=\"https://a.example/3.png\"><img src=\"cid:logo@example\">"
                                "<img src=\"data:image/png;base64,AAAA\"></p>";

// An image that loses its source stays as an empty img, and a link that loses its target stays as
// an anchor with the fixed rel. Elements that are not allowed are unwrapped and keep their
// content, but script, style and title go with theirs. Expected texts follow the parser's repaired
// tree, not the input: a table without tbody gains one, and in the case of void elements hr closes
// the open p, so the later end tag of p makes an empty one.
std::vector<Case> const CASES {
    { "remote images blocked and counted", FIVE_IMAGES, false, "<p><img><img><img><img><img></p>", 3 },
    { "remote images allowed", FIVE_IMAGES, true,
        "<p><img src=\"https://a.example/1.png\"><img src=\"https://a.example/2.png\">"
        "<img src=\"https://a.example/3.png\"><img><img></p>",
        0 },
    { "relative image source", "<img src=\"images/a.png\" alt=\"a\">", true, "<img alt=\"a\">", 0 },
    { "relative image source, remote off", "<img src=\"images/a.png\" alt=\"a\">", false, "<img alt=\"a\">", 0 },
    { "upper-case cid with a blank", "<img src=\" CID:part1\">", false, "<img>", 0 },
    { "javascript link and target", "<a href=\"javascript:alert(1)\" target=\"_blank\">x</a>", false,
        "<a rel=\"noopener noreferrer\">x</a>", 0 },
    { "javascript behind a tab and a blank", "<a href=\"java\tscript:alert(1)\">t</a><a href=\" javascript:x\">b</a>",
        false, "<a rel=\"noopener noreferrer\">t</a><a rel=\"noopener noreferrer\">b</a>", 0 },
    { "mailto link", "<a href=\"mailto:me@example.com\" rel=\"opener\">m</a>", false,
        "<a href=\"mailto:me@example.com\" rel=\"noopener noreferrer\">m</a>", 0 },
    { "fragment and scheme-relative links", "<a href=\"#top\">t</a><a href=\"//host/x\">h</a>", false,
        "<a rel=\"noopener noreferrer\">t</a><a rel=\"noopener noreferrer\">h</a>", 0 },
    { "https link kept as written", "<a href=\"HTTPS://Example.com/a b\" hreflang=\"en\">l</a>", false,
        "<a href=\"HTTPS://Example.com/a b\" hreflang=\"en\" rel=\"noopener noreferrer\">l</a>", 0 },
    { "event handlers, id and name", "<div id=\"d\" name=\"n\" onclick=\"go()\" class=\"c\" onmouseover=\"x\">x</div>",
        false, "<div class=\"c\">x</div>", 0 },
    { "font attributes", "<font color=\"red\" size=\"3\" face=\"Arial\">f</font>", false,
        "<font color=\"red\" size=\"3\" face=\"Arial\">f</font>", 0 },
    { "table attributes", "<table border=\"1\" cellpadding=\"2\" bgcolor=\"#eee\"><tr><td nowrap>x</td></tr></table>",
        false,
        "<table border=\"1\" cellpadding=\"2\" bgcolor=\"#eee\"><tbody><tr><td nowrap=\"\">x</td></tr></tbody></table>",
        0 },
    { "style with url() kept, and counted as blocked", "<p style=\"background:url(http://t.example/bg.png)\">s</p>",
        false, "<p style=\"background:url(http://t.example/bg.png)\">s</p>", 1 },
    { "whole document",
        "<!DOCTYPE html><html><head><title>T</title><style>p{color:red}</style><script>x()</script>"
        "<meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=http://e.example\">"
        "<link rel=\"stylesheet\" href=\"http://e.example/x.css\"><base href=\"http://e.example/\"></head>"
        "<body bgcolor=\"red\"><p>Hi <b>there</b></p></body></html>",
        false, "<p>Hi <b>there</b></p>", 0 },
    { "tfoot dropped, its rows kept", "<table><tfoot><tr><td>f</td></tr></tfoot></table>", false,
        "<table><tr><td>f</td></tr></table>", 0 },
    { "blink unwrapped", "<blink>b<i>i</i></blink>", false, "b<i>i</i>", 0 },
    { "script, style and title vanish", "<script>alert(1)</script><style>p{}</style><title>t</title>ok", false, "ok",
        0 },
    { "empty text", "", false, "", 0 },
    { "comments dropped", "a<!-- secret --><!--[if mso]><table><![endif]-->b", false, "ab", 0 },
    { "forms unwrapped", "<form action=\"http://e.example\"><input name=\"q\"><button>go</button></form>", false, "go",
        0 },
    { "misnested tags repaired", "<b><i>x</b>y</i>", false, "<b><i>x</i></b><i>y</i>", 0 },
    { "text and attributes escaped", "<p title='a\"b<c>&amp;'>1 &lt; 2 &amp;&nbsp;3 &gt;</p>", false,
        "<p title=\"a&quot;b&lt;c&gt;&amp;\">1 &lt; 2 &amp;&nbsp;3 &gt;</p>", 0 },
    { "math with head and table", "<math><head><mtext><table></table></math>", false, "<table></table>", 0 },
    { "svg and math unwrapped",
        "<svg><a href=\"https://e.example\">s</a><script>x</script></svg><math><mi>m</mi></math>", false, "sm", 0 },
    { "svg image source never kept", "<svg><image href=\"https://e.example/i.png\"/></svg>", true, "", 0 },
    { "noscript and iframe unwrapped", "<noscript><p>n</p></noscript><iframe src=\"http://e.example\">i</iframe>",
        false, "<p>n</p>i", 0 },
    { "void elements without end tags", "<p>a<br>b<hr><wbr></p>", false, "<p>a<br>b</p><hr><wbr><p></p>", 0 },
    // Pictures in style attributes stay in the markup; the page's policy blocks them, and they are counted.
    { "style background shown when allowed", "<div style=\"background-image:url('http://e.example/b.png')\">x</div>",
        true, "<div style=\"background-image:url('http://e.example/b.png')\">x</div>", 0 },
    { "several style pictures, any case and quoting",
        "<p style=\"background: URL( &quot;HTTPS://e.example/a.png&quot; ), url(data:image/png;base64,AA), "
        "url(cid:x), url(http://e.example/c.png)\">p</p><img src=\"https://e.example/i.png\">",
        false,
        "<p style=\"background: URL( &quot;HTTPS://e.example/a.png&quot; ), url(data:image/png;base64,AA), "
        "url(cid:x), url(http://e.example/c.png)\">p</p><img>",
        3 },
    { "unknown attribute namespaces", "<img src=\"https://e.example/a.png\" xlink:href=\"javascript:x\">", true,
        "<img src=\"https://e.example/a.png\">", 0 },
};

TEST(MailSanitizer, CasesSerialiseExactly)
{
    for (auto const& entry : CASES) {
        SCOPED_TRACE(entry.name);
        auto sanitized = sanitize_mail_html(entry.html, entry.remote);
        EXPECT_EQ(sanitized.html, entry.expected);
        EXPECT_EQ(sanitized.blocked_images, entry.blocked);
    }
}

// What the page's policy blocks while remote images are off: what the engine fetches once they are allowed.
TEST(MailSanitizer, BlockedImagesCountWhatThePageWouldFetch)
{
    auto const& cases = Testing::style_picture_cases();
    std::string all;
    std::int64_t total = 0;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        auto const& entry = cases[index];
        SCOPED_TRACE(entry.name);
        auto html = Testing::style_picture_html(entry, "img.example", index);
        EXPECT_EQ(sanitize_mail_html(html, false).blocked_images, entry.pictures);
        EXPECT_EQ(sanitize_mail_html(html, true).blocked_images, 0);
        // The same fragments are joined into one document below. Its count must equal the sum, so
        // one fragment must not change how the next is counted.
        all += html;
        total += entry.pictures;
    }
    EXPECT_EQ(render_document(all, false).blocked_images, total);
}

TEST(MailSanitizer, StylePicturesOfOneAttribute)
{
    struct Case {
        char const* style;
        // Pictures that would be fetched from a remote host, after the declarations have
        // overridden one another.
        std::int64_t remote;
        // True when the display value that wins is none; the pictures are counted all the same.
        bool hidden;
    };
    // CSS rules decide these results. A later valid declaration replaces an earlier one, so two
    // backgrounds count as 1, unless the earlier is marked important. An invalid one is ignored:
    // "display:12px" leaves the element hidden, while "display:block flow" is valid and shows it.
    // A url or image-set left open at the end of the text is closed there and counts, but a
    // surplus closing bracket spoils the declaration and gives 0. An image-set counts once however
    // many choices it lists. A scheme-relative address counts as remote here.
    Case const cases[] = {
        { "", 0, false },
        { "background:url(//h.example/a.png);cursor:url(http://h.example/c.cur),auto", 2, false },
        { "content:url(http://h.example/a.png);mask-image:url(https://h.example/m.svg)", 2, false },
        { "list-style:none;display:inline-block", 0, false },
        { "list-style-image:url(http://h.example/a.png);display:block list-item", 1, false },
        { "display:none !important;display:block;background:url(http://h.example/a.png)", 1, true },
        { "display:none;display:block flow", 0, false },
        { "display:none;display:12px", 0, true },
        { "background:url(http://h.example/a.png", 1, false },
        { "background-image:image-set(\"http://h.example/a.png\" 1x, \"http://h.example/b.png\" 2x", 1, false },
        { "background:url(http://h.example/a.png));", 0, false },
        { "background:url(\"\")", 0, false },
        { "background:url(http://h.example/a.png);BACKGROUND:url(http://h.example/b.png)", 1, false },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.style);
        auto pictures = style_pictures(entry.style);
        EXPECT_EQ(pictures.remote, entry.remote);
        EXPECT_EQ(pictures.hidden, entry.hidden);
    }
}

// The whole expected page, byte for byte, so a change to the policy or the style sheet in
// render_document has to be repeated here. The body is inserted as it is, without escaping, and
// must already be cleaned HTML.
std::string page_of(std::string_view image_sources, std::string_view body)
{
    return std::string("<!doctype html>\n"
                       "<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
                       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
                       "'unsafe-inline'; img-src ")
        + std::string(image_sources)
        + "; font-src 'none'; media-src 'none'; form-action 'none'; base-uri 'none'\">\n"
          "<style>\n"
          "html{background:#fff}\n"
          "body{margin:0;padding:10px 12px;background:#fff;color:#1f2328;\n"
          "font:13px/1.65 -apple-system,\"PingFang SC\",\"Helvetica Neue\",Arial,sans-serif;\n"
          "overflow-wrap:break-word}\n"
          "img{max-width:100%;height:auto}\n"
          "table{max-width:100%;border-collapse:collapse}\n"
          "pre{white-space:pre-wrap}\n"
          "a{color:#0b63ce}\n"
          "</style></head>\n"
          "<body>"
        + std::string(body) + "</body></html>";
}

TEST(MailSanitizer, PageCarriesThePolicyOfTheImageChoice)
{
    auto blocked = render_document(FIVE_IMAGES, false);
    EXPECT_EQ(blocked.page, page_of("'none'", "<p><img><img><img><img><img></p>"));
    EXPECT_EQ(blocked.blocked_images, 3);
    auto shown = render_document(FIVE_IMAGES, true);
    // The body is taken from the sanitizer itself, because its exact text is checked in the table
    // above; what counts here is the img-src part of the policy.
    EXPECT_EQ(shown.page, page_of("http: https:", sanitize_mail_html(FIVE_IMAGES, true).html));
    EXPECT_EQ(shown.blocked_images, 0);
    auto empty = render_document("", false);
    EXPECT_EQ(empty.page, page_of("'none'", ""));
    // The fixed text holds 13 line feeds, the last one after the head's end tag, so an empty body
    // adds none.
    EXPECT_EQ(std::count(empty.page.begin(), empty.page.end(), '\n'), 13);
}

TEST(MailSanitizer, ImageRule)
{
    std::int64_t blocked = 0;
    // A cid source is refused even with images allowed, and leading blanks or mixed case do not
    // hide it. The counter is added to only when a remote source is refused because of the image
    // choice, as in the last call.
    EXPECT_EQ(img_src_filter(" \tCid:x", true, blocked), std::nullopt);
    EXPECT_EQ(img_src_filter("https://e.example/a.png", true, blocked), "https://e.example/a.png");
    EXPECT_EQ(blocked, 0);
    EXPECT_EQ(img_src_filter("https://e.example/a.png", false, blocked), std::nullopt);
    EXPECT_EQ(blocked, 1);
}

// What a browser builds from the page: a head of two meta elements and the style, and a body of allowed HTML
// elements only, with no handler and no link or source other than http, https or mailto.
void expect_safe_page(std::string const& page)
{
    // Parsing the finished page shows the tree a browser would see, with any repair that moves or
    // closes elements, which a search of the text would miss.
    GumboOutput* output = gumbo_parse(page.c_str());
    auto const& html = output->root->v.element;
    ASSERT_EQ(html.children.length, 3u); // head, a line feed, body
    auto const* head = static_cast<GumboNode const*>(html.children.data[0]);
    auto const* body = static_cast<GumboNode const*>(html.children.data[2]);
    ASSERT_EQ(head->v.element.tag, GUMBO_TAG_HEAD);
    EXPECT_EQ(head->v.element.children.length, 5u); // meta, line feed, meta, line feed, style
    ASSERT_EQ(body->v.element.tag, GUMBO_TAG_BODY);
    // The walk keeps its own stack instead of recursing, so a deeply nested body cannot exhaust
    // the call stack.
    std::vector<GumboNode const*> stack { body };
    while (!stack.empty()) {
        auto const* node = stack.back();
        stack.pop_back();
        EXPECT_NE(node->type, GUMBO_NODE_COMMENT);
        if (node->type != GUMBO_NODE_ELEMENT)
            continue;
        auto const& element = node->v.element;
        // Elements of SVG or MathML would carry another namespace, even where their tag names look
        // like HTML.
        EXPECT_EQ(element.tag_namespace, GUMBO_NAMESPACE_HTML);
        EXPECT_NE(element.tag, GUMBO_TAG_SCRIPT);
        EXPECT_NE(element.tag, GUMBO_TAG_STYLE);
        EXPECT_NE(element.tag, GUMBO_TAG_UNKNOWN);
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            auto const* attribute = static_cast<GumboAttribute const*>(element.attributes.data[i]);
            std::string name = attribute->name;
            std::string value = attribute->value;
            EXPECT_FALSE(name.starts_with("on")) << name;
            // Links and sources only; a style keeps its text and the page's policy answers for it.
            if (name == "href" || name == "src") {
                auto url = Url::parse(value);
                // The cleaning drops a target it does not accept together with its attribute, so
                // any href or src still here must parse as a full URL. A relative one would fail.
                ASSERT_TRUE(url) << value;
                EXPECT_TRUE(url->scheme() == "http" || url->scheme() == "https" || url->scheme() == "mailto") << value;
            }
        }
        for (unsigned i = 0; i < element.children.length; ++i)
            stack.push_back(static_cast<GumboNode const*>(element.children.data[i]));
    }
    // The tree must be released with the same options it was parsed with, and gumbo_parse uses the
    // defaults.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
}

// Real HTML: the HTML files Debian's packages ship, and the mail-shaped samples kept with the tests.
TEST(MailSanitizer, RealDocumentsComeOutSafe)
{
    std::vector<std::filesystem::path> files;
    for (auto const& root :
        { std::filesystem::path(QUILL_SOURCE_DIR) / "tests/mail/data/html", std::filesystem::path("/usr/share/doc") }) {
        // With an error code, a root that does not exist gives an end iterator instead of an
        // exception, so a machine without /usr/share/doc still runs the test. The cap of 80 files
        // covers both roots together, and the samples kept with the tests come first.
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(root, error);
             !error && it != std::filesystem::recursive_directory_iterator() && files.size() < 80;
             it.increment(error)) {
            auto extension = it->path().extension();
            // The store keeps no HTML part above 1 MiB.
            if (it->is_regular_file() && (extension == ".html" || extension == ".htm") && it->file_size() <= 1'048'576)
                files.push_back(it->path());
        }
    }
    // Without this floor, a wrong path would leave the list empty and the loop below would pass
    // without checking anything.
    ASSERT_GE(files.size(), 5u);
    for (auto const& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream stream(file, std::ios::binary);
        std::stringstream content;
        content << stream.rdbuf();
        // Remote images are allowed here so that their sources stay in the page and the check of
        // schemes has something to look at.
        expect_safe_page(render_document(content.str(), true).page);
        // Cleaned twice: still safe, and no image source left to block.
        auto cleaned = sanitize_mail_html(content.str(), false).html;
        auto twice = render_document(cleaned, false);
        expect_safe_page(twice.page);
        EXPECT_EQ(twice.blocked_images, 0);
    }
}

TEST(MailSanitizer, NestingBoundLeavesOrdinaryMarkupAlone)
{
    // No value means that the text is within the bound and can be used unchanged. Elements whose
    // end tag may be left out, such as p and li, do not pile up, so this input stays within 3.
    EXPECT_EQ(bound_html_nesting("<div><p>a<p>b<ul><li>1<li>2</ul></div>", 3), std::nullopt);
    // With a bound of 2 the third and fourth div are left out together with their end tags, and
    // the text inside them stays.
    EXPECT_EQ(bound_html_nesting("<div><div><div><div>x</div></div></div></div>", 2), "<div><div>x</div></div>");
    EXPECT_EQ(bound_html_nesting("<br><br><img><p><p><li><td>", 1), std::nullopt);
    // Markup inside an attribute value or a text element counts as opening, never as closing.
    EXPECT_EQ(bound_html_nesting("<div title='</div>'><div>x", 1), "<div title='</div>'>x");
    // The div in the style text still counts as open after the style has ended, so the one that
    // follows is over the bound of 1 and goes. Counting too high costs a tag; counting too low
    // would let the depth grow.
    EXPECT_EQ(bound_html_nesting("<style><div></style><div>x", 1), "<style><div></style>x");
}

// A message of nothing but nested tags, up to the stored limit of 1 MiB, on the calling thread's own stack: it renders
// whole (how long that takes is bench_mail_view's BM_RenderNestedBomb against gumbo's parse alone).
TEST(MailSanitizer, NestedElementBombRenders)
{
    // The last unit would look balanced to a counter that took the quoted text for an end tag, and
    // its nesting would then go unbounded.
    for (std::string unit : { "<div>", "<span>", "<b>", "<table>", "<svg><g>", "<div title='</div>'>" }) {
        SCOPED_TRACE(unit);
        std::string bomb;
        // Stops before the text would exceed 1 MiB: the five bytes of a div tag fit 209,715 times,
        // which makes 1,048,575 bytes.
        while (bomb.size() + unit.size() <= 1'048'576)
            bomb += unit;
        auto rendered = render_document(bomb, false);
        EXPECT_TRUE(rendered.page.ends_with("</body></html>"));
    }
}

} // namespace
