// The mail view and the mail digest against their references in the same run.
//
// BM_RenderNewsletter / BM_GumboParseNewsletter: render_document of 1 MiB of newsletter HTML (the sample newsletter's
// body repeated) against gumbo parsing and freeing the same bytes alone; the sanitiser's walk, the nesting bound
// and the serialiser are what the pair's ratio shows.
//
// BM_RenderNestedBomb / BM_GumboParseNestedBomb: the same pair on 1 MiB of nothing but nested "<div>" tags, where a
// walk that were not linear in the depth would show.
//
// BM_RenderReconstruction40K / BM_RenderReconstruction1MiB: render_document of the formatting-reconstruction shape
// (500 open <b title=k> elements, then "</p><p>x" repeated) at 40 KB and at the stored maximum, against
// BM_RenderNewsletter: what the formatting bound and the parse budget leave of a message made to re-open formatting
// elements in every paragraph (the 1 MiB one ends in the text view once the parser's budget is spent).
//
// BM_DigestCached / BM_DigestSelectRaw: mail_digest answered from its kept row over 40 selected unread messages of a
// 100,000-message store, against the digest's selection query prepared, stepped and finalized raw through the
// sqlite3 C API on a connection opened for the run, as the digest opens its own.
#include "mail/Digest.h"
#include "mail/Sanitize.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fstream>
#include <gumbo.h>
#include <sqlite3.h>
#include <sstream>

#include <cstdlib>
#include <memory>
#include <string>

using namespace Quill;

namespace {

constexpr std::int64_t ROWS = 100'000;
// A fixed clock in Unix milliseconds. Message times, the kept digest and the digest call all use
// it, so the same rows fall inside the window whatever day the run takes place.
constexpr std::int64_t NOW = 1'800'000'000'000;
constexpr std::int64_t HOUR_MS = 3'600'000;

// Aborts when a setup step returns an error, because timings taken on a half-filled store would
// mean nothing. The argument must test as a bool and its error must offer to_string().
void must(auto const& result)
{
    if (!result) {
        fmt::print(stderr, "bench setup failed: {}\n", result.error().to_string());
        std::abort();
    }
}

std::string const& newsletter()
{
    static std::string const html = [] {
        std::ifstream stream(std::string(QUILL_SOURCE_DIR) + "/tests/mail/data/html/newsletter.html");
        std::stringstream content;
        content << stream.rdbuf();
        auto sample = content.str();
        auto body_start = sample.find("<body");
        auto body_end = sample.find("</body>");
        auto head = sample.substr(0, body_start);
        // The slice runs from "<body" up to, not including, "</body>", so each repeat brings its
        // own body start tag and none closes it; an HTML parser folds a later body tag into the
        // first. A sample without "<body", or one that could not be opened, makes substr throw
        // std::out_of_range here.
        auto body = sample.substr(body_start, body_end - body_start);
        std::string out = head;
        // Only whole copies are added, and the loop ends before the total would reach 1,048,576
        // bytes.
        while (out.size() + body.size() < 1'048'576)
            out += body;
        return out;
    }();
    return html;
}

// Accounts a, b and c, 100,000 messages over the last 100 days; all read except 40 of a and b in the last day and
// 500 of c (not chosen).
struct DigestDatabase {
    DigestDatabase()
    {
        handle = std::make_shared<DbHandle>((dir / "digest.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir / "documents";
        must(migrate_db(*handle, options));
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, false));
        // One transaction holds all the inserts; otherwise SQLite would commit each of the 200,000
        // message statements separately.
        must(connection.execute_batch("BEGIN"));
        for (auto id : { "a", "b", "c" }) {
            must(connection.execute("INSERT INTO connector (id, kind, display_name, visibility_mode, config_json,"
                                    " created_at) VALUES (?1, 'imap', ?1, 'global', ?2, 1)",
                id, fmt::format("{{\"username\":\"{}@example.com\"}}", id)));
            must(connection.execute(
                "INSERT INTO mail_mailbox (connector_id, mailbox, uid_validity, selected) VALUES (?1, 'INBOX', 1, 1)",
                id));
        }
        // ?5 is bound once and fills occurred_at, created_at and updated_at, so bind_all passes
        // six values for this statement.
        auto item = std::move(*connection.prepare(
            "INSERT INTO item (uid, connector_id, kind, title, from_addr, snippet, body_state, occurred_at, is_read,"
            " created_at, updated_at) VALUES (?1, ?2, 'mail', ?3, 'sender@example.com', ?4, 'pending', ?5, ?6, ?5, "
            "?5)"));
        auto message = std::move(*connection.prepare(
            "INSERT INTO mail_message (item_id, connector_id, mailbox, uid_validity, imap_uid, message_id_norm,"
            " to_addrs, size_bytes, last_seen_scan_id, fetched_at) VALUES (?1, ?2, 'INBOX', 1, ?3, ?4,"
            " 'me@example.com', 2048, 1, ?5)"));
        for (std::int64_t n = 0; n < ROWS; ++n) {
            char const* connector = n % 3 == 0 ? "a" : n % 3 == 1 ? "b" : "c";
            // n % 3 picks the account, so of n = 0 to 59 two thirds belong to a or b, which makes
            // the 40 unread rows. Account c has every third n below 1500, which makes its 500.
            bool unread = (n < 60 && connector[0] != 'c') || (connector[0] == 'c' && n < 1500);
            // The first 1500 messages are a minute apart; later ones are 86,400 ms apart, so n =
            // 99,999 lands about 100 days back. The step from n = 1499 (about 25 hours) to n =
            // 1500 (36 hours) still goes backwards, so a larger n is always older. The extra hour
            // keeps n = 0 before NOW.
            std::int64_t occurred = NOW - (n < 1500 ? n * 60'000 : n * 86'400) - HOUR_MS;
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset comes first.
            must(item.reset());
            must(item.bind_all(fmt::format("mail:{}", n), connector,
                fmt::format("Subject {} about the quarterly plan", n),
                "A snippet of the message body that says what it is about.", occurred, std::int64_t(unread ? 0 : 1)));
            while (*item.step()) { }
            // Read before the mail_message insert, which would replace the connection's last row
            // id; it links the message to its item.
            auto id = connection.last_insert_rowid();
            must(message.reset());
            must(message.bind_all(id, connector, n, fmt::format("m{}@example.com", n), occurred));
            while (*message.step()) { }
        }
        must(connection.execute_batch("COMMIT"));

        // The kept row: made from the same selection the digest runs.
        std::vector<DigestRow> rows;
        auto statement = std::move(*connection.prepare(selection_sql()));
        must(statement.bind_all(NOW - DIGEST_WINDOW_MS, DIGEST_MAX_ROWS, std::string("a"), std::string("b")));
        while (*statement.step()) {
            // The indices follow the column order of selection_sql(). Column 4, the snippet, is
            // left empty, and column 6 needs no read because the query keeps only rows with
            // is_read = 0.
            rows.push_back({ .id = *statement.column_text(0),
                .item_id = *statement.column_int64(1),
                .title = *statement.column_text(2),
                .sender = *statement.column_text(3),
                .snippet = {},
                .occurred_at = *statement.column_int64(5),
                .is_read = false,
                .mailbox = *statement.column_text(7) });
        }
        // Stops the run if the selection does not give the 40 rows planned above, since
        // BM_DigestCached expects a digest of exactly that many items.
        if (rows.size() != 40)
            std::abort();
        MailDigest digest;
        digest.available = true;
        digest.headline = "先看账单";
        digest.generated_at = NOW;
        for (auto const& row : rows)
            digest.items.push_back(
                { row.id, row.item_id, row.title, row.sender, row.mailbox, "需要回复", 70, "why", row.occurred_at });
        std::vector<std::string> accounts { "a", "b" };
        // The language and time are the ones BM_DigestCached asks with. It names the accounts as
        // b, a instead of a, b, so it gets its hit only if their order makes no difference.
        store_digest(*handle, digest_fingerprint(accounts, rows), "zh-CN", digest_payload_json(digest), NOW);
    }

