#include "mail/imap/ImapConnection.h"

#include "common/Text.h"
#include "common/Unicode.h"
#include "net/HttpClientPair.h"
#include "net/PublicHost.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Quill::Imap {

Error coded_error(std::string_view code, std::initializer_list<std::string_view> params, std::string text)
{
    return Error::message(ui_error_string(fmt::format("mail.{}", code), params, std::move(text)));
}

ErrorOr<void> scan_deadline_exceeded(Deadline deadline, Deadline now)
{
    if (now >= deadline)
        return std::unexpected(Error::message("scan_deadline_exceeded"));
    return {};
}

namespace {

std::string errno_text(int error)
{
    if (error == EAGAIN || error == EWOULDBLOCK)
        return "操作超时（Resource temporarily unavailable）";
    return std::strerror(error);
}

class SocketStream final : public Stream {
public:
    explicit SocketStream(int fd)
        : m_fd(fd)
    {
    }
    Result<std::size_t> read_some(char* buffer, std::size_t size) override
    {
        while (true) {
            auto received = ::recv(m_fd, buffer, size, 0);
            if (received >= 0)
                return static_cast<std::size_t>(received);
            if (errno != EINTR)
                return fail(errno_text(errno));
        }
    }
    Result<void> write_all(std::string_view bytes) override
    {
        while (!bytes.empty()) {
            auto sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno_text(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return {};
    }

private:
    int m_fd;
};

std::string openssl_error_text()
{
    std::string text;
    while (auto code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text;
}

class TlsStream final : public Stream {
public:
    TlsStream(SSL_CTX* context, SSL* ssl)
        : m_context(context)
        , m_ssl(ssl)
    {
    }
    ~TlsStream() override
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
    }
    Result<std::size_t> read_some(char* buffer, std::size_t size) override
    {
        std::size_t received = 0;
        ERR_clear_error();
        if (SSL_read_ex(m_ssl, buffer, size, &received) == 1)
            return received;
        return failure_or_close();
    }
    Result<void> write_all(std::string_view bytes) override
    {
        while (!bytes.empty()) {
            std::size_t written = 0;
            ERR_clear_error();
            if (SSL_write_ex(m_ssl, bytes.data(), bytes.size(), &written) != 1) {
                auto result = failure_or_close();
                if (!result)
                    return fail(result.error());
                return fail(std::string(CONNECTION_LOST));
            }
            bytes.remove_prefix(written);
        }
        return {};
    }

private:
    Result<std::size_t> failure_or_close()
    {
        int saved_errno = errno;
        int code = SSL_get_error(m_ssl, 0);
        if (code == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (code == SSL_ERROR_SYSCALL) {
            auto text = openssl_error_text();
            if (!text.empty())
                return fail(text);
            if (saved_errno == 0)
                return 0; // the peer closed without close_notify
            return fail(errno_text(saved_errno));
        }
        auto text = openssl_error_text();
        return fail(text.empty() ? fmt::format("TLS 错误 {}", code) : text);
    }

    SSL_CTX* m_context;
    SSL* m_ssl;
};

// `write` nothing: the write time-out stays as it is.
Result<void> set_socket_timeouts(
    int fd, Milliseconds read, std::optional<Milliseconds> write, bool* read_failed = nullptr)
{
    auto to_timeval = [](Milliseconds value) {
        timeval time {};
        auto count = std::max<std::int64_t>(value.count(), 1);
        time.tv_sec = static_cast<time_t>(count / 1000);
        time.tv_usec = static_cast<suseconds_t>((count % 1000) * 1000);
        return time;
    };
    auto read_time = to_timeval(read);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_time, sizeof read_time) != 0) {
        if (read_failed)
            *read_failed = true;
        return fail(errno_text(errno));
    }
    if (!write)
        return {};
    auto write_time = to_timeval(*write);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_time, sizeof write_time) != 0)
        return fail(errno_text(errno));
    return {};
}

void enable_no_delay(int fd)
{
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

struct SocketAddress {
    sockaddr_storage storage {};
    socklen_t length { 0 };
    std::string text; // "127.0.0.1:993", "[::1]:993"
};

SocketAddress socket_address(Net::IpAddress const& address, std::uint16_t port)
{
    SocketAddress result;
    auto literal = address.text();
    if (address.family == Net::IpAddress::Family::V4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(address.v4);
        result.length = sizeof(sockaddr_in);
        result.text = fmt::format("{}:{}", literal, port);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr);
        result.length = sizeof(sockaddr_in6);
        result.text = fmt::format("[{}]:{}", literal, port);
    }
    return result;
}

