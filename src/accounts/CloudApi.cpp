#include "accounts/CloudApi.h"

#include "common/Json.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "net/HttpClientPair.h"

#include <fmt/format.h>
#include <unistd.h>

namespace Quill {

namespace {

void write_stderr(std::string const& line)
{
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

// Control characters and "#" would change what the server sees as the path (a cut request line, a fragment).
bool has_illegal_path_characters(std::string_view path)
{
    if (path.find("://") != std::string_view::npos || path.find("..") != std::string_view::npos)
        return true;
    for (unsigned char c : path) {
        if (c == ' ' || c == '\\' || c == '#' || c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// How much of a refusal's body its log line quotes.
constexpr std::size_t LOGGED_REFUSAL_SCALARS = 300;

// The service's texts are shown and logged: an excerpt, never a copy of a huge member.
std::optional<std::string> string_member(Json const& object, char const* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return error_excerpt(found->get_ref<std::string const&>());
}

} // namespace

Json CloudApiResponse::to_json() const
{
    return Json {
        { "status", status },
        { "data", data },
        { "error", error ? Json(*error) : Json(nullptr) },
        { "message", message ? Json(*message) : Json(nullptr) },
    };
}

void read_service_error(Json const& data, std::optional<std::string>& error, std::optional<std::string>& message)
{
    error.reset();
    message.reset();
    if (!data.is_object())
        return;
    auto nested = data.find("error");
    if (nested != data.end() && nested->is_object()) {
        error = string_member(*nested, "code");
        message = string_member(*nested, "message");
        return;
    }
    error = string_member(data, "error");
    message = string_member(data, "message");
}

char const* transport_failure_label(Net::HttpError const& error)
{
    switch (error.kind) {
    case Net::HttpErrorKind::Timeout:
        return "超时";
    case Net::HttpErrorKind::Connect:
    case Net::HttpErrorKind::Resolve:
        return "连接失败";
    case Net::HttpErrorKind::Redirect:
        return "重定向异常";
    case Net::HttpErrorKind::Body:
        return "读响应失败";
    default:
        return "传输失败";
    }
}

Result<CloudApiResponse> cloud_api_request(CloudApiSettings const& settings, std::string method, std::string path,
    std::optional<Json> body, std::optional<std::string> token)
{
    if (!path.starts_with("/api/"))
        return fail(fmt::format("接口路径必须以 /api/ 开头，收到「{}」", error_excerpt(path)));
    if (has_illegal_path_characters(path))
        return fail(fmt::format("接口路径含非法字符：「{}」", error_excerpt(path)));

    auto url = fmt::format("{}{}", without_trailing_slashes(settings.base), path);

    Net::HttpClientConfig config;
    config.user_agent = CLOUD_USER_AGENT;
    config.connect_timeout = settings.connect_timeout;
    config.timeout = settings.timeout;
    auto pair = Net::build_http_clients(std::move(config));
    if (!pair)
        return fail("创建 HTTPS 客户端失败：" + pair.error().text);

    if (token && trim_white_space(*token).empty())
        token.reset();

    auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    };
    auto const limit = settings.body_limit.value_or(CLOUD_API_ANSWER_BYTES);
    auto request = Net::cloud_api_build_request(method, url, token, body, Net::BodyLimit { limit });
    request.stall = settings.stall;
    auto response = Net::send_with_proxy_fallback(*pair, std::move(request));
    if (response && response->body_limit_reached)
        return fail(fmt::format("连不上服务器（读响应失败：应答超过 {} 字节）", limit));
    // A response whose body could not be read is still the service's answer, with an empty body.
    if (!response && response.error().kind == Net::HttpErrorKind::Body && response.error().status != 0)
        response = Net::HttpResponse { response.error().status, {}, {}, url };
    if (!response) {
        auto message
            = fmt::format("{}：{}", transport_failure_label(response.error()), Net::error_chain_text(response.error()));
        write_stderr(fmt::format("[accounts] {} {} 失败（{}ms）：{}\n", method, url, elapsed_ms(), message));
        return fail(fmt::format("连不上服务器（{}）", message));
    }

    CloudApiResponse answer;
    answer.status = response->status;
    auto const& text = response->body;
    bool const refused = answer.status < 200 || answer.status > 299;
    if (refused) {
        // Only the start of the body is made valid text: a refusal may be as long as the sync's limit.
        auto shown = utf8_lossy(std::string_view(text).substr(0, LOGGED_REFUSAL_SCALARS * 4));
        shown.resize(byte_offset_of_scalar(shown, LOGGED_REFUSAL_SCALARS));
        write_stderr(
            fmt::format("[accounts] {} {} → HTTP {}（{}ms）：{}\n", method, url, answer.status, elapsed_ms(), shown));
    }
    // A refusal longer than any account answer is not read: its error and message would be copies of it.
    if (refused && text.size() > CLOUD_API_ANSWER_BYTES)
        return answer;
    // Read as the service meant it: a repeated member keeps its last value, as most JSON readers do.
    auto parsed = parse_json_strict(
        text, { .refuse_duplicate_keys = false, .build = json_build_limits(text.size(), CLOUD_API_BUILD_ITEMS) });
    answer.data = parsed ? std::move(*parsed) : Json(nullptr);
    read_service_error(answer.data, answer.error, answer.message);
    return answer;
}

} // namespace Quill
