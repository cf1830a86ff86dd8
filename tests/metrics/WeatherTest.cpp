/*
 * Tests the weather commands from the typed city or device position to the stored preference and
 * cache, and the readers for the services' answers. The command tests share a fixture that
 * connects a fake HTTP server, a scripted location service and a clock they can set. A test
 * chooses routes and location steps, calls a command, then examines the answer, the recorded
 * requests and the preferences left behind. The remaining tests feed JSON or names straight to the
 * reading functions, mostly from tables of cases.
 */
#include "common/UiLanguage.h"
#include "common/Url.h"
#include "metrics/Commands.h"
#include "metrics/ScriptedLocation.h"
#include "net/Peers.h"
#include "platform/HeadlessShell.h"
#include "storage/Pref.h"
#include "support/CommandFixture.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Yields the full path with its query, for use both as an expected request and as a route key. A
// route with a query answers just that search, while the bare "/v1/search" route catches the
// others.
std::string search_path(std::string const& name, std::string const& language)
{
    return "/v1/search?name=" + form_urlencode(name) + "&count=1&language=" + language + "&format=json";
}

Json route(std::string body, int status = 200)
{
    return Json { { "status", status }, { "body", std::move(body) } };
}

// The name is free to differ from the one searched for, which lets a test see whether the typed or
// the found name is kept. The region and country are Chinese in every answer, and the default
// coordinates reappear in the expected forecast query.
std::string place_answer(std::string const& name, double lat = 39.9075, double lon = 116.39723)
{
    return Json {
        { "results",
            Json::array({ Json { { "name", name }, { "latitude", lat }, { "longitude", lon }, { "admin1", "北京市" },
                { "country", "中国" } } }) }
    }.dump();
}

// The hourly lists hold one entry, the coming hour. With the defaults it is as overcast and dry as
// the present, so the code shown is the current one.
std::string forecast_answer(double temp = 21.5, int code = 3, int next_code = 3, double next_rain = 0)
{
    return Json {
        { "current", { { "temperature_2m", temp }, { "weather_code", code }, { "precipitation", 0 } } },
        { "hourly", { { "weather_code", { next_code } }, { "precipitation", { next_rain } } } },
        { "daily",
            { { "time", { "2026-12-16", "2026-12-17", "2026-12-18" } }, { "weather_code", { 3, 61, 0 } },
                { "temperature_2m_max", { 5.0, 7.5, 9 } }, { "temperature_2m_min", { -3.0, -1.0, 0 } } } }
    }.dump();
}

// The fake answers every name it is not told about with "not found" and every forecast alike.
Json base_routes()
{
    return Json { { "/v1/search", route(R"({"generationtime_ms":0.2})") },
        { "/v1/forecast", route(forecast_answer()) } };
}

class WeatherCommands : public CommandFixture {
protected:
    // No commands are passed to the base, because their services need the fake's address and the
    // location object. Those are members of this class and do not exist yet while the base is
    // being constructed; SetUp registers the commands instead.
    WeatherCommands()
        : CommandFixture({})
    {
    }

    void SetUp() override
    {
        CommandFixture::SetUp();
        app.set_shell(&shell);
        fake.set_routes(base_routes());
        location->status = "authorized";
        MetricsServices services;
        services.weather.services.geocoding_base = fake.url("");
        // One base address ends in a slash and the other does not. Both must lead to paths that
        // begin with a single slash, or the routes and the expected requests would not match.
        services.weather.services.forecast_base = fake.url("") + "/";
        services.weather.services.connect_timeout = 1s;
        services.weather.services.timeout = 3s;
        services.weather.location = location;
        // Short waits keep a test quick when the script delivers a position but no place name.
        services.weather.timings = { .fix_wait = 2s, .placemark_wait = 200ms };
        // The lambda shares the counter with the fixture, so a test moves the commands' time by
        // storing a new value. It counts milliseconds.
        services.weather.clock = [clock = clock] { return clock->load(); };
        register_metrics_commands(registry, std::move(services));
    }
    void TearDown() override
    {
        // The interface language is set through a free function and would carry over into the next
        // test. The app must also let go of the shell, which is a member of this class and is
        // destroyed before the base.
        set_ui_english(false);
        app.set_shell(nullptr);
    }