// A connected blocking socket, or the system's text.
Result<int> tcp_connect(SocketAddress const& address, Milliseconds timeout)
{
    int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(errno_text(errno));
    auto close_with = [fd](std::string text) -> Result<int> {
        ::close(fd);
        return fail(std::move(text));
    };
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address.storage), address.length) != 0) {
        if (errno != EINPROGRESS)
            return close_with(errno_text(errno));
        pollfd waiting { fd, POLLOUT, 0 };
        int ready;
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 1)));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0)
            return close_with("连接超时（connection timed out）");
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            return close_with(errno_text(error));
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool is_address_literal(std::string_view host)
{
    return Net::IpAddress::parse(host).has_value();
}

struct TlsFailure {
    bool init { false };
    std::string text;
};

constexpr std::size_t TLS_READ_BUFFER_BYTES = 128 * 1024;

// The time a handshake's next read may wait: `step`, and never past the session's deadline.
struct HandshakeClock {
    int fd { -1 };
    Deadline deadline;
    Milliseconds step { 0 };
};

// Runs before every read of the socket during the handshake: a server that trickles its handshake bytes cannot
// hold the connect beyond the session's budget. Past the deadline the read fails as timed out.
long handshake_read_limit(BIO* bio, int operation, char const*, std::size_t, int, long, int result, std::size_t*)
{
    if (operation != BIO_CB_READ)
        return result;
    auto const* clock = reinterpret_cast<HandshakeClock const*>(BIO_get_callback_arg(bio));
    // Rounded up, so that a wait the budget cuts short ends at the deadline, not a fraction before it.
    auto left = std::chrono::ceil<Milliseconds>(clock->deadline - std::chrono::steady_clock::now());
    if (left <= Milliseconds(0)) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (!set_socket_timeouts(clock->fd, std::min(clock->step, left), std::nullopt)) {
        errno = ETIMEDOUT;
        return -1;
    }
    return result;
}

// The TLS client: at least TLS 1.2, the default trust store, the host name (or address) verified. Each read of the
// handshake waits at most `step` and never past `deadline`.
std::expected<std::unique_ptr<Stream>, TlsFailure> start_tls(
    int fd, std::string const& host, Deadline deadline, Milliseconds step)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return std::unexpected(TlsFailure { true, openssl_error_text() });
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Records are read ahead into one larger buffer: a message body arrives as thousands of 16 KiB records, and
    // without this each costs two reads from the socket (its header, then its body).
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, TLS_READ_BUFFER_BYTES);
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        auto text = openssl_error_text();
        SSL_CTX_free(context);
        return std::unexpected(TlsFailure { true, text });
    }
    SSL* ssl = SSL_new(context);
    if (!ssl) {
        auto text = openssl_error_text();
        SSL_CTX_free(context);
        return std::unexpected(TlsFailure { true, text });
    }
    auto stream = std::make_unique<TlsStream>(context, ssl);
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    auto* param = SSL_get0_param(ssl);
    bool literal = is_address_literal(bare);
    int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size());
    if (set != 1 || (!literal && SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1) || SSL_set_fd(ssl, fd) != 1)
        return std::unexpected(TlsFailure { true, openssl_error_text() });
    ERR_clear_error();
    errno = 0;
    HandshakeClock clock { fd, deadline, step };
    BIO* socket_bio = SSL_get_rbio(ssl);
    BIO_set_callback_arg(socket_bio, reinterpret_cast<char*>(&clock));
    BIO_set_callback_ex(socket_bio, handshake_read_limit);
    int connected = SSL_connect(ssl);
    BIO_set_callback_ex(socket_bio, nullptr);
    BIO_set_callback_arg(socket_bio, nullptr);
    if (connected != 1) {
        auto verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            std::string text = fmt::format("证书校验失败：{}", X509_verify_cert_error_string(verify));
            // The address form of a name mismatch reads as one too, so that the all-addresses rule sees it.
            if (verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
                text += "（hostname mismatch）";
            return std::unexpected(TlsFailure { false, text });
        }
        auto text = openssl_error_text();
        if (text.empty())
            text = errno != 0 ? errno_text(errno) : "连接在握手中被关闭";
        // Ended by the session's budget, whichever timer noticed it first: the read limit or the socket's wait.
        if (std::chrono::steady_clock::now() >= deadline)
            text = "scan_deadline_exceeded";
        return std::unexpected(TlsFailure { false, text });
    }
    return stream;
}

