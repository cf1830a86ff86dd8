// Feeds against references run in the same process: parsing a large feed against libxml2's SAX parser on the same
// bytes (the SAX handlers only count), fetching and synchronising against libcurl, and the store against bare SQL.
#include "LoopbackHost.h"
#include "common/Text.h"
#include "common/Xml.h"
#include "feed/FeedDiscover.h"
#include "feed/FeedFetch.h"
#include "feed/FeedParse.h"
#include "feed/FeedStore.h"
#include "feed/FeedSync.h"
#include "feed/OpmlImport.h"
#include "net/PublicHost.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

using namespace Quill;

namespace {

std::string const& five_megabyte_feed()
{
    static std::string const document = [] {
        std::string paragraph = "&lt;p&gt;Quillstrand keeps the day&amp;apos;s work in one window: plans, notes, "
                                "mail &amp;amp; feeds. &lt;a href=&quot;https://example.com/x?a=1&amp;amp;b=2&quot;"
                                "&gt;More&lt;/a&gt;&lt;/p&gt;\n";
        std::string cdata = "<p>Long-form body with <b>markup</b>, 中文内容 and a list:</p><ul><li>one</li>"
                            "<li>two</li></ul>\n";
        std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
                          "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
                          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n<channel>\n<title>Bench</title>\n"
                          "<link>https://example.com/</link>\n";
        for (int i = 0; i < 500; ++i) {
            out += "<item>\n<title>Entry number " + std::to_string(i) + " &amp; friends</title>\n";
            out += "<link>https://example.com/posts/" + std::to_string(i) + "/</link>\n";
            out += "<guid isPermaLink=\"false\">tag:example.com,2024:" + std::to_string(i) + "</guid>\n";
            out += "<pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>\n<dc:creator>Ann</dc:creator>\n";
            out += "<category>news</category><category domain=\"x\">tech</category>\n<description>";
            for (int p = 0; p < 28; ++p)
                out += paragraph;
            out += "</description>\n<content:encoded><![CDATA[";
            for (int p = 0; p < 44; ++p)
                out += cdata;
            out += "]]></content:encoded>\n</item>\n";
        }
        out += "</channel>\n</rss>\n";
        return out;
    }();
    return document;
}

// One item whose description is `size` bytes of "a&amp;": a text run and a reference every six bytes, the shape
// that made a reader which looked for "<" through the rest of the input before looking for "&" quadratic.
std::string const& reference_dense_feed(std::size_t size)
{
    static std::map<std::size_t, std::string> documents;
    auto& out = documents[size];
    if (out.empty()) {
        out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel><title>Dense</title>"
              "<item><title>One</title><description>";
        std::string_view const unit = "a&amp;";
        for (std::size_t written = 0; written < size; written += unit.size())
            out += unit;
        out += "</description></item></channel></rss>\n";
    }
    return out;
}

std::size_t dense_size(benchmark::State const& state)
{
    // The argument is in kilobytes: 256, 1024 and 5120 stand for 0.25, 1 and 5 MB.
    return static_cast<std::size_t>(state.range(0)) * 1024;
}

struct SaxCounts {
    std::size_t elements { 0 };
    std::size_t characters { 0 };
};

void sax_start(
    void* context, xmlChar const*, xmlChar const*, xmlChar const*, int, xmlChar const**, int, int, xmlChar const**)
{
    ++static_cast<SaxCounts*>(context)->elements;
}

void sax_end(void*, xmlChar const*, xmlChar const*, xmlChar const*) { }

void sax_characters(void* context, xmlChar const*, int length)
{
    static_cast<SaxCounts*>(context)->characters += static_cast<std::size_t>(length);
}

} // namespace