    // Paths come in the order in which the requests arrived, so a comparison checks the sequence
    // as well as the set.
    std::vector<std::string> paths()
    {
        std::vector<std::string> all;
        for (auto const& request : fake.requests())
            all.push_back(request["path"].get<std::string>());
        return all;
    }
    std::vector<std::string> searches()
    {
        std::vector<std::string> all;
        for (auto const& path : paths()) {
            if (path.starts_with("/v1/search"))
                all.push_back(path);
        }
        return all;
    }
    // The star unwraps the outer result. The optional that remains is empty when nothing is stored
    // under the key.
    std::optional<std::string> pref(std::string const& key) { return *pref_get_value(raw(), key); }
    void put_pref(std::string const& key, std::string const& value) { ASSERT_TRUE(pref_set_value(raw(), key, value)); }
    // Writes the entry through the same JSON function the code under test provides, so it has a
    // valid shape. There is one entry per language, and the place name inside tells which city it
    // belongs to. The temperature of -7 differs from what the forecast routes return.
    void put_cache(std::string const& lang, std::string const& name, std::int64_t fetched_at)
    {
        Weather weather;
        weather.place = { name, "", "", 1, 2 };
        weather.temp_c = -7;
        weather.code = 0;
        weather.code_key = "clear";
        weather.fetched_at = fetched_at;
        put_pref("weather.cache." + lang, json_compact(weather_json(weather)));
    }

    // Members are constructed in this order, so the proxy environment is dealt with before the
    // fake server starts and is restored after it has gone.
    NoProxyEnv no_proxy;
    FakeHttp fake;
    Platform::HeadlessShell shell;
    std::shared_ptr<ScriptedLocation> location { std::make_shared<ScriptedLocation>() };
    std::shared_ptr<std::atomic<std::int64_t>> clock { std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000) };
};

} // namespace

TEST_F(WeatherCommands, DistrictTriesItsNamesInOrderAndKeepsTheFoundName)
{
    // Only the last candidate is found, and it answers with a different name, 朝阳区. That forces the
    // whole sequence of names and shows which name is saved.
    fake.set_routes(Json { { "/v1/search", route("{}") }, { search_path("北京", "zh"), route(place_answer("朝阳区")) },
        { "/v1/forecast", route(forecast_answer()) } });
    auto answer = call("weather_get", { { "city", "北京市朝阳区" }, { "lang", "zh" } });
    EXPECT_EQ(answer["weather"]["place"]["name"], "朝阳区");
    EXPECT_EQ(answer["cached"], false);
    EXPECT_EQ(answer["stale"], false);
    // Four spellings, each asked in Chinese and then in English, would make eight searches. The
    // seventh succeeds, so the eighth is not sent.
    EXPECT_EQ(searches(),
        (std::vector<std::string> { search_path("北京市朝阳区", "zh"), search_path("北京市朝阳区", "en"),
            search_path("北京市", "zh"), search_path("北京市", "en"), search_path("北京市朝阳", "zh"),
            search_path("北京市朝阳", "en"), search_path("北京", "zh") }));
    // The found name is saved, not the typed 北京市朝阳区, so a later call can start from a name that is
    // known to work.
    EXPECT_EQ(pref("weather.city"), "朝阳区");
    // The forecast query, byte for byte, and the user agent.
    auto requests = fake.requests();
    // The forecast needs the coordinates from the search, so it is the last request. Commas inside
    // the lists are escaped as %2C.
    EXPECT_EQ(requests.back()["path"],
        "/v1/forecast?latitude=39.9075&longitude=116.39723&current=temperature_2m%2Cweather_code%2Cprecipitation"
        "&hourly=weather_code%2Cprecipitation&forecast_hours=1&daily=weather_code%2Ctemperature_2m_max%2C"
        "temperature_2m_min&forecast_days=3&timezone=auto");
    EXPECT_EQ(header_value(requests.back(), "User-Agent"), "velmorune/0.1");
    // Written out by hand because search_path() uses form_urlencode itself and would not reveal a
    // mistake in the encoding.
    EXPECT_EQ(requests[0]["path"],
        "/v1/search?name=%E5%8C%97%E4%BA%AC%E5%B8%82%E6%9C%9D%E9%98%B3%E5%8C%BA&count=1"
        "&language=zh&format=json");
    auto cached = parse_json_strict(*pref("weather.cache.zh"));
    ASSERT_TRUE(cached);
    // The cache must hold the same weather that was answered, including its fetch time.
    EXPECT_EQ(*cached, answer["weather"]);
    EXPECT_EQ(answer["weather"]["fetchedAt"], clock->load());
    EXPECT_EQ(answer["weather"]["days"].size(), 3u);
    // Day two pairs the second entry of each daily list: code 61 gives the key "rain", with 7.5
    // and -1.0 as high and low. The text comparison also fixes the order of the keys.
    EXPECT_EQ(answer["weather"]["days"][1].dump(),
        R"({"date":"2026-12-17","code":61,"codeKey":"rain","high":7.5,"low":-1.0})");
}

