#include "assets/Store.h"

#include "assets/Folders.h"
#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "common/Uuid.h"
#include "platform/Paths.h"
#include "workbench/files/FileOps.h"
#include "workbench/files/FileSystem.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

std::atomic<std::int64_t> s_copy_limit { -1 };
std::atomic<bool> s_cross_volume { false };
std::function<void(AssetImportStep)> s_import_step_hook;

// Where an import records what it is about to do before it touches the person's file: one file per import, named by
// the new row's uid, removed once the file is in place and recorded.
constexpr char const* IMPORT_INTENT_FOLDER = ".导入中";
constexpr std::string_view IMPORT_INTENT_MAGIC = "quill-import-1";
constexpr std::uint64_t IMPORT_INTENT_LIMIT = 64 * 1024;

std::string_view last_component(std::string_view text)
{
    auto slash = text.find_last_of("/\\");
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool name_exists(fs::path const& folder, std::string_view name)
{
    return lstat_path(join_name(folder, name)).has_value();
}

} // namespace

void set_asset_copy_limit_for_tests(std::optional<std::uint64_t> limit)
{
    s_copy_limit = limit ? static_cast<std::int64_t>(*limit) : -1;
}

void set_asset_cross_volume_for_tests(bool cross)
{
    s_cross_volume = cross;
}

void set_asset_import_step_hook_for_tests(std::function<void(AssetImportStep)> hook)
{
    s_import_step_hook = std::move(hook);
}

std::mutex& asset_store_lock()
{
    static std::mutex lock;
    return lock;
}

void to_json(Json& json, AssetRecord const& record)
{
    json = Json { { "id", record.id }, { "uid", record.uid }, { "kind", record.kind }, { "title", record.title },
        { "path", record.path }, { "storage", record.storage }, { "origin", record.origin },
        { "license", record.license }, { "author", record.author }, { "version", record.version },
        { "replaces", record.replaces }, { "archived", record.archived }, { "pinned", record.pinned },
        { "hash", record.hash }, { "bytes", record.bytes }, { "tags", record.tags }, { "note", record.note },
        { "createdAt", record.created_at }, { "updatedAt", record.updated_at }, { "folderId", record.folder_id },
        { "missing", record.missing } };
}

void to_json(Json& json, AssetImportResult const& result)
{
    json = Json { { "asset", result.asset }, { "deduped", result.deduped } };
}

fs::path asset_library_dir(fs::path const& documents)
{
    return documents / "素材";
}

fs::path asset_library_root()
{
    auto documents = Platform::default_path_resolver().document_dir();
    return asset_library_dir(documents ? *documents : home_dir() / "Documents");
}

std::string_view asset_kind_folder(std::string_view kind)
{
    if (kind == "image")
        return ".图片";
    if (kind == "video")
        return ".视频";
    if (kind == "svg")
        return ".SVG";
    if (kind == "audio")
        return ".音频";
    if (kind == "font")
        return ".字体";
    return ".其他";
}

