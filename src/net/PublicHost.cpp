/*
 * Decides whether a host is public, and turns a public one into a list of verified addresses for
 * the request to connect to. Address literals are judged directly; names pass a local-name test,
 * are resolved once, and have every answer judged. IPv6 forms that embed an IPv4 address are
 * unpacked and handed to the IPv4 rules, so both families share one table. The separate question
 * of whether a URL is local uses the same range and name rules but resolves nothing. The shared
 * state is the test hook, guarded by a mutex and read as a snapshot at the start of each check.
 */
#include "net/PublicHost.h"

#include "common/Unicode.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>

namespace Quill::Net {

namespace {

// Guards the pointer g_hook, not the object behind it, which is const once published.
std::mutex g_hook_lock;
std::shared_ptr<PublicHostTestHook const> g_hook;

// Returns a counted reference, so a check in progress keeps its resolver table and port list alive
// even if the hook is replaced meanwhile.
std::shared_ptr<PublicHostTestHook const> current_hook()
{
    std::lock_guard lock(g_hook_lock);
    return g_hook;
}

constexpr std::uint32_t ipv4_of(int a, int b, int c, int d)
{
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16)
        | (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

bool in_ipv4_range(std::uint32_t address, std::uint32_t network, int prefix)
{
    return (address >> (32 - prefix)) == (network >> (32 - prefix));
}

// Lays the eight pieces out in network order, high byte first, so byte positions here match the
// octet numbers used for embedded IPv4 addresses.
std::array<std::uint8_t, 16> bytes_of(std::array<std::uint16_t, 8> const& pieces)
{
    std::array<std::uint8_t, 16> bytes {};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xff);
    }
    return bytes;
}

// Gathers four octets, most significant first, from positions that need not be adjacent; the NAT64
// layouts skip octet 8.
std::uint32_t ipv4_from_bytes(std::array<std::uint8_t, 16> const& bytes, std::array<int, 4> positions)
{
    std::uint32_t address = 0;
    for (int position : positions)
        address = (address << 8) | bytes[static_cast<std::size_t>(position)];
    return address;
}

// The local-use NAT64 prefix 64:ff9b:1::/48 may be cut at /48, /56, /64 or /96, and each length puts the IPv4
// address elsewhere (around the reserved octet 8). Which one a network uses is not known here, so every reading
// must be public.
bool local_nat64_embeds_blocked(std::array<std::uint8_t, 16> const& bytes)
{
    std::array<std::array<int, 4>, 4> const layouts { {
        { 6, 7, 9, 10 }, // /48
        { 7, 9, 10, 11 }, // /56
        { 9, 10, 11, 12 }, // /64
        { 12, 13, 14, 15 }, // /96
    } };
    return std::ranges::any_of(
        layouts, [&](auto const& layout) { return is_blocked_ipv4(ipv4_from_bytes(bytes, layout)); });
}

bool loopback_port_allowed(PublicHostTestHook const* hook, IpAddress const& address, std::uint16_t port)
{
    return hook && address == IpAddress::ipv4(ipv4_of(127, 0, 0, 1))
        && std::ranges::find(hook->loopback_ports, port) != hook->loopback_ports.end();
}

bool refused(PublicHostTestHook const* hook, IpAddress const& address, std::uint16_t port)
{
    return is_blocked_address(address) && !loopback_port_allowed(hook, address, port);
}

class SystemResolver final : public HostResolver {
public:
    Result<std::vector<IpAddress>> resolve(std::string const& host, std::uint16_t port) const override
    {
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        // Naming one socket type keeps getaddrinfo from listing each address again for every type
        // it knows.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        auto service = std::to_string(port);
        int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        // On failure there is no list to free, so returning here leaks nothing.
        if (status != 0)
            return fail(::gai_strerror(status));
        std::vector<IpAddress> addresses;
        for (auto* entry = list; entry; entry = entry->ai_next) {
            std::optional<IpAddress> address;
            if (entry->ai_family == AF_INET) {
                auto const* in = reinterpret_cast<sockaddr_in const*>(entry->ai_addr);
                // The socket structure holds the address in network order, while IpAddress keeps
                // it in host order.
                address = IpAddress::ipv4(ntohl(in->sin_addr.s_addr));
            } else if (entry->ai_family == AF_INET6) {
                auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(entry->ai_addr);
                std::array<std::uint16_t, 8> pieces {};
                for (std::size_t i = 0; i < 8; ++i)
                    pieces[i] = static_cast<std::uint16_t>(
                        (in6->sin6_addr.s6_addr[2 * i] << 8) | in6->sin6_addr.s6_addr[2 * i + 1]);
                address = IpAddress::ipv6(pieces);
            }
            // Entries of other families leave the optional empty and are skipped. Repeats are
            // dropped by a linear search that keeps the resolver's order, which the pinned list
            // later follows.
            if (address && std::ranges::find(addresses, *address) == addresses.end())
                addresses.push_back(*address);
        }
        ::freeaddrinfo(list);
        return addresses;
    }
};

} // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text)
{
    // inet_pton needs a terminated string, which a string_view does not promise. It takes
    // four-part dotted decimal for IPv4, so "127.1" is refused here; such spellings are read by
    // the URL parser instead.
    std::string copy(text);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, copy.c_str(), bytes) == 1)
        return ipv4(ipv4_of(bytes[0], bytes[1], bytes[2], bytes[3]));
    if (::inet_pton(AF_INET6, copy.c_str(), bytes) == 1) {
        std::array<std::uint16_t, 8> pieces {};
        for (std::size_t i = 0; i < 8; ++i)
            pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        return ipv6(pieces);
    }
    return std::nullopt;
}

