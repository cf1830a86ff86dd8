/*
 * Sets up the reading commands for tests and gives them ways to prepare input and look at results
 * without going through those commands. SetUp runs the base set-up, makes "reader" the active
 * account and registers the commands with callbacks into the fixture, so a test steers time and
 * task failure by changing two members. Other helpers list folders, write and read rows by raw
 * SQL, and build plain-text and EPUB books in memory.
 */
#include "ShelfFixture.h"

#include "data_scope/DataScope.h"
#include "reading/Commands.h"
#include "reading/Shelf.h"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

namespace Quill::Testing {

ShelfFixture::ShelfFixture()
    : CommandFixture({})
{
}

void ShelfFixture::SetUp()
{
    CommandFixture::SetUp();
    set_active_account_id("reader");
    ReadingCommandOptions options;
    // Reads clock_ms at the time of the call, so a test that changes the member moves the clock of
    // commands already registered.
    options.clock = [this] { return clock_ms; };
    options.task_probe = [this] {
        if (panic_in_task)
            throw std::runtime_error("probe");
    };
    register_reading_commands(registry, std::move(options));
}

void ShelfFixture::TearDown()
{
    // The account id is set through a free function and not held by the fixture, so it has to be
    // cleared here or "reader" could stay active after the test.
    set_active_account_id(std::nullopt);
}

std::filesystem::path ShelfFixture::app_data() const
{
    return *resolve_app_data_dir(app.paths());
}
std::filesystem::path ShelfFixture::books() const
{
    return *books_dir(app.paths());
}
std::filesystem::path ShelfFixture::skins() const
{
    return *account_data_dir(app.paths()) / "reading-skins";
}

std::vector<std::string> ShelfFixture::names_in(std::filesystem::path const& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code overload a missing folder yields an end iterator instead of an
    // exception, so the loop does not run.
    for (auto const& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets a test compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

Json ShelfFixture::import(std::filesystem::path const& path)
{
    return call("reading_import", { { "path", path.string() } });
}

void ShelfFixture::insert_book(std::string const& id, std::string const& path,
    std::vector<std::pair<std::string, std::string>> const& chapters, std::string const& author)
{
    auto connection = raw();
    ASSERT_TRUE(connection.execute(
        "INSERT INTO book (id, title, author, format, path, chars, created_at) VALUES (?1, ?2, ?3, 'txt', ?4, 0, 1000)",
        id, "旧书 " + id, author, path));
    std::int64_t idx = 0;
    for (auto const& [title, text] : chapters) {
        ASSERT_TRUE(connection.execute(
            "INSERT INTO book_chapter (book_id, idx, title, chars, text) VALUES (?1, ?2, ?3, ?4, ?5)", id, idx++, title,
            static_cast<std::int64_t>(text.size()), text));
    }
}

std::int64_t ShelfFixture::book_int(std::string const& id, std::string const& column) const
{
    // The column name is formatted into the SQL because a parameter can bind a value but not an
    // identifier. The row must exist.
    return *raw().query_row(
        fmt::format("SELECT {} FROM book WHERE id = ?1", column), [](Statement& row) { return row.column_int64(0); },
        id);
}

std::string ShelfFixture::book_text(std::string const& id, std::string const& column) const
{
    return *raw().query_row(
        fmt::format("SELECT {} FROM book WHERE id = ?1", column), [](Statement& row) { return row.column_text(0); },
        id);
}

std::string ShelfFixture::chaptered_text(int chapters, int body_chars)
{
    std::string text;
    // Neighbouring chapters get different letters: chapter 1 is all 'b', chapter 25 all 'z',
    // chapter 26 all 'a'.
    for (int at = 1; at <= chapters; ++at)
        text += fmt::format("第{}章\n{}\n", at, std::string(static_cast<std::size_t>(body_chars), 'a' + at % 26));
    return text;
}

std::string error_code(std::string_view error)
{
    if (error.empty() || error.front() != '\x01')
        return {};
    // In "\x01reading.unsupported|pdf\x01..." the bar is at 20, so 19 characters from position 1
    // are the code. With no closing mark, end is npos and substr takes the rest.
    auto end = error.find_first_of("|\x01", 1);
    return std::string(error.substr(1, end - 1));
}

std::string make_epub(std::string const& title, std::string const& creator, std::vector<EpubPage> const& pages)
{
    std::string metadata = "<dc:title>" + title + "</dc:title>";
    if (!creator.empty())
        metadata += "<dc:creator>" + creator + "</dc:creator>";
    std::string manifest;
    std::string spine;
    ZipWriter writer;
    // The EPUB container format wants this entry first and uncompressed.
    EXPECT_TRUE(writer.add("mimetype", "application/epub+zip", ZipMethod::Stored));
    EXPECT_TRUE(writer.add("META-INF/container.xml",
        R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
        R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
        R"(</rootfiles></container>)"));
    // One id ties the parts together: page 0 is manifest item p0, spine reference p0 and entry
    // OEBPS/p0.xhtml, whose href is relative to content.opf. Titles and bodies go in unescaped, so
    // they may carry markup.
    for (std::size_t at = 0; at < pages.size(); ++at) {
        auto id = fmt::format("p{}", at);
        manifest += fmt::format(R"(<item id="{}" href="{}.xhtml" media-type="application/xhtml+xml"/>)", id, id);
        spine += fmt::format(R"(<itemref idref="{}"/>)", id);
        EXPECT_TRUE(writer.add(fmt::format("OEBPS/{}.xhtml", id),
            fmt::format(R"(<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml">)"
                        R"(<body><h1>{}</h1><p>{}</p></body></html>)",
                pages[at].title, pages[at].body)));
    }
    // Written after the loop, which fills the manifest and spine.
    EXPECT_TRUE(writer.add("OEBPS/content.opf",
        R"(<?xml version="1.0" encoding="utf-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">)"
        R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)"
            + metadata + "</metadata><manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>"));
    return *writer.finish();
}

} // namespace Quill::Testing
