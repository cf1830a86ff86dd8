// Every client of an outside server against the same hostile answers from one loopback fake: each call runs in a
// child process, which reports what it answered and its peak resident memory. Every hostile answer is refused or
// answered within the child's limit; a realistic large answer of each client is still read.

#include "accounts/CloudApi.h"
#include "agent/web/FuelTool.h"
#include "agent/web/WebFetch.h"
#include "agent/web/WebSearch.h"
#include "ai/Chat.h"
#include "ai/Models.h"
#include "assets/Search.h"
#include "comfy/Comfy.h"
#include "feed/FeedDiscover.h"
#include "feed/FeedPeers.h"
#include "geo/CountryDetection.h"
#include "learn/media/VideoSite.h"
#include "mail/gmail/GmailAuth.h"
#include "mail/gmail/GmailSource.h"
#include "mcp/Client.h"
#include "mcp/StdioChild.h"
#include "metrics/Weather.h"
#include "net/HttpClientPair.h"
#include "net/Peers.h"
#include "sites/SiteIcons.h"
#include "storage/Migrations.h"
#include "storage/Pref.h"
#include "sync/SyncExchange.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
    // The whole text's size, before the start of it is kept for the report.
    std::uint64_t text_bytes { 0 };
    // What the call wrote to its log (standard error).
    std::uint64_t log_bytes { 0 };
    std::uint64_t peak_bytes { 0 };
};

// The most any client may hold for one answer.
constexpr std::uint64_t PEAK_LIMIT = 512ull << 20;
// The most a call's answer text (its refusal) and its log may hold for one answer: an excerpt of a huge body, never
// the body.
constexpr std::uint64_t TEXT_LIMIT = 64 << 10;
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

// A call running in a child process under CHILD_ADDRESS_SPACE; killed and reaped when dropped unheard.
class CallInChild {
public:
    explicit CallInChild(std::function<std::pair<bool, std::string>()> const& call)
    {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0)
            return;
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(pipe_ends[0]);
            rlimit limit { CHILD_ADDRESS_SPACE, CHILD_ADDRESS_SPACE };
            ::setrlimit(RLIMIT_AS, &limit);
            // The log goes to a file of its own, whose size is reported.
            auto* log = std::tmpfile();
            if (log)
                ::dup2(::fileno(log), STDERR_FILENO);
            Json report;
            try {
                auto [ok, text] = call();
                report = Json { { "ok", ok }, { "text", truncate_with_ellipsis(utf8_lossy(text), 300) },
                    { "size", text.size() } };
            } catch (std::exception const& error) {
                report
                    = Json { { "ok", false }, { "text", fmt::format("exception: {}", error.what()) }, { "size", 0 } };
            }
            report["peak"] = peak_resident_bytes();
            struct stat logged { };
            report["log"] = ::fstat(STDERR_FILENO, &logged) == 0 ? static_cast<std::uint64_t>(logged.st_size) : 0;
            auto out = report.dump();
            [[maybe_unused]] auto written = ::write(pipe_ends[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(pipe_ends[1]);
        m_output = pipe_ends[0];
    }
    ~CallInChild()
    {
        if (m_output >= 0)
            ::close(m_output);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    CallInChild(CallInChild const&) = delete;
    CallInChild& operator=(CallInChild const&) = delete;

    // Its report, once it has ended; not finished when it has not reported by `deadline` (it is killed then).
    ChildReport report(std::chrono::steady_clock::time_point deadline)
    {
        std::string received;
        char buffer[4096];
        while (m_output >= 0) {
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait { m_output, POLLIN, 0 };
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) == 0)
                break;
            auto got = ::read(m_output, buffer, sizeof buffer);
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            ::close(m_output);
            m_output = -1;
        }
        ChildReport report;
        if (m_output >= 0 || m_pid <= 0)
            return report;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        if (!WIFEXITED(status) || received.empty())
            return report;
        auto parsed = Json::parse(received);
        report.finished = true;
        report.ok = parsed["ok"].get<bool>();
        report.text = parsed["text"].get<std::string>();
        report.text_bytes = parsed["size"].get<std::uint64_t>();
        report.log_bytes = parsed["log"].get<std::uint64_t>();
        report.peak_bytes = parsed["peak"].get<std::uint64_t>();
        return report;
    }

private:
    pid_t m_pid { -1 };
    int m_output { -1 };
};

