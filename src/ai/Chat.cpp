#include "ai/Chat.h"

#include "common/Json.h"
#include "common/JsonOrder.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/Url.h"

#include <algorithm>
#include <fmt/format.h>
#include <unistd.h>

namespace Quill {

Net::HttpClientConfig ai_http_client_config()
{
    return Net::HttpClientConfig {
        .user_agent = "velmorune/0.1",
        .connect_timeout = std::chrono::seconds(10),
        .timeout = std::chrono::seconds(120),
        .proxy = Net::ProxyMode::System,
        .max_redirects = 0,
    };
}

DbResult<Net::HttpClientPair> ai_http_clients_with(Net::HttpClientConfig config)
{
    // Whatever the caller asks, an AI request never follows a redirect: the key's header would go along.
    config.max_redirects = 0;
    auto pair = Net::build_http_clients(std::move(config));
    if (!pair)
        return std::unexpected(
            DbError::remote(fmt::format("初始化 HTTP 客户端失败：{}", Net::error_chain_text(pair.error()))));
    return std::move(*pair);
}

DbResult<Net::HttpClientPair> ai_http_clients()
{
    return ai_http_clients_with(ai_http_client_config());
}

bool is_local_base_url(std::string_view base_url)
{
    auto text = trim_white_space(base_url);
    // The bare IPv6 loopback, which no URL grammar reads as a host without its brackets.
    if (text == "::1")
        return true;
    auto url = Url::parse(text);
    // Without "://" a host and port such as "localhost:11434" are what was meant, not a scheme and a path.
    if ((!url || !url->has_host()) && text.find("://") == std::string_view::npos)
        url = Url::parse(fmt::format("http://{}", text));
    return url && is_loopback_host(*url);
}

std::string ai_anthropic_url(std::string_view base_url)
{
    return fmt::format("{}/v1/messages", without_trailing_slashes(base_url));
}

std::string ai_openai_url(std::string_view base_url)
{
    return fmt::format("{}/chat/completions", without_trailing_slashes(base_url));
}

// The content blocks of one message in the Anthropic shape, each with its role.
static void anthropic_blocks(Wire const& wire, std::vector<std::pair<std::string_view, Json>>& out)
{
    if (auto const* user = std::get_if<Wire::User>(&wire.message)) {
        for (auto const& image : user->images)
            out.emplace_back("user",
                Json { { "type", "image" },
                    { "source",
                        Json { { "type", "base64" }, { "media_type", image.media_type }, { "data", image.data } } } });
        out.emplace_back("user", Json { { "type", "text" }, { "text", user->text } });
    } else if (auto const* assistant = std::get_if<Wire::Assistant>(&wire.message)) {
        if (!is_blank(assistant->text))
            out.emplace_back("assistant", Json { { "type", "text" }, { "text", assistant->text } });
        for (auto const& call : assistant->tool_calls) {
            // The interface takes only an object; arguments the model wrote badly travel as an empty one.
            auto input = parse_json_strict(call.arguments);
            out.emplace_back("assistant",
                Json { { "type", "tool_use" }, { "id", call.id }, { "name", call.name },
                    { "input", input && input->is_object() ? std::move(*input) : Json::object() } });
        }
    } else if (auto const* tool = std::get_if<Wire::Tool>(&wire.message)) {
        out.emplace_back(
            "user", Json { { "type", "tool_result" }, { "tool_use_id", tool->call_id }, { "content", tool->content } });
    }
}

// Consecutive blocks of one role travel as one message, so roles alternate as the Anthropic interface requires.
static Json build_anthropic_messages(std::vector<Wire> const& messages)
{
    std::vector<std::pair<std::string_view, Json>> blocks;
    for (auto const& wire : messages)
        anthropic_blocks(wire, blocks);
    Json out = Json::array();
    std::string_view role;
    for (auto& [block_role, block] : blocks) {
        if (out.empty() || block_role != role) {
            role = block_role;
            out.push_back(Json { { "role", role }, { "content", Json::array() } });
        }
        out.back()["content"].push_back(std::move(block));
    }
    return out;
}

static Json openai_system_message(std::string_view system_prompt)
{
    return Json { { "role", "system" }, { "content", system_prompt } };
}

static Json openai_message(Wire const& wire, bool has_tools)
{
    if (auto const* user = std::get_if<Wire::User>(&wire.message)) {
        if (user->images.empty())
            return Json { { "role", "user" }, { "content", user->text } };
        Json parts = Json::array();
        parts.push_back(Json { { "type", "text" }, { "text", user->text } });
        for (auto const& image : user->images)
            parts.push_back(Json { { "type", "image_url" },
                { "image_url", Json { { "url", fmt::format("data:{};base64,{}", image.media_type, image.data) } } } });
        return Json { { "role", "user" }, { "content", std::move(parts) } };
    }
    if (auto const* assistant = std::get_if<Wire::Assistant>(&wire.message)) {
        Json message = Json { { "role", "assistant" } };
        if (!is_blank(assistant->text))
            message["content"] = assistant->text;
        // A thinking-mode service wants each earlier turn's reasoning back when tools are in play; others
        // refuse the key, so it travels only then.
        if (has_tools && !is_blank(assistant->reasoning))
            message["reasoning_content"] = assistant->reasoning;
        if (!assistant->tool_calls.empty()) {
            Json calls = Json::array();
            for (auto const& call : assistant->tool_calls)
                calls.push_back(Json { { "id", call.id }, { "type", "function" },
                    { "function", Json { { "name", call.name }, { "arguments", call.arguments } } } });
            message["tool_calls"] = std::move(calls);
        }
        return message;
    }
    auto const& tool = std::get<Wire::Tool>(wire.message);
    return Json { { "role", "tool" }, { "tool_call_id", tool.call_id }, { "name", tool.name },
        { "content", tool.content } };
}

static Json build_openai_messages(std::string_view system_prompt, std::vector<Wire> const& messages, bool has_tools)
{
    Json out = Json::array();
    out.push_back(openai_system_message(system_prompt));
    for (auto const& wire : messages)
        out.push_back(openai_message(wire, has_tools));
    return out;
}

static Json tool_list(AiKind kind, std::vector<ToolDef> const& tools)
{
    Json list = Json::array();
    for (auto const& tool : tools) {
        if (kind == AiKind::Anthropic)
            list.push_back(
                Json { { "name", tool.name }, { "description", tool.description }, { "input_schema", tool.schema } });
        else
            list.push_back(Json { { "type", "function" },
                { "function",
                    Json { { "name", tool.name }, { "description", tool.description },
                        { "parameters", tool.schema } } } });
    }
    return list;
}

// The members of a body besides "messages" and "tools" (an OpenAI body carries its system prompt as a message).
static Json body_frame(AiKind kind, std::string_view model, std::string_view system_prompt, bool with_tools)
{
    Json body = Json::object();
    body["model"] = model;
    if (kind == AiKind::Anthropic) {
        body["max_tokens"] = with_tools ? 4096 : 2048;
        body["system"] = system_prompt;
        if (with_tools)
            body["tool_choice"] = Json { { "type", "auto" } };
    } else {
        body["temperature"] = 0.2;
        body["stream"] = false;
    }
    return body;
}

Json ai_anthropic_body(std::string_view model, std::string_view system_prompt, std::vector<Wire> const& messages,
    std::vector<ToolDef> const& tools)
{
    Json body = body_frame(AiKind::Anthropic, model, system_prompt, !tools.empty());
    body["messages"] = build_anthropic_messages(messages);
    if (!tools.empty())
        body["tools"] = tool_list(AiKind::Anthropic, tools);
    sort_json_keys(body);
    return body;
}

Json ai_openai_body(std::string_view model, std::string_view system_prompt, std::vector<Wire> const& messages,
    std::vector<ToolDef> const& tools)
{
    Json body = body_frame(AiKind::OpenAi, model, system_prompt, !tools.empty());
    body["messages"] = build_openai_messages(system_prompt, messages, !tools.empty());
    if (!tools.empty())
        body["tools"] = tool_list(AiKind::OpenAi, tools);
    sort_json_keys(body);
    return body;
}

static std::string compact_sorted(Json value)
{
    sort_json_keys(value);
    return json_compact(value);
}

std::string ai_reply_excerpt(std::string_view text)
{
    return truncate_with_ellipsis(trim_white_space(text), 400);
}

static DbError remote(std::string text)
{
    return DbError::remote(std::move(text));
}

static DbResult<Json> parse_reply_json(std::string_view body)
{
    auto parsed = parse_json_strict(body, { .build = json_build_limits(body.size(), AI_REPLY_BUILD_ITEMS) });
    if (!parsed)
        return std::unexpected(remote(fmt::format("服务端返回的不是 JSON：{}", ai_reply_excerpt(body))));
    return std::move(*parsed);
}

static DbError reply_shape_error(Json const& value)
{
    if (value.is_object()) {
        auto error = value.find("error");
        if (error != value.end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string())
                return remote(fmt::format("AI 服务报错：{}", ai_reply_excerpt(message->get_ref<std::string const&>())));
        }
    }
    return remote(fmt::format("看不懂的回复格式：{}", ai_reply_excerpt(compact_sorted(value))));
}

