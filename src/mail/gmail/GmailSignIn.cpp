/*
 * Signs a Gmail account in through the system browser and records it in the database. The flow
 * opens a loopback listener, sends the browser to Google with a fresh state and PKCE challenge,
 * and waits until a callback brings a code or an error. It trades the code for tokens, stores
 * them, asks Gmail for the address, and only then writes the connector row and the mailbox. The
 * order matters: the listener must exist before the URL that names its port, and the tokens must
 * be stored before the profile request, which loads its session from the store.
 */
#include "mail/gmail/GmailSignIn.h"

#include "common/Crypto.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "common/Uuid.h"
#include "mail/Account.h"
#include "mail/gmail/GmailSource.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Quill::Gmail {

namespace {

std::string system_error_text(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// A socket closed when dropped.
class Socket {
public:
    // Takes over the descriptor. A negative one, as from a failed call, is allowed: callers test
    // fd() and the destructor leaves it alone.
    explicit Socket(int fd)
        : m_fd(fd)
    {
    }
    // Leaves -1 behind so that only the new owner closes the descriptor. Declaring this also rules
    // out copies, which would close it twice.
    Socket(Socket&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Socket& operator=(Socket&&) = delete;
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

struct Listener {
    Socket socket;
    std::uint16_t port { 0 };
};

// 127.0.0.1 with a port the system chooses.
ErrorOr<Listener> open_loopback_listener()
{
    // Takes errno as an argument, so the value is saved before the socket's destructor calls
    // close, which may change it.
    auto refused = [](int error) {
        return std::unexpected(Error::message("无法在本机开授权回调端口：" + system_error_text(error)));
    };
    // Close-on-exec keeps the listener from being inherited by programs this process starts.
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0)
        return refused(errno);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // Binds to the loopback address only, so other machines cannot connect. Port 0 asks the system
    // for a free one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return refused(errno);
    // From here the kernel queues connections, so a callback that comes before the first accept is
    // not lost.
    if (::listen(socket.fd(), 16) != 0)
        return refused(errno);
    socklen_t length = sizeof address;
    // Overwrites `address` with the bound one, the only way to learn which port was chosen. It is
    // in network byte order until ntohs converts it.
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(Error::message("读不出回调端口：" + system_error_text(errno)));
    return Listener { std::move(socket), ntohs(address.sin_port) };
}

// The request of one browser connection, byte by byte until its head ends, the limit, the peer's close or a failed
// read (what was read counts).
std::string read_browser_request(int fd, std::chrono::milliseconds read_timeout)
{
    // Splits the milliseconds into whole seconds and the rest in microseconds: 1500 ms becomes 1 s
    // and 500000 µs. The timeout applies to each recv, and a value of zero would mean waiting
    // without end.
    timeval timeout {};
    timeout.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    // The blank line has to end the read, because a browser keeps the connection open while it
    // waits for the answer and no end of stream would come.
    while (request.size() < OAUTH_REQUEST_LIMIT && !request.ends_with("\r\n\r\n")) {
        char byte;
        auto got = ::recv(fd, &byte, 1, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Covers the peer's close (0) and errors, among them the receive timeout. What has arrived
        // so far is still returned and parsed.
        if (got <= 0)
            break;
        request += byte;
    }
    return request;
}

void write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the process. One send may take only part of the data, so the loop
        // drops what was sent and goes on.
        auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return; // the browser went away; nothing to tell it
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

Error coded(std::string_view code, std::initializer_list<std::string_view> params, std::string text)
{
    return Error::message(ui_error_string(code, params, std::move(text)));
}

} // namespace

// Both halves must be non-blank after trimming, or there is no registration at all. This keeps a
// caller from pairing an id from one source with a secret from another.
std::optional<ClientRegistration> gmail_client_from_request(std::string_view id, std::string_view secret)
{
    auto trimmed_id = trim_white_space(id);
    auto trimmed_secret = trim_white_space(secret);
    if (trimmed_id.empty() || trimmed_secret.empty())
        return std::nullopt;
    return ClientRegistration { std::string(trimmed_id), std::string(trimmed_secret) };
}

#ifndef QUILL_GMAIL_CLIENT_ID
#    define QUILL_GMAIL_CLIENT_ID ""
#endif
#ifndef QUILL_GMAIL_CLIENT_SECRET
#    define QUILL_GMAIL_CLIENT_SECRET ""
#endif

std::optional<ClientRegistration> builtin_gmail_client()
{
    return gmail_client_from_request(QUILL_GMAIL_CLIENT_ID, QUILL_GMAIL_CLIENT_SECRET);
}

Result<Pkce> make_pkce()
{
    std::string bytes;
    // Each UUID gives 32 hex digits, so 16 bytes, and two of them make 32 bytes. Unpadded
    // base64url turns these into a verifier of 43 characters, the shortest length PKCE allows.
    for (int i = 0; i < 2; ++i) {
        auto uuid = uuid_v4();
        std::erase(uuid, '-');
        if (uuid.size() != 32)
            return fail("UUID 格式不对");
        // Each pair of hex digits becomes one byte: "a3" is 163.
        for (std::size_t at = 0; at < uuid.size(); at += 2)
            bytes += static_cast<char>(std::stoi(uuid.substr(at, 2), nullptr, 16));
    }
    Pkce pkce;
    pkce.verifier = base64url_encode_unpadded(bytes);
    // The hash covers the verifier's text, not the raw bytes behind it, because the server hashes
    // the string it is sent. The 32-byte digest also encodes to 43 characters.
    auto digest = sha256(pkce.verifier);
    pkce.challenge
        = base64url_encode_unpadded(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
    return pkce;
}

// Only the challenge goes into the URL; the verifier stays here until the code exchange. Offline
// access asks Google for a refresh token, and the consent prompt makes it issue one again for an
// account that has agreed before.
std::string gmail_authorization_url(GoogleEndpoints const& endpoints, std::string_view client_id,
    std::string_view redirect_uri, std::string_view code_challenge, std::string_view state)
{
    return endpoints.auth_endpoint + "?"
        + form_body({
            { "client_id", std::string(client_id) },
            { "redirect_uri", std::string(redirect_uri) },
            { "response_type", "code" },
            { "scope", endpoints.readonly_scope },
            { "code_challenge", std::string(code_challenge) },
            { "code_challenge_method", "S256" },
            { "state", std::string(state) },
            { "access_type", "offline" },
            { "prompt", "consent" },
        });
}

// Sorts one browser request into three outcomes, each with the page to show and, except for
// KeepWaiting, a text for the caller: the code or the error. An `error` parameter is looked at
// first, then a code with its state. Anything else, such as a request for /favicon.ico, keeps the
// wait going.
RedirectOutcome read_redirect_request(std::string_view request, std::string_view state)
{
    using Kind = RedirectOutcome::Kind;
    // For "GET /?code=abc&state=xyz HTTP/1.1" the second word is the target
    // "/?code=abc&state=xyz". A line with fewer than two words counts as "/", which has no query
    // and so keeps the wait going.
    auto first_line = request.substr(0, request.find_first_of("\r\n"));
    auto words = split_white_space(first_line);
    std::string target = words.size() >= 2 ? std::string(words[1]) : std::string("/");
    auto url = Url::parse("http://127.0.0.1" + target);
    if (!url)
        return { Kind::KeepWaiting, "无从解析这个回调", {} };

    std::optional<std::string> code;
    std::optional<std::string> returned_state;
    std::optional<std::string> error;
    // When a parameter is repeated, its last value wins.
    for (auto& [name, value] : form_urldecode_pairs(url->query().value_or(""))) {
        if (name == "code")
            code = std::move(value);
        else if (name == "state")
            returned_state = std::move(value);
        else if (name == "error")
            error = std::move(value);
    }
    if (error)
        return { Kind::Failure, "Google 没有给出授权，可以回到应用重试。",
            fmt::format("Google 拒绝了这次授权（{}）：{}", *error, gmail_oauth_error_text(*error)) };
    if (code) {
        // The state ties the callback to this sign-in. A missing or different one ends the attempt
        // and the code is dropped.
        if (!returned_state || *returned_state != state)
            return { Kind::Failure, "这个回调不属于本次授权。",
                "授权回调的 state 与本次请求不匹配，已丢弃。请重新点「用 Google 登录」。" };
        return { Kind::Code, "授权成功，可以关掉这个标签页，回到应用继续。", std::move(*code) };
    }
    return { Kind::KeepWaiting, "可以关掉这个标签页了。", {} };
}

// The text goes into the HTML unescaped, so it must be fixed text like the pages above, which
// leave Google's error code to the caller's text. The page is built first because Content-Length
// needs its size in bytes, and a Chinese character takes three in UTF-8.
std::string oauth_redirect_page(std::string_view text)
{
    auto page = fmt::format("<!doctype html><meta charset=\"utf-8\"><title>velmorune</title><body "
                            "style=\"font:16px/1.6 -apple-system,sans-serif;margin:12vh "
                            "auto;max-width:34em;text-align:center;color:#222\"><p>{}</p></body>",
        text);
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
        page.size(), page);
}

ErrorOr<std::string> gmail_oauth_wait(int listener, std::string_view state, OAuthWaitTimings const& timings)
{
    // A steady clock keeps changes of the system time from shortening or stretching the wait.
    auto deadline = std::chrono::steady_clock::now() + timings.limit;
    int flags = ::fcntl(listener, F_GETFL);
    // With a blocking listener, accept would sleep until a browser connects and the deadline would
    // never be checked.
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(Error::message("无法设置回调监听为非阻塞：" + system_error_text(errno)));
    while (true) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(Error::message("等待 Google 授权超时（3 分钟）。请重新点「用 Google 登录」。"));
        // The accepted socket is not asked to be non-blocking, so reads on it wait up to
        // timings.read. It closes at the end of each round, which also ends the answer for the
        // browser.
        Socket connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.fd() < 0) {
            if (errno == EINTR)
                continue;
            // No connection is queued yet: sleep for one poll interval, then check the deadline
            // again.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                std::this_thread::sleep_for(timings.poll);
                continue;
            }
            return std::unexpected(Error::message("接收授权回调失败：" + system_error_text(errno)));
        }
        auto outcome = read_redirect_request(read_browser_request(connection.fd(), timings.read), state);
        // The page goes out before the outcome is acted on, so the browser gets its answer for a
        // failure too.
        write_all(connection.fd(), oauth_redirect_page(outcome.page));
        switch (outcome.kind) {
        case RedirectOutcome::Kind::KeepWaiting:
            // Continues the outer loop, not the switch, and so waits for the next connection under
            // the same deadline.
            continue;
        case RedirectOutcome::Kind::Code:
            return std::move(outcome.text);
        case RedirectOutcome::Kind::Failure:
            return std::unexpected(Error::message(std::move(outcome.text)));
        }
    }
}

