#include "common/TextShape.h"
#include "common/Unicode.h"

#include <gtest/gtest.h>

using namespace Quill;

TEST(TextShape, CollapseAndTruncate)
{
    EXPECT_EQ(collapse_whitespace("  a \n\t b\u3000c  "), "a b c");
    EXPECT_EQ(collapse_whitespace(" \r\n "), "");
    EXPECT_EQ(collapse_whitespace("x\xFFy"), "x\uFFFDy");
    EXPECT_EQ(truncate_chars_ellipsis("  hello \n\tworld  ", 11), "hello world");
    EXPECT_EQ(truncate_chars_ellipsis("  hello \n\tworld  ", 10), "hello worl…");
    EXPECT_EQ(truncate_chars_ellipsis("一二三四五六七八九十壹贰", 10), "一二三四五六七八九十…");
    EXPECT_EQ(truncate_chars_ellipsis("abc", 0), "…");
    EXPECT_EQ(truncate_chars_ellipsis("", 0), "");

    // The cut reads only as far as it needs; around the limit it agrees with collapsing the whole text first.
    for (std::string text : { "ab  cd", "ab cd  ", "ab \xFF\xFE cd", "  a\u3000\u3000b c", "abc   " }) {
        for (std::size_t limit = 0; limit <= 8; ++limit)
            EXPECT_EQ(truncate_chars_ellipsis(text, limit), truncate_with_ellipsis(collapse_whitespace(text), limit))
                << text << " " << limit;
    }
}

TEST(TextShape, HtmlToText)
{
    struct Case {
        std::string html;
        std::string text;
    };
    Case const cases[] = {
        { "<p>a</p><p>b</p>", "a\n\nb" },
        { "<td>x</td><td>y</td></tr>", "x y" },
        { "<table><tr><th>h</th><td>1</td></tr><tr><td>2</td></tr></table>", "h 1\n2" },
        { "a<script>var x = '<p>';</SCRIPT>b", "ab" },
        { "<HEAD><title>t</title></head><body>x</body>", "x" },
        { "<style>p{}</style", "" },
        { "a<style>never closed", "a" },
        { "a &lt; b &zz; c", "a < b &zz; c" },
        { "&#x41;&#66;&#X43;", "ABC" },
        { "&#xD800;&#x110000;&#;&#x;", "&#xD800;&#x110000;&#;&#x;" },
        { "&amp;amp; &AMP; &hellip;&mdash;&nbsp;x", "&amp; & …— x" },
        { "&verylongname1;", "&verylongname1;" },
        { "&&lt;", "&<" },
        { "  many \t\n  blanks  ", "many blanks" },
        { "<pre>  keep\n   this </pre>after  x", "keep\n   this\nafter x" },
        { "<pre><pre>a  b</pre>c  d</pre>e  f", "a  b\nc  d\ne f" },
        { "a < b <3 <", "a < b <3 <" },
        { "<!-- note -->x<?xml version='1.0'?>y<!DOCTYPE html>", "xy" },
        // A comment ends only at "-->", whatever markup it holds; "<!-->" and "<!--->" are empty comments.
        { "x<!-- <p>a</p> -->y", "xy" },
        { "<p>a</p><!--<p>old</p>\n<div>older</div>--><p>b</p>", "a\n\nb" },
        { "a<!-->b<!--->c", "abc" },
        { "a<!-- -- > still comment --->b", "ab" },
        { "a<!-- never closed <p>b</p>", "a" },
        { "<a href=\"x>y\" title='>'>link</a><img src=x>", "link" },
        { "<div>one</div>\n\n\n<div>two</div>", "one\n\ntwo" },
        { "line<br/>next<br />last", "line\nnext\nlast" },
        { "<ul><li>1</li><li>2</li></ul>", "1\n\n2" },
        { "<h1>T</h1>text<hr>end", "T\ntext\nend" },
        { "<b>un<i>closed", "unclosed" },
        { "<p unclosed=\"quote>text", "" },
        { "中文&nbsp;<b>粗体</b>", "中文 粗体" },
        // White space beyond ASCII collapses and trims like a blank; an ill-formed byte is one replacement.
        { "a\u3000\u3000b", "a b" },
        { "<p>x\u3000</p>y", "x\ny" },
        { "<pre>a\u3000</pre>", "a" },
        { "<p\u3000class=x>a</p>b", "a\nb" },
        { "a\xFF b <pre>\xC3\xA9\xE2\x82</pre>", "a\uFFFD b\n\u00E9\uFFFD" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

// The whole HTML table is known, names are case-sensitive, and some names stand for two characters.
TEST(HtmlToText, NamedCharacterReferences)
{
    struct Case {
        char const* html;
        char const* text;
    };
    Case const cases[] = {
        { "Fr&ouml;sche &infin; &aacute;&Aacute;", "Fr\u00F6sche \u221E \u00E1\u00C1" },
        { "&CounterClockwiseContourIntegral;|&DoubleLongLeftRightArrow;", "\u2233|\u27FA" },
        { "&fjlig;&NotEqualTilde;", "fj\u2242\u0338" },
        { "&Ouml &ouml;&OUML;", "&Ouml \u00F6&OUML;" },
        { "&CounterClockwiseContourIntegralX;", "&CounterClockwiseContourIntegralX;" },
        { "&#0000000000000000000000000065;&#99999999999999999999999;", "A&#99999999999999999999999;" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
    EXPECT_EQ(html_named_reference("eacute"), "\u00E9");
    EXPECT_EQ(html_named_reference("nbsp"), " ");
    EXPECT_EQ(html_named_reference("Eacute;"), std::nullopt);
    EXPECT_EQ(html_named_reference(""), std::nullopt);
}

TEST(TextShape, StripMarkdownMarks)
{
    struct Case {
        std::string_view line;
        std::string_view expected;
    };
    Case const cases[] = {
        { "## Heading", "Heading" },
        { "> 3. quoted item", "quoted item" },
        { "2) Second", "Second" },
        { "- 10. item", "item" },
        { "---", "" },
        { "12.", "" },
        { "2024 plan", "2024 plan" },
        { "12abc", "12abc" },
        { "1.5 kg", "5 kg" },
        { "1.2.3 ver", "3 ver" },
        { " \t ", "" },
        { "\u3000标题", "标题" },
        { "#标题", "标题" },
        { "**bold** text", "bold** text" },
        { "- [ ] task", "[ ] task" },
        { "  text with tail \u3000 ", "text with tail" },
        // Titles and file names are made from the result: a stray byte comes out as U+FFFD.
        { "# a\xff", "a\uFFFD" },
    };
    for (auto const& item : cases)
        EXPECT_EQ(strip_markdown_marks(item.line), item.expected) << item.line;
}

TEST(TextShape, MakeExcerpt)
{
    std::string sixty(60, 'a');
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    Case const cases[] = {
        { "# Word\n\n- two words", 60, "Word two words" },
        { sixty, 60, sixty },
        { sixty + "b", 60, sixty + "…" },
        // The cut text loses the blank it ends on before the ellipsis.
        { std::string(59, 'a') + " bc", 60, std::string(59, 'a') + "…" },
        { "  \n \n", 60, "" },
        { "#\n>\n", 60, "" },
        // Reading stops once the limit is reached; what was never read does not make the excerpt "longer".
        { "第一行\n第二行", 3, "第一行" },
        { "第一行\n第二行", 4, "第一行…" },
        { "甲乙\r\n丙", 10, "甲乙 丙" },
        { "", 5, "" },
    };
    for (auto const& item : cases)
        EXPECT_EQ(make_excerpt(item.text, item.limit), item.expected) << item.text;
}