static void BM_ParseFeed5MB(benchmark::State& state)
{
    auto const& bytes = five_megabyte_feed();
    for (auto _ : state) {
        auto feed = parse_feed(bytes);
        if (!feed || feed->entries.size() != 500)
            state.SkipWithError("the feed did not parse");
        benchmark::DoNotOptimize(feed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_ParseFeed5MB)->Unit(benchmark::kMillisecond);

static void BM_XmlReaderEvents5MB(benchmark::State& state)
{
    auto const& bytes = five_megabyte_feed();
    for (auto _ : state) {
        XmlReader reader(bytes);
        std::size_t events = 0;
        while (true) {
            auto event = reader.next();
            if (!event || event->kind == XmlEventKind::EndOfInput)
                break;
            ++events;
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_XmlReaderEvents5MB)->Unit(benchmark::kMillisecond);

static void run_libxml2_sax(benchmark::State& state, std::string const& bytes)
{
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = sax_start;
    handler.endElementNs = sax_end;
    handler.characters = sax_characters;
    handler.cdataBlock = sax_characters;
    for (auto _ : state) {
        SaxCounts counts;
        auto* context = xmlCreatePushParserCtxt(&handler, &counts, nullptr, 0, nullptr);
        xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_HUGE);
        xmlParseChunk(context, bytes.data(), static_cast<int>(bytes.size()), 1);
        if (!context->wellFormed)
            state.SkipWithError("libxml2 refused the feed");
        xmlFreeParserCtxt(context);
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

static void BM_Libxml2Sax5MB(benchmark::State& state)
{
    run_libxml2_sax(state, five_megabyte_feed());
}
BENCHMARK(BM_Libxml2Sax5MB)->Unit(benchmark::kMillisecond);

// Time per byte must stay flat from 0.25 to 5 MB; the libxml2 runs over the same documents give the ratio.
static void BM_ParseFeedReferenceDense(benchmark::State& state)
{
    auto const& bytes = reference_dense_feed(dense_size(state));
    for (auto _ : state) {
        auto feed = parse_feed(bytes);
        if (!feed || feed->entries.size() != 1)
            state.SkipWithError("the feed did not parse");
        benchmark::DoNotOptimize(feed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetComplexityN(static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseFeedReferenceDense)->Arg(256)->Arg(1024)->Arg(5120)->Unit(benchmark::kMillisecond)->Complexity();

static void BM_Libxml2SaxReferenceDense(benchmark::State& state)
{
    run_libxml2_sax(state, reference_dense_feed(dense_size(state)));
    state.SetComplexityN(static_cast<std::int64_t>(reference_dense_feed(dense_size(state)).size()));
}
BENCHMARK(BM_Libxml2SaxReferenceDense)->Arg(256)->Arg(1024)->Arg(5120)->Unit(benchmark::kMillisecond)->Complexity();

// The conditional GET of a feed answered 304 by a loopback server, against a bare libcurl GET of the same URL on a
// fresh connection in the same run: what the guard, the two route clients and the validators cost on top of the
// request itself. Both connect anew each time, as feed fetching does (no connection is reused between calls).
namespace {

class NotModifiedServer : public LoopbackHost {
public:
    NotModifiedServer()
        : LoopbackHost("feeds.test", [](httplib::Server& server) {
            auto answer = [](httplib::Request const& request, httplib::Response& response) {
                if (request.get_header_value("If-None-Match") == "\"v1\"") {
                    response.status = 304;
                    return;
                }
                response.set_content("<rss/>", "application/rss+xml");
            };
            server.Get("/feed.xml", answer);
            // The many subscriptions of the synchronisation benchmark.
            server.Get(R"(/f/\d+\.xml)", answer);
            // Enough workers for every connection of the unrestricted reference at once: a worker stays with its
            // connection while the connection is kept alive.
            server.new_task_queue = [] { return new httplib::ThreadPool(256); };
        })
    {
    }
};

NotModifiedServer& not_modified_server()
{
    static NotModifiedServer server;
    return server;
}

} // namespace

static void BM_FeedFetchNotModified(benchmark::State& state)
{
    auto url = fmt::format("http://feeds.test:{}/feed.xml", not_modified_server().port());
    for (auto _ : state) {
        auto fetched = feed_fetch(url, std::string("\"v1\""), std::nullopt, std::chrono::seconds(10));
        if (!fetched || !fetched->not_modified) {
            state.SkipWithError("the feed was not answered 304");
            break;
        }
    }
}
BENCHMARK(BM_FeedFetchNotModified)->Unit(benchmark::kMicrosecond);

static std::size_t discard_body(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

static void BM_CurlGetNotModified(benchmark::State& state)
{
    auto url = fmt::format("http://127.0.0.1:{}/feed.xml", not_modified_server().port());
    for (auto _ : state) {
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "If-None-Match: \"v1\"");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (status != 304) {
            state.SkipWithError("the reference GET was not answered 304");
            break;
        }
    }
}
BENCHMARK(BM_CurlGetNotModified)->Unit(benchmark::kMicrosecond);
// Synchronising 200 subscriptions that all answer 304, one after another as `feed_sync_all` does, against libcurl's
// multi interface fetching the same 200 URLs with the same validator. The serial reference runs one transfer at a
// time on a fresh connection each (as the sync builds its clients per request); the unrestricted one lets curl run
// them side by side and reuse connections. The sync's database floor — two connection opens, the read of address
// and validators, and one bookkeeping transaction per subscription — is timed alone in the same iteration, so that
// `net_ratio` compares the network part of the sync with the serial reference.
namespace {

using BenchClock = std::chrono::steady_clock;

double seconds_since(BenchClock::time_point start)
{
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

struct FeedDatabase {
    FeedDatabase()
    {
        handle = std::make_shared<DbHandle>((dir / "bench.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir / "documents";
        (void)migrate_db(*handle, options);
    }
    Connection connect() const { return std::move(*open_db(*handle, OPEN_READ_WRITE, true)); }

    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
};

struct NotModifiedSubscriptions : FeedDatabase {
    static constexpr int COUNT = 200;

    NotModifiedSubscriptions()
    {
        auto port = not_modified_server().port();
        auto connection = connect();
        for (int i = 0; i < COUNT; ++i) {
            auto id = *subscribe_feed_url(connection, fmt::format("http://feeds.test:{}/f/{}.xml", port, i), "", "");
            (void)connection.execute("UPDATE feed_state SET etag = '\"v1\"' WHERE connector_id = ?1", id);
            ids.push_back(id);
            curl_urls.push_back(fmt::format("http://127.0.0.1:{}/f/{}.xml", port, i));
        }
    }

    std::vector<std::string> ids;
    std::vector<std::string> curl_urls;
};

NotModifiedSubscriptions& not_modified_subscriptions()
{
    static NotModifiedSubscriptions instance;
    return instance;
}

// What the sync does with the database for one subscription answered 304, without the fetch in between.
void database_floor(std::string const& path, std::string const& id)
{
    std::optional<std::string> etag;
    {
        auto connection = std::move(*open_db_path(path, OPEN_READ_WRITE, true));
        (void)connection.query_row(
            "SELECT json_extract(config_json, '$.url') FROM connector WHERE id = ?1 AND kind = 'rss'",
            [](Statement& row) { return row.column_optional_text(0); }, id);
        etag = *connection.query_row(
            "SELECT etag FROM feed_state WHERE connector_id = ?1",
            [](Statement& row) { return row.column_optional_text(0); }, id);
    }
    auto connection = std::move(*open_db_path(path, OPEN_READ_WRITE, true));
    (void)feed_record_success(connection, id, etag, std::nullopt, 304, std::nullopt);
}

// The number of transfers answered 304.
int curl_multi_not_modified(std::vector<std::string> const& urls, bool serial)
{
    CURLM* multi = curl_multi_init();
    if (serial)
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
    curl_slist* headers = curl_slist_append(nullptr, "If-None-Match: \"v1\"");
    std::vector<CURL*> transfers;
    for (auto const& url : urls) {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
        if (serial) {
            curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        }
        curl_multi_add_handle(multi, curl);
        transfers.push_back(curl);
    }
    int running = 0;
    do {
        curl_multi_perform(multi, &running);
        if (running)
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    } while (running);
    int answered = 0;
    for (auto* curl : transfers) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        answered += status == 304;
        curl_multi_remove_handle(multi, curl);
        curl_easy_cleanup(curl);
    }
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    return answered;
}

} // namespace

static void BM_FeedSyncAll200NotModified(benchmark::State& state)
{
    auto& subscriptions = not_modified_subscriptions();
    auto path = subscriptions.handle->path();
    double sync = 0, floor = 0, serial = 0, unrestricted = 0;
    for (auto _ : state) {
        auto start = BenchClock::now();
        auto results = feed_sync_all(*subscriptions.handle);
        auto took = seconds_since(start);
        sync += took;
        state.SetIterationTime(took);
        if (!results || results->size() != NotModifiedSubscriptions::COUNT
            || !std::ranges::all_of(*results, [](FeedSyncResult const& result) { return result.not_modified; })) {
            state.SkipWithError("the synchronisation was not answered 304 throughout");
            break;
        }
        start = BenchClock::now();
        for (auto const& id : subscriptions.ids)
            database_floor(path, id);
        floor += seconds_since(start);
        start = BenchClock::now();
        auto answered = curl_multi_not_modified(subscriptions.curl_urls, true);
        serial += seconds_since(start);
        start = BenchClock::now();
        answered += curl_multi_not_modified(subscriptions.curl_urls, false);
        unrestricted += seconds_since(start);
        if (answered != 2 * NotModifiedSubscriptions::COUNT) {
            state.SkipWithError("the reference was not answered 304 throughout");
            break;
        }
    }
    auto per_iteration = [&](double total) { return total * 1e3 / static_cast<double>(state.iterations()); };
    state.counters["floor_ms"] = per_iteration(floor);
    state.counters["curl_serial_ms"] = per_iteration(serial);
    state.counters["curl_multi_ms"] = per_iteration(unrestricted);
    state.counters["net_ratio"] = (sync - floor) / serial;
    state.counters["whole_ratio"] = sync / serial;
    state.counters["multi_ratio"] = sync / unrestricted;
}
BENCHMARK(BM_FeedSyncAll200NotModified)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Storing 50 new entries with 100 KB bodies, against the same inserts (item, feed_entry, index row) in one bare
// transaction on the same file. Each iteration writes to a subscription of its own, so every entry is new.
static void BM_StoreFiftyEntries100KB(benchmark::State& state)
{
    static FeedDatabase database;
    auto connection = database.connect();
    std::string body;
    while (body.size() < 100'000)
        body += "Quillstrand keeps the day's work in one window: plans, notes, mail and feeds. 中文内容。\n";
    std::vector<ParsedFeedEntry> entries;
    for (int i = 0; i < 50; ++i) {
        ParsedFeedEntry entry;
        entry.guid = fmt::format("tag:bench,{}", i);
        entry.guid_key = "g:" + entry.guid;
        entry.title = fmt::format("Entry {}", i);
        entry.body_text = body;
        entry.link = fmt::format("https://bench.example.org/{}", i);
        entry.author = "Ann";
        entry.categories = { "news" };
        entry.published_ms = 1'000'000 + i;
        entries.push_back(std::move(entry));
    }
    int round = 0;
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto store_id = *subscribe_feed_url(connection, fmt::format("https://s.example.org/{}", round), "", "");
        auto bare_id = *subscribe_feed_url(connection, fmt::format("https://b.example.org/{}", round++), "", "");
        auto start = BenchClock::now();
        auto counts = store_feed_entries(connection, store_id, entries, 1);
        auto took = seconds_since(start);
        ours += took;
        state.SetIterationTime(took);
        if (!counts || counts->inserted != 50) {
            state.SkipWithError("the entries were not stored");
            break;
        }
        start = BenchClock::now();
        (void)connection.execute_batch("BEGIN IMMEDIATE");
        for (auto const& entry : entries) {
            auto snippet = std::string(first_scalars(entry.body_text, 500));
            (void)connection.execute(
                "INSERT INTO item (uid, connector_id, kind, title, from_addr, snippet, body_text, body_state, url, "
                "occurred_at, created_at, updated_at) VALUES (?1, ?2, 'feed', ?3, ?4, ?5, ?6, 'fetched', ?7, ?8, 1, 1)",
                fmt::format("feed:{}:{}", bare_id, entry.guid_key), bare_id, entry.title, entry.author, snippet,
                entry.body_text, entry.link, entry.published_ms);
            auto item_id = connection.last_insert_rowid();
            (void)connection.execute("INSERT INTO feed_entry (item_id, connector_id, guid, guid_key, author, "
                                     "categories) VALUES (?1, ?2, ?3, ?4, ?5, 'news')",
                item_id, bare_id, entry.guid, entry.guid_key, entry.author);
            (void)connection.execute("INSERT INTO item_fts(rowid, title, from_addr, snippet, body_text) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                item_id, entry.title, entry.author, snippet, entry.body_text);
        }
        (void)connection.execute_batch("COMMIT");
        reference += seconds_since(start);
    }
    state.counters["bare_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_StoreFiftyEntries100KB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The subscription list over 300 subscriptions of 2,000 entries each (main thread), against one grouped aggregate
// statement over the same items on the same connection; with the list's own 95th percentile.
static void BM_FeedSubscriptions300x2000(benchmark::State& state)
{
    static FeedDatabase database;
    static bool const filled = [] {
        auto connection = database.connect();
        for (int i = 0; i < 300; ++i) {
            auto id = *subscribe_feed_url(connection, fmt::format("https://l.example.org/{}", i), "", "");
            (void)connection.execute_batch("BEGIN IMMEDIATE");
            (void)connection.execute(
                "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 1999)\n"
                "INSERT INTO item (uid, connector_id, kind, title, snippet, body_text, body_state, occurred_at, "
                "is_read, created_at, updated_at)\n"
                "SELECT 'feed:' || ?1 || ':g:' || k, ?1, 'feed', 'Entry ' || k, 'snippet', 'body', 'fetched', k, "
                "k % 3 = 0, 1, 1 FROM n",
                id);
            (void)connection.execute("INSERT INTO feed_entry (item_id, connector_id, guid, guid_key)\n"
                                     "SELECT id, connector_id, uid, uid FROM item WHERE connector_id = ?1",
                id);
            (void)connection.execute_batch("COMMIT");
        }
        return true;
    }();
    (void)filled;
    auto connection = database.connect();
    std::vector<double> samples;
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = BenchClock::now();
        auto rows = feed_subscription_rows(connection);
        auto took = seconds_since(start);
        samples.push_back(took);
        ours += took;
        state.SetIterationTime(took);
        if (!rows || rows->size() != 300 || (*rows)[0].entry_count != 2000) {
            state.SkipWithError("the list is wrong");
            break;
        }
        start = BenchClock::now();
        auto statement = *connection.prepare(
            "SELECT connector_id, count(*), sum(is_read = 0) FROM item WHERE kind = 'feed' GROUP BY connector_id");
        std::int64_t total = 0;
        while (*statement.step())
            total += *statement.column_int64(1);
        reference += seconds_since(start);
        benchmark::DoNotOptimize(total);
    }
    std::ranges::sort(samples);
    if (!samples.empty())
        state.counters["p95_ms"] = samples[(samples.size() * 95 + 99) / 100 - 1] * 1e3;
    state.counters["aggregate_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_FeedSubscriptions300x2000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Importing a list of 1000 new feeds into a database that holds 1000 subscriptions, as `feed_import_opml` does it
// on the main thread, against a bare loop of the same 1000 transactions on another database of the same content:
// the exact-address lookup and both inserts each. The ratio is what reading the file, the address checks and the
// group bookkeeping add; `import_ms` is the absolute time the interface waits.
namespace {

std::string opml_of(int count, int first)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\"><head><title>Export</title>"
                      "</head><body>\n<outline text=\"Imported\" title=\"Imported\">\n";
    for (int i = first; i < first + count; ++i)
        out += fmt::format("<outline type=\"rss\" text=\"Feed {0}\" title=\"Feed {0}\" "
                           "xmlUrl=\"https://f{0}.example.org/feed.xml\" htmlUrl=\"https://f{0}.example.org/\"/>\n",
            i);
    return out + "</outline>\n</body></opml>\n";
}

void seed_subscriptions(FeedDatabase const& database, int count)
{
    auto connection = database.connect();
    (void)connection.execute_batch("BEGIN");
    for (int i = 0; i < count; ++i)
        (void)subscribe_feed_url(connection, fmt::format("https://old{}.example.com/rss", i), "", "Old");
    (void)connection.execute_batch("COMMIT");
}

} // namespace

static void BM_OpmlImport1000Into1000(benchmark::State& state)
{
    auto const file = opml_of(1000, 0);
    double ours = 0, reference = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FeedDatabase imported, bare;
        seed_subscriptions(imported, 1000);
        seed_subscriptions(bare, 1000);
        state.ResumeTiming();

        auto start = BenchClock::now();
        auto result = feed_import_opml(*imported.handle, file);
        auto took = seconds_since(start);
        ours += took;
        state.SetIterationTime(took);
        if (!result || result->added != 1000) {
            state.SkipWithError("the import did not add 1000 feeds");
            break;
        }

        start = BenchClock::now();
        auto connection = bare.connect();
        for (int i = 0; i < 1000; ++i) {
            auto url = fmt::format("https://f{}.example.org/feed.xml", i);
            auto id = fmt::format("rss-bench-{}", i);
            auto transaction = *Transaction::begin(connection);
            auto existing = *connection.query_optional(
                "SELECT id FROM connector WHERE kind = 'rss' AND json_extract(config_json, '$.url') = ?1",
                [](Statement& row) { return row.column_text(0); }, url);
            benchmark::DoNotOptimize(existing);
            (void)connection.execute(
                "INSERT INTO connector (id, kind, display_name, config_json, enabled, created_at)\n"
                "VALUES (?1, 'rss', ?2, ?3, 1, ?4)",
                id, "Feed", fmt::format("{{\"url\":\"{}\"}}", url), 1);
            (void)connection.execute(
                "INSERT INTO feed_state (connector_id, group_name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", id,
                "Imported", 1);
            (void)transaction.commit();
        }
        reference += seconds_since(start);
    }
    state.counters["import_ms"] = ours * 1e3 / static_cast<double>(state.iterations());
    state.counters["bare_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_OpmlImport1000Into1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The link scan of discovery over a 1 MiB page holding 2000 tags (a quarter of them feed declarations, the rest
// stylesheets, icons and preloads), against a plain search loop for "<link" over the same bytes.
namespace {

std::string const& page_with_links()
{
    static std::string const page = [] {
        std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Links</title>\n";
        std::string const filler = "<p>Quillstrand keeps the day's work in one window: plans, notes, mail and "
                                   "feeds, <a href=\"/x\">more</a>.</p>\n";
        for (int i = 0; i < 2000; ++i) {
            switch (i % 4) {
            case 0:
                out += fmt::format("<link rel=\"alternate\" type=\"application/rss+xml\" title=\"Feed {0}\" "
                                   "href=\"/feeds/{0}.xml\">\n",
                    i);
                break;
            case 1:
                out += fmt::format("<link rel=\"stylesheet\" href=\"/css/s{}.css\" media=\"all\">\n", i);
                break;
            case 2:
                out += fmt::format("<LINK REL=icon HREF=/icons/{}.png sizes=32x32>\n", i);
                break;
            default:
                out += fmt::format("<link rel='preload' as='font' href='/fonts/{}.woff2' crossorigin>\n", i);
            }
            while (out.size() < static_cast<std::size_t>(i + 1) * 520)
                out += filler;
        }
        while (out.size() < DISCOVERY_PAGE_LIMIT - 16)
            out += filler;
        out.resize(DISCOVERY_PAGE_LIMIT - 16);
        return out + "</body></html>\n";
    }();
    return page;
}

std::size_t count_link_openings(std::string_view page)
{
    std::size_t count = 0;
    for (auto at = page.find("<link"); at != std::string_view::npos; at = page.find("<link", at + 5))
        ++count;
    return count;
}

} // namespace

static void BM_DiscoverLinks1MiB(benchmark::State& state)
{
    auto const& page = page_with_links();
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = BenchClock::now();
        auto links = feed_discover_links(page, "https://example.com/blog/");
        auto took = seconds_since(start);
        ours += took;
        state.SetIterationTime(took);
        if (links.size() != 500) {
            state.SkipWithError("the page did not give 500 feed links");
            break;
        }
        start = BenchClock::now();
        auto openings = count_link_openings(page);
        reference += seconds_since(start);
        benchmark::DoNotOptimize(openings);
    }
    state.counters["search_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_DiscoverLinks1MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

// feed_find on the 1 MiB page above, served with its feeds by a loopback server: the whole command as a person waits
// for it (the page fetched and scanned, the first three feed links fetched and parsed).
namespace {

class DiscoveryServer : public LoopbackHost {
public:
    DiscoveryServer()
        : LoopbackHost("pages.test", [](httplib::Server& server) {
            server.Get("/page.html", [](httplib::Request const&, httplib::Response& response) {
                response.set_content(page_with_links(), "text/html; charset=utf-8");
            });
            server.Get(R"(/feeds/(\d+)\.xml)", [](httplib::Request const& request, httplib::Response& response) {
                response.set_content(fmt::format("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Feed "
                                                 "{0}</title><item><title>Entry</title><guid>g{0}</guid></item>"
                                                 "</channel></rss>",
                                         request.matches[1].str()),
                    "application/rss+xml");
            });
        })
    {
    }
};

} // namespace

static void BM_FeedFind1MiBPage(benchmark::State& state)
{
    static FeedDatabase database;
    static DiscoveryServer server;
    FeedDiscoveryOptions options;
    options.catalog_matches = [](std::string_view) { return std::vector<std::string>(); };
    auto const address = fmt::format("http://pages.test:{}/page.html", server.port());
    for (auto _ : state) {
        auto found = feed_find(*database.handle, address, options);
        if (!found || found->candidates.size() != 3) {
            state.SkipWithError("discovery did not find the page's first three feeds");
            break;
        }
    }
}
BENCHMARK(BM_FeedFind1MiBPage)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
