// Listing a Gmail label of 20,000 messages (40 pages of 500 ids from the fake Google on loopback) and numbering
// every one of them, against a bare libcurl loop fetching the same 40 pages with the same bearer header in the same
// iteration (a fresh handle per page, as the client builds its connection per request; no JSON, no database).
//
// Counters: gmail_ms and curl_ms per iteration, and ratio = curl_ms / gmail_ms (the throughput of
// the listing relative to the reference; 1.0 is as fast as bare curl).
#include "mail/FakeGoogle.h"
#include "mail/gmail/GmailSource.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <curl/curl.h>
#include <fmt/format.h>

using namespace Quill;

namespace {

using BenchClock = std::chrono::steady_clock;

constexpr int MESSAGES = 20'000;

double milliseconds_since(BenchClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

struct GmailBench {
    GmailBench()
    {
        env.set("ZVK_CREDENTIAL_STORE", std::string("file"));
        env.set("ZVK_CREDENTIAL_FILE", (dir / "dev-credentials.json").string());
        handle = std::make_shared<DbHandle>((dir / "bench.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir / "documents";
        if (!migrate_db(*handle, options))
            std::abort();
        google.set_mailbox(Json { { "synthetic", MESSAGES } });
        auth = google.issue_auth();
        if (!Gmail::gmail_auth_save("acct", auth))
            std::abort();
        for (int offset = 0; offset < MESSAGES; offset += Gmail::GMAIL_PAGE_SIZE) {
            std::optional<std::string> token;
            if (offset > 0)
                token = fmt::format("p{}", offset);
            urls.push_back(Gmail::gmail_list_url(google.url("/gmail/v1"), "INBOX", token));
        }
    }

    Testing::TempDir dir;
    Testing::ScopedEnv env;
    std::shared_ptr<DbHandle> handle;
    Testing::FakeGoogle google;
    Gmail::Auth auth;
    std::vector<std::string> urls;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

double curl_pages(GmailBench const& bench)
{
    auto start = BenchClock::now();
    auto header = "Authorization: Bearer " + bench.auth.access_token;
    for (auto const& url : bench.urls) {
        std::string body;
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, header.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(curl) != CURLE_OK || body.empty())
            std::abort();
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    return milliseconds_since(start);
}

// Argument 1: the numbering table is emptied before every iteration, so the run assigns all 20,000 UIDs (an
// account's first listing). Argument 0: the UIDs are kept, as on every later scan (one SELECT, no insert).
void BM_GmailListAndNumber20000(benchmark::State& state)
{
    static GmailBench bench;
    bool fresh = state.range(0) == 1;
    double gmail_total = 0;
    double curl_total = 0;
    double list_total = 0;
    double assign_total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (fresh) {
            auto connection = open_db(*bench.handle, OPEN_READ_WRITE, false);
            if (!connection || !connection->execute("DELETE FROM mail_gmail_uid"))
                std::abort();
        }
        state.ResumeTiming();
        auto start = BenchClock::now();
        auto source = Gmail::gmail_list_messages(*bench.handle, "acct", "INBOX");
        auto gmail_ms = milliseconds_since(start);
        if (!source || (*source)->list_uids()->size() != MESSAGES) {
            fmt::print(stderr, "listing failed: {}\n", source ? "wrong count" : source.error().to_string());
            std::abort();
        }
        state.SetIterationTime(gmail_ms / 1000.0);
        state.PauseTiming();
        auto curl_ms = curl_pages(bench);
        // Where the time goes: the listing alone and the numbering alone (as fresh or as kept as the run's own).
        {
            auto session = Gmail::gmail_auth_load("acct");
            auto listed_at = BenchClock::now();
            auto ids = Gmail::gmail_list_ids(*session, "INBOX");
            list_total += milliseconds_since(listed_at);
            if (fresh) {
                auto connection = open_db(*bench.handle, OPEN_READ_WRITE, false);
                (void)connection->execute("DELETE FROM mail_gmail_uid");
            }
            auto assigned_at = BenchClock::now();
            (void)Gmail::gmail_uid_assign(*bench.handle, "acct", *ids);
            assign_total += milliseconds_since(assigned_at);
        }
        state.ResumeTiming();
        gmail_total += gmail_ms;
        curl_total += curl_ms;
    }
    auto iterations = static_cast<double>(state.iterations());
    state.counters["list_ms"] = list_total / iterations;
    state.counters["assign_ms"] = assign_total / iterations;
    state.counters["gmail_ms"] = gmail_total / iterations;
    state.counters["curl_ms"] = curl_total / iterations;
    state.counters["ratio"] = curl_total / gmail_total;
}
BENCHMARK(BM_GmailListAndNumber20000)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The numbering alone: 20,000 new ids into an empty table, one transaction.
void BM_GmailNumber20000(benchmark::State& state)
{
    Testing::TempDir dir;
    auto handle = std::make_shared<DbHandle>((dir / "bench.db").string());
    MigrationOptions options;
    options.product_documents_dir = dir / "documents";
    if (!migrate_db(*handle, options))
        std::abort();
    std::vector<std::string> ids;
    for (int i = 0; i < MESSAGES; ++i)
        ids.push_back(fmt::format("18c{:013x}", 0xfffffff - i * 7919));
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto connection = open_db(*handle, OPEN_READ_WRITE, false);
            if (!connection || !connection->execute("DELETE FROM mail_gmail_uid"))
                std::abort();
        }
        state.ResumeTiming();
        auto map = Gmail::gmail_uid_assign(*handle, "acct", ids);
        if (!map || map->uids.size() != MESSAGES)
            std::abort();
    }
}
BENCHMARK(BM_GmailNumber20000)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
