// The download channel's reading, the download-looking addresses, the local-host refusal and the navigation log text.
#include "embed/Channel.h"

#include "common/Json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Quill;
using namespace Quill::Embed;

namespace {

// A request as one line, so tables can compare whole answers.
std::string describe(std::optional<IncomingRequest> const& request)
{
    if (!request)
        return "none";
    if (auto const* url = std::get_if<IncomingRequest::Url>(&request->form))
        return "url[" + url->url + "|" + url->name + "]";
    if (auto const* data = std::get_if<IncomingRequest::Data>(&request->form))
        return "data[" + data->data + "|" + data->mime + "|" + data->name + "]";
    return "fail[" + std::get<IncomingRequest::Fail>(request->form).message + "]";
}

struct Case {
    std::string input;
    std::string expected;
};

TEST(DownloadChannel, HostAndConstantAgree)
{
    EXPECT_TRUE(std::string_view(DOWNLOAD_CHANNEL_HOST).ends_with(".invalid"));
    EXPECT_EQ(DOWNLOAD_CHANNEL_URL, "https://" + std::string(DOWNLOAD_CHANNEL_HOST) + "/download");
    EXPECT_TRUE(is_download_channel(DOWNLOAD_CHANNEL_URL));
}

TEST(DownloadChannel, RecognisesOnlyTheChannelAddress)
{
    struct Row {
        std::string url;
        bool channel;
    };
    std::vector<Row> const rows {
        { "https://download.quillstrand.invalid/download", true },
        { "https://DOWNLOAD.Quillstrand.INVALID/download?url=x", true },
        { "HTTPS://download.quillstrand.invalid/download#frag", true },
        { "https://download.quillstrand.invalid/download?", true },
        { "http://download.quillstrand.invalid/download?url=x", false },
        { "https://download.quillstrand.invalid/Download?url=x", false },
        { "https://download.quillstrand.invalid/download/?url=x", false },
        { "https://download.quillstrand.invalid/downloads", false },
        { "https://download.quillstrand.invalid/", false },
        { "https://download.quillstrand.invalid.example.com/download", false },
        { "https://example.com/download?url=x", false },
        { "download.quillstrand.invalid/download", false },
        { "", false },
        { "not a url", false },
    };
    for (auto const& row : rows)
        EXPECT_EQ(is_download_channel(row.url), row.channel) << row.url;
}

TEST(DownloadChannel, ReadsQueriesByPrecedenceAndFormDecoding)
{
    std::vector<Case> const rows {
        { "fail=%E5%A4%B1%E8%B4%A5&url=https%3A%2F%2Fa.test%2Fx", "fail[失败]" },
        { "url=https%3A%2F%2Fa.test%2Fx&fail=oops", "fail[oops]" },
        { "url=https%3A%2F%2Fa.test%2Fx.png&data=AAAA", "url[https://a.test/x.png|]" },
        { "url=https%3A%2F%2Fa.test%2Fx&name=my+file.png", "url[https://a.test/x|my file.png]" },
        { "data=PHN2Zz4-_w&mime=image%2Fsvg%2Bxml&name=a.svg", "data[PHN2Zz4-_w|image/svg+xml|a.svg]" },
        { "data=AAAA", "data[AAAA||]" },
        { "name=a.png&mime=image%2Fpng", "none" },
        { "", "none" },
        { "&&&", "none" },
        { "other=1&URL=x", "none" },
        { "url=first&url=second", "url[second|]" },
        { "name=a&url=u&name=b", "url[u|b]" },
        { "fail=a+b+c", "fail[a b c]" },
        { "fail=%zz", "fail[%zz]" },
        { "fail=%E5", "fail[\xEF\xBF\xBD]" },
        { "url", "url[|]" },
        { "fail=", "fail[]" },
    };
    for (auto const& row : rows) {
        EXPECT_EQ(describe(parse_download_channel_query(row.input)), row.expected) << row.input;
        auto url = std::string(DOWNLOAD_CHANNEL_URL) + "?" + row.input;
        EXPECT_EQ(describe(parse_download_channel(url)), row.expected) << url;
    }
}

TEST(DownloadChannel, OtherAddressesCarryNoRequest)
{
    for (std::string url : { "http://download.quillstrand.invalid/download?url=x",
             "https://example.com/download?url=https%3A%2F%2Fa.test%2F", "https://download.quillstrand.invalid/x?url=y",
             "https://download.quillstrand.invalid/download" })
        EXPECT_EQ(describe(parse_download_channel(url)), "none") << url;
}

TEST(DownloadChannel, LargeDataIsReadWhole)
{
    std::string data(3 * 1024 * 1024 + 1, 'A');
    auto request = parse_download_channel_query("data=" + data + "&mime=image%2Fpng");
    ASSERT_TRUE(request);
    auto const* form = std::get_if<IncomingRequest::Data>(&request->form);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->data.size(), data.size());
    EXPECT_EQ(form->mime, "image/png");
}