    // The query text shared by the setup and BM_DigestSelectRaw. ?1 is the oldest time allowed, ?2
    // the row limit, and ?3 and ?4 the accounts, so it fits exactly two of them.
    static std::string selection_sql()
    {
        // json_extract raises an error on malformed JSON, so json_valid guards it and a bad config
        // falls through to display_name, then to the connector id. The LEFT JOIN keeps mail whose
        // connector row is absent.
        return "SELECT DISTINCT COALESCE(i.uid, CAST(i.id AS TEXT)) AS id, i.id AS item_id, i.title, i.from_addr,"
               " i.snippet, i.occurred_at, i.is_read, COALESCE("
               " CASE WHEN json_valid(c.config_json) THEN json_extract(c.config_json, '$.username') END,"
               " CASE WHEN json_valid(c.config_json) THEN json_extract(c.config_json, '$.email') END,"
               " c.display_name, i.connector_id) AS mailbox"
               " FROM v_current_mail v JOIN item i ON i.id = v.item_id LEFT JOIN connector c ON c.id = i.connector_id"
               " WHERE i.kind = 'mail' AND i.connector_id IN (?3, ?4) AND i.is_read = 0 AND i.occurred_at >= ?1"
               " ORDER BY i.occurred_at DESC LIMIT ?2";
    }

    // Declared before handle, so it is constructed first and destroyed last, and the handle is let
    // go while the folder object still exists.
    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
};

// Filling the store is slow and the library may call a benchmark function several times to settle
// its iteration count, so one static instance serves both digest benchmarks. They fetch it before
// their loops, which keeps the setup out of the timings.
DigestDatabase& digest_database()
{
    static DigestDatabase database;
    return database;
}

} // namespace