std::string text_of(Error const& error)
{
    return error.to_string();
}

std::string host_as_url(std::string_view host, std::uint16_t port)
{
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return fmt::format("imap://[{}]:{}/", host, port);
    return fmt::format("imap://{}:{}/", host, port);
}

// Reads the capabilities of a plain connection and upgrades it with STARTTLS; a server without STARTTLS is
// refused unless it is on this machine or the local network, so that a password never crosses the network in clear.
ErrorOr<void> secure_plain_connection(
    ImapClient& client, ImapConnectOptions const& options, Response const& greeting, Deadline deadline)
{
    auto capabilities = capability_list(greeting);
    if (capabilities.empty()) {
        auto reply = client.command("CAPABILITY");
        if (!reply)
            return std::unexpected(coded_error(
                "connect.greeting", { reply.error() }, fmt::format("读取服务器问候失败：{}", reply.error())));
        for (auto const& response : reply->untagged) {
            if (response.keyword == "CAPABILITY")
                capabilities = capability_list(response);
        }
    }
    bool offers_starttls = std::ranges::find(capabilities, "STARTTLS") != capabilities.end();
    if (!offers_starttls) {
        if (Net::is_local_host(host_as_url(options.host, options.port)))
            return {};
        auto port = std::to_string(options.port);
        return std::unexpected(coded_error("connect.plaintext", { options.host, port },
            fmt::format("{}:{} 不支持 STARTTLS，密码会以明文经过网络，已停止登录。请把端口改为 993 并开启 TLS。",
                options.host, port)));
    }
    auto reply = client.command("STARTTLS");
    if (!reply)
        return std::unexpected(
            coded_error("connect.tls_handshake", { reply.error() }, fmt::format("TLS 握手失败：{}", reply.error())));
    // Bytes sent before the handshake would be read as if they came over TLS.
    if (client.reader().buffered() != 0) {
        std::string cause = "服务器在 STARTTLS 之后、握手之前多发了数据";
        return std::unexpected(coded_error("connect.tls_handshake", { cause }, fmt::format("TLS 握手失败：{}", cause)));
    }
    auto tls = start_tls(client.fd(), options.host, deadline, options.read_timeout);
    if (!tls)
        return std::unexpected(coded_error(
            "connect.tls_handshake", { tls.error().text }, fmt::format("TLS 握手失败：{}", tls.error().text)));
    client.replace_stream(std::move(*tls));
    return {};
}

// Brings a connected socket to a greeted client. The socket is closed on failure. No read waits past the session's
// deadline, from the handshake and the greeting on.
ErrorOr<std::unique_ptr<ImapClient>> establish_session(ImapConnectOptions const& options, int fd, Deadline deadline)
{
    bool read_failed = false;
    if (auto set = set_socket_timeouts(fd, options.connect_timeout, options.connect_timeout, &read_failed); !set) {
        ::close(fd);
        if (read_failed)
            return std::unexpected(
                coded_error("connect.read_timeout", { set.error() }, fmt::format("设置读超时失败：{}", set.error())));
        return std::unexpected(
            coded_error("connect.write_timeout", { set.error() }, fmt::format("设置写超时失败：{}", set.error())));
    }
    enable_no_delay(fd);
    std::unique_ptr<Stream> stream;
    if (options.tls) {
        auto tls = start_tls(fd, options.host, deadline, options.connect_timeout);
        if (!tls) {
            ::close(fd);
            auto const& text = tls.error().text;
            if (tls.error().init)
                return std::unexpected(
                    coded_error("connect.tls_init", { text }, fmt::format("初始化 TLS 失败：{}", text)));
            return std::unexpected(
                coded_error("connect.tls_handshake", { text }, fmt::format("TLS 握手失败：{}", text)));
        }
        stream = std::move(*tls);
    } else {
        stream = std::make_unique<SocketStream>(fd);
    }
    (void)set_socket_timeouts(fd, options.read_timeout, options.write_timeout);
    auto client = std::make_unique<ImapClient>(std::move(stream), fd);
    // The greeting, STARTTLS, the login and every command after them share the session's budget.
    client->limit_reads(options.read_timeout, deadline);
    auto raw = client->reader().read_raw();
    if (!raw) {
        auto text = client->deadline_passed() ? std::string("scan_deadline_exceeded") : raw.error();
        return std::unexpected(coded_error("connect.greeting", { text }, fmt::format("读取服务器问候失败：{}", text)));
    }
    if (!options.tls) {
        // The greeting's content is not judged, only its capability code is looked at.
        auto greeting = parse_response(*raw).value_or(Response {});
        TRY(secure_plain_connection(*client, options, greeting, deadline));
    }
    return client;
}