TEST_F(WeatherCommands, NamesFollowTheLanguage)
{
    fake.set_routes(Json { { "/v1/search", route("{}") }, { search_path("北京", "en"), route(place_answer("北京")) },
        { "/v1/forecast", route(forecast_answer()) } });
    // Beijing in Chinese: asked as 北京, first in Chinese, then in English.
    call("weather_get", { { "city", "Beijing" }, { "lang", "zh" } });
    EXPECT_EQ(searches(),
        (std::vector<std::string> { "/v1/search?name=%E5%8C%97%E4%BA%AC&count=1&language=zh&format=json",
            "/v1/search?name=%E5%8C%97%E4%BA%AC&count=1&language=en&format=json" }));
    // 北京 in English: asked as Beijing, in English then Chinese, with no default candidate after it.
    fake.reset();
    auto failure = refusal("weather_get", { { "city", "北京" }, { "lang", "en" } });
    EXPECT_EQ(searches(),
        (std::vector<std::string> { "/v1/search?name=Beijing&count=1&language=en&format=json",
            "/v1/search?name=Beijing&count=1&language=zh&format=json" }));
    EXPECT_EQ(failure, "没找到这个城市。试过这些写法：Beijing。换一种写法试试（例如「北京」而不是「北京市朝阳区」）。");
    // A name with spaces is a form value.
    fake.reset();
    refusal("weather_get", { { "city", "New York" }, { "lang", "en" } });
    // Just the first search is compared, since further attempts follow it before the command gives
    // up.
    EXPECT_EQ(searches().front(), "/v1/search?name=New+York&count=1&language=en&format=json");
}

// "Not found" is a final answer about the name. Keeping 火星城 would repeat the same failing searches
// on each call, so the default city replaces it in the preferences.
TEST_F(WeatherCommands, UnknownCityFallsBackToTheDefaultAndStoresItsName)
{
    fake.set_routes(Json { { "/v1/search", route("{}") }, { search_path("北京", "zh"), route(place_answer("北京")) },
        { "/v1/forecast", route(forecast_answer()) } });
    StderrCapture capture;
    capture.start();
    auto answer = call("weather_get", { { "city", "火星城" } });
    auto log = capture.stop();
    EXPECT_EQ(answer["weather"]["place"]["name"], "北京");
    EXPECT_EQ(pref("weather.city"), "北京");
    EXPECT_NE(log.find("[weather] 取「火星城」失败：没找到这个城市。试过这些写法：火星城。"), std::string::npos) << log;
}

TEST_F(WeatherCommands, PassingFailureOfTheUsersCityKeepsIt)
{
    // 上海市 itself is not found in either language, and the shorter 上海 then meets a server error.
    // That error says nothing about whether the city exists, so it has to count as a passing
    // failure even though earlier spellings were not found.
    fake.set_routes(
        Json { { "/v1/search", route("{}") }, { search_path("上海", "zh"), route("<html>oops</html>", 500) },
            { search_path("北京", "zh"), route(place_answer("北京")) }, { "/v1/forecast", route(forecast_answer()) } });
    StderrCapture capture;
    capture.start();
    auto answer = call("weather_get", { { "city", "上海市" } });
    auto log = capture.stop();
    EXPECT_EQ(answer["weather"]["place"]["name"], "北京");
    // The user's city stays; only this answer stood in.
    EXPECT_EQ(pref("weather.city"), "上海市");
    EXPECT_NE(log.find("[weather] 取「上海市」失败：天气服务返回 500 Internal Server Error：<html>oops</html>"),
        std::string::npos)
        << log;
}

