// The pure readers of the video site client: the id and part in a link, the envelope's code, the length limit, the
// content id and the choice of the audio stream.
#include "learn/media/VideoSite.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

// Takes the value without a check, so the text has to be valid JSON. Bad JSON is tested through
// the whole command in the link tests.
Json parsed(std::string_view text)
{
    return *parse_json_strict(text);
}

// The "ok: " in front keeps a returned address apart from an error text, so one expected string
// covers both outcomes.
std::string failure_text(ErrorOr<std::string> const& result)
{
    return result ? "ok: " + *result : result.error().to_string();
}

} // namespace

// An id is "BV" in any case followed by exactly ten ASCII letters or digits, and it is returned
// with a capital "BV". In "BVBV1234567890" the first "BV" has twelve such characters after it and
// is rejected; the search goes on inside the rejected piece and finds the id at the second "BV".
TEST(VideoSite, BvIdFromSource)
{
    struct Case {
        std::string source;
        std::optional<std::string> id;
    };
    for (auto const& [source, id] : {
             Case { "https://www.bilibili.com/video/BV1xx411c7mD/?p=2", "BV1xx411c7mD" },
             Case { "https://b23.tv/bv1234567890?p=2&t=30", "BV1234567890" },
             Case { "BV1234567890", "BV1234567890" },
             // Eleven letters and digits: rejected, and the search goes on to the valid one after it.
             Case { "BV12345678901 then bV9876543210.", "BV9876543210" },
             Case { "BVBV1234567890", "BV1234567890" },
             Case { "BV123456789", std::nullopt },
             Case { "BV12345678-0", std::nullopt },
             Case { "no id here", std::nullopt },
             Case { "", std::nullopt },
             // Non-ASCII letters are not id characters.
             Case { "BV123456789é", std::nullopt },
             Case { "BV1234567890中文", "BV1234567890" },
         }) {
        EXPECT_EQ(bv_id_from_source(source), id) << source;
    }
}

// Anything that is no usable part number gives part 1, never an error. 4294967295 is the largest
// value that fits and is kept, while 99999999999 overflows and gives 1. The name is matched
// exactly, so "P=3" and "ep=3" are passed over, and "p=6" counts without a question mark.
TEST(VideoSite, PageFromSource)
{
    struct Case {
        std::string source;
        std::uint32_t page;
    };
    for (auto const& [source, page] : {
             Case { "bv1234567890?p=2&t=30", 2 },
             Case { "x?t=30&p=+7", 7 },
             Case { "x?p=0", 1 },
             Case { "x?p=+", 1 },
             Case { "x?p=", 1 },
             Case { "x?p=-3", 1 },
             Case { "x?p=99999999999", 1 },
             Case { "x?p=4294967295", 4294967295u },
             Case { "x?p=3a", 1 },
             Case { "x?P=3", 1 },
             Case { "x?ep=3&p=5", 5 },
             // The first piece that begins with "p=" decides, even when it gives 1.
             Case { "x?p=x&p=5", 1 },
             Case { "p=6", 6 },
             Case { "x", 1 },
         }) {
        EXPECT_EQ(page_from_source(source), page) << source;
    }
}