// What a step may wait: its own time-out, and never past the deadline (at least a millisecond).
Milliseconds until_deadline(Milliseconds step, Deadline deadline)
{
    auto left = std::chrono::ceil<Milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(Milliseconds(1), std::min(step, left));
}

ErrorOr<std::unique_ptr<ImapClient>> connect_one(
    ImapConnectOptions const& options, SocketAddress const& address, Deadline deadline)
{
    auto fd = tcp_connect(address, until_deadline(options.connect_timeout, deadline));
    if (!fd) {
        auto text = std::chrono::steady_clock::now() >= deadline ? std::string("scan_deadline_exceeded") : fd.error();
        return std::unexpected(coded_error("connect.tcp", { text }, fmt::format("TCP 连接失败：{}", text)));
    }
    return establish_session(options, *fd, deadline);
}

Net::HostResolver const& resolver_of(ImapConnectOptions const& options)
{
    return options.resolver ? *options.resolver : Net::system_resolver();
}

// Candidates alternate between the first address's family and the other one.
std::vector<Net::IpAddress> interleave_families(std::vector<Net::IpAddress> const& addresses)
{
    std::vector<Net::IpAddress> first, second, ordered;
    for (auto const& address : addresses)
        (address.family == addresses.front().family ? first : second).push_back(address);
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size())
            ordered.push_back(first[i]);
        if (i < second.size())
            ordered.push_back(second[i]);
    }
    return ordered;
}

struct AttemptChannel {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::pair<std::string, ErrorOr<std::unique_ptr<ImapClient>>>> results;
    bool closed { false };
    std::atomic<bool> stop { false };
};

ErrorOr<std::unique_ptr<ImapClient>> parallel_attempt(
    ImapConnectOptions const& options, std::vector<Net::IpAddress> const& candidates, Deadline session_deadline)
{
    auto channel = std::make_shared<AttemptChannel>();
    auto n = candidates.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto address = socket_address(candidates[i], options.port);
        auto delay = options.attempt_stagger * static_cast<int>(i);
        std::thread([channel, options, address, delay, session_deadline] {
            auto until = std::chrono::steady_clock::now() + delay;
            while (true) {
                if (channel->stop)
                    return;
                auto now = std::chrono::steady_clock::now();
                if (now >= until)
                    break;
                std::this_thread::sleep_for(
                    std::min<std::chrono::steady_clock::duration>(until - now, Milliseconds(50)));
            }
            if (channel->stop)
                return;
            auto result = connect_one(options, address, session_deadline);
            std::unique_lock lock(channel->mutex);
            if (channel->closed)
                return; // the result (and its connection) goes with this thread
            channel->results.emplace_back(address.text, std::move(result));
            channel->arrived.notify_one();
        }).detach();
    }
    auto budget = 2 * options.connect_timeout + options.read_timeout + options.attempt_stagger * static_cast<int>(n)
        + Milliseconds(1000);
    auto deadline = std::min<Deadline>(std::chrono::steady_clock::now() + budget, session_deadline);
    std::vector<std::pair<std::string, std::string>> failures;
    {
        std::unique_lock lock(channel->mutex);
        while (failures.size() < n) {
            if (!channel->arrived.wait_until(lock, deadline, [&] { return !channel->results.empty(); }))
                break;
            auto [address, result] = std::move(channel->results.front());
            channel->results.pop_front();
            if (result) {
                channel->stop = true;
                channel->closed = true;
                return std::move(*result);
            }
            failures.emplace_back(address, text_of(result.error()));
        }
        channel->stop = true;
        channel->closed = true;
    }
    auto port = std::to_string(options.port);
    auto count = std::to_string(n);
    std::string text = fmt::format("连接 {}:{} 失败：{} 个候选地址都没成功", options.host, port, n);
    for (auto const& [address, failure] : failures)
        text += fmt::format("；{} → {}", address, without_final_full_stops(failure));
    bool all_hostname = !failures.empty() && std::ranges::all_of(failures, [](auto const& entry) {
        auto lower = ascii_lower(entry.second);
        return lower.find("host name mismatch") != std::string::npos
            || lower.find("hostname mismatch") != std::string::npos;
    });
    if (all_hostname) {
        text += fmt::format("。{} "
                            "台地址全部停在「证书与主机名不符」：服务器是通的，但它出示的证书不是签给「{}"
                            "」的。最常见的原因是填了自定义域名——`imap.<你自己的域名>`通常只是一条指向供应商官方地址的 "
                            "CNAME，证书签的是官方地址。请把「服务器」改填你的邮箱供应商提供的 IMAP "
                            "服务器地址（在供应商的帮助文档或管理员后台里查）。端口 993 与密码都不用改。",
            n, options.host);
        return std::unexpected(coded_error("connect.all.hostname", { options.host, port, count }, std::move(text)));
    }
    text += "。若每个地址都停在「读取服务器问候」，常见原因是端口用错（IMAP 是 993，995/110 是 "
            "POP3）或该地址被网络阻断。";
    return std::unexpected(coded_error("connect.all.generic", { options.host, port, count }, std::move(text)));
}

