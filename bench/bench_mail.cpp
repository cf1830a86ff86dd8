// The mailbox view commands on 100,000 mail rows over three accounts, one folder in the middle of a UIDVALIDITY
// migration, each called through the test bridge exactly as the interface calls it and paired with the same SQL
// statement stepped raw through the sqlite3 C API on the same file. And the header writer storing 100,000 new
// messages, paired with the same INSERT statements prepared once and run raw, one transaction per message.
//
// Pairs: Command/Raw of the same name. BM_InboxWithoutView shows what the current-mail view itself costs. The unread
// counts are also timed against the bare count of the unread mail rows in the same run (…VersusBareCount), on these
// rows and on one folder of 100,000 messages.
#include "BenchClock.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"
#include "lib/TestBridge.h"
#include "mail/Commands.h"
#include "mail/Queries.h"
#include "mail/Store.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace Quill;

namespace {

constexpr std::int64_t ROWS = 100'000;
constexpr std::int64_t BASE_TIME = 1'700'000'000'000;

std::shared_ptr<DbHandle> migrated(Testing::TempDir const& dir, char const* name)
{
    auto handle = std::make_shared<DbHandle>((dir / name).string());
    MigrationOptions options;
    options.product_documents_dir = dir / "documents";
    if (!migrate_db(*handle, options))
        std::abort();
    return handle;
}

void must(auto const& result)
{
    if (!result) {
        fmt::print(stderr, "bench setup failed: {}\n", result.error().to_string());
        std::abort();
    }
}

enum class Layout {
    // Accounts a, b and c. Folder a/INBOX migrates from generation 1 to 2: 30,000 messages in generation 1 and 10,000
    // of them already re-stored in generation 2 (same Message-IDs); b and c hold 30,000 each. Two in three are read.
    ThreeAccountsOneMigrating,
    // One account, one folder of all 100,000 messages in one generation; two in three read, one in 50 stale (gone
    // from the server), one in 100 sharing its Message-ID with the message before it.
    OneFolder,
};

struct MailDatabase {
    explicit MailDatabase(Layout layout = Layout::ThreeAccountsOneMigrating)
    {
        handle = migrated(dir, "mail.db");
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, false));
        must(connection.execute_batch("BEGIN"));
        for (auto [id, created] : { std::pair { "a", 1 }, std::pair { "b", 2 }, std::pair { "c", 3 } }) {
            must(connection.execute("INSERT INTO connector (id, kind, display_name, visibility_mode, config_json,"
                                    " created_at) VALUES (?1, 'imap', ?1, 'global', '{}', ?2)",
                id, created));
        }
        if (layout == Layout::OneFolder)
            must(connection.execute_batch("INSERT INTO mail_mailbox (connector_id, mailbox, uid_validity, selected) "
                                          "VALUES ('a', 'INBOX', 1, 1);"));
        else
            must(connection.execute_batch(
                "INSERT INTO mail_mailbox (connector_id, mailbox, uid_validity, selected, rescan_from_uid_validity,"
                "  rescan_to_uid_validity) VALUES ('a', 'INBOX', 2, 1, 1, 2);"
                "INSERT INTO mail_mailbox (connector_id, mailbox, uid_validity, selected) VALUES ('b', 'INBOX', 1, 1);"
                "INSERT INTO mail_mailbox (connector_id, mailbox, uid_validity, selected) VALUES ('c', 'INBOX', 1, "
                "1);"));
        auto item = std::move(*connection.prepare(
            "INSERT INTO item (uid, connector_id, kind, title, from_addr, snippet, body_text, body_state, occurred_at,"
            " is_read, is_starred, flags_json, created_at, updated_at)"
            " VALUES (?1, ?2, 'mail', ?3, 'sender@example.com', ?4, ?5, ?6, ?7, ?8, 0, '{}', ?7, ?7)"));
        auto message = std::move(*connection.prepare(
            "INSERT INTO mail_message (item_id, connector_id, mailbox, uid_validity, imap_uid, message_id,"
            " message_id_norm, to_addrs, size_bytes, last_seen_scan_id, fetched_at)"
            " VALUES (?1, ?2, 'INBOX', ?3, ?4, ?5, ?6, 'me@example.com', 2048, 1, ?7)"));
        bool one_folder = layout == Layout::OneFolder;
        for (std::int64_t n = 0; n < ROWS; ++n) {
            // a: n < 40,000 (the last 10,000 repeat Message-IDs 0..9,999 in generation 2); b and c: 30,000 each.
            char const* connector = one_folder ? "a" : n < 40'000 ? "a" : n < 70'000 ? "b" : "c";
            std::int64_t generation = !one_folder && n >= 30'000 && n < 40'000 ? 2 : 1;
            std::int64_t identity = generation == 2 ? n - 30'000 : one_folder && n % 100 == 1 ? n - 1 : n;
            auto occurred = BASE_TIME + (identity % 30'000) * 60'000 + n % 7;
            bool with_body = n % 10 == 0;
            must(item.reset());
            must(item.bind_all(fmt::format("u{}", n), connector, fmt::format("周报 subject number {}", identity),
                with_body ? fmt::format("snippet of {}", identity) : std::string(),
                with_body ? std::optional<std::string>(fmt::format("body text of message {}", identity)) : std::nullopt,
                with_body ? "fetched" : "pending", occurred, n % 3 != 0));
            must(item.step());
            auto item_id = connection.last_insert_rowid();
            must(message.reset());
            must(message.bind_all(item_id, connector, generation, n + 1, fmt::format("<m{}@example.com>", identity),
                fmt::format("m{}@example.com", identity), occurred));
            must(message.step());
        }
        if (one_folder)
            must(connection.execute("UPDATE mail_message SET is_stale = 1 WHERE imap_uid % 50 = 7"));
        must(connection.execute_batch("INSERT INTO item_fts(item_fts) VALUES('rebuild'); COMMIT"));
        detail_item
            = connection
                  .query_optional("SELECT item_id FROM mail_message WHERE connector_id = 'a' AND uid_validity = 2"
                                  " AND imap_uid = 30001",
                      [](Statement& row) { return row.column_int64(0); })
                  .value_or(std::nullopt)
                  .value_or(0);

        auto state = std::make_shared<MailState>();
        state->set_db(handle);
        app.manage(state);
        register_mail_commands(registry);
        if (sqlite3_open_v2(handle->path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            std::abort();
    }

    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
    sqlite3* raw { nullptr };
    std::int64_t detail_item { 0 };
};

MailDatabase& database()
{
    static MailDatabase instance;
    return instance;
}

MailDatabase& one_folder_database()
{
    static MailDatabase instance(Layout::OneFolder);
    return instance;
}

void command(benchmark::State& state, char const* name, Json const& arguments)
{
    auto& db = database();
    for (auto _ : state) {
        auto answer = db.bridge.call(name, arguments);
        if (!answer)
            state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
}

// Prepares, binds, steps every row reading every column, finalizes: what the command's SQL costs by itself.
// With `fresh`, each run opens its own connection as the command does (its page cache starts cold); otherwise the
// connection opened at setup is reused, its cache warm.
void raw_query(
    benchmark::State& state, std::string const& sql, std::initializer_list<std::int64_t> numbers, bool fresh = true)
{
    for (auto _ : state) {
        auto* connection = database().raw;
        if (fresh
            && sqlite3_open_v2(database().handle->path().c_str(), &connection, SQLITE_OPEN_READONLY, nullptr)
                != SQLITE_OK)
            state.SkipWithError("open failed");
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            state.SkipWithError(sqlite3_errmsg(connection));
        int index = 0;
        for (auto number : numbers)
            sqlite3_bind_int64(statement, ++index, number);
        if (sqlite3_bind_parameter_count(statement) > index)
            sqlite3_bind_null(statement, ++index);
        std::int64_t sum = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                if (sqlite3_column_type(statement, column) == SQLITE_TEXT)
                    sum += sqlite3_column_bytes(statement, column);
                else
                    sum += sqlite3_column_int64(statement, column);
            }
        }
        sqlite3_finalize(statement);
        if (fresh)
            sqlite3_close_v2(connection);
        benchmark::DoNotOptimize(sum);
    }
}

std::string const INBOX_TAIL
    = "WHERE (?3 IS NULL OR i.connector_id = ?3) ORDER BY i.occurred_at DESC, i.id DESC LIMIT ?1 OFFSET ?2";

} // namespace