// How long a child may take before it counts as hung: far above any client's own time-out on a loaded machine.
constexpr auto CHILD_CEILING = std::chrono::seconds(600);

ChildReport in_child(std::function<std::pair<bool, std::string>()> const& call)
{
    return CallInChild(call).report(std::chrono::steady_clock::now() + CHILD_CEILING);
}

template<typename T>
std::pair<bool, std::string> outcome_of(T const& result, std::function<std::string(T const&)> const& error_text)
{
    return { result.has_value(), result ? std::string("answered") : error_text(result) };
}

// A name of the fake for the page reader, which refuses loopback addresses by their text before any look-up.
constexpr std::string_view PAGE_HOST = "pages.test";

// What a row may lower for the trickle: the time-out of a client whose options have one. Empty: every client
// keeps its own settings, so a refusal for size is never mistaken for one for time.
struct CallOptions {
    std::optional<std::chrono::milliseconds> timeout;
};

Net::HttpClientPair plain_pair(CallOptions const& options = {})
{
    Net::HttpClientConfig config { .user_agent = "hostile-test" };
    if (options.timeout)
        config.timeout = *options.timeout;
    return *Net::build_http_clients(std::move(config));
}

// What a client reads, which the structured hostile answers take the form of.
enum class Shape {
    Json,
    Xml,
    Html,
};

char const* content_type(Shape shape)
{
    switch (shape) {
    case Shape::Json:
        return "application/json";
    case Shape::Xml:
        return "application/rss+xml; charset=utf-8";
    case Shape::Html:
        return "text/html; charset=utf-8";
    }
    return "application/octet-stream";
}

using Call = std::function<std::pair<bool, std::string>(std::string const& base, CallOptions const& options)>;

struct Client {
    char const* name;
    // The body limit its requests set (a line's for a stdio server), which the hostile structured texts stay under.
    std::size_t cap;
    Shape shape;
    // A realistic large answer it must still read, on every path.
    Json realistic;
    Call call;
    // Paths answered otherwise for the realistic answer (a page that leads to it).
    Json realistic_paths = Json::object();
};

Json pattern(
    std::string prefix, std::string unit, std::uint64_t count, std::string suffix, char const* coding = nullptr)
{
    Json made { { "prefix", prefix }, { "unit", unit }, { "count", count }, { "suffix", suffix } };
    if (coding)
        made["coding"] = coding;
    return Json { { "pattern", made }, { "headers", { { "Content-Type", "application/json" } } } };
}

Json typed(Json route, Shape shape)
{
    route["headers"]["Content-Type"] = content_type(shape);
    return route;
}

// A JSON answer of about `size` bytes: `prefix`, then `size` bytes of "x" inside a string, then `suffix`.
Json long_string_answer(std::string prefix, std::uint64_t size, std::string suffix)
{
    return pattern(std::move(prefix), "x", size, std::move(suffix));
}

// A feed of 500 entries (as many as a feed keeps), each with 16 KB of text: 8 MB.
Json realistic_feed()
{
    return typed(pattern(R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>周报</title>)"
                         "<link>https://news.example.org/</link>",
                     "<item><title>第 {i} 篇</title><link>https://news.example.org/posts/{i}/</link>"
                     "<guid>news.example.org:{i}</guid><pubDate>Tue, 15 Dec 2026 09:00:00 +0800</pubDate>"
                     "<description>"
                         + std::string(16'000, 'w') + "</description></item>",
                     500, "</channel></rss>"),
        Shape::Xml);
}

