/*
 * Registers the commands of the reading feature and does the work behind those for books,
 * chapters, places and quotes. Each of these handlers goes through run_reading_task, which checks
 * that the database may be used, runs the work and turns an abnormal end into the command's own
 * error. The work functions get a ReadingTask and open their connections from it. A command that
 * marks its data for sync opens a SyncWriteScope before the write and calls mark_sync_dirty only
 * after the write has succeeded. Imports read, copy and parse the file before they touch the
 * book's rows, so a file that cannot be read or parsed leaves the database as it was.
 */
#include "reading/Commands.h"

#include "commands_decl/Gates.h"
#include "common/Error.h"
#include "common/Files.h"
#include "common/SyncDirty.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "data_scope/DataScope.h"
#include "data_scope/SyncLog.h"
#include "lib/Runtime.h"
#include "reading/BookStore.h"
#include "reading/QuoteStore.h"
#include "reading/Shelf.h"
#include "reading/TextBook.h"
#include "reading/TtsCommands.h"
#include "reading/TtsWorker.h"
#include "storage/MailState.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>

namespace Quill {

namespace {

// The code and phrase a command answers when its blocking task ends abnormally.
struct TaskFailure {
    std::string_view code;
    // Put in front of the failure's own text, which is why the phrases below end in a colon.
    std::string_view phrase;
};

constexpr TaskFailure IMPORT_TASK { "reading.import_task", "导入失败：" };
// Commands may share a code and differ only in the phrase. Re-indexing answers under the import
// code, and locating a book uses IMPORT_TASK itself.
constexpr TaskFailure REINDEX_TASK { "reading.import_task", "重新分章失败：" };
constexpr TaskFailure LIST_TASK { "reading.list_task", "读取书架失败：" };
constexpr TaskFailure RENAME_TASK { "reading.rename_task", "改名失败：" };
constexpr TaskFailure DELETE_TASK { "reading.delete_task", "删除失败：" };
constexpr TaskFailure SKIN_SET_TASK { "reading.skin_task", "设置背景失败：" };
constexpr TaskFailure SKIN_CLEAR_TASK { "reading.skin_task", "清除背景失败：" };
constexpr TaskFailure READ_TASK { "reading.read_task", "读取正文失败：" };
constexpr TaskFailure PROGRESS_TASK { "reading.progress_task", "保存进度失败：" };
constexpr TaskFailure QUOTE_TASK { "reading.quote_task", "保存摘录失败：" };
constexpr TaskFailure QUOTE_UPDATE_TASK { "reading.quote_task", "改摘录失败：" };

// A book of at least this many code points stored as one chapter is split on its first listing.
constexpr std::int64_t RESPLIT_MIN_CHARS = 80'000;

// What one command's blocking work has at hand: the folders, the database and the clock.
class ReadingTask {
public:
    ReadingTask(Platform::PathResolver const& paths, DbHandleRef handle, ReadingCommandOptions const& options)
        : m_paths(paths)
        , m_handle(std::move(handle))
        , m_options(options)
    {
    }

