#include "writing/Store.h"

#include "common/Error.h"
#include "common/Unicode.h"
#include "common/Uuid.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill {

namespace {

DbError entry_missing_error()
{
    return Error::message(ui_error_string("writing.entry_missing", {}, "这条设定已经不在资料库里了。"));
}

DbError snapshot_missing_error()
{
    return Error::message(ui_error_string("writing.snapshot_missing", {}, "这一版快照已经不存在了。"));
}

DbError entry_kind_error(std::string_view kind)
{
    std::string kinds;
    for (auto known : ENTRY_KINDS) {
        if (!kinds.empty())
            kinds += " / ";
        kinds.append(known);
    }
    return Error::invalid(ui_error_string(
        "writing.entry_kind", { kind, kinds }, fmt::format("未知的资料类型「{}」，只能是：{}", kind, kinds)));
}

DbResult<bool> book_exists(Connection const& connection, std::int64_t id)
{
    auto found = TRY(connection.query_optional(
        "SELECT id FROM writing_book WHERE id = ?1", [](Statement& row) { return row.column_int64(0); }, id));
    return found.has_value();
}

std::string_view snapshot_kind(std::string_view kind)
{
    if (kind == "auto" || kind == "manual" || kind == "pre-restore")
        return kind;
    return "manual";
}

DbResult<WritingBookRow> book_row_from_row(Statement& row)
{
    WritingBookRow book;
    book.id = TRY(row.column_int64(0));
    book.title = TRY(row.column_text(1));
    book.chars = TRY(row.column_int64(2));
    book.updated_at = TRY(row.column_int64(3));
    return book;
}

DbResult<WritingBook> book_from_row(Statement& row)
{
    WritingBook book;
    book.id = TRY(row.column_int64(0));
    book.title = TRY(row.column_text(1));
    book.body = TRY(row.column_text(2));
    book.outline = TRY(row.column_text(3));
    book.rev = TRY(row.column_int64(4));
    book.created_at = TRY(row.column_int64(5));
    book.updated_at = TRY(row.column_int64(6));
    return book;
}

DbResult<WritingEntry> entry_from_row(Statement& row)
{
    WritingEntry entry;
    entry.id = TRY(row.column_int64(0));
    entry.book_id = TRY(row.column_int64(1));
    entry.kind = TRY(row.column_text(2));
    entry.name = TRY(row.column_text(3));
    entry.role = TRY(row.column_text(4));
    entry.note = TRY(row.column_text(5));
    return entry;
}

DbResult<WritingSnapshotRow> snapshot_row_from_row(Statement& row)
{
    WritingSnapshotRow snapshot;
    snapshot.id = TRY(row.column_int64(0));
    snapshot.book_id = TRY(row.column_int64(1));
    snapshot.title = TRY(row.column_text(2));
    snapshot.chars = TRY(row.column_int64(3));
    snapshot.kind = TRY(row.column_text(4));
    snapshot.created_at = TRY(row.column_int64(5));
    return snapshot;
}

DbResult<WritingSnapshot> snapshot_from_row(Statement& row)
{
    WritingSnapshot snapshot;
    snapshot.id = TRY(row.column_int64(0));
    snapshot.book_id = TRY(row.column_int64(1));
    snapshot.title = TRY(row.column_text(2));
    snapshot.body = TRY(row.column_text(3));
    snapshot.outline = TRY(row.column_text(4));
    snapshot.chars = TRY(row.column_int64(5));
    snapshot.kind = TRY(row.column_text(6));
    snapshot.created_at = TRY(row.column_int64(7));
    return snapshot;
}

} // namespace

void to_json(Json& json, WritingBookRow const& row)
{
    json = Json::object();
    json["id"] = row.id;
    json["title"] = row.title;
    json["chars"] = row.chars;
    json["updatedAt"] = row.updated_at;
}

void to_json(Json& json, WritingBook const& book)
{
    json = Json::object();
    json["id"] = book.id;
    json["title"] = book.title;
    json["body"] = book.body;
    json["outline"] = book.outline;
    json["rev"] = book.rev;
    json["createdAt"] = book.created_at;
    json["updatedAt"] = book.updated_at;
}

void to_json(Json& json, WritingEntry const& entry)
{
    json = Json::object();
    json["id"] = entry.id;
    json["bookId"] = entry.book_id;
    json["kind"] = entry.kind;
    json["name"] = entry.name;
    json["role"] = entry.role;
    json["note"] = entry.note;
}

void to_json(Json& json, WritingSnapshotRow const& row)
{
    json = Json::object();
    json["id"] = row.id;
    json["bookId"] = row.book_id;
    json["title"] = row.title;
    json["chars"] = row.chars;
    json["kind"] = row.kind;
    json["createdAt"] = row.created_at;
}

