// One table of address spellings against every place that judges whether an address is this machine or the local
// network: the network layer's rule for the direct route, the public-host guard, the refusal of page downloads, the
// AI services' plain-http rule, the assistant's page fetch, and the loopback test of local AI services with the
// assistant's guess of a local model service. Each spelling must get the same answer from all of them.
#include "agent/Info.h"
#include "agent/web/GuardedPage.h"
#include "ai/Provider.h"
#include "common/Json.h"
#include "common/Url.h"
#include "embed/Channel.h"
#include "net/HttpClientPair.h"
#include "net/Peers.h"
#include "net/PublicHost.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Quill;

namespace {

struct Spelling {
    // The host as written in an http URL.
    std::string host;
    bool local;
    // Whether it names this machine as a local AI service is written (127.0.0.1, ::1, 0.0.0.0, localhost).
    bool loopback;
};

std::vector<Spelling> const SPELLINGS {
    { "127.0.0.1", true, true },
    { "127.1", true, true },
    { "0x7f.0.0.1", true, true },
    { "0177.0.0.1", true, true },
    { "2130706433", true, true },
    { "0x7f000001", true, true },
    { "127.0.0.1.", true, true },
    { "127.0.0.2", true, false },
    { "0.0.0.0", true, true },
    { "0", true, true },
    { "[::1]", true, true },
    { "[0:0:0:0:0:0:0:1]", true, true },
    { "[::]", true, true },
    { "[::ffff:127.0.0.1]", true, true },
    { "[::ffff:7f00:1]", true, true },
    { "[::ffff:0.0.0.0]", true, true },
    { "[::ffff:192.168.1.1]", true, false },
    { "[::ffff:10.0.0.1]", true, false },
    { "[::ffff:0:10.0.0.1]", true, false },
    { "[::127.0.0.1]", true, false },
    { "[64:ff9b::a00:1]", true, false },
    { "[64:ff9b:1::a00:1]", true, false },
    { "[2002:c0a8:101::1]", true, false },
    { "10.1.2.3", true, false },
    { "012.1.2.3", true, false },
    { "192.168.1.10", true, false },
    { "0xc0.0xa8.1.10", true, false },
    { "3232235786", true, false },
    { "172.16.0.1", true, false },
    { "172.31.255.1", true, false },
    { "169.254.10.1", true, false },
    { "100.64.0.1", true, false },
    { "[fe80::1]", true, false },
    { "[fd12:3456::1]", true, false },
    { "[fc00::7]", true, false },
    { "[::ffff:0:0:a00:1]", true, false },
    { "[100::1]", true, false },
    { "[2001:db8::1]", true, false },
    { "224.0.0.1", true, false },
    { "239.1.2.3", true, false },
    { "198.18.0.7", true, false },
    { "localhost", true, true },
    { "LOCALHOST.", true, true },
    { "app.localhost", true, false },
    { "printer.local", true, false },
    { "nas.home.arpa", true, false },
    { "db.internal.", true, false },
    { "8.8.8.8", false, false },
    { "0x8.0x8.0x8.0x8", false, false },
    { "134744072", false, false },
    { "93.184.216.34", false, false },
    { "172.32.0.1", false, false },
    { "192.169.1.1", false, false },
    { "[::ffff:8.8.8.8]", false, false },
    { "[64:ff9b::808:808]", false, false },
    { "[2606:4700::1111]", false, false },
    { "example.com", false, false },
    { "fcc.gov", false, false },
    { "fdroid.org", false, false },
    { "127.example.com", false, false },
};

std::string url_of(Spelling const& spelling)
{
    return "http://" + spelling.host + ":8080/download/x.bin";
}

} // namespace