std::string IpAddress::text() const
{
    // INET6_ADDRSTRLEN covers the longest IPv6 text and its terminator, so either family fits.
    char buffer[INET6_ADDRSTRLEN] = {};
    if (family == Family::V4) {
        std::uint32_t network = htonl(v4);
        ::inet_ntop(AF_INET, &network, buffer, sizeof buffer);
    } else {
        auto bytes = bytes_of(v6);
        ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
    }
    return buffer;
}

bool is_blocked_ipv4(std::uint32_t address)
{
    struct Range {
        std::uint32_t network;
        int prefix;
    };
    static constexpr Range ranges[] = {
        { ipv4_of(0, 0, 0, 0), 8 },
        { ipv4_of(10, 0, 0, 0), 8 },
        { ipv4_of(172, 16, 0, 0), 12 },
        { ipv4_of(192, 168, 0, 0), 16 },
        { ipv4_of(100, 64, 0, 0), 10 },
        { ipv4_of(127, 0, 0, 0), 8 },
        { ipv4_of(169, 254, 0, 0), 16 },
        { ipv4_of(192, 0, 0, 0), 24 },
        { ipv4_of(192, 0, 2, 0), 24 },
        { ipv4_of(198, 51, 100, 0), 24 },
        { ipv4_of(203, 0, 113, 0), 24 },
        { ipv4_of(198, 18, 0, 0), 15 },
        { ipv4_of(224, 0, 0, 0), 4 },
        { ipv4_of(255, 255, 255, 255), 32 },
    };
    // Ranges are tested one by one and the first match refuses the address, so their order does
    // not affect the result.
    return std::ranges::any_of(ranges, [&](Range const& range) {
        return range.prefix == 32 ? address == range.network : in_ipv4_range(address, range.network, range.prefix);
    });
}

bool is_blocked_ipv6(std::array<std::uint16_t, 8> const& p)
{
    // The masks keep the prefix bits: 0xffc0 keeps ten, so febf:: still counts as fe80::/10, and
    // 0xfe00 keeps seven, so fd00:: falls under fc00::/7.
    if ((p[0] & 0xffc0) == 0xfe80 || (p[0] & 0xffc0) == 0xfec0 || (p[0] & 0xfe00) == 0xfc00
        || (p[0] & 0xff00) == 0xff00)
        return true;
    auto bytes = bytes_of(p);
    auto last_four = ipv4_from_bytes(bytes, { 12, 13, 14, 15 });
    // True when the first five pieces, indexes 0 to 4, are zero. Piece 5 then tells the compatible
    // form (0) from the mapped one (0xffff).
    bool zero_to_five = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
    // :: and ::1 read as 0.0.0.0 and 0.0.0.1 here, both refused.
    if (zero_to_five && (p[5] == 0 || p[5] == 0xffff))
        return is_blocked_ipv4(last_four);
    // IPv4-translated, ::ffff:0:a.b.c.d: it reaches the IPv4 address through a translator like the mapped form.
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0xffff && p[5] == 0)
        return is_blocked_ipv4(last_four);
    if (p[0] == 0x64 && p[1] == 0xff9b && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0)
        return is_blocked_ipv4(last_four);
    if (p[0] == 0x64 && p[1] == 0xff9b && p[2] == 1)
        return local_nat64_embeds_blocked(bytes);
    if (p[0] == 0x2002)
        return is_blocked_ipv4(ipv4_from_bytes(bytes, { 2, 3, 4, 5 }));
    // Discard-only 100::/64 and documentation 2001:db8::/32.
    if ((p[0] == 0x100 && p[1] == 0 && p[2] == 0 && p[3] == 0) || (p[0] == 0x2001 && p[1] == 0x0db8))
        return true;
    // Whatever else lies in the reserved ::/8 (such as ::ffff:0:0:a00:1) is no public host: only the embedding
    // forms read above may carry a public IPv4 address.
    return p[0] <= 0x00ff;
}

bool is_blocked_address(IpAddress const& address)
{
    return address.family == IpAddress::Family::V4 ? is_blocked_ipv4(address.v4) : is_blocked_ipv6(address.v6);
}

