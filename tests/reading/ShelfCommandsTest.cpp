#include "ShelfFixture.h"

#include "commands_decl/Gates.h"
#include "common/SyncDirty.h"
#include "data_scope/DataScope.h"
#include "reading/BookStore.h"
#include "reading/Shelf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class Shelf : public ShelfFixture {
protected:
    std::string import_text(std::string const& name, std::string const& text)
    {
        write_text(dir / name, text);
        return import(dir / name)["id"].get<std::string>();
    }
};

std::vector<std::string> ids_of(Json const& shelf)
{
    std::vector<std::string> ids;
    for (auto const& book : shelf)
        ids.push_back(book["id"]);
    return ids;
}

} // namespace

TEST_F(Shelf, RefillRestoresEmptyTextsOnceAndSkipsMissingFiles)
{
    write_text(dir / "kept.txt", chaptered_text(3));
    insert_book("refill", (dir / "kept.txt").string(), { { "x", "" } });
    insert_book("gone", (dir / "nowhere.txt").string(), { { "x", "" } });
    insert_book("nopath", "", { { "x", "" } });
    raw().execute("UPDATE book SET rev = 7");

    auto shelf = call("reading_books");
    EXPECT_EQ(shelf.size(), 3u);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_chapter WHERE book_id = 'refill' AND text <> ''"), 3);
    EXPECT_EQ(book_int("refill", "chars"), 90);
    EXPECT_EQ(book_int("refill", "rev"), 7);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_chapter WHERE book_id = 'gone'"), 1);

    // Nothing left that can be refilled: no flag.
    call("reading_books");
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(Shelf, ListIsOrderedByLastReadingOrImport)
{
    clock_ms = 1000;
    auto old_read = import_text("a.txt", "A");
    clock_ms = 2000;
    auto newest_import = import_text("b.txt", "B");
    clock_ms = 500;
    auto never = import_text("c.txt", "C");
    clock_ms = 1500;
    call("reading_progress_save", { { "bookId", old_read }, { "chapter", 0 }, { "charOff", 1 }, { "percent", 0.5 } });
    call("reading_skin_set", { { "bookId", never }, { "path", "builtin:paper" } });

    auto shelf = call("reading_books");
    EXPECT_EQ(ids_of(shelf), (std::vector<std::string> { newest_import, old_read, never }));
    EXPECT_EQ(shelf[1],
        Json({ { "id", old_read }, { "title", "a" }, { "author", "" }, { "format", "txt" }, { "chars", 1 },
            { "createdAt", 1000 }, { "chapter", 0 }, { "charOff", 1 }, { "percent", 0.5 }, { "skinPath", "" } }));
    EXPECT_EQ(shelf[2]["skinPath"], "builtin:paper");
    EXPECT_EQ(shelf[2]["percent"], 0.0);
    EXPECT_FALSE(fs::exists(skins()));
}

TEST_F(Shelf, ShelfAnswerIsItsRecordsWrittenAsJson)
{
    // Awkward texts, equal times (the rows' own order decides), positions stored as integers and as fractions, no
    // position at all, a deleted book.
    insert_book("quote\"s", "/b/1.txt", { { "", "text" } }, "a\\b\x01\t");
    insert_book("书", "/b/2.txt", { { "", "text" } }, "\u2028作者");
    insert_book("none", "/b/3.txt", { { "", "text" } });
    insert_book("gone", "/b/4.txt", { { "", "text" } });
    raw().execute("UPDATE book SET title = 'T\"\n\x7F', skin_path = 'builtin:paper' WHERE id = '书'");
    raw().execute("UPDATE book SET deleted_at = 5 WHERE id = 'gone'");
    raw().execute("INSERT INTO reading_progress (book_id, chapter, char_off, percent, updated_at) "
                  "VALUES ('quote\"s', 3, 9, 1, 1000), ('书', -1, 2, 0.1234567890123, 1000)");
    auto connection = raw();
    auto records = list_shelf(connection);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 3u);
    auto written = list_shelf_json(connection);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->json.text, Json(*records).dump());
    EXPECT_FALSE(written->may_need_text);
    auto answer = bridge.start("reading_books", "{}").get();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.body, written->json.text);

    // A title that is not UTF-8 cannot be answered, in the words of a record that cannot be written.
    raw().execute("UPDATE book SET title = CAST(X'41FF' AS TEXT) WHERE id = 'none'");
    std::string failure;
    try {
        (void)Json(*list_shelf(raw())).dump();
    } catch (nlohmann::json::exception const& error) {
        failure = error.what();
    }
    EXPECT_EQ(refusal("reading_books"), "failed to serialize the answer: " + failure);
}

