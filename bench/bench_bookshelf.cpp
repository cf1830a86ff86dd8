// The bookshelf commands through the test bridge, each against a reference run in the same process:
// - importing a 10 MB GB18030 text book against `cp` + `sha256sum` + `iconv -f GB18030 -t UTF-8` of the file, and a
//   30 MB EPUB of 500 spine items against `cp` + `sha256sum` + `unzip -p`;
// - the peak resident memory of one import, in a child process of its own (counter rss_over_file);
// - a stored chapter text against open_db plus the raw SELECT;
// - the shelf of 1,000 books (nothing to refill) against the raw shelf query, with first chapters of five
//   characters and of 30 KB, and with one book more whose text and file are elsewhere.
#include "BookText.h"
#include "commands_decl/AppDb.h"
#include "common/Zip.h"
#include "data_scope/DataScope.h"
#include "lib/TestBridge.h"
#include "reading/Commands.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <random>
#include <sys/resource.h>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

using Bench::random_hanzi;

std::string gb18030_book(std::size_t bytes)
{
    std::mt19937 random(7);
    std::string text;
    Bench::append_gb2312_chapters(random, text, bytes);
    return text;
}

std::string epub_book(int pages, std::size_t page_bytes)
{
    std::mt19937 random(9);
    ZipWriter writer(0);
    (void)writer.add("mimetype", "application/epub+zip", ZipMethod::Stored);
    (void)writer.add("META-INF/container.xml",
        R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)");
    std::string manifest;
    std::string spine;
    for (int page = 0; page < pages; ++page) {
        std::string body = fmt::format(R"(<?xml version="1.0"?><html><body><h1>第{}章</h1>)", page + 1);
        while (body.size() < page_bytes)
            body += "<p>" + random_hanzi(random, 80) + "</p>\n";
        body += "</body></html>";
        (void)writer.add(fmt::format("OEBPS/c{}.xhtml", page), body);
        manifest += fmt::format(R"(<item id="c{0}" href="c{0}.xhtml" media-type="application/xhtml+xml"/>)", page);
        spine += fmt::format(R"(<itemref idref="c{}"/>)", page);
    }
    (void)writer.add("OEBPS/content.opf",
        "<package><metadata><dc:title>基准</dc:title></metadata><manifest>" + manifest + "</manifest><spine>" + spine
            + "</spine></package>");
    return *writer.finish();
}

// A signed-in scope with a migrated database and the reading commands, all under a temporary home.
struct Shelf {
    Shelf()
    {
        set_active_account_id("bench");
        handle = std::make_shared<DbHandle>((dir / "quillstrand.db").string());
        (void)migrate_db(*handle, {});
        auto state = std::make_shared<MailState>();
        state->set_db(handle);
        app.manage(state);
        register_reading_commands(registry);
        Testing::write_text(text_file(), gb18030_book(10u << 20));
        Testing::write_text(epub_file(), epub_book(500, 60'000));
    }
    fs::path text_file() const { return dir / "book.txt"; }
    fs::path epub_file() const { return dir / "book.epub"; }
    Connection connect() const { return std::move(*open_db(*handle, OPEN_READ_WRITE, true)); }

    // Forgets earlier imports, so the next one copies, parses and stores again.
    void clear_shelf() const
    {
        (void)connect().execute_batch("DELETE FROM book; DELETE FROM book_chapter;");
        std::error_code error;
        fs::remove_all(*account_data_dir(app.paths()) / "books", error);
    }

    Testing::ScopedHome home;
    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
};

Shelf& shelf()
{
    static Shelf instance;
    return instance;
}

// The command's answer as the interface receives it: the JSON text, not read back into values (that reading is
// the test bridge's work, not the command's).
Answer answer_text(std::string_view command, Json const& arguments = Json::object())
{
    return shelf().bridge.start(command, arguments.dump()).get();
}

void import_each_time(benchmark::State& state, fs::path const& file)
{
    auto& books = shelf();
    for (auto _ : state) {
        state.PauseTiming();
        books.clear_shelf();
        state.ResumeTiming();
        auto answer = answer_text("reading_import", { { "path", file.string() } });
        if (!answer.ok) {
            state.SkipWithError(answer.body.c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(file)) * state.iterations());
}

void shell_each_time(benchmark::State& state, std::string const& command)
{
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError(command.c_str());
            return;
        }
    }
}

std::string copy_and_digest(fs::path const& file)
{
    return fmt::format("cp '{0}' '{0}.copy' && sha256sum '{0}' > /dev/null", file.string());
}

} // namespace

