#pragma once

#include "common/Json.h"
#include "storage/Database.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace Quill {

// The six kinds in folder order; a file of no known kind is "other".
inline constexpr std::array<std::string_view, 6> ASSET_KINDS = { "image", "video", "svg", "audio", "font", "other" };

// The select list of every query that hands out whole asset rows, in AssetRecord order.
inline constexpr char const* ASSET_COLUMNS = "id, uid, kind, title, path, storage, origin, license, author, version, "
                                             "replaces, archived, pinned, hash, bytes, tags, note, created_at, "
                                             "updated_at, folder_id";

struct AssetRecord {
    std::int64_t id { 0 };
    std::string uid;
    std::string kind;
    std::string title;
    std::string path;
    std::string storage;
    std::string origin;
    std::string license;
    std::string author;
    std::int64_t version { 1 };
    std::string replaces;
    bool archived { false };
    bool pinned { false };
    std::string hash;
    std::int64_t bytes { 0 };
    std::string tags;
    std::string note;
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
    std::optional<std::int64_t> folder_id;
    // Computed when read: the file at `path` cannot be examined (following links). Never stored.
    bool missing { false };
};
void to_json(Json& json, AssetRecord const& record);

// One import request; an absent value is the empty text.
struct AssetImport {
    std::string path;
    std::string title;
    std::string storage;
    std::string origin;
    std::string license;
    std::string author;
    std::string tags;
    std::string note;
};

struct AssetImportResult {
    AssetRecord asset;
    bool deduped { false };
};
void to_json(Json& json, AssetImportResult const& result);

// Documents/素材 below the given Documents folder.
std::filesystem::path asset_library_dir(std::filesystem::path const& documents);
// The library of this user: below the XDG Documents folder, else $HOME/Documents.
std::filesystem::path asset_library_root();
// ".图片" … ".字体"; anything else ".其他".
std::string_view asset_kind_folder(std::string_view kind);
// The kind from the extension of the last path component (ASCII case ignored).
std::string_view asset_kind_from_extension(std::string_view file_name);
DbResult<std::optional<std::int64_t>> asset_system_folder_id(Connection const& connection, std::string_view kind);
// The root without a folder id, else the kind folder of that system folder.
DbResult<std::filesystem::path> asset_target_folder(
    Connection const& connection, std::filesystem::path const& root, std::optional<std::int64_t> folder_id);
// A path in `folder` no file occupies: the name, then "stem (2).ext" … "stem (9999).ext", then "stem-{uuid}.ext".
std::filesystem::path asset_free_file_name(std::filesystem::path const& folder, std::string_view name);
// Moves a file without ever replacing one at the destination: EEXIST (an I/O error) when the name is taken. Across
// volumes the destination is created exclusively, a partial copy removed and the source kept.
// A destination below `root` (the library's folder; empty for a folder of the user's) is reached from the root's
// parent without following a link on the way: a link there is refused, nothing is written through it.
DbResult<void> asset_move_file(std::filesystem::path const& source, std::filesystem::path const& destination,
    std::filesystem::path const& root = {});
// Moves a file (or copies it, when `copy`: the source must be a regular file) into `folder` under the first free
// name for `name`; a name taken between the choice and the placing sends it to the next. The destination. With a
// `root`, the folder lies below that library root and is walked there as asset_move_file says.
DbResult<std::filesystem::path> asset_place_file(std::filesystem::path const& source,
    std::filesystem::path const& folder, std::string_view name, bool copy = false,
    std::filesystem::path const& root = {});
// Opens a regular file for reading, never waiting on a FIFO put in its place (opened without blocking, judged by
// what was opened): the descriptor, or -1 for anything else. `info` takes the file's status.
int asset_open_regular_file(std::filesystem::path const& path, struct stat& info);
// Up to `length` bytes of an open file from `offset`: fewer at its end, and only those read before a failure.
std::string asset_read_at(int fd, std::uint64_t offset, std::size_t length);
// SHA-256 of the content as 64 lower-case hex digits, streamed in 64 KiB reads.
DbResult<std::string> asset_file_sha256(std::filesystem::path const& path);
// Whether `path` is `root` or lies inside it, both resolved (links, "." and ".."); false when either cannot be.
bool asset_path_within(std::filesystem::path const& root, std::filesystem::path const& path);