TEST_F(Shelf, TheRefillHintCoversEveryBookThatNeedsText)
{
    // Only a live book with a file and without text in its first chapter can need its text again.
    struct Case {
        char const* id;
        char const* path;
        std::vector<std::pair<std::string, std::string>> chapters;
        bool hinted;
    };
    for (auto const& c : std::vector<Case> {
             { "text", "/b/x.txt", { { "", "a" } }, false },
             { "later", "/b/x.txt", { { "", "" }, { "", "b" } }, true },
             { "empty", "/b/x.txt", { { "", "" } }, true },
             { "rowless", "/b/x.txt", {}, true },
             { "nofile", "", { { "", "" } }, false },
         }) {
        SCOPED_TRACE(c.id);
        raw().execute_batch("DELETE FROM book; DELETE FROM book_chapter;");
        insert_book(c.id, c.path, c.chapters);
        auto connection = raw();
        EXPECT_EQ(list_shelf_json(connection)->may_need_text, c.hinted);
        if (!c.hinted) {
            EXPECT_TRUE(books_needing_text(connection)->empty());
        }
    }
}

TEST_F(Shelf, TheRefillHintTellsEmptyFromLongTextsWithoutReadingThem)
{
    // The hint reads the size of the first chapter's text: first chapters of 40 KB on overflow pages, one byte,
    // bytes of length 0 (a false alarm, which the exact search clears), and one book among many without text.
    struct Case {
        char const* name;
        std::vector<std::string> first_chapters;
        bool hinted;
        bool needing;
    };
    std::string long_text;
    while (long_text.size() < 40'000)
        long_text += "第一章的正文。\n";
    for (auto const& c : std::vector<Case> {
             { "long texts", { long_text, long_text, long_text }, false, false },
             { "one byte", { "x" }, false, false },
             { "bytes of length 0", { "bytes" }, true, false },
             { "the last without text", { long_text, "x", long_text, "" }, true, true },
             { "the first without text", { "", long_text, "x" }, true, true },
         }) {
        SCOPED_TRACE(c.name);
        raw().execute_batch("DELETE FROM book; DELETE FROM book_chapter;");
        for (std::size_t at = 0; at < c.first_chapters.size(); ++at) {
            auto id = fmt::format("b{}", at);
            insert_book(id, "/b/x.txt", { { "", c.first_chapters[at] } });
            if (c.first_chapters[at] == "bytes")
                raw().execute("UPDATE book_chapter SET text = X'' WHERE book_id = ?1", id);
        }
        auto connection = raw();
        auto shelf = list_shelf_json(connection);
        ASSERT_TRUE(shelf) << shelf.error().to_string();
        EXPECT_EQ(shelf->may_need_text, c.hinted);
        EXPECT_EQ(books_needing_text(connection)->size(), c.needing ? 1u : 0u);
    }
}

TEST_F(Shelf, BooksNeedingTextAreTheBooksWithoutAnyText)
{
    // The search asks sizes, and SQL only where a size says nothing; it must find what the plain question finds,
    // in its order: live books with a file and no chapter whose text is other than ''.
    std::string long_text;
    while (long_text.size() < 40'000)
        long_text += "后来的正文。\n";
    struct Book {
        char const* id;
        char const* path;
        std::vector<std::string> chapters;
    };
    for (auto const& book : std::vector<Book> {
             { "long", "/b/1.txt", { long_text, "" } },
             { "later", "/b/2.txt", { "", "", long_text } },
             { "all empty", "/b/3.txt", { "", "" } },
             { "no chapters", "/b/4.txt", {} },
             { "bytes", "/b/5.txt", { "", "bytes" } },
             { "empty bytes", "/b/6.txt", { "empty bytes" } },
             { "no file", "", { "" } },
             { "deleted", "/b/8.txt", { "" } },
             { "one byte", "/b/9.txt", { "", "x" } },
             { "empty too", "/b/10.txt", { "" } },
         }) {
        std::vector<std::pair<std::string, std::string>> chapters;
        for (auto const& text : book.chapters)
            chapters.emplace_back("", text);
        insert_book(book.id, book.path, chapters);
    }
    raw().execute("UPDATE book_chapter SET text = X'00' WHERE text = 'bytes'");
    raw().execute("UPDATE book_chapter SET text = X'' WHERE text = 'empty bytes'");
    raw().execute("UPDATE book SET deleted_at = 5 WHERE id = 'deleted'");
    auto connection = raw();
    std::vector<std::pair<std::string, std::string>> expected;
    auto plain = connection.prepare(
        "SELECT b.id, b.path FROM book b WHERE b.deleted_at IS NULL AND COALESCE(b.path, '') <> '' "
        "AND NOT EXISTS (SELECT 1 FROM book_chapter c WHERE c.book_id = b.id AND COALESCE(c.text, '') <> '')");
    ASSERT_TRUE(plain);
    while (*plain->step())
        expected.emplace_back(*plain->column_text(0), *plain->column_text(1));
    ASSERT_EQ(expected.size(), 3u);
    auto found = books_needing_text(connection);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, expected);
}

TEST_F(Shelf, RenameTitles)
{
    auto long_title = [](int count) {
        std::string title;
        for (int at = 0; at < count; ++at)
            title += "书";
        return title;
    };
    struct Case {
        std::string title;
        std::string expected_error;
    };
    auto id = import_text("r.txt", "R");
    for (auto const& c : std::vector<Case> {
             { long_title(80), "" },
             { long_title(81), "\x01reading.rename_long\x01书名太长了（最多 80 个字）。" },
             { " \t\u3000 ", "\x01reading.rename_empty\x01书名不能是空的。" },
         }) {
        SCOPED_TRACE(c.title);
        if (c.expected_error.empty()) {
            call("reading_book_rename", { { "bookId", id }, { "title", c.title } });
            EXPECT_EQ(book_text(id, "title"), c.title);
        } else {
            EXPECT_EQ(refusal("reading_book_rename", { { "bookId", id }, { "title", c.title } }), c.expected_error);
        }
    }
    EXPECT_EQ(refusal("reading_book_rename", { { "bookId", "nope" }, { "title", "T" } }),
        "\x01reading.book_missing|nope\x01找不到这本书（可能已被删除）。");
}

TEST_F(Shelf, RenameMovesOnlyTheShelfCopy)
{
    auto digest = std::string("0123456789abcdef");
    auto shelf_file = books() / (digest + ".epub");
    write_text(shelf_file, "x");
    insert_book("in", shelf_file.string(), { { "c", "text" } });
    raw().execute("UPDATE book SET digest = ?1 WHERE id = 'in'", digest);

    auto renamed = call("reading_book_rename", { { "bookId", "in" }, { "title", "  The Long Road: Part One  " } });
    auto expected = books() / "The Long Road Part One-01234567.epub";
    EXPECT_EQ(renamed, expected.string());
    EXPECT_TRUE(fs::exists(expected));
    EXPECT_EQ(book_text("in", "title"), "The Long Road: Part One");
    EXPECT_EQ(book_text("in", "path"), expected.string());
    EXPECT_EQ(book_int("in", "rev"), 2);
    EXPECT_TRUE(take_sync_dirty());

    // The same title again: the file is already where it belongs; only the title is written.
    EXPECT_EQ(
        call("reading_book_rename", { { "bookId", "in" }, { "title", "The Long Road: Part One" } }), expected.string());
    EXPECT_EQ(book_int("in", "rev"), 3);

    // Forbidden characters and dots only: the name is the tag and the extension.
    EXPECT_EQ(call("reading_book_rename", { { "bookId", "in" }, { "title", "..//.." } }),
        (books() / "01234567.epub").string());
    EXPECT_EQ(book_text("in", "title"), "..//..");

    // No digest: the file's own stem is the tag, the extension in lower case.
    write_text(books() / "My Novel.TXT", "y");
    insert_book("nodigest", (books() / "My Novel.TXT").string(), { { "c", "text" } });
    EXPECT_EQ(call("reading_book_rename", { { "bookId", "nodigest" }, { "title", "New" } }),
        (books() / "New-My Novel.txt").string());

    // The file is gone: the title changes, the path stays.
    insert_book("missing", (books() / "missing.txt").string(), { { "c", "text" } });
    EXPECT_EQ(call("reading_book_rename", { { "bookId", "missing" }, { "title", "Other" } }),
        (books() / "missing.txt").string());
    EXPECT_EQ(book_text("missing", "title"), "Other");

    // The user's own file outside the books folder keeps its name.
    write_text(dir / "My Novel.TXT", "z");
    insert_book("outside", (dir / "My Novel.TXT").string(), { { "c", "text" } });
    EXPECT_EQ(
        call("reading_book_rename", { { "bookId", "outside" }, { "title", "New" } }), (dir / "My Novel.TXT").string());
    EXPECT_TRUE(fs::exists(dir / "My Novel.TXT"));
    EXPECT_EQ(book_text("outside", "title"), "New");
}

TEST_F(Shelf, RenameNeverOverwritesAnotherFile)
{
    write_text(books() / "aaaa.txt", "mine");
    write_text(books() / "Taken-aaaa.txt", "someone else's");
    insert_book("b", (books() / "aaaa.txt").string(), { { "c", "text" } });
    EXPECT_EQ(
        call("reading_book_rename", { { "bookId", "b" }, { "title", "Taken" } }), (books() / "aaaa.txt").string());
    EXPECT_EQ(read_text(books() / "Taken-aaaa.txt"), "someone else's");
}

TEST_F(Shelf, DeleteKeepsFilesThatAreNotOnlyThisBooks)
{
    auto id = import_text("shared.txt", "共享的书");
    auto copy = book_text(id, "path");
    // A second live row on the same copy, as two imports at once leave it.
    insert_book("twin", copy, { { "c", "共享的书" } });
    write_text(dir / "own.txt", "own");
    insert_book("outside", (dir / "own.txt").string(), { { "c", "own" } });

    call("reading_book_delete", { { "bookId", id } });
    EXPECT_TRUE(fs::exists(copy));
    call("reading_book_delete", { { "bookId", "outside" } });
    EXPECT_TRUE(fs::exists(dir / "own.txt"));
    call("reading_book_delete", { { "bookId", "twin" } });
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(refusal("reading_book_delete", { { "bookId", "twin" } }),
        "\x01reading.book_missing|twin\x01找不到这本书（可能已被删除）。");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book WHERE deleted_at IS NULL"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_chapter"), 3);
}