ErrorOr<std::unique_ptr<ImapClient>> direct_path(ImapConnectOptions const& options, Deadline deadline)
{
    auto port = std::to_string(options.port);
    auto addresses = resolver_of(options).resolve(options.host, options.port);
    if (!addresses)
        return std::unexpected(coded_error("resolve.failed", { options.host, addresses.error() },
            fmt::format("解析服务器地址失败（{}）：{}", options.host, addresses.error())));
    if (addresses->empty())
        return std::unexpected(coded_error(
            "resolve.empty", { options.host, port }, fmt::format("{}:{} 没有解析到任何 IP", options.host, port)));
    if (addresses->size() == 1)
        return connect_one(options, socket_address(addresses->front(), options.port), deadline);
    return parallel_attempt(options, interleave_families(*addresses), deadline);
}

enum class ProxyKind {
    Socks,
    Http,
};

// The proxy path; its failure is the full text for the note.
ErrorOr<std::unique_ptr<ImapClient>> proxy_path(
    ImapConnectOptions const& options, ProxyEntry const& proxy, ProxyKind kind, Deadline deadline)
{
    auto tunnel = [&]() -> Result<int> {
        auto addresses = resolver_of(options).resolve(proxy.host, proxy.port);
        if (!addresses || addresses->empty())
            return fail("代理地址解析不出任何 IP");
        auto fd = TRY(tcp_connect(
            socket_address(addresses->front(), proxy.port), until_deadline(options.connect_timeout, deadline)));
        auto step = until_deadline(options.connect_timeout, deadline);
        if (auto set = set_socket_timeouts(fd, step, step); !set) {
            ::close(fd);
            return fail(set.error());
        }
        enable_no_delay(fd);
        SocketStream stream(fd);
        auto done = kind == ProxyKind::Socks ? socks5_tunnel(stream, options.host, options.port)
                                             : http_connect_tunnel(stream, options.host, options.port);
        if (!done) {
            ::close(fd);
            return fail(done.error());
        }
        return fd;
    }();
    if (!tunnel)
        return std::unexpected(
            coded_error("connect.proxy", { tunnel.error() }, fmt::format("建立代理隧道失败：{}", tunnel.error())));
    return establish_session(options, *tunnel, deadline);
}

