#pragma once

// The video site's public web interface, for transcribing a material that links to a video: the video's id and part
// in the link, its information and play addresses, the choice of the audio stream and its download into a work
// folder. Every request is a GET that carries the site's home page as Referer and a desktop browser's user agent,
// and goes through the system proxy with one direct retry when that route fails. All of it blocks.

#include "common/Error.h"
#include "common/Json.h"
#include "learn/asr/Recognition.h"
#include "net/HttpClientPair.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

struct VideoSiteConfig {
    // Scheme and host (and port) of the two JSON requests, without a trailing slash. Default: the site's API host.
    std::string api_base { "https://api.bilibili.com" };
    // Sent as Referer with every request. Default: the site's home page.
    std::string home_page { "https://www.bilibili.com/" };
    // A download ends when fewer bytes than this arrive a second on average over `stall_time`. Default: 1 KiB/s
    // over 30 s; tests shorten the time.
    std::uint32_t stall_bytes_per_second { 1024 };
    std::chrono::seconds stall_time { 30 };
    // The longest audio file accepted. Default: 1 GiB.
    std::uint64_t download_limit { std::uint64_t(1) << 30 };
};

inline constexpr char const* VIDEO_SITE_USER_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) "
                                                     "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
                                                     "Safari/605.1.15";
// Videos longer than this are refused before anything is downloaded.
// The largest JSON answer of the video site read (a video's details with its pages and subtitles list).
inline constexpr std::size_t VIDEO_SITE_ANSWER_BYTES = 16 * 1024 * 1024;
// The most such an answer may build when read (see JSON_ITEMS_PER_VALUE).
inline constexpr std::uint64_t VIDEO_SITE_BUILD_ITEMS = 1u << 20;
inline constexpr std::uint64_t VIDEO_MAX_SECONDS = 7200;
// The download is written to the file in pieces of this size.
inline constexpr std::size_t VIDEO_AUDIO_BUFFER = 65536;

// "BV" and the first 10 ASCII letters or digits after a "BV" (either letter in either case) that are not followed by
// another letter or digit; none when no place in the text has one.
std::optional<std::string> bv_id_from_source(std::string_view source);

// The part number ("p=" in the query, from 1), 1 when there is none or it is not a positive 32-bit number.
std::uint32_t page_from_source(std::string_view source);

// The settings of both clients of the site: the browser's user agent, 10 s to connect, 120 s for a request.
Net::HttpClientConfig video_site_client_config();
// A pair with those settings; fails with "建不了 HTTP 客户端：" and the library's text.
ErrorOr<Net::HttpClientPair> video_site_http_clients();

// GETs `url` with the site's headers (local hosts directly, others through the proxy with its one direct retry) and
// reads the body as JSON whatever the status. Fails with "请求 B 站失败：…" or "B 站返回的不是合法 JSON：…".
ErrorOr<Json> video_site_get_json(
    Net::HttpClientPair const& pair, std::string const& url, VideoSiteConfig const& config);

// The envelope's `code`: the integer when the answer is an object whose `code` is one, -1 otherwise (an unsigned
// value beyond the signed 64-bit range too).
std::int64_t video_site_code(Json const& answer);
// Passes code 0; anything else fails with "拿<label>失败（code …：<message or 没有说明>）".
ErrorOr<void> video_site_check_code(Json const& answer, std::string_view label);

// Minutes of a length in seconds, halves rounded to even (7230 s → 120, 7290 s → 122).
std::uint64_t video_length_minutes(std::uint64_t seconds);

// From the information answer: refuses a `duration` beyond VIDEO_MAX_SECONDS, then finds the content id of part
// `part` (`pages[part - 1].cid`, or `data.cid` when `pages` is not a list), with the texts of a missing `data`, a
// missing content id and a part beyond the list.
ErrorOr<std::uint64_t> video_site_cid(Json const& information, std::uint32_t part);

// The address of the audio stream with the largest bandwidth (the later one of equals) in the play-address answer:
// `baseUrl`, else `base_url`, beginning with "https://" or "http://" exactly.
ErrorOr<std::string> pick_dash_audio_url(Json const& answer);

// The whole look-up from the material's link to the address of its audio stream.
ErrorOr<std::string> video_site_audio_url(std::string_view source, VideoSiteConfig const& config = {});

// Downloads the stream into `target` (created or truncated), written as it arrives, sending "learn:asr" events of the
// stage "download" with the percentage received when the length is known: at most one a tenth of it, and one at the
// end. The address and every redirect must lead to a public host ("音轨地址指向本机或局域网，已拒绝下载"); a
// transfer that broke off after its first bytes is not repeated over the other route.
ErrorOr<void> download_video_audio(std::string const& url, std::filesystem::path const& target,
    std::int64_t material_id, AsrEventSink const& events, VideoSiteConfig const& config = {});

} // namespace Quill
