#include "learn/media/VideoSite.h"

#include "common/JsonMember.h"
#include "common/Text.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace Quill {

namespace {

constexpr char const* NO_CID = "视频信息里没有 cid";

bool is_ascii_alphanumeric(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A JSON integer of at least 0; floats and negative numbers are none.
std::optional<std::uint64_t> non_negative_integer(Json const* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

Error site_error(std::string text)
{
    return Error::remote(std::move(text));
}

} // namespace

std::optional<std::string> bv_id_from_source(std::string_view source)
{
    constexpr std::size_t ID_CHARS = 10;
    for (std::size_t at = 0; at + 1 < source.size(); ++at) {
        if ((source[at] != 'B' && source[at] != 'b') || (source[at + 1] != 'V' && source[at + 1] != 'v'))
            continue;
        auto start = at + 2;
        if (source.size() - start < ID_CHARS)
            continue;
        auto candidate = source.substr(start, ID_CHARS);
        bool all_alphanumeric = std::ranges::all_of(candidate, is_ascii_alphanumeric);
        bool ends_there = start + ID_CHARS == source.size() || !is_ascii_alphanumeric(source[start + ID_CHARS]);
        if (all_alphanumeric && ends_there)
            return "BV" + std::string(candidate);
    }
    return std::nullopt;
}

std::uint32_t page_from_source(std::string_view source)
{
    std::size_t start = 0;
    while (start <= source.size()) {
        auto end = source.find_first_of("?&", start);
        auto piece = source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.starts_with("p=")) {
            auto number = parse_decimal_u32(piece.substr(2));
            return number && *number > 0 ? *number : 1;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return 1;
}

Net::HttpClientConfig video_site_client_config()
{
    return Net::HttpClientConfig {
        .user_agent = VIDEO_SITE_USER_AGENT,
        .connect_timeout = std::chrono::seconds(10),
        .timeout = std::chrono::seconds(120),
    };
}

ErrorOr<Net::HttpClientPair> video_site_http_clients()
{
    auto pair = Net::build_http_clients(video_site_client_config());
    if (!pair)
        return std::unexpected(site_error("建不了 HTTP 客户端：" + Net::error_chain_text(pair.error())));
    return std::move(*pair);
}

ErrorOr<Json> video_site_get_json(
    Net::HttpClientPair const& pair, std::string const& url, VideoSiteConfig const& config)
{
    Net::HttpRequest request(Net::BodyLimit { VIDEO_SITE_ANSWER_BYTES });
    request.url = url;
    request.header("Referer", config.home_page);
    auto response = Net::send_with_proxy_fallback(pair, request);
    if (!response)
        return std::unexpected(site_error("请求 B 站失败：" + Net::error_chain_text(response.error())));
    if (response->body_limit_reached)
        return std::unexpected(site_error(fmt::format("B 站的应答超过 {} 字节，没有读完", VIDEO_SITE_ANSWER_BYTES)));
    // The status is not looked at: the site explains its refusals in the envelope.
    auto answer = parse_json_strict(response->body,
        { .refuse_duplicate_keys = false, .build = json_build_limits(response->body.size(), VIDEO_SITE_BUILD_ITEMS) });
    if (!answer)
        return std::unexpected(site_error("B 站返回的不是合法 JSON：" + answer.error()));
    return std::move(*answer);
}

std::int64_t video_site_code(Json const& answer)
{
    auto const* code = json_member(answer, "code");
    if (!code || !code->is_number_integer())
        return -1;
    if (code->is_number_unsigned()) {
        auto value = code->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? -1
            : static_cast<std::int64_t>(value);
    }
    return code->get<std::int64_t>();
}

ErrorOr<void> video_site_check_code(Json const& answer, std::string_view label)
{
    auto code = video_site_code(answer);
    if (code == 0)
        return {};
    auto const* message = json_member(answer, "message");
    return std::unexpected(site_error(fmt::format("拿{}失败（code {}：{}）", label, code,
        message && message->is_string() ? message->get<std::string>() : std::string("没有说明"))));
}

std::uint64_t video_length_minutes(std::uint64_t seconds)
{
    // nearbyint in the default rounding mode: halves go to the even neighbour.
    return static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(seconds) / 60.0));
}

ErrorOr<std::uint64_t> video_site_cid(Json const& information, std::uint32_t part)
{
    auto const* data = json_member(information, "data");
    if (data && data->is_object()) {
        auto duration = non_negative_integer(json_member(*data, "duration"));
        if (duration && *duration > VIDEO_MAX_SECONDS)
            return std::unexpected(
                Error::invalid(fmt::format("这个视频 {} 分钟，超过 {} 分钟的上限。长视频请先自己剪出一段再导入。",
                    video_length_minutes(*duration), VIDEO_MAX_SECONDS / 60)));
    }
    if (!data)
        return std::unexpected(site_error("B 站没有返回视频信息（视频可能不存在、已删除或需要登录）"));
    if (!data->is_object())
        return std::unexpected(site_error(NO_CID));
    auto const* pages = json_member(*data, "pages");
    if (pages && pages->is_array()) {
        if (part == 0 || part > pages->size())
            return std::unexpected(
                site_error(fmt::format("这个视频只有 {} 个分 P，没有第 {} 个", pages->size(), part)));
        auto cid = non_negative_integer(json_member((*pages)[part - 1], "cid"));
        if (!cid)
            return std::unexpected(site_error(NO_CID));
        return *cid;
    }
    auto cid = non_negative_integer(json_member(*data, "cid"));
    if (!cid)
        return std::unexpected(site_error(NO_CID));
    return *cid;
}

ErrorOr<std::string> pick_dash_audio_url(Json const& answer)
{
    auto const* data = json_member(answer, "data");
    auto const* dash = data ? json_member(*data, "dash") : nullptr;
    auto const* audio = dash ? json_member(*dash, "audio") : nullptr;
    if (!audio || !audio->is_array())
        return std::unexpected(site_error("这个视频没有可下载的音轨（可能是番剧、付费内容、已下架，或是直播回放）"));
    if (audio->empty())
        return std::unexpected(site_error("音轨列表是空的"));
    Json const* best = nullptr;
    std::uint64_t best_bandwidth = 0;
    for (auto const& entry : *audio) {
        auto bandwidth = non_negative_integer(json_member(entry, "bandwidth")).value_or(0);
        if (!best || bandwidth >= best_bandwidth) {
            best = &entry;
            best_bandwidth = bandwidth;
        }
    }
    auto const* address = json_member(*best, "baseUrl");
    if (!address)
        address = json_member(*best, "base_url");
    if (!address || !address->is_string())
        return std::unexpected(site_error("音轨里没有下载地址"));
    auto const& text = address->get_ref<std::string const&>();
    if (!text.starts_with("https://") && !text.starts_with("http://"))
        return std::unexpected(site_error("音轨地址不是 http(s)，已拒绝下载"));
    return text;
}

ErrorOr<std::string> video_site_audio_url(std::string_view source, VideoSiteConfig const& config)
{
    auto bv_id = bv_id_from_source(source);
    if (!bv_id)
        return std::unexpected(Error::invalid("这个网址里没有找到 B 站视频号（BV 号）。自动识别目前只支持 B 站视频。"));
    auto part = page_from_source(source);
    auto pair = TRY(video_site_http_clients());
    auto information = TRY(
        video_site_get_json(pair, fmt::format("{}/x/web-interface/view?bvid={}", config.api_base, *bv_id), config));
    TRY(video_site_check_code(information, "视频信息"));
    auto cid = TRY(video_site_cid(information, part));
    auto play = TRY(video_site_get_json(pair,
        fmt::format("{}/x/player/playurl?bvid={}&cid={}&fnval=16&fnver=0&fourk=1", config.api_base, *bv_id, cid),
        config));
    TRY(video_site_check_code(play, "音频地址"));
    return pick_dash_audio_url(play);
}

} // namespace Quill
