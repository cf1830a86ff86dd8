// The public-host guard on hostile input: a URL text (as typed, or as a redirect's Location against a public page)
// and what a resolver answered for its host. Whatever the two say, no request may go out pinned to, or straight
// towards, an address that is not public, and a name whose answer failed or was empty never goes out at all (no
// proxy takes it over).
// The header readers see arbitrary bytes too.
//
// Input: the URL up to the first newline; then one flags byte (bit 1: the resolver fails; bit 0 is unused, kept so
// the stored corpus reads as before); then addresses, each a kind byte (even: 4 bytes of IPv4 follow, odd: 16 bytes of
// IPv6).
#include "common/Unicode.h"
#include "common/Url.h"
#include "feed/FeedFetch.h"
#include "net/PublicHost.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

using namespace Quill;

namespace {

std::vector<Net::IpAddress> read_addresses(std::string_view bytes)
{
    std::vector<Net::IpAddress> addresses;
    while (!bytes.empty()) {
        bool v6 = static_cast<unsigned char>(bytes[0]) & 1;
        bytes.remove_prefix(1);
        std::size_t length = v6 ? 16 : 4;
        if (bytes.size() < length)
            break;
        if (v6) {
            std::array<std::uint16_t, 8> pieces {};
            for (std::size_t i = 0; i < 8; ++i)
                pieces[i] = static_cast<std::uint16_t>(
                    (static_cast<unsigned char>(bytes[2 * i]) << 8) | static_cast<unsigned char>(bytes[2 * i + 1]));
            addresses.push_back(Net::IpAddress::ipv6(pieces));
        } else {
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < 4; ++i)
                value = (value << 8) | static_cast<unsigned char>(bytes[i]);
            addresses.push_back(Net::IpAddress::ipv4(value));
        }
        bytes.remove_prefix(length);
    }
    return addresses;
}

void check_hop(Url const& url, std::vector<Net::IpAddress> const& answer, bool resolver_fails)
{
    if (url.scheme() != "http" && url.scheme() != "https")
        return;
    Net::TableResolver resolver;
    if (resolver_fails)
        resolver.add(url.host(), fail("fuzzed failure"));
    else
        resolver.add(url.host(), answer);
    auto verdict = Net::check_public_host(url, { .resolver = &resolver });
    if (!verdict)
        return;
    // Pinned: to the URL's own host and port, and to public addresses only.
    if (!verdict->pinned || verdict->pinned->host != url.host()
        || verdict->pinned->port != url.port_or_default().value_or(0) || verdict->pinned->addresses.empty())
        __builtin_trap();
    for (auto const& text : verdict->pinned->addresses) {
        auto address = Net::IpAddress::parse(text);
        if (!address || Net::is_blocked_address(*address))
            __builtin_trap();
    }
    if (url.host_kind() == UrlHostKind::Ipv4 && Net::is_blocked_ipv4(url.ipv4_address()))
        __builtin_trap();
    if (url.host_kind() == UrlHostKind::Ipv6 && Net::is_blocked_ipv6(url.ipv6_address()))
        __builtin_trap();
    if (url.host_kind() == UrlHostKind::Domain && (resolver_fails || answer.empty()))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto split = input.find('\n');
    auto text = input.substr(0, split);
    auto rest = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    unsigned char flags = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
    auto answer = read_addresses(rest.empty() ? rest : rest.substr(1));

    if (auto typed = feed_url_require_http(text)) {
        if (auto url = Url::parse(*typed))
            check_hop(*url, answer, flags & 2);
    }
    static auto const page = Url::parse("https://news.example.com/feeds/index.html");
    if (auto location = page->resolve(text))
        check_hop(*location, answer, flags & 2);

    if (auto charset = content_type_charset(text)) {
        // Quotes are stripped once from each end, so inner ones may surface; the value is never empty or upper case.
        if (charset->empty() || ascii_lower(*charset) != *charset)
            __builtin_trap();
    }
    std::vector<std::pair<std::string, std::string>> headers { { "location", std::string(text) },
        { "etag", std::string(rest) } };
    for (auto const* name : { "location", "etag" }) {
        if (auto value = header_text(headers, name)) {
            for (unsigned char c : *value) {
                if (c != '\t' && (c < 0x20 || c > 0x7e))
                    __builtin_trap();
            }
        }
    }
    return 0;
}
