// The mail sync against references run in the same process:
// - Mirror/Sync: a folder of a private dovecot scanned once with one message, then 10,000 messages dropped into its
//   maildir, then one timed mail_sync_account (all 10,000 lie above the stored maximum, so all are fetched and
//   stored). Mirror/Mbsync: mbsync pulling the same 10,000 new messages from the same dovecot into a local maildir
//   (FSync off, as our WAL commits do not sync either). Compare items per second. The counters split the sync's
//   wall time into running, runnable (waiting for a CPU on the shared machine) and blocked (network, disk), in
//   seconds; Mirror/FetchOnly gives the same split for the header fetches alone.
// - UnchangedScan/Scan: a scan of a folder of 100,000 stored messages that the source lists unchanged (mark-seen and
//   stale marking over 100,000 rows; the source is an in-memory double, so only the store is timed).
//   UnchangedScan/Touch: one plain UPDATE of every row's last_seen_scan_id, the least any scan must write.
// - Health/Command: mail_health on 100,000 messages with bodies. Health/ReadBodies: every stored text read once.
// - MarkAllRead: mail_mark_all_read_run over the 10,001 unread messages the mirror left (STOREs of 200 UIDs, then one
//   local UPDATE); no reference.
// - FetchBody/Command: mail_fetch_body_imap of a 30 MB message end to end (connect, login, select, fetch, decode,
//   store) of a message whose body is not stored yet; FetchBody/Curl: libcurl fetching the same UID from the same
//   dovecot over a fresh connection. FetchBody/Command's counters split one fetch's wall time as Mirror/Sync's do.
#include "BenchClock.h"
#include "CurlImap.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"
#include "lib/TestBridge.h"
#include "mail/Account.h"
#include "mail/AccountSync.h"
#include "mail/Commands.h"
#include "mail/FolderScan.h"
#include "mail/OnDemand.h"
#include "mail/ReadState.h"
#include "mail/Store.h"
#include "mail/imap/ImapSession.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/Dovecot.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <fmt/format.h>
#include <memory>

using namespace Quill;

namespace {

constexpr int NEW_MESSAGES = 10'000;
constexpr std::int64_t ROWS = 100'000;

void must(auto const& result)
{
    if (!result) {
        fmt::print(stderr, "bench setup failed: {}\n", result.error().to_string());
        std::abort();
    }
}

std::shared_ptr<DbHandle> migrated(Testing::TempDir const& dir)
{
    auto handle = std::make_shared<DbHandle>((dir / "quillstrand.db").string());
    MigrationOptions options;
    options.product_documents_dir = dir / "documents";
    must(migrate_db(*handle, options));
    return handle;
}

std::string message(int number)
{
    return fmt::format("From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nSubject: Message {0}\r\n"
                       "Date: Mon, 1 Jul 2024 10:00:00 +0000\r\nMessage-ID: <n{0}@example.com>\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\n{1}\r\n",
        number, std::string(600, 'b'));
}

// One dovecot, our database and mbsync's maildir, each synchronised once with the first message before the new
// ones arrive.
struct Mirror {
    Mirror()
    {
        std::signal(SIGPIPE, SIG_IGN);
        credentials.set("ZVK_CREDENTIAL_STORE", std::string("file"));
        credentials.set("ZVK_CREDENTIAL_FILE", (dir / "dev-credentials.json").string());
        handle = migrated(dir);
        server.save(message(0));
        server.set_uid_validity(1000);
        state = std::make_shared<MailState>();
        state->set_db(handle);
        {
            auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, false));
            must(mail_account_upsert(connection, "dove", "dove",
                { .host = "localhost",
                    .port = static_cast<std::uint16_t>(server.imaps_port()),
                    .tls = true,
                    .username = Testing::Dovecot::USER,
                    .mailbox = "INBOX" },
                std::string(Testing::Dovecot::PASSWORD), true));
            must(mail_mailbox_insert(connection, "dove", "INBOX", 1000));
        }
        must(mail_sync_account(*handle, *state, "dove", 3));
        write_mbsync_config();
        if (run_mbsync() != 0)
            std::abort();
        // Each round of mbsync starts from this copy of its maildir and state, as each round of ours starts with
        // only the first message stored.
        std::filesystem::copy(dir / "near", dir / "near-initial", std::filesystem::copy_options::recursive);

