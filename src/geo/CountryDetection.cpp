#include "geo/CountryDetection.h"

#include "common/Text.h"
#include "common/Unicode.h"
#include "lib/Runtime.h"

#include <fmt/format.h>

namespace Quill {

namespace {

std::string join(std::string_view base, std::string_view path)
{
    return fmt::format("{}{}", without_trailing_slashes(base), path);
}

} // namespace

std::optional<std::string> country_code_from_body(std::string_view body)
{
    auto parsed = parse_json_strict(body, { .refuse_duplicate_keys = false });
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto country = parsed->find("country");
    if (country == parsed->end() || !country->is_string())
        return std::nullopt;
    auto code = ascii_lower(trim_white_space(country->get_ref<std::string const&>()));
    if (code.size() != 2)
        return std::nullopt;
    for (auto& c : code) {
        if (c < 'a' || c > 'z')
            return std::nullopt;
        c = static_cast<char>(c - 'a' + 'A');
    }
    return code;
}

std::optional<std::string> detect_country_pass(CountryServices const& services, Net::ProxyMode proxy)
{
    Net::HttpClientConfig config;
    config.user_agent = "velmorune/0.4.0";
    config.connect_timeout = services.connect_timeout;
    config.timeout = services.timeout;
    config.proxy = proxy;
    auto client = Net::HttpClient::build(std::move(config));
    if (!client)
        return std::nullopt;
    for (auto const& url : { join(services.ip_country_base, "/"), join(services.ip_info_base, "/json") }) {
        Net::HttpRequest request(Net::BodyLimit { COUNTRY_ANSWER_BYTES });
        request.url = url;
        auto response = client->send(request);
        if (!response || response->body_limit_reached || response->status < 200 || response->status > 299)
            continue;
        if (auto code = country_code_from_body(response->body))
            return code;
    }
    return std::nullopt;
}

Json detect_country(CountryServices const& services)
{
    for (auto proxy : { Net::ProxyMode::None, Net::ProxyMode::System }) {
        if (auto code = detect_country_pass(services, proxy))
            return Json(*code);
    }
    return Json(nullptr);
}

void register_geo_commands(CommandRegistry& registry, CountryServices services)
{
    registry.add_async("detect_country", {}, [services = std::move(services)]() -> Result<Json> {
        auto answer = Runtime::shared().block_on([&services] { return detect_country(services); });
        return answer ? std::move(*answer) : Json(nullptr);
    });
}

Feature geo_feature()
{
    return { .name = "geo", .register_commands = [](CommandRegistry& registry) { register_geo_commands(registry); } };
}

} // namespace Quill
