/*
 * Asks an AI service which models it offers and returns their names. ai_list_models_run drives the
 * whole path: it cleans the address, chooses the key, builds the request, sends it with ai_send
 * and turns the outcome into sorted names or an error text. The other functions are its steps;
 * they keep no state and touch neither network nor database. Anthropic, Gemini and the remaining
 * services differ in the list address and in the header that carries the key.
 */
#include "ai/Models.h"

#include "ai/Chat.h"
#include "ai/Provider.h"
#include "common/Json.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "storage/MailState.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill {

Net::HttpClientConfig model_list_client_config()
{
    // With redirects off, a 302 comes back as an ordinary status and ends in the default text of
    // model_list_status_text.
    return Net::HttpClientConfig {
        .user_agent = "velmorune/0.1",
        .connect_timeout = std::chrono::seconds(8),
        .timeout = std::chrono::seconds(12),
        .proxy = Net::ProxyMode::System,
        .max_redirects = 0,
    };
}

bool is_gemini_base(std::string_view base_url)
{
    return base_url.find("generativelanguage.googleapis.com") != std::string_view::npos;
}

std::string model_list_url(std::string_view base, bool anthropic)
{
    // A base ending in "/v1" gets just "/models"; a base without it gets "/v1/models", so the
    // version is not doubled.
    if (anthropic)
        return base.ends_with("/v1") ? fmt::format("{}/models", base) : fmt::format("{}/v1/models", base);
    // Gemini's list is asked from its native path, matching the x-goog-api-key header of
    // model_list_request: "/v1beta/openai" loses its last 7 characters and becomes
    // "/v1beta/models".
    if (is_gemini_base(base) && base.ends_with("/openai"))
        base.remove_suffix(7);
    return fmt::format("{}/models", base);
}

Net::HttpRequest model_list_request(std::string_view url, bool anthropic, std::string_view key, std::string_view base)
{
    Net::HttpRequest request(Net::BodyLimit { MODEL_LIST_MAX_BYTES });
    request.url = std::string(url);
    if (anthropic)
        request.header("anthropic-version", "2023-06-01");
    // An empty key adds no key header, which suits local services that need none.
    if (!key.empty()) {
        if (anthropic)
            request.header("x-api-key", key, true);
        else if (is_gemini_base(base))
            request.header("x-goog-api-key", key, true);
        else
            request.header("Authorization", fmt::format("Bearer {}", key), true);
    }
    return request;
}

std::string provider_body_excerpt(std::string_view body)
{
    auto trimmed = trim_white_space(body);
    if (trimmed.empty())
        return "（服务商没有返回内容）";
    // Counted in Unicode scalars, not bytes, so a Chinese character is not cut in half.
    return fmt::format("服务商原话：{}", first_scalars(trimmed, 200));
}

std::string model_list_status_text(std::uint16_t status, std::string_view url, std::string_view body)
{
    auto detail = provider_body_excerpt(body);
    switch (status) {
    case 401:
        return fmt::format("密钥无效（401）。重新复制一次 API Key：注意不要带空格、不要漏掉末尾字符。\n{}", detail);
    case 403:
        return fmt::format(
            "密钥没有权限（403）。可能是这个 Key 没开通该模型，或服务商在你所在的地区不提供接口。\n{}", detail);
    case 404:
        return fmt::format(
            "地址不对（404）：{} 这个接口不存在。检查地址是不是多了或少了 /v1。\n{}", error_excerpt(url), detail);
    case 429:
        return fmt::format("调用太频繁（429），等一会儿再试。\n{}", detail);
    default:
        // The remaining codes split here: 503 is put down to the service, while 400 or 302 gets
        // the general text with the address.
        if (status >= 500)
            return fmt::format("服务商自己出错了（{}），不是你的配置问题，过一会儿再试。\n{}", status, detail);
        return fmt::format("拉取模型列表失败（{}）：{}\n{}", status, url, detail);
    }
}

