/*
 * Checks how the IMAP client reaches a server: which proxy the environment names, which hosts
 * bypass it, and what happens when a proxy or some of a host's addresses fail. Proxy variables
 * come from an injected lookup function instead of the process environment, so a test sees just
 * the variables it sets. The connecting tests aim at one Dovecot shared by the suite, and use
 * silent local listeners to stall attempts and time them. A failed proxy does not end the connect:
 * the direct path is tried next, and the proxy's error surfaces if that fails too.
 */
#include "mail/ImapTestSupport.h"
#include "mail/imap/ImapSession.h"
#include "net/Peers.h"
#include "net/PublicHost.h"
#include "support/Dovecot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

using namespace Quill;
using namespace Quill::Imap;
using Quill::Testing::Dovecot;
using Quill::Testing::Microsocks;

namespace {

EnvironmentLookup environment_of(std::map<std::string, std::string> values)
{
    // The map moves into the lambda, so the lookup stays valid after this call; a name not in the
    // map reads as unset, not as empty.
    return [values = std::move(values)](char const* name) -> std::optional<std::string> {
        if (auto found = values.find(name); found != values.end())
            return found->second;
        return std::nullopt;
    };
}

ImapConnectOptions dovecot_options(Dovecot const& dovecot)
{
    return Testing::loopback_options(
        "localhost", static_cast<std::uint16_t>(dovecot.imaps_port()), true, Dovecot::USER, Dovecot::PASSWORD);
}

// tests/mail/fake_imap.py as a misbehaving proxy.
class FakeProxy {
public:
    explicit FakeProxy(std::string mode)
        : m_process({ "/usr/bin/python3", std::string(QUILL_SOURCE_DIR) + "/tests/mail/fake_imap.py",
                        Json { { "mode", mode } }.dump(), (m_dir / "received.log").string() },
            true)
    {
        m_port = m_process.read_port("tests/mail/fake_imap.py");
    }
    int port() const { return m_port; }

private:
    // Must be declared before m_process: members are built in that order, and the command line
    // already needs the log path. On destruction the process goes first, then the directory it
    // writes to.
    Testing::TempDir m_dir;
    Testing::ChildProcess m_process;
    int m_port { 0 };
};

class ImapProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_dovecot.start(); }
    static void TearDownTestSuite() { s_dovecot.stop(); }
    void SetUp() override { ASSERT_TRUE(s_dovecot.ready()) << s_dovecot.failure(); }
    static Testing::SuitePeer<Dovecot> s_dovecot;
};

Testing::SuitePeer<Dovecot> ImapProxy::s_dovecot;

} // namespace

TEST(ImapProxySettings, EnvironmentVariables)
{
    // One lookup shows several rules. The user and password in the SOCKS URL are left out of the
    // entry, a trailing slash and a missing scheme are accepted, and the lowercase https_proxy
    // wins over HTTPS_PROXY. NO_PROXY is split at commas, trimmed, and its empty item dropped.
    auto proxy = read_system_proxy(environment_of({ { "ALL_PROXY", "socks5h://user:pw@127.0.0.1:1080" },
        { "https_proxy", "http://proxy.test:8443/" }, { "HTTPS_PROXY", "http://ignored.test:1" },
        { "HTTP_PROXY", "plain.test:3128" }, { "NO_PROXY", " example.com, .corp.test ,, 10.0.0.0/8" } }));
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->socks, (ProxyEntry { "127.0.0.1", 1080 }));
    EXPECT_EQ(proxy->https, (ProxyEntry { "proxy.test", 8443 }));
    EXPECT_EQ(proxy->http, (ProxyEntry { "plain.test", 3128 }));
    EXPECT_EQ(proxy->exceptions, (std::vector<std::string> { "example.com", ".corp.test", "10.0.0.0/8" }));
    EXPECT_FALSE(proxy->exclude_simple_hostnames);

    // Malformed values give no entry; with none left there is no proxy at all.
    for (auto const& value : { "http://proxy.test:70000", "http://proxy.test:-1", "http://:8080", "ftp://proxy.test:21",
             "http://[::1:8080", "http://proxy.test:80a" })
        EXPECT_FALSE(read_system_proxy(environment_of({ { "HTTP_PROXY", value } }))) << value;
    // ALL_PROXY is read as a SOCKS proxy, so an http URL there yields no entry.
    EXPECT_FALSE(read_system_proxy(environment_of({ { "ALL_PROXY", "http://proxy.test:3128" } })));
    EXPECT_EQ(read_system_proxy(environment_of({ { "ALL_PROXY", "socks5://[::1]:9050" } }))->socks,
        (ProxyEntry { "::1", 9050 }));
}