TEST(LooksLikeDownload, PathQueryAndForeignMedia)
{
    struct Row {
        std::string url;
        std::optional<std::string_view> page_host;
        std::string expected;
    };
    std::vector<Row> const rows {
        { "https://a.test/download/file.bin", std::nullopt, "url[https://a.test/download/file.bin|]" },
        { "https://a.test/download", std::nullopt, "url[https://a.test/download|]" },
        { "https://a.test/x/DOWNLOAD/", std::nullopt, "url[https://a.test/x/DOWNLOAD/|]" },
        { "https://a.test/downloads/", std::nullopt, "none" },
        { "https://a.test/download-center", std::nullopt, "none" },
        { "https://a.test/predownload/x", std::nullopt, "none" },
        { "https://a.test/file?dl=1", std::nullopt, "url[https://a.test/file?dl=1|]" },
        { "https://a.test/file?x=2&Download=yes", std::nullopt, "url[https://a.test/file?x=2&Download=yes|]" },
        { "https://a.test/file?force=true", std::nullopt, "url[https://a.test/file?force=true|]" },
        { "https://a.test/file?download=0", std::nullopt, "none" },
        { "https://a.test/file?force=false", std::nullopt, "none" },
        { "https://a.test/file?force=FALSE", std::nullopt, "none" },
        { "https://a.test/file?dl=", std::nullopt, "none" },
        { "https://a.test/file?dl", std::nullopt, "none" },
        { "https://a.test/file?xdl=1", std::nullopt, "none" },
        { "https://cdn.test/photo.JPG", "a.test", "url[https://cdn.test/photo.JPG|]" },
        { "https://cdn.test/clip.mp4", "A.TEST", "url[https://cdn.test/clip.mp4|]" },
        { "https://cdn.test/song.flac", "example.test", "url[https://cdn.test/song.flac|]" },
        { "https://a.test/photo.JPG", "a.test", "none" },
        { "https://A.test/photo.jpg", "a.TEST", "none" },
        { "https://cdn.test/photo.jpg", std::nullopt, "none" },
        { "https://cdn.test/photo.tiff", "a.test", "none" },
        { "https://cdn.test/photo.jpg/page", "a.test", "none" },
        { "https://cdn.test/photo.jpg?size=2", "a.test", "url[https://cdn.test/photo.jpg?size=2|]" },
        { "ftp://a.test/download/x", std::nullopt, "none" },
        { "data:image/png;base64,AAAA", "a.test", "none" },
        { "javascript:location='/download'", "a.test", "none" },
        { "blob:https://a.test/1234", "a.test", "none" },
        { "/download/x", std::nullopt, "none" },
        { "  https://a.test/download  ", std::nullopt, "url[https://a.test/download|]" },
        { "HTTPS://A.TEST:443/download", std::nullopt, "url[https://a.test/download|]" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(describe(embed_looks_like_download(row.url, row.page_host)), row.expected) << row.url;
}

class PageDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            events.push_back(std::string(event) + " " + payload.dump());
        });
    }

    // What the starter saw ("-" when nothing started) and the events.
    std::string start(std::string url, std::optional<std::string> start_host)
    {
        std::string started = "-";
        embed_start_page_download(app, IncomingRequest { IncomingRequest::Url { std::move(url), "n" } }, start_host,
            [&](App&, IncomingRequest request) { started = describe(request); });
        return started;
    }

    App app;
    std::vector<std::string> events;
};

TEST_F(PageDownloadTest, RefusesLocalAddressesFromPublicPages)
{
    auto const refused = "asset://download-failed " + Json(std::string(LOCAL_DOWNLOAD_REFUSED)).dump();
    for (std::string url : { "http://127.0.0.1:8080/x.png", "http://localhost/x", "http://LOCALHOST./x",
             "http://router.local/x", "http://192.168.1.1/admin", "http://10.0.0.1/", "http://172.16.5.5/",
             "http://[::1]:3000/x", "http://[fe80::1]/x", "http://0x7f.0.0.1/x", "http://2130706433/x",
             "http://0177.0.0.1/x", "http://user:pw@127.0.0.1/x", "http://nas.home.arpa/x", "http://db.internal./x" }) {
        events.clear();
        EXPECT_EQ(start(url, "example.test"), "-") << url;
        EXPECT_EQ(events, std::vector<std::string> { refused }) << url;
        events.clear();
        EXPECT_EQ(start(url, std::nullopt), "-") << url;
        EXPECT_EQ(events.size(), 1u) << url;
    }
}

TEST_F(PageDownloadTest, LetsPublicAddressesAndLocalPagesThrough)
{
    EXPECT_EQ(start("https://cdn.example.test/a.png", "example.test"), "url[https://cdn.example.test/a.png|n]");
    EXPECT_EQ(start("HTTPS://CDN.Example.test:443/a.png", std::nullopt), "url[https://cdn.example.test/a.png|n]");
    EXPECT_EQ(start("http://127.0.0.1:8080/x.png", "127.0.0.1"), "url[http://127.0.0.1:8080/x.png|n]");
    EXPECT_EQ(start("http://192.168.1.1/x", "localhost"), "url[http://192.168.1.1/x|n]");
    EXPECT_EQ(start("http://[::1]/x", "[::1]"), "url[http://[::1]/x|n]");
    EXPECT_EQ(start("http://10.0.0.2/x", "printer.local"), "url[http://10.0.0.2/x|n]");
    EXPECT_TRUE(events.empty());
}