    Platform::PathResolver const& paths() const { return m_paths; }
    DbResult<Connection> open() const { return open_db(*m_handle, OPEN_READ_WRITE, true); }
    // The database file the task writes, for the pending-push marker.
    std::string database() const { return m_handle->path(); }
    // A clock given in the options takes precedence, so the times written to the rows can be
    // controlled from outside; otherwise the system's time is used.
    std::int64_t now() const { return m_options.clock ? m_options.clock() : now_ms(); }
    void log(std::string_view line) const { mail_sync_log_append(m_paths, line); }

private:
    // The paths and options are held by reference, so a task must not outlive the call that made
    // it. Only the database handle is kept by value.
    Platform::PathResolver const& m_paths;
    DbHandleRef m_handle;
    ReadingCommandOptions const& m_options;
};

using Options = std::shared_ptr<ReadingCommandOptions const>;

// The gate, then the work in the blocking pool. The gate's refusal and the work's own errors are answered
// unchanged; an abnormal end of the task is answered with the command's task code.
template<typename Work>
auto run_reading_task(App& app, Options const& options, TaskFailure failure, Work work)
    -> ErrorOr<typename std::invoke_result_t<Work&, ReadingTask&>::value_type>
{
    using Value = typename std::invoke_result_t<Work&, ReadingTask&>::value_type;
    // Both refusals come before any work starts: without the state there is no database to ask
    // about, and require_signed_in_db then decides whether it may be used.
    auto state = app.state<MailState>();
    if (!state)
        return std::unexpected(Error::message(DB_NOT_INITIALISED));
    auto handle = require_signed_in_db(*state);
    if (!handle)
        return std::unexpected(Error::message(handle.error()));
    ReadingTask task(app.paths(), *handle, *options);
    // The body refers to locals of this function, the task included, so it has to finish before
    // the function returns.
    auto body = [&]() -> ErrorOr<Value> {
        // The probe runs inside the task, not before it, so an abnormal end it causes is answered
        // in the same way as one in the work itself.
        if (options->task_probe)
            options->task_probe();
        return work(task);
    };
    return Runtime::block_on_if_task(body,
        [&](std::string text) { return Error::message(ui_error_wrap(failure.code, { text }, failure.phrase, text)); });
}

Error book_missing(std::string_view book_id)
{
    return Error::message(book_missing_error(book_id));
}

std::filesystem::path trimmed_path(std::string_view text)
{
    return std::string(trim_white_space(text));
}

// Only a file directly in the books folder is the shelf's own; anything else is the user's.
bool in_books_folder(std::filesystem::path const& file, std::filesystem::path const& folder)
{
    // The parent must be the books folder itself: "books/a.txt" is the shelf's own,
    // "books/old/a.txt" is not. A bare file name has no parent and is not either. Renaming and
    // deleting files depend on this test.
    return file.has_parent_path() && paths_equal(file.parent_path(), folder);
}

// The live book's paths on a connection of their own, or "reading.book_missing".
ErrorOr<BookPaths> require_live_book_paths(ReadingTask const& task, std::string_view book_id)
{
    // The connection ends with this function, so the book can still be deleted before the caller
    // writes. delete_book therefore looks at the result of its own update again.
    auto connection = TRY(task.open());
    auto paths = TRY(load_live_book_paths(connection, book_id));
    if (!paths)
        return std::unexpected(book_missing(book_id));
    return std::move(*paths);
}

// --- import, re-index, locate ---

ErrorOr<ImportResult> import_book(ReadingTask const& task, std::string_view path_argument)
{
    auto picked = trimmed_path(path_argument);
    auto bytes = TRY(read_picked_file(picked, book_file_limit(picked), picked));
    // The digest is taken from the content, so the same book picked under another name or from
    // another folder is recognised.
    auto digest = content_digest(bytes);
    {
        // The block closes this connection before the copying and parsing below, which can take
        // long. A book already on the shelf is answered from its row, with nothing written and
        // nothing marked for sync.
        auto connection = TRY(task.open());
        if (auto existing = TRY(find_live_book_by_digest(connection, digest)))
            return std::move(*existing);
    }
    // The shelf copy is made before the row, so a new row names a file that is already there. The
    // digest is given away here; later code takes it from `copy`.
    auto copy = TRY(book_copy_to_shelf(task.paths(), picked, bytes, std::move(digest)));
    // The parse works on the bytes already in memory and takes them over, so they cannot be used
    // after this line.
    auto parsed = TRY(import_book_bytes(std::move(bytes), copy.path, picked));
    SyncWriteScope sync_write(task.database());
    auto connection = TRY(task.open());
    // The title and author are copied into the new row here; the title is moved into the answer
    // only after the insert.
    NewBook book { parsed.title, parsed.author, copy.format, copy.path, path_text(picked), copy.digest };
    ImportResult result;
    result.id = TRY(insert_book_with_chapters(connection, book, parsed.chapters, task.now()));
    mark_sync_dirty();
    result.title = std::move(parsed.title);
    result.chapters = static_cast<std::int64_t>(parsed.chapters.size());
    result.chars = chapters_total_chars(parsed.chapters);
    return result;
}

ErrorOr<std::vector<ChapterEntry>> reindex_book(ReadingTask const& task, std::string_view book_id)
{
    auto paths = TRY(require_live_book_paths(task, book_id));
    SyncWriteScope sync_write(task.database());
    auto folder = TRY(books_dir(task.paths()));
    std::filesystem::path current(paths.path);
    std::filesystem::path file = current;
    // `file` is what gets read and `naming` is the path the parser is given beside it. The source
    // path is preferred, as a shelf copy is named by its digest and not by the name the user's
    // file had.
    std::filesystem::path naming = paths.source_path.empty() ? current : std::filesystem::path(paths.source_path);
    if (!in_books_folder(current, folder)) {
        // A book from before shelf copies: give it one first.
        auto bytes = TRY(read_picked_file(current, book_file_limit(current), current));
        // The copy is named by its content with the old extension kept, so equal files end up
        // under the same name.
        file = folder / fmt::format("{}.{}", content_digest(bytes), book_file_extension(current));
        if (auto written = write_content_copy(task.paths(), file, bytes); !written)
            return std::unexpected(Error::message(shelf_copy_error(written.error())));
        auto connection = TRY(task.open());
        // The old path becomes the source path, so where the book came from stays known. This is
        // written before the parse: if that fails, the book already points at its shelf copy and
        // keeps its old chapters.
        TRY(update_book_paths(connection, book_id, path_text(file), paths.path));
        naming = current;
    }
    // The parse has to succeed before any chapter is replaced; on an error the function returns
    // with the old chapter rows still in place.
    auto parsed = TRY(import_book_file(file, naming));
    auto connection = TRY(task.open());
    TRY(replace_book_chapters(connection, book_id, parsed.chapters));
    // Title and author are written in a statement of their own after the chapters. Both calls
    // raise the book's rev, so one re-index raises it by 2, or by 3 when the path was changed as
    // well.
    TRY(update_parsed_title_and_author(connection, book_id, parsed.title, parsed.author));
    mark_sync_dirty();
    return list_book_chapters(connection, book_id);
}

ErrorOr<ImportResult> locate_book(ReadingTask const& task, std::string_view book_id, std::string_view path_argument)
{
    auto picked = trimmed_path(path_argument);
    auto bytes = TRY(read_picked_file(picked, book_file_limit(picked), picked));
    auto copy = TRY(book_copy_to_shelf(task.paths(), picked, bytes));
    auto parsed = TRY(import_book_bytes(std::move(bytes), copy.path, picked));
    SyncWriteScope sync_write(task.database());
    auto connection = TRY(task.open());
    // The title is loaded for the answer, because relocating keeps the book's title whatever the
    // new file calls itself.
    auto title = TRY(load_live_book_title(connection, book_id));
    if (!title)
        return std::unexpected(book_missing(book_id));
    // Title and author are left blank since relocate_book does not read them.
    NewBook file { {}, {}, copy.format, copy.path, path_text(picked), copy.digest };
    // The book was live a moment ago but may have been deleted since. relocate_book checks again
    // inside its transaction and answers false without having changed anything.
    if (!TRY(relocate_book(connection, book_id, file, parsed.chapters)))
        return std::unexpected(book_missing(book_id));
    mark_sync_dirty();
    return ImportResult { std::string(book_id), std::move(*title), static_cast<std::int64_t>(parsed.chapters.size()),
        chapters_total_chars(parsed.chapters) };
}

// --- the shelf ---

ErrorOr<JsonText> list_books(ReadingTask const& task)
{
    auto connection = TRY(task.open());
    auto shelf = TRY(list_shelf_json(connection));
    // The usual way out: each book with a file has text in its first chapter, and the listing
    // needs no further search and no write.
    if (!shelf.may_need_text)
        return std::move(shelf.json);
    SyncWriteScope sync_write(task.database());
    bool refilled = false;
    for (auto const& [id, path] : TRY(books_needing_text(connection))) {
        // A file that is not on this device or cannot be parsed is no error for the listing. The
        // book is skipped and tried again the next time the shelf is listed.
        auto parsed = import_book_file(path, path);
        if (!parsed || parsed->chapters.empty())
            continue;
        // A failed write, unlike a failed parse, ends the command. Books restored before it keep
        // their text, as each is stored in its own transaction.
        TRY(store_parsed_chapters(connection, id, parsed->chapters));
        refilled = true;
    }
    if (!refilled)
        return std::move(shelf.json);
    // The restored books' totals changed.
    mark_sync_dirty();
    // The first answer was written before the refill and still holds the old totals, so the shelf
    // is read a second time.
    return std::move(TRY(list_shelf_json(connection)).json);
}

ErrorOr<std::string> rename_book(ReadingTask const& task, std::string_view book_id, std::string_view title_argument)
{
    auto title = trim_white_space(title_argument);
    if (title.empty())
        return std::unexpected(Error::message(ui_error_string("reading.rename_empty", {}, "书名不能是空的。")));
    // The limit counts code points, not bytes: 80 Chinese characters pass although they take 240
    // bytes, and 81 are refused. White space around the title has been trimmed and does not count.
    if (scalar_count(title) > 80)
        return std::unexpected(
            Error::message(ui_error_string("reading.rename_long", {}, "书名太长了（最多 80 个字）。")));
    auto paths = TRY(require_live_book_paths(task, book_id));
    std::string digest;
    {
        auto connection = TRY(task.open());
        digest = TRY(load_book_digest(connection, book_id));
    }
    auto folder = TRY(books_dir(task.paths()));
    std::filesystem::path current(paths.path);
    // Starts as the old path and changes only when the file has really been moved, so the row and
    // the answer name the place where the file is.
    auto answer = paths.path;
    // Only the shelf's own copy is renamed: a book from before shelf copies names the user's own file.
    if (in_books_folder(current, folder)) {
        auto target = renamed_book_path(current, digest, title);
        struct stat status { };
        // There is nothing to move when the target is the current name, and only an existing
        // regular file is moved. A book whose file is not on this device can still get its new
        // title.
        bool movable
            = !paths_equal(target, current) && ::stat(current.c_str(), &status) == 0 && S_ISREG(status.st_mode);
        // Never replacing: a file that appears at the target meanwhile is never overwritten. Both names are walked
        // from the data root without following a link.
        auto from = data_root_path(task.paths(), current);
        auto to = data_root_path(task.paths(), target);
        // A rename that does not go through is not reported. The book then gets its new title and
        // keeps its old path.
        if (movable && from && to && confined_rename(*from, *to))
            answer = path_text(target);
    }
    SyncWriteScope sync_write(task.database());
    auto connection = TRY(task.open());
    // The path is written only if it changed, and in the same statement as the title, so no reader
    // sees one without the other.
    if (answer != paths.path)
        TRY(update_book_title_and_path(connection, book_id, title, answer));
    else
        TRY(update_book_title(connection, book_id, title));
    mark_sync_dirty();
    return answer;
}

ErrorOr<void> delete_book(ReadingTask const& task, std::string_view book_id)
{
    auto paths = TRY(require_live_book_paths(task, book_id));
    auto folder = TRY(books_dir(task.paths()));
    auto connection = TRY(task.open());
    std::filesystem::path current(paths.path);
    // Shelf copies are shared by content: another live book may read the same file.
    if (in_books_folder(current, folder) && !TRY(book_path_used_by_other_live_book(connection, book_id, paths.path))) {
        // The result of the removal is ignored on purpose of the deletion going on: a file that is
        // already gone must not keep the book on the shelf. A file outside the books folder does
        // not get here and stays with the user.
        if (auto target = data_root_path(task.paths(), current))
            (void)confined_remove_file(*target);
    }
    SyncWriteScope sync_write(task.database());
    // False means that the book was deleted between the first lookup and this write; the caller is
    // told that it is missing.
    if (!TRY(soft_delete_book(connection, book_id, task.now())))
        return std::unexpected(book_missing(book_id));
    mark_sync_dirty();
    return {};
}

ErrorOr<std::string> set_skin(ReadingTask const& task, std::string_view book_id, std::string_view path)
{
    // A value that starts with "builtin:" is stored as it is. Anything else is taken as an image
    // path, and what copy_skin_image answers is stored in its place. The answer is the stored
    // value, which can therefore differ from the path passed in.
    std::string value = path.starts_with("builtin:") ? std::string(path) : TRY(copy_skin_image(task.paths(), path));
    auto connection = TRY(task.open());
    TRY(set_book_skin(connection, book_id, value));
    return value;
}

// --- chapters and positions ---

// Splits a book stored as one long chapter and moves its saved place onto the new chapters. False when there was
// nothing to split.
ErrorOr<bool> resplit_single_chapter(Connection const& connection, std::string_view book_id)
{
    // Only chapter 0 is read. list_chapters calls this for books with a single chapter, so that is
    // the whole text.
    auto text = TRY(load_chapter_text(connection, book_id, 0));
    if (!text)
        return false;
    auto chapters = split_text_chapters(*text);
    // With fewer than two parts the book stays as it is and nothing is written. It still meets the
    // size test, so the split is tried again at the next listing.
    if (chapters.size() < 2)
        return false;
    // The place must be read before the chapters are replaced, because its offset counts from the
    // start of the undivided text. An error, such as a book that was never opened, only means that
    // there is no place to move.
    auto place = load_reading_position(connection, book_id);
    auto total = TRY(replace_book_chapters(connection, book_id, chapters));
    if (place) {
        auto moved = remap_reading_position(*place, chapters, total);
        // The place is updated directly and not through save_reading_position: updated_at stays as
        // it was, so a split does not move the book up the shelf as if it had been read.
        TRY(connection.execute(
            "UPDATE reading_progress SET chapter = ?2, char_off = ?3, percent = ?4 WHERE book_id = ?1", book_id,
            moved.chapter, moved.char_off, moved.percent));
    }
    return true;
}

ErrorOr<std::vector<ChapterEntry>> list_chapters(ReadingTask const& task, std::string_view book_id)
{
    auto connection = TRY(task.open());
    // The result is kept and not unwrapped: a failure here is logged below, and the listing at the
    // end gets another chance.
    auto entries = list_book_chapters(connection, book_id);
    ErrorOr<bool> split = false;
    // Empty unless a split is tried, so that merely listing chapters opens no sync write. It is
    // declared out here so that it lasts past the split until the change has been marked.
    std::optional<SyncWriteScope> sync_write;
    if (!entries) {
        split = std::unexpected(entries.error());
    } else if (entries->size() == 1 && entries->front().chars >= RESPLIT_MIN_CHARS) {
        // A single chapter of 80,000 code points is tried, one of 79,999 is left alone. The stored
        // count decides, so the text is not read for this test.
        sync_write.emplace(task.database());
        split = resplit_single_chapter(connection, book_id);
    }
    if (!split) {
        // A failed split does not fail the command. The reader still gets the chapters that are
        // stored.
        task.log(fmt::format("[reading] 重新分章失败：{}", split.error().to_string()));
    } else if (*split) {
        mark_sync_dirty();
        task.log("[reading] 已把整本一章补切成章节树");
    }
    // Read again because a split has replaced the rows. If the database itself fails, this call
    // returns the error.
    return list_book_chapters(connection, book_id);
}

// The text as the JSON string the interface receives: a chapter of a large book is written out once.
ErrorOr<JsonText> text_answer(ErrorOr<std::string> text)
{
    JsonText json;
    TRY(append_json_text(json.text, TRY(std::move(text))));
    return json;
}

ErrorOr<std::string> chapter_text(Connection const& connection, std::string_view book_id, std::int64_t idx)
{
    // A negative index reads chapter 0. The requested index is kept apart for the error message.
    auto row = std::max<std::int64_t>(idx, 0);
    // Three outcomes matter: a text is answered at once, an empty text goes on to the file, and a
    // missing row goes on only if no chapter of the book has text.
    auto stored = TRY(load_chapter_text(connection, book_id, row));
    if (stored && !stored->empty())
        return std::move(*stored);
    // Only a text that was never stored comes back from the file. A stale index on a book with text is answered
    // as missing: re-parsing would undo a re-split and move positions and quotes onto other chapters.
    if (!stored && TRY(book_has_chapter_text(connection, book_id)))
        return chapter_text_or_missing(std::nullopt, idx);
    // A deleted book has no live path and is answered as missing here, before its file is looked
    // at.
    auto path = TRY(load_live_book_path(connection, book_id));
    if (!path)
        return std::unexpected(book_missing(book_id));
    if (trim_white_space(*path).empty())
        return std::unexpected(
            Error::message(ui_error_string("reading.no_text", {}, "这本书的正文还没有同步到这台设备。")));
    auto parsed = TRY(import_book_file(*path, *path));
    // All chapters are stored, not just the one asked for, so the next chapter comes from its row
    // and the file is not parsed again.
    TRY(store_parsed_chapters(connection, book_id, parsed.chapters));
    std::optional<std::string> text;
    // The fresh parse may have fewer chapters than the request assumed. With 12 chapters, index 11
    // is the last that gives a text; index 12 leaves `text` unset and is answered as missing.
    if (row < static_cast<std::int64_t>(parsed.chapters.size()))
        text = std::move(parsed.chapters[static_cast<std::size_t>(row)].text);
    return chapter_text_or_missing(std::move(text), idx);
}

// A stored text, the common case, is written as the answer straight from its row; only a missing or empty one
// takes the way through the file.
ErrorOr<JsonText> chapter_text_answer(ReadingTask const& task, std::string_view book_id, std::int64_t idx)
{
    auto connection = TRY(task.open());
    // The index is raised to 0 just as in chapter_text, so both ways look at the same row.
    if (auto stored = TRY(load_stored_chapter_json(connection, book_id, std::max<std::int64_t>(idx, 0))))
        return std::move(*stored);
    return text_answer(chapter_text(connection, book_id, idx));
}

ErrorOr<void> save_progress(
    ReadingTask const& task, std::string_view book_id, std::int64_t chapter, std::int64_t char_off, double percent)
{
    // Written so that a value that is not a number fails the comparison and becomes 0. Otherwise
    // 1.3 becomes 1, -0.2 becomes 0 and 0.4 stays. The chapter and offset are stored unchanged.
    percent = percent >= 0 ? std::min(percent, 1.0) : 0.0;
    SyncWriteScope sync_write(task.database());
    auto connection = TRY(task.open());
    TRY(save_reading_position(connection, book_id, chapter, char_off, percent, task.now()));
    mark_sync_dirty();
    return {};
}

void register_book_commands(CommandRegistry& registry, Options const& options)
{
    // The handler holds its own share of the options, as it runs long after registration. The
    // inner function refers to the handler's arguments, which live until run_reading_task returns.
    // The same pattern is used by the handlers below.
    registry.add_async("reading_import", { "path" }, [options](std::string path, App& app) {
        return run_reading_task(app, options, IMPORT_TASK, [&](ReadingTask& task) { return import_book(task, path); });
    });
    registry.add_async("reading_reindex", { "bookId" }, [options](std::string book_id, App& app) {
        return run_reading_task(
            app, options, REINDEX_TASK, [&](ReadingTask& task) { return reindex_book(task, book_id); });
    });
    registry.add_async(
        "reading_book_locate", { "bookId", "path" }, [options](std::string book_id, std::string path, App& app) {
            return run_reading_task(
                app, options, IMPORT_TASK, [&](ReadingTask& task) { return locate_book(task, book_id, path); });
        });
    registry.add_async("reading_books", {}, [options](App& app) {
        return run_reading_task(app, options, LIST_TASK, [&](ReadingTask& task) { return list_books(task); });
    });
    registry.add_async(
        "reading_book_rename", { "bookId", "title" }, [options](std::string book_id, std::string title, App& app) {
            return run_reading_task(
                app, options, RENAME_TASK, [&](ReadingTask& task) { return rename_book(task, book_id, title); });
        });
    registry.add_async("reading_book_delete", { "bookId" }, [options](std::string book_id, App& app) {
        return run_reading_task(
            app, options, DELETE_TASK, [&](ReadingTask& task) { return delete_book(task, book_id); });
    });
    registry.add_async(
        "reading_skin_set", { "bookId", "path" }, [options](std::string book_id, std::string path, App& app) {
            return run_reading_task(
                app, options, SKIN_SET_TASK, [&](ReadingTask& task) { return set_skin(task, book_id, path); });
        });
    registry.add_async("reading_skin_clear", { "bookId" }, [options](std::string book_id, App& app) {
        // The result type is spelled out because run_reading_task derives its own from it, and a
        // bare TRY inside would leave the two kinds of error to be reconciled.
        return run_reading_task(app, options, SKIN_CLEAR_TASK, [&](ReadingTask& task) -> ErrorOr<void> {
            auto connection = TRY(task.open());
            TRY(set_book_skin(connection, book_id, ""));
            return {};
        });
    });
}

void register_chapter_commands(CommandRegistry& registry, Options const& options)
{
    registry.add_async("reading_chapters", { "bookId" }, [options](std::string book_id, App& app) {
        return run_reading_task(
            app, options, LIST_TASK, [&](ReadingTask& task) { return list_chapters(task, book_id); });
    });
    registry.add_async(
        "reading_chapter_text", { "bookId", "idx" }, [options](std::string book_id, std::int64_t idx, App& app) {
            return run_reading_task(
                app, options, READ_TASK, [&](ReadingTask& task) { return chapter_text_answer(task, book_id, idx); });
        });
    registry.add_async("reading_progress_save", { "bookId", "chapter", "charOff", "percent" },
        [options](std::string book_id, std::int64_t chapter, std::int64_t char_off, double percent, App& app) {
            return run_reading_task(app, options, PROGRESS_TASK,
                [&](ReadingTask& task) { return save_progress(task, book_id, chapter, char_off, percent); });
        });
}

void register_quote_commands(CommandRegistry& registry, Options const& options)
{
    // The book id is optional here, unlike in the chapter commands, and is passed on to
    // list_quotes as it came. Reading quotes opens no sync write.
    registry.add_async("reading_quotes", { "bookId" }, [options](std::optional<std::string> book_id, App& app) {
        return run_reading_task(app, options, QUOTE_TASK, [&](ReadingTask& task) -> ErrorOr<std::vector<QuoteView>> {
            auto connection = TRY(task.open());
            return list_quotes(connection, book_id);
        });
    });
    registry.add_async("reading_quote_save", { "bookId", "chapter", "charStart", "charEnd", "text", "note", "color" },
        [options](std::string book_id, std::int64_t chapter, std::int64_t char_start, std::int64_t char_end,
            std::string text, std::string note, std::string color, App& app) {
            return run_reading_task(app, options, QUOTE_TASK, [&](ReadingTask& task) -> ErrorOr<std::string> {
                SyncWriteScope sync_write(task.database());
                auto connection = TRY(task.open());
                NewQuote quote { book_id, chapter, char_start, char_end, text, note, color };
                // The new id is the command's answer. A failed insert returns from here, so
                // nothing is marked for sync.
                auto id = TRY(insert_quote(connection, quote, task.now()));
                mark_sync_dirty();
                return id;
            });
        });
    registry.add_async("reading_quote_update", { "id", "note", "color" },
        [options](std::string id, std::string note, std::string color, App& app) {
            return run_reading_task(app, options, QUOTE_UPDATE_TASK, [&](ReadingTask& task) -> ErrorOr<void> {
                SyncWriteScope sync_write(task.database());
                auto connection = TRY(task.open());
                // Only the note and colour can be changed; the quoted text and its range are not
                // among the arguments.
                TRY(update_quote(connection, id, note, color));
                mark_sync_dirty();
                return {};
            });
        });
    registry.add_async("reading_quote_delete", { "id" }, [options](std::string id, App& app) {
        return run_reading_task(app, options, QUOTE_TASK, [&](ReadingTask& task) -> ErrorOr<void> {
            SyncWriteScope sync_write(task.database());
            auto connection = TRY(task.open());
            TRY(delete_quote(connection, id, task.now()));
            mark_sync_dirty();
            return {};
        });
    });
}

} // namespace

void register_reading_commands(CommandRegistry& registry, ReadingCommandOptions options)
{
    // The options move into shared ownership because the handlers keep using them after this
    // function has returned. They are const, so commands running at the same time can read them
    // together.
    auto shared = std::make_shared<ReadingCommandOptions const>(std::move(options));
    register_book_commands(registry, shared);
    register_chapter_commands(registry, shared);
    register_quote_commands(registry, shared);
    register_tts_commands(registry, shared);
}

Feature reading_feature()
{
    // The commands are registered here with the default options.
    return { .name = "reading",
        .register_commands = [](CommandRegistry& registry) { register_reading_commands(registry); },
        // The read-aloud worker and its speech helpers end with the application.
        .on_exit = [](App&) { stop_tts_worker(); } };
}

} // namespace Quill