TEST(AddressRules, EverySpellingIsJudgedAlikeByEveryJudge)
{
    Net::TableResolver resolver;
    for (auto name : { "example.com", "fcc.gov", "fdroid.org", "127.example.com" })
        resolver.add(name, std::vector { *Net::IpAddress::parse("93.184.216.34") });

    App app;
    std::vector<std::string> events;
    app.set_event_sink([&](std::optional<std::string> const&, std::string_view event, Json const&) {
        events.push_back(std::string(event));
    });

    for (auto const& spelling : SPELLINGS) {
        auto url = url_of(spelling);
        SCOPED_TRACE(url);
        auto parsed = Url::parse(url);
        ASSERT_TRUE(parsed.has_value());

        EXPECT_EQ(Net::is_local_host(url), spelling.local) << "is_local_host";
        EXPECT_EQ(Net::is_local_url_host(*parsed), spelling.local) << "is_local_url_host";
        EXPECT_EQ(!Net::check_public_host(*parsed, { .resolver = &resolver }).has_value(), spelling.local)
            << "public-host guard";
        // An imap: address is read as the web reads its host.
        auto imap = Url::parse("imap://" + spelling.host + ":143/");
        if (imap) {
            EXPECT_EQ(Net::is_local_url_host(*imap), spelling.local) << "imap host";
            // The mail client's rule for a server without STARTTLS asks with such an address.
            EXPECT_EQ(Net::is_local_host(imap->serialize()), spelling.local) << "mail plain-text rule";
        }

        events.clear();
        bool started = false;
        Embed::embed_start_page_download(app, IncomingRequest { IncomingRequest::Url { url, "" } },
            std::string("example.test"), [&](App&, IncomingRequest) { started = true; });
        EXPECT_EQ(!started, spelling.local) << "page download";
        EXPECT_EQ(events.size(), spelling.local ? 1u : 0u) << "page download event";

        EXPECT_EQ(ai_key_transport_refusal("http://" + spelling.host + ":11434/v1").has_value(), spelling.local)
            << "AI plain-http rule";
        EXPECT_EQ(is_private_page_host(spelling.host), spelling.local) << "assistant page fetch";
        EXPECT_EQ(is_loopback_host(*parsed), spelling.loopback) << "loopback of local AI services";
        EXPECT_EQ(ai_provider_family("http://" + spelling.host + ":11434/v1", "x").id == "ollama", spelling.loopback)
            << "the assistant's guess of a local model service";
    }
}

// The proxy rows: a name whose addresses cannot be checked here is refused by the guard and by the assistant's page
// fetch alike, whichever proxy variable is set, and nothing reaches the proxy.
TEST(AddressRules, NamesTheGuardCannotCheckAreRefusedWhateverProxyIsSet)
{
    Testing::FakeHttp proxy(Json { { "/", { { "body", "PROXIED" } } } });
    Net::PublicHostTestHook hook;
    hook.resolver.add("fake-ip.test", std::vector { *Net::IpAddress::parse("198.18.0.7") });
    hook.resolver.add("fake-ip-v6.test", std::vector { *Net::IpAddress::parse("::ffff:0:0:a00:1") });
    hook.resolver.add("discard.test", std::vector { *Net::IpAddress::parse("100::1") });
    hook.resolver.add("docs.test", std::vector { *Net::IpAddress::parse("2001:db8::1") });
    hook.resolver.add("group.test", std::vector { *Net::IpAddress::parse("224.0.0.1") });
    hook.resolver.add(
        "mixed.test", std::vector { *Net::IpAddress::parse("93.184.216.34"), *Net::IpAddress::parse("198.18.0.7") });
    hook.resolver.add("empty.test", std::vector<Net::IpAddress> {});
    hook.resolver.add("gone.test", fail("Temporary failure in name resolution"));
    Net::set_public_host_hook_for_testing(std::move(hook));
    struct Row {
        char const* host;
        Net::HostRefusalKind kind;
    };
    Row const rows[] = {
        { "fake-ip.test", Net::HostRefusalKind::ResolvedToBlocked },
        { "fake-ip-v6.test", Net::HostRefusalKind::ResolvedToBlocked },
        { "discard.test", Net::HostRefusalKind::ResolvedToBlocked },
        { "docs.test", Net::HostRefusalKind::ResolvedToBlocked },
        { "group.test", Net::HostRefusalKind::ResolvedToBlocked },
        { "mixed.test", Net::HostRefusalKind::ResolvedToBlocked },
        { "empty.test", Net::HostRefusalKind::NoAddress },
        { "gone.test", Net::HostRefusalKind::ResolveFailed },
        { "not-in-any-table.test", Net::HostRefusalKind::ResolveFailed },
    };
    for (char const* variable : { "", "http_proxy", "HTTPS_PROXY", "all_proxy" }) {
        Testing::NoProxyEnv env;
        if (*variable)
            env.set(variable, proxy.url(""));
        for (auto const& row : rows) {
            for (char const* scheme : { "http", "https" }) {
                auto url = fmt::format("{}://{}/page", scheme, row.host);
                SCOPED_TRACE(fmt::format("{} with {}", url, *variable ? variable : "no proxy"));
                auto verdict = Net::check_public_host(*Url::parse(url));
                ASSERT_FALSE(verdict);
                EXPECT_EQ(verdict.error().kind, row.kind);
                EXPECT_FALSE(guarded_page_get(url, {}).has_value()) << "assistant page fetch";
            }
        }
    }
    Net::set_public_host_hook_for_testing(std::nullopt);
    EXPECT_TRUE(proxy.requests().empty());
}