// A view has at most three page downloads running; the fourth is refused with the failure event until one ends,
// and another view keeps its own count. A failure the page reports is no download and counts nothing.
TEST_F(PageDownloadTest, AtMostThreeDownloadsRunAtOncePerView)
{
    std::vector<IncomingRequest> running;
    auto keep = [&](App&, IncomingRequest request) { running.push_back(std::move(request)); };
    auto start_in = [&](std::string const& view, IncomingRequest request) {
        embed_start_page_download(app, std::move(request), std::string("example.test"), keep, view);
    };
    auto url = [](int n) {
        return IncomingRequest { IncomingRequest::Url { fmt::format("https://cdn.test/{}.bin", n), "" } };
    };
    for (int n = 0; n < 3; ++n)
        start_in("embed-a", url(n));
    start_in("embed-a", IncomingRequest { IncomingRequest::Fail { "no" } });
    EXPECT_EQ(running.size(), 4u);
    EXPECT_EQ(embed_running_page_downloads("embed-a"), 3);
    EXPECT_TRUE(events.empty());

    start_in("embed-a", url(3));
    start_in("embed-a", IncomingRequest { IncomingRequest::Data { "AAAA", "image/png", "" } });
    auto const refused = "asset://download-failed " + Json(std::string(TOO_MANY_PAGE_DOWNLOADS)).dump();
    EXPECT_EQ(events, (std::vector<std::string> { refused, refused }));
    EXPECT_EQ(running.size(), 4u);

    start_in("embed-b", url(4));
    EXPECT_EQ(embed_running_page_downloads("embed-b"), 1);

    // One download ends (its task lets go of the request): the next one starts.
    running.erase(running.begin());
    EXPECT_EQ(embed_running_page_downloads("embed-a"), 2);
    events.clear();
    start_in("embed-a", url(5));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(embed_running_page_downloads("embed-a"), 3);
    running.clear();
    EXPECT_EQ(embed_running_page_downloads("embed-a"), 0);
    EXPECT_EQ(embed_running_page_downloads("embed-b"), 0);
}

// A page of an outside host has its download fetched through the public-host guard; one of a local host (a router's
// page, a NAS) may download from its own network as before.
TEST_F(PageDownloadTest, OutsidePagesAskForTheGuard)
{
    std::vector<bool> guarded;
    auto record = [&](App&, IncomingRequest request) {
        guarded.push_back(std::get<IncomingRequest::Url>(request.form).public_hosts_only);
    };
    embed_start_page_download(app, IncomingRequest { IncomingRequest::Url { "https://cdn.test/a.png", "" } },
        std::string("example.test"), record);
    embed_start_page_download(
        app, IncomingRequest { IncomingRequest::Url { "https://cdn.test/a.png", "" } }, std::nullopt, record);
    embed_start_page_download(app, IncomingRequest { IncomingRequest::Url { "http://192.168.1.2/a.png", "" } },
        std::string("192.168.1.1"), record);
    EXPECT_EQ(guarded, (std::vector<bool> { true, true, false }));
}

TEST_F(PageDownloadTest, DataAndFailuresPassUnjudged)
{
    std::vector<std::string> started;
    auto record = [&](App&, IncomingRequest request) { started.push_back(describe(request)); };
    embed_start_page_download(
        app, IncomingRequest { IncomingRequest::Data { "AAAA", "image/png", "" } }, "a.test", record);
    embed_start_page_download(app, IncomingRequest { IncomingRequest::Fail { "no" } }, std::nullopt, record);
    EXPECT_EQ(started, (std::vector<std::string> { "data[AAAA|image/png|]", "fail[no]" }));
    EXPECT_TRUE(events.empty());
}

TEST(NavigationLogText, DropsQueryFragmentAndUserInformation)
{
    std::vector<Case> const rows {
        { "https://a.test/path?q=1#x", "https://a.test/path" },
        { "https://user:secret@a.test:8443/cb#access_token=abc", "https://a.test:8443/cb" },
        { "https://a.test/#zvk-fit-100x200", "https://a.test/" },
        { "http://A.TEST", "http://a.test/" },
        { "about:blank", "about:blank" },
        { "mailto:someone@a.test?subject=x", "mailto:someone@a.test" },
        { "file:///tmp/x?y", "file:///tmp/x" },
        { "no scheme?token=1", "no scheme" },
        { "weird://user:pw@host/x?y#z", "weird://host/x" },
        { "bad://us er@[zz/x#y", "bad://[zz/x" },
        { "", "" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(navigation_log_text(row.input), row.expected) << row.input;
}

} // namespace