std::string_view asset_kind_from_extension(std::string_view file_name)
{
    auto dotted = split_file_name(last_component(file_name)).extension;
    if (dotted.empty())
        return "other";
    auto extension = ascii_lower(dotted.substr(1));
    struct Entry {
        std::string_view kind;
        std::initializer_list<std::string_view> extensions;
    };
    static Entry const table[] = {
        { "svg", { "svg", "svgz" } },
        { "image",
            { "png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "ico", "avif", "heic", "heif", "jfif" } },
        { "video", { "mp4", "mov", "m4v", "mkv", "avi", "mpg", "mpeg", "flv", "wmv", "3gp", "ogv", "webm" } },
        { "audio", { "mp3", "wav", "aac", "ogg", "m4a", "wma", "flac", "aiff", "opus" } },
        { "font", { "ttf", "otf", "woff", "woff2" } },
    };
    for (auto const& entry : table)
        for (auto known : entry.extensions)
            if (known == extension)
                return entry.kind;
    return "other";
}

DbResult<std::optional<std::int64_t>> asset_system_folder_id(Connection const& connection, std::string_view kind)
{
    return connection.query_optional(
        "SELECT id FROM asset_folder WHERE system = 1 AND kind = ?1",
        [](Statement& row) { return row.column_int64(0); }, kind);
}

DbResult<fs::path> asset_target_folder(
    Connection const& connection, fs::path const& root, std::optional<std::int64_t> folder_id)
{
    if (!folder_id)
        return root;
    auto folder = TRY(asset_folder_identity(connection, *folder_id));
    if (!folder.system)
        return std::unexpected(Error::message(
            fmt::format("「{}」不是系统分类文件夹：素材库只有固定的六个分类，请重建素材库或恢复备份", folder.name)));
    return root / std::string(asset_kind_folder(folder.kind));
}

fs::path asset_free_file_name(fs::path const& folder, std::string_view name)
{
    if (!name_exists(folder, name))
        return join_name(folder, name);
    auto [stem, extension] = split_file_name(name);
    for (int n = 2; n <= 9999; ++n) {
        auto numbered = fmt::format("{} ({}){}", stem, n, extension);
        if (!name_exists(folder, numbered))
            return join_name(folder, numbered);
    }
    return join_name(folder, fmt::format("{}-{}{}", stem, uuid_v4(), extension));
}

namespace {

// Where a placement below the library lands: walked from the library root's parent without following a link.
DbResult<std::optional<ConfinedPath>> confined_destination(fs::path const& root, fs::path const& destination)
{
    if (root.empty())
        return std::optional<ConfinedPath>();
    auto confined = ConfinedPath::in_root(root, destination);
    if (!confined)
        return std::unexpected(confined_to_error(confined.error()));
    return std::optional<ConfinedPath>(std::move(*confined));
}

Error placement_error(ConfinedError const& error)
{
    // A taken name stays the EEXIST I/O error the placing loop moves on at.
    if (error.kind == ConfinedErrorKind::Exists)
        return io_error(EEXIST);
    return confined_to_error(error);
}

void import_step(AssetImportStep step)
{
    if (s_import_step_hook)
        s_import_step_hook(step);
}

// Flushes a file we just wrote, so that the rename that publishes it never publishes an empty one after a power cut.
// Opened through the owner: a FIFO or link swapped in at the temporary is refused, never waited on.
void flush_file(ConfinedPath const& path)
{
    auto opened = confined_open_file(path);
    if (!opened)
        return;
    int fd = *opened;
    (void)::fsync(fd);
    ::close(fd);
}

DbResult<ConfinedPath> confined_sibling(ConfinedPath const& target, std::string_view name)
{
    auto parent = target.parent();
    if (!parent)
        return std::unexpected(Error::invalid(fmt::format("{} 没有所在的文件夹", path_text(target.full()))));
    auto sibling = parent->child(name);
    if (!sibling)
        return std::unexpected(confined_to_error(sibling.error()));
    return std::move(*sibling);
}

// Copies `source` into a hidden temporary beside `target` (its name ends ".tmp", so the start-up sweep removes what
// a crash leaves), checks the size, flushes it and renames it to `target` without replacing: the final name holds
// the whole file or nothing. EEXIST when the name was taken meanwhile.
DbResult<void> copy_into_place(fs::path const& source, ConfinedPath const& target)
{
    auto leaf = target.full().filename().string();
    auto named = temporary_sibling_name(leaf);
    if (!named)
        return std::unexpected(Error::io(named.error()));
    auto temporary = TRY(confined_sibling(target, *named));
    if (auto copied = confined_copy_new_file(source, temporary, { .create_parents = true }); !copied)
        return std::unexpected(placement_error(copied.error()));
    auto discard = [&](Error error) -> DbResult<void> {
        (void)confined_remove_file(temporary);
        return std::unexpected(std::move(error));
    };
    if (auto limit = s_copy_limit.load(); limit >= 0)
        (void)::truncate(temporary.full().c_str(), limit);
    auto source_info = stat_path(source);
    auto copy_info = stat_path(temporary.full());
    if (!source_info || !copy_info)
        return discard(io_error(errno));
    if (source_info->st_size != copy_info->st_size)
        return discard(
            Error::message(fmt::format("移动「{}」失败：跨磁盘复制后大小不一致，源文件没有删", path_text(source))));
    flush_file(temporary);
    if (auto renamed = confined_rename(temporary, target, false); !renamed)
        return discard(placement_error(renamed.error()));
    return {};
}

} // namespace

DbResult<void> asset_move_file(fs::path const& source, fs::path const& destination, fs::path const& root)
{
    auto confined = TRY(confined_destination(root, destination));
    int renamed = 0;
    if (confined) {
        if (!s_cross_volume) {
            auto moved = confined_move_in(source, *confined, { .create_parents = true });
            if (moved)
                return {};
            if (moved.error().code != EXDEV)
                return std::unexpected(placement_error(moved.error()));
        }
    } else {
        if (destination.has_parent_path()) {
            std::error_code error;
            fs::create_directories(destination.parent_path(), error);
            if (error)
                return std::unexpected(Error::io(error));
        }
        renamed = rename_no_replace(source, destination);
        if (renamed == 0)
            return {};
        if (renamed != EXDEV)
            return std::unexpected(io_error(renamed));
    }
    // Another volume: a copy through a hidden temporary renamed into place without replacing, so a crash never
    // leaves a partial file under the final name. A name taken meanwhile answers EEXIST; any other failure removes
    // what the copy wrote and answers the copy's own error (a full disk says so), the source untouched.
    bool taken = false;
    if (confined) {
        TRY(copy_into_place(source, *confined));
    } else if (auto copied = copy_item(source, destination, &taken); !copied) {
        if (taken)
            return std::unexpected(copied.error());
        ::unlink(destination.c_str());
        return std::unexpected(copied.error());
    }
    if (!confined) {
        if (auto limit = s_copy_limit.load(); limit >= 0)
            (void)::truncate(destination.c_str(), limit);
        auto source_info = stat_path(source);
        auto destination_info = stat_path(destination);
        if (!source_info || !destination_info)
            return std::unexpected(io_error(errno));
        if (source_info->st_size != destination_info->st_size) {
            ::unlink(destination.c_str());
            return std::unexpected(
                Error::message(fmt::format("移动「{}」失败：跨磁盘复制后大小不一致，源文件没有删", path_text(source))));
        }
    }
    if (::unlink(source.c_str()) != 0)
        return std::unexpected(io_error(errno));
    return {};
}

DbResult<fs::path> asset_place_file(
    fs::path const& source, fs::path const& folder, std::string_view name, bool copy, fs::path const& root)
{
    // Another writer (a download landing, a second process) may take the free name before the move: neither the
    // move nor the copy ever replaces, and a taken name sends us to the next free one.
    if (auto confined_folder = TRY(confined_destination(root, folder))) {
        if (auto created = confined_create_folders(*confined_folder); !created)
            return std::unexpected(confined_to_error(created.error()));
    } else {
        std::error_code created;
        fs::create_directories(folder, created);
        if (created)
            return std::unexpected(Error::io(created));
    }
    for (int attempt = 0;; ++attempt) {
        auto destination = asset_free_file_name(folder, name);
        DbResult<void> placed;
        if (copy) {
            auto confined = TRY(confined_destination(root, destination));
            bool taken = false;
            if (confined) {
                placed = copy_into_place(source, *confined);
            } else if (auto copied = copy_item(source, destination, &taken); !copied) {
                if (!taken)
                    ::unlink(destination.c_str());
                placed = std::unexpected(taken ? io_error(EEXIST) : copied.error());
            } else if (auto limit = s_copy_limit.load(); limit >= 0) {
                (void)::truncate(destination.c_str(), limit);
            }
        } else {
            placed = asset_move_file(source, destination, root);
        }
        if (placed)
            return destination;
        if (placed.error().kind() != Error::Kind::Io || placed.error().code() != EEXIST || attempt >= 100)
            return std::unexpected(placed.error());
    }
}

int asset_open_regular_file(fs::path const& path, struct stat& info)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string asset_read_at(int fd, std::uint64_t offset, std::size_t length)
{
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        auto got = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

DbResult<std::string> asset_file_sha256(fs::path const& path)
{
    // Without waiting: a FIFO swapped in after the caller's look is refused, never read from.
    FdCloser file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0)
        return std::unexpected(io_error(errno));
    struct stat info { };
    if (::fstat(file.fd, &info) != 0)
        return std::unexpected(io_error(errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(io_error(EINVAL));
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto digest = sha256_hex_of_fd(file.fd);
    if (!digest)
        return std::unexpected(io_error(digest.error()));
    return std::move(*digest);
}

bool asset_path_within(fs::path const& root, fs::path const& path)
{
    auto resolved_root = real_path(root);
    auto resolved_path = real_path(path);
    if (!resolved_root || !resolved_path)
        return false;
    return path_within(*resolved_root, *resolved_path);
}

DbResult<AssetRecord> asset_from_row(Statement const& row)
{
    AssetRecord record;
    record.id = TRY(row.column_int64(0));
    record.uid = TRY(row.column_text(1));
    record.kind = TRY(row.column_text(2));
    record.title = TRY(row.column_text(3));
    record.path = TRY(row.column_text(4));
    record.storage = TRY(row.column_text(5));
    record.origin = TRY(row.column_text(6));
    record.license = TRY(row.column_text(7));
    record.author = TRY(row.column_text(8));
    record.version = TRY(row.column_int64(9));
    record.replaces = TRY(row.column_text(10));
    record.archived = TRY(row.column_int64(11)) != 0;
    record.pinned = TRY(row.column_int64(12)) != 0;
    record.hash = TRY(row.column_text(13));
    record.bytes = TRY(row.column_int64(14));
    record.tags = TRY(row.column_text(15));
    record.note = TRY(row.column_text(16));
    record.created_at = TRY(row.column_int64(17));
    record.updated_at = TRY(row.column_int64(18));
    record.folder_id = TRY(row.column_optional_int64(19));
    return record;
}

bool asset_file_missing(std::string const& path)
{
    // A NUL byte would cut the path short at the system call and name another file.
    if (path.find('\0') != std::string::npos)
        return true;
    struct stat info { };
    return ::stat(path.c_str(), &info) != 0;
}

std::vector<AssetRecord> asset_mark_missing(std::vector<AssetRecord> records)
{
    for (auto& record : records)
        record.missing = asset_file_missing(record.path);
    return records;
}

DbResult<AssetRecord> asset_load(Connection const& connection, std::int64_t id)
{
    auto record = TRY(connection.query_optional(
        fmt::format("SELECT {} FROM asset WHERE id = ?1", ASSET_COLUMNS),
        [](Statement& row) { return asset_from_row(row); }, id));
    if (!record)
        return std::unexpected(Error::message(fmt::format("素材不存在（id={}）", id)));
    record->missing = asset_file_missing(record->path);
    return *record;
}

namespace {

// What an import is about to do, written before the person's file moves: the row's uid, the file as the person had
// it, the hidden temporary it passes through in the kind folder, and its content hash. Fields are separated by NUL,
// which no path holds, so any path bytes survive.
struct ImportIntent {
    std::string uid;
    fs::path source;
    fs::path temporary;
    std::string hash;
    // The source stays where it is whatever happens (a new version made from the current version's own file): the
    // temporary is a copy, and no recovery ever removes the source. A sixth field "keep"; absent in older intents.
    bool keep_source { false };
};

std::string encode_intent(ImportIntent const& intent)
{
    std::string bytes;
    for (std::string_view field :
        { std::string_view(IMPORT_INTENT_MAGIC), std::string_view(intent.uid), std::string_view(intent.source.native()),
            std::string_view(intent.temporary.native()), std::string_view(intent.hash) }) {
        bytes += field;
        bytes += '\0';
    }
    if (intent.keep_source) {
        bytes += "keep";
        bytes += '\0';
    }
    return bytes;
}

std::optional<ImportIntent> decode_intent(std::string_view bytes)
{
    std::vector<std::string> fields;
    while (!bytes.empty()) {
        auto end = bytes.find('\0');
        if (end == std::string_view::npos)
            return std::nullopt;
        fields.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    if (fields.size() < 5 || fields.size() > 6 || fields[0] != IMPORT_INTENT_MAGIC || !fields[1].starts_with("asset:")
        || fields[2].empty() || fields[3].empty() || (fields.size() == 6 && fields[5] != "keep"))
        return std::nullopt;
    return ImportIntent { fields[1], fs::path(fields[2]), fs::path(fields[3]), fields[4], fields.size() == 6 };
}

DbResult<ConfinedPath> confined_in_library(fs::path const& root, fs::path const& path)
{
    auto confined = ConfinedPath::in_root(root, path);
    if (!confined)
        return std::unexpected(confined_to_error(confined.error()));
    return std::move(*confined);
}

// The folder the intents live in, and the trusted folder it is reached from.
struct IntentFolder {
    fs::path trusted;
    fs::path folder;
};

// Beside the database whose rows the intents promise, in the private data folder, never in the library: a library
// shared with another device (a synced Documents folder) or used by another account's database would otherwise
// settle intents against rows that live elsewhere, and whoever can write the library could have the recovery move
// or delete files of the person's. An in-memory database has no folder: the library then.
IntentFolder intent_folder(Connection const& connection, fs::path const& root)
{
    char const* file = sqlite3_db_filename(connection.raw(), "main");
    if (file && *file) {
        fs::path database(file);
        auto parent = database.parent_path();
        return { parent, parent / (database.filename().native() + IMPORT_INTENT_FOLDER) };
    }
    return { root, root / IMPORT_INTENT_FOLDER };
}

DbResult<ConfinedPath> intent_path(IntentFolder const& intents, std::string_view uid)
{
    auto name = fmt::format("{}.intent", uid.substr(std::string_view("asset:").size()));
    return confined_in_library(intents.trusted, intents.folder / name);
}

// Only a name an import gives its temporary (".<name>.<12 hex>.import"), directly in one of the kind folders: an
// intent never makes the recovery remove or move any other file of the library.
bool is_import_temporary(fs::path const& root, fs::path const& path)
{
    constexpr std::string_view suffix = ".import";
    auto leaf = path.filename().native();
    if (!leaf.ends_with(suffix) || !is_temporary_file_name(leaf.substr(0, leaf.size() - suffix.size()) + ".tmp"))
        return false;
    auto folder = path.parent_path();
    if (!paths_equal(folder.parent_path(), root))
        return false;
    for (std::string_view kind : { "image", "video", "svg", "audio", "font", "other" }) {
        if (folder.filename().native() == asset_kind_folder(kind))
            return true;
    }
    return false;
}

DbResult<void> write_intent(ConfinedPath const& path, ImportIntent const& intent)
{
    auto written = confined_replace_file(
        path, encode_intent(intent), { .create_parents = true }, { .mode = 0600, .sync = true });
    if (!written)
        return std::unexpected(confined_to_error(written.error()));
    return {};
}

void remove_intent(ConfinedPath const& path)
{
    (void)confined_remove_file(path);
}

// Takes the person's file into the temporary: renamed on the same volume (it is then only elsewhere, never gone),
// copied and flushed from another (the source stays until the row exists). `copied` says which.
DbResult<void> take_into_temporary(
    fs::path const& source, ConfinedPath const& temporary, bool keep_source, bool& copied)
{
    copied = false;
    if (!s_cross_volume && !keep_source) {
        auto moved = confined_move_in(source, temporary, { .create_parents = true });
        if (moved)
            return {};
        if (moved.error().code != EXDEV)
            return std::unexpected(confined_to_error(moved.error()));
    }
    auto discard = [&](Error error) -> DbResult<void> {
        (void)confined_remove_file(temporary);
        return std::unexpected(std::move(error));
    };
    // The copy's own failure is the answer: a full disk says ENOSPC, not the rename's EXDEV.
    if (auto written = confined_copy_new_file(source, temporary, { .create_parents = true }); !written)
        return discard(confined_to_error(written.error()));
    if (auto limit = s_copy_limit.load(); limit >= 0)
        (void)::truncate(temporary.full().c_str(), limit);
    auto source_info = stat_path(source);
    auto copy_info = stat_path(temporary.full());
    if (!source_info || !copy_info)
        return discard(io_error(errno));
    if (source_info->st_size != copy_info->st_size)
        return discard(
            Error::message(fmt::format("移动「{}」失败：跨磁盘复制后大小不一致，源文件没有删", path_text(source))));
    flush_file(temporary);
    copied = true;
    return {};
}

// Gives the person's file back after a failed import: a copy is dropped (the source never left), a moved file is
// renamed back without replacing anything. False when the file could not go back (it then stays in the temporary).
bool give_back(fs::path const& source, ConfinedPath const& temporary, bool copied)
{
    if (copied)
        return static_cast<bool>(confined_remove_file(temporary));
    return rename_no_replace(temporary.full(), source) == 0;
}

// Renames the temporary to the row's path without replacing; a name taken meanwhile sends it to the next free name
// of the same folder, and the row follows. The final path.
DbResult<fs::path> publish_temporary(Connection const& connection, fs::path const& root, std::int64_t id,
    ConfinedPath const& temporary, fs::path destination)
{
    auto folder = destination.parent_path();
    auto name = destination.filename().native();
    for (int attempt = 0;; ++attempt) {
        auto target = TRY(confined_in_library(root, destination));
        auto renamed = confined_rename(temporary, target, false);
        if (renamed)
            break;
        if (renamed.error().kind != ConfinedErrorKind::Exists || attempt >= 100)
            return std::unexpected(confined_to_error(renamed.error()));
        destination = asset_free_file_name(folder, name);
        TRY(connection.execute("UPDATE asset SET path = ?2 WHERE id = ?1", id, path_text(destination)));
    }
    return destination;
}

// A library file never keeps a name the start-up sweep takes for a leftover of a crash (a hidden
// ".<name>.<12 hex>.tmp", which a person's file or a download may be called): it loses its leading dots, or the next
// start would remove the file under its row, the person's only copy when it was moved in.
std::string library_file_name(std::string name)
{
    while (is_temporary_file_name(name))
        name.erase(0, 1);
    return name;
}

bool same_content(fs::path const& path, std::string const& hash)
{
    auto info = lstat_path(path);
    if (!info || !S_ISREG(info->st_mode))
        return false;
    auto digest = asset_file_sha256(path);
    return digest && *digest == hash;
}

} // namespace

DbResult<AssetImportResult> import_into(Connection const& connection, fs::path const& root, AssetImport const& request)
{
    auto given = fs::path(request.path);
    auto info = stat_path(given);
    if (request.path.find('\0') != std::string::npos || !info || !S_ISREG(info->st_mode))
        return std::unexpected(Error::message(fmt::format("找不到这个文件：{}", request.path)));
    auto resolved = real_path(given);
    if (!resolved)
        return std::unexpected(io_error(resolved.error()));
    auto source = *resolved;
    if (request.storage != "copy" && request.storage != "move")
        return std::unexpected(
            Error::message(fmt::format("未知的存放方式「{}」：素材导入现在只支持移动", request.storage)));
    auto hash = TRY(asset_file_sha256(source));

    // Held from the duplicate lookup to the insert, so two imports of one content cannot both miss each other.
    std::lock_guard guard(asset_store_lock());
    // "hash <> ''" lets the planner use the partial index on hash; a computed hash is never empty.
    auto duplicate = TRY(connection.query_optional(
        fmt::format("SELECT {} FROM asset WHERE hash = ?1 AND hash <> '' AND archived = 0 ORDER BY id ASC LIMIT 1",
            ASSET_COLUMNS),
        [](Statement& row) { return asset_from_row(row); }, hash));
    if (duplicate) {
        duplicate->missing = asset_file_missing(duplicate->path);
        return AssetImportResult { std::move(*duplicate), true };
    }
    auto current = stat_path(source);
    if (!current)
        return std::unexpected(io_error(errno));
    auto bytes = static_cast<std::int64_t>(current->st_size);
    auto file_name = path_text(source.filename());
    auto uid = "asset:" + uuid_v4();
    std::string kind(asset_kind_from_extension(file_name));
    auto folder_id = TRY(asset_system_folder_id(connection, kind));
    if (!folder_id)
        return std::unexpected(Error::message(
            fmt::format("库里缺少「{}」分类文件夹，无法导入：请重启应用让迁移补建", asset_kind_folder(kind))));
    auto target = TRY(asset_target_folder(connection, root, folder_id));
    auto source_name = source.filename().native();

    std::string title(trim_white_space(request.title));
    if (title.empty()) {
        title = split_file_name(file_name).stem;
    }
    auto trimmed = [](std::string const& text) { return std::string(trim_white_space(text)); };

    auto id = TRY(asset_place_recorded(connection, root,
        { .uid = uid,
            .source = source,
            .folder = target,
            .name = source_name,
            .hash = hash,
            .keep_source = false,
            .record = [&](fs::path const& destination) -> DbResult<std::int64_t> {
                auto now = now_ms();
                TRY(connection.execute(
                    "INSERT INTO asset (uid, kind, title, path, storage, origin, license, author, version, replaces, "
                    "archived, pinned, hash, bytes, tags, note, created_at, updated_at, folder_id) "
                    "VALUES (?1, ?2, ?3, ?4, 'copy', ?5, ?6, ?7, 1, '', 0, 0, ?8, ?9, ?10, ?11, ?12, ?12, ?13)",
                    uid, kind, title, path_text(destination), trimmed(request.origin), trimmed(request.license),
                    trimmed(request.author), hash, bytes, trimmed(request.tags), trimmed(request.note), now,
                    *folder_id));
                return connection.last_insert_rowid();
            },
            .unrecord = [&](std::int64_t id) { (void)connection.execute("DELETE FROM asset WHERE id = ?1", id); } }));
    auto record = TRY(asset_load(connection, id));
    return AssetImportResult { std::move(record), false };
}

DbResult<std::int64_t> asset_place_recorded(
    Connection const& connection, fs::path const& root, AssetPlacement const& placement)
{
    auto const& source = placement.source;
    auto const& uid = placement.uid;
    auto const& hash = placement.hash;
    auto source_name = library_file_name(fs::path(placement.name).native());
    // Whole or absent across a crash at any instant: the intent is on disk before the person's file moves; the file
    // passes through a hidden temporary of the kind folder (ending ".import", which the temporary sweep leaves to
    // the import recovery); the row is written before the file takes its final name; a copy's source goes only
    // once the row exists. Start-up recovery reads the intent and finishes or gives the file back.
    // Cut so that ".import" in place of ".tmp" still fits the longest name a folder takes.
    auto temporary_name = temporary_sibling_name(std::string_view(source_name).substr(0, MAX_FILE_NAME_BYTES - 32));
    if (!temporary_name)
        return std::unexpected(Error::io(temporary_name.error()));
    temporary_name->replace(temporary_name->size() - 4, 4, ".import");
    auto temporary = TRY(confined_in_library(root, placement.folder / *temporary_name));
    auto journal = TRY(intent_path(intent_folder(connection, root), uid));
    TRY(write_intent(journal, ImportIntent { uid, source, temporary.full(), hash, placement.keep_source }));
    import_step(AssetImportStep::IntentWritten);

    bool copied = false;
    if (auto taken = take_into_temporary(source, temporary, placement.keep_source, copied); !taken) {
        remove_intent(journal);
        return std::unexpected(taken.error());
    }
    import_step(AssetImportStep::InTemporary);

    auto undo = [&](Error error) -> DbResult<std::int64_t> {
        if (give_back(source, temporary, copied))
            remove_intent(journal);
        else
            std::fprintf(stderr, "[assets] 导入失败后无法放回「%s」：文件留在「%s」\n", path_text(source).c_str(),
                path_text(temporary.full()).c_str());
        return std::unexpected(std::move(error));
    };
    auto destination = asset_free_file_name(placement.folder, source_name);
    auto recorded = placement.record(destination);
    if (!recorded)
        return undo(recorded.error());
    auto id = *recorded;
    import_step(AssetImportStep::Recorded);

    auto published = publish_temporary(connection, root, id, temporary, destination);
    if (!published) {
        // Without its row nothing points to the file in the hidden folder: it goes back where it came from.
        placement.unrecord(id);
        return undo(published.error());
    }
    import_step(AssetImportStep::Placed);
    if (copied && !placement.keep_source && ::unlink(source.c_str()) != 0 && errno != ENOENT)
        std::fprintf(stderr, "[assets] 已导入「%s」，但删不掉原文件：%s\n", path_text(source).c_str(),
            errno_text(errno).c_str());
    import_step(AssetImportStep::SourceRemoved);
    remove_intent(journal);
    return id;
}

DbResult<void> asset_move_recorded(Connection const& connection, fs::path const& root, AssetRecord const& asset,
    fs::path const& folder, std::string const& name,
    std::function<DbResult<void>(fs::path const& destination)> const& update)
{
    fs::path original(asset.path);
    auto hash = asset.hash.empty() ? TRY(asset_file_sha256(original)) : asset.hash;
    TRY(asset_place_recorded(connection, root,
        { .uid = asset.uid,
            .source = original,
            .folder = folder,
            .name = name,
            .hash = hash,
            .keep_source = false,
            .record = [&](fs::path const& destination) -> DbResult<std::int64_t> {
                TRY(update(destination));
                return asset.id;
            },
            .unrecord =
                [&](std::int64_t id) {
                    (void)connection.execute("UPDATE asset SET kind = ?2, folder_id = ?3, path = ?4 WHERE id = ?1", id,
                        asset.kind, asset.folder_id, asset.path);
                } }));
    return {};
}

fs::path asset_import_intent_folder(Connection const& connection, fs::path const& root)
{
    return intent_folder(connection, root).folder;
}

DbResult<std::size_t> asset_recover_imports(Connection const& connection, fs::path const& root)
{
    auto intents = intent_folder(connection, root);
    auto folder = TRY(confined_in_library(intents.trusted, intents.folder));
    auto opened = confined_open_folder(folder);
    if (!opened) {
        if (opened.error().kind == ConfinedErrorKind::Missing)
            return 0;
        return std::unexpected(confined_to_error(opened.error()));
    }
    std::vector<std::string> names;
    if (DIR* entries = ::fdopendir(*opened)) {
        while (auto* entry = ::readdir(entries))
            names.emplace_back(entry->d_name);
        ::closedir(entries);
    } else {
        int error = errno;
        ::close(*opened);
        return std::unexpected(io_error(error));
    }
    std::lock_guard guard(asset_store_lock());
    std::size_t settled = 0;
    for (auto const& name : names) {
        if (!name.ends_with(".intent"))
            continue;
        auto journal = folder.child(name);
        if (!journal)
            continue;
        auto bytes = confined_read_file(*journal, IMPORT_INTENT_LIMIT);
        if (!bytes)
            continue;
        auto intent = decode_intent(*bytes);
        auto temporary = intent ? ConfinedPath::in_root(root, intent->temporary) : Confined<ConfinedPath>();
        if (!intent || !temporary || !intent->source.is_absolute() || !is_import_temporary(root, intent->temporary)) {
            // Not one of ours, or cut short before it was whole (it is written through a temporary, so never):
            // nothing can be done with it.
            remove_intent(*journal);
            continue;
        }
        struct Recorded {
            std::int64_t id;
            std::string path;
            std::string hash;
        };
        auto row = TRY(connection.query_optional(
            "SELECT id, path, hash FROM asset WHERE uid = ?1",
            [](Statement& statement) -> DbResult<Recorded> {
                return Recorded { TRY(statement.column_int64(0)), TRY(statement.column_text(1)),
                    TRY(statement.column_text(2)) };
            },
            intent->uid));
        auto in_temporary = confined_exists(*temporary);
        bool temporary_there = in_temporary && *in_temporary;
        bool done = true;
        if (row) {
            // Recorded: finish. The file takes the row's name, then a copy's source goes.
            fs::path destination = row->path;
            bool copy_of_recorded_file = temporary_there && paths_equal(intent->source, destination)
                && same_content(intent->source, intent->hash);
            if (copy_of_recorded_file) {
                // A move within the library cut short before its row changed, the file copied (another volume):
                // the row still names the whole source, so the copy goes.
                done = static_cast<bool>(confined_remove_file(*temporary));
            } else if (temporary_there) {
                auto published = publish_temporary(connection, root, row->id, *temporary, destination);
                if (published)
                    destination = *published;
                done = static_cast<bool>(published);
            }
            // An intent names a file of the person's: the source goes only when the database recorded this very
            // content for the row and the library holds it, so no intent can ever take away the last copy of anything;
            // nor ever a file another row records (an older version of the same content), which would leave that
            // row without its file.
            if (done && !intent->keep_source && !row->hash.empty() && row->hash == intent->hash
                && !paths_equal(intent->source, destination) && same_content(destination, row->hash)
                && same_content(intent->source, row->hash)
                && !TRY(connection.query_optional(
                    "SELECT 1 FROM asset WHERE path = ?1 LIMIT 1", [](Statement&) -> DbResult<bool> { return true; },
                    path_text(intent->source))))
                (void)::unlink(intent->source.c_str());
        } else if (temporary_there) {
            // Not recorded: undo. A moved file goes back to the person, never over a file that took its name
            // meanwhile (then beside it, under a free name); a copy goes only while its source still holds the
            // same content, and a partial copy (not the whole content) always goes.
            bool source_there = lstat_path(intent->source).has_value();
            if (!source_there) {
                // Gone meanwhile (a kept source included): the temporary holds the only copy left.
                done = give_back(intent->source, *temporary, false);
            } else if (intent->keep_source) {
                done = give_back(intent->source, *temporary, true);
            } else if (!same_content(intent->source, intent->hash) && same_content(temporary->full(), intent->hash)) {
                auto beside = asset_free_file_name(intent->source.parent_path(), intent->source.filename().native());
                done = rename_no_replace(temporary->full(), beside) == 0;
            } else {
                done = give_back(intent->source, *temporary, true);
            }
        }
        if (done) {
            remove_intent(*journal);
            ++settled;
        } else {
            std::fprintf(
                stderr, "[assets] 未完成的导入暂时收不了尾，下次启动再试：%s\n", path_text(temporary->full()).c_str());
        }
    }
    return settled;
}

} // namespace Quill