DbResult<AssetRecord> asset_from_row(Statement const& row);
DbResult<AssetRecord> asset_load(Connection const& connection, std::int64_t id);
std::vector<AssetRecord> asset_mark_missing(std::vector<AssetRecord> records);
bool asset_file_missing(std::string const& path);

// Takes a file into the library: de-duplicated by content among live rows, else moved into its kind folder under
// a free name and recorded. Imports in one process are serialised from the lookup to the insert.
DbResult<AssetImportResult> import_into(
    Connection const& connection, std::filesystem::path const& root, AssetImport const& request);

// One file put into the library under its row, whole or absent across a crash at any instant: an intent on disk
// first (named by `uid`), the file through a hidden temporary of `folder`, the row written, then the file under its
// final name (the first free one for `name`), then a copied source removed, then the intent. Imports, new versions and
// moves within the library all pass here; asset_recover_imports settles what a crash left. The caller holds
// asset_store_lock.
struct AssetPlacement {
    // The row the intent promises: a new one `record` inserts, or the existing one it changes.
    std::string uid;
    // The file as it is now (the person's, or the library's own for a move).
    std::filesystem::path source;
    // The kind folder below the library root it goes to, and the name it asks for there.
    std::filesystem::path folder;
    std::string name;
    // SHA-256 of the source's content.
    std::string hash;
    // The source stays (a new version made from the current version's own file): the library gets a copy. Default:
    // off, the source moves (or is copied and removed once recorded, across volumes).
    bool keep_source { false };
    // Writes the row(s) for the file at `destination` in one transaction; answers the row's id.
    std::function<DbResult<std::int64_t>(std::filesystem::path const& destination)> record;
    // Undoes `record` when the file cannot take its name.
    std::function<void(std::int64_t id)> unrecord;
};
DbResult<std::int64_t> asset_place_recorded(
    Connection const& connection, std::filesystem::path const& root, AssetPlacement const& placement);

// Moves a recorded library file (`asset`, its file below the root) into `folder` under the first free name for
// `name` through asset_place_recorded: `update` points the row at the destination (in one statement or transaction);
// a failure leaves the row and the file where they were. The caller holds asset_store_lock.
DbResult<void> asset_move_recorded(Connection const& connection, std::filesystem::path const& root,
    AssetRecord const& asset, std::filesystem::path const& folder, std::string const& name,
    std::function<DbResult<void>(std::filesystem::path const& destination)> const& update);

// Settles what imports cut short by a crash left: for each recorded intent, a file whose row exists is put in place
// (and a copied source removed once the library holds the same content); a file without its row goes back to the
// person (a copy is dropped, its source never left). Run at start-up before the temporary sweep. How many were settled.
DbResult<std::size_t> asset_recover_imports(Connection const& connection, std::filesystem::path const& root);

// The folder of the import intents of the database `connection` opens (beside its file; the library's own for an
// in-memory database).
std::filesystem::path asset_import_intent_folder(Connection const& connection, std::filesystem::path const& root);

// The one lock of the library's writers (imports, moves, deletes, new versions, the start-up repair).
std::mutex& asset_store_lock();

// Test seam: when set, every copy the store makes (across volumes, into a folder) is cut to this many bytes, as a
// copy that came out short.
void set_asset_copy_limit_for_tests(std::optional<std::uint64_t> limit);
// Test seam: every move of the store behaves as across volumes (a copy, then the source removed).
void set_asset_cross_volume_for_tests(bool cross);
// The instants of an import between its steps, where a crash test stops the process.
enum class AssetImportStep { IntentWritten, InTemporary, Recorded, Placed, SourceRemoved };
// Test seam: called at each step of every import (no hook: nothing).
void set_asset_import_step_hook_for_tests(std::function<void(AssetImportStep)> hook);

} // namespace Quill