void to_json(Json& json, WritingSnapshot const& snapshot)
{
    json = Json::object();
    json["id"] = snapshot.id;
    json["bookId"] = snapshot.book_id;
    json["title"] = snapshot.title;
    json["body"] = snapshot.body;
    json["outline"] = snapshot.outline;
    json["chars"] = snapshot.chars;
    json["kind"] = snapshot.kind;
    json["createdAt"] = snapshot.created_at;
}

DbError book_missing_error()
{
    return Error::message(ui_error_string("writing.book_missing", {}, "这本书已经不在书架上了。"));
}

// --- books ---

DbResult<std::vector<WritingBookRow>> list_books(Connection const& connection)
{
    // Only the cached count: no body or outline is read for the shelf.
    return connection.query_all("SELECT id, COALESCE(title,''), COALESCE(chars,0), updated_at FROM writing_book "
                                "ORDER BY updated_at DESC, id DESC",
        book_row_from_row);
}

DbResult<WritingBook> load_book(Connection const& connection, std::int64_t id)
{
    auto book = TRY(connection.query_optional(
        "SELECT id, COALESCE(title,''), COALESCE(body,''), COALESCE(outline,''), rev, created_at, updated_at "
        "FROM writing_book WHERE id = ?1",
        book_from_row, id));
    if (!book)
        return std::unexpected(book_missing_error());
    return std::move(*book);
}

DbResult<SaveResult> save_book(Connection const& connection, std::optional<std::int64_t> id,
    std::optional<std::int64_t> rev, std::string_view title, std::string_view body, std::string_view outline,
    std::int64_t chars, std::int64_t now)
{
    chars = std::max<std::int64_t>(chars, 0);
    if (!id && rev)
        return std::unexpected(Error::invalid(
            ui_error_string("writing.new_with_rev", {}, "新建书不该带版本号：这通常是把 id 和 rev 弄反了")));
    if (id && !rev)
        return std::unexpected(
            Error::invalid(ui_error_string("writing.need_rev", {}, "更新已有的书必须带版本号（rev）")));
    if (!id) {
        TRY(connection.execute("INSERT INTO writing_book (uid, title, body, outline, chars, rev, created_at, "
                               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?6)",
            uuid_v4(), title, body, outline, chars, now));
        return SaveResult { connection.last_insert_rowid(), 1 };
    }
    // The revision check is the update's own condition: a stale save can never overwrite a newer text.
    auto changed = TRY(connection.execute("UPDATE writing_book SET title = ?3, body = ?4, outline = ?5, chars = ?6, "
                                          "updated_at = ?7, rev = rev + 1 WHERE id = ?1 AND rev = ?2",
        *id, *rev, title, body, outline, chars, now));
    if (changed > 0)
        return SaveResult { *id, *rev + 1 };
    auto stored = TRY(connection.query_optional(
        "SELECT rev FROM writing_book WHERE id = ?1", [](Statement& row) { return row.column_int64(0); }, *id));
    if (!stored)
        return std::unexpected(book_missing_error());
    auto given = std::to_string(*rev);
    auto current = std::to_string(*stored);
    return std::unexpected(Error::conflict(ui_error_string("writing.conflict", { given, current },
        fmt::format("这本书已被别处改过（你看到的是第 {} 版，现在是第 {} 版）。请重新打开再保存。", given, current))));
}

DbResult<void> delete_book(Connection const& connection, std::int64_t id)
{
    // One transaction: a failure part-way leaves the book whole, never entries or snapshots without their book.
    auto transaction = TRY(Transaction::begin(connection));
    if (TRY(connection.execute("DELETE FROM writing_book WHERE id = ?1", id)) == 0)
        return std::unexpected(book_missing_error());
    TRY(connection.execute("DELETE FROM writing_entry WHERE book_id = ?1", id));
    TRY(connection.execute("DELETE FROM writing_snapshot WHERE book_id = ?1", id));
    return transaction.commit();
}

// --- reference entries ---

DbResult<std::vector<WritingEntry>> list_entries(Connection const& connection, std::int64_t book_id)
{
    return connection.query_all("SELECT id, book_id, COALESCE(kind,'person'), COALESCE(name,''), COALESCE(role,''), "
                                "COALESCE(note,'') FROM writing_entry WHERE book_id = ?1 ORDER BY kind, sort, id",
        entry_from_row, book_id);
}

