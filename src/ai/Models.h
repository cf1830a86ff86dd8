#pragma once

#include "common/Result.h"
#include "net/HttpClientPair.h"
#include "storage/Database.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

struct ModelListQuery {
    std::optional<std::string> kind {};
    std::string base_url;
    std::optional<std::string> key {};
    std::optional<std::string> id {};
};

// The model list pair: user agent "velmorune/0.1", 8 s to connect, 12 s in all, no redirects followed.
Net::HttpClientConfig model_list_client_config();

bool is_gemini_base(std::string_view base_url);
// The list address for a trimmed base without trailing "/".
std::string model_list_url(std::string_view base, bool anthropic);
// The largest model list read: the longest real ones (hundreds of models with descriptions) are a few megabytes.
inline constexpr std::size_t MODEL_LIST_MAX_BYTES = 16u << 20;
// The most such a list may build when read (see JSON_ITEMS_PER_VALUE).
inline constexpr std::uint64_t MODEL_LIST_BUILD_ITEMS = 1u << 20;

Net::HttpRequest model_list_request(std::string_view url, bool anthropic, std::string_view key, std::string_view base);
std::string provider_body_excerpt(std::string_view body);
std::string model_list_status_text(std::uint16_t status, std::string_view url, std::string_view body);
Result<std::vector<std::string>> parse_model_list(std::string_view body);

// The whole command: the key (typed, or the saved key of `id` when the addresses match), the request with the
// proxy fallback, and the sorted list or a ready-to-show error text. The connection is needed only for a saved key.
ErrorOr<std::vector<std::string>> ai_list_models_run(
    Connection const* connection, ModelListQuery const& query, Net::HttpClientConfig const& config);

} // namespace Quill