// Takes the result of loading the session as it is, so a failed load and a failed request reach
// the caller as one kind of error. An answer without a string "emailAddress" gives an empty
// string, which the caller must test separately.
ErrorOr<std::string> gmail_profile(ErrorOr<GmailSession> session)
{
    if (!session)
        return std::unexpected(std::move(session).error());
    auto answer = TRY(gmail_api_get(*session, session->endpoints.api_base + "/users/me/profile", "读取账号信息"));
    if (!answer.is_object())
        return std::string();
    auto address = answer.find("emailAddress");
    if (address == answer.end() || !address->is_string())
        return std::string();
    return address->get<std::string>();
}

ErrorOr<void> gmail_connector_upsert(Connection const& connection, std::string_view id, std::string_view display_name,
    std::string_view address, std::string_view mailbox, std::int64_t now)
{
    TRY(validate_account_id(id));
    auto trimmed = trim_white_space(address);
    if (trimmed.empty())
        return std::unexpected(coded("mail.noGmailAddress", {}, "Gmail 地址不能为空"));
    auto host = gmail_api_host_name(google_endpoints());
    AccountConfig config {
        .host = host,
        .port = 443,
        .tls = true,
        .username = std::string(trimmed),
        .mailbox = std::string(trim_white_space(mailbox)),
    };
    // An id that already exists is updated in place: name, configuration and backend change, while
    // created_at, enabled and visibility_mode keep their values. COALESCE keeps a secret reference
    // the row already has and fills in the new one only where it was null.
    TRY(connection.execute(
        "INSERT INTO connector (id, kind, display_name, visibility_mode,\n"
        "                                config_json, secret_ref, enabled, created_at, mail_backend)\n"
        "         VALUES (?1, 'imap', ?2, 'global', ?3, ?4, 1, ?5, 'gmail')\n"
        "         ON CONFLICT(id) DO UPDATE SET\n"
        "           display_name = excluded.display_name,\n"
        "           config_json  = excluded.config_json,\n"
        "           secret_ref   = COALESCE(connector.secret_ref, excluded.secret_ref),\n"
        "           mail_backend = 'gmail'",
        id, display_name, account_config_to_json(config), gmail_auth_key(id), now));
    // A Gmail account added again wins over an earlier deletion on every device.
    TRY(mail_tombstone_touch(connection, trimmed, host, now));
    return {};
}