TEST_F(WeatherCommands, CacheFreshnessStaleFallbackAndRefresh)
{
    auto const fetched = clock->load();
    // The cached city must equal the saved one for the entry to be used at all; the steps below
    // change one condition at a time.
    put_cache("zh", "上海", fetched);
    put_pref("weather.city", "上海");
    fake.set_routes(Json { { "/v1/search", route("{}", 503) }, { "/v1/forecast", route(forecast_answer()) } });

    // One millisecond short of 15 minutes, or 900'000 ms, is still fresh. The next step tests the
    // limit itself, which is already too old.
    clock->store(fetched + 899'999);
    auto fresh = call("weather_get");
    EXPECT_EQ(fresh["cached"], true);
    EXPECT_EQ(fresh["stale"], false);
    // A fresh cache has to answer without a single request.
    EXPECT_TRUE(paths().empty());

    // At 15 minutes the cache is no longer fresh; the network fails, so it comes back stale.
    clock->store(fetched + 900'000);
    auto stale = call("weather_get");
    EXPECT_EQ(stale["cached"], true);
    EXPECT_EQ(stale["stale"], true);
    // The old fetch time is kept, so a stale answer still tells its true age.
    EXPECT_EQ(stale["weather"]["fetchedAt"], fetched);
    EXPECT_FALSE(paths().empty());

    // A refresh of a fresh cache asks the network; it fails, so the cache comes back stale.
    fake.reset();
    // Five minutes is well within the fresh period, so a request can only come from the refresh
    // argument.
    clock->store(fetched + 300'000);
    auto refreshed = call("weather_get", { { "refresh", true } });
    EXPECT_EQ(refreshed["stale"], true);
    EXPECT_FALSE(paths().empty());

    // The cache of another city is no fallback.
    put_pref("weather.city", "杭州");
    // The cache still holds 上海, so the network error reaches the caller instead of the wrong
    // city's weather.
    EXPECT_EQ(refusal("weather_get"), "天气服务返回 503 Service Unavailable：{}");

    // A refresh that works answers fresh weather.
    fake.set_routes(
        Json { { "/v1/search", route(place_answer("上海")) }, { "/v1/forecast", route(forecast_answer(8)) } });
    auto fetched_now = call("weather_get", { { "city", "上海" }, { "refresh", true } });
    EXPECT_EQ(fetched_now["cached"], false);
    EXPECT_EQ(fetched_now["weather"]["tempC"], 8.0);
}

TEST_F(WeatherCommands, DamagedOrForeignCachesAreNoCache)
{
    put_pref("weather.city", "上海");
    fake.set_routes(Json { { "/v1/search", route("", 500) } });
    // The three entries are cut-off JSON, a place without the other fields, and a temperature
    // given as text. With the network failing, accepting any of them, even as stale, would turn
    // the expected refusal into an answer.
    for (auto damaged : { std::string("{"), std::string(R"({"place":{"name":"上海"}})"),
             std::string(R"({"place":{"name":"上海","admin":"","country":"","lat":1,"lon":2},"tempC":"7","code":0,)"
                         R"("codeKey":"clear","days":[],"fetchedAt":1})") }) {
        put_pref("weather.cache.zh", damaged);
        EXPECT_EQ(refusal("weather_get"), "天气服务返回 500 Internal Server Error：") << damaged;
    }
    // An English interface ignores an English cache holding Chinese, also as a stale fallback.
    set_ui_english(true);
    // The entry is stamped with the present time, so its age cannot be the reason it is ignored.
    put_cache("en", "上海", clock->load());
    EXPECT_EQ(refusal("weather_get", { { "lang", "en" } }), "天气服务返回 500 Internal Server Error：");
    put_cache("en", "Shanghai", clock->load());
    // The city differs from the cached name in case, and the language below has capitals and a
    // trailing space. Both are still expected to match.
    put_pref("weather.city", "shanghai");
    EXPECT_EQ(call("weather_get", { { "lang", "EN " } })["cached"], true);
}

TEST_F(WeatherCommands, EnglishPlaceNamesComeFromTheGeocoder)
{
    set_ui_english(true);
    // The search answers in Chinese, so the English name has to come from the scripted geocoder.
    // Its region is deliberately Chinese too: the answer must leave the region empty rather than
    // mix the languages.
    location->placemark = Placemark { "Beijing", "北京市", "China" };
    fake.set_routes(
        Json { { "/v1/search", route(place_answer("北京")) }, { "/v1/forecast", route(forecast_answer()) } });
    auto answer = call("weather_get", { { "city", "Beijing" }, { "lang", "en" } });
    EXPECT_EQ(answer["weather"]["place"]["name"], "Beijing");
    EXPECT_EQ(answer["weather"]["place"]["admin"], "");
    EXPECT_EQ(answer["weather"]["place"]["country"], "China");
    // One lookup is enough for a request; more would mean repeated work for the same position.
    EXPECT_EQ(location->geocodes, 1);
}

TEST_F(WeatherCommands, CityChecks)
{
    EXPECT_EQ(refusal("weather_get", { { "city", std::string(41, 'a') } }), "城市名太长了（最多 40 个字符）");
    // Forty of these characters take 120 bytes in UTF-8, so the limit of 40 must count characters,
    // not bytes.
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty += "城";
    fake.set_routes(
        Json { { "/v1/search", route(place_answer(forty)) }, { "/v1/forecast", route(forecast_answer()) } });
    // With the spaces the text has 43 characters. It passes because trimming comes before the
    // length check.
    EXPECT_EQ(call("weather_get", { { "city", "  " + forty + " " } })["weather"]["place"]["name"], forty);
    EXPECT_EQ(pref("weather.city"), forty);
    // The blank name is refused here, at saving, whereas weather_get treats a blank city as none
    // given.
    EXPECT_EQ(weather_city_save(raw(), " \t").error().to_string(), "城市不能为空");
}

TEST_F(WeatherCommands, LocationWhenNoCityIsKnown)
{
    fake.set_routes(Json { { "/v1/search", route("{}") }, { search_path("北京", "zh"), route(place_answer("北京")) },
        { search_path("杭州", "zh"), route(place_answer("杭州")) }, { "/v1/forecast", route(forecast_answer()) } });
    // The blank city below leaves the command without a known city, so it asks for the position.
    // The scripted failure must lead to the default city and a log line, not to an error.
    location->steps = { { 0ms, LocationFailed { "没有定位源" } } };
    StderrCapture capture;
    capture.start();
    auto fallback = call("weather_get", { { "city", " " } });
    auto log = capture.stop();
    EXPECT_EQ(fallback["weather"]["place"]["name"], "北京");
    EXPECT_NE(log.find("[weather] 定位没成功，回落到默认城市：系统没能定出位置：没有定位源"), std::string::npos) << log;

    // A fix without a place name: the default city this time.
    raw().execute("DELETE FROM pref");
    // The script ends after the coordinates, with no place name to search for. A position alone
    // does not fail the command.
    location->steps = { { 0ms, Located { 30.2, 120.1 } } };
    capture.start();
    call("weather_get");
    log = capture.stop();
    EXPECT_NE(log.find("[weather] 定位成功但拿不到城市名，这次用默认城市"), std::string::npos) << log;

    // A fix with a place name becomes the user's city.
    raw().execute("DELETE FROM pref");
    // The place name arrives as a second message after the position, and it is then searched for
    // like a typed city.
    location->steps = { { 0ms, Located { 30.2, 120.1 } }, { 0ms, Placemark { "杭州", "浙江", "中国" } } };
    EXPECT_EQ(call("weather_get")["weather"]["place"]["name"], "杭州");
    EXPECT_EQ(pref("weather.city"), "杭州");

    // A given city never asks the location service.
    auto starts = location->starts.load();
    call("weather_get", { { "city", "北京" } });
    EXPECT_EQ(location->starts, starts);
}

// Where weather_get falls back to the default city, weather_locate reports the failure: the user
// asked for the position itself, and another city would not answer that.
TEST_F(WeatherCommands, LocateAlwaysFetchesAndReportsLocationFailures)
{
    location->steps = { { 0ms, LocationDenied {} } };
    EXPECT_EQ(refusal("weather_locate"),
        "你拒绝了定位授权。可以在「系统设置 → 隐私与安全性 → 定位服务」里重新打开，或者在天气卡里直接填城市。");
    // A refused attempt must not leave a city behind.
    EXPECT_EQ(pref("weather.city"), std::nullopt);

    location->steps = { { 0ms, Located { 30.2, 120.1 } } };
    EXPECT_EQ(refusal("weather_locate"),
        "定到位置了，但系统没能说出城市名（可能断网）。先把网络连上再试，或者直接在城市框里填一个。");

    // This entry is fresh and for the very city that is about to be located, so weather_get could
    // answer from it. The locate command must still report cached as false.
    put_cache("zh", "杭州", clock->load());
    fake.set_routes(
        Json { { "/v1/search", route(place_answer("杭州")) }, { "/v1/forecast", route(forecast_answer()) } });
    location->steps = { { 0ms, Located { 30.2, 120.1 } }, { 0ms, Placemark { "杭州", "浙江", "中国" } } };
    auto answer = call("weather_locate");
    EXPECT_EQ(answer["cached"], false);
    EXPECT_EQ(pref("weather.city"), "杭州");
    EXPECT_EQ(call("weather_location_status"), "authorized");
}

TEST_F(WeatherCommands, ProxyFailureRetriesDirectlyOnce)
{
    auto port = fake.port();
    // The made-up host name resolves to the fake on this machine, so the direct attempt can
    // succeed without real name lookup.
    Net::set_resolve_overrides_for_testing({ fmt::format("weather.example.test:{}:127.0.0.1", port) });
    // Nothing listens on the proxy's port, so the first attempt fails before it reaches the fake.
    no_proxy.set("http_proxy", fmt::format("http://127.0.0.1:{}", closed_port()));
    fake.set_routes(Json { { "/v1/forecast", route(forecast_answer(12)) } });
    Net::HttpClientPair clients = *Net::build_http_clients({ .user_agent = "t", .connect_timeout = 1s, .timeout = 3s });
    StderrCapture capture;
    capture.start();
    auto answer = weather_fetch_json(clients, fmt::format("http://weather.example.test:{}/v1/forecast", port));
    auto log = capture.stop();
    // The override is a global setting. It is cleared before the first ASSERT, which could
    // otherwise leave the test early and pass the override on to later ones.
    Net::set_resolve_overrides_for_testing({});
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ((*answer)["current"]["temperature_2m"], 12.0);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("[net] 系统代理这条路不通（", at)) != std::string::npos; ++at)
        ++lines;
    // One log line means one switch away from the proxy, and the single recorded request below is
    // the direct attempt.
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(WeatherAnswers, ServiceAnswersAreReadOrRefused)
{
    NoProxyEnv env;
    FakeHttp fake(Json {
        { "/html", route("<!doctype html><p>维护中</p>") },
        { "/missing", route("no such page", 404) },
        { "/broken", route(std::string(300, 'x'), 500) },
        { "/json", route(R"({"a":1})") },
    });
    auto clients = *Net::build_http_clients({ .user_agent = "t", .connect_timeout = 1s, .timeout = 3s });
    // Reduces both outcomes to one string, so a success where a failure is expected shows up as a
    // plain text difference.
    auto text = [&](char const* path) {
        auto answer = weather_fetch_json(clients, fake.url(path));
        return answer ? answer->dump() : answer.error().to_string();
    };
    EXPECT_EQ(text("/html"), "天气服务返回的不是 JSON：<!doctype html><p>维护中</p>");
    EXPECT_EQ(text("/missing"), "天气服务返回 404 Not Found：no such page");
    EXPECT_EQ(text("/broken"), "天气服务返回 500 Internal Server Error：" + std::string(200, 'x'));
    EXPECT_EQ(text("/json"), R"({"a":1})");
    auto dead = weather_fetch_json(clients, fmt::format("http://127.0.0.1:{}/", closed_port()));
    ASSERT_FALSE(dead);
    // Only the beginning is compared, because the rest of the message describes the connection
    // failure in the network layer's words.
    EXPECT_TRUE(dead.error().to_string().starts_with("天气请求失败：")) << dead.error().to_string();
    EXPECT_EQ(dead.error().kind(), Error::Kind::Remote);
}

TEST(WeatherAnswers, GeocodingAnswers)
{
    struct Case {
        char const* answer;
        char const* failure;
    };
    // A null failure marks a case that must succeed. Missing, empty or wrongly typed results all
    // count as "not found", while a result with an unusable field names that field. The entry [5]
    // lacks all three fields and reports the name, so the name is checked first. A number in the
    // text form "1" is not accepted, but an unusable region merely becomes empty.
    Case const cases[] = {
        { R"({})", "没找到这个城市。换一种写法试试（例如「北京」而不是「北京市朝阳区」）。" },
        { R"({"results":{}})", "没找到这个城市。换一种写法试试（例如「北京」而不是「北京市朝阳区」）。" },
        { R"({"results":[]})", "没找到这个城市。换一种写法试试（例如「北京」而不是「北京市朝阳区」）。" },
        { R"([1])", "没找到这个城市。换一种写法试试（例如「北京」而不是「北京市朝阳区」）。" },
        { R"({"results":[5]})", "地理编码结果里没有城市名" },
        { R"({"results":[{"name":5,"latitude":1,"longitude":2}]})", "地理编码结果里没有城市名" },
        { R"({"results":[{"name":"x","latitude":"1","longitude":2}]})", "地理编码结果里没有纬度" },
        { R"({"results":[{"name":"x","latitude":1}]})", "地理编码结果里没有经度" },
        { R"({"results":[{"name":"x","latitude":1.5,"longitude":-2,"admin1":7}]})", nullptr },
    };
    for (auto const& c : cases) {
        auto read = read_geocoding_answer(Json::parse(c.answer));
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<Error>(read)) << c.answer;
            EXPECT_EQ(std::get<Error>(read).to_string(), c.failure);
        } else {
            ASSERT_TRUE(std::holds_alternative<Place>(read)) << c.answer;
            auto place = std::get<Place>(read);
            EXPECT_EQ(place.name, "x");
            EXPECT_EQ(place.admin, "");
            EXPECT_EQ(place.lon, -2);
        }
    }
}

