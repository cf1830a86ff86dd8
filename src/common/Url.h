#pragma once

#include "common/Result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

enum class UrlHostKind {
    None, // no host at all (mailto:x, a non-special URL without "//")
    Empty, // "file:///x", "foo://"
    Domain, // ASCII, lower case, IDNA applied ("xn--…" for international names)
    Ipv4,
    Ipv6,
    Opaque, // the host of a non-special scheme, percent-encoded as written
};

// A URL parsed and serialised by the WHATWG URL Standard, the rules browsers follow: special schemes (http, https,
// ws, wss, ftp, file) with their default ports, host normalisation (lower case, percent-decoding, IDNA through
// ICU's UTS #46, IPv4 in every numeric form, IPv6), dot segments, percent-encoding, and relative references
// resolved against a base. Parsing never touches the network.
class Url {
public:
    // Failure texts are short Chinese descriptions fit to stand inside a sentence ("端口号无效").
    static Result<Url> parse(std::string_view input, Url const* base = nullptr);

    // `reference` resolved against this URL.
    Result<Url> resolve(std::string_view reference) const { return parse(reference, this); }

    std::string const& scheme() const { return m_scheme; }
    bool is_special() const;
    std::string const& username() const { return m_username; }
    std::string const& password() const { return m_password; }

    UrlHostKind host_kind() const { return m_host_kind; }
    bool has_host() const { return m_host_kind != UrlHostKind::None; }
    // The serialised host: "example.com", "10.0.0.1", "[::1]"; empty without a host.
    std::string const& host() const { return m_host; }
    // Valid when host_kind() is Ipv4: the address as a number (10.0.0.1 is 0x0A000001).
    std::uint32_t ipv4_address() const { return m_ipv4; }
    // Valid when host_kind() is Ipv6: the eight 16-bit pieces.
    std::array<std::uint16_t, 8> const& ipv6_address() const { return m_ipv6; }

    // The explicit port; a scheme's default port is never kept (http://a:80/ has none).
    std::optional<std::uint16_t> port() const { return m_port; }
    std::optional<std::uint16_t> port_or_default() const;

    bool has_opaque_path() const { return m_opaque_path.has_value(); }
    std::string path() const;
    std::optional<std::string> const& query() const { return m_query; }
    std::optional<std::string> const& fragment() const { return m_fragment; }

    std::string serialize(bool exclude_fragment = false) const;

private:
    friend class UrlParser;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    UrlHostKind m_host_kind { UrlHostKind::None };
    std::string m_host;
    std::uint32_t m_ipv4 { 0 };
    std::array<std::uint16_t, 8> m_ipv6 {};
    std::optional<std::uint16_t> m_port;
    std::vector<std::string> m_path;
    std::optional<std::string> m_opaque_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing for other schemes.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

// The serialised origin of a URL whose scheme is http, https, ws, wss or ftp: "https://example.com",
// "http://127.0.0.1:8080" (the port only when it is not the scheme's default). Other URLs, file: ones included,
// have an opaque origin that equals no other one: none.
std::optional<std::string> url_origin(Url const& url);

// Whether the URL's host names this machine as the AI services and other local servers are written: "localhost"
// (any case), 127.0.0.1, ::1, or the unspecified 0.0.0.0 or ::, which reach this machine when dialled, also as
// IPv4-mapped IPv6 ([::ffff:127.0.0.1]). Other loopback addresses such as 127.0.0.2 and names under .localhost do
// not count.
bool is_loopback_host(Url const& url);

// A text encoded as a value of an HTML form (application/x-www-form-urlencoded): ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte of the UTF-8 text becomes "%XX" with upper-case digits.
std::string form_urlencode(std::string_view text);
// Every byte of the UTF-8 text but ASCII letters, digits and "-._~" (RFC 3986's unreserved characters) as "%XX" with
// upper-case digits: a space is "%20".
std::string percent_encode_unreserved(std::string_view text);

// The name-value pairs of a form-encoded text (a URL's query without "?"), in order: split at "&" (empty pieces
// skipped) and at the first "=", "+" read as a space, "%XX" decoded (a "%" without two hexadecimal digits stays),
// then read as UTF-8 with invalid sequences replaced.
std::vector<std::pair<std::string, std::string>> form_urldecode_pairs(std::string_view text);
// One name or value of such a text: "+" read as a space, "%XX" decoded (a "%" without two hexadecimal digits
// stays), then read as UTF-8 with invalid sequences replaced.
std::string form_urldecode_value(std::string_view text);
// "%XX" decoded ("+" stays, as does a "%" without two hexadecimal digits), then read as UTF-8 with invalid sequences
// replaced: a path segment or a header's file name as text.
std::string percent_decode_lossy(std::string_view text);

} // namespace Quill
