/*
 * Checks which hosts may be fetched, that a connection goes only to an address that passed the
 * check, and how the client behaves over proxies. The early tests judge addresses, names and
 * parsed URLs directly; a passing verdict carries a pin of host, port and addresses. The
 * PinnedRequest tests put such a pin on a request and watch what local servers and proxies
 * receive. The GuardedGet tests run check, pin and redirect handling together. The test hook and
 * the resolve overrides are set through free functions, so the scope types below undo them when a
 * test ends or an ASSERT returns early.
 */
#include "net/PublicHost.h"
#include "net/GuardedGet.h"
#include "net/HttpClientPair.h"
#include "net/Peers.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Net;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Throws with the offending text, so a typo in a table row fails the test at once and is never
// compared as some default address.
IpAddress address(char const* text)
{
    auto parsed = IpAddress::parse(text);
    if (!parsed)
        throw std::runtime_error(text);
    return *parsed;
}

// The host checks take a parsed Url, so shorthand or unusual spellings of a host are settled here
// by the URL parser before the check sees them.
Url url(std::string const& text)
{
    auto parsed = Url::parse(text);
    if (!parsed)
        throw std::runtime_error(text);
    return *parsed;
}

// Installs the hook for the lifetime of the object. The destructor clears the hook and does not
// put back an earlier one, so nesting two scopes would leave none active once the inner one ends.
struct HookScope {
    explicit HookScope(PublicHostTestHook hook) { set_public_host_hook_for_testing(std::move(hook)); }
    ~HookScope() { set_public_host_hook_for_testing(std::nullopt); }
};

// Works like HookScope for the resolve overrides: the destructor sets an empty list, which also
// drops entries that an outer scope had installed.
struct OverrideScope {
    explicit OverrideScope(std::vector<std::string> entries) { set_resolve_overrides_for_testing(std::move(entries)); }
    ~OverrideScope() { set_resolve_overrides_for_testing({}); }
};

} // namespace

TEST(PublicHost, BlockedIpv4)
{
    struct Case {
        char const* address;
        bool blocked;
    };
    Case const cases[] = {
        { "0.0.0.0", true },
        { "0.255.255.255", true },
        { "1.0.0.0", false },
        { "9.255.255.255", false },
        { "10.0.0.0", true },
        { "10.255.255.255", true },
        { "11.0.0.0", false },
        { "100.63.255.255", false },
        { "100.64.0.0", true },
        { "100.64.1.1", true },
        { "100.127.255.255", true },
        { "100.128.0.0", false },
        { "126.255.255.255", false },
        { "127.0.0.1", true },
        { "127.255.255.254", true },
        { "128.0.0.0", false },
        { "169.253.255.255", false },
        { "169.254.0.0", true },
        { "169.254.169.254", true },
        { "169.255.0.0", false },
        { "172.15.255.255", false },
        { "172.16.0.0", true },
        { "172.31.255.255", true },
        { "172.32.0.0", false },
        { "191.255.255.255", false },
        { "192.0.0.0", true },
        { "192.0.0.9", true },
        { "192.0.0.255", true },
        { "192.0.1.0", false },
        { "192.0.2.1", true },
        { "192.0.3.0", false },
        { "192.167.255.255", false },
        { "192.168.0.0", true },
        { "192.168.255.255", true },
        { "192.169.0.0", false },
        { "198.17.255.255", false },
        { "198.18.0.0", true },
        { "198.19.255.255", true },
        { "198.20.0.0", false },
        { "198.51.100.7", true },
        { "198.51.101.0", false },
        { "203.0.113.200", true },
        { "203.0.114.0", false },
        { "8.8.8.8", false },
        { "93.184.216.34", false },
        // Multicast is refused; the reserved block goes to the network, except the broadcast address.
        { "223.255.255.255", false },
        { "224.0.0.1", true },
        { "239.255.255.255", true },
        { "240.0.0.1", false },
        { "255.255.255.254", false },
        { "255.255.255.255", true },
    };
    for (auto const& c : cases) {
        auto parsed = address(c.address);
        // The IPv4 rule and the general entry point must agree on each row, which catches a family
        // dispatch that skips the IPv4 table.
        EXPECT_EQ(is_blocked_ipv4(parsed.v4), c.blocked) << c.address;
        EXPECT_EQ(is_blocked_address(parsed), c.blocked) << c.address;
    }
}