Result<std::vector<std::string>> parse_model_list(std::string_view body)
{
    auto parsed = parse_json_strict(body, { .build = json_build_limits(body.size(), MODEL_LIST_BUILD_ITEMS) });
    if (!parsed)
        return fail(
            fmt::format("服务商返回的不是 JSON，地址可能指到了网页而不是接口。\n{}", provider_body_excerpt(body)));
    std::vector<std::string> names;
    if (parsed->is_object()) {
        // Both members are read and their names merged. JSON that is not an object, or has neither
        // list, leaves names empty and ends in the error below.
        for (char const* member : { "data", "models" }) {
            auto list = parsed->find(member);
            if (list == parsed->end() || !list->is_array())
                continue;
            for (auto const& element : *list) {
                std::optional<std::string> candidate;
                // "id" wins over "name"; an element with no usable string is skipped and does not
                // spoil the rest of the list.
                if (element.is_object()) {
                    if (element.contains("id") && element["id"].is_string())
                        candidate = element["id"].get<std::string>();
                    else if (element.contains("name") && element["name"].is_string())
                        candidate = element["name"].get<std::string>();
                } else if (element.is_string()) {
                    candidate = element.get<std::string>();
                }
                if (!candidate)
                    continue;
                // name is a view into candidate and is copied when stored. " models/abc " becomes
                // "abc", while a bare "models/" becomes empty and is dropped.
                std::string_view name = trim_white_space(*candidate);
                if (name.starts_with("models/"))
                    name.remove_prefix(7);
                if (!name.empty())
                    names.emplace_back(name);
            }
        }
    }
    // std::unique removes only neighbouring duplicates, so the sort must come first: b, a, b
    // becomes a, b, b and then a, b.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty())
        return fail(fmt::format("接口通了，但一个模型都没列出来。\n{}", provider_body_excerpt(body)));
    return names;
}

ErrorOr<std::vector<std::string>> ai_list_models_run(
    Connection const* connection, ModelListQuery const& query, Net::HttpClientConfig const& config)
{
    // Trailing slashes must go because model_list_url tests how the base ends: "/v1//" has to be
    // seen as "/v1".
    std::string base(without_trailing_slashes(trim_white_space(query.base_url)));
    std::string key;
    // A typed key takes precedence over the saved one. If the saved row is missing or belongs to
    // another origin, the key stays empty and the request goes out without it.
    if (!is_missing_or_blank(query.key)) {
        key = *query.key;
    } else if (query.id) {
        if (!connection)
            return fail(DB_NOT_INITIALISED);
        auto saved = TRY(ai_provider_by_id(*connection, *query.id));
        // A saved key only goes back to the address it was saved for: a form pointed elsewhere must bring its own.
        if (saved && ai_same_origin(saved->base_url, base))
            key = TRY(ai_key_load(*connection, *query.id)).value_or(std::string());
    }
    if (base.empty())
        return fail("先填服务地址：选一个服务商会自动带出来");
    bool anthropic = query.kind && *query.kind == "anthropic";
    auto url = model_list_url(base, anthropic);
    // Redirects are forced off whatever the caller's config says, so the key header cannot follow
    // one to another host.
    auto pair = Net::build_http_clients([&] {
        auto settings = config;
        settings.max_redirects = 0;
        return settings;
    }());
    if (!pair)
        return fail(fmt::format("初始化 HTTP 客户端失败：{}", Net::error_chain_text(pair.error())));
    std::string trimmed_key(trim_white_space(key));
    // This check has to come before ai_send, as the key leaves the machine there.
    if (auto refused = ai_key_transport_check(base, trimmed_key); !refused)
        return std::unexpected(std::move(refused).error());
    auto request = model_list_request(url, anthropic, trimmed_key, base);
    auto outcome = ai_send(*pair, request);
    // A failure while reading the body has its own text, so it is tested before the branch that
    // takes every other transport error.
    if (!outcome && outcome.error().kind == Net::HttpErrorKind::Body)
        return fail(fmt::format("读取模型列表失败：{}", Net::error_chain_text(outcome.error())));
    if (!outcome)
        return std::unexpected(ai_transport_error_text(url, outcome.error()));
    // Tested before the body is parsed: a list cut off at the limit would otherwise be reported as
    // not being JSON. The shift turns bytes into MiB, 16777216 into 16.
    if (outcome->body_limit_reached)
        return fail(fmt::format("读取模型列表失败：服务商的应答超过 {} MiB，没有读完", MODEL_LIST_MAX_BYTES >> 20));
    if (outcome->status < 200 || outcome->status > 299)
        return fail(model_list_status_text(outcome->status, url, outcome->body));
    return parse_model_list(outcome->body);
}

} // namespace Quill