TEST(ImapProxySettings, Bypass)
{
    SystemProxy proxy;
    proxy.exceptions = { "*.corp.test", ".lan.test", "example.com", "10.0.0.0/8", "[::1]", "<local>" };
    struct Case {
        std::string host;
        bool bypassed;
    };
    // A domain entry, with or without a leading dot or star, covers the domain itself and its
    // subdomains, but the match has to start at a dot: imap.example.com matches example.com,
    // notexample.com does not. Case is ignored. The network range is not evaluated, so an address
    // inside it still goes through the proxy, and <local> does not cover the dotless name simple.
    // A blank host is bypassed.
    Case const cases[] = {
        { "corp.test", true },
        { "mail.corp.test", true },
        { "evilcorp.test", false },
        { "lan.test", true },
        { "a.b.lan.test", true },
        { "example.com", true },
        { "imap.example.com", true },
        { "notexample.com", false },
        { "10.1.2.3", false },
        { "[::1]", true },
        { "MAIL.CORP.TEST", true },
        { " ", true },
        { "simple", false },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(proxy_bypassed(proxy, entry.host), entry.bypassed) << entry.host;
    proxy.exclude_simple_hostnames = true;
    EXPECT_TRUE(proxy_bypassed(proxy, "simple"));
    // The host tested next has a dot, so the flag just set cannot be what lets it through; the
    // star is.
    proxy.exceptions = { "*" };
    EXPECT_TRUE(proxy_bypassed(proxy, "anything.test"));
}

TEST_F(ImapProxy, ThroughMicrosocksAndTinyproxy)
{
    Microsocks socks;
    auto options = dovecot_options(*s_dovecot);
    options.environment = environment_of({ { "ALL_PROXY", fmt::format("socks5://127.0.0.1:{}", socks.port()) } });
    auto source = imap_connect_login(options);
    ASSERT_TRUE(source) << source.error().to_string();
    EXPECT_TRUE((*source)->list_uids());

    Testing::Tinyproxy tinyproxy;
    options.environment
        = environment_of({ { "HTTPS_PROXY", tinyproxy.url() }, { "HTTP_PROXY", "http://127.0.0.1:1" } });
    source = imap_connect_login(options);
    ASSERT_TRUE(source) << source.error().to_string();

    // An exception sends the connection direct past a dead proxy.
    options.environment = environment_of({ { "ALL_PROXY", "socks5://127.0.0.1:1" }, { "no_proxy", "localhost" } });
    EXPECT_TRUE(imap_connect_login(options));
}

TEST_F(ImapProxy, FailedProxyBecomesANoteOnlyWhenTheDirectPathFailsToo)
{
    auto dead = Testing::closed_port();
    auto options = dovecot_options(*s_dovecot);
    options.environment = environment_of({ { "ALL_PROXY", fmt::format("socks5://127.0.0.1:{}", dead) } });
    ASSERT_TRUE(imap_connect_login(options));

    // Now the direct path is closed as well. The error keeps the direct path's code, and the
    // proxy's failure is appended in brackets at the end of the text.
    options.port = static_cast<std::uint16_t>(Testing::closed_port());
    auto failed = imap_connect_login(options);
    ASSERT_FALSE(failed);
    auto error = Testing::split_ui_error(failed.error().to_string());
    EXPECT_EQ(error.code, "mail.connect.tcp");
    auto note_start = fmt::format("（经代理 socks5://127.0.0.1:{}：", dead);
    EXPECT_NE(error.text.find(note_start), std::string::npos) << error.text;
    EXPECT_NE(error.text.find("mail.connect.proxy"), std::string::npos);
    EXPECT_NE(error.text.find("建立代理隧道失败："), std::string::npos);
    EXPECT_TRUE(error.text.ends_with("）"));
}

TEST_F(ImapProxy, MisbehavingProxiesGiveTheirTextsInNotes)
{
    struct Case {
        std::string mode;
        std::string variable;
        std::string scheme;
        std::string text;
    };
    // Each row pairs a way for the script to misbehave with the variable that leads to it and the
    // text expected in the note. Both HTTP variables lead to a CONNECT tunnel, so HTTP_PROXY
    // serves for a TLS target when it stands alone.
    Case const cases[] = {
        { "socks_auth", "ALL_PROXY", "socks5", "代理要求认证（方法 0x02），本应用只支持免认证代理" },
        { "socks_atyp", "ALL_PROXY", "socks5", "SOCKS5 应答地址类型未知（ATYP=0x09）" },
        { "connect_flood", "HTTPS_PROXY", "http", "代理的 CONNECT 应答超过 8KB 仍未见空行" },
        { "connect_407", "HTTP_PROXY", "http", "代理拒绝 CONNECT：HTTP/1.1 407 Proxy Authentication Required" },
    };
    for (auto const& entry : cases) {
        FakeProxy proxy(entry.mode);
        auto options = dovecot_options(*s_dovecot);
        options.environment
            = environment_of({ { entry.variable, fmt::format("{}://127.0.0.1:{}", entry.scheme, proxy.port()) } });
        // The direct path works: the note is dropped.
        EXPECT_TRUE(imap_connect_login(options)) << entry.mode;
        options.port = static_cast<std::uint16_t>(Testing::closed_port());
        auto failed = imap_connect_login(options);
        ASSERT_FALSE(failed);
        auto text = failed.error().to_string();
        EXPECT_NE(text.find(fmt::format("（经代理 {}://127.0.0.1:{}：", entry.scheme, proxy.port())), std::string::npos)
            << text;
        EXPECT_NE(text.find(entry.text), std::string::npos) << text;
    }
}

namespace {

// Listens on one loopback address and port, records when each connection arrives, and never answers.
class RecordingListener {
public:
    // Binding to one address rather than the wildcard lets several listeners share a port number
    // on different loopback addresses. An address holding a colon is taken as IPv6.
    RecordingListener(std::string const& address, std::uint16_t port)
    {
        bool v6 = address.find(':') != std::string::npos;
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage storage {};
        socklen_t length;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            length = sizeof *a;
        }
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(m_fd, 8) != 0)
            throw std::runtime_error("bind failed for " + address);
        // The thread starts last, once the socket listens, so a failed bind throws before there is
        // a thread to join. It captures this, so the object must stay where it is; the mutex
        // member already prevents copies and moves.
        m_thread = std::thread([this] {
            while (true) {
                int client = ::accept(m_fd, nullptr, nullptr);
                if (client < 0)
                    return;
                std::lock_guard lock(m_mutex);
                m_arrivals.push_back(std::chrono::steady_clock::now());
                // The socket is kept open and unread: closing it would let the client fail at once
                // instead of waiting out its timeout.
                m_clients.push_back(client);
            }
        });
    }
    // Order matters: shutdown wakes the waiting accept, whose failure ends the thread; join waits
    // for that, and from then on m_clients has no other user and can be read without the lock.
    ~RecordingListener()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
        for (int client : m_clients)
            ::close(client);
    }
    std::vector<std::chrono::steady_clock::time_point> arrivals()
    {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }

private:
    int m_fd { -1 };
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::chrono::steady_clock::time_point> m_arrivals;
    std::vector<int> m_clients;
};

Net::IpAddress ip(char const* text)
{
    return *Net::IpAddress::parse(text);
}

} // namespace

TEST_F(ImapProxy, AddressesAreTriedStaggeredWithFamiliesAlternated)
{
    auto port = static_cast<std::uint16_t>(Testing::closed_port());
    RecordingListener first("127.0.0.2", port);
    RecordingListener second("::1", port);
    RecordingListener third("127.0.0.3", port);
    Net::TableResolver resolver;
    // The resolver answers IPv4, IPv4, IPv6: the attempts go IPv4, IPv6, IPv4.
    resolver.add("multi.test", std::vector { ip("127.0.0.2"), ip("127.0.0.3"), ip("::1") });
    auto options = dovecot_options(*s_dovecot);
    options.host = "multi.test";
    options.port = port;
    options.tls = false;
    options.resolver = &resolver;
    // No greeting will come, so an attempt lasts until this timeout. It is longer than the 500 ms
    // after which the third attempt is due, so the stagger and not a failure sets the pace.
    options.read_timeout = Milliseconds(1000);
    // An empty lookup rules out a proxy set on the machine that runs the test.
    options.environment = environment_of({});
    auto start = std::chrono::steady_clock::now();
    auto failed = imap_connect_login(options);
    ASSERT_FALSE(failed);
    auto error = Testing::split_ui_error(failed.error().to_string());
    EXPECT_EQ(error.code, "mail.connect.all.generic");
    EXPECT_EQ(error.params, (std::vector<std::string> { "multi.test", std::to_string(port), "3" }));
    EXPECT_NE(error.text.find("若每个地址都停在「读取服务器问候」"), std::string::npos);
    // Gives the milliseconds from the start of the connect to the listener's one arrival. With
    // none it gives -1, which fails the lower bounds below.
    auto offset = [&](RecordingListener& listener) {
        auto arrivals = listener.arrivals();
        EXPECT_EQ(arrivals.size(), 1u);
        return arrivals.empty() ? -1 : std::chrono::duration_cast<Milliseconds>(arrivals.front() - start).count();
    };
    // One address after another, a quarter of a second apart (a busy machine only makes the gaps longer).
    auto at_first = offset(first), at_second = offset(second), at_third = offset(third);
    EXPECT_GE(at_first, 0);
    // The second and third attempts are due at 250 and 500 ms; the bounds leave 10 ms of slack.
    EXPECT_GE(at_second, 240);
    EXPECT_GE(at_third, 490);
    EXPECT_LT(at_first, at_second);
    EXPECT_LT(at_second, at_third);
}