std::optional<std::string> process_environment(char const* name)
{
    if (char const* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

std::string hex_byte(unsigned char byte)
{
    return fmt::format("0x{:02x}", byte);
}

Result<void> read_exact(Stream& stream, char* buffer, std::size_t size)
{
    while (size > 0) {
        auto received = TRY(stream.read_some(buffer, size));
        if (received == 0)
            return fail("代理意外关闭了连接（unexpected end of file）");
        buffer += received;
        size -= received;
    }
    return {};
}

// "scheme://user:pass@host:port/path" read into an entry; the credentials are not used.
std::optional<ProxyEntry> proxy_entry_from_url(std::string_view url, bool socks)
{
    url = trim_white_space(url);
    std::string_view scheme;
    if (auto separator = url.find("://"); separator != std::string_view::npos) {
        scheme = url.substr(0, separator);
        url.remove_prefix(separator + 3);
    }
    auto lower_scheme = ascii_lower(scheme);
    if (socks ? (lower_scheme != "socks5" && lower_scheme != "socks5h")
              : (!lower_scheme.empty() && lower_scheme != "http" && lower_scheme != "https"))
        return std::nullopt;
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos)
        url.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port_text;
    if (url.starts_with('[')) {
        auto close = url.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = url.substr(1, close - 1);
        auto after = url.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port_text = after.substr(1);
        }
    } else {
        auto colon = url.find(':');
        host = url.substr(0, colon);
        if (colon != std::string_view::npos)
            port_text = url.substr(colon + 1);
    }
    if (host.empty())
        return std::nullopt;
    std::uint32_t port = socks ? 1080 : 80;
    if (!port_text.empty()) {
        if (port_text.size() > 5 || !std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        port = static_cast<std::uint32_t>(std::stoul(std::string(port_text)));
        if (port > 65535)
            return std::nullopt;
    }
    return ProxyEntry { std::string(host), static_cast<std::uint16_t>(port) };
}

} // namespace

std::optional<SystemProxy> read_system_proxy(EnvironmentLookup const& environment)
{
    auto variable = [&](char const* lower, char const* upper) -> std::optional<std::string> {
        for (char const* name : { lower, upper }) {
            auto value = environment(name);
            if (value && !trim_white_space(*value).empty())
                return value;
        }
        return std::nullopt;
    };
    SystemProxy proxy;
    if (auto all = variable("all_proxy", "ALL_PROXY"))
        proxy.socks = proxy_entry_from_url(*all, true);
    if (auto https = variable("https_proxy", "HTTPS_PROXY"))
        proxy.https = proxy_entry_from_url(*https, false);
    if (auto http = variable("http_proxy", "HTTP_PROXY"))
        proxy.http = proxy_entry_from_url(*http, false);
    if (auto no_proxy = variable("no_proxy", "NO_PROXY")) {
        std::string_view rest = *no_proxy;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto entry = trim_white_space(rest.substr(0, comma));
            if (!entry.empty())
                proxy.exceptions.emplace_back(entry);
            rest = comma == std::string_view::npos ? std::string_view {} : rest.substr(comma + 1);
        }
    }
    if (!proxy.socks && !proxy.https && !proxy.http)
        return std::nullopt;
    return proxy;
}

bool proxy_bypassed(SystemProxy const& proxy, std::string_view host)
{
    auto strip_brackets = [](std::string_view text) {
        text = trim_white_space(text);
        while (text.starts_with('['))
            text.remove_prefix(1);
        while (text.ends_with(']'))
            text.remove_suffix(1);
        return ascii_lower(text);
    };
    auto key = strip_brackets(host);
    if (key.empty())
        return true;
    if (proxy.exclude_simple_hostnames && key.find('.') == std::string::npos)
        return true;
    auto covers = [&](std::string_view suffix) {
        return key == suffix
            || (key.size() > suffix.size() && key.ends_with(suffix) && key[key.size() - suffix.size() - 1] == '.');
    };
    for (auto const& raw : proxy.exceptions) {
        auto entry = strip_brackets(raw);
        if (entry.empty() || entry == "<local>")
            continue;
        if (entry == "*")
            return true;
        if (entry.find('/') != std::string::npos)
            continue;
        std::string_view suffix = entry;
        if (suffix.starts_with("*."))
            suffix.remove_prefix(2);
        else if (suffix.starts_with('.'))
            suffix.remove_prefix(1);
        // A plain entry covers its subdomains as well, as libcurl reads the same variable.
        if (!suffix.empty() && covers(suffix))
            return true;
    }
    return false;
}