        std::vector<std::string> messages;
        for (int number = 1; number <= NEW_MESSAGES; ++number)
            messages.push_back(message(number));
        server.deliver(messages);
        // Let the server number the new files before either client comes, so neither pays for it.
        Testing::run_shell(fmt::format("/usr/bin/doveadm -c {} mailbox status -u {} messages INBOX >/dev/null",
            Testing::shell_quote(server.config_path().string()), Testing::Dovecot::USER));
    }

    void write_mbsync_config()
    {
        Testing::write_text(dir / "password", Testing::Dovecot::PASSWORD);
        std::filesystem::create_directories(dir / "near");
        Testing::write_text(dir / "mbsyncrc",
            fmt::format("FSync no\n\n"
                        "IMAPAccount bench\nHost localhost\nPort {}\nUser {}\nPassCmd \"cat {}\"\n"
                        "SSLType IMAPS\nCertificateFile {}\n\n"
                        "IMAPStore far\nAccount bench\n\n"
                        "MaildirStore near\nPath {}/\nInbox {}/INBOX\n\n"
                        "Channel pull\nFar :far:\nNear :near:\nPatterns INBOX\nSync Pull New\nCreate Near\n"
                        "SyncState *\n",
                server.imaps_port(), Testing::Dovecot::USER, (dir / "password").string(),
                (server.dir() / "ca.pem").string(), (dir / "near").string(), (dir / "near").string()));
    }

    // Back to the state before the 10,000 new messages were mirrored: for us only the first message stored, for
    // mbsync its first maildir and state.
    void forget_mirrored()
    {
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, false));
        must(connection.execute_batch("DELETE FROM item WHERE id IN (SELECT item_id FROM mail_message"
                                      " WHERE connector_id = 'dove' AND imap_uid > 1);"
                                      "DELETE FROM sync_pending_uid WHERE connector_id = 'dove';"));
        std::filesystem::remove_all(dir / "near");
        std::filesystem::copy(dir / "near-initial", dir / "near", std::filesystem::copy_options::recursive);
    }
    int run_mbsync() const
    {
        return Testing::run_shell(fmt::format(
            "/usr/bin/mbsync -q -c {} pull >/dev/null 2>&1", Testing::shell_quote((dir / "mbsyncrc").string())));
    }

    Testing::TempDir dir;
    Testing::ScopedEnv credentials;
    Testing::Dovecot server;
    std::shared_ptr<DbHandle> handle;
    std::shared_ptr<MailState> state;
};

Mirror& mirror()
{
    static Mirror instance;
    return instance;
}

void report_thread_times(benchmark::State& state, ::Bench::Clock::time_point start, ::Bench::ThreadTimes before)
{
    auto wall = ::Bench::seconds_since(start);
    auto after = ::Bench::ThreadTimes::now();
    state.counters["running_s"] = after.running - before.running;
    state.counters["runnable_s"] = after.runnable - before.runnable;
    state.counters["blocked_s"] = wall - (after.running - before.running) - (after.runnable - before.runnable);
}

void BM_Mirror_Sync(benchmark::State& state)
{
    auto& setup = mirror();
    std::int64_t inserted = 0;
    auto start = ::Bench::Clock::now();
    auto before = ::Bench::ThreadTimes::now();
    for (auto _ : state) {
        state.PauseTiming();
        setup.forget_mirrored();
        state.ResumeTiming();
        auto report = mail_sync_account(*setup.handle, *setup.state, "dove", 3);
        if (!report) {
            state.SkipWithError(report.error().to_string().c_str());
            return;
        }
        inserted += report->inserted;
    }
    if (inserted != NEW_MESSAGES * state.iterations())
        state.SkipWithError(fmt::format("inserted {}", inserted).c_str());
    state.SetItemsProcessed(inserted);
    report_thread_times(state, start, before);
}

void BM_Mirror_Mbsync(benchmark::State& state)
{
    auto& setup = mirror();
    for (auto _ : state) {
        state.PauseTiming();
        setup.forget_mirrored();
        state.ResumeTiming();
        if (setup.run_mbsync() != 0) {
            state.SkipWithError("mbsync failed");
            return;
        }
    }
    std::int64_t pulled = 0;
    for (auto const* folder : { "new", "cur" })
        for ([[maybe_unused]] auto const& entry :
            std::filesystem::directory_iterator(setup.dir / "near" / "INBOX" / folder))
            ++pulled;
    if (pulled != NEW_MESSAGES + 1)
        state.SkipWithError(fmt::format("pulled {}", pulled).c_str());
    state.SetItemsProcessed(NEW_MESSAGES);
}

