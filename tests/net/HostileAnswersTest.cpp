// Every client of an outside server against the same hostile answers from one loopback fake: each call runs in a
// child process, which reports what it answered and its peak resident memory. Every hostile answer is refused or
// answered within the child's limit; a realistic large answer of each client is still read.

#include "accounts/CloudApi.h"
#include "ai/Chat.h"
#include "ai/Models.h"
#include "assets/Search.h"
#include "comfy/Comfy.h"
#include "geo/CountryDetection.h"
#include "learn/media/VideoSite.h"
#include "mail/gmail/GmailAuth.h"
#include "mail/gmail/GmailSource.h"
#include "mcp/Client.h"
#include "metrics/Weather.h"
#include "net/HttpClientPair.h"
#include "net/Peers.h"
#include "sync/SyncExchange.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Quill::Testing {
namespace {

using namespace std::chrono_literals;

// What a child reports: whether the client answered (rather than refused), the start of its text, and its peak
// resident memory.
struct ChildReport {
    bool finished { false };
    bool ok { false };
    std::string text;
    std::uint64_t peak_bytes { 0 };
};

// The most any client may hold for one answer.
constexpr std::uint64_t PEAK_LIMIT = 512ull << 20;
// The child's address space: a failure stays a failure of this test, never of the machine.
constexpr rlim_t CHILD_ADDRESS_SPACE = 4ull << 30;

std::uint64_t peak_resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Runs `call` in a child under CHILD_ADDRESS_SPACE; never throws into the test.
ChildReport in_child(std::function<std::pair<bool, std::string>()> const& call)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return {};
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        rlimit limit { CHILD_ADDRESS_SPACE, CHILD_ADDRESS_SPACE };
        ::setrlimit(RLIMIT_AS, &limit);
        Json report;
        try {
            auto [ok, text] = call();
            report = Json { { "ok", ok }, { "text", truncate_with_ellipsis(utf8_lossy(text), 300) } };
        } catch (std::exception const& error) {
            report = Json { { "ok", false }, { "text", fmt::format("exception: {}", error.what()) } };
        }
        report["peak"] = peak_resident_bytes();
        auto out = report.dump();
        [[maybe_unused]] auto written = ::write(pipe_ends[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ChildReport report;
    if (!WIFEXITED(status) || received.empty())
        return report;
    auto parsed = Json::parse(received);
    report.finished = true;
    report.ok = parsed["ok"].get<bool>();
    report.text = parsed["text"].get<std::string>();
    report.peak_bytes = parsed["peak"].get<std::uint64_t>();
    return report;
}

template<typename T>
std::pair<bool, std::string> outcome_of(T const& result, std::function<std::string(T const&)> const& error_text)
{
    return { result.has_value(), result ? std::string("answered") : error_text(result) };
}

Net::HttpClientPair plain_pair()
{
    return *Net::build_http_clients(Net::HttpClientConfig { .user_agent = "hostile-test" });
}

struct Client {
    char const* name;
    // The body limit its requests set, which the hostile JSON texts stay just under.
    std::size_t cap;
    // A realistic large answer it must still read.
    Json realistic;
    std::function<std::pair<bool, std::string>(std::string const& base)> call;
};

Json pattern(
    std::string prefix, std::string unit, std::uint64_t count, std::string suffix, char const* coding = nullptr)
{
    Json made { { "prefix", prefix }, { "unit", unit }, { "count", count }, { "suffix", suffix } };
    if (coding)
        made["coding"] = coding;
    return Json { { "pattern", made }, { "headers", { { "Content-Type", "application/json" } } } };
}

// A JSON answer of about `size` bytes: `prefix`, then `size` bytes of "x" inside a string, then `suffix`.
Json long_string_answer(std::string prefix, std::uint64_t size, std::string suffix)
{
    return pattern(std::move(prefix), "x", size, std::move(suffix));
}

std::vector<Client> clients()
{
    auto error_text = [](auto const& result) { return result.error(); };
    return {
        { "ai_chat", AI_REPLY_MAX_BYTES,
            long_string_answer(R"({"choices":[{"message":{"role":"assistant","content":")", 8 << 20, R"("}}]})"),
            [](std::string const& base) {
                AiProvider provider;
                provider.base_url = base;
                provider.model = "m";
                auto request = ai_chat_request(provider, "", "s", {}, {});
                if (!request)
                    return std::pair { false, request.error().to_string() };
                auto reply = ai_chat_outcome(provider.kind, request->url, ai_send(plain_pair(), *request));
                return std::pair { reply.has_value(), reply ? reply->text.substr(0, 10) : reply.error().to_string() };
            } },
        { "model_list", MODEL_LIST_MAX_BYTES,
            pattern(R"({"data":[)", R"({"id":"model-{i}","object":"model","owned_by":"someone"},)", 5000,
                R"({"id":"last"}]})"),
            [](std::string const& base) {
                auto listed
                    = ai_list_models_run(nullptr, ModelListQuery { .base_url = base }, model_list_client_config());
                return std::pair { listed.has_value(),
                    listed ? fmt::format("{} models", listed->size()) : listed.error().to_string() };
            } },
        { "mcp_http", MCP_MAX_HTTP_BODY_BYTES,
            pattern(
                R"([{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}},{"jsonrpc":"2.0","id":2,"result":{"tools":[)",
                R"({"name":"tool_{i}","description":"does {i}","inputSchema":{"type":"object","properties":{"a":{"type":"string"}}}},)",
                500, R"({"name":"last"}]}}])"),
            [](std::string const& base) {
                McpServer server;
                server.id = "hostile";
                server.name = "hostile";
                server.transport = "http";
                server.url = base + "/mcp";
                auto guard = mcp_connections_lock();
                auto listed = mcp_list_tools(guard.map(), server);
                return std::pair { listed.has_value(),
                    listed ? fmt::format("{} tools", listed->size()) : listed.error() };
            } },
        { "cloud_account", CLOUD_API_ANSWER_BYTES, long_string_answer(R"({"avatar":")", 4 << 20, R"("})"),
            [error_text](std::string const& base) {
                auto answer = cloud_api_request(
                    CloudApiSettings { .base = base }, "GET", "/api/me", std::nullopt, std::string("token"));
                return outcome_of<Result<CloudApiResponse>>(answer, error_text);
            } },
        { "cloud_sync", SYNC_MAX_ANSWER_BYTES, long_string_answer(R"({"v":1,"payload":")", 64 << 20, R"("})"),
            [error_text](std::string const& base) {
                auto answer = cloud_api_request(
                    CloudApiSettings {
                        .base = base, .body_limit = SYNC_MAX_ANSWER_BYTES, .stall = SYNC_TRANSFER_STALL },
                    "GET", "/api/sync", std::nullopt, std::string("token"));
                return outcome_of<Result<CloudApiResponse>>(answer, error_text);
            } },
        { "weather", WEATHER_ANSWER_BYTES, pattern(R"({"hourly":{"temperature_2m":[)", "12.5,", 100'000, "1.0]}}"),
            [](std::string const& base) {
                auto answer = weather_fetch_json(plain_pair(), base + "/v1/forecast");
                return std::pair { answer.has_value(), answer ? std::string("answered") : answer.error().to_string() };
            } },
        { "country", COUNTRY_ANSWER_BYTES, pattern(R"({"ip":"1.2.3.4","country":"DE")", "", 0, "}"),
            [](std::string const& base) {
                auto code = detect_country_pass(
                    CountryServices { .ip_country_base = base, .ip_info_base = base }, Net::ProxyMode::None);
                return std::pair { code.has_value(), code.value_or("none") };
            } },
        { "comfy_view", 64 << 20, pattern("PNG", "p", 20 << 20, ""),
            [error_text](std::string const& base) {
                auto picture = comfy_fetch_image(base, ComfyImageRef { "a.png", "", "output" });
                return outcome_of<Result<std::string>>(picture, error_text);
            } },
        { "open_media_search", ASSET_SEARCH_ANSWER_BYTES,
            pattern(R"({"results":[)", R"({"id":"{i}","title":"cat {i}","url":"https://x/{i}.jpg"},)", 2000,
                R"({"id":"end"}]})"),
            [error_text](std::string const& base) {
                auto settings = asset_search_settings();
                settings.iconify_api = settings.commons_api = settings.openverse_api = base;
                set_asset_search_settings(settings);
                auto const& sources = asset_sources();
                auto hits = search_source(plain_pair(), sources.back(), "cat");
                return outcome_of<Result<std::vector<AssetSearchHit>>>(hits, error_text);
            } },
        { "video_site", VIDEO_SITE_ANSWER_BYTES,
            pattern(R"({"code":0,"data":{"pages":[)", R"({"cid":{i},"part":"part {i}"},)", 50'000, R"({"cid":0}]}})"),
            [](std::string const& base) {
                VideoSiteConfig config;
                config.api_base = base;
                auto answer = video_site_get_json(plain_pair(), base + "/x/web-interface/view", config);
                return std::pair { answer.has_value(), answer ? std::string("answered") : answer.error().to_string() };
            } },
        { "gmail_list", Gmail::GMAIL_BODY_LIMIT,
            pattern(R"({"messages":[)", R"({"id":"m{i}","threadId":"t{i}"},)", 499, R"({"id":"last"}]})"),
            [](std::string const& base) {
                Gmail::GmailSession session {
                    .auth = {}, .connector_id = "g", .clients = plain_pair(), .endpoints = {}
                };
                session.endpoints.api_base = base;
                auto ids = Gmail::gmail_list_ids(session, "INBOX");
                return std::pair { ids.has_value(),
                    ids ? fmt::format("{} ids", ids->size()) : ids.error().to_string() };
            } },
    };
}

struct Hostile {
    char const* name;
    std::function<Json(std::size_t cap)> route;
};

std::vector<Hostile> hostile_answers()
{
    return {
        // 256 MiB without a length, more than any client keeps.
        { "endless",
            [](std::size_t) {
                return Json { { "endless", true } };
            } },
        // 2 GiB once decoded, a few megabytes on the wire.
        { "gzip_bomb", [](std::size_t) { return pattern("", "x", 2ull << 30, "", "gzip"); } },
        { "deflate_bomb", [](std::size_t) { return pattern("", "x", 2ull << 30, "", "deflate"); } },
        // Just under the client's cap: as many empty arrays as fit.
        { "empty_arrays", [](std::size_t cap) { return pattern("[", "[],", (cap - 16) / 3, "[]]"); } },
        { "deep_nesting",
            [](std::size_t cap) { return pattern("", "[", std::min<std::size_t>(cap - 16, 8 << 20), ""); } },
        { "many_keys",
            [](std::size_t cap) {
                return pattern("{", R"("k{i}":0,)", std::min<std::size_t>(cap, 32 << 20) / 16, R"("end":0})");
            } },
    };
}

TEST(HostileAnswers, EveryClientStaysBoundedAndStillReadsARealisticAnswer)
{
    NoProxyEnv env;
    FakeHttp server;
    auto base = fmt::format("http://127.0.0.1:{}", server.port());
    for (auto const& client : clients()) {
        for (auto const& hostile : hostile_answers()) {
            server.set_routes(Json { { "*", hostile.route(client.cap) } });
            auto report = in_child([&] { return client.call(base); });
            ASSERT_TRUE(report.finished) << client.name << " / " << hostile.name << ": the child did not report";
            EXPECT_LT(report.peak_bytes, PEAK_LIMIT)
                << client.name << " / " << hostile.name << ": " << (report.peak_bytes >> 20) << " MiB, " << report.text;
            std::fprintf(stderr, "[hostile] %-18s %-13s %5llu MiB  %s  %s\n", client.name, hostile.name,
                static_cast<unsigned long long>(report.peak_bytes >> 20), report.ok ? "answered" : "refused",
                report.text.c_str());
        }
        server.set_routes(Json { { "*", client.realistic } });
        auto report = in_child([&] { return client.call(base); });
        ASSERT_TRUE(report.finished) << client.name << ": the child did not report";
        EXPECT_TRUE(report.ok) << client.name << " did not read its realistic answer: " << report.text;
        EXPECT_LT(report.peak_bytes, PEAK_LIMIT) << client.name << " realistic";
        std::fprintf(stderr, "[hostile] %-18s %-13s %5llu MiB  %s  %s\n", client.name, "realistic",
            static_cast<unsigned long long>(report.peak_bytes >> 20), report.ok ? "answered" : "refused",
            report.text.c_str());
    }
}

} // namespace
} // namespace Quill::Testing
