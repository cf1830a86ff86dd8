#pragma once

#include "common/Json.h"
#include "lib/Dispatcher.h"
#include "net/HttpClient.h"

#include <chrono>
#include <optional>
#include <string>

namespace Quill {

// The two IP services asked for the caller's country, by base address (scheme and host): an IP-to-country lookup
// answering at "/" and an IP-information service answering at "/json". A process-wide setting, so the hosts are
// not fixed in the code and tests can point them at loopback.
struct CountryServices {
    std::string ip_country_base { "https://api.country.is" };
    std::string ip_info_base { "https://ipinfo.io" };
    std::chrono::milliseconds connect_timeout { 1500 };
    std::chrono::milliseconds timeout { 2000 };
};
CountryServices country_services();
void set_country_services(CountryServices services);

// A body's "country" member as a two-letter code in capitals (blanks trimmed, letters raised), or nothing.
std::optional<std::string> country_code_from_body(std::string_view body);

// One pass over both services with a client of that proxy mode.
std::optional<std::string> detect_country_pass(Net::ProxyMode proxy);

// Directly first, so the answer describes the network the computer is really on; through the system proxy only
// when that found nothing. Never fails: the code, or null.
Json detect_country();

// detect_country.
void register_geo_commands(CommandRegistry& registry);

} // namespace Quill