static void BM_InboxCommand(benchmark::State& state)
{
    command(state, "mail_inbox", { { "limit", 50 } });
}
static void BM_InboxRaw(benchmark::State& state)
{
    raw_query(state, fmt::format("{}\n{}", mail_base_select(), INBOX_TAIL), { 50, 0 });
}
static void BM_InboxRawWarm(benchmark::State& state)
{
    raw_query(state, fmt::format("{}\n{}", mail_base_select(), INBOX_TAIL), { 50, 0 }, false);
}
static void BM_InboxWithoutView(benchmark::State& state)
{
    raw_query(state,
        "SELECT i.id, i.title, i.from_addr, i.snippet, i.occurred_at, i.is_read, i.is_starred, i.body_state,"
        " m.has_attachment, m.size_bytes, m.imap_uid, m.uid_validity, m.unconfirmed_streak, i.connector_id"
        " FROM mail_message m JOIN item i ON i.id = m.item_id\n"
            + INBOX_TAIL,
        { 50, 0 }, false);
}
static void BM_InboxOffset5000Command(benchmark::State& state)
{
    command(state, "mail_inbox", { { "limit", 50 }, { "offset", 5000 } });
}
static void BM_InboxOffset5000Raw(benchmark::State& state)
{
    raw_query(state, fmt::format("{}\n{}", mail_base_select(), INBOX_TAIL), { 50, 5000 });
}
static void BM_UnreadCountsCommand(benchmark::State& state)
{
    command(state, "mail_unread_counts", Json::object());
}
static void BM_UnreadCountsRaw(benchmark::State& state)
{
    raw_query(state,
        "WITH unread AS (SELECT i.connector_id, count(*) AS n FROM v_current_mail v JOIN item i ON i.id = v.item_id"
        " WHERE i.is_read = 0 GROUP BY i.connector_id)"
        " SELECT c.id, COALESCE(u.n, 0) FROM connector c LEFT JOIN unread u ON u.connector_id = c.id"
        " WHERE c.kind = 'imap' ORDER BY c.created_at, c.id",
        {});
}
static void BM_UnreadCountCommand(benchmark::State& state)
{
    command(state, "mail_unread_count", Json::object());
}
static void BM_UnreadCountRaw(benchmark::State& state)
{
    raw_query(state,
        "SELECT count(*) FROM v_current_mail v JOIN item i ON i.id = v.item_id"
        " WHERE i.is_read = 0 AND (?1 IS NULL OR i.connector_id = ?1)",
        {});
}
// The reference of both unread counts: the unread mail rows counted bare, without the current-mail rules.
static void BM_UnreadBareCount(benchmark::State& state)
{
    raw_query(state, "SELECT count(*) FROM mail_message m JOIN item i ON i.id = m.item_id WHERE i.is_read = 0", {});
}
// One iteration calls the command, then counts the unread mail rows bare (no current-mail rules) on the kept
// connection, whose cache is as warm as the command's kept one: counters are the bare count's milliseconds and our
// time over it.
static void unread_versus_bare_count(benchmark::State& state, MailDatabase& db, char const* command)
{
    double ours = 0, bare = 0;
    for (auto _ : state) {
        auto start = Bench::Clock::now();
        auto answer = db.bridge.call(command, Json::object());
        auto took = Bench::seconds_since(start);
        if (!answer)
            state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
        ours += took;
        state.SetIterationTime(took);

        start = Bench::Clock::now();
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db.raw,
            "SELECT count(*) FROM mail_message m JOIN item i ON i.id = m.item_id WHERE i.is_read = 0", -1, &statement,
            nullptr);
        std::int64_t rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW)
            rows += sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        benchmark::DoNotOptimize(rows);
        bare += Bench::seconds_since(start);
    }
    state.counters["bare_count_ms"] = bare * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / bare;
}
static void BM_UnreadCountsVersusBareCount(benchmark::State& state)
{
    unread_versus_bare_count(state, database(), "mail_unread_counts");
}
static void BM_UnreadCountVersusBareCount(benchmark::State& state)
{
    unread_versus_bare_count(state, database(), "mail_unread_count");
}
static void BM_OneFolderUnreadCountsVersusBareCount(benchmark::State& state)
{
    unread_versus_bare_count(state, one_folder_database(), "mail_unread_counts");
}
static void BM_OneFolderUnreadCountVersusBareCount(benchmark::State& state)
{
    unread_versus_bare_count(state, one_folder_database(), "mail_unread_count");
}
static void BM_DetailCommand(benchmark::State& state)
{
    command(state, "mail_detail", { { "itemId", database().detail_item } });
}
// The detail's four statements: the current row, the extras, the item's place, the count of newer rows.
static void BM_DetailRaw(benchmark::State& state)
{
    auto item = database().detail_item;
    std::string const current = fmt::format("{}\nWHERE v.item_id = ?1", mail_base_select());
    std::string const extras
        = "SELECT i.body_text, m.to_addrs, m.cc_addrs, m.message_id, m.connector_id, m.mailbox,"
          " (m.body_html_raw IS NOT NULL) FROM item i JOIN mail_message m ON m.item_id = i.id WHERE i.id = ?1";
    std::string const place = "SELECT m.connector_id, i.occurred_at FROM item i JOIN mail_message m"
                              " ON m.item_id = i.id WHERE i.id = ?1";
    std::string const newer
        = "SELECT count(*) FROM item i JOIN mail_message m ON m.item_id = i.id"
          " WHERE m.connector_id = ?1 AND (i.occurred_at > ?2 OR (i.occurred_at = ?2 AND i.id > ?3))";
    for (auto _ : state) {
        sqlite3* connection = nullptr;
        if (sqlite3_open_v2(database().handle->path().c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            state.SkipWithError("open failed");
        std::int64_t sum = 0;
        std::string connector;
        std::int64_t occurred = 0;
        for (auto const* sql : { &current, &extras, &place, &newer }) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(connection, sql->c_str(), -1, &statement, nullptr);
            if (sql == &newer) {
                sqlite3_bind_text(statement, 1, connector.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_int64(statement, 2, occurred);
                sqlite3_bind_int64(statement, 3, item);
            } else {
                sqlite3_bind_int64(statement, 1, item);
            }
            while (sqlite3_step(statement) == SQLITE_ROW) {
                for (int column = 0; column < sqlite3_column_count(statement); ++column)
                    sum += sqlite3_column_bytes(statement, column);
                if (sql == &place) {
                    connector = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
                    occurred = sqlite3_column_int64(statement, 1);
                }
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close_v2(connection);
        benchmark::DoNotOptimize(sum);
    }
}

// Each call takes a good part of a second (the view ranks every candidate row), so a few repetitions of about two
// seconds each give medians steady enough on a shared machine.
#define MAIL_VIEW_BENCHMARK(name)                                                                                      \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3)->ReportAggregatesOnly(true)
MAIL_VIEW_BENCHMARK(BM_InboxCommand);
MAIL_VIEW_BENCHMARK(BM_InboxRaw);
MAIL_VIEW_BENCHMARK(BM_InboxRawWarm);
BENCHMARK(BM_InboxWithoutView)->Unit(benchmark::kMillisecond);
MAIL_VIEW_BENCHMARK(BM_InboxOffset5000Command);
MAIL_VIEW_BENCHMARK(BM_InboxOffset5000Raw);
MAIL_VIEW_BENCHMARK(BM_UnreadCountsCommand);
MAIL_VIEW_BENCHMARK(BM_UnreadCountsRaw);
MAIL_VIEW_BENCHMARK(BM_UnreadCountCommand);
MAIL_VIEW_BENCHMARK(BM_UnreadCountRaw);
MAIL_VIEW_BENCHMARK(BM_UnreadBareCount);
BENCHMARK(BM_UnreadCountsVersusBareCount)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_UnreadCountVersusBareCount)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_OneFolderUnreadCountsVersusBareCount)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_OneFolderUnreadCountVersusBareCount)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
MAIL_VIEW_BENCHMARK(BM_DetailCommand);
MAIL_VIEW_BENCHMARK(BM_DetailRaw);

namespace {

MailHeader new_header(std::int64_t n)
{
    MailHeader header;
    header.uid = n + 1;
    header.subject = fmt::format("周报 subject number {}", n);
    header.from = "sender@example.com";
    header.to = "me@example.com";
    header.message_id = fmt::format("<n{}@example.com>", n);
    header.message_id_norm = fmt::format("n{}@example.com", n);
    header.occurred_at = BASE_TIME + n * 1000;
    header.size = 2048;
    header.seen = n % 3 != 0;
    return header;
}

struct EmptyStore {
    explicit EmptyStore(char const* name)
    {
        handle = migrated(dir, name);
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, true));
        must(connection.execute("INSERT INTO connector (id, kind, display_name, visibility_mode, config_json,"
                                " created_at) VALUES ('s', 'imap', 's', 'global', '{}', 1)"));
        must(connection.execute(
            "INSERT INTO mail_mailbox (connector_id, mailbox, uid_validity, selected) VALUES ('s', 'INBOX', 1, 1)"));
    }
    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
};

} // namespace

