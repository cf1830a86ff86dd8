#include "ShelfFixture.h"

#include "common/SyncDirty.h"
#include "reading/Shelf.h"
#include "reading/TextBook.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class ShelfImport : public ShelfFixture { };

} // namespace

TEST_F(ShelfImport, SameContentIsOneBookWhateverItsNameOrExtension)
{
    write_text(dir / "novel.txt", chaptered_text(3));
    auto first = import(dir / "novel.txt");
    EXPECT_EQ(first["chapters"], 3);
    EXPECT_EQ(first["title"], "novel");
    EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(take_sync_dirty());

    fs::copy_file(dir / "novel.txt", dir / "again.md");
    for (auto name : { "novel.txt", "again.md" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(import(dir / name), first);
        EXPECT_FALSE(take_sync_dirty());
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book"), 1);
    EXPECT_EQ(names_in(books()).size(), 1u);

    // A duplicate whose chapter rows are gone still reports one chapter.
    raw().execute("DELETE FROM book_chapter");
    EXPECT_EQ(import(dir / "novel.txt")["chapters"], 1);

    // A deleted book is no duplicate: the same file makes a new book on the same copy.
    call("reading_book_delete", { { "bookId", first["id"] } });
    auto fresh = import(dir / "novel.txt");
    EXPECT_NE(fresh["id"], first["id"]);
    EXPECT_EQ(names_in(books()).size(), 1u);
}

TEST_F(ShelfImport, PlainTextBookRow)
{
    std::string text = "第1章 开端\n春天来了。\n第2章 结尾\n秋天到了。\n";
    write_text(dir / "notes.txt", text);
    // Blanks and a trailing newline around the picked path are not part of it.
    auto answer = call("reading_import", { { "path", "  " + (dir / "notes.txt").string() + "\n" } });
    auto id = answer["id"].get<std::string>();
    auto digest = content_digest(text);
    EXPECT_EQ(answer, Json({ { "id", id }, { "title", "notes" }, { "chapters", 2 }, { "chars", 10 } }));
    EXPECT_EQ(book_text(id, "format"), "txt");
    EXPECT_EQ(book_text(id, "author"), "");
    EXPECT_EQ(book_text(id, "source_path"), (dir / "notes.txt").string());
    EXPECT_EQ(book_text(id, "path"), (books() / (digest + ".txt")).string());
    EXPECT_EQ(book_text(id, "digest"), digest);
    EXPECT_EQ(book_int(id, "rev"), 1);
    EXPECT_EQ(book_int(id, "created_at"), clock_ms);
    EXPECT_EQ(read_text(books() / (digest + ".txt")), text);
    EXPECT_EQ(call("reading_chapters", { { "bookId", id } }),
        Json::parse(R"([{"idx":0,"title":"第1章 开端","chars":5},{"idx":1,"title":"第2章 结尾","chars":5}])"));

    // The user may now remove the picked file: the shelf reads its own copy.
    fs::remove(dir / "notes.txt");
    EXPECT_EQ(call("reading_chapter_text", { { "bookId", id }, { "idx", 1 } }), "秋天到了。");
}

TEST_F(ShelfImport, EpubBookFromTheSharedZipWriter)
{
    write_text(
        dir / "Road.EPUB", make_epub("The Road", "A. Writer", { { "One", "First page." }, { "Two", "Second page." } }));
    auto answer = import(dir / "Road.EPUB");
    auto id = answer["id"].get<std::string>();
    EXPECT_EQ(answer["title"], "The Road");
    EXPECT_EQ(answer["chapters"], 2);
    EXPECT_EQ(book_text(id, "author"), "A. Writer");
    EXPECT_EQ(book_text(id, "format"), "epub");
    EXPECT_TRUE(book_text(id, "path").ends_with(".epub"));
}

TEST_F(ShelfImport, RefusalsBeforeAndAfterTheCopy)
{
    auto const blank = make_epub("Blank", "", {});
    write_text(dir / "blank.epub", blank);
    ASSERT_EQ(mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
    {
        // Sparse: its size says too big, though it holds no data. Refused before a byte is read.
        int fd = ::open((dir / "huge.txt").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MAX_TEXT_BOOK_BYTES + 1)), 0);
        ::close(fd);
    }
    fs::create_directory(dir / "folder.txt");
    struct Case {
        char const* name;
        char const* code;
        char const* detail;
    };
    for (auto const& c : std::vector<Case> {
             { "pipe.txt", "reading.not_found", "不是普通文件" },
             { "huge.txt", "reading.not_found", "文件太大" },
             { "folder.txt", "reading.not_found", "不是普通文件" },
             { "missing.txt", "reading.not_found", "No such file or directory" },
             { "blank.epub", "reading.empty", "" },
         }) {
        SCOPED_TRACE(c.name);
        auto error = refusal("reading_import", { { "path", (dir / c.name).string() } });
        EXPECT_EQ(error_code(error), c.code) << error;
        EXPECT_NE(error.find(c.detail), std::string::npos) << error;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book"), 0);
    // Only the parse refusal came after the copy, and its copy stays.
    EXPECT_EQ(names_in(books()), std::vector<std::string> { content_digest(blank) + ".epub" });
    EXPECT_FALSE(take_sync_dirty());
}

// The file is judged by what was opened: a FIFO exchanged for the book between a check by name and the open would
// have held the worker in open(2) until a writer came.
TEST_F(ShelfImport, AFifoSwappedInAfterTheCheckNeverBlocksTheRead)
{
    auto const book = dir / "book.txt";
    auto const other = dir / "other";
    write_text(book, "第一回");
    ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
    std::atomic<bool> stop { false };
    std::thread swapper([&] {
        while (!stop)
            ::renameat2(AT_FDCWD, book.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    std::atomic<bool> done { false };
    int read = 0;
    int refused = 0;
    // Both outcomes show up within a few thousand tries; the scheduler decides how many, so the reader goes on
    // until it has seen both (or the common patience has passed).
    auto const give_up = std::chrono::steady_clock::now() + PATIENCE;
    std::thread reader([&] {
        for (int attempt = 0;
             (attempt < 3000 || read == 0 || refused == 0) && std::chrono::steady_clock::now() < give_up; ++attempt) {
            auto bytes = read_picked_file(book, MAX_TEXT_BOOK_BYTES, book);
            if (bytes)
                ++read;
            else if (bytes.error().find("不是普通文件") != std::string::npos)
                ++refused;
        }
        done = true;
    });
    auto const deadline = give_up + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool const blocked = !done;
    stop = true;
    swapper.join();
    // A reader held in open(2) is let go by a writer, wherever the FIFO now is.
    for (auto const& path : { book, other }) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    reader.join();
    EXPECT_FALSE(blocked);
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}

TEST_F(ShelfImport, ACopyCutShortLeavesNoShelfFile)
{
    std::string text = chaptered_text(20, 400);
    write_text(dir / "long.txt", text);
    auto folder = books();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The disk "fills" after 1 KiB: the write fails with EFBIG instead of killing the child.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit { 1024, 1024 };
        setrlimit(RLIMIT_FSIZE, &limit);
        auto copied = book_copy_to_shelf(app.paths(), dir / "long.txt", text);
        _exit(copied ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(names_in(folder), std::vector<std::string> {});

    auto id = import(dir / "long.txt")["id"].get<std::string>();
    EXPECT_EQ(read_text(book_text(id, "path")), text);
}

TEST_F(ShelfImport, ReindexMovesAnOldBookOntoTheShelfAndClampsThePosition)
{
    std::vector<std::pair<std::string, std::string>> thirty;
    for (int at = 0; at < 30; ++at)
        thirty.emplace_back("old", "old text");
    write_text(dir / "Old Book.txt", chaptered_text(10));
    insert_book("b1", (dir / "Old Book.txt").string(), thirty, "Kept Author");
    raw().execute("INSERT INTO reading_progress (book_id, chapter, char_off, percent, updated_at) "
                  "VALUES ('b1', 25, 123, 0.8, 5)");

    auto chapters = call("reading_reindex", { { "bookId", "b1" } });
    EXPECT_EQ(chapters.size(), 10u);
    EXPECT_EQ(chapters[9]["title"], "第10章");
    EXPECT_EQ(book_int("b1", "rev"), 4);
    auto digest = content_digest(read_text(dir / "Old Book.txt"));
    EXPECT_EQ(book_text("b1", "path"), (books() / (digest + ".txt")).string());
    EXPECT_EQ(book_text("b1", "source_path"), (dir / "Old Book.txt").string());
    EXPECT_EQ(book_text("b1", "digest"), "");
    EXPECT_EQ(book_text("b1", "title"), "Old Book");
    EXPECT_EQ(book_text("b1", "author"), "Kept Author");
    EXPECT_EQ(scalar("SELECT chapter FROM reading_progress"), 9);
    EXPECT_EQ(scalar("SELECT char_off FROM reading_progress"), 123);
    EXPECT_TRUE(take_sync_dirty());

    // Now on the shelf: a second re-index parses the copy in place and raises rev by two.
    call("reading_reindex", { { "bookId", "b1" } });
    EXPECT_EQ(book_int("b1", "rev"), 6);
    EXPECT_TRUE(fs::exists(dir / "Old Book.txt"));
}

TEST_F(ShelfImport, ReindexOfAnEpubWithoutCreatorKeepsTheAuthor)
{
    write_text(dir / "anon.epub", make_epub("Anon", "", { { "Only", "Text." } }));
    auto id = import(dir / "anon.epub")["id"].get<std::string>();
    raw().execute("UPDATE book SET author = 'Someone' WHERE id = ?1", id);
    call("reading_reindex", { { "bookId", id } });
    EXPECT_EQ(book_text(id, "author"), "Someone");
    EXPECT_EQ(book_text(id, "title"), "Anon");
}

TEST_F(ShelfImport, LocateKeepsTitleAndOffsetAndClampsTheChapter)
{
    write_text(dir / "first.txt", chaptered_text(5));
    auto id = import(dir / "first.txt")["id"].get<std::string>();
    raw().execute("UPDATE book SET title = 'My Title' WHERE id = ?1", id);
    call("reading_progress_save", { { "bookId", id }, { "chapter", 4 }, { "charOff", 17 }, { "percent", 0.9 } });
    take_sync_dirty();

    write_text(dir / "found.md", chaptered_text(2));
    auto answer = call("reading_book_locate", { { "bookId", id }, { "path", (dir / "found.md").string() + " " } });
    EXPECT_EQ(answer, Json({ { "id", id }, { "title", "My Title" }, { "chapters", 2 }, { "chars", 60 } }));
    EXPECT_EQ(book_text(id, "format"), "md");
    EXPECT_EQ(book_text(id, "digest"), content_digest(chaptered_text(2)));
    EXPECT_EQ(book_text(id, "source_path"), (dir / "found.md").string());
    EXPECT_EQ(book_int(id, "rev"), 2);
    EXPECT_EQ(scalar("SELECT chapter FROM reading_progress"), 1);
    EXPECT_EQ(scalar("SELECT char_off FROM reading_progress"), 17);
    EXPECT_TRUE(take_sync_dirty());
}

TEST_F(ShelfImport, DeletedBooksCannotBeReindexedOrLocated)
{
    write_text(dir / "gone.txt", chaptered_text(2));
    auto id = import(dir / "gone.txt")["id"].get<std::string>();
    call("reading_book_delete", { { "bookId", id } });
    auto expected = "\x01reading.book_missing|" + id + "\x01找不到这本书（可能已被删除）。";
    EXPECT_EQ(refusal("reading_reindex", { { "bookId", id } }), expected);
    EXPECT_EQ(refusal("reading_book_locate", { { "bookId", id }, { "path", (dir / "gone.txt").string() } }), expected);
}

TEST_F(ShelfImport, RealFilesFromTheSystemAndTheSeedCorpus)
{
    std::vector<fs::path> files;
    for (auto const& candidate : { "/usr/share/doc/dpkg/spec/triggers.txt", "/usr/share/doc/git/RelNotes/2.10.0.txt" })
        if (fs::is_regular_file(candidate))
            files.emplace_back(candidate);
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(fs::path(QUILL_SOURCE_DIR) / "fuzz/corpus/fuzz_epub", error))
        if (entry.path().extension() == ".epub" || entry.path().extension() == ".txt")
            files.push_back(entry.path());
    ASSERT_FALSE(files.empty());
    for (auto const& file : files) {
        SCOPED_TRACE(file.string());
        auto answer = bridge.call("reading_import", { { "path", file.string() } });
        if (!answer) {
            EXPECT_TRUE(error_code(answer.error()).starts_with("reading.")) << answer.error();
            continue;
        }
        auto id = (*answer)["id"].get<std::string>();
        auto chapters = call("reading_chapters", { { "bookId", id } });
        ASSERT_EQ(chapters.size(), (*answer)["chapters"].get<std::size_t>());
        std::int64_t sum = 0;
        for (auto const& chapter : chapters)
            sum += chapter["chars"].get<std::int64_t>();
        EXPECT_EQ(sum, (*answer)["chars"]);
        EXPECT_EQ(read_text(book_text(id, "path")), read_text(file));
        if (!chapters.empty()) {
            EXPECT_TRUE(call("reading_chapter_text", { { "bookId", id }, { "idx", 0 } }).is_string());
        }
    }
}