// Besides plain IPv6 ranges, this covers addresses that carry an IPv4 address inside them. Those
// are judged by the embedded address, so the same prefix appears with both verdicts.
TEST(PublicHost, BlockedIpv6)
{
    struct Case {
        char const* address;
        bool blocked;
    };
    Case const cases[] = {
        { "::", true },
        { "::1", true },
        { "fe80::1", true },
        { "febf:ffff::1", true },
        { "fc00::1", true },
        { "fd12:3456::1", true },
        { "ff02::1", true },
        { "ff00::", true },
        { "2606:4700::1111", false },
        { "2001:4860:4860::8888", false },
        { "2001:db8::1", true },
        { "2001:db8:ffff::1", true },
        { "2001:db9::1", false },
        { "100::1", true },
        { "100::ffff:ffff:ffff:ffff", true },
        { "100:0:0:1::1", false },
        // Nothing public lives in the rest of the reserved ::/8.
        { "::ffff:0:0:a00:1", true },
        { "::ffff:0:0:808:808", true },
        { "1::1", true },
        { "ff::1", true },
        { "fbff:ffff::1", false },
        { "fe00::1", false },
        // IPv4-mapped addresses follow the IPv4 rules.
        { "::ffff:10.0.0.1", true },
        { "::ffff:127.0.0.1", true },
        { "::ffff:169.254.169.254", true },
        { "::ffff:8.8.8.8", false },
        { "::ffff:224.0.0.1", true },
        // So does every other form that carries an IPv4 address: IPv4-compatible, NAT64, local-use NAT64 at each
        // prefix length, 6to4.
        { "::10.0.0.1", true },
        { "::127.0.0.1", true },
        { "::2", true },
        { "::8.8.8.8", false },
        { "64:ff9b::a00:1", true },
        { "64:ff9b::7f00:1", true },
        { "64:ff9b::808:808", false },
        { "64:ff9b:1::a00:1", true }, // /96
        { "64:ff9b:1:0:a:0:100::", true }, // /64: 10.0.0.1 in octets 9-12
        { "64:ff9b:1:a:0:1::", true }, // /56: 10.0.0.1 in octet 7, then 9-11
        { "64:ff9b:1:a00:0:100::", true }, // /48: 10.0.0.1 in octets 6-7, then 9-10
        { "64:ff9b:1:808:8:808:808:808", false },
        { "2002:a00:1::1", true },
        { "2002:c0a8:101::1", true },
        { "2002:808:808::1", false },
        // The IPv4-translated form ::ffff:0:0:0/96 as well.
        { "::ffff:0:a00:1", true },
        { "::ffff:0:7f00:1", true },
        { "::ffff:0:a9fe:a9fe", true },
        { "::ffff:0:808:808", false },
        // The old site-local block is refused too.
        { "fec0::1", true },
        { "feff::1", true },
    };
    for (auto const& c : cases) {
        auto parsed = address(c.address);
        ASSERT_EQ(parsed.family, IpAddress::Family::V6) << c.address;
        EXPECT_EQ(is_blocked_ipv6(parsed.v6), c.blocked) << c.address;
    }
}

TEST(PublicHost, AddressTextRoundTrips)
{
    // The inputs are already in the form that text() writes, since the result is compared with the
    // input character by character. The mapped address keeps its dotted tail.
    for (char const* text : { "10.0.0.1", "255.255.255.255", "2001:db8::1", "::ffff:10.0.0.1", "::1", "fe80::1" })
        EXPECT_EQ(address(text).text(), text);
    EXPECT_FALSE(IpAddress::parse("[::1]"));
    EXPECT_FALSE(IpAddress::parse("127.1"));
    EXPECT_FALSE(IpAddress::parse("example.com"));
}