TEST(WeatherAnswers, ForecastAnswers)
{
    struct Case {
        char const* answer;
        std::string expected; // the code shown and the days, or the failure
    };
    // Expected text is the code, its key and the days as date:code:high:low. Codes are rounded and
    // limited: 2.5 gives 3, 1e9 gives 65535 and -4 gives 0. The next hour replaces overcast only
    // with a rain code and precipitation above zero; 63 now stays 63 even with 95 ahead. Days need
    // a date, a high and a low, so three dates with two lows give two days, while an unusable
    // daily code becomes 0.
    Case const cases[] = {
        { R"({})", "天气接口没有返回 current 字段" },
        { R"({"current":[]})", "天气接口没有返回 current 字段" },
        { R"({"current":{"temperature_2m":"7"}})", "天气接口没有返回当前温度" },
        { R"({"current":{"temperature_2m":7}})", "0 clear []" },
        { R"({"current":{"temperature_2m":7,"weathercode":2.5}})", "3 overcast []" },
        { R"({"current":{"temperature_2m":7,"weather_code":1e9}})", "65535 unknown []" },
        { R"({"current":{"temperature_2m":7,"weather_code":-4}})", "0 clear []" },
        // Overcast now and rain next hour: the rain is shown; overcast next hour keeps overcast.
        { R"({"current":{"temperature_2m":7,"weather_code":3},"hourly":{"weather_code":[61],"precipitation":[0.4]}})",
            "61 rain []" },
        { R"({"current":{"temperature_2m":7,"weather_code":3},"hourly":{"weather_code":[3],"precipitation":[0.4]}})",
            "3 overcast []" },
        { R"({"current":{"temperature_2m":7,"weather_code":3},"hourly":{"weather_code":[61],"precipitation":[0]}})",
            "3 overcast []" },
        { R"({"current":{"temperature_2m":7,"weather_code":63},"hourly":{"weathercode":[95],"precipitation":[2]}})",
            "63 rain []" },
        { R"({"current":{"temperature_2m":7},"daily":{"time":["a","b","c"],"weather_code":[1,"x"],)"
          R"("temperature_2m_max":[1,2,3,4],"temperature_2m_min":[0,0]}})",
            "0 clear [a:1:1:0 b:0:2:0]" },
        { R"({"current":{"temperature_2m":7},"daily":{"time":["a",5],"weathercode":[45,45],)"
          R"("temperature_2m_max":[1,2],"temperature_2m_min":[0,"0"]}})",
            "0 clear [a:45:1:0]" },
        { R"({"current":{"temperature_2m":7},"daily":{"time":"a"}})", "0 clear []" },
    };
    for (auto const& c : cases) {
        auto read = read_forecast_answer(Json::parse(c.answer));
        std::string got;
        if (!read) {
            got = read.error().to_string();
        } else {
            // Reached only when the answer was read; an error would have no code or days to print.
            got = fmt::format("{} {} [", read->code, read->code_key);
            for (std::size_t i = 0; i < read->days.size(); ++i) {
                auto const& day = read->days[i];
                got += fmt::format("{}{}:{}:{}:{}", i ? " " : "", day.date, day.code, day.high, day.low);
            }
            got += "]";
        }
        EXPECT_EQ(got, c.expected) << c.answer;
    }
}