static std::optional<std::string> string_member(Json const& object, char const* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

DbResult<ChatReply> ai_anthropic_reply(std::string_view body)
{
    auto value = TRY(parse_reply_json(body));
    if (!value.is_object() || !value.contains("content") || !value["content"].is_array())
        return std::unexpected(reply_shape_error(value));
    ChatReply reply;
    std::string text;
    for (auto const& element : value["content"]) {
        if (!element.is_object())
            continue;
        auto type = string_member(element, "type");
        if (type == "text") {
            if (auto piece = string_member(element, "text"))
                text += *piece;
        } else if (type == "tool_use") {
            auto name = string_member(element, "name");
            if (!name || name->empty())
                continue;
            ToolCall call;
            call.id = string_member(element, "id").value_or("");
            call.name = *name;
            auto input = element.find("input");
            call.arguments = input != element.end() ? compact_sorted(*input) : "{}";
            reply.tool_calls.push_back(std::move(call));
        }
    }
    reply.text = std::string(trim_white_space(text));
    if (reply.text.empty() && reply.tool_calls.empty())
        return std::unexpected(remote("模型返回了空内容"));
    return reply;
}

DbResult<ChatReply> ai_openai_reply(std::string_view body)
{
    auto value = TRY(parse_reply_json(body));
    bool shaped = value.is_object() && value.contains("choices") && value["choices"].is_array()
        && !value["choices"].empty() && value["choices"][0].is_object() && value["choices"][0].contains("message");
    if (!shaped)
        return std::unexpected(reply_shape_error(value));
    ChatReply reply;
    auto const& message = value["choices"][0]["message"];
    if (message.is_object()) {
        reply.text = std::string(trim_white_space(string_member(message, "content").value_or("")));
        reply.reasoning = string_member(message, "reasoning_content").value_or("");
        auto calls = message.find("tool_calls");
        if (calls != message.end() && calls->is_array()) {
            for (auto const& element : *calls) {
                if (!element.is_object() || !element.contains("function") || !element["function"].is_object())
                    continue;
                auto const& function = element["function"];
                auto name = string_member(function, "name").value_or("");
                if (name.empty())
                    continue;
                ToolCall call;
                call.id = string_member(element, "id").value_or("");
                call.name = std::move(name);
                auto arguments = string_member(function, "arguments");
                call.arguments = arguments && !is_blank(*arguments) ? *arguments : "{}";
                reply.tool_calls.push_back(std::move(call));
            }
        }
    }
    if (reply.text.empty() && reply.tool_calls.empty())
        return std::unexpected(remote("模型返回了空内容"));
    return reply;
}

DbError ai_http_error_text(std::uint16_t status, std::string_view body)
{
    char const* reason = "请求被拒绝";
    if (status == 401 || status == 403)
        reason = "密钥无效或没有权限";
    else if (status == 404)
        reason = "地址或模型名不对（检查 base_url 与 model）";
    else if (status == 407)
        reason = "代理要求认证（检查系统代理设置）";
    else if (status == 429)
        reason = "触发限流，稍后再试";
    else if (status >= 500 && status <= 599)
        reason = "服务端错误";
    return remote(fmt::format("AI 服务返回 {}（{}）：{}", status, reason, ai_reply_excerpt(body)));
}

DbError ai_transport_error_text(std::string_view url, Net::HttpError const& error)
{
    switch (error.kind) {
    case Net::HttpErrorKind::Timeout:
        return remote(fmt::format("请求超时（{}），模型可能负载过高或网络不通", error_excerpt(url)));
    case Net::HttpErrorKind::Connect:
    case Net::HttpErrorKind::Resolve:
        return remote(fmt::format("连接不上 {}，请检查网络、地址与代理设置", error_excerpt(url)));
    default:
        return remote(fmt::format("请求失败（{}）：{}", error_excerpt(url), Net::error_chain_text(error)));
    }
}

DbResult<Net::HttpRequest> ai_chat_request(AiProvider const& provider, std::string_view key,
    std::string_view system_prompt, std::vector<Wire> const& messages, std::vector<ToolDef> const& tools)
{
    auto body = [&] {
        return json_compact(provider.kind == AiKind::Anthropic
                ? ai_anthropic_body(provider.model, system_prompt, messages, tools)
                : ai_openai_body(provider.model, system_prompt, messages, tools));
    };
    TRY(ai_key_transport_check(provider.base_url, key));
    Net::HttpRequest request(Net::BodyLimit { AI_REPLY_MAX_BYTES });
    request.method = "POST";
    if (provider.kind == AiKind::Anthropic) {
        request.url = ai_anthropic_url(provider.base_url);
        request.header("anthropic-version", "2023-06-01");
        if (!is_blank(key))
            request.header("x-api-key", key, true);
        request.json_body(body());
    } else {
        request.url = ai_openai_url(provider.base_url);
        if (!is_blank(key))
            request.header("Authorization", fmt::format("Bearer {}", key), true);
        request.json_body(body());
    }
    return request;
}

Net::HttpResult ai_send(Net::HttpClientPair const& pair, Net::HttpRequest const& request)
{
    // The shared fallback: a chat POST that timed out through the proxy may already have been answered (and
    // billed) upstream, so it is re-sent directly only after connect and name-resolution failures.
    return Net::send_with_proxy_fallback(pair, request);
}

DbResult<ChatReply> ai_chat_outcome(AiKind kind, std::string_view url, Net::HttpResult const& outcome)
{
    if (!outcome)
        return std::unexpected(ai_transport_error_text(url, outcome.error()));
    // A server that streams without end (a local one gone wrong) is cut off at the limit, never parsed.
    if (outcome->body_limit_reached)
        return std::unexpected(remote(fmt::format("请求失败（{}）：回复超过 32 MiB", url)));
    if (outcome->status < 200 || outcome->status > 299)
        return std::unexpected(ai_http_error_text(outcome->status, outcome->body));
    return kind == AiKind::Anthropic ? ai_anthropic_reply(outcome->body) : ai_openai_reply(outcome->body);
}

DbResult<std::string> ai_chat_blocking(Net::HttpClientPair const& pair, AiProvider const& provider,
    std::string_view key, std::string_view system_prompt, std::string_view user_text)
{
    std::vector<Wire> messages { Wire { Wire::User { std::string(user_text), {} } } };
    auto request = TRY(ai_chat_request(provider, key, system_prompt, messages, {}));
    auto outcome = ai_send(pair, request);
    auto reply = TRY(ai_chat_outcome(provider.kind, request.url, outcome));
    auto text = trim_white_space(reply.text);
    if (text.empty())
        return std::unexpected(remote("模型返回了空内容"));
    return std::string(text);
}

} // namespace Quill