Result<void> socks5_tunnel(Stream& stream, std::string_view host, std::uint16_t port)
{
    TRY(stream.write_all(std::string_view("\x05\x01\x00", 3)));
    unsigned char greeting[2];
    TRY(read_exact(stream, reinterpret_cast<char*>(greeting), 2));
    if (greeting[0] != 5)
        return fail(fmt::format("代理不是 SOCKS5（版本字节 {}）", hex_byte(greeting[0])));
    if (greeting[1] != 0)
        return fail(fmt::format("代理要求认证（方法 {}），本应用只支持免认证代理", hex_byte(greeting[1])));
    if (host.size() >= 256)
        return fail("主机名超过 SOCKS5 域名长度上限（255）");
    std::string request("\x05\x01\x00\x03", 4);
    request.push_back(static_cast<char>(host.size()));
    request.append(host);
    request.push_back(static_cast<char>(port >> 8));
    request.push_back(static_cast<char>(port & 0xff));
    TRY(stream.write_all(request));
    unsigned char reply[4];
    TRY(read_exact(stream, reinterpret_cast<char*>(reply), 4));
    if (reply[0] != 5)
        return fail("SOCKS5 应答版本不对");
    if (reply[1] != 0) {
        static constexpr std::string_view meanings[] = { "", "代理内部错误", "被规则禁止", "网络不可达", "主机不可达",
            "连接被拒绝", "TTL 过期", "不支持该命令", "不支持该地址类型" };
        auto meaning = reply[1] < std::size(meanings) ? meanings[reply[1]] : std::string_view("未定义");
        return fail(fmt::format("代理拒绝转发（REP={}：{}）", hex_byte(reply[1]), meaning));
    }
    std::size_t remaining = 0;
    if (reply[3] == 1) {
        remaining = 6;
    } else if (reply[3] == 3) {
        unsigned char length;
        TRY(read_exact(stream, reinterpret_cast<char*>(&length), 1));
        remaining = length + 2u;
    } else if (reply[3] == 4) {
        remaining = 18;
    } else {
        return fail(fmt::format("SOCKS5 应答地址类型未知（ATYP={}）", hex_byte(reply[3])));
    }
    char bound[257];
    TRY(read_exact(stream, bound, remaining));
    return {};
}