TEST(WeatherNames, CandidatesAndRegionWords)
{
    // The province is dropped from the front, then the suffix 市 from the end, giving four
    // spellings from the most to the least exact. A name that maps to one in the wanted language,
    // such as xi'an, is asked by that name alone.
    EXPECT_EQ(weather_query_names("广东省深圳市", "zh"),
        (std::vector<std::string> { "广东省深圳市", "深圳市", "广东省深圳", "深圳" }));
    EXPECT_EQ(
        weather_query_names("香港特别行政区", "en"), (std::vector<std::string> { "香港特别行政区", "Hong Kong" }));
    EXPECT_EQ(weather_query_names(" xi'an ", "zh"), (std::vector<std::string> { "西安" }));
    // A suffix is removed only if something is left: 区 and 自治区 stay whole, while 内蒙古自治区 loses its
    // ending. The surrounding spaces go in either case.
    EXPECT_EQ(region_suffix_strip(" 区 "), "区");
    EXPECT_EQ(region_suffix_strip("自治区"), "自治区");
    EXPECT_EQ(region_suffix_strip("内蒙古自治区"), "内蒙古");
    // Case and spaces around the language are ignored, but "en-US" is not taken as English and
    // shares the Chinese key.
    EXPECT_EQ(weather_cache_key(" EN"), "weather.cache.en");
    EXPECT_EQ(weather_cache_key("en-US"), "weather.cache.zh");
}

