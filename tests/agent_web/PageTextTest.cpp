#include "agent/web/PageText.h"
#include "common/Unicode.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

using namespace std::string_literals;

namespace Quill {
namespace {

// The conversion exactly as its rule is written: every step rescans the whole text after each change.
std::string rescanning_html_to_text(std::string text)
{
    auto lower = [](std::string const& s) { return ascii_lower(s); };
    for (auto [open, close] : { std::pair { "<script", "</script>" }, std::pair { "<style", "</style>" } }) {
        while (true) {
            auto lowered = lower(text);
            auto start = lowered.find(open);
            if (start == std::string::npos)
                break;
            auto end = lowered.find(close, start);
            if (end == std::string::npos) {
                text.resize(start);
                break;
            }
            text.replace(start, end + std::string_view(close).size() - start, " ");
        }
    }
    while (true) {
        auto open = text.find("<!--");
        auto close = text.find("-->");
        if (open == std::string::npos || close == std::string::npos || close <= open)
            break;
        text.replace(open, close + 3 - open, " ");
    }
    auto replace_all = [](std::string& s, std::string_view from, std::string_view to) {
        std::string out;
        std::size_t position = 0;
        while (true) {
            auto at = s.find(from, position);
            if (at == std::string::npos)
                break;
            out.append(s, position, at - position);
            out.append(to);
            position = at + from.size();
        }
        out.append(s, position);
        s = out;
    };
    for (auto end : { "</p>", "</div>", "</li>", "</h1>", "</h2>", "</h3>", "</tr>", "<br", "</section>" })
        replace_all(text, end, "\n");
    std::string stripped;
    bool in_tag = false;
    for (char c : text) {
        if (c == '<')
            in_tag = true;
        else if (c == '>')
            in_tag = false;
        else if (!in_tag)
            stripped.push_back(c);
    }
    for (auto [from, to] : { std::pair { "&nbsp;", " " }, std::pair { "&lt;", "<" }, std::pair { "&gt;", ">" },
             std::pair { "&quot;", "\"" }, std::pair { "&#39;", "'" }, std::pair { "&amp;", "&" } })
        replace_all(stripped, from, to);
    std::vector<std::string> lines;
    std::size_t position = 0;
    while (true) {
        auto end = stripped.find('\n', position);
        auto line = std::string(trim_white_space(std::string_view(stripped).substr(position, end - position)));
        if (!line.empty() || (!lines.empty() && !lines.back().empty()))
            lines.push_back(line);
        if (end == std::string::npos)
            break;
        position = end + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i)
        joined += (i ? "\n" : "") + lines[i];
    return std::string(trim_white_space(joined));
}

TEST(PageText, ConvertsAsTheRuleSays)
{
    struct Case {
        char const* html;
        char const* text;
    };
    for (auto const& [html, text] : std::vector<Case> {
             { "<p>a</p><p>b</p>", "a\nb" },
             { "x<SCRIPT type=x>bad()</SCRIPT>y", "x y" },
             { "keep<script>never closed<p>more", "keep" },
             { "<style>p{}</style><p>s</p>", "s" },
             { "&amp;lt; &lt;b&gt; &quot;q&quot; &#39;s&#39;&nbsp;x &copy;", "&lt; <b> \"q\" 's' x &copy;" },
             { "a<!-- c -->b<!-- d", "a b" },
             { "x-->y<!--z-->w", "x--yw" },
             { "\n\n<p> one </p>\n\n\n<div>two</div>", "one\n\ntwo" },
             { "a<br>b<br/>c", "a\nb\n/c" },
             { "<a href='x' b>link</a> tail", "link tail" },
             { "tag without end <b", "tag without end" },
             { "<h1>T</h1><ul><li>1</li><li>2</li></ul>", "T\n1\n2" },
             { "<td>c</td></tr><tr><td>d</td>", "c\nd" },
         }) {
        EXPECT_EQ(page_html_to_text(html), text) << html;
        EXPECT_EQ(rescanning_html_to_text(html), text) << html;
    }
}

TEST(PageText, OnePassEqualsTheRescanningRule)
{
    // Pages built from the pieces the rule reacts to, in random order.
    std::vector<std::string> pieces { "<script>", "</script>", "<SCRIPT", "</SCRIPT>", "<style", "</style>", "<!--",
        "-->", "<p>", "</p>", "</div>", "<br>", "<br/>", "</li>", "<", ">", "&amp;", "&lt;", "&nbsp;", "&#39;", "&",
        ";", "a", "中", " ", "\n", "\t", "</section>", "<scr", "ipt>", "\0"s };
    std::mt19937 random(41);
    for (int round = 0; round < 4000; ++round) {
        std::string html;
        auto count = random() % 30;
        for (unsigned i = 0; i < count; ++i)
            html += pieces[random() % pieces.size()];
        ASSERT_EQ(page_html_to_text(html), rescanning_html_to_text(html)) << html;
    }
}

TEST(PageText, FindsPageJumps)
{
    struct Case {
        char const* page;
        std::optional<std::string> target;
    };
    for (auto const& [page, target] : std::vector<Case> {
             { "<script>location.replace(\"https://a.example/x\")</script>", "https://a.example/x" },
             { "location.replace('http://b.example')", "http://b.example" },
             { "location.href=\" http://c.example \"", "http://c.example" },
             { "location.href='/relative'", std::nullopt },
             { "location.href=\"/rel\" location.href='http://d.example'", "http://d.example" },
             { "location.replace(\"http://never closed", std::nullopt },
             { "<META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL='http://e.example/p'\">", "http://e.example/p" },
             { "text url=http://early.example\" <meta http-equiv='refresh' content='0;url=http://late.example'>",
                 "http://early.example" },
             { "<meta http-equiv=\"refresh\" content=\"5\">", std::nullopt },
             { "<meta http-equiv=\"refresh\" content=\"0;url=page.html\">", std::nullopt },
             { "url=http://f.example without a refresh", std::nullopt },
             { "<meta http-equiv=\"refresh\" content=\"0;url=\"\"http://g.example", "http://g.example" },
         }) {
        EXPECT_EQ(find_page_redirect(page), target) << page;
    }
}

// Lower-case HTML of the largest size read, with many letters that start the refresh pattern but never its upper
// case: the jump at the end is found (the time this takes is in bench_agent_web).
TEST(PageText, FindsTheJumpAtTheEndOfALargeLowerCasePage)
{
    std::string page = "<html><head><title>hello</title></head><body>";
    while (page.size() < 2'000'000)
        page += "<p><a href=\"http://h.example/how\">how the high hills hold the heat</a></p>\n";
    page += "<meta http-equiv=\"refresh\" content=\"0; url=https://next.example/page\"></body></html>";
    EXPECT_EQ(find_page_redirect(page), "https://next.example/page");
    page.resize(2'000'000);
    EXPECT_EQ(find_page_redirect(page), std::nullopt);
}

TEST(PageText, HostsAndPrivateHosts)
{
    struct HostCase {
        char const* url;
        char const* host;
    };
    for (auto const& [url, host] : std::vector<HostCase> {
             { "http://user:pw@Example.com:8080/p?q#f", "Example.com" },
             { "https://[::1]:443/", "::1" },
             { "https://[fe80::1", "fe80::1" },
             { "http:///path", "" },
             { "example.com/path", "" },
             { "http://a@b@c.example?x", "c.example" },
         }) {
        EXPECT_EQ(url_host(url), host) << url;
    }
    struct PrivateCase {
        char const* host;
        bool is_private;
    };
    for (auto const& [host, is_private] : std::vector<PrivateCase> {
             { "10.1.2.3", true },
             { "LOCALHOST", true },
             { "x.Localhost", true },
             { "[::1]", true },
             { "::1", true },
             { "0.0.0.0", true },
             { "127.0.0.1", true },
             { "172.20.0.1", true },
             { "172.32.0.1", false },
             { "169.254.1.1", true },
             { "169.253.1.1", false },
             { "192.168.0.1", true },
             { "a.10.0.0.1.b", true },
             { "+10.+0.0.1", true },
             { "010.0.0.1", true },
             { "10.0.0.256", false },
             { "127.1", false },
             { "example.local", false },
             { "fd00::1", false },
         }) {
        EXPECT_EQ(is_private_host(host), is_private) << host;
    }
}

TEST(PageText, ACutCharacterIsDroppedOnly)
{
    EXPECT_EQ(without_cut_sequence("ab"), 2u);
    EXPECT_EQ(without_cut_sequence("a\xE4\xB8"), 1u);
    EXPECT_EQ(without_cut_sequence("a\xE4"), 1u);
    EXPECT_EQ(without_cut_sequence("a\xE4\xB8\xAD"), 4u);
    EXPECT_EQ(without_cut_sequence("a\xF0\x9F\x98"), 1u);
    EXPECT_EQ(without_cut_sequence("a\x80\x80\x80\x80"), 5u);
    EXPECT_EQ(without_cut_sequence(""), 0u);
}

} // namespace
} // namespace Quill