// Where the sync's time goes: the same 10,000 header fetches, in the scan's batches, without storing anything.
void BM_Mirror_FetchOnly(benchmark::State& state)
{
    auto& setup = mirror();
    Imap::ImapConnectOptions options;
    options.host = "localhost";
    options.port = static_cast<std::uint16_t>(setup.server.imaps_port());
    options.username = Testing::Dovecot::USER;
    options.password = Testing::Dovecot::PASSWORD;
    options.mailbox = "INBOX";
    std::int64_t fetched = 0;
    auto start = ::Bench::Clock::now();
    auto before = ::Bench::ThreadTimes::now();
    for (auto _ : state) {
        auto source = Imap::imap_connect_login(options);
        if (!source) {
            state.SkipWithError(source.error().to_string().c_str());
            return;
        }
        auto uids = (*source)->list_uids();
        std::span<std::int64_t const> wanted(uids->begin() + 1, uids->end());
        for (std::size_t first = 0; first < wanted.size(); first += FETCH_BATCH_UIDS) {
            auto batch = wanted.subspan(first, std::min(FETCH_BATCH_UIDS, wanted.size() - first));
            for (auto const& header : (*source)->fetch_header_batch(batch))
                fetched += header && *header ? 1 : 0;
        }
        Imap::imap_source_drop(std::move(*source));
    }
    state.SetItemsProcessed(fetched);
    report_thread_times(state, start, before);
}

void BM_MarkAllRead(benchmark::State& state)
{
    auto& setup = mirror();
    for (auto _ : state) {
        auto report = mail_mark_all_read_run(*setup.handle, std::string("dove"));
        if (!report || !report->errors.empty() || report->pushed == 0) {
            state.SkipWithError(report
                    ? fmt::format("{} pushed, errors {}", report->pushed, report->errors.size()).c_str()
                    : report.error().to_string().c_str());
            return;
        }
        state.SetItemsProcessed(report->pushed);
    }
}

constexpr std::size_t LARGE_MESSAGE_BYTES = 30 * 1024 * 1024;

// A 30 MB message added to the mirror's folder and synced, so its item exists.
std::int64_t large_message_item()
{
    static std::int64_t const item = [] {
        auto& setup = mirror();
        std::string large = "From: a@example.com\r\nTo: b@example.com\r\nSubject: large\r\n"
                            "Message-ID: <large@example.com>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
        std::string line(76, 'x');
        while (large.size() < LARGE_MESSAGE_BYTES)
            large += line + "\r\n";
        setup.server.deliver({ large });
        must(mail_sync_account(*setup.handle, *setup.state, "dove", 3));
        auto connection = std::move(*open_db(*setup.handle, OPEN_READ_WRITE, false));
        return *connection.query_row("SELECT item_id FROM mail_message WHERE message_id_norm = 'large@example.com'",
            [](Statement& row) { return row.column_int64(0); });
    }();
    return item;
}