// Answers in the shape the real services give, with every field they send.
TEST(WeatherAnswers, RealShapedSamples)
{
    auto sample = [](char const* name) {
        auto parsed
            = parse_json_strict(read_text(std::filesystem::path(QUILL_SOURCE_DIR) / "fuzz/corpus/fuzz_weather" / name));
        // EXPECT is used because ASSERT needs a function that returns nothing. On failure the
        // lambda returns null JSON, which the checks after it reject.
        EXPECT_TRUE(parsed) << name;
        return parsed ? *parsed : Json();
    };
    auto place = read_geocoding_answer(sample("geocoding.json"));
    ASSERT_TRUE(std::holds_alternative<Place>(place));
    EXPECT_EQ(std::get<Place>(place).name, "北京市");
    EXPECT_EQ(std::get<Place>(place).admin, "北京市");
    EXPECT_EQ(std::get<Place>(place).country, "中国");
    auto forecast = read_forecast_answer(sample("forecast.json"));
    ASSERT_TRUE(forecast);
    EXPECT_EQ(forecast->temp_c, -2.1);
    EXPECT_EQ(forecast->code, 61);
    ASSERT_EQ(forecast->days.size(), 3u);
    EXPECT_EQ(forecast->days[1].code_key, "snow");
    auto cached = weather_from_json(sample("cached.json"));
    ASSERT_TRUE(cached);
    // Reading and writing back must give the same text, so a field lost or reordered on the way
    // through the Weather type would show here.
    EXPECT_EQ(json_compact(weather_json(*cached)), json_compact(sample("cached.json")));
}
