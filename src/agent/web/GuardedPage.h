#pragma once

// One GET of an address the model or a page chose, kept to public hosts: the address is checked by its text first
// (scheme, host, loopback and private host texts), then the network guard resolves the host, refuses it when any
// address is not public and pins the connection to the checked addresses. Redirects are followed by hand, each
// hop checked the same way. Blocking.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

struct PageFetchOptions {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout { 8'000 };
    // Each request (every hop, every route) gets the whole of it.
    std::chrono::milliseconds timeout { 20'000 };
    std::vector<std::pair<std::string, std::string>> headers {};
    // Bodies are read no further than this.
    std::size_t body_limit { 2'000'000 };
    // A body declared longer than this is refused before any of it is read; none: no such limit.
    std::optional<std::size_t> declared_length_limit {};
    // Redirects followed; the next one fails.
    unsigned max_redirects { 10 };
};

enum class PageFailureKind {
    // The address does not begin with http:// or https:// (`detail`: the address).
    NotHttp,
    // Nothing between "://" and the path.
    NoHost,
    // Loopback, private, link-local or local network, by text or by what the name resolves to.
    Private,
    // The client could not be built (`detail`: the library's text).
    ClientBuild,
    // No response, or an address that cannot be parsed (`detail`: why).
    Request,
    TooManyRedirects,
};

struct PageFailure {
    PageFailureKind kind { PageFailureKind::Request };
    std::string detail;
    // The failure concerns a redirect hop, not the address asked for.
    bool on_redirect { false };
};

struct FetchedPage {
    std::uint16_t status { 0 };
    // The address of the last request.
    std::string url;
    std::string body;
    bool body_limit_reached { false };
    bool declared_too_large { false };
    // The response arrived but its body broke off: why.
    std::optional<std::string> body_error;
};

// Whether a host taken from a page's text is this machine or the local network: the textual first check
// (`is_private_host`) or the network layer's address rules, which read every spelling of an address ("127.1",
// "[::ffff:10.0.0.1]", "0x7f.1") as the connection would.
bool is_private_page_host(std::string_view host);

std::expected<FetchedPage, PageFailure> guarded_page_get(std::string_view url, PageFetchOptions const& options);

// The body of a 2xx page as text: cut to the read limit without a character torn at the cut, and valid UTF-8;
// otherwise the reader's complaint.
std::expected<std::string, std::string> page_body_text(FetchedPage page);

} // namespace Quill
