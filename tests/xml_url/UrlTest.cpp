#include "common/Url.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

std::string href_of(std::string_view input, std::string_view base = {})
{
    std::optional<Url> base_url;
    if (!base.empty()) {
        auto parsed = Url::parse(base);
        if (!parsed)
            return "base failed: " + parsed.error();
        base_url = std::move(*parsed);
    }
    auto url = Url::parse(input, base_url ? &*base_url : nullptr);
    return url ? url->serialize() : "failure: " + url.error();
}

} // namespace

TEST(Url, ParsesAndSerialises)
{
    struct Case {
        char const* input;
        char const* href;
    };
    Case const cases[] = {
        { "HTTP://EXAMPLE.com:80/a/./b/../c?q=1#f", "http://example.com/a/c?q=1#f" },
        { "  https://example.com:443\t", "https://example.com/" },
        { "http://example.com:08080", "http://example.com:8080/" },
        { "https://ex\nample.com/", "https://example.com/" },
        { "http:/example.com/x", "http://example.com/x" },
        { "http:\\\\example.com\\a\\b", "http://example.com/a/b" },
        { "http://user:p@ss@host/", "http://user:p%40ss@host/" },
        { "http://example.com/a b?c d'#e f", "http://example.com/a%20b?c%20d%27#e%20f" },
        { "http://example.com/%2e%2E/x/%2e/", "http://example.com/x/" },
        { "http://example.com/中?中#中", "http://example.com/%E4%B8%AD?%E4%B8%AD#%E4%B8%AD" },
        { "http://exa%41mple.com/", "http://exaample.com/" },
        // Bytes copied unchanged next to bytes that end a path segment, a query or a fragment or get encoded.
        { "foo://h/a\\b/c", "foo://h/a\\b/c" },
        { "http://h/x/.%2E/y", "http://h/y" },
        { "http://h/p?a#b#c", "http://h/p?a#b#c" },
        { "http://h/p#a`b c<d\"e", "http://h/p#a%60b%20c%3Cd%22e" },
        { "http://h/p?q'r#s", "http://h/p?q%27r#s" },
        { "foo://h/p?q'r", "foo://h/p?q'r" },
        { "http://h/a{b}c^d|e/f", "http://h/a%7Bb%7Dc%5Ed|e/f" },
        { "http://h/ab\x01"
          "c/d",
            "http://h/ab%01c/d" },
        { "http://h/a-segment-longer-than-sixteen-bytes/x%2e/z",
            "http://h/a-segment-longer-than-sixteen-bytes/x%2e/z" },
        // Hosts: IDNA, IPv4 in its numeric forms, IPv6 compression.
        { "http://münchen.DE/", "http://xn--mnchen-3ya.de/" },
        { "http://ｅｘａｍｐｌｅ.com/", "http://example.com/" },
        { "http://XN--MNCHEN-3YA.de/", "http://xn--mnchen-3ya.de/" },
        // Nontransitional processing: ß and capital ẞ stay ß; ss would be another site.
        { "https://ẞ.com/", "https://xn--zca.com/" },
        { "http://FAẞ.de/", "http://xn--fa-hia.de/" },
        { "http://faß.de/", "http://xn--fa-hia.de/" },
        { "http://ẞ%E1%BA%9E.de/", "http://xn--zcaa.de/" },
        // An all-ASCII host is kept as written, lower-cased, even with a label that is no valid Punycode.
        { "http://a.b.c.xn--pokxncvks", "http://a.b.c.xn--pokxncvks/" },
        { "http://a.b.c.XN--pokxncvks/", "http://a.b.c.xn--pokxncvks/" },
        { "http://10.0.0.xn--pokxncvks/", "http://10.0.0.xn--pokxncvks/" },
        { "http://xn--a.com/", "http://xn--a.com/" },
        { "https://xn--/", "https://xn--/" },
        { "http://0x7f.1/", "http://127.0.0.1/" },
        { "http://2130706433/", "http://127.0.0.1/" },
        { "http://0177.0.0.1./", "http://127.0.0.1/" },
        { "http://[::1]:8080/", "http://[::1]:8080/" },
        { "http://[0:0:0:0:0:ffff:10.0.0.1]/", "http://[::ffff:a00:1]/" },
        { "http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/" },
        { "http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/" },
        // Other schemes.
        { "mailto:Someone@Example.com", "mailto:Someone@Example.com" },
        { "foo://Host.Example/p/../q", "foo://Host.Example/q" },
        { "file:///C:/x/../..", "file:///C:/" },
        { "file://localhost/etc/x", "file:///etc/x" },
        { "web+demo:/.//p", "web+demo:/.//p" },
        // Failures.
        { "no-scheme", "failure: 相对地址缺少基准地址" },
        { "", "failure: 相对地址缺少基准地址" },
        { "http://", "failure: 主机名为空" },
        { "http://user@/x", "failure: 主机名为空" },
        { "http://example.com:99999/", "failure: 端口号无效" },
        { "http://example.com:8a/", "failure: 端口号无效" },
        { "http://a b/", "failure: 主机名含有不允许的字符" },
        { "http://a%25b/", "failure: 主机名含有不允许的字符" },
        { "http://1.2.3.4.5/", "failure: IPv4 地址无效" },
        { "http://192.168.0.257/", "failure: IPv4 地址无效" },
        { "http://foo.09/", "failure: IPv4 地址无效" },
        { "http://[1::2::3]/", "failure: IPv6 地址无效" },
        { "http://[::1/", "failure: IPv6 地址无效" },
        { "http://xn--a.ü/", "failure: 国际化域名无效" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(href_of(c.input), c.href) << c.input;
}

TEST(Url, ResolvesRelativeReferences)
{
    // The examples of RFC 3986 section 5.4, as the URL Standard resolves them.
    std::string_view const base = "http://a/b/c/d;p?q";
    struct Case {
        char const* reference;
        char const* href;
    };
    Case const cases[] = {
        { "g", "http://a/b/c/g" },
        { "./g", "http://a/b/c/g" },
        { "g/", "http://a/b/c/g/" },
        { "/g", "http://a/g" },
        { "//g", "http://g/" },
        { "?y", "http://a/b/c/d;p?y" },
        { "g?y#s", "http://a/b/c/g?y#s" },
        { "#s", "http://a/b/c/d;p?q#s" },
        { "", "http://a/b/c/d;p?q" },
        { ".", "http://a/b/c/" },
        { "..", "http://a/b/" },
        { "../..", "http://a/" },
        { "../../../g", "http://a/g" },
        { "/./g", "http://a/g" },
        { "g;x=1/../y", "http://a/b/c/y" },
        { "http:g", "http://a/b/c/g" },
        { "https:g", "https://g/" },
        { "\\\\other\\x", "http://other/x" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(href_of(c.reference, base), c.href) << c.reference;
    EXPECT_EQ(href_of("#x", "mailto:a@b"), "mailto:a@b#x");

    // A path from the root of the base's host, read without the states when its bytes are plain, and the forms
    // next to it that the states must read: dot segments, escapes, backslashes, queries, fragments, bytes to encode,
    // and bases whose scheme is file or not special.
    struct RootCase {
        char const* reference;
        char const* base;
        char const* href;
    };
    RootCase const root_cases[] = {
        { "/a/b", "http://u:p@a:81/b/c", "http://u:p@a:81/a/b" },
        { "/", "http://u:p@a:81/b/c", "http://u:p@a:81/" },
        { "/a//b/", "http://u:p@a:81/b/c", "http://u:p@a:81/a//b/" },
        { "/a.b/c.d", "https://[::1]:8443/", "https://[::1]:8443/a.b/c.d" },
        { "/x;y=1/z", "ftp://10.0.0.1/", "ftp://10.0.0.1/x;y=1/z" },
        { "/a/../b", "http://u:p@a:81/b/c", "http://u:p@a:81/b" },
        { "/a/.", "http://u:p@a:81/b/c", "http://u:p@a:81/a/" },
        { "/%2e/b", "http://u:p@a:81/b/c", "http://u:p@a:81/b" },
        { "/a\\b", "http://u:p@a:81/b/c", "http://u:p@a:81/a/b" },
        { "/a?b", "http://u:p@a:81/b/c", "http://u:p@a:81/a?b" },
        { "/a#b", "http://u:p@a:81/b/c", "http://u:p@a:81/a#b" },
        { "/é", "http://u:p@a:81/b/c", "http://u:p@a:81/%C3%A9" },
        { "/a b", "http://u:p@a:81/b/c", "http://u:p@a:81/a%20b" },
        { "/C:/x", "file:///D:/y", "file:///C:/x" },
        { "/a/b", "foo://h/p/q", "foo://h/a/b" },
    };
    for (auto const& c : root_cases)
        EXPECT_EQ(href_of(c.reference, c.base), c.href) << c.reference << " against " << c.base;
    EXPECT_EQ(href_of("x", "mailto:a@b"), "failure: 相对地址缺少基准地址");
}

TEST(Url, Accessors)
{
    auto url = Url::parse("https://user:pw@[::ffff:127.0.0.1]:8443/p?q#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_TRUE(url->is_special());
    EXPECT_EQ(url->username(), "user");
    EXPECT_EQ(url->password(), "pw");
    EXPECT_EQ(url->host_kind(), UrlHostKind::Ipv6);
    EXPECT_EQ(url->host(), "[::ffff:7f00:1]");
    EXPECT_EQ(url->ipv6_address()[5], 0xffff);
    EXPECT_EQ(url->ipv6_address()[6], 0x7f00);
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/p");
    EXPECT_EQ(url->query(), "q");
    EXPECT_EQ(url->fragment(), "f");
    EXPECT_EQ(url->serialize(true), "https://user:pw@[::ffff:7f00:1]:8443/p?q");

    auto ipv4 = Url::parse("http://10.0.0.1/");
    ASSERT_TRUE(ipv4);
    EXPECT_EQ(ipv4->host_kind(), UrlHostKind::Ipv4);
    EXPECT_EQ(ipv4->ipv4_address(), 0x0A000001u);
    EXPECT_EQ(ipv4->port(), std::nullopt);
    EXPECT_EQ(ipv4->port_or_default(), 80);

    auto resolved = ipv4->resolve("/feed.xml");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->serialize(), "http://10.0.0.1/feed.xml");

    auto mail = Url::parse("mailto:x@y");
    ASSERT_TRUE(mail);
    EXPECT_FALSE(mail->has_host());
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_EQ(mail->port_or_default(), std::nullopt);
    EXPECT_EQ(Url::parse("foo://h/")->host_kind(), UrlHostKind::Opaque);
    EXPECT_EQ(Url::parse("file:///x")->host_kind(), UrlHostKind::Empty);
    EXPECT_EQ(Url::parse("http://Example.COM./")->host(), "example.com.");
}

TEST(Url, OriginsAndLoopbackHosts)
{
    struct Case {
        char const* text;
        std::optional<std::string> origin;
        bool loopback;
    };
    Case const cases[] = {
        { "HTTPS://API.Example.COM:443/v1?x#y", "https://api.example.com", false },
        { "https://user:pw@api.example.com:8443/", "https://api.example.com:8443", false },
        { "ws://h:80/socket", "ws://h", false },
        { "ftp://files.test/a", "ftp://files.test", false },
        { "http://localhost:11434/v1", "http://localhost:11434", true },
        { "http://LocalHost/", "http://localhost", true },
        { "http://127.0.0.1/", "http://127.0.0.1", true },
        { "http://2130706433/", "http://127.0.0.1", true },
        { "http://0.0.0.0:1/", "http://0.0.0.0:1", true },
        { "http://[::1]:8080/", "http://[::1]:8080", true },
        { "http://[0:0:0:0:0:0:0:1]/", "http://[::1]", true },
        { "http://127.0.0.2/", "http://127.0.0.2", false },
        { "http://[::2]/", "http://[::2]", false },
        { "http://app.localhost/", "http://app.localhost", false },
        { "http://localhost.example/", "http://localhost.example", false },
        // Schemes without a host-and-port origin.
        { "foo://LOCALHOST:9/x", std::nullopt, true },
        { "foo://0x7f.1/", std::nullopt, false },
        { "file:///etc/hosts", std::nullopt, false },
        { "file://localhost/x", std::nullopt, false },
        { "mailto:x@localhost", std::nullopt, false },
        { "data:text/plain,localhost", std::nullopt, false },
    };
    for (auto const& c : cases) {
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error();
        EXPECT_EQ(url_origin(*url), c.origin) << c.text;
        EXPECT_EQ(is_loopback_host(*url), c.loopback) << c.text;
    }
}

TEST(Url, FormValues)
{
    struct Case {
        char const* text;
        char const* encoded;
    };
    Case const cases[] = {
        { "北京", "%E5%8C%97%E4%BA%AC" },
        { "New York", "New+York" },
        { "a*b-c.d_e~f", "a*b-c.d_e%7Ef" },
        { "x=1&y=2+3", "x%3D1%26y%3D2%2B3" },
        { "temperature_2m,weather_code", "temperature_2m%2Cweather_code" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(form_urlencode(c.text), c.encoded) << c.text;
    EXPECT_EQ(form_urlencode(std::string_view("\xff\0", 2)), "%FF%00");
}

TEST(Url, FormPairs)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(form_urldecode_pairs("code=4%2F0A+b&state=x&&flag&=v&e=%zz%E5%8C%97%ff"),
        (Pairs { { "code", "4/0A b" }, { "state", "x" }, { "flag", "" }, { "", "v" }, { "e", "%zz北\uFFFD" } }));
    EXPECT_EQ(form_urldecode_pairs("a=1=2&a=3"), (Pairs { { "a", "1=2" }, { "a", "3" } }));
    EXPECT_TRUE(form_urldecode_pairs("").empty());
    for (auto const* text : { "New York", "北京", "x=1&y=2+3" })
        EXPECT_EQ(form_urldecode_pairs("v=" + form_urlencode(text)), (Pairs { { "v", text } }));
}