DbResult<std::int64_t> save_entry(Connection const& connection, std::optional<std::int64_t> id, std::int64_t book_id,
    std::string_view kind, std::string_view name, std::string_view role, std::string_view note, std::int64_t now)
{
    auto trimmed_name = trim_white_space(name);
    if (trimmed_name.empty())
        return std::unexpected(Error::invalid(ui_error_string("writing.entry_nameless", {}, "这条设定还没有名字。")));
    if (std::find(ENTRY_KINDS.begin(), ENTRY_KINDS.end(), kind) == ENTRY_KINDS.end())
        return std::unexpected(entry_kind_error(kind));

    // The book check and the write in one transaction: no entry outlives a book deleted meanwhile.
    auto transaction = TRY(Transaction::begin(connection));
    if (!TRY(book_exists(connection, book_id)))
        return std::unexpected(book_missing_error());
    std::int64_t saved = 0;
    if (!id) {
        TRY(connection.execute(
            "INSERT INTO writing_entry (uid, book_id, kind, name, role, note, sort, created_at, updated_at) "
            "SELECT ?1, ?2, ?3, ?4, ?5, ?6, COALESCE(MAX(sort), 0) + 1, ?7, ?7 FROM writing_entry "
            "WHERE book_id = ?2 AND kind = ?3",
            uuid_v4(), book_id, kind, trimmed_name, role, note, now));
        saved = connection.last_insert_rowid();
    } else {
        auto changed = TRY(connection.execute("UPDATE writing_entry SET kind = ?3, name = ?4, role = ?5, note = ?6, "
                                              "updated_at = ?7 WHERE id = ?1 AND book_id = ?2",
            *id, book_id, kind, trimmed_name, role, note, now));
        if (changed == 0)
            return std::unexpected(entry_missing_error());
        saved = *id;
    }
    TRY(transaction.commit());
    return saved;
}

DbResult<void> delete_entry(Connection const& connection, std::int64_t id)
{
    if (TRY(connection.execute("DELETE FROM writing_entry WHERE id = ?1", id)) == 0)
        return std::unexpected(entry_missing_error());
    return {};
}

// --- snapshots ---

DbResult<std::vector<WritingSnapshotRow>> list_snapshots(Connection const& connection, std::int64_t book_id)
{
    return connection.query_all("SELECT id, book_id, COALESCE(title,''), COALESCE(chars,0), COALESCE(kind,'auto'), "
                                "created_at FROM writing_snapshot WHERE book_id = ?1 ORDER BY created_at DESC, id DESC",
        snapshot_row_from_row, book_id);
}

DbResult<WritingSnapshot> get_snapshot(Connection const& connection, std::int64_t id)
{
    auto snapshot = TRY(connection.query_optional(
        "SELECT id, book_id, COALESCE(title,''), COALESCE(body,''), COALESCE(outline,''), COALESCE(chars,0), "
        "COALESCE(kind,'auto'), created_at FROM writing_snapshot WHERE id = ?1",
        snapshot_from_row, id));
    if (!snapshot)
        return std::unexpected(snapshot_missing_error());
    return std::move(*snapshot);
}

DbResult<std::optional<WritingSnapshotRow>> save_snapshot(Connection const& connection, std::int64_t book_id,
    std::string_view title, std::string_view body, std::string_view outline, std::int64_t chars, std::string_view kind,
    std::int64_t now)
{
    // Check, compare, insert and prune as one: a failed save stores nothing, and two identical saves at once store
    // one snapshot.
    auto transaction = TRY(Transaction::begin(connection));
    if (!TRY(book_exists(connection, book_id)))
        return std::unexpected(book_missing_error());
    auto same_as_newest = TRY(connection.query_optional(
        "SELECT COALESCE(body,'') = ?2 AND COALESCE(outline,'') = ?3 FROM writing_snapshot WHERE book_id = ?1 "
        "ORDER BY created_at DESC, id DESC LIMIT 1",
        [](Statement& row) { return row.column_int64(0); }, book_id, body, outline));
    if (same_as_newest && *same_as_newest != 0)
        return std::optional<WritingSnapshotRow>();

    WritingSnapshotRow row;
    row.book_id = book_id;
    row.title = std::string(title);
    row.chars = std::max<std::int64_t>(chars, 0);
    row.kind = std::string(snapshot_kind(kind));
    row.created_at = now;
    TRY(connection.execute("INSERT INTO writing_snapshot (book_id, title, body, outline, chars, kind, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        book_id, title, body, outline, row.chars, row.kind, now));
    row.id = connection.last_insert_rowid();
    TRY(connection.execute("DELETE FROM writing_snapshot WHERE book_id = ?1 AND id NOT IN (SELECT id FROM "
                           "writing_snapshot WHERE book_id = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2)",
        book_id, SNAPSHOTS_KEPT));
    TRY(transaction.commit());
    return std::optional<WritingSnapshotRow>(std::move(row));
}

DbResult<void> delete_snapshot(Connection const& connection, std::int64_t id)
{
    if (TRY(connection.execute("DELETE FROM writing_snapshot WHERE id = ?1", id)) == 0)
        return std::unexpected(snapshot_missing_error());
    return {};
}

} // namespace Quill
