#include "assets/Search.h"
#include "AssetFixture.h"
#include "commands_decl/Gates.h"
#include "common/Url.h"
#include "net/Peers.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

TEST(OpenMediaSearch, QueryEncodingAndEntityCleaning)
{
    EXPECT_EQ(percent_encode_unreserved("a b&c"), "a%20b%26c");
    EXPECT_EQ(percent_encode_unreserved("é-._~/+"), "%C3%A9-._~%2F%2B");
    std::pair<std::string_view, std::string_view> const cases[] {
        { "&lt;b&gt;Jane&lt;/b&gt;", "<b>Jane</b>" },
        { "<a href=\"https://x.test/u\">Jane Doe</a>", "Jane Doe" },
        { "&amp;lt;", "<" },
        { "  a&nbsp;&quot;b&quot; &#39;c&#39; ", "a \"b\" 'c'" },
        { "1 < 2 and <3", "1 < 2 and <3" },
        { "<!-- note --><?pi?>x</span>", "x" },
        { "<unclosed", "<unclosed" },
        { "&amp", "&amp" },
        { "", "" },
    };
    for (auto [text, expected] : cases)
        EXPECT_EQ(decode_html_entities(text), expected) << text;
}

TEST(OpenMediaSearch, ReadersTakeWhatTheyCanAndSkipTheRest)
{
    auto collections = Json::parse(R"({"mdi":{"name":"Material Design Icons","license":{"spdx":"  ","title":" Apache "},
        "author":{"name":""},"height":24},"x":{"license":{"spdx":" MIT "},"height":0},"y":"not an object"})");
    auto home = search_iconify("mdi:home", collections);
    ASSERT_TRUE(home);
    EXPECT_EQ(Json(*home).dump(),
        Json::parse(R"({"sourceId":"iconify","source":"Iconify","kind":"svg",
        "title":"home · Material Design Icons","thumb":"https://api.iconify.design/mdi/home.svg",
        "pageUrl":"https://icon-sets.iconify.design/mdi/home/","fileUrl":"https://api.iconify.design/mdi/home.svg",
        "license":"Apache","author":"","width":null,"height":24.0})")
            .dump());
    auto plain = search_iconify("x:cat", collections);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->title, "cat");
    EXPECT_EQ(plain->license, "MIT");
    EXPECT_EQ(plain->height, std::nullopt);
    EXPECT_EQ(search_iconify("y:cat", collections)->license, std::nullopt);
    for (auto skipped : { "mdi-home", ":home", "mdi:", "" })
        EXPECT_FALSE(search_iconify(skipped, collections)) << skipped;

    auto fox = search_commons(Json::parse(R"({"title":"File:Red_fox.jpg","imageinfo":[{"descriptionurl":
        "https://c.test/wiki/File:Red_fox.jpg","url":"https://c.test/fox.jpg","mime":" IMAGE/SVG+XML",
        "width":1024,"height":768,"extmetadata":{"LicenseShortName":{"value":"CC BY-SA 4.0"},
        "Artist":{"value":"<a href=\"x\">Jane</a>"}}}]})"));
    ASSERT_TRUE(fox);
    EXPECT_EQ(fox->title, "Red fox.jpg");
    EXPECT_EQ(fox->kind, "svg");
    EXPECT_EQ(fox->thumb, "https://c.test/fox.jpg");
    EXPECT_EQ(fox->author, "Jane");
    EXPECT_EQ(fox->license, "CC BY-SA 4.0");
    EXPECT_EQ(Json(*fox)["width"].dump(), "1024.0");
    auto untitled = search_commons(Json::parse(
        R"({"imageinfo":[{"descriptionurl":"https://c.test/wiki/File:Blue_sky.png","mime":"application/pdf",
        "extmetadata":{"Artist":{"value":"<b></b>"}}}]})"));
    ASSERT_TRUE(untitled);
    EXPECT_EQ(untitled->title, "File:Blue sky.png");
    EXPECT_EQ(untitled->kind, "other");
    EXPECT_EQ(untitled->thumb, std::nullopt);
    EXPECT_EQ(untitled->author, std::nullopt);
    for (auto skipped : { R"([])", R"({"imageinfo":[]})", R"({"imageinfo":[{"url":"x"}]})", R"({"imageinfo":"x"})",
             R"({"imageinfo":[{"descriptionurl":7}]})" })
        EXPECT_FALSE(search_commons(Json::parse(skipped))) << skipped;

    auto by = search_openverse(Json::parse(R"({"foreign_landing_url":"https://o.test/p/","title":"  ",
        "license":"by","license_version":"","creator":"  ","width":"wide"})"));
    ASSERT_TRUE(by);
    EXPECT_EQ(by->title, "");
    EXPECT_EQ(by->license, "by");
    EXPECT_EQ(by->author, std::nullopt);
    EXPECT_EQ(by->width, std::nullopt);
    auto versioned = search_openverse(Json::parse(
        R"({"foreign_landing_url":"https://o.test/p/9","license":"by-sa","license_version":"4.0","creator":" Ann "})"));
    EXPECT_EQ(versioned->title, "9");
    EXPECT_EQ(versioned->license, "by-sa 4.0");
    EXPECT_EQ(versioned->author, " Ann ");
    EXPECT_EQ(search_openverse(Json::parse(R"({"foreign_landing_url":"x","license":"   "})"))->license, std::nullopt);
    EXPECT_FALSE(search_openverse(Json::parse(R"({"url":"x"})")));

    // Every wrong shape of an answer gives no hits.
    for (auto body : { R"([])", R"({"icons":{}})", R"({"query":{"pages":[]}})", R"({"results":"x"})", R"(null)" }) {
        for (auto source : { "iconify", "commons", "openverse" })
            EXPECT_TRUE(read_source_answer(source, Json::parse(body)).empty()) << source << " " << body;
    }
}

namespace {

Json iconify_answer(int count)
{
    Json icons = Json::array();
    for (int i = 0; i < count; ++i)
        icons.push_back(fmt::format("mdi:i{:02}", i));
    icons.push_back(42);
    return { { "icons", icons }, { "collections", { { "mdi", { { "name", "MDI" } } } } } };
}

Json commons_answer(int count)
{
    Json pages = Json::object();
    for (int i = count - 1; i >= 0; --i)
        pages[std::to_string(i)] = { { "title", fmt::format("File:C{:02}.jpg", i) },
            { "imageinfo",
                { { { "descriptionurl", fmt::format("https://c.test/C{:02}", i) }, { "mime", "image/jpeg" } } } } };
    return { { "query", { { "pages", pages } } } };
}

Json openverse_answer(int count, std::string const& shared_page)
{
    Json results = Json::array();
    for (int i = 0; i < count; ++i)
        results.push_back({ { "foreign_landing_url", i == 0 ? shared_page : fmt::format("https://o.test/{}", i) } });
    return { { "results", results } };
}

class OpenSearch : public AssetFixture {
protected:
    void SetUp() override
    {
        AssetFixture::SetUp();
        point_at(server.url(""));
    }
    void TearDown() override
    {
        set_asset_search_settings({});
        AssetFixture::TearDown();
    }
    void point_at(std::string const& base, std::chrono::milliseconds timeout = 8000ms)
    {
        AssetSearchSettings settings;
        settings.iconify_api = base;
        settings.iconify_browser = "https://icons.test";
        settings.commons_api = base;
        settings.openverse_api = base;
        settings.connect_timeout = std::min<std::chrono::milliseconds>(timeout, 3000ms);
        settings.timeout = timeout;
        set_asset_search_settings(settings);
    }
    std::vector<std::string> request_paths()
    {
        std::vector<std::string> paths;
        for (auto const& request : server.requests())
            paths.push_back(request["path"]);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    NoProxyEnv env;
    FakeHttp server;
};

} // namespace

TEST_F(OpenSearch, KindsChooseTheSourcesAndRequestsAreExact)
{
    server.set_routes({ { "/search", { { "body", iconify_answer(1).dump() } } },
        { "/w/api.php", { { "body", commons_answer(1).dump() } } },
        { "/v1/images/", { { "body", openverse_answer(1, "https://o.test/0").dump() } } } });
    auto search = [&](Json arguments) {
        server.reset();
        auto answer = call("asset_search", arguments);
        return std::pair { answer, request_paths() };
    };
    for (auto kind : { Json("font"), Json(""), Json("other"), Json("SVG") }) {
        auto [answer, paths] = search({ { "q", "cat" }, { "kind", kind } });
        EXPECT_EQ(answer.dump(), R"({"hits":[],"sources":[]})") << kind;
        EXPECT_TRUE(paths.empty());
    }
    EXPECT_TRUE(search({ { "q", " \t　" } }).second.empty());

    std::string const commons = "/w/api.php?action=query&format=json&generator=search&gsrnamespace=6&gsrlimit=20"
                                "&gsrsearch=a%20b%26c&prop=imageinfo&iiprop=url%7Csize%7Cmime%7Cextmetadata"
                                "&iiurlwidth=320&iiextmetadatafilter=LicenseShortName%7CArtist";
    std::string const iconify = "/search?query=a%20b%26c&limit=32";
    std::string const openverse = "/v1/images/?q=a%20b%26c&page_size=20";
    EXPECT_EQ(search({ { "q", " a b&c " }, { "kind", "svg" } }).second, std::vector<std::string> { iconify });
    EXPECT_EQ(search({ { "q", "a b&c" }, { "kind", "video" } }).second, std::vector<std::string> { commons });
    auto [audio, audio_paths] = search({ { "q", "a b&c" }, { "kind", "audio" } });
    // Sorted byte-wise, as request_paths gives them.
    EXPECT_EQ(audio_paths, (std::vector<std::string> { openverse, commons }));
    EXPECT_EQ(audio["hits"][1]["kind"], "image");
    auto [all, all_paths] = search({ { "q", "a b&c" }, { "kind", nullptr } });
    EXPECT_EQ(all_paths, (std::vector<std::string> { iconify, openverse, commons }));
    EXPECT_EQ(all["sources"].dump(),
        R"([{"sourceId":"iconify","source":"Iconify","ok":true,"hits":1,"note":null},)"
        R"({"sourceId":"commons","source":"Wikimedia Commons","ok":true,"hits":1,"note":null},)"
        R"({"sourceId":"openverse","source":"Openverse","ok":true,"hits":1,"note":null}])");
    auto user_agent = header_value(server.requests()[0], "User-Agent");
    EXPECT_EQ(user_agent, "velmorune/0.1 (open-asset search; +https://quillstrand.app)");

    set_active_account_id(std::nullopt);
    EXPECT_EQ(refusal("asset_search", { { "q", "cat" } }), NOT_SIGNED_IN);
}

TEST_F(OpenSearch, RoundRobinCutAtSixtyWithDuplicatesCounted)
{
    server.set_routes({ { "/search", { { "body", iconify_answer(32).dump() } } },
        { "/w/api.php", { { "body", commons_answer(20).dump() } } },
        // Openverse's first page is Commons's first: dropped from the merge, still counted.
        { "/v1/images/", { { "body", openverse_answer(20, "https://c.test/C00").dump() } } } });
    auto result = search_open_assets("cat", std::nullopt);
    ASSERT_EQ(result.hits.size(), 60u);
    EXPECT_EQ(result.hits[0].page_url, "https://icons.test/mdi/i00/");
    EXPECT_EQ(result.hits[1].page_url, "https://c.test/C00");
    EXPECT_EQ(result.hits[2].page_url, "https://icons.test/mdi/i01/");
    EXPECT_EQ(result.hits[3].page_url, "https://c.test/C01");
    EXPECT_EQ(result.hits[4].page_url, "https://o.test/1");
    EXPECT_EQ(result.hits[0].title, "i00 · MDI");
    EXPECT_EQ(result.sources[0].hits, 32);
    EXPECT_EQ(result.sources[2].hits, 20);
    std::set<std::string> pages;
    for (auto const& hit : result.hits)
        pages.insert(hit.page_url);
    EXPECT_EQ(pages.size(), 60u);
}

TEST_F(OpenSearch, EachSourceFailsAlone)
{
    server.set_routes({ { "/search", { { "status", 503 }, { "body", "busy" } } },
        { "/w/api.php", { { "body", "<html>not json</html>" } } },
        { "/v1/images/", { { "body", openverse_answer(2, "https://o.test/0").dump() } } } });
    auto result = search_open_assets("cat", std::nullopt);
    EXPECT_EQ(Json(result.sources).dump(),
        R"([{"sourceId":"iconify","source":"Iconify","ok":false,"hits":0,"note":"返回 HTTP 503"},)"
        R"({"sourceId":"commons","source":"Wikimedia Commons","ok":false,"hits":0,"note":"返回的不是 JSON"},)"
        R"({"sourceId":"openverse","source":"Openverse","ok":true,"hits":2,"note":null}])");
    EXPECT_EQ(result.hits.size(), 2u);

    auto settings = asset_search_settings();
    settings.before_source = [](std::string_view id) {
        if (id == "openverse")
            throw std::runtime_error("boom");
    };
    set_asset_search_settings(settings);
    result = search_open_assets("cat", std::nullopt);
    EXPECT_EQ(result.sources[2].note, "这一路崩了");
    EXPECT_EQ(result.sources[2].hits, 0);

    point_at(fmt::format("http://127.0.0.1:{}", closed_port()));
    result = search_open_assets("cat", "svg");
    EXPECT_EQ(result.sources[0].note, "连不上");

    SilentListener silent;
    point_at(fmt::format("http://127.0.0.1:{}", silent.port()), 300ms);
    // The listener never answers: only each source's own time limit ends the search, as the notes show.
    result = search_open_assets("cat", std::nullopt);
    for (auto const& source : result.sources)
        EXPECT_EQ(source.note, "连接超时") << source.source_id;
    EXPECT_TRUE(result.hits.empty());
}