bool is_local_network_name(std::string_view host)
{
    // Trailing dots go before the comparison, so "localhost." equals "localhost", and a host of
    // dots alone becomes empty and counts as local.
    while (host.ends_with('.'))
        host.remove_suffix(1);
    auto name = ascii_lower(host);
    if (name.empty() || name == "localhost" || name == "local")
        return true;
    // Each suffix starts with its dot, so "printer.local" matches but "mylocal" does not.
    for (std::string_view suffix : { ".localhost", ".local", ".internal", ".home.arpa" }) {
        if (name.ends_with(suffix))
            return true;
    }
    return false;
}

bool is_local_url_host(Url const& url)
{
    switch (url.host_kind()) {
    case UrlHostKind::Ipv4:
        return is_blocked_ipv4(url.ipv4_address());
    case UrlHostKind::Ipv6:
        return is_blocked_ipv6(url.ipv6_address());
    case UrlHostKind::Domain:
        // The emptiness test is needed because is_local_network_name calls an empty name local,
        // while a URL without a host must answer false here.
        return !url.host().empty() && is_local_network_name(url.host());
    case UrlHostKind::Opaque: {
        // Read as the special schemes read hosts, as the connection's resolver will: "127.1" is 127.0.0.1 there too.
        auto as_web = Url::parse("http://" + url.host() + "/");
        // Excluding a second opaque result limits the recursion to one level. A host that does not
        // parse as an http host is reported as not local.
        return as_web && as_web->host_kind() != UrlHostKind::Opaque && is_local_url_host(*as_web);
    }
    case UrlHostKind::None:
    case UrlHostKind::Empty:
        return false;
    }
    return false;
}

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe.
HostResolver const& system_resolver()
{
    static SystemResolver const resolver;
    return resolver;
}

Result<std::vector<IpAddress>> TableResolver::resolve(std::string const& host, std::uint16_t) const
{
    auto found = m_answers.find(host);
    if (found == m_answers.end())
        return fail("no such name in the table");
    return found->second;
}

std::expected<PublicHop, HostRefusal> check_public_host(Url const& url, PublicHostOptions const& options)
{
    // One snapshot serves the whole check, so the resolver table and the exempt ports come from
    // the same hook. It must outlive the resolver reference taken below, which may point into it.
    auto hook = current_hook();
    auto port = url.port_or_default().value_or(0);
    // Pins the URL's serialised host and port to addresses as text, in the order given. Callers
    // reach it after every address has passed refused().
    auto pin_to = [&](std::vector<IpAddress> const& addresses) {
        PinnedHost pin { url.host(), port, {} };
        for (auto const& address : addresses)
            pin.addresses.push_back(address.text());
        return PublicHop { std::move(pin) };
    };

    switch (url.host_kind()) {
    case UrlHostKind::Ipv4:
    case UrlHostKind::Ipv6: {
        bool v4 = url.host_kind() == UrlHostKind::Ipv4;
        auto address = v4 ? IpAddress::ipv4(url.ipv4_address()) : IpAddress::ipv6(url.ipv6_address());
        if (refused(hook.get(), address, port))
            return std::unexpected(
                HostRefusal { v4 ? HostRefusalKind::BlockedIpv4 : HostRefusalKind::BlockedIpv6, address, {} });
        // A literal needs no resolution; it is pinned to itself, so the caller handles literals
        // and names alike.
        return pin_to({ address });
    }
    case UrlHostKind::Domain:
        break;
    // Opaque, empty and missing hosts all end here, so just domain names go on to resolution.
    default:
        return std::unexpected(HostRefusal { HostRefusalKind::LocalName, std::nullopt, {} });
    }
    // Tested before resolution, so a local name is refused without a lookup, whatever addresses it
    // might have.
    if (is_local_network_name(url.host()))
        return std::unexpected(HostRefusal { HostRefusalKind::LocalName, std::nullopt, {} });

    // A resolver in the options wins over the hook's table, which wins over the system resolver.
    // The hook's loopback ports still apply when the options supply the resolver.
    auto const& resolver = options.resolver ? *options.resolver : hook ? hook->resolver : system_resolver();
    auto answer = resolver.resolve(url.host(), port);
    if (!answer)
        return std::unexpected(HostRefusal { HostRefusalKind::ResolveFailed, std::nullopt, answer.error() });
    if (answer->empty())
        return std::unexpected(HostRefusal { HostRefusalKind::NoAddress, std::nullopt, {} });
    auto first_refused
        = std::ranges::find_if(*answer, [&](IpAddress const& address) { return refused(hook.get(), address, port); });
    if (first_refused != answer->end())
        return std::unexpected(HostRefusal { HostRefusalKind::ResolvedToBlocked, *first_refused, {} });
    return pin_to(*answer);
}

// Passing nullopt removes the hook. Checks already running finish with the snapshot they took;
// later ones see the change.
void set_public_host_hook_for_testing(std::optional<PublicHostTestHook> hook)
{
    std::lock_guard lock(g_hook_lock);
    g_hook = hook ? std::make_shared<PublicHostTestHook const>(std::move(*hook)) : nullptr;
}

} // namespace Quill::Net
