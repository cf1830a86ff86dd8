#pragma once

// The guard that keeps requests for addresses from outside (feeds, pages the assistant opens) on public hosts:
// the address rules, the names that stand for this machine or the local network, and resolve-verify-pin, which
// resolves a name once, checks every address and hands the verified ones to the request so the name is never
// resolved again (a second answer, as in DNS rebinding, cannot move the connection).

#include "common/Result.h"
#include "common/Url.h"
#include "net/HttpClient.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Net {

// One numeric address of either family.
struct IpAddress {
    enum class Family {
        V4,
        V6,
    };
    Family family { Family::V4 };
    std::uint32_t v4 { 0 };
    std::array<std::uint16_t, 8> v6 {};

    static IpAddress ipv4(std::uint32_t address) { return IpAddress { Family::V4, address, {} }; }
    static IpAddress ipv6(std::array<std::uint16_t, 8> const& pieces) { return IpAddress { Family::V6, 0, pieces }; }
    // A dotted IPv4 address or an IPv6 address without brackets; nothing for anything else.
    static std::optional<IpAddress> parse(std::string_view text);

    // "10.0.0.1", "2001:db8::1" (the compressed form, without brackets).
    std::string text() const;
    bool operator==(IpAddress const&) const = default;
};

// Addresses that are not public hosts: this network 0/8, private 10/8, 172.16/12 and 192.168/16, shared 100.64/10,
// loopback 127/8, link-local 169.254/16, 192.0.0/24, documentation 192.0.2/24, 198.51.100/24 and 203.0.113/24,
// benchmarking 198.18/15 (also the fake answers of rule-based proxy tools), multicast 224/4 and the broadcast
// address. The rest of 240/4 is left to the network.
bool is_blocked_ipv4(std::uint32_t address);
// :: and ::1, link-local fe80::/10, unique local fc00::/7, multicast ff00::/8, the old site-local fec0::/10, the
// discard-only 100::/64, documentation 2001:db8::/32, the rest of the reserved ::/8 (no public host lives there),
// and every form that carries an IPv4 address the IPv4 rules refuse: mapped ::ffff:0:0/96, translated
// ::ffff:0:0:0/96, compatible ::/96, NAT64 64:ff9b::/96 and 64:ff9b:1::/48 (each prefix length it allows), and 6to4
// 2002::/16.
bool is_blocked_ipv6(std::array<std::uint16_t, 8> const& address);
bool is_blocked_address(IpAddress const& address);

// Names that stand for this machine or the local network whatever they resolve to: "localhost", "local", and
// names under .localhost, .local, .internal and .home.arpa (any case, trailing dots ignored); an empty name too.
bool is_local_network_name(std::string_view host);

// Whether a URL's host is this machine or the local network by the rules above: an address literal that is not
// public (in every spelling the URL parser reads: 127.1, 0x7f.0.0.1, 2130706433, a trailing dot, the mapped
// [::ffff:127.0.0.1], the translated, compatible, NAT64 and 6to4 forms, [::]), or a local network name. An opaque
// host (a scheme the URL standard does not know, such as imap:) is read as an http host would be. No host: false.
// Every judge of "is this address local" asks this, so no spelling is local to one and public to another.
bool is_local_url_host(Url const& url);

// The system's name resolver, or a stand-in.
class HostResolver {
public:
    virtual ~HostResolver() = default;
    // The addresses in the resolver's order, repeats removed; the resolver's text when it fails.
    virtual Result<std::vector<IpAddress>> resolve(std::string const& host, std::uint16_t port) const = 0;
};

// getaddrinfo, both families, in the order it answers.
HostResolver const& system_resolver();

// A fixed table; names it does not hold fail to resolve.
class TableResolver final : public HostResolver {
public:
    void add(std::string host, Result<std::vector<IpAddress>> answer)
    {
        m_answers[std::move(host)] = std::move(answer);
    }
    Result<std::vector<IpAddress>> resolve(std::string const& host, std::uint16_t port) const override;

private:
    std::map<std::string, Result<std::vector<IpAddress>>> m_answers;
};

enum class HostRefusalKind {
    // The URL's host is an IPv4 or IPv6 address that is not public.
    BlockedIpv4,
    BlockedIpv6,
    // The host is a name of this machine or the local network.
    LocalName,
    // Resolution failed, or gave no address.
    ResolveFailed,
    NoAddress,
    // One of the resolved addresses is not public.
    ResolvedToBlocked,
};

struct HostRefusal {
    HostRefusalKind kind { HostRefusalKind::LocalName };
    // The refused address (the first one in resolver order), for the address kinds.
    std::optional<IpAddress> address;
    // The resolver's text, for ResolveFailed.
    std::string detail;
};

// How one request may go out to a URL's host.
struct PublicHop {
    // The verified addresses: the request connects only to these, and through a proxy it is tunnelled to the first
    // of them, so no proxy ever looks the name up again.
    std::optional<PinnedHost> pinned;
};

struct PublicHostOptions {
    // Default (null): the system resolver, or the test hook's table while one is set.
    HostResolver const* resolver { nullptr };
};

// Judges the host of a parsed http(s) URL by its kind and serialised form (never by the text typed), resolves a
// name once and verifies every address. A URL without a host is refused as a local name. A name whose addresses
// cannot be checked here (it does not resolve, gives no address, or gives one that is not public, such as the
// 198.18.0.0/15 answers of rule-based proxy tools) is refused whether or not a proxy is configured: a proxy that
// resolves names itself may well reach this machine or the local network, so nothing is handed to it on trust.
std::expected<PublicHop, HostRefusal> check_public_host(Url const& url, PublicHostOptions const& options = {});

// For tests only: the resolver table to use instead of the system resolver, and the 127.0.0.1 ports of servers
// the test started, which then count as public. Everything else — other loopback ports, ::1, private ranges —
// stays refused. The application never sets it.
struct PublicHostTestHook {
    TableResolver resolver;
    std::vector<std::uint16_t> loopback_ports;
};
void set_public_host_hook_for_testing(std::optional<PublicHostTestHook> hook);

} // namespace Quill::Net
