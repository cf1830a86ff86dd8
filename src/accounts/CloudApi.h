#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "net/HttpClient.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Quill {

// The product's cloud service: scheme and host, no path.
inline constexpr char const* CLOUD_API_BASE = "https://cloud.quillstrand.app";
inline constexpr char const* CLOUD_USER_AGENT = "Personal-Quillstrand/0.4.0 (+https://quillstrand.app)";

// The largest answer of an ordinary account request read (profiles, lists, an avatar as data).
inline constexpr std::size_t CLOUD_API_ANSWER_BYTES = 8 * 1024 * 1024;
// The most an answer may build when read (see JSON_ITEMS_PER_VALUE): the largest, the sync record, carries its
// document as one sealed string.
inline constexpr std::uint64_t CLOUD_API_BUILD_ITEMS = 1u << 20;

// Where the cloud client sends its requests and how long it waits. The defaults are the real service; tests point
// it at a loopback server with short time-outs.
struct CloudApiSettings {
    std::string base { CLOUD_API_BASE };
    std::chrono::milliseconds connect_timeout { 10'000 };
    std::chrono::milliseconds timeout { 20'000 };
    // An answer body longer than this fails the request as a transport failure. Default (empty):
    // CLOUD_API_ANSWER_BYTES; there is no unlimited.
    std::optional<std::size_t> body_limit {};
    // For requests whose bodies may take long on a slow link: `timeout` does not apply, the request ends only when
    // it stalls, or at the stall's ceiling (`connect_timeout` still holds). Default: none, `timeout` bounds it.
    std::optional<Net::HttpStall> stall {};
};

struct CloudApiResponse {
    std::uint16_t status { 0 };
    // The body as JSON; null when empty or not JSON.
    Json data;
    std::optional<std::string> error;
    std::optional<std::string> message;

    // {status, data, error, message}, absent texts as null.
    Json to_json() const;
};

// The service's error code and message from a JSON body: from an "error" object's "code" and "message", else the
// top-level "error" and "message"; only string values count, each quoted by at most ERROR_EXCERPT_SCALARS.
void read_service_error(Json const& data, std::optional<std::string>& error, std::optional<std::string>& message);

// The label of a failure without a response: "超时", "连接失败", "重定向异常", "读响应失败" or "传输失败".
char const* transport_failure_label(Net::HttpError const& error);

// One request to the cloud service under "/api/", through the proxy with one direct retry. An HTTP error status is
// an answer; only a path that is refused, a client that cannot be built, or no response at all is an error text.
Result<CloudApiResponse> cloud_api_request(CloudApiSettings const& settings, std::string method, std::string path,
    std::optional<Json> body, std::optional<std::string> token);

} // namespace Quill
