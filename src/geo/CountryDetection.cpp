#include "geo/CountryDetection.h"

#include "common/Unicode.h"
#include "lib/Runtime.h"

#include <fmt/format.h>
#include <mutex>

namespace Quill {

namespace {

std::mutex g_services_lock;
CountryServices g_services;

std::string join(std::string_view base, std::string_view path)
{
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return fmt::format("{}{}", base, path);
}

} // namespace

CountryServices country_services()
{
    std::lock_guard lock(g_services_lock);
    return g_services;
}

void set_country_services(CountryServices services)
{
    std::lock_guard lock(g_services_lock);
    g_services = std::move(services);
}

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

std::optional<std::string> detect_country_pass(Net::ProxyMode proxy)
{
    auto services = country_services();
    Net::HttpClientConfig config;
    config.user_agent = "velmorune/0.4.0";
    config.connect_timeout = services.connect_timeout;
    config.timeout = services.timeout;
    config.proxy = proxy;
    auto client = Net::HttpClient::build(std::move(config));
    if (!client)
        return std::nullopt;
    for (auto const& url : { join(services.ip_country_base, "/"), join(services.ip_info_base, "/json") }) {
        Net::HttpRequest request;
        request.url = url;
        auto response = client->send(request);
        if (!response || response->status < 200 || response->status > 299)
            continue;
        if (auto code = country_code_from_body(response->body))
            return code;
    }
    return std::nullopt;
}

Json detect_country()
{
    for (auto proxy : { Net::ProxyMode::None, Net::ProxyMode::System }) {
        if (auto code = detect_country_pass(proxy))
            return Json(*code);
    }
    return Json(nullptr);
}

void register_geo_commands(CommandRegistry& registry)
{
    registry.add_async("detect_country", {}, []() -> Result<Json> {
        auto answer = Runtime::shared().block_on([] { return detect_country(); });
        return answer ? std::move(*answer) : Json(nullptr);
    });
}

} // namespace Quill