ErrorOr<std::uint32_t> gmail_onboard(DbHandle const& handle, std::string_view id, std::string_view mailbox)
{
    // The listing is discarded: it numbered every message, and the first scan lists again.
    TRY(gmail_list_messages(handle, id, mailbox));
    // Opened after the listing, so no connection is held during the network calls. A failed
    // listing returns earlier and leaves no mailbox row.
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    TRY(mail_mailbox_insert(connection, id, mailbox, GMAIL_UID_VALIDITY));
    return GMAIL_UID_VALIDITY;
}

ErrorOr<SignInResult> gmail_authorize_flow(
    GmailAuthRequest const& request, DbHandle const& handle, Platform::Opener& opener, SignInOptions const& options)
{
    // An id no account row can carry is refused before anything is stored under it.
    TRY(validate_account_id(request.id));
    auto stored = TRY(gmail_auth_read(request.id));
    auto registration = gmail_client_from_request(request.client_id, request.client_secret);
    // Registrations are tried in order: the request, the stored credentials, then the built-in
    // one. Each is taken as a whole, so a request with an id but a blank secret falls through to
    // the stored pair.
    if (!registration && stored)
        registration = gmail_client_from_request(stored->client_id, stored->client_secret);
    if (!registration)
        registration = options.builtin;
    if (!registration)
        return std::unexpected(
            Error::message("还需要「OAuth 客户端 ID」和「客户端密钥」：在 Google Cloud 里建一个「桌面应用」"
                           "类型的 OAuth 客户端，把两项填进来。"));

    // One snapshot serves both the authorization URL and the token request, so the two go to the
    // same set of endpoints.
    auto endpoints = google_endpoints();
    std::string code;
    std::string redirect_uri;
    std::string verifier;
    {
        auto listener = TRY(open_loopback_listener());
        redirect_uri = fmt::format("http://127.0.0.1:{}", listener.port);
        auto state = uuid_v4();
        auto pkce = TRY(make_pkce());
        verifier = pkce.verifier;
        auto url = gmail_authorization_url(endpoints, registration->id, redirect_uri, pkce.challenge, state);
        // The error carries the URL, so the user can open it by hand.
        if (auto opened = opener.open_url(url); !opened)
            return std::unexpected(coded("mail.oauth.open_browser", { opened.error(), url },
                fmt::format("打不开系统浏览器（{}）。可以手动复制这个地址访问：{}", opened.error(), url)));
        code = TRY(gmail_oauth_wait(listener.socket.fd(), state, options.timings));
    } // the listener closes here, whatever the wait gave

    auto clients = Net::build_http_clients(options.clients);
    if (!clients) {
        auto description = Net::error_chain_text(clients.error());
        return std::unexpected(coded("mail.oauth.client", { description }, "创建 HTTPS 客户端失败：" + description));
    }
    auto auth = TRY(gmail_exchange_code(
        *clients, endpoints.token_endpoint, registration->id, registration->secret, code, verifier, redirect_uri));
    // Must run before the save, which would otherwise replace the stored refresh token that this
    // step reads.
    auth = TRY(gmail_keep_refresh_token(request.id, std::move(auth)));
    TRY(gmail_auth_save(request.id, auth));

    auto address = gmail_profile(gmail_auth_load(request.id));
    // Without a confirmed address the sign-in does not count, so the credentials just stored are
    // removed. The result of the removal is ignored so that the profile failure is the one
    // reported.
    if (!address) {
        (void)gmail_delete_auth(request.id);
        auto failure = address.error().to_string();
        return std::unexpected(
            coded("mail.oauth.profile", { failure }, "授权拿到了令牌，但读取账号信息失败：" + failure));
    }
    if (address->empty()) {
        (void)gmail_delete_auth(request.id);
        return std::unexpected(coded("mail.oauth.no_address", {}, "Google 没有返回账号地址，授权未完成。"));
    }

    // An absent, null or blank mailbox becomes "INBOX"; " Work " becomes "Work".
    std::string mailbox = request.mailbox ? std::string(trim_white_space(*request.mailbox)) : std::string();
    if (mailbox.empty())
        mailbox = "INBOX";
    {
        // The inner scope closes this connection before gmail_onboard does its network listing and
        // opens its own.
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        TRY(gmail_connector_upsert(connection, request.id, request.display_name, *address, mailbox));
    }
    auto uid_validity = TRY(gmail_onboard(handle, request.id, mailbox));
    return SignInResult { std::move(*address), uid_validity };
}

} // namespace Quill::Gmail
