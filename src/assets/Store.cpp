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
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

std::atomic<std::int64_t> s_copy_limit { -1 };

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

} // namespace

DbResult<void> asset_move_file(fs::path const& source, fs::path const& destination, fs::path const& root)
{
    auto confined = TRY(confined_destination(root, destination));
    int renamed = 0;
    if (confined) {
        auto moved = confined_move_in(source, *confined, { .create_parents = true });
        if (moved)
            return {};
        if (moved.error().code != EXDEV)
            return std::unexpected(placement_error(moved.error()));
        renamed = EXDEV;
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
    // Another volume: a copy into a destination created exclusively. A name taken meanwhile answers EEXIST; any
    // other failure removes what the copy wrote and answers the rename's error, the source untouched.
    bool taken = false;
    if (confined) {
        if (auto copied = confined_copy_new_file(source, *confined); !copied) {
            if (copied.error().kind == ConfinedErrorKind::Exists)
                return std::unexpected(io_error(EEXIST));
            return std::unexpected(io_error(renamed));
        }
    } else if (auto copied = copy_item(source, destination, &taken); !copied) {
        if (taken)
            return std::unexpected(copied.error());
        ::unlink(destination.c_str());
        return std::unexpected(io_error(renamed));
    }
    auto remove_copy = [&] {
        if (confined)
            (void)confined_remove_file(*confined);
        else
            ::unlink(destination.c_str());
    };
    if (auto limit = s_copy_limit.load(); limit >= 0)
        (void)::truncate(destination.c_str(), limit);
    auto source_info = stat_path(source);
    auto destination_info = stat_path(destination);
    if (!source_info || !destination_info)
        return std::unexpected(io_error(errno));
    if (source_info->st_size != destination_info->st_size) {
        remove_copy();
        return std::unexpected(
            Error::message(fmt::format("移动「{}」失败：跨磁盘复制后大小不一致，源文件没有删", path_text(source))));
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
                if (auto copied = confined_copy_new_file(source, *confined); !copied)
                    placed = std::unexpected(placement_error(copied.error()));
                else if (auto limit = s_copy_limit.load(); limit >= 0)
                    (void)::truncate(destination.c_str(), limit);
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
    FdCloser file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0)
        return std::unexpected(io_error(errno));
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

    auto destination = TRY(asset_place_file(source, target, source_name, false, root));

    std::string title(trim_white_space(request.title));
    if (title.empty()) {
        title = split_file_name(file_name).stem;
    }
    auto trimmed = [](std::string const& text) { return std::string(trim_white_space(text)); };
    auto now = now_ms();
    auto inserted = connection.execute(
        "INSERT INTO asset (uid, kind, title, path, storage, origin, license, author, version, replaces, archived, "
        "pinned, hash, bytes, tags, note, created_at, updated_at, folder_id) "
        "VALUES (?1, ?2, ?3, ?4, 'copy', ?5, ?6, ?7, 1, '', 0, 0, ?8, ?9, ?10, ?11, ?12, ?12, ?13)",
        uid, kind, title, path_text(destination), trimmed(request.origin), trimmed(request.license),
        trimmed(request.author), hash, bytes, trimmed(request.tags), trimmed(request.note), now, *folder_id);
    if (!inserted) {
        // Without a row nothing points to the file in the hidden folder: it goes back where the user had it.
        if (rename_no_replace(destination, source) != 0)
            std::fprintf(stderr, "[assets] 导入失败后无法放回「%s」：文件留在「%s」\n", path_text(source).c_str(),
                path_text(destination).c_str());
        return std::unexpected(inserted.error());
    }
    auto record = TRY(asset_load(connection, connection.last_insert_rowid()));
    return AssetImportResult { std::move(record), false };
}

} // namespace Quill