Result<void> http_connect_tunnel(Stream& stream, std::string_view host, std::uint16_t port)
{
    auto authority = fmt::format("{}:{}", host, port);
    TRY(stream.write_all(
        fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Connection: keep-alive\r\n\r\n", authority, authority)));
    // One byte at a time: whatever follows the blank line belongs to the server behind the proxy.
    std::string reply;
    while (!reply.ends_with("\r\n\r\n")) {
        if (reply.size() >= 8192)
            return fail("代理的 CONNECT 应答超过 8KB 仍未见空行");
        char byte;
        TRY(read_exact(stream, &byte, 1));
        reply.push_back(byte);
    }
    auto text = utf8_lossy(reply);
    auto line = trim_white_space(std::string_view(text).substr(0, text.find('\n')));
    std::string_view rest = line;
    auto first_end = rest.find_first_of(" \t");
    std::string_view second;
    if (first_end != std::string_view::npos) {
        rest = trim_white_space(rest.substr(first_end));
        second = rest.substr(0, rest.find_first_of(" \t"));
    }
    if (second != "200")
        return fail(fmt::format("代理拒绝 CONNECT：{}", line.empty() ? std::string_view("空应答") : line));
    return {};
}

ImapClient::ImapClient(std::unique_ptr<Stream> stream, int fd)
    : m_stream(std::move(stream))
    , m_fd(fd)
    , m_reader(*m_stream)
{
}

ImapClient::~ImapClient()
{
    close();
}

void ImapClient::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_stream.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void ImapClient::replace_stream(std::unique_ptr<Stream> stream)
{
    m_stream = std::move(stream);
    m_reader.set_stream(*m_stream);
    // The handshake set the socket's read time-out on its own: the next read sets it again.
    m_read_wait = Milliseconds(-1);
}

std::string ImapClient::next_tag()
{
    return fmt::format("A{}", ++m_tag);
}

Result<void> ImapClient::keep_aside(Response response)
{
    if (m_unsolicited.size() >= 1000) {
        m_unsolicited_bytes -= m_unsolicited.front().footprint();
        m_unsolicited.erase(m_unsolicited.begin());
    }
    m_unsolicited_bytes += response.footprint();
    m_unsolicited.push_back(std::move(response));
    if (m_unsolicited_bytes > MAX_KEPT_ASIDE_BYTES) {
        close();
        return fail(fmt::format("服务器主动推送的响应合计超过 {} MiB 上限", MAX_KEPT_ASIDE_BYTES / (1024 * 1024)));
    }
    return {};
}

void ImapClient::limit_reads(Milliseconds read_timeout, std::chrono::steady_clock::time_point deadline)
{
    m_read_timeout = read_timeout;
    m_deadline = deadline;
    m_reader.set_before_read([this, read_timeout, deadline]() -> Result<void> {
        // Rounded up, so that a wait the budget cuts short ends at the deadline, not a fraction before it.
        auto left = std::chrono::ceil<Milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= Milliseconds(0))
            return fail("scan_deadline_exceeded");
        auto wait = std::min(read_timeout, left);
        if (wait != m_read_wait) {
            TRY(set_socket_timeouts(m_fd, wait, std::nullopt));
            m_read_wait = wait;
        }
        return {};
    });
}

Result<ImapClient::Reply> ImapClient::command(std::string_view command)
{
    auto tag = TRY(send(command));
    return receive(tag);
}

Result<std::string> ImapClient::send(std::string_view command)
{
    if (m_closed)
        return fail(std::string(CONNECTION_LOST));
    if (auto bad = command.find_first_of("\r\n"); bad != std::string_view::npos)
        return fail(fmt::format("Invalid character in input: {}", command[bad]));
    auto tag = next_tag();
    if (auto sent = m_stream->write_all(fmt::format("{} {}\r\n", tag, command)); !sent) {
        close();
        return fail(sent.error());
    }
    return tag;
}

Result<ImapClient::Reply> ImapClient::receive(std::string_view tag)
{
    if (m_closed)
        return fail(std::string(CONNECTION_LOST));
    Reply reply;
    std::size_t reply_bytes = 0;
    while (true) {
        auto raw = m_reader.read_parts();
        if (!raw) {
            close();
            if (deadline_passed())
                return fail("scan_deadline_exceeded");
            return fail(raw.error());
        }
        auto response = parse_response(std::move(*raw));
        if (!response) {
            close();
            return fail(fmt::format("无法解析服务器响应：{}", response.error()));
        }
        if (response->kind == Response::Kind::Tagged) {
            if (response->tag != tag)
                continue;
            if (response->keyword == "NO")
                return fail(fmt::format("No Response: {}", response->text));
            if (response->keyword == "BAD")
                return fail(fmt::format("Bad Response: {}", response->text));
            reply.tagged = std::move(*response);
            return reply;
        }
        if (response->kind == Response::Kind::Untagged) {
            reply_bytes += response->footprint();
            if (reply_bytes > MAX_REPLY_BYTES) {
                close();
                return fail(fmt::format("服务器对一条命令的回应合计超过 {} MiB 上限", MAX_REPLY_BYTES / (1024 * 1024)));
            }
            reply.untagged.push_back(std::move(*response));
        }
    }
}

bool ImapClient::deadline_passed() const
{
    return m_deadline && std::chrono::steady_clock::now() >= *m_deadline;
}

void ImapClient::command_ignoring_failure(std::string_view text, Milliseconds limit)
{
    if (!m_deadline) {
        (void)command(text);
        return;
    }
    auto read_timeout = m_read_timeout;
    auto deadline = *m_deadline;
    limit_reads(std::min(read_timeout, limit), std::min(deadline, std::chrono::steady_clock::now() + limit));
    (void)command(text);
    limit_reads(read_timeout, deadline);
}

ErrorOr<std::unique_ptr<ImapClient>> imap_open_connection(ImapConnectOptions const& options, Deadline deadline)
{
    std::vector<std::string> notes;
    auto proxy = read_system_proxy(options.environment ? options.environment : EnvironmentLookup(process_environment));
    if (proxy && !proxy_bypassed(*proxy, options.host)) {
        std::optional<std::pair<ProxyEntry, ProxyKind>> chosen;
        if (proxy->socks)
            chosen.emplace(*proxy->socks, ProxyKind::Socks);
        else if (proxy->https)
            chosen.emplace(*proxy->https, ProxyKind::Http);
        else if (proxy->http)
            chosen.emplace(*proxy->http, ProxyKind::Http);
        if (chosen) {
            auto [entry, kind] = *chosen;
            auto client = proxy_path(options, entry, kind, deadline);
            if (client)
                return client;
            auto url = fmt::format("{}://{}:{}", kind == ProxyKind::Socks ? "socks5" : "http", entry.host, entry.port);
            notes.push_back(fmt::format("经代理 {}：{}", url, text_of(client.error())));
        }
    }
    auto client = direct_path(options, deadline);
    if (client || notes.empty() || client.error().kind() != Error::Kind::Message)
        return client;
    std::string joined;
    for (auto const& note : notes)
        joined += (joined.empty() ? "" : "；") + note;
    return std::unexpected(Error::message(fmt::format("{}（{}）", client.error().text(), joined)));
}

} // namespace Quill::Imap
