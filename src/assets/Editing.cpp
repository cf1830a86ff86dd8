/*
 * Edits the rows of the asset table and, where the library holds its own copy, the file behind a
 * row. Functions that touch files hold the store lock from the deciding read of the row until the
 * last write, so that the path in the row and the file on disk change together. Moving and adding
 * a version leave the file step to helpers, which call back to write the row for the place the
 * file was given. Versions are linked by uid: a new row names the one it replaces, which is
 * archived and not overwritten.
 */
#include "assets/Editing.h"

#include "assets/Folders.h"
#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "common/Uuid.h"
#include "workbench/files/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

std::string file_name_text(fs::path const& path)
{
    return path_text(path.filename());
}

// A uid without a row gives an empty optional and not an error, so new_version can word the
// refusal itself.
DbResult<std::optional<AssetRecord>> asset_by_uid(Connection const& connection, std::string const& uid)
{
    return connection.query_optional(
        fmt::format("SELECT {} FROM asset WHERE uid = ?1", ASSET_COLUMNS),
        [](Statement& row) { return asset_from_row(row); }, uid);
}

} // namespace

void to_json(Json& json, AssetRemoveResult const& result)
{
    json = Json { { "removed", result.removed }, { "fileDeleted", result.file_deleted } };
}

// Takes one of two ways: a library copy whose folder changes has its file moved and its row
// updated together; in other cases just the row gets the new folder id. Without a folder id there
// is no kind to check.
DbResult<AssetRecord> move_asset(
    Connection const& connection, fs::path const& root, std::int64_t id, std::optional<std::int64_t> folder_id)
{
    // Taken before the row is loaded, since the path read from it must still be true when the file
    // is moved.
    std::lock_guard guard(asset_store_lock());
    auto asset = TRY(asset_load(connection, id));
    if (folder_id) {
        auto folder = TRY(asset_folder_identity(connection, *folder_id));
        // A kind folder holds its own kind only: an image dropped on the video folder changes nothing.
        if (folder.system && folder.kind != asset.kind)
            return std::unexpected(
                Error::message(fmt::format("素材类型（{}）与分类「{}」不一致，没有移动", asset.kind, folder.name)));
    }

    fs::path original(asset.path);
    // A file that is only linked stays where the user keeps it, and so does one recorded outside
    // the root. A copy whose file is gone has nothing to move, but its row can still change
    // folder.
    if (asset.storage == "copy" && asset_path_within(root, original) && stat_path(original)) {
        auto target = TRY(asset_target_folder(connection, root, folder_id));
        // A file already in the target folder is not moved onto itself; control falls through to
        // the plain update below.
        if (!paths_equal(original.parent_path(), target)) {
            // The callback stores the destination it is handed and not a path built here, so the
            // row names the place the helper settled on. An error from the update goes back to the
            // helper.
            TRY(asset_move_recorded(connection, root, asset, target, file_name_text(original),
                [&](fs::path const& destination) -> DbResult<void> {
                    TRY(connection.execute("UPDATE asset SET folder_id = ?2, path = ?3, updated_at = ?4 WHERE id = ?1",
                        id, folder_id, path_text(destination), now_ms()));
                    return {};
                }));
            return asset_load(connection, id);
        }
    }
    // The path is written back unchanged; only the folder id and the time really differ.
    TRY(connection.execute("UPDATE asset SET folder_id = ?2, path = ?3, updated_at = ?4 WHERE id = ?1", id, folder_id,
        asset.path, now_ms()));
    return asset_load(connection, id);
}

DbResult<AssetRecord> update_asset(Connection const& connection, std::int64_t id, AssetFields const& fields)
{
    auto trimmed = [](std::string const& text) { return std::string(trim_white_space(text)); };
    // An UPDATE that matches no row is no error in SQL, so the count is the only sign that the
    // asset is gone. A row that matches counts even if its texts stay the same.
    auto changed = TRY(connection.execute(
        "UPDATE asset SET title = ?2, tags = ?3, note = ?4, license = ?5, author = ?6, origin = ?7, pinned = ?8, "
        "updated_at = ?9 WHERE id = ?1",
        id, trimmed(fields.title), trimmed(fields.tags), trimmed(fields.note), trimmed(fields.license),
        trimmed(fields.author), trimmed(fields.origin), fields.pinned ? 1 : 0, now_ms()));
    if (changed == 0)
        return std::unexpected(Error::message(fmt::format("要保存的素材已不存在（id={}）", id)));
    return asset_load(connection, id);
}

