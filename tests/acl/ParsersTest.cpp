// The three parsers the context relies on: semantic versions, URLs and label globs.
#include "acl/Glob.h"
#include "acl/SemVer.h"
#include "acl/Url.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Acl;

// Each text is checked both ways: it parses into the expected five parts, and to_string gives back
// the same text, so nothing is normalised on the way.
TEST(SemVer, ValidVersions)
{
    struct Case {
        char const* text;
        SemVer expected;
    };
    // Leading zeros are fine in build metadata (`001`) and in a pre-release part with a letter
    // (`0a`), though not in an all-digit one. The last row holds the largest unsigned 64-bit
    // value.
    Case const cases[] = {
        { "1.0.18", { 1, 0, 18, "", "" } },
        { "0.0.0", { 0, 0, 0, "", "" } },
        { "10.20.30-alpha.1", { 10, 20, 30, "alpha.1", "" } },
        { "1.2.3+build.5", { 1, 2, 3, "", "build.5" } },
        { "1.2.3-rc.1+exp.sha.5114f85", { 1, 2, 3, "rc.1", "exp.sha.5114f85" } },
        { "1.2.3-0a.x-y", { 1, 2, 3, "0a.x-y", "" } },
        { "1.2.3+001", { 1, 2, 3, "", "001" } },
        { "18446744073709551615.0.0", { 18446744073709551615ull, 0, 0, "", "" } },
    };
    for (auto const& c : cases) {
        auto parsed = parse_semver(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.text;
        EXPECT_EQ(parsed->to_string(), c.text);
    }
}

TEST(SemVer, InvalidVersions)
{
    // `18446744073709551616` is one more than 64 bits can hold, so it must be refused rather than
    // wrap to 0. `1.0.0-01` fails for the leading zero of a numeric pre-release part.
    for (auto text : { "", "1", "1.0", "1.0.", "01.0.0", "1.00.0", "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-a..b",
             "1.0.0-a_b", "v1.0.0", "1.0.0 ", " 1.0.0", "1.0.0.0", "18446744073709551616.0.0", "1.-1.0", "1.0.x" })
        EXPECT_FALSE(parse_semver(text)) << text;
}

TEST(Url, Parses)
{
    struct Case {
        char const* text;
        char const* scheme;
        char const* host;
        std::optional<std::uint16_t> port;
        char const* path;
        char const* normalized;
    };
    // Scheme and host come out in lower case, an empty path becomes `/`, and port 443 disappears
    // under https because it is that scheme's default. Query and fragment are left out of `path`
    // but return in to_string. For `quill` there is no host: everything after the colon, slashes
    // included, is the path.
    Case const cases[] = {
        { "http://127.0.0.1:5180/", "http", "127.0.0.1", 5180, "/", "http://127.0.0.1:5180/" },
        { "http://127.0.0.1:5180", "http", "127.0.0.1", 5180, "/", "http://127.0.0.1:5180/" },
        { "HTTPS://Example.COM:443/a/b?q=1#f", "https", "example.com", std::nullopt, "/a/b",
            "https://example.com/a/b?q=1#f" },
        { "http://[::1]:8080/x", "http", "[::1]", 8080, "/x", "http://[::1]:8080/x" },
        { "quill://localhost/index.html", "quill", "", std::nullopt, "//localhost/index.html",
            "quill://localhost/index.html" },
        { "data:text/plain,hi", "data", "", std::nullopt, "text/plain,hi", "data:text/plain,hi" },
    };
    for (auto const& c : cases) {
        auto url = parse_url(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error();
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->to_string(), c.normalized) << c.text;
    }
}

TEST(Url, Refuses)
{
    // An http URL needs a host after `//`. A bare IP address with a port is no URL either, since a
    // scheme can't begin with a digit, and port 99999 exceeds the maximum of 65535.
    for (auto text : { "", "index.html", "/abs/path", "127.0.0.1:5180", "http:/x", "http://", "http://:80/",
             "http://a b/", "http://user@host/", "http://host:99999/", "http://host:12a/", "http://[::1/", "1http://x/",
             "http://host\n/" })
        EXPECT_FALSE(parse_url(text)) << text;
}

TEST(Glob, Matching)
{
    struct Case {
        char const* pattern;
        char const* label;
        bool matches;
    };
    // A pattern must cover the whole label. In `a*b*c` against `axxbyyc` the stars take `xx` and
    // `yy`; without the final `c` nothing is left for the last literal. In `[]]` the first `]` is
    // a member of the set and the second closes it.
    Case const cases[] = {
        { "main", "main", true },
        { "main", "main1", false },
        { "main", "mai", false },
        { "main", "Main", false },
        { "main", "", false },
        { "probe-a", "probe-a2", false },
        { "probe-a2", "probe-a2", true },
        { "pet", "pet-chat", false },
        { "", "", true },
        { "", "x", false },
        { "*", "", true },
        { "*", "anything", true },
        { "probe-*", "probe-a", true },
        { "probe-*", "probe-", true },
        { "probe-*", "probe", false },
        { "*-chat", "pet-chat", true },
        { "a*b*c", "axxbyyc", true },
        { "a*b*c", "axxbyy", false },
        { "a**c", "abc", true },
        { "?", "a", true },
        { "?", "", false },
        { "probe-?", "probe-a2", false },
        { "probe-[ab]", "probe-b", true },
        { "probe-[ab]", "probe-c", false },
        { "probe-[!ab]", "probe-c", true },
        { "probe-[!ab]", "probe-a", false },
        { "[a-c]x", "bx", true },
        { "[a-c]x", "dx", false },
        { "[]]", "]", true },
        { "\\*", "*", true },
        { "\\*", "a", false },
        { "素材", "素材", true },
    };
    for (auto const& c : cases) {
        auto pattern = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
        EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " / " << c.label;
        EXPECT_EQ(pattern->text(), c.pattern);
    }
}

TEST(Glob, CompileErrors)
{
    for (auto text : { "[", "[abc", "[!", "probe-[a", "\\", "[z-a]" })
        EXPECT_FALSE(GlobPattern::compile(text)) << text;
}

TEST(Glob, ManyStarsStayFast)
{
    // The label has no `b`, so a matcher that tries every split between the stars would work
    // through an enormous number of combinations before giving up. No time limit is set: such a
    // matcher would show as a hanging test.
    auto pattern = GlobPattern::compile("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
    ASSERT_TRUE(pattern);
    EXPECT_FALSE(pattern->matches(std::string(5000, 'a')));
}