// Only a JSON integer that fits a signed 64-bit number counts as a code. A float, a string, a
// missing code or an answer that is no object gives -1, so even 0.0 is a failure. An empty message
// is shown as empty; only one that is missing or no string is replaced by the stock words.
TEST(VideoSite, EnvelopeCode)
{
    struct Case {
        std::string answer;
        std::int64_t code;
        std::string failure;
    };
    for (auto const& [answer, code, failure] : {
             Case { R"({"code":0})", 0, "" },
             Case { R"({"code":-404,"message":"啥都木有"})", -404, "拿视频信息失败（code -404：啥都木有）" },
             Case { R"({"code":-404})", -404, "拿视频信息失败（code -404：没有说明）" },
             Case { R"({"code":-404,"message":""})", -404, "拿视频信息失败（code -404：）" },
             Case { R"({"code":-404,"message":7})", -404, "拿视频信息失败（code -404：没有说明）" },
             Case { R"({"code":18446744073709551615})", -1, "拿视频信息失败（code -1：没有说明）" },
             Case { R"({"code":9223372036854775807})", 9223372036854775807,
                 "拿视频信息失败（code 9223372036854775807：没有说明）" },
             Case { R"({"code":0.0})", -1, "拿视频信息失败（code -1：没有说明）" },
             Case { R"({"code":"0"})", -1, "拿视频信息失败（code -1：没有说明）" },
             Case { R"([0])", -1, "拿视频信息失败（code -1：没有说明）" },
             Case { R"({})", -1, "拿视频信息失败（code -1：没有说明）" },
         }) {
        auto json = parsed(answer);
        EXPECT_EQ(video_site_code(json), code) << answer;
        // The second argument names what was being fetched and becomes part of the error text.
        auto checked = video_site_check_code(json, "视频信息");
        // Success is written as an empty string, which is why the row with code 0 expects "".
        EXPECT_EQ(checked ? std::string() : checked.error().to_string(), failure) << answer;
    }
}

// Halves go to the even neighbour: 7230 s is 120.5 and gives 120, 7290 s is 121.5 and gives 122,
// 90 s is 1.5 and gives 2, 30 s is 0.5 and gives 0. The result only serves the message; the limit
// itself is applied to seconds, as 7201 is refused though it shows as 120.
TEST(VideoSite, LengthInMinutesRoundsHalvesToEven)
{
    struct Case {
        std::uint64_t seconds;
        std::uint64_t minutes;
    };
    for (auto const& [seconds, minutes] : { Case { 7200, 120 }, Case { 7201, 120 }, Case { 7230, 120 },
             Case { 7290, 122 }, Case { 9000, 150 }, Case { 90, 2 }, Case { 30, 0 } }) {
        EXPECT_EQ(video_length_minutes(seconds), minutes) << seconds;
    }
}

// Parts count from 1, so part 2 of the cids 11 and 22 is 22. The length is checked before the cid:
// the answer of 9000 s without any cid gets the length text. A missing "data" and a "data" of null
// are told apart, and only the first says that there is no video information.
TEST(VideoSite, ContentIdAndLengthLimit)
{
    constexpr char const* NO_CID = "视频信息里没有 cid";
    struct Case {
        std::string answer;
        std::uint32_t part;
        std::string expected;
    };
    // 7200 s is still allowed and 7201 s is not. A cid may use the full unsigned 64-bit range, but
    // a negative or fractional one counts as missing.
    for (auto const& [answer, part, expected] : {
             Case { R"({"data":{"duration":7200,"pages":[{"cid":11},{"cid":22}]}})", 2, "22" },
             Case { R"({"data":{"duration":7201,"pages":[{"cid":11}]}})", 1,
                 "这个视频 120 分钟，超过 120 分钟的上限。长视频请先自己剪出一段再导入。" },
             Case { R"({"data":{"duration":9000}})", 1,
                 "这个视频 150 分钟，超过 120 分钟的上限。长视频请先自己剪出一段再导入。" },
             // A duration that is no non-negative integer sets no limit.
             Case { R"({"data":{"duration":9000.5,"cid":5}})", 1, "5" },
             Case { R"({"data":{"duration":-9000,"cid":5}})", 1, "5" },
             Case { R"({"code":0})", 1, "B 站没有返回视频信息（视频可能不存在、已删除或需要登录）" },
             Case { R"({"data":null})", 1, NO_CID },
             Case { R"({"data":"x"})", 1, NO_CID },
             Case { R"({"data":{"pages":[{"cid":11},{"cid":22}]}})", 3, "这个视频只有 2 个分 P，没有第 3 个" },
             Case { R"({"data":{"pages":[{"x":1}]}})", 1, NO_CID },
             Case { R"({"data":{"pages":[{"cid":-1}]}})", 1, NO_CID },
             Case { R"({"data":{"pages":[7]}})", 1, NO_CID },
             // Pages that are not a list fall back to data.cid.
             Case { R"({"data":{"pages":{"cid":1},"cid":9}})", 1, "9" },
             Case { R"({"data":{"cid":18446744073709551615}})", 1, "18446744073709551615" },
             Case { R"({"data":{"cid":1.5}})", 1, NO_CID },
             Case { R"({"data":{}})", 1, NO_CID },
         }) {
        auto cid = video_site_cid(parsed(answer), part);
        // The number and the error text are both turned into a string, so one column can hold
        // either outcome.
        EXPECT_EQ(cid ? std::to_string(*cid) : cid.error().to_string(), expected) << answer;
    }
}