DbResult<std::int64_t> set_archived(Connection const& connection, std::int64_t id, bool archived)
{
    // Setting the flag to the value it already has still counts the row and renews updated_at.
    return TRY(connection.execute(
        "UPDATE asset SET archived = ?2, updated_at = ?3 WHERE id = ?1", id, archived ? 1 : 0, now_ms()));
}

// The file goes before the row. If it cannot be removed, the row stays and the user can try again;
// in the other order a failure would leave a file that no row points to.
DbResult<AssetRemoveResult> remove(
    Connection const& connection, fs::path const& root, std::int64_t id, bool delete_file)
{
    std::lock_guard guard(asset_store_lock());
    auto asset = TRY(asset_load(connection, id));
    AssetRemoveResult result;
    // All three conditions must hold, so a linked original is kept even when the caller asks for
    // the file to be deleted.
    if (delete_file && asset.storage == "copy" && asset_path_within(root, asset.path)) {
        // Removed through the folders below the library root, none of them followed if it is a link.
        auto target = ConfinedPath::in_root(root, fs::path(asset.path));
        if (!target)
            return std::unexpected(confined_to_error(target.error()));
        auto removed = confined_remove_file(*target);
        // A file that is already missing does not block the removal: that error is passed over and
        // the row is deleted below. Other errors end the function with the row intact.
        if (removed)
            result.file_deleted = *removed;
        else if (removed.error().kind != ConfinedErrorKind::Missing)
            return std::unexpected(confined_to_error(removed.error()));
    }
    result.removed = TRY(connection.execute("DELETE FROM asset WHERE id = ?1", id));
    return result;
}

