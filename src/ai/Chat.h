#pragma once

#include "ai/Provider.h"
#include "common/Json.h"
#include "common/ToolDef.h"
#include "net/HttpClientPair.h"
#include "storage/DbError.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Quill {

struct WireImage {
    std::string media_type;
    // The image bytes in base64.
    std::string data;
    bool operator==(WireImage const&) const = default;
};

struct ToolCall {
    std::string id;
    std::string name;
    // One JSON value as text; "{}" when the service gave nothing usable.
    std::string arguments;
    bool operator==(ToolCall const&) const = default;
};

// A chat message independent of the request shape, so a conversation survives a change of provider.
struct Wire {
    struct User {
        std::string text;
        std::vector<WireImage> images;
        bool operator==(User const&) const = default;
    };
    struct Assistant {
        std::string text;
        std::vector<ToolCall> tool_calls;
        std::string reasoning;
        bool operator==(Assistant const&) const = default;
    };
    struct Tool {
        std::string call_id;
        std::string name;
        std::string content;
        bool operator==(Tool const&) const = default;
    };
    std::variant<User, Assistant, Tool> message;
    bool operator==(Wire const&) const = default;
};

struct ChatReply {
    std::string text;
    std::vector<ToolCall> tool_calls;
    std::string reasoning;
};

// The largest reply body read from an AI service.
inline constexpr std::size_t AI_REPLY_MAX_BYTES = 32u << 20;
// The most a reply may build when read (see JSON_ITEMS_PER_VALUE): a reply's worth is its text and a few tool calls.
inline constexpr std::uint64_t AI_REPLY_BUILD_ITEMS = 1u << 20;

// The AI client pair's settings: user agent "velmorune/0.1", 10 s to connect, 120 s for the whole request, and
// no redirects followed (a redirect would carry the key's header to another address).
Net::HttpClientConfig ai_http_client_config();
DbResult<Net::HttpClientPair> ai_http_clients();
// The same pair with other time-outs (tests shorten them).
DbResult<Net::HttpClientPair> ai_http_clients_with(Net::HttpClientConfig config);

// A service on this machine's loopback names, which needs no key.
bool is_local_base_url(std::string_view base_url);

std::string ai_anthropic_url(std::string_view base_url);
std::string ai_openai_url(std::string_view base_url);

Json ai_anthropic_body(std::string_view model, std::string_view system_prompt, std::vector<Wire> const& messages,
    std::vector<ToolDef> const& tools);
Json ai_openai_body(std::string_view model, std::string_view system_prompt, std::vector<Wire> const& messages,
    std::vector<ToolDef> const& tools);

DbResult<ChatReply> ai_anthropic_reply(std::string_view body);
DbResult<ChatReply> ai_openai_reply(std::string_view body);

DbError ai_http_error_text(std::uint16_t status, std::string_view body);
DbError ai_transport_error_text(std::string_view url, Net::HttpError const& error);
std::string ai_reply_excerpt(std::string_view text);

// The POST of one chat request in the provider's shape, with its headers and body (keys in byte order). Refuses
// to put a key on a plain http:// request to a non-local host.
DbResult<Net::HttpRequest> ai_chat_request(AiProvider const& provider, std::string_view key,
    std::string_view system_prompt, std::vector<Wire> const& messages, std::vector<ToolDef> const& tools);

// Sends through the pair: local hosts directly; others through the proxy and, when the route to the proxy failed
// (connect or time-out), once more directly. An HTTP answer of any status is never retried.
Net::HttpResult ai_send(Net::HttpClientPair const& pair, Net::HttpRequest const& request);

// Turns the outcome of a chat request into the parsed reply or the error text of its kind.
DbResult<ChatReply> ai_chat_outcome(AiKind kind, std::string_view url, Net::HttpResult const& outcome);

// One system prompt and one user text to the provider; the reply text, trimmed. Blocks until the reply or the
// time-outs; never call it on the interface thread.
DbResult<std::string> ai_chat_blocking(Net::HttpClientPair const& pair, AiProvider const& provider,
    std::string_view key, std::string_view system_prompt, std::string_view user_text);

} // namespace Quill
