// The assistant's overview tools on stores of 10,000 rows each, against the store queries they are built on, in the
// same run: `mail_overview` (10,000 messages of one account) against the account list, the unread counts and the
// inbox query; `feed_overview` (10,000 entries of one subscription) against the subscription rows and the recent
// entries; `asset_list` (10,000 assets copied into the library) against the statistics and the list query. Both sides
// open their connection from the same handle. Each benchmark reports the reference's figure and the ratio.
#include "BenchClock.h"
#include "agent/Tools.h"
#include "agent/data/DataTools.h"
#include "assets/Listing.h"
#include "assets/Store.h"
#include "feed/FeedStore.h"
#include "mail/Account.h"
#include "mail/Queries.h"
#include "mail/Store.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <memory>

using namespace Quill;

namespace {

using Bench::Clock;
using Bench::seconds_since;

constexpr int ROWS = 10'000;
constexpr std::int64_t BASE_TIME = 1'790'000'000'000;

void must(bool ok, std::string_view what)
{
    if (!ok) {
        fmt::print(stderr, "bench setup failed: {}\n", what);
        std::abort();
    }
}

// One migrated database holding all three stores, made once.
struct Stores {
    Testing::TempDir dir;
    Testing::ScopedHome home;
    std::shared_ptr<DbHandle> handle;
    std::string feed_id;

    Stores()
    {
        handle = std::make_shared<DbHandle>((dir.path() / "data.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir.path() / "documents";
        must(migrate_db(*handle, options).has_value(), "migration");
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, false));

        AccountConfig config {
            .host = "imap.example.com", .port = 993, .tls = true, .username = "me", .mailbox = "INBOX"
        };
        must(mail_account_upsert(connection, "work", "Work", config, std::nullopt, false, 1).has_value(), "account");
        must(mail_mailbox_insert(connection, "work", "INBOX", 1).has_value(), "mailbox");
        for (int index = 0; index < ROWS; ++index) {
            MailHeader header;
            header.uid = index + 1;
            header.subject = fmt::format("周报 {} — status of project {}", index, index % 37);
            header.from = fmt::format("sender{}@example.com", index % 50);
            header.seen = index % 3 != 0;
            header.occurred_at = BASE_TIME + index * 60'000LL;
            must(mail_store_upsert_header(connection, { "work", "INBOX", 1, 1 }, false, 0, header, 1000).has_value(),
                "mail");
        }

        auto feed = subscribe_feed_url(connection, "https://news.example/rss", "News", "", 1000);
        must(feed.has_value(), "subscription");
        feed_id = *feed;
        // The store keeps the 50 newest of each batch.
        for (int batch = 0; batch < ROWS / 50; ++batch) {
            std::vector<ParsedFeedEntry> entries;
            for (int index = batch * 50; index < (batch + 1) * 50; ++index) {
                ParsedFeedEntry entry;
                entry.guid = fmt::format("e{}", index);
                entry.guid_key = "g:" + entry.guid;
                entry.title = fmt::format("Markets close higher on day {}", index);
                entry.body_text = "Stocks rose.";
                entry.published_ms = BASE_TIME + index * 60'000LL;
                entries.push_back(std::move(entry));
            }
            must(store_feed_entries(connection, feed_id, entries, 2000).has_value(), "entries");
        }

        auto files = dir.path() / "files";
        std::filesystem::create_directories(files);
        for (int index = 0; index < ROWS; ++index) {
            auto path = files / fmt::format("asset-{}.txt", index);
            Testing::write_text(path, fmt::format("content {}", index));
            must(import_into(connection, asset_library_root(),
                     { .path = path.string(),
                         .title = path.filename().string(),
                         .storage = "copy",
                         .origin = "",
                         .license = "",
                         .author = "",
                         .tags = "a, b",
                         .note = "" })
                     .has_value(),
                "asset");
        }
        register_data_agent_tools();
    }
};

Stores& stores()
{
    static Stores instance;
    return instance;
}

// One iteration runs the tool through the dispatcher, then the reference on a connection of the same handle.
void compare(benchmark::State& state, std::string_view tool, std::string const& arguments,
    std::function<bool(Connection const&)> const& reference_work)
{
    auto& data = stores();
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto outcome = dispatch_agent_tool(*data.handle, tool, arguments);
        auto took = seconds_since(start);
        if (!outcome.ok)
            state.SkipWithError(outcome.text.c_str());
        benchmark::DoNotOptimize(outcome.text);
        ours += took;
        state.SetIterationTime(took);
        start = Clock::now();
        {
            auto connection = open_db(*data.handle, OPEN_READ_ONLY, false);
            if (!connection || !reference_work(*connection))
                state.SkipWithError("reference failed");
        }
        reference += seconds_since(start);
    }
    state.counters["queries_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}

} // namespace

static void BM_MailOverviewVersusQueries(benchmark::State& state)
{
    compare(state, "mail_overview", R"({"limit":40})", [](Connection const& connection) {
        auto accounts = mail_connectors_list(connection);
        auto unread = mail_unread_by_connector(connection);
        auto rows = mail_inbox_query(connection, 40, 0, std::nullopt);
        benchmark::DoNotOptimize(rows);
        return accounts && unread && rows;
    });
}
BENCHMARK(BM_MailOverviewVersusQueries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

static void BM_FeedOverviewVersusQueries(benchmark::State& state)
{
    compare(state, "feed_overview", R"({"limit":40})", [](Connection const& connection) {
        auto rows = feed_subscription_rows(connection);
        auto entries = feed_recent_entries(connection, 40);
        benchmark::DoNotOptimize(entries);
        return rows && entries;
    });
}
BENCHMARK(BM_FeedOverviewVersusQueries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

static void BM_AssetListVersusQueries(benchmark::State& state)
{
    compare(state, "asset_list", R"({"limit":60})", [](Connection const& connection) {
        auto stats = asset_stats_query(connection);
        auto assets = asset_list_query(connection, std::nullopt, false);
        benchmark::DoNotOptimize(assets);
        return stats && assets;
    });
}
BENCHMARK(BM_AssetListVersusQueries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

BENCHMARK_MAIN();