TEST_F(Shelf, DeleteTakesQuotesAndPositionWithIt)
{
    auto id = import_text("q.txt", "Q");
    clock_ms = 10;
    auto older = call("reading_quote_save",
        { { "bookId", id }, { "chapter", 0 }, { "charStart", 0 }, { "charEnd", 1 }, { "text", "Q" }, { "note", "" },
            { "color", "yellow" } });
    auto live = call("reading_quote_save",
        { { "bookId", id }, { "chapter", 0 }, { "charStart", 0 }, { "charEnd", 1 }, { "text", "Q" }, { "note", "" },
            { "color", "pink" } });
    call("reading_quote_delete", { { "id", older } });
    call("reading_progress_save", { { "bookId", id }, { "chapter", 0 }, { "charOff", 0 }, { "percent", 0 } });
    take_sync_dirty();

    clock_ms = 99;
    call("reading_book_delete", { { "bookId", id } });
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(book_int(id, "deleted_at"), 99);
    EXPECT_EQ(book_int(id, "rev"), 2);
    auto quote_column = [&](Json const& quote, char const* column) {
        return *raw().query_row(
            fmt::format("SELECT {} FROM quote WHERE id = ?1", column),
            [](Statement& row) { return row.column_int64(0); }, quote.get<std::string>());
    };
    EXPECT_EQ(quote_column(live, "deleted_at"), 99);
    EXPECT_EQ(quote_column(live, "rev"), 2);
    EXPECT_EQ(quote_column(older, "deleted_at"), 10);
    EXPECT_EQ(quote_column(older, "rev"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM reading_progress"), 0);
}

TEST_F(Shelf, Backgrounds)
{
    auto first = import_text("s1.txt", "one");
    auto second = import_text("s2.txt", "two");
    take_sync_dirty();
    fs::create_directories(dir / "p");
    write_text(dir / "p" / "Photo.JPG", "jpeg bytes");
    write_text(dir / "p" / "a.gif", "gif");
    write_text(dir / "p" / "noext", "?");

    EXPECT_EQ(call("reading_skin_set", { { "bookId", first }, { "path", "builtin:paper" } }), "builtin:paper");
    EXPECT_EQ(call("reading_skin_set", { { "bookId", first }, { "path", "builtin:" } }), "builtin:");
    EXPECT_EQ(book_text(first, "skin_path"), "builtin:");

    auto stored = call("reading_skin_set", { { "bookId", first }, { "path", (dir / "p" / "Photo.JPG").string() } });
    auto expected = skins() / (content_digest("jpeg bytes") + ".jpg");
    EXPECT_EQ(stored, expected.string());
    EXPECT_EQ(call("reading_skin_set", { { "bookId", second }, { "path", (dir / "p" / "Photo.JPG").string() } }),
        expected.string());
    EXPECT_EQ(names_in(skins()).size(), 1u);
    EXPECT_EQ(book_text(second, "skin_path"), expected.string());

    EXPECT_EQ(refusal("reading_skin_set", { { "bookId", first }, { "path", (dir / "p" / "a.gif").string() } }),
        "\x01reading.skin_type|gif\x01背景只支持 JPG / PNG / WebP，这个文件是「.gif」。");
    EXPECT_EQ(refusal("reading_skin_set", { { "bookId", first }, { "path", (dir / "p" / "noext").string() } }),
        "\x01reading.skin_type|\x01背景只支持 JPG / PNG / WebP，这个文件是「.」。");
    EXPECT_EQ(
        error_code(refusal("reading_skin_set", { { "bookId", first }, { "path", (dir / "p" / "x.png").string() } })),
        "reading.not_found");

    EXPECT_EQ(call("reading_skin_clear", { { "bookId", first } }), Json());
    EXPECT_EQ(book_text(first, "skin_path"), "");
    EXPECT_TRUE(fs::exists(expected));
    // Backgrounds belong to this machine: no cloud push.
    EXPECT_FALSE(take_sync_dirty());
    // An unknown id changes nothing and is no error.
    EXPECT_EQ(call("reading_skin_set", { { "bookId", "nope" }, { "path", "builtin:x" } }), "builtin:x");
}

TEST_F(Shelf, GuestScopeAndAbnormalTaskEnds)
{
    struct Case {
        char const* command;
        Json arguments;
        char const* code;
        char const* phrase;
    };
    std::vector<Case> cases {
        { "reading_import", { { "path", "/x.txt" } }, "reading.import_task", "导入失败：" },
        { "reading_reindex", { { "bookId", "b" } }, "reading.import_task", "重新分章失败：" },
        { "reading_book_locate", { { "bookId", "b" }, { "path", "/x.txt" } }, "reading.import_task", "导入失败：" },
        { "reading_books", Json::object(), "reading.list_task", "读取书架失败：" },
        { "reading_book_rename", { { "bookId", "b" }, { "title", "T" } }, "reading.rename_task", "改名失败：" },
        { "reading_book_delete", { { "bookId", "b" } }, "reading.delete_task", "删除失败：" },
        { "reading_skin_set", { { "bookId", "b" }, { "path", "builtin:x" } }, "reading.skin_task", "设置背景失败：" },
        { "reading_skin_clear", { { "bookId", "b" } }, "reading.skin_task", "清除背景失败：" },
        { "reading_chapters", { { "bookId", "b" } }, "reading.list_task", "读取书架失败：" },
        { "reading_chapter_text", { { "bookId", "b" }, { "idx", 0 } }, "reading.read_task", "读取正文失败：" },
        { "reading_progress_save", { { "bookId", "b" }, { "chapter", 0 }, { "charOff", 0 }, { "percent", 0 } },
            "reading.progress_task", "保存进度失败：" },
        { "reading_quotes", Json::object(), "reading.quote_task", "保存摘录失败：" },
        { "reading_quote_save",
            { { "bookId", "b" }, { "chapter", 0 }, { "charStart", 0 }, { "charEnd", 0 }, { "text", "" }, { "note", "" },
                { "color", "" } },
            "reading.quote_task", "保存摘录失败：" },
        { "reading_quote_update", { { "id", "q" }, { "note", "" }, { "color", "" } }, "reading.quote_task",
            "改摘录失败：" },
        { "reading_quote_delete", { { "id", "q" } }, "reading.quote_task", "保存摘录失败：" },
    };
    panic_in_task = true;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto error = refusal(c.command, c.arguments);
        EXPECT_EQ(error_code(error), c.code);
        auto text = error.substr(error.rfind('\x01') + 1);
        EXPECT_TRUE(text.starts_with(c.phrase)) << error;
        EXPECT_GT(text.size(), std::string_view(c.phrase).size()) << error;
    }
    panic_in_task = false;
    set_active_account_id(std::nullopt);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(refusal(c.command, c.arguments), NOT_SIGNED_IN);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM quote") + scalar("SELECT COUNT(*) FROM reading_progress"), 0);
}