// Opening and hashing the source come first and without the lock, because a large file takes time
// and other edits need not wait for it. Under the lock the old row is read again, and only that
// reading decides what the new version inherits.
DbResult<AssetRecord> new_version(Connection const& connection, fs::path const& root, std::string const& uid,
    fs::path const& source, std::optional<std::string> const& title)
{
    auto missing_version = [&] { return Error::message(fmt::format("要更新版本的素材已不存在（{}）", uid)); };
    // An early refusal that saves hashing a file for an asset that does not exist. The row found
    // here is not kept.
    if (!TRY(asset_by_uid(connection, uid)))
        return std::unexpected(missing_version());
    // Resolved here too, so that the comparison with the current version's file works on two real
    // paths whatever the caller passed.
    auto resolved = real_path(source);
    if (!resolved)
        return std::unexpected(io_error(resolved.error()));
    auto not_a_file = [&] { return Error::message(fmt::format("找不到这个文件：{}", path_text(*resolved))); };
    // A folder, a FIFO or a device is refused before anything reads from it.
    struct stat info { };
    // Size and digest both come from this one open descriptor, so they belong to the same file
    // even if its name is given to another one meanwhile. FdCloser holds the descriptor through
    // the early returns.
    FdCloser file(asset_open_regular_file(*resolved, info));
    if (file.fd < 0)
        return std::unexpected(not_a_file());
    auto digest = sha256_hex_of_fd(file.fd);
    if (!digest)
        return std::unexpected(io_error(digest.error()));
    auto bytes = static_cast<std::int64_t>(info.st_size);

    // From the read of the old row to the commit: two supersedes, a move or a delete of it never interleave.
    std::lock_guard guard(asset_store_lock());
    // Read again because the row may have changed or gone while the file was being hashed.
    auto old = TRY(asset_by_uid(connection, uid));
    if (!old)
        return std::unexpected(missing_version());
    // An empty stored hash cannot prove that the contents are equal, so such a row accepts the new
    // version.
    if (!old->hash.empty() && old->hash == *digest)
        return std::unexpected(Error::message("这份文件与当前版本内容完全相同，没有新版本可建"));
    auto new_uid = "asset:" + uuid_v4();
    auto target = TRY(asset_target_folder(connection, root, old->folder_id));
    // The user changed the current version's own file in place: it stays with the old row and the new one gets a copy.
    auto current = real_path(old->path);
    // If the current file is gone its path does not resolve, and the source counts as a different
    // file.
    bool in_place = current && *current == *resolved;
    // A missing title and one of white space alone are treated alike: the old title is kept.
    std::string new_title(trim_white_space(title.value_or("")));
    if (new_title.empty())
        new_title = old->title;
    auto id = TRY(asset_place_recorded(connection, root,
        { .uid = new_uid,
            .source = *resolved,
            .folder = target,
            .name = file_name_text(*resolved),
            .hash = *digest,
            .keep_source = in_place,
            .record = [&](fs::path const& destination) -> DbResult<std::int64_t> {
                // The insert and the archiving belong in one transaction. Otherwise a failure
                // between them would leave the new version stored beside an old one not yet
                // archived.
                auto transaction = TRY(Transaction::begin(connection));
                // Re-read inside the transaction: another process may have removed the row since.
                if (!TRY(asset_by_uid(connection, uid)))
                    return std::unexpected(missing_version());
                auto now = now_ms();
                // If the old row has version 3, the new one gets version 4 and the old uid in
                // `replaces`. Kind, tags, note, folder and pin carry over, and ?15 fills both
                // times. The old row's storage is not inherited: the new one is a "copy".
                TRY(connection.execute(
                    "INSERT INTO asset (uid, kind, title, path, storage, origin, license, author, version, replaces, "
                    "archived, pinned, hash, bytes, tags, note, created_at, updated_at, folder_id) "
                    "VALUES (?1, ?2, ?3, ?4, 'copy', ?5, ?6, ?7, ?8, ?9, 0, ?10, ?11, ?12, ?13, ?14, ?15, ?15, ?16)",
                    new_uid, old->kind, new_title, path_text(destination), old->origin, old->license, old->author,
                    old->version + 1, old->uid, old->pinned ? 1 : 0, *digest, bytes, old->tags, old->note, now,
                    old->folder_id));
                // Read directly after the INSERT, since a further insert on this connection would
                // change the value.
                auto row = connection.last_insert_rowid();
                TRY(connection.execute("UPDATE asset SET archived = 1, updated_at = ?2 WHERE uid = ?1", old->uid, now));
                TRY(transaction.commit());
                return row;
            },
            .unrecord =
                [&](std::int64_t id) {
                    // Undoes `record`, dropping the new row and giving the old one back the
                    // archived flag it had when read under the lock, so one archived earlier stays
                    // archived. Nothing can be returned from here, so failures are passed over.
                    auto transaction = Transaction::begin(connection);
                    if (!transaction)
                        return;
                    (void)connection.execute("DELETE FROM asset WHERE id = ?1", id);
                    (void)connection.execute(
                        "UPDATE asset SET archived = ?2 WHERE uid = ?1", old->uid, old->archived ? 1 : 0);
                    (void)transaction->commit();
                } }));
    return asset_load(connection, id);
}

// Finds the row itself, those that directly replace it and the one it directly replaces. In a
// chain A, B, C, D, asking for B gives A, B and C but not D. An unknown uid gives an empty list.
DbResult<std::vector<AssetRecord>> list_versions(Connection const& connection, std::string const& uid)
{
    auto rows = TRY(connection.query_all(
        fmt::format("SELECT {} FROM asset WHERE uid = ?1 OR replaces = ?1 "
                    "OR uid IN (SELECT replaces FROM asset WHERE uid = ?1) ORDER BY version ASC",
            ASSET_COLUMNS),
        [](Statement& row) { return asset_from_row(row); }, uid));
    return asset_mark_missing(std::move(rows));
}

} // namespace Quill
