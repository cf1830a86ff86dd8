/*
 * Checks how a country code is obtained from two web services, with scripted HTTP servers on
 * loopback in their place. Detection asks the first service and then the second at /json, and
 * stops at the first answer holding a usable two-letter code. When the direct pass brings nothing,
 * a second pass goes through the proxy named in the environment. If that fails as well, the
 * command still succeeds, with null. Proxy variables and name overrides apply to the whole
 * process, so a test that sets them must not leave them to the next one.
 */
#include "geo/CountryDetection.h"
#include "lib/TestBridge.h"
#include "net/Peers.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Both services at loopback addresses, with short time-outs.
CountryServices services_at(std::string country_base, std::string info_base)
{
    CountryServices services;
    services.ip_country_base = std::move(country_base);
    services.ip_info_base = std::move(info_base);
    // Kept short because tests with dead or slow services have to wait these limits out.
    services.connect_timeout = 500ms;
    services.timeout = 1000ms;
    return services;
}

Json route(int status, std::string body)
{
    return Json { { "status", status }, { "body", std::move(body) } };
}

// Goes through the registered command, so the tests see the JSON a caller gets: a string with the
// code, or null. Each call builds its own App and registry.
Result<Json> call_detect(CountryServices services)
{
    App app;
    CommandRegistry registry;
    register_geo_commands(registry, std::move(services));
    return TestBridge(app, registry).call("detect_country");
}

} // namespace

TEST(Country, CodeAcceptance)
{
    struct Case {
        char const* body;
        std::optional<std::string> code;
    };
    // A code is two ASCII letters after trimming white space, returned in upper case: " us " gives
    // "US". "Ü" is the telling case, since it takes two bytes in UTF-8 and a check of the length
    // alone would accept it. Anything but an object with a string under "country" gives no code.
    Case const cases[] = {
        { R"({"country":"US"})", "US" },
        { R"({"country":" us "})", "US" },
        { R"({"ip":"1.2.3.4","country":"de\n"})", "DE" },
        { R"({"country":"USA"})", std::nullopt },
        { R"({"country":"U1"})", std::nullopt },
        { R"({"country":"U"})", std::nullopt },
        { R"({"country":"Ü"})", std::nullopt },
        { R"({"country":""})", std::nullopt },
        { R"({"country":7})", std::nullopt },
        { R"({"country":null})", std::nullopt },
        { R"({"nation":"US"})", std::nullopt },
        { R"(["US"])", std::nullopt },
        { R"("US")", std::nullopt },
        { "<html>US</html>", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(country_code_from_body(c.body), c.code) << c.body;
}

TEST(Country, FirstServiceAnswersAndNothingElseIsAsked)
{
    NoProxyEnv env;
    FakeHttp first(Json { { "/", route(200, R"({"country":" us "})") } });
    // Has a usable answer of its own, so asking the services in the wrong order would give DE and
    // not US.
    FakeHttp second(Json { { "/json", route(200, R"({"country":"DE"})") } });
    auto services = services_at(first.url(""), second.url("") + "/");
    auto answer = call_detect(services);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Json("US"));
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0]["method"], "GET");
    EXPECT_EQ(first.requests()[0]["path"], "/");
    EXPECT_EQ(header_value(first.requests()[0], "User-Agent"), "velmorune/0.4.0");
    EXPECT_TRUE(second.requests().empty());
}

TEST(Country, SecondServiceAfterARefusedFirstAnswer)
{
    NoProxyEnv env;
    FakeHttp second(Json { { "/json", route(200, R"({"country":"de"})") } });
    // Each of these answers must be passed over. The one with status 429 has a valid code in its
    // body, so there it is the status that disqualifies it.
    Json const first_answers[] = { route(200, R"({"country":"USA"})"), route(200, R"({"country":"U1"})"),
        route(429, R"({"country":"US"})"), route(200, R"(["US"])"), route(200, R"({"ip":"x"})"), route(200, "not json"),
        route(200, deeply_nested_json()) };
    for (auto const& first_answer : first_answers) {
        FakeHttp first(Json { { "/", first_answer } });
        // This server is shared by all rows, so its record is cleared to make the count of one
        // below apply to the current row.
        second.reset();
        auto services = services_at(first.url(""), second.url(""));
        auto answer = call_detect(services);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, Json("DE")) << first_answer.dump();
        EXPECT_EQ(first.requests().size(), 1u);
        ASSERT_EQ(second.requests().size(), 1u);
        EXPECT_EQ(second.requests()[0]["path"], "/json");
    }
}

