#pragma once

// Opening the connection to an account's IMAP server up to its greeting: directly or through the proxy taken from
// the environment, over implicit TLS or plain TCP upgraded with STARTTLS, over every address of the host in
// staggered parallel attempts. Every failure is a coded UI error string explaining the likely cause.

#include "common/Error.h"
#include "common/Result.h"
#include "mail/imap/ImapResponse.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Net {
class HostResolver;
}

namespace Quill::Imap {

using Milliseconds = std::chrono::milliseconds;

// What every IMAP caller passes. The four durations are always the defaults outside tests.
struct ImapConnectOptions {
    std::string host; // used unchanged for resolution, the proxy request, SNI and the certificate check
    std::string username;
    std::string password;
    std::string mailbox;
    // TCP connect (direct and proxy), and socket reads and writes until the TLS handshake ends.
    Milliseconds connect_timeout { 15'000 };
    Milliseconds read_timeout { 60'000 }; // every read from the greeting on
    Milliseconds write_timeout { 30'000 }; // every write from the greeting on
    Milliseconds session_timeout { 600'000 }; // budget of one session, from the start of the connect
    // LOGOUT's wait for its reply, within the session's budget. Its failure is ignored, so a server that never
    // answers it holds the caller (and what the caller holds) this long at most.
    Milliseconds logout_timeout { 3'000 };
    std::uint16_t port { 993 };
    // true: TLS from the first byte. false: plain TCP, upgraded with STARTTLS before LOGIN when the server offers
    // it; a server that does not is refused unless the host is on this machine or the local network.
    bool tls { true };
    // Default (null): the system resolver. Tests hand in a table.
    Net::HostResolver const* resolver { nullptr };
    // Default (null): the proxy variables of the environment. Tests hand in their own lookup.
    std::function<std::optional<std::string>(char const*)> environment;
    // Gap between the starts of the parallel attempts.
    Milliseconds attempt_stagger { 250 };
};

// The mail failure form: the message error holding the UI error string of "mail." + code.
Error coded_error(std::string_view code, std::initializer_list<std::string_view> params, std::string text);

using Deadline = std::chrono::steady_clock::time_point;
// Succeeds while the monotonic clock is before the deadline; at or after it, the plain "scan_deadline_exceeded".
ErrorOr<void> scan_deadline_exceeded(Deadline deadline, Deadline now = std::chrono::steady_clock::now());

struct ProxyEntry {
    std::string host;
    std::uint16_t port { 0 };
    bool operator==(ProxyEntry const&) const = default;
};

struct SystemProxy {
    std::vector<std::string> exceptions;
    std::optional<ProxyEntry> socks;
    std::optional<ProxyEntry> https;
    std::optional<ProxyEntry> http;
    bool exclude_simple_hostnames { false };
};

using EnvironmentLookup = std::function<std::optional<std::string>(char const*)>;

// The proxy variables: ALL_PROXY with a socks5:// or socks5h:// address, HTTPS_PROXY, HTTP_PROXY and NO_PROXY,
// each in lower or upper case (lower case first). Nothing when no entry could be read.
std::optional<SystemProxy> read_system_proxy(EnvironmentLookup const& environment);

// Whether the host goes direct: empty, a simple name when asked, "*", an exact entry, or a suffix entry ("*.x",
// ".x" or "x") matching the host or its subdomains. Entries with "/" (address ranges) are skipped.
bool proxy_bypassed(SystemProxy const& proxy, std::string_view host);

// Tunnels over a connected proxy socket; the target name goes to the proxy unresolved.
Result<void> socks5_tunnel(Stream& stream, std::string_view host, std::uint16_t port);
Result<void> http_connect_tunnel(Stream& stream, std::string_view host, std::uint16_t port);

// The untagged responses gathered for one command, in memory (see Response::footprint): a server that answers with
// endless data fails the command instead of filling memory.
inline constexpr std::size_t MAX_REPLY_BYTES = 256 * 1024 * 1024;
// The responses kept aside over the whole connection, in memory.
inline constexpr std::size_t MAX_KEPT_ASIDE_BYTES = 16 * 1024 * 1024;

// A greeted connection: the stream, its 8 KiB reader, the tag counter and what the server left unasked.
class ImapClient {
public:
    ImapClient(std::unique_ptr<Stream> stream, int fd);
    ~ImapClient();
    ImapClient(ImapClient const&) = delete;
    ImapClient& operator=(ImapClient const&) = delete;

    struct Reply {
        std::vector<Response> untagged;
        Response tagged;
    };

    // Sends "<tag> <command>" and reads to its tagged reply. A NO or BAD reply fails with "No Response: " or
    // "Bad Response: " and the server's text (its bracketed code kept); a closed connection with "Connection
    // Lost". A reply the reader refuses (a cap passed, an unreadable line) closes the connection.
    Result<Reply> command(std::string_view command);
    // The two halves of `command`, for a caller that sends its next command before it reads the reply to the
    // previous one: `send` answers the tag it used, `receive` reads up to that tag's reply and fails as `command`
    // does. Tagged replies to other tags met on the way are skipped.
    Result<std::string> send(std::string_view command);
    Result<Reply> receive(std::string_view tag);
    // The same, for a command whose failure does not matter (LOGOUT), with its reads ending `limit` from now at the
    // latest.
    void command_ignoring_failure(std::string_view command, Milliseconds limit);

    // Untagged responses that belonged to no command (EXISTS, EXPUNGE, flag updates of other messages), newest
    // last, at most the newest 1000. Past MAX_KEPT_ASIDE_BYTES the connection is closed and the caller's command
    // fails.
    std::vector<Response> const& unsolicited() const { return m_unsolicited; }
    Result<void> keep_aside(Response response);

    // From now on each read waits at most `read_timeout`, and never past `deadline`: a server that trickles bytes
    // cannot hold a command beyond the session's budget. A read at or past the deadline fails with
    // "scan_deadline_exceeded" and closes the connection.
    void limit_reads(Milliseconds read_timeout, std::chrono::steady_clock::time_point deadline);
    // Whether the deadline set by limit_reads has passed: a read that failed then was ended by the budget, whatever
    // the socket said, and reports "scan_deadline_exceeded".
    bool deadline_passed() const;

    bool is_closed() const { return m_closed; }
    void close();

    ResponseReader& reader() { return m_reader; }
    Stream& stream() { return *m_stream; }
    int fd() const { return m_fd; }
    // Replaces the stream after STARTTLS.
    void replace_stream(std::unique_ptr<Stream> stream);
    std::string next_tag();

private:
    std::unique_ptr<Stream> m_stream;
    int m_fd { -1 };
    ResponseReader m_reader;
    std::uint32_t m_tag { 0 };
    std::vector<Response> m_unsolicited;
    std::size_t m_unsolicited_bytes { 0 };
    Milliseconds m_read_wait { -1 }; // the read time-out last set on the socket by limit_reads
    Milliseconds m_read_timeout { -1 };
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    bool m_closed { false };
};

// The connect: the proxy path at most once, then the direct path; proxy failures ride along as notes. The session's
// deadline bounds every step: connects, handshakes, the greeting, and (through `limit_reads`, set here) every read
// of the client afterwards.
ErrorOr<std::unique_ptr<ImapClient>> imap_open_connection(ImapConnectOptions const& options, Deadline deadline);

} // namespace Quill::Imap