static void BM_RenderNewsletter(benchmark::State& state)
{
    auto const& html = newsletter();
    for (auto _ : state) {
        // The result is destroyed at the end of each pass, so freeing it is timed, as
        // gumbo_destroy_output is in the reference.
        auto rendered = render_document(html, false);
        benchmark::DoNotOptimize(rendered);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

static void BM_GumboParseNewsletter(benchmark::State& state)
{
    auto const& html = newsletter();
    for (auto _ : state) {
        GumboOptions options = kGumboDefaultOptions;
        // With zero, gumbo records no parse errors; its default sets no limit, and collecting them
        // would add work to the reference.
        options.max_errors = 0;
        GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
        benchmark::DoNotOptimize(output);
        // Takes the same options as the parse because they carry the deallocator that matches the
        // allocator used.
        gumbo_destroy_output(&options, output);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

static std::string const& nested_bomb()
{
    static std::string const bomb = [] {
        std::string made;
        // Each tag is 5 bytes, so the loop stops after 209,715 tags, at 1,048,575 bytes. None is
        // closed, so each div sits inside the one before.
        while (made.size() + 5 <= 1'048'576)
            made += "<div>";
        return made;
    }();
    return bomb;
}

static void BM_RenderNestedBomb(benchmark::State& state)
{
    for (auto _ : state) {
        auto rendered = render_document(nested_bomb(), false);
        benchmark::DoNotOptimize(rendered);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(nested_bomb().size()));
}

static void BM_GumboParseNestedBomb(benchmark::State& state)
{
    for (auto _ : state) {
        GumboOptions options = kGumboDefaultOptions;
        options.max_errors = 0;
        GumboOutput* output = gumbo_parse_with_options(&options, nested_bomb().data(), nested_bomb().size());
        benchmark::DoNotOptimize(output);
        gumbo_destroy_output(&options, output);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(nested_bomb().size()));
}

// The opening part is 6,393 bytes and is returned whole even for a smaller size. Each paragraph
// adds 8 bytes: a size of 40,000 gives 4,200 paragraphs and 39,993 bytes.
std::string reconstruction(std::size_t size)
{
    std::string html = "<p>";
    // The titles differ because HTML parsing keeps at most three identical entries in its list of
    // active formatting elements; distinct attributes let all 500 stay in it.
    for (int k = 0; k < 500; ++k)
        html += fmt::format("<b title={}>", k);
    // "</p>" closes the paragraph with the b elements still open in it, and the "x" makes the
    // parser open them again. Without that text nothing would be rebuilt. Unbounded, 4,200
    // paragraphs would mean 2.1 million new elements.
    while (html.size() + 8 <= size)
        html += "</p><p>x";
    return html;
}

static void BM_RenderReconstruction40K(benchmark::State& state)
{
    static std::string const html = reconstruction(40'000);
    for (auto _ : state)
        benchmark::DoNotOptimize(render_document(html, false));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

static void BM_RenderReconstruction1MiB(benchmark::State& state)
{
    static std::string const html = reconstruction(1'040'171);
    for (auto _ : state)
        benchmark::DoNotOptimize(render_document(html, false));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

static void BM_DigestCached(benchmark::State& state)
{
    auto& database = digest_database();
    std::vector<std::string> accounts { "b", "a" };
    for (auto _ : state) {
        auto digest = mail_digest_run(*database.handle, "zh-CN", false, accounts, NOW);
        // Checks that the answer has the shape of the stored digest, so that a miss is reported as
        // an error and not as a timing of other work.
        if (!digest || !digest->available || digest->stale || digest->items.size() != 40)
            state.SkipWithError("not answered from the kept row");
        benchmark::DoNotOptimize(digest);
    }
}

static void BM_DigestSelectRaw(benchmark::State& state)
{
    auto& database = digest_database();
    auto sql = DigestDatabase::selection_sql();
    for (auto _ : state) {
        // Opening, preparing and closing are inside the loop on purpose, so the raw side pays for
        // its connection in every pass.
        sqlite3* connection = nullptr;
        if (sqlite3_open_v2(database.handle->path().c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            state.SkipWithError("open failed");
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr);
        sqlite3_bind_int64(statement, 1, NOW - DIGEST_WINDOW_MS);
        sqlite3_bind_int64(statement, 2, DIGEST_MAX_ROWS);
        // SQLITE_STATIC makes SQLite keep the pointer without copying, which is fine for literals
        // that outlive the statement.
        sqlite3_bind_text(statement, 3, "a", -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 4, "b", -1, SQLITE_STATIC);
        std::int64_t sum = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // Touching each column makes SQLite produce its value: text counts by its byte length,
            // anything else by its integer value. The sum only gives DoNotOptimize something to
            // hold.
            for (int column = 0; column < sqlite3_column_count(statement); ++column)
                sum += sqlite3_column_type(statement, column) == SQLITE_TEXT ? sqlite3_column_bytes(statement, column)
                                                                             : sqlite3_column_int64(statement, column);
        }
        sqlite3_finalize(statement);
        sqlite3_close_v2(connection);
        benchmark::DoNotOptimize(sum);
    }
}

// By default benchmarks run in the order they are registered, so a benchmark and its reference run
// close together.
BENCHMARK(BM_RenderNewsletter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GumboParseNewsletter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderNestedBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GumboParseNestedBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderReconstruction40K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderReconstruction1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestSelectRaw)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