// The stream is chosen by bandwidth alone and its address is looked at afterwards. A chosen entry
// without a usable address is therefore an error, even when another entry has a good one.
TEST(VideoSite, PicksTheWidestAudioStream)
{
    constexpr char const* NO_TRACK = "这个视频没有可下载的音轨（可能是番剧、付费内容、已下架，或是直播回放）";
    constexpr char const* NOT_HTTP = "音轨地址不是 http(s)，已拒绝下载";
    struct Case {
        std::string answer;
        std::string expected;
    };
    for (auto const& [answer, expected] :
        {
            // The widest stream stands in the middle, so taking simply the first or the last entry
            // would fail.
            Case {
                R"({"data":{"dash":{"audio":[{"bandwidth":1,"baseUrl":"https://a/1"},{"bandwidth":3,"baseUrl":"https://a/3"},{"bandwidth":2,"baseUrl":"https://a/2"}]}}})",
                "ok: https://a/3" },
            // Equal bandwidths: the later entry wins; bad bandwidths count as 0.
            Case {
                R"({"data":{"dash":{"audio":[{"bandwidth":5,"baseUrl":"https://a/1"},{"bandwidth":5,"baseUrl":"https://a/2"}]}}})",
                "ok: https://a/2" },
            Case {
                R"({"data":{"dash":{"audio":[{"bandwidth":"9","baseUrl":"https://a/1"},{"baseUrl":"https://a/2"}]}}})",
                "ok: https://a/2" },
            Case { R"({"data":{"dash":{"audio":[{"bandwidth":1,"base_url":"http://a/b"}]}}})", "ok: http://a/b" },
            Case { R"({"data":{"dash":{"audio":[{"bandwidth":1,"baseUrl":"https://a/1","base_url":"https://a/2"}]}}})",
                "ok: https://a/1" },
            Case { R"({"data":{"dash":{"audio":[{"bandwidth":1,"baseUrl":7,"base_url":"https://a/2"}]}}})",
                "音轨里没有下载地址" },
            Case { R"({"data":{"dash":{"audio":[{"bandwidth":0,"baseUrl":"https://a/1"},3]}}})", "音轨里没有下载地址" },
            Case { R"({"data":{"dash":{"audio":[{"bandwidth":1,"baseUrl":"ftp://a/1"}]}}})", NOT_HTTP },
            Case { R"({"data":{"dash":{"audio":[{"bandwidth":1,"baseUrl":"HTTPS://a/1"}]}}})", NOT_HTTP },
            Case { R"({"data":{"dash":{"audio":[]}}})", "音轨列表是空的" },
            Case { R"({"data":{"dash":{"audio":null}}})", NO_TRACK },
            Case { R"({"data":{"dash":null}})", NO_TRACK },
            Case { R"({"data":{}})", NO_TRACK },
            Case { R"([1])", NO_TRACK },
        }) {
        EXPECT_EQ(failure_text(pick_dash_audio_url(parsed(answer))), expected) << answer;
    }
}