TEST_F(ImapProxy, FirstGreetedAddressWinsAndMixedFailuresAreGeneric)
{
    auto port = static_cast<std::uint16_t>(s_dovecot->imaps_port());
    // Takes the server's own port number on another loopback address, so one host name can resolve
    // to both a silent and a working address.
    RecordingListener silent("127.0.0.2", port);
    Net::TableResolver resolver;
    resolver.add("imap.test", std::vector { ip("127.0.0.2"), ip("::1") });
    resolver.add("mail.test", std::vector { ip("127.0.0.1"), ip("127.0.0.2") });
    resolver.add("refused.test", std::vector { ip("127.0.0.3") });
    auto options = dovecot_options(*s_dovecot);
    options.resolver = &resolver;
    options.read_timeout = Milliseconds(1000);
    options.environment = environment_of({});

    options.host = "imap.test";
    // Far above what a login takes on a busy machine: had the attempts waited for the first address to give up, the
    // answer would have come only after this.
    options.connect_timeout = Milliseconds(300'000);
    auto start = std::chrono::steady_clock::now();
    auto won = imap_connect_login(options);
    ASSERT_TRUE(won) << won.error().to_string();
    // The second address won while the first one was still stuck in its handshake.
    EXPECT_LT(std::chrono::steady_clock::now() - start, options.connect_timeout);
    // Put back before the next case, which does wait for the silent address to time out; with the
    // long limit it would take minutes.
    options.connect_timeout = dovecot_options(*s_dovecot).connect_timeout;

    // One certificate mismatch and one silent address: not every failure is a mismatch.
    options.host = "mail.test";
    auto mixed = imap_connect_login(options);
    ASSERT_FALSE(mixed);
    auto error = Testing::split_ui_error(mixed.error().to_string());
    EXPECT_EQ(error.code, "mail.connect.all.generic");
    EXPECT_NE(error.text.find("hostname mismatch"), std::string::npos);
    // The silent address stops in the handshake, which times out.
    EXPECT_NE(error.text.find(fmt::format("；127.0.0.2:{} → \x01mail.connect.tls_handshake", port)), std::string::npos)
        << error.text;

    options.host = "refused.test";
    options.port = static_cast<std::uint16_t>(Testing::closed_port());
    // A host with one address keeps the plain code instead of an "all" code.
    EXPECT_EQ(Testing::split_ui_error(imap_connect_login(options).error().to_string()).code, "mail.connect.tcp");
}