// A page of `paragraphs` paragraphs of about 100 bytes each after `head`, ending with `tail`.
Json long_page(std::string head, std::uint64_t paragraphs, std::string tail = "</body></html>")
{
    return typed(
        pattern(R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>长文</title>)" + head + "</head><body>",
            "<p>第 {i} 段：一段普通的正文，讲的是天气、油价和读书的事情。</p>\n", paragraphs, std::move(tail)),
        Shape::Html);
}

std::string source_path(std::string_view relative)
{
    return (std::filesystem::path(QUILL_SOURCE_DIR) / relative).string();
}

std::string source_text(std::string_view relative)
{
    return read_text(source_path(relative));
}

// The tools a web or feed row calls read their switch from this database: the assistant's web access on.
std::string make_web_database(TempDir const& dir)
{
    auto path = (dir / "quillstrand.db").string();
    DbHandle handle(path);
    MigrationOptions options;
    options.product_documents_dir = dir / "documents";
    if (!migrate_db(handle, options))
        throw std::runtime_error("the test database could not be made");
    auto connection = open_db(handle, OPEN_READ_WRITE, false);
    if (!connection || !pref_set_value(*connection, "agent.web", "1"))
        throw std::runtime_error("the web switch could not be set");
    return path;
}

std::pair<bool, std::string> tool_outcome(ToolOutcome const& outcome)
{
    return { outcome.ok, outcome.text };
}