TEST(Country, DirectPassIgnoresTheProxy)
{
    // The proxy would answer JP and the service US, so the code alone tells which route was taken.
    FakeHttp fake_proxy(Json { { "/", route(200, R"({"country":"JP"})") } });
    FakeHttp first(Json { { "/", route(200, R"({"country":"US"})") } });
    NoProxyEnv env;
    env.set("HTTP_PROXY", fake_proxy.url(""));
    env.set("ALL_PROXY", fake_proxy.url(""));
    auto services = services_at(first.url(""), first.url(""));
    EXPECT_EQ(*call_detect(services), Json("US"));
    EXPECT_TRUE(fake_proxy.requests().empty());
}

TEST(Country, ProxyPassWhenTheDirectRouteFails)
{
    // The services' names reach a closed port directly; only the proxy (played by the scripted server) answers.
    int dead = closed_port();
    Net::set_resolve_overrides_for_testing(
        { fmt::format("country.test:{}:127.0.0.1", dead), fmt::format("info.test:{}:127.0.0.1", dead) });
    // For the first service the proxy answers 500, which moves the detection on to the second
    // service within the same pass.
    FakeHttp fake_proxy(Json { { "/", route(500, "") }, { "/json", route(200, R"({"country":"jp"})") } });
    NoProxyEnv env;
    env.set("HTTP_PROXY", fake_proxy.url(""));
    auto services = services_at(fmt::format("http://country.test:{}", dead), fmt::format("http://info.test:{}", dead));
    auto answer = call_detect(services);
    // Cleared before the first ASSERT, because a failing ASSERT leaves the function at once and
    // the overrides would stay for later tests.
    Net::set_resolve_overrides_for_testing({});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Json("JP"));
    auto proxied = fake_proxy.requests();
    ASSERT_EQ(proxied.size(), 2u);
    // A client sends a proxy the whole URL in the request line, so the recorded path contains host
    // and port. This also proves that the request came by way of the proxy.
    EXPECT_EQ(proxied[0]["path"], fmt::format("http://country.test:{}/", dead));
    EXPECT_EQ(proxied[1]["path"], fmt::format("http://info.test:{}/json", dead));
}

TEST(Country, NothingWorksGivesNullWithoutAnError)
{
    int dead = closed_port();
    {
        NoProxyEnv env;
        // The proxy is a closed port as well, so the direct pass and the proxy pass both fail to
        // connect.
        env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", closed_port()));
        auto services = services_at(fmt::format("http://127.0.0.1:{}", dead), fmt::format("http://127.0.0.1:{}", dead));
        auto answer = call_detect(services);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, Json(nullptr));
    }
    // Services that answer but never with a code: two services, two passes, four requests in all.
    NoProxyEnv env;
    // One server plays both services, which makes its request count the total: / fails by its
    // status, and /json by a code made of digits.
    FakeHttp failing(Json { { "/", route(503, "") }, { "/json", route(200, R"({"country":"123"})") } });
    auto services = services_at(failing.url(""), failing.url(""));
    auto answer = call_detect(services);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_EQ(failing.requests().size(), 4u);
}

TEST(Country, SlowServiceIsCutOffByTheTimeOut)
{
    NoProxyEnv env;
    // The first service would answer after ten minutes, past the test's own limit: only its time-out gets the
    // detection to the second service's answer.
    FakeHttp slow(Json { { "/", { { "delay_ms", 600'000 }, { "body", R"({"country":"US"})" } } } });
    FakeHttp second(Json { { "/json", route(200, R"({"country":"FR"})") } });
    auto services = services_at(slow.url(""), second.url(""));
    EXPECT_EQ(*call_detect(services), Json("FR"));
}
