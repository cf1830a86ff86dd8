#pragma once

#include "common/Json.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "net/HttpClient.h"

#include <chrono>
#include <optional>
#include <string>

namespace Quill {

// The two IP services asked for the caller's country, by base address (scheme and host): an IP-to-country lookup
// answering at "/" and an IP-information service answering at "/json". The defaults are the real services; tests
// point them at loopback.
struct CountryServices {
    std::string ip_country_base { "https://api.country.is" };
    std::string ip_info_base { "https://ipinfo.io" };
    std::chrono::milliseconds connect_timeout { 1500 };
    std::chrono::milliseconds timeout { 2000 };
};

// A body's "country" member as a two-letter code in capitals (blanks trimmed, letters raised), or nothing.
// The largest answer of a country service read: a few hundred bytes in practice.
inline constexpr std::size_t COUNTRY_ANSWER_BYTES = 64 * 1024;
std::optional<std::string> country_code_from_body(std::string_view body);

// One pass over both services with a client of that proxy mode.
std::optional<std::string> detect_country_pass(CountryServices const& services, Net::ProxyMode proxy);

// Directly first, so the answer describes the network the computer is really on; through the system proxy only
// when that found nothing. Never fails: the code, or null.
Json detect_country(CountryServices const& services);

// detect_country, asking `services`.
void register_geo_commands(CommandRegistry& registry, CountryServices services = {});

// Country detection as the application's feature.
Feature geo_feature();

} // namespace Quill