TEST(PublicHost, LocalNetworkNames)
{
    struct Case {
        char const* host;
        bool local;
    };
    // Matching ignores case and trailing dots, even two of them, and works on whole labels at the
    // end of the name: app.localhost is local, mylocal and localhost.example.com are not. The bare
    // names localhost and local count, but bare internal and home.arpa do not; those two need a
    // label in front. An empty name, or one made only of a dot, is treated as local.
    Case const cases[] = {
        { "", true },
        { ".", true },
        { "localhost", true },
        { "LOCALHOST.", true },
        { "local", true },
        { "app.localhost", true },
        { "printer.local", true },
        { "printer.local..", true },
        { "db.internal", true },
        { "nas.home.arpa", true },
        { "NAS.Home.Arpa.", true },
        { "home.arpa", false },
        { "internal", false },
        { "localhost.example.com", false },
        { "mylocal", false },
        { "example.com", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_local_network_name(c.host), c.local) << c.host;
}

TEST(PublicHost, LiteralHostsAreJudgedOnTheParsedUrl)
{
    // An empty refusal means the URL must pass, and address is then the single expected pin.
    // Otherwise address is the one the refusal must report.
    struct Case {
        char const* url;
        std::optional<HostRefusalKind> refusal;
        char const* address;
    };
    Case const cases[] = {
        { "http://127.0.0.1/", HostRefusalKind::BlockedIpv4, "127.0.0.1" },
        { "http://0x7f.1/", HostRefusalKind::BlockedIpv4, "127.0.0.1" },
        { "http://2130706433/", HostRefusalKind::BlockedIpv4, "127.0.0.1" },
        { "http://127.1/", HostRefusalKind::BlockedIpv4, "127.0.0.1" },
        { "http://127.0.0.1./", HostRefusalKind::BlockedIpv4, "127.0.0.1" },
        { "http://example.com@10.0.0.1/", HostRefusalKind::BlockedIpv4, "10.0.0.1" },
        { "http://user:pw@192.0.0.9/", HostRefusalKind::BlockedIpv4, "192.0.0.9" },
        { "http://100.64.1.1:8080/", HostRefusalKind::BlockedIpv4, "100.64.1.1" },
        { "http://[::1]/", HostRefusalKind::BlockedIpv6, "::1" },
        { "http://[::ffff:10.0.0.1]/", HostRefusalKind::BlockedIpv6, "::ffff:10.0.0.1" },
        { "http://[0:0:0:0:0:0:0:1]/", HostRefusalKind::BlockedIpv6, "::1" },
        { "http://[64:ff9b::a00:1]/", HostRefusalKind::BlockedIpv6, "64:ff9b::a00:1" },
        { "http://[fec0::1]/", HostRefusalKind::BlockedIpv6, "fec0::1" },
        { "http://224.0.0.1/", HostRefusalKind::BlockedIpv4, "224.0.0.1" },
        { "http://[100::1]/", HostRefusalKind::BlockedIpv6, "100::1" },
        { "http://[2001:db8::1]:81/", HostRefusalKind::BlockedIpv6, "2001:db8::1" },
        { "http://[::ffff:0:0:a00:1]/", HostRefusalKind::BlockedIpv6, "::ffff:0:0:a00:1" },
        { "https://8.8.8.8/", std::nullopt, "8.8.8.8" },
        { "http://[2606:4700::1111]:81/", std::nullopt, "2606:4700::1111" },
    };
    for (auto const& c : cases) {
        auto verdict = check_public_host(url(c.url));
        if (c.refusal) {
            // ASSERT, not EXPECT, because the lines after it read the error, which exists only
            // when the verdict is a refusal.
            ASSERT_FALSE(verdict) << c.url;
            EXPECT_EQ(verdict.error().kind, *c.refusal) << c.url;
            EXPECT_EQ(verdict.error().address->text(), c.address) << c.url;
        } else {
            ASSERT_TRUE(verdict) << c.url;
            ASSERT_TRUE(verdict->pinned) << c.url;
            // A public literal is pinned to itself. Comparing the whole list also rules out extra
            // addresses, and an IPv6 pin is written without the URL's brackets.
            EXPECT_EQ(verdict->pinned->addresses, std::vector<std::string> { c.address }) << c.url;
        }
    }
}

// A name passes only if no address in its answer is blocked, and the pin then holds the full
// answer in resolver order.
TEST(PublicHost, ResolvedAddressesAreVerifiedAndPinned)
{
    TableResolver resolver;
    resolver.add("mixed.test", std::vector { address("93.184.216.34"), address("10.1.2.3"), address("127.0.0.1") });
    resolver.add("private.test", std::vector { address("10.1.2.3") });
    resolver.add("mapped.test", std::vector { address("::ffff:192.168.1.1") });
    resolver.add("empty.test", std::vector<IpAddress> {});
    resolver.add("broken.test", fail("Name or service not known"));
    resolver.add("fake.test", std::vector { address("198.18.0.5"), address("198.19.1.1") });
    resolver.add("fake-and-private.test", std::vector { address("198.18.0.5"), address("10.0.0.1") });
    resolver.add("public.test", std::vector { address("2001:4860::1"), address("93.184.216.34") });
    resolver.add("public.test.", std::vector { address("93.184.216.34") });

    // refused_address is null where no single address is to blame: an empty answer, a failed
    // lookup, or a name refused as local. The local names have no entry in the table, so their
    // verdict comes from the name itself.
    struct Case {
        char const* url;
        HostRefusalKind refusal;
        char const* refused_address;
    };
    // A proxy configured or not: what cannot be checked here is refused, never left to a proxy's own lookup.
    Case const cases[] = {
        { "http://mixed.test/", HostRefusalKind::ResolvedToBlocked, "10.1.2.3" },
        { "https://private.test/", HostRefusalKind::ResolvedToBlocked, "10.1.2.3" },
        { "http://mapped.test/", HostRefusalKind::ResolvedToBlocked, "::ffff:192.168.1.1" },
        { "http://empty.test/", HostRefusalKind::NoAddress, nullptr },
        { "http://broken.test/", HostRefusalKind::ResolveFailed, nullptr },
        { "http://fake.test/", HostRefusalKind::ResolvedToBlocked, "198.18.0.5" },
        { "http://fake-and-private.test/", HostRefusalKind::ResolvedToBlocked, "198.18.0.5" },
        { "http://printer.local/", HostRefusalKind::LocalName, nullptr },
        { "http://LOCALHOST./", HostRefusalKind::LocalName, nullptr },
        { "http://nas.home.arpa/", HostRefusalKind::LocalName, nullptr },
        { "http://xn--fsqu00a.local/", HostRefusalKind::LocalName, nullptr },
    };
    for (auto const& c : cases) {
        for (bool proxy : { false, true }) {
            // Built anew in each pass, so the pass without a proxy does not work with an
            // environment object on which http_proxy was set.
            NoProxyEnv env;
            if (proxy)
                env.set("http_proxy", "http://127.0.0.1:9");
            auto verdict = check_public_host(url(c.url), { .resolver = &resolver });
            ASSERT_FALSE(verdict) << c.url << proxy;
            EXPECT_EQ(verdict.error().kind, c.refusal) << c.url;
            if (c.refused_address) {
                EXPECT_EQ(verdict.error().address->text(), c.refused_address) << c.url;
            }
        }
    }
    // The resolver's own error text must arrive unchanged in detail, so a caller can show why the
    // lookup failed.
    EXPECT_EQ(check_public_host(url("http://broken.test/"), { .resolver = &resolver }).error().detail,
        "Name or service not known");

    // The explicit port goes into the pin, and the addresses keep the resolver's order with IPv6
    // first. Connection attempts can therefore follow that order without a second lookup.
    auto pinned = check_public_host(url("https://public.test:8443/feed"), { .resolver = &resolver });
    ASSERT_TRUE(pinned);
    ASSERT_TRUE(pinned->pinned);
    EXPECT_EQ(pinned->pinned->host, "public.test");
    EXPECT_EQ(pinned->pinned->port, 8443);
    EXPECT_EQ(pinned->pinned->addresses, (std::vector<std::string> { "2001:4860::1", "93.184.216.34" }));
    // The trailing dot stays in the pinned host, so the pin matches the host as the URL spells it.
    // With no port in the URL, the pin takes the scheme's default, 80.
    auto dotted = check_public_host(url("http://public.test./"), { .resolver = &resolver });
    ASSERT_TRUE(dotted);
    EXPECT_EQ(dotted->pinned->host, "public.test.");
    EXPECT_EQ(dotted->pinned->port, 80);
}

TEST(PublicHost, LoopbackIsRefusedUnlessTheTestHookAllowsThatExactPort)
{
    // Taken before the hook is installed. The same URL passes a few lines further down, so the
    // hook alone accounts for the difference.
    EXPECT_EQ(check_public_host(url("http://127.0.0.1:8080/")).error().kind, HostRefusalKind::BlockedIpv4);
    PublicHostTestHook hook;
    hook.loopback_ports = { 8080 };
    hook.resolver.add("feeds.test", std::vector { address("127.0.0.1") });
    hook.resolver.add("lan.test", std::vector { address("10.0.0.1") });
    // The hook is moved into the scope, so it must be filled in completely before this line. The
    // scope has to outlive the last check below.
    HookScope scope(std::move(hook));
    EXPECT_TRUE(check_public_host(url("http://127.0.0.1:8080/")));
    // No resolver is passed, yet the name resolves: with the hook active, its table supplies the
    // answer, and the loopback address then passes because 8080 is listed.
    EXPECT_TRUE(check_public_host(url("http://feeds.test:8080/")));
    struct Case {
        char const* url;
        HostRefusalKind kind;
    };
    Case const cases[] = {
        { "http://127.0.0.1:8081/", HostRefusalKind::BlockedIpv4 },
        { "http://127.0.0.2:8080/", HostRefusalKind::BlockedIpv4 },
        { "http://127.0.0.1/", HostRefusalKind::BlockedIpv4 },
        { "http://[::1]:8080/", HostRefusalKind::BlockedIpv6 },
        { "http://[::ffff:127.0.0.1]:8080/", HostRefusalKind::BlockedIpv6 },
        { "http://10.0.0.1:8080/", HostRefusalKind::BlockedIpv4 },
        { "http://feeds.test:8081/", HostRefusalKind::ResolvedToBlocked },
        { "http://lan.test:8080/", HostRefusalKind::ResolvedToBlocked },
        { "http://localhost:8080/", HostRefusalKind::LocalName },
        // Under the hook only the table answers: a real name does not reach the system resolver.
        { "http://example.com:8080/", HostRefusalKind::ResolveFailed },
    };
    for (auto const& c : cases) {
        auto verdict = check_public_host(url(c.url));
        ASSERT_FALSE(verdict) << c.url;
        EXPECT_EQ(verdict.error().kind, c.kind) << c.url;
    }
}

TEST(PublicHost, SystemResolverAnswersInItsOrder)
{
    auto answer = system_resolver().resolve("127.0.0.1", 80);
    ASSERT_TRUE(answer) << answer.error();
    // Compares the whole list, so the same address returned twice would fail as well.
    EXPECT_EQ(*answer, std::vector { address("127.0.0.1") });
    // The .invalid top-level domain is reserved and never resolves in public DNS, so the lookup
    // must fail, and the failure must carry some text.
    auto missing = system_resolver().resolve("no-such-name.invalid", 80);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
}

// The name exists only in the pin, so a request can reach the server only if the client takes the
// address from there. The dotted spelling is sent too, with URL and pin written alike.
TEST(PinnedRequest, ConnectsToThePinnedAddressWithoutResolving)
{
    NoProxyEnv env;
    FakeHttp server;
    auto client = make_client(ProxyMode::None);
    for (char const* host : { "feeds.test", "feeds.test." }) {
        // Clears the recorded requests, so the count of one below holds for each spelling
        // separately.
        server.reset();
        HttpRequest request(BodyLimit { 64 << 20 });
        request.url = fmt::format("http://{}:{}/pinned", host, server.port());
        request.pinned = PinnedHost { host, static_cast<std::uint16_t>(server.port()), { "127.0.0.1" } };
        auto response = client.send(request);
        ASSERT_TRUE(response) << host << " " << response.error().text;
        EXPECT_EQ(response->status, 200);
        ASSERT_EQ(server.requests().size(), 1u) << host;
        EXPECT_EQ(server.requests()[0]["path"], "/pinned");
    }
}

TEST(PinnedRequest, NoConnectionOutsideThePin)
{
    NoProxyEnv env;
    FakeHttp server;
    // libcurl itself would find the server under both names; the pin names other addresses, or another name.
    OverrideScope overrides({ fmt::format("other.test:{}:127.0.0.1", server.port()),
        fmt::format("feeds.test:{}:127.0.0.1", server.port()) });
    auto client = make_client(ProxyMode::None);
    struct Case {
        char const* url_host;
        char const* pinned_host;
        char const* pinned_address;
    };
    // In the first row the name matches but the pin leads to an address where the server does not
    // answer. In the second the URL's host is not the pinned one. In the third the pin is IPv6
    // while the override offers IPv4. Falling back to the override in any row would reach the
    // server.
    Case const cases[] = {
        { "feeds.test", "feeds.test", "127.0.0.2" },
        { "other.test", "feeds.test", "127.0.0.2" },
        { "feeds.test", "feeds.test", "::1" },
    };
    for (auto const& c : cases) {
        HttpRequest request(BodyLimit { 64 << 20 });
        request.url = fmt::format("http://{}:{}/x", c.url_host, server.port());
        request.pinned = PinnedHost { c.pinned_host, static_cast<std::uint16_t>(server.port()), { c.pinned_address } };
        auto response = client.send(request);
        ASSERT_FALSE(response) << c.url_host;
        EXPECT_EQ(response.error().kind, HttpErrorKind::Connect) << error_chain_text(response.error());
    }
    // A failed connection alone could have another cause; the empty request log shows that no
    // attempt got through by another route.
    EXPECT_TRUE(server.requests().empty());
}

// Runs a rebinding lookup inside the proxy for both schemes. A plain http request must also go
// through a CONNECT tunnel, because an ordinary proxy request would hand over the name for the
// proxy to resolve.
TEST(PinnedRequest, HoldsThroughAProxyThatResolvesTheNameItself)
{
    TempDir certificates;
    make_test_certificates(certificates.path(), "DNS:rebind.test");
    // Declared after the directory that holds ca.pem, so it is destroyed first and the file exists
    // for as long as the trust setting does.
    TrustedForTesting trust(certificates / "ca.pem");
    for (std::string scheme : { "http", "https" }) {
        NoProxyEnv env;
        // Both servers hold a valid certificate for the name, so only the tunnel's target decides who answers.
        FakeHttp checked(Json { { "/page", { { "body", "PUBLIC" } } } }, certificates.path());
        FakeHttp secret(Json { { "/page", { { "body", "LOOPBACK-SECRET" } } } }, certificates.path());
        auto authority = fmt::format("rebind.test:{}", checked.port());
        // The proxy's lookup answers another address than the one checked, as a rebinding name server would.
        FakeProxy proxy(Json { { authority, fmt::format("127.0.0.1:{}", secret.port()) } });
        env.set(scheme == "http" ? "http_proxy" : "https_proxy", proxy.url());
        auto client = make_client(ProxyMode::System);
        HttpRequest request(BodyLimit { 64 << 20 });
        request.url = fmt::format("{}://{}/page", scheme, authority);
        request.pinned = PinnedHost { "rebind.test", static_cast<std::uint16_t>(checked.port()), { "127.0.0.1" } };
        auto response = client.send(request);
        ASSERT_TRUE(response) << scheme << ": " << error_chain_text(response.error());
        EXPECT_EQ(response->body, "PUBLIC") << scheme;
        // The status came from the server at the end of the tunnel, so it must not be marked as
        // the proxy's.
        EXPECT_FALSE(response->refused_by_proxy) << scheme;
        EXPECT_TRUE(secret.requests().empty()) << scheme;
        // The proxy was asked for a tunnel to the checked address; the request inside still names the host, and
        // a TLS handshake asks for the name and has the certificate checked against it, not against the address.
        EXPECT_EQ(proxy.lines(), Json::array({ fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", checked.port()) }))
            << scheme;
        auto requests = checked.requests();
        ASSERT_EQ(requests.size(), 1u) << scheme;
        EXPECT_EQ(header_value(requests[0], "Host"), authority) << scheme;
        // A plain http request has no TLS handshake, so the recorded name is expected to be empty
        // there.
        EXPECT_EQ(requests[0].value("tls_name", ""), scheme == "https" ? "rebind.test" : "") << scheme;
    }
}

// A refused CONNECT has two outcomes, depending on the URL's scheme: for http it is reported as a
// response, for https as a connection error.
TEST(PinnedRequest, AProxyThatRefusesTheTunnelAnswersWithItsOwnStatus)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/page", { { "body", "PAGE" } } } });
    auto port = static_cast<std::uint16_t>(server.port());
    auto connect_line = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", port);
    struct Case {
        char const* name;
        TinyproxyOptions options;
        std::uint16_t status;
        std::optional<std::string> header;
    };
    // The filter pattern is written against the pinned address and port, not against pinned.test,
    // because the CONNECT line names the address. The login row also expects a header, since a 407
    // is of use to the caller only with the proxy's challenge.
    Case const cases[] = {
        { "filtered", { .filtered = { fmt::format("^127\\.0\\.0\\.1:{}$", port) } }, 403, std::nullopt },
        { "login", { .basic_auth = std::pair { "reader", "s3cret" } }, 407, "Proxy-Authenticate" },
    };
    for (auto const& c : cases) {
        Tinyproxy proxy(c.options);
        // Both variables are needed because one client sends an http and then an https request.
        // Each case overwrites the values left by the one before, whose proxy is gone by then.
        env.set("http_proxy", proxy.url());
        env.set("https_proxy", proxy.url());
        auto client = make_client(ProxyMode::System);
        HttpRequest request(BodyLimit { 64 << 20 });
        request.url = fmt::format("http://pinned.test:{}/page", port);
        request.pinned = PinnedHost { "pinned.test", port, { "127.0.0.1" } };
        // As the proxy would have answered the same request untunnelled: a status, marked as the proxy's, with
        // its headers and none of its error page for a body.
        auto response = client.send(request);
        ASSERT_TRUE(response) << c.name << ": " << error_chain_text(response.error());
        EXPECT_EQ(response->status, c.status) << c.name;
        EXPECT_TRUE(response->refused_by_proxy) << c.name;
        EXPECT_EQ(response->body, "") << c.name;
        if (c.header) {
            EXPECT_TRUE(response->header(*c.header)) << c.name;
        }

        // An https URL is tunnelled anyway; a refused tunnel there stays a failed connection, the route failure
        // callers retry directly.
        request.url = fmt::format("https://pinned.test:{}/page", port);
        auto secure = client.send(request);
        ASSERT_FALSE(secure) << c.name;
        EXPECT_EQ(secure.error().kind, HttpErrorKind::Connect) << c.name;
        // One CONNECT for each of the two requests and nothing else: the http request was
        // tunnelled too, and neither was repeated after the refusal.
        EXPECT_EQ(proxy.request_lines(), (std::vector { connect_line, connect_line })) << c.name;
    }
    // The server itself was reachable on loopback, so an empty log means the client did not go
    // around the refusing proxy.
    EXPECT_TRUE(server.requests().empty());
}

TEST(BodyLimit, StopsAtTheLimitAndSaysSo)
{
    NoProxyEnv env;
    FakeHttp server(
        Json { { "/ten", { { "size", 10 } } }, { "/eleven", { { "size", 11 } } }, { "/big", { { "size", 1 << 20 } } },
            { "/endless", { { "endless", true } } }, { "/cut", { { "body", "short" }, { "declared_length", 100 } } } });
    auto client = make_client(ProxyMode::None);
    // kept is the expected body size, and reached tells whether bytes beyond the limit were cut
    // off.
    struct Case {
        char const* path;
        std::size_t limit;
        std::size_t kept;
        bool reached;
    };
    // Filling the limit exactly does not count as reaching it: 10 bytes under a limit of 10 are a
    // complete body, and the eleventh byte sets the flag. The same holds for /big, whose 1 << 20
    // bytes (1,048,576) just fit the second time. The endless body finishes only because the
    // client stops reading.
    Case const cases[] = {
        { "/ten", 10, 10, false },
        { "/eleven", 10, 10, true },
        { "/big", 100'000, 100'000, true },
        { "/big", 1 << 20, 1 << 20, false },
        { "/endless", 1 << 20, 1 << 20, true },
    };
    for (auto const& c : cases) {
        HttpRequest request(BodyLimit { c.limit });
        request.url = server.url(c.path);
        auto response = client.send(request);
        // Hitting the limit is a success with a shortened body, not an error, so callers have to
        // look at body_limit_reached.
        ASSERT_TRUE(response) << c.path << " " << response.error().text;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body.size(), c.kept) << c.path;
        EXPECT_EQ(response->body_limit_reached, c.reached) << c.path;
    }
    // A body that ends early is still a read failure, with the response's status and headers kept.
    HttpRequest cut(BodyLimit { 1000 });
    cut.url = server.url("/cut");
    auto failed = client.send(cut);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HttpErrorKind::Body);
    EXPECT_EQ(failed.error().status, 200);
    EXPECT_FALSE(failed.error().headers.empty());
}

// Sends the same request with decompression off and then on. The header sent and the body handed
// back must change together.
TEST(ClientSettings, DecompressionOffSendsNoAcceptEncodingAndKeepsTheBytes)
{
    NoProxyEnv env;
    // "hello" compressed with gzip.
    FakeHttp server(Json { { "/gz",
        { { "body_hex", "1f8b0800000000000203cb48cdc9c9070086a6103605000000" },
            { "headers", { { "Content-Encoding", "gzip" } } } } } });
    HttpClientConfig config;
    config.decompress = false;
    config.proxy = ProxyMode::None;
    auto raw = *HttpClient::build(config);
    HttpRequest request(BodyLimit { 64 << 20 });
    request.url = server.url("/gz");
    auto kept = raw.send(request);
    ASSERT_TRUE(kept);
    // These are the first two bytes of body_hex, so the body was handed over still compressed
    // despite its Content-Encoding header.
    EXPECT_EQ(kept->body.substr(0, 2), "\x1f\x8b");
    EXPECT_FALSE(header_value(server.requests()[0], "Accept-Encoding"));

    // Without this, requests()[0] below would still be the request sent without Accept-Encoding.
    server.reset();
    auto inflated = make_client(ProxyMode::None).send(request);
    ASSERT_TRUE(inflated);
    EXPECT_EQ(inflated->body, "hello");
    EXPECT_TRUE(header_value(server.requests()[0], "Accept-Encoding"));
}

TEST(ClientSettings, WithoutProxyExceptionsNoProxyIsIgnored)
{
    FakeHttp server;
    Tinyproxy proxy;
    NoProxyEnv env;
    env.set("HTTP_PROXY", proxy.url());
    // The star exempts every host from the proxy, so with exceptions honoured the request must go
    // direct.
    env.set("NO_PROXY", "*");
    for (bool exceptions : { true, false }) {
        server.reset();
        HttpClientConfig config;
        config.proxy_exceptions = exceptions;
        HttpRequest request(BodyLimit { 64 << 20 });
        request.url = server.url("/x");
        ASSERT_TRUE(HttpClient::build(config)->send(request));
        // Tinyproxy adds a Via header to what it forwards, so its presence at the server shows
        // which way the request went: absent with exceptions on, present with them off.
        EXPECT_EQ(header_value(server.requests()[0], "Via").has_value(), !exceptions);
    }
}

TEST(ClientSettings, SystemProxyVariable)
{
    // http and https hold the name of the variable expected to win for that scheme, not its value;
    // empty means no proxy applies.
    struct Case {
        std::vector<std::pair<char const*, char const*>> env;
        std::optional<std::string> http;
        std::optional<std::string> https;
    };
    // The lower-case name wins over the upper-case one, and a scheme's own variable wins over the
    // general one. With ALL_PROXY and https_proxy both set, http falls back to ALL_PROXY while
    // https uses https_proxy. A variable set to an empty string counts as unset.
    Case const cases[] = {
        { {}, std::nullopt, std::nullopt },
        { { { "HTTP_PROXY", "http://p:1" } }, "HTTP_PROXY", std::nullopt },
        { { { "http_proxy", "http://p:1" }, { "HTTP_PROXY", "http://p:2" } }, "http_proxy", std::nullopt },
        { { { "HTTPS_PROXY", "http://p:1" } }, std::nullopt, "HTTPS_PROXY" },
        { { { "ALL_PROXY", "socks5://p:1" }, { "https_proxy", "http://p:2" } }, "ALL_PROXY", "https_proxy" },
        { { { "all_proxy", "socks5://p:1" } }, "all_proxy", "all_proxy" },
        { { { "HTTPS_PROXY", "" } }, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        NoProxyEnv env;
        for (auto const& [name, value] : c.env)
            env.set(name, value);
        EXPECT_EQ(system_proxy_variable("http"), c.http);
        EXPECT_EQ(system_proxy_variable("https"), c.https);
        // The variable named is the one the client reads.
        auto client = make_client(ProxyMode::System);
        EXPECT_EQ(client.proxy_for_scheme("https").empty(), !c.https.has_value());
    }
}

TEST(RoutedSend, FirstRouteAndOneSwitchAfterARouteFailure)
{
    FakeHttp server;
    NoProxyEnv env;
    // Nothing listens on this port, so the proxied route fails at connect while the direct route
    // still works.
    env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", closed_port()));
    HttpClientConfig config;
    config.connect_timeout = 1000ms;
    auto pair = *build_http_clients(config);
    HttpRequest request(BodyLimit { 64 << 20 });
    request.url = server.url("/x");
    std::vector<Route> switched_from;
    // Called with the route being given up, so the list shows both whether a switch happened and
    // which way it went.
    auto record = [&](Route route, HttpError const&) { switched_from.push_back(route); };

    // The first route succeeds, so the dead proxy is not tried and the callback stays silent.
    auto direct_first = send_over_routes(pair, request, Route::Direct, record);
    ASSERT_TRUE(direct_first.result);
    EXPECT_EQ(direct_first.route, Route::Direct);
    EXPECT_FALSE(direct_first.switched);
    EXPECT_TRUE(switched_from.empty());

    // The proxied route fails first and the request is sent again directly. The result names the
    // route that gave the answer, not the one asked for.
    auto proxy_first = send_over_routes(pair, request, Route::Proxied, record);
    ASSERT_TRUE(proxy_first.result);
    EXPECT_EQ(proxy_first.route, Route::Direct);
    EXPECT_TRUE(proxy_first.switched);
    EXPECT_EQ(switched_from, std::vector { Route::Proxied });

    // Both routes dead: the second failure is the answer.
    request.url = fmt::format("http://127.0.0.1:{}/x", closed_port());
    // Starts direct, fails, switches to the proxy and fails again. The route and the error both
    // belong to the last attempt, and there is no third.
    auto dead = send_over_routes(pair, request, Route::Direct, record);
    ASSERT_FALSE(dead.result);
    EXPECT_EQ(dead.route, Route::Proxied);
    EXPECT_EQ(dead.result.error().kind, HttpErrorKind::Connect);
    // One request from each of the two earlier calls; the last one was aimed at a closed port and
    // adds none.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(GuardedGet, ASocksProxyThatResolvesNamesIsGivenTheCheckedAddress)
{
    // microsocks resolves whatever name it is handed; this machine's resolver does not know the names below, so a
    // page arrives only when the proxy was given the checked literal address, and a refused name reaches nobody.
    FakeHttp page(Json { { "/page", { { "body", "PUBLIC" } } } });
    FakeHttp secret(Json { { "/secret", { { "body", "LOOPBACK-SECRET" } } } });
    // The address given here is the one the page server must see as its peer, which is how the
    // checks at the end tell a proxied connection from a direct one.
    Microsocks socks("127.0.0.2");
    PublicHostTestHook hook;
    // Only the page server's port is allowed. The secret server also runs on this machine, but its
    // port is not listed.
    hook.loopback_ports = { static_cast<std::uint16_t>(page.port()) };
    hook.resolver.add("public.test", std::vector { address("127.0.0.1") });
    hook.resolver.add("fake.test", std::vector { address("198.18.0.7") });
    HookScope scope(std::move(hook));
    // With socks5h the client normally leaves the lookup to the proxy, and with socks5 it resolves
    // the name itself. The pin has to hold in both cases.
    for (char const* scheme : { "socks5h", "socks5" }) {
        NoProxyEnv env;
        env.set("all_proxy", fmt::format("{}://127.0.0.1:{}", scheme, socks.port()));
        SCOPED_TRACE(scheme);
        std::string body;
        HttpBodySink sink;
        // Returning true asks for more data. The lambda appends to body by reference, so body has
        // to outlive the transfers that use this sink.
        sink.on_chunk = [&](std::string_view chunk) {
            body += chunk;
            return true;
        };
        auto answer = guarded_streamed_get(
            url(fmt::format("http://public.test:{}/page", page.port())), { .body_limit = BodyLimit { 1 << 20 } }, sink);
        // error() may be read only after a failure, and its inner error can be absent, for
        // instance when the host was refused; the message is therefore built from text only when
        // both exist.
        ASSERT_TRUE(answer) << (answer || !answer.error().error ? "" : answer.error().error->text);
        EXPECT_EQ(body, "PUBLIC");
        // The first name resolves to a blocked address. The second is this machine's own name,
        // which the hook's table does not know, so its lookup fails. Both must end as refusals,
        // not as connection errors.
        for (auto const& refused : { fmt::format("http://fake.test:{}/secret", secret.port()),
                 fmt::format("http://{}:{}/secret", own_host_name(), secret.port()) }) {
            // Still holds the page from the request before, so it must be emptied for the check
            // that a refusal delivers no bytes.
            body.clear();
            auto refusal = guarded_streamed_get(url(refused), { .body_limit = BodyLimit { 1 << 20 } }, sink);
            ASSERT_FALSE(refusal) << refused;
            EXPECT_EQ(refusal.error().kind, GuardedGetFailure::Kind::Refused) << refused;
            EXPECT_EQ(body, "");
        }
    }
    // Every page came through the proxy, none by a direct retry.
    auto requests = page.requests();
    // One fetch for each scheme. A higher count would mean that some request was sent twice.
    EXPECT_EQ(requests.size(), 2u);
    for (auto const& request : requests)
        EXPECT_EQ(request["peer"], "127.0.0.2");
    EXPECT_TRUE(secret.requests().empty());
}

TEST(GuardedGet, NoAddressTheGuardCannotCheckReachesThisMachineThroughTinyproxy)
{
    FakeHttp secret(Json { { "/secret", { { "body", "LOOPBACK-SECRET" } } } });
    auto secret_url = fmt::format("http://{}:{}/secret", own_host_name(), secret.port());
    // The bouncer is allowed and answers with a redirect to the secret server under this machine's
    // own name. The first hop passes the check, so only a fresh check of the Location target can
    // stop the second.
    FakeHttp bouncer(Json { { "/go", { { "status", 302 }, { "headers", { { "Location", secret_url } } } } } });
    Tinyproxy proxy;
    PublicHostTestHook hook;
    hook.loopback_ports = { static_cast<std::uint16_t>(bouncer.port()) };
    hook.resolver.add("fake.test", std::vector { address("198.18.0.7") });
    hook.resolver.add("bounce.test", std::vector { address("127.0.0.1") });
    HookScope scope(std::move(hook));
    struct Case {
        std::string url;
        HostRefusalKind kind;
        bool on_redirect;
    };
    // The first two URLs are refused before anything is sent. The third fails only at its redirect
    // target, which on_redirect must report so that a caller can tell the two apart.
    std::vector<Case> const cases {
        { secret_url, HostRefusalKind::ResolveFailed, false },
        { fmt::format("http://fake.test:{}/secret", secret.port()), HostRefusalKind::ResolvedToBlocked, false },
        { fmt::format("http://bounce.test:{}/go", bouncer.port()), HostRefusalKind::ResolveFailed, true },
    };
    // Covers the variable for the scheme and the general fallback, as either one can route these
    // http URLs through the proxy.
    for (char const* variable : { "http_proxy", "all_proxy" }) {
        NoProxyEnv env;
        env.set(variable, proxy.url());
        for (auto const& c : cases) {
            std::string body;
            HttpBodySink sink;
            sink.on_chunk = [&](std::string_view chunk) {
                body += chunk;
                return true;
            };
            auto answer = guarded_streamed_get(url(c.url), { .body_limit = BodyLimit { 1 << 20 } }, sink);
            ASSERT_FALSE(answer) << c.url << " " << variable;
            EXPECT_EQ(answer.error().kind, GuardedGetFailure::Kind::Refused) << c.url;
            // The refusal detail is optional in the error, so its presence is asserted before its
            // kind is read.
            ASSERT_TRUE(answer.error().refusal) << c.url;
            EXPECT_EQ(answer.error().refusal->kind, c.kind) << c.url;
            EXPECT_EQ(answer.error().on_redirect, c.on_redirect) << c.url;
            EXPECT_EQ(body, "");
        }
    }
    EXPECT_TRUE(secret.requests().empty());
    // Refused hosts must not show up at the proxy under any name. The bouncer's address is the one
    // target allowed here, reached by a tunnel although its URL is plain http.
    for (auto const& line : proxy.request_lines())
        EXPECT_EQ(line, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", bouncer.port()));
}