// 100,000 new headers through the store, one transaction each, on one connection as a scan holds it.
static void BM_UpsertHeaderStore(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        EmptyStore store("store.db");
        auto connection = std::move(*open_db(*store.handle, OPEN_READ_WRITE, true));
        ScanScope scope { "s", "INBOX", 1, 1 };
        state.ResumeTiming();
        for (std::int64_t n = 0; n < ROWS; ++n) {
            auto outcome = mail_store_upsert_header(connection, scope, false, 0, new_header(n));
            if (!outcome || *outcome != HeaderStoreOutcome::Inserted)
                state.SkipWithError("upsert failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

// The same INSERT statements prepared once and stepped raw, BEGIN IMMEDIATE and COMMIT around each message.
static void BM_UpsertHeaderRaw(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        EmptyStore store("raw.db");
        auto connection = std::move(*open_db(*store.handle, OPEN_READ_WRITE, true));
        auto* db = connection.raw();
        sqlite3_stmt* begin = nullptr;
        sqlite3_stmt* commit = nullptr;
        sqlite3_stmt* item = nullptr;
        sqlite3_stmt* message = nullptr;
        sqlite3_stmt* index = nullptr;
        sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
        sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
        sqlite3_prepare_v2(db,
            "INSERT INTO item (uid, connector_id, kind, title, from_addr, snippet, body_text, body_state,\n"
            "                  occurred_at, is_read, is_starred, flags_json, created_at, updated_at)\n"
            "VALUES (?1, ?2, 'mail', ?3, ?4, ?5, NULL, 'pending', ?6, ?7, ?8, '{}', ?9, ?9)",
            -1, &item, nullptr);
        sqlite3_prepare_v2(db,
            "INSERT INTO mail_message (item_id, connector_id, mailbox, uid_validity, imap_uid, message_id,\n"
            "                          message_id_norm, in_reply_to, references_hdr, to_addrs, cc_addrs, size_bytes,\n"
            "                          has_attachment, last_seen_scan_id, is_stale, vanished_at, fetched_at)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, NULL, ?15)",
            -1, &message, nullptr);
        sqlite3_prepare_v2(db,
            "INSERT INTO item_fts(rowid, title, from_addr, snippet, body_text)\n"
            "  SELECT id, title, from_addr, snippet, body_text FROM item WHERE id = ?1",
            -1, &index, nullptr);
        state.ResumeTiming();
        for (std::int64_t n = 0; n < ROWS; ++n) {
            auto header = new_header(n);
            auto uid = fmt::format("00000000-0000-4000-8000-{:012}", n);
            std::int64_t now = BASE_TIME;
            sqlite3_step(begin);
            sqlite3_reset(begin);
            sqlite3_bind_text(item, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(item, 2, "s", -1, SQLITE_STATIC);
            sqlite3_bind_text(item, 3, header.subject.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(item, 4, header.from->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(item, 5, header.snippet.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(item, 6, header.occurred_at);
            sqlite3_bind_int64(item, 7, header.seen);
            sqlite3_bind_int64(item, 8, header.flagged);
            sqlite3_bind_int64(item, 9, now);
            if (sqlite3_step(item) != SQLITE_DONE)
                state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_reset(item);
            auto item_id = sqlite3_last_insert_rowid(db);
            sqlite3_bind_int64(message, 1, item_id);
            sqlite3_bind_text(message, 2, "s", -1, SQLITE_STATIC);
            sqlite3_bind_text(message, 3, "INBOX", -1, SQLITE_STATIC);
            sqlite3_bind_int64(message, 4, 1);
            sqlite3_bind_int64(message, 5, header.uid);
            sqlite3_bind_text(message, 6, header.message_id->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(message, 7, header.message_id_norm->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_null(message, 8);
            sqlite3_bind_null(message, 9);
            sqlite3_bind_text(message, 10, header.to.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(message, 11, header.cc.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(message, 12, *header.size);
            sqlite3_bind_int64(message, 13, header.has_attachment);
            sqlite3_bind_int64(message, 14, 1);
            sqlite3_bind_int64(message, 15, now);
            if (sqlite3_step(message) != SQLITE_DONE)
                state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_reset(message);
            sqlite3_bind_int64(index, 1, item_id);
            sqlite3_step(index);
            sqlite3_reset(index);
            if (sqlite3_step(commit) != SQLITE_DONE)
                state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_reset(commit);
        }
        for (auto* statement : { begin, commit, item, message, index })
            sqlite3_finalize(statement);
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

BENCHMARK(BM_UpsertHeaderStore)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UpsertHeaderRaw)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