static void BM_ImportGb18030Text10MB(benchmark::State& state)
{
    import_each_time(state, shelf().text_file());
}
BENCHMARK(BM_ImportGb18030Text10MB)->Unit(benchmark::kMillisecond);

static void BM_ReferenceCpSha256Iconv10MB(benchmark::State& state)
{
    auto file = shelf().text_file();
    shell_each_time(
        state, copy_and_digest(file) + fmt::format(" && iconv -f GB18030 -t UTF-8 '{}' > /dev/null", file.string()));
}
BENCHMARK(BM_ReferenceCpSha256Iconv10MB)->Unit(benchmark::kMillisecond);

static void BM_ImportEpub30MB500Pages(benchmark::State& state)
{
    import_each_time(state, shelf().epub_file());
}
BENCHMARK(BM_ImportEpub30MB500Pages)->Unit(benchmark::kMillisecond);

static void BM_ReferenceCpSha256Unzip30MB(benchmark::State& state)
{
    auto file = shelf().epub_file();
    shell_each_time(state, copy_and_digest(file) + fmt::format(" && unzip -p '{}' > /dev/null", file.string()));
}
BENCHMARK(BM_ReferenceCpSha256Unzip30MB)->Unit(benchmark::kMillisecond);

// The import in a child that has done nothing else: its peak resident memory above what it held before, over the
// file's size.
static void BM_ImportPeakRss(benchmark::State& state)
{
    auto& books = shelf();
    for (auto _ : state) {
        for (auto const& [file, counter] : { std::pair { books.text_file(), "rss_over_text_file" },
                 std::pair { books.epub_file(), "rss_over_epub_file" } }) {
            books.clear_shelf();
            auto command = fmt::format("'{}' --import-rss '{}' '{}'", fs::read_symlink("/proc/self/exe").string(),
                books.handle->path(), file.string());
            auto* pipe = ::popen(command.c_str(), "r");
            long grown = -1;
            if (!pipe || std::fscanf(pipe, "%ld", &grown) != 1 || ::pclose(pipe) != 0 || grown < 0) {
                state.SkipWithError("the import child failed");
                return;
            }
            state.counters[counter] = static_cast<double>(grown) * 1024 / static_cast<double>(fs::file_size(file));
        }
    }
}
BENCHMARK(BM_ImportPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

// The imported EPUB whose chapter 250 both sides of the chapter-text pair read; imported when the shelf lacks it,
// so either side may run first.
static std::string stored_epub_id()
{
    auto& books = shelf();
    auto id = *books.connect().query_optional("SELECT id FROM book WHERE format = 'epub' AND deleted_at IS NULL",
        [](Statement& row) { return row.column_text(0); });
    if (id)
        return *id;
    books.clear_shelf();
    auto imported = books.bridge.call("reading_import", { { "path", books.epub_file().string() } });
    return imported ? (*imported)["id"].get<std::string>() : std::string();
}

static void BM_ChapterTextStored(benchmark::State& state)
{
    auto id = stored_epub_id();
    for (auto _ : state) {
        auto text = answer_text("reading_chapter_text", { { "bookId", id }, { "idx", 250 } });
        if (!text.ok) {
            state.SkipWithError(text.body.c_str());
            return;
        }
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ChapterTextStored)->Unit(benchmark::kMicrosecond);

// The raw SELECT of chapter 250's text, on a connection from `open`, as often as the state asks.
template<typename Open>
static void select_text_each_time(benchmark::State& state, Open open)
{
    auto id = stored_epub_id();
    for (auto _ : state) {
        DbResult<Connection> connection = open();
        if (!connection) {
            state.SkipWithError("no connection");
            return;
        }
        auto text = connection->query_row(
            "SELECT text FROM book_chapter WHERE book_id = ?1 AND idx = ?2",
            [](Statement& row) { return row.column_text(0); }, id, std::int64_t(250));
        if (!text) {
            state.SkipWithError("no stored chapter 250");
            return;
        }
        benchmark::DoNotOptimize(text);
    }
}

static void BM_ReferenceOpenDbAndSelectText(benchmark::State& state)
{
    select_text_each_time(state, [] { return open_db(*shelf().handle, OPEN_READ_WRITE, true); });
}
BENCHMARK(BM_ReferenceOpenDbAndSelectText)->Unit(benchmark::kMicrosecond);

// The same SELECT on a connection opened for it and closed after it: what every piece of work paid before the
// handle kept its connections, and still pays where a caller opens a database by path.
static void BM_ReferenceNewConnectionAndSelectText(benchmark::State& state)
{
    select_text_each_time(state, [] { return open_db_path(shelf().handle->path(), OPEN_READ_WRITE, true); });
}
BENCHMARK(BM_ReferenceNewConnectionAndSelectText)->Unit(benchmark::kMicrosecond);

// 1,000 books with their text, a third of them opened; filled when the shelf holds anything else. The first
// chapters hold five characters, or, for real books, lines of random hanzi of about `first_chapter_bytes`. With
// `one_without_text`, one book more has no text and a file that is not there, as a book synced from another
// device: the refill pass looks for it on every listing and skips it.
static void fill_thousand_books(std::size_t first_chapter_bytes = 0, bool one_without_text = false)
{
    auto& books = shelf();
    auto connection = books.connect();
    auto count = [&](std::string const& sql) {
        return *connection.query_row(sql, [](Statement& row) { return row.column_int64(0); });
    };
    auto prefix = fmt::format(
        "book{}{}-", first_chapter_bytes == 0 ? "" : std::to_string(first_chapter_bytes), one_without_text ? "x" : "");
    int const total = one_without_text ? 1001 : 1000;
    if (count("SELECT COUNT(*) FROM book") == total
        && count(fmt::format("SELECT COUNT(*) FROM book WHERE id LIKE '{}%'", prefix)) == total)
        return;
    books.clear_shelf();
    std::mt19937 random(5);
    (void)connection.execute_batch("DELETE FROM reading_progress; BEGIN");
    for (int at = 0; at < total; ++at) {
        auto id = fmt::format("{}{}", prefix, at);
        std::string text = first_chapter_bytes == 0 ? "正文五个字" : "";
        while (text.size() < first_chapter_bytes)
            text += random_hanzi(random, 80) + "\n";
        if (at == 1000)
            text.clear();
        (void)connection.execute("INSERT INTO book (id, title, author, format, path, chars, created_at) "
                                 "VALUES (?1, ?2, '某人', 'txt', '/nowhere', 5, ?3)",
            id, "书名 " + id, std::int64_t(at));
        (void)connection.execute(
            "INSERT INTO book_chapter (book_id, idx, title, chars, text) VALUES (?1, 0, '', 5, ?2)", id, text);
        if (at % 3 == 0)
            (void)connection.execute("INSERT INTO reading_progress (book_id, chapter, char_off, percent, updated_at) "
                                     "VALUES (?1, 0, 2, 0.4, ?2)",
                id, std::int64_t(5000 + at));
    }
    (void)connection.execute_batch("COMMIT");
}

static void list_the_shelf(benchmark::State& state, std::size_t first_chapter_bytes, bool one_without_text = false)
{
    fill_thousand_books(first_chapter_bytes, one_without_text);
    for (auto _ : state) {
        auto answer = answer_text("reading_books");
        if (!answer.ok) {
            state.SkipWithError(answer.body.c_str());
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
}

// The shelf query on a fresh connection, every column of every row read as the command answers it.
static void run_raw_shelf_query(benchmark::State& state, std::size_t first_chapter_bytes, bool one_without_text = false)
{
    fill_thousand_books(first_chapter_bytes, one_without_text);
    for (auto _ : state) {
        auto connection = shelf().connect();
        auto statement = *connection.prepare(
            "SELECT b.id, b.title, b.author, b.format, b.chars, b.created_at, COALESCE(p.chapter, 0), "
            "COALESCE(p.char_off, 0), COALESCE(p.percent, 0.0), COALESCE(b.skin_path, '') FROM book b LEFT JOIN "
            "reading_progress p ON p.book_id = b.id WHERE b.deleted_at IS NULL "
            "ORDER BY COALESCE(p.updated_at, b.created_at) DESC");
        std::size_t rows = 0;
        while (*statement.step()) {
            for (int text : { 0, 1, 2, 3, 9 })
                benchmark::DoNotOptimize(*statement.column_text(text));
            for (int number : { 4, 5, 6, 7 })
                benchmark::DoNotOptimize(*statement.column_int64(number));
            benchmark::DoNotOptimize(*statement.column_double(8));
            ++rows;
        }
        if (rows != (one_without_text ? 1001u : 1000u)) {
            state.SkipWithError("the shelf does not hold its books");
            return;
        }
    }
}

static void BM_ShelfOf1000Books(benchmark::State& state)
{
    list_the_shelf(state, 0);
}
BENCHMARK(BM_ShelfOf1000Books)->Unit(benchmark::kMicrosecond);

static void BM_ReferenceRawShelfQuery(benchmark::State& state)
{
    run_raw_shelf_query(state, 0);
}
BENCHMARK(BM_ReferenceRawShelfQuery)->Unit(benchmark::kMicrosecond);

// The same with first chapters of 30 KB, as real books have: the refill check must not read them.
static void BM_ShelfOf1000BooksWith30KBFirstChapters(benchmark::State& state)
{
    list_the_shelf(state, 30'000);
}
BENCHMARK(BM_ShelfOf1000BooksWith30KBFirstChapters)->Unit(benchmark::kMicrosecond);

static void BM_ReferenceRawShelfQueryWith30KBFirstChapters(benchmark::State& state)
{
    run_raw_shelf_query(state, 30'000);
}
BENCHMARK(BM_ReferenceRawShelfQueryWith30KBFirstChapters)->Unit(benchmark::kMicrosecond);

// 30 KB first chapters and one book more without text whose file is elsewhere: the refill pass runs, finds that
// book and skips it, on every listing.
static void BM_ShelfOf1000BooksWith30KBFirstChaptersAndOneElsewhere(benchmark::State& state)
{
    list_the_shelf(state, 30'000, true);
}
BENCHMARK(BM_ShelfOf1000BooksWith30KBFirstChaptersAndOneElsewhere)->Unit(benchmark::kMicrosecond);

static void BM_ReferenceRawShelfQueryWith30KBFirstChaptersAndOneElsewhere(benchmark::State& state)
{
    run_raw_shelf_query(state, 30'000, true);
}
BENCHMARK(BM_ReferenceRawShelfQueryWith30KBFirstChaptersAndOneElsewhere)->Unit(benchmark::kMicrosecond);

// `--import-rss <database> <file>`: one import through the commands, then the growth of the peak resident set in
// KiB on standard output.
static int import_rss_child(char const* database, char const* file)
{
    set_active_account_id("bench");
    App app;
    auto state = std::make_shared<MailState>();
    state->set_db(std::make_shared<DbHandle>(database));
    app.manage(state);
    CommandRegistry registry;
    register_reading_commands(registry);
    TestBridge bridge(app, registry);
    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    auto answer = bridge.call("reading_import", { { "path", file } });
    rusage after {};
    getrusage(RUSAGE_SELF, &after);
    if (!answer) {
        std::fprintf(stderr, "%s\n", answer.error().c_str());
        return 1;
    }
    std::printf("%ld\n", after.ru_maxrss - before.ru_maxrss);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 4 && std::string_view(argv[1]) == "--import-rss")
        return import_rss_child(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