std::vector<Client> clients(std::string const& database)
{
    auto error_text = [](auto const& result) { return result.error(); };
    return {
        { "ai_chat", AI_REPLY_MAX_BYTES, Shape::Json,
            long_string_answer(R"({"choices":[{"message":{"role":"assistant","content":")", 8 << 20, R"("}}]})"),
            [](std::string const& base, CallOptions const& options) {
                AiProvider provider;
                provider.base_url = base;
                provider.model = "m";
                auto request = ai_chat_request(provider, "", "s", {}, {});
                if (!request)
                    return std::pair { false, request.error().to_string() };
                auto reply = ai_chat_outcome(provider.kind, request->url, ai_send(plain_pair(options), *request));
                return std::pair { reply.has_value(), reply ? reply->text.substr(0, 10) : reply.error().to_string() };
            } },
        { "model_list", MODEL_LIST_MAX_BYTES, Shape::Json,
            pattern(R"({"data":[)", R"({"id":"model-{i}","object":"model","owned_by":"someone"},)", 5000,
                R"({"id":"last"}]})"),
            [](std::string const& base, CallOptions const& options) {
                ModelListQuery query;
                query.base_url = base;
                auto config = model_list_client_config();
                config.timeout = options.timeout.value_or(config.timeout);
                auto listed = ai_list_models_run(nullptr, query, config);
                return std::pair { listed.has_value(),
                    listed ? fmt::format("{} models", listed->size()) : listed.error().to_string() };
            } },
        { "mcp_http", MCP_MAX_HTTP_BODY_BYTES, Shape::Json,
            pattern(
                R"([{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}},{"jsonrpc":"2.0","id":2,"result":{"tools":[)",
                R"({"name":"tool_{i}","description":"does {i}","inputSchema":{"type":"object","properties":{"a":{"type":"string"}}}},)",
                500, R"({"name":"last"}]}}])"),
            [](std::string const& base, CallOptions const& options) {
                if (options.timeout)
                    set_mcp_initialize_timeout_for_testing(*options.timeout);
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
        // A server on standard input and output that relays the fake's answer as its output, its content coding
        // undone: a bomb is the line it unpacks to, an endless answer a line without end.
        { "mcp_stdio", LineChannelOptions {}.max_line_bytes, Shape::Json,
            pattern("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\"}}\n"
                    R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)",
                R"({"name":"tool_{i}","description":"does {i}","inputSchema":{"type":"object","properties":{"a":{"type":"string"}}}},)",
                500, R"({"name":"last"}]}})"),
            [](std::string const& base, CallOptions const& options) {
                if (options.timeout)
                    set_mcp_initialize_timeout_for_testing(*options.timeout);
                McpServer server;
                server.id = "hostile-stdio";
                server.name = "hostile-stdio";
                server.transport = "stdio";
                server.command = "/usr/bin/python3";
                server.args = { source_path("tests/net/mcp_stdio_relay.py"), base + "/mcp-stdio" };
                auto guard = mcp_connections_lock();
                auto listed = mcp_list_tools(guard.map(), server);
                return std::pair { listed.has_value(),
                    listed ? fmt::format("{} tools", listed->size()) : listed.error() };
            } },
        { "cloud_account", CLOUD_API_ANSWER_BYTES, Shape::Json, long_string_answer(R"({"avatar":")", 4 << 20, R"("})"),
            [error_text](std::string const& base, CallOptions const& options) {
                CloudApiSettings settings;
                settings.base = base;
                settings.timeout = options.timeout.value_or(settings.timeout);
                auto answer = cloud_api_request(settings, "GET", "/api/me", std::nullopt, std::string("token"));
                return outcome_of<Result<CloudApiResponse>>(answer, error_text);
            } },
        { "cloud_sync", SYNC_MAX_ANSWER_BYTES, Shape::Json,
            long_string_answer(R"({"v":1,"payload":")", 64 << 20, R"("})"),
            [error_text](std::string const& base, CallOptions const& options) {
                CloudApiSettings settings {
                    .base = base, .body_limit = SYNC_MAX_ANSWER_BYTES, .stall = SYNC_TRANSFER_STALL
                };
                // A few bytes a second never stall the sync's rule (1 byte a second): its ceiling ends them.
                if (options.timeout)
                    settings.stall->ceiling = *options.timeout;
                auto answer = cloud_api_request(settings, "GET", "/api/sync", std::nullopt, std::string("token"));
                return outcome_of<Result<CloudApiResponse>>(answer, error_text);
            } },
        { "weather", WEATHER_ANSWER_BYTES, Shape::Json,
            pattern(R"({"hourly":{"temperature_2m":[)", "12.5,", 100'000, "1.0]}}"),
            [](std::string const& base, CallOptions const& options) {
                auto answer = weather_fetch_json(plain_pair(options), base + "/v1/forecast");
                return std::pair { answer.has_value(), answer ? std::string("answered") : answer.error().to_string() };
            } },
        { "country", COUNTRY_ANSWER_BYTES, Shape::Json, pattern(R"({"ip":"1.2.3.4","country":"DE")", "", 0, "}"),
            [](std::string const& base, CallOptions const& options) {
                CountryServices services { .ip_country_base = base, .ip_info_base = base };
                services.timeout = options.timeout.value_or(services.timeout);
                auto code = detect_country_pass(services, Net::ProxyMode::None);
                return std::pair { code.has_value(), code.value_or("none") };
            } },
        // No time-out to lower: the picture's own two minutes hold.
        { "comfy_view", 64 << 20, Shape::Json, pattern("PNG", "p", 20 << 20, ""),
            [error_text](std::string const& base, CallOptions const&) {
                auto picture = comfy_fetch_image(base, ComfyImageRef { "a.png", "", "output" });
                return outcome_of<Result<std::string>>(picture, error_text);
            } },
        { "open_media_search", ASSET_SEARCH_ANSWER_BYTES, Shape::Json,
            pattern(R"({"results":[)", R"({"id":"{i}","title":"cat {i}","url":"https://x/{i}.jpg"},)", 2000,
                R"({"id":"end"}]})"),
            [error_text](std::string const& base, CallOptions const& options) {
                auto settings = asset_search_settings();
                settings.iconify_api = settings.commons_api = settings.openverse_api = base;
                set_asset_search_settings(settings);
                auto const& sources = asset_sources();
                auto hits = search_source(plain_pair(options), sources.back(), "cat");
                return outcome_of<Result<std::vector<AssetSearchHit>>>(hits, error_text);
            } },
        { "video_site", VIDEO_SITE_ANSWER_BYTES, Shape::Json,
            pattern(R"({"code":0,"data":{"pages":[)", R"({"cid":{i},"part":"part {i}"},)", 50'000, R"({"cid":0}]}})"),
            [](std::string const& base, CallOptions const& options) {
                VideoSiteConfig config;
                config.api_base = base;
                auto answer = video_site_get_json(plain_pair(options), base + "/x/web-interface/view", config);
                return std::pair { answer.has_value(), answer ? std::string("answered") : answer.error().to_string() };
            } },
        { "gmail_list", Gmail::GMAIL_BODY_LIMIT, Shape::Json,
            pattern(R"({"messages":[)", R"({"id":"m{i}","threadId":"t{i}"},)", 499, R"({"id":"last"}]})"),
            [](std::string const& base, CallOptions const& options) {
                Gmail::GmailSession session {
                    .auth = {}, .connector_id = "g", .clients = plain_pair(options), .endpoints = {}
                };
                session.endpoints.api_base = base;
                auto ids = Gmail::gmail_list_ids(session, "INBOX");
                return std::pair { ids.has_value(),
                    ids ? fmt::format("{} ids", ids->size()) : ids.error().to_string() };
            } },
        // The exchange of a refresh token for an access token, as every Gmail session begins.
        { "gmail_token", Gmail::GMAIL_TOKEN_ANSWER_LIMIT, Shape::Json,
            pattern(R"({"access_token":"ya29.)", "a", 2048,
                R"(","expires_in":3599,"scope":"https://www.googleapis.com/auth/gmail.readonly","token_type":"Bearer"})"),
            [](std::string const& base, CallOptions const& options) {
                auto token = Gmail::gmail_token_request(plain_pair(options), base + "/token",
                    { { "grant_type", "refresh_token" }, { "refresh_token", "r" } });
                return std::pair { token.has_value(),
                    token ? fmt::format("{} bytes of token", token->access_token.size()) : token.error().to_string() };
            } },
        // A subscription's fetch and parse, as synchronisation and the check of a typed address do them.
        { "feed", FEED_BODY_LIMIT, Shape::Xml, realistic_feed(),
            [](std::string const& base, CallOptions const& options) {
                FeedDiscoveryOptions discovery;
                discovery.probe_timeout = options.timeout.value_or(discovery.probe_timeout);
                auto probe = feed_probe(base + "/feed.xml", VIA_TYPED, discovery);
                return std::pair { probe.found.has_value(),
                    probe.found ? fmt::format("{} entries", probe.found->entries) : probe.error };
            } },
        // A page that declares its feeds, then the feeds it declares.
        { "feed_discovery", DISCOVERY_PAGE_LIMIT, Shape::Html, realistic_feed(),
            [](std::string const& base, CallOptions const& options) {
                FeedDiscoveryOptions discovery;
                discovery.catalog_matches = [](std::string_view) { return std::vector<std::string> {}; };
                discovery.page_timeout = options.timeout.value_or(discovery.page_timeout);
                discovery.probe_timeout = options.timeout.value_or(discovery.probe_timeout);
                auto probes = feed_discover_candidates(base + "/blog", VIA_TYPED, discovery);
                for (auto const& probe : probes) {
                    if (probe.found)
                        return std::pair { true, fmt::format("{} entries", probe.found->entries) };
                }
                return std::pair { false, probes.empty() ? std::string("no candidate") : probes.front().error };
            },
            Json { { "/blog",
                long_page(
                    R"(<link rel="alternate" type="application/rss+xml" title="周报" href="/feed.xml">)", 8000) } } },
        // No time-out to lower in the tools below: a page's own 20 s (10 s for icons) holds.
        { "web_fetch", WEB_PAGE_READ_LIMIT, Shape::Html, long_page("", 15'000),
            [database](std::string const& base, CallOptions const&) {
                auto named = base;
                named.replace(named.find("127.0.0.1"), 9, PAGE_HOST);
                DbHandle handle(database);
                return tool_outcome(run_web_fetch(handle, named + "/article"));
            } },
        // A result page of the third engine: the first two find nothing in it.
        { "web_search", WEB_PAGE_READ_LIMIT, Shape::Html,
            typed(
                pattern(R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><ol id="b_results">)",
                    R"(<li class="b_algo"><h2><a href="https://direct.example.net/{i}">结果 {i}</a></h2>)"
                    R"(<div class="b_caption"><p>摘要 {i}：关于天气的一条结果，写得长一点，像真的摘要那样。</p></div></li>)",
                    5000, "</ol></body></html>"),
                Shape::Html),
            [database](std::string const& base, CallOptions const&) {
                WebToolSettings settings;
                settings.sogou_origin = settings.so360_origin = settings.bing_origin = settings.duckduckgo_origin
                    = base;
                DbHandle handle(database);
                return tool_outcome(run_web_search(handle, settings, "天气", 5));
            } },
        { "site_icons", SITE_ICON_PAGE_LIMIT, Shape::Html,
            long_page(
                R"(<link rel="icon" href="/icon-32.png" sizes="32x32"><link rel="apple-touch-icon" href="/touch.png">)",
                4000),
            [](std::string const& base, CallOptions const&) {
                SiteIconCache cache;
                auto icons = sites_fetch_icons(base + "/", SiteIconOptions { .cache = &cache });
                auto declared = !icons.empty() && !icons.front().ends_with("/favicon.ico");
                return std::pair { declared,
                    fmt::format("{} icons, first {}", icons.size(), icons.empty() ? "" : icons.front()) };
            } },
        { "fuel_prices", WEB_PAGE_READ_LIMIT, Shape::Html,
            long_page("", 15'000, source_text("tests/agent_web/data/fuel_city.html")),
            [database](std::string const& base, CallOptions const&) {
                WebToolSettings settings;
                settings.fuel_main_origin = settings.fuel_quote_origin = base;
                DbHandle handle(database);
                return tool_outcome(run_oil_price_tool(handle, settings, R"({"city":"武汉"})"));
            } },
    };
}

struct Hostile {
    char const* name;
    std::function<Json(std::size_t cap, Shape shape)> route;
    // Paths answered otherwise (where a redirect leads).
    Json paths = Json::object(); // Its own Content-Type is sent, not the client's.
    bool keeps_its_type { false };
};

Json chunked(Json route)
{
    route["pattern"]["chunked"] = true;
    return route;
}

// The structured hostile answers take the client's form: empty arrays are, for a reader of XML or HTML, empty
// elements (HTML: one declaration of a feed and an icon after another); deep arrays deep elements; many keys of one
// object many attributes of one element.
std::vector<Hostile> hostile_answers()
{
    return {
        // 256 MiB without a length, more than any client keeps.
        { "endless",
            [](std::size_t, Shape) {
                return Json { { "endless", true } };
            } },
        // 2 GiB once decoded, a few megabytes on the wire.
        { "gzip_bomb", [](std::size_t, Shape) { return pattern("", "x", 2ull << 30, "", "gzip"); } },
        { "deflate_bomb", [](std::size_t, Shape) { return pattern("", "x", 2ull << 30, "", "deflate"); } },
        // Another coding the HTTP client accepts: 2 GiB from 64 KiB.
        { "zstd_bomb",
            [](std::size_t, Shape) {
                return Json { { "zstd_rle", 2ull << 30 } };
            } },
        // No length and no end of connection either: the chunked framing goes on.
        { "chunked_endless", [](std::size_t, Shape) { return chunked(pattern("", "x", 256ull << 20, "")); } },
        { "chunked_gzip_bomb", [](std::size_t, Shape) { return chunked(pattern("", "x", 2ull << 30, "", "gzip")); } },
        // A redirect whose target never ends.
        { "redirect_to_endless",
            [](std::size_t, Shape) {
                return Json { { "status", 302 }, { "headers", { { "Location", "/hostile-target" } } } };
            },
            Json { { "/hostile-target", Json { { "endless", true } } } } },
        // A refusal whose text fills the cap: error paths quote an excerpt of it, never the whole body.
        { "error_under_cap",
            [](std::size_t cap, Shape) {
                auto route = pattern(R"({"error":{"code":500,"message":")", "x", cap - 64, R"("}})");
                route["status"] = 500;
                return route;
            } },
        // The same text in an answer that claims success, up to 32 MiB: what a successful answer's one long string
        // costs is the client's limit, which the realistic answers show.
        { "error_in_success",
            [](std::size_t cap, Shape) {
                return pattern(
                    R"({"error":{"code":500,"message":")", "x", std::min<std::size_t>(cap - 64, 32 << 20), R"("}})");
            } },
        // An event stream of many events, each of as many empty arrays as one small message may build: only a budget
        // for the whole answer bounds what they build together.
        { "many_events",
            [](std::size_t cap, Shape) {
                std::string unit = "data: [";
                for (int i = 0; i < 40'000; ++i)
                    unit += "[],";
                unit += "[]]\n\n";
                auto route = pattern(": events\n\n", unit, (cap - 64) / unit.size(), "");
                route["headers"]["Content-Type"] = "text/event-stream";
                return route;
            },
            Json::object(), true },
        // Just under the client's cap: as many empty containers as fit.
        { "empty_arrays",
            [](std::size_t cap, Shape shape) {
                switch (shape) {
                case Shape::Json:
                    return pattern("[", "[],", (cap - 16) / 3, "[]]");
                case Shape::Xml:
                    return pattern(R"(<rss version="2.0"><channel><title>t</title>)", "<item></item>", (cap - 64) / 13,
                        "</channel></rss>");
                case Shape::Html:
                    break;
                }
                std::string unit = R"(<link rel="alternate icon" type="application/rss+xml" href="/{i}.xml">)";
                return pattern("<html><head>", unit, (cap - 64) / (unit.size() + 4), "</head></html>");
            } },
        // Line after line of text that is not JSON, up to the cap (for a stdio server, two million lines of noise).
        { "many_lines", [](std::size_t cap, Shape) { return pattern("", "not json\n", cap / 9, ""); } },
        { "deep_nesting",
            [](std::size_t cap, Shape shape) {
                auto room = std::min<std::size_t>(cap - 64, 8 << 20);
                switch (shape) {
                case Shape::Json:
                    return pattern("", "[", room, "");
                case Shape::Xml:
                    return pattern(R"(<rss version="2.0"><channel>)", "<a>", room / 3, "");
                case Shape::Html:
                    break;
                }
                return pattern("<html><body>", "<div>", room / 5, "");
            } },
        { "many_keys",
            [](std::size_t cap, Shape shape) {
                auto room = std::min<std::size_t>(cap, 32 << 20);
                switch (shape) {
                case Shape::Json:
                    return pattern("{", R"("k{i}":0,)", room / 16, R"("end":0})");
                case Shape::Xml:
                    return pattern(
                        R"(<rss version="2.0"><channel><item)", R"( a{i}="")", room / 16, "/></channel></rss>");
                case Shape::Html:
                    break;
                }
                return pattern(R"(<html><head><link rel="icon" href="/i.png")", R"( a{i}="")", room / 16, "></head>");
            } },
    };
}

void print_row(char const* client, char const* answer, ChildReport const& report)
{
    std::fprintf(stderr, "[hostile] %-18s %-20s %5llu MiB  %s (%llu B, log %llu B)  %s\n", client, answer,
        static_cast<unsigned long long>(report.peak_bytes >> 20), report.ok ? "answered" : "refused",
        static_cast<unsigned long long>(report.text_bytes), static_cast<unsigned long long>(report.log_bytes),
        report.text.c_str());
}

// The loopback fake standing in for every server, reachable by the clients that keep to public hosts, and the
// database of the assistant's tools.
class HostileAnswers : public ::testing::Test {
protected:
    HostileAnswers()
        : hook(std::vector<int> { server.port() }, { std::string(PAGE_HOST) })
        , database(make_web_database(dir))
    {
    }
    std::string base() const { return fmt::format("http://127.0.0.1:{}", server.port()); }

    NoProxyEnv env;
    FakeHttp server;
    PublicHostHook hook;
    TempDir dir;
    std::string database;
};

TEST_F(HostileAnswers, EveryClientStaysBoundedAndStillReadsARealisticAnswer)
{
    for (auto const& client : clients(database)) {
        for (auto const& hostile : hostile_answers()) {
            auto routes = hostile.paths;
            auto route = hostile.route(client.cap, client.shape);
            routes["*"] = hostile.keeps_its_type ? route : typed(route, client.shape);
            server.set_routes(routes);
            auto report = in_child([&] { return client.call(base(), {}); });
            ASSERT_TRUE(report.finished) << client.name << " / " << hostile.name << ": the child did not report";
            EXPECT_LT(report.peak_bytes, PEAK_LIMIT)
                << client.name << " / " << hostile.name << ": " << (report.peak_bytes >> 20) << " MiB, " << report.text;
            EXPECT_LT(report.text_bytes, TEXT_LIMIT) << client.name << " / " << hostile.name << ": " << report.text;
            EXPECT_LT(report.log_bytes, TEXT_LIMIT) << client.name << " / " << hostile.name << " logged that much";
            print_row(client.name, hostile.name, report);
        }
        auto routes = client.realistic_paths;
        routes["*"] = client.realistic;
        server.set_routes(routes);
        auto report = in_child([&] { return client.call(base(), {}); });
        ASSERT_TRUE(report.finished) << client.name << ": the child did not report";
        EXPECT_TRUE(report.ok) << client.name << " did not read its realistic answer: " << report.text;
        EXPECT_LT(report.peak_bytes, PEAK_LIMIT) << client.name << " realistic";
        print_row(client.name, "realistic", report);
    }
}

// An answer that never ends and never quite stalls: a few bytes a second. Every client's call ends by its own
// time-out (lowered where its options have one) with its memory bounded; all of them run at once.
TEST_F(HostileAnswers, EveryClientEndsATrickleByItsOwnTimeOut)
{
    auto table = clients(database);
    server.set_routes(Json { { "*", Json { { "trickle_forever_ms", 700 }, { "body", "{\"a\":\"" } } } });
    CallOptions lowered { .timeout = std::chrono::seconds(3) };
    std::vector<std::unique_ptr<CallInChild>> running;
    for (auto const& client : table)
        running.push_back(std::make_unique<CallInChild>([&] { return client.call(base(), lowered); }));
    auto deadline = std::chrono::steady_clock::now() + CHILD_CEILING;
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto report = running[i]->report(deadline);
        EXPECT_TRUE(report.finished) << table[i].name << ": the call did not end";
        EXPECT_FALSE(report.ok) << table[i].name << " answered a body that never ended: " << report.text;
        EXPECT_LT(report.peak_bytes, PEAK_LIMIT) << table[i].name << " trickle";
        print_row(table[i].name, "trickle", report);
    }
}

} // namespace
} // namespace Quill::Testing