void BM_FetchBody_Command(benchmark::State& state)
{
    auto& setup = mirror();
    auto item = large_message_item();
    auto options = [&] {
        auto connection = std::move(*open_db(*setup.handle, OPEN_READ_WRITE, true));
        return account_imap_options(*mail_account_credentials(connection, "dove"));
    }();
    std::size_t bytes = 0;
    double running = 0, runnable = 0, wall = 0;
    for (auto _ : state) {
        // Each round opens a message whose body is not stored yet, as the first opening of a mail does.
        state.PauseTiming();
        {
            auto connection = std::move(*open_db(*setup.handle, OPEN_READ_WRITE, false));
            must(release_stored_body(connection, std::vector<std::int64_t> { item }));
        }
        state.ResumeTiming();
        auto start = ::Bench::Clock::now();
        auto before = ::Bench::ThreadTimes::now();
        auto text = mail_fetch_body_imap(*setup.handle, "dove", item, options);
        auto after = ::Bench::ThreadTimes::now();
        wall += ::Bench::seconds_since(start);
        running += after.running - before.running;
        runnable += after.runnable - before.runnable;
        if (!text) {
            state.SkipWithError(text.error().to_string().c_str());
            return;
        }
        bytes += LARGE_MESSAGE_BYTES;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // Per fetch, in seconds: on a CPU, waiting for one, and blocked (network, and the disk when a commit
    // checkpoints the write-ahead log).
    auto rounds = static_cast<double>(state.iterations());
    state.counters["running_s"] = running / rounds;
    state.counters["runnable_s"] = runnable / rounds;
    state.counters["blocked_s"] = (wall - running - runnable) / rounds;
}

void BM_FetchBody_Curl(benchmark::State& state)
{
    auto& setup = mirror();
    large_message_item();
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (auto failure = Quill::Bench::curl_fetch_uid(setup.server, NEW_MESSAGES + 2, bytes)) {
            state.SkipWithError(failure->c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// A source that lists UIDs 1..ROWS and has nothing new to fetch.
class UnchangedSource final : public MailSource {
public:
    void drop() override { }
    std::uint32_t uid_validity() const override { return 1; }
    std::optional<std::uint32_t> uid_next() const override { return ROWS + 1; }
    ErrorOr<std::vector<std::int64_t>> list_uids() override
    {
        std::vector<std::int64_t> uids(ROWS);
        for (std::int64_t i = 0; i < ROWS; ++i)
            uids[i] = i + 1;
        return uids;
    }
    ErrorOr<std::optional<MailHeader>> fetch_headers(std::int64_t) override { return std::optional<MailHeader>(); }
};

// 100,000 stored messages with bodies in one folder, written in one transaction with the index rebuilt after.
struct LargeStore {
    LargeStore()
    {
        handle = migrated(dir);
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, false));
        must(connection.execute_batch(
            "BEGIN;"
            "INSERT INTO connector (id, kind, display_name, visibility_mode, config_json, created_at)"
            " VALUES ('big', 'imap', 'big', 'global', '{}', 1);"
            "INSERT INTO mail_mailbox (connector_id, mailbox, uid_validity, selected) VALUES ('big', 'INBOX', 1, 1);"
            "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 100000)"
            " INSERT INTO item (uid, connector_id, kind, title, from_addr, snippet, body_text, body_state,"
            "                   occurred_at, is_read, is_starred, flags_json, created_at, updated_at)"
            " SELECT 'u' || v, 'big', 'mail', 'Subject number ' || v, 'sender@example.com', 'snippet ' || v,"
            "        'body text of message ' || v || ' ' || printf('%.400c', 'x'), 'fetched',"
            "        1700000000000 + v * 60000, v % 3 = 0, 0, '{}', 1, 1 FROM n;"
            "INSERT INTO mail_message (item_id, connector_id, mailbox, uid_validity, imap_uid, message_id,"
            "                          message_id_norm, to_addrs, size_bytes, last_seen_scan_id, fetched_at)"
            " SELECT id, 'big', 'INBOX', 1, id, '<m' || id || '@example.com>', 'm' || id || '@example.com',"
            "        'me@example.com', 2048, 0, 1 FROM item WHERE connector_id = 'big';"
            "INSERT INTO item_fts(item_fts) VALUES('rebuild');"
            "COMMIT"));
        state = std::make_shared<MailState>();
        state->set_db(handle);
        app.manage(state);
        register_mail_commands(registry);
    }

    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
    std::shared_ptr<MailState> state;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
};

LargeStore& large_store()
{
    static LargeStore instance;
    return instance;
}

void BM_UnchangedScan_Scan(benchmark::State& state)
{
    auto& store = large_store();
    ScanOptions options;
    options.open_source = [](DbHandle const&, MailSyncTarget const&) -> ErrorOr<std::unique_ptr<MailSource>> {
        return std::make_unique<UnchangedSource>();
    };
    MailSyncTarget target { "big", "INBOX", GmailFolder { "big", "INBOX" }, 3 };
    for (auto _ : state) {
        auto report = mail_scan_folder(*store.handle, target, *store.state, options);
        if (!report || !report->complete || report->listed != ROWS) {
            state.SkipWithError(report ? "incomplete" : report.error().to_string().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_UnchangedScan_Touch(benchmark::State& state)
{
    auto& store = large_store();
    std::int64_t attempt = 1'000'000;
    for (auto _ : state) {
        auto connection = std::move(*open_db(*store.handle, OPEN_READ_WRITE, true));
        must(
            connection.execute("UPDATE mail_message SET last_seen_scan_id = ?1 WHERE connector_id = 'big'", ++attempt));
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_Health_Command(benchmark::State& state)
{
    auto& store = large_store();
    for (auto _ : state) {
        auto answer = store.bridge.call("mail_health");
        if (!answer || !(*answer)["ftsOk"].get<bool>()) {
            state.SkipWithError(answer ? answer->dump().c_str() : answer.error().c_str());
            return;
        }
    }
}

void BM_Health_ReadBodies(benchmark::State& state)
{
    auto& store = large_store();
    for (auto _ : state) {
        auto connection = std::move(*open_db(*store.handle, OPEN_READ_ONLY, false));
        auto total = connection.query_row("SELECT sum(length(title) + length(snippet) + length(body_text)) FROM item",
            [](Statement& row) { return row.column_int64(0); });
        benchmark::DoNotOptimize(total);
    }
}

} // namespace

BENCHMARK(BM_Mirror_Sync)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Mirror_Mbsync)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Mirror_FetchOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_MarkAllRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FetchBody_Command)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FetchBody_Curl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_UnchangedScan_Scan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_UnchangedScan_Touch)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Health_Command)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Health_ReadBodies)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
