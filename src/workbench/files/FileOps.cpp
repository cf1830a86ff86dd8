#include "workbench/files/FileOps.h"

#include "common/Files.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "workbench/files/FileSystem.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

// How often a move or copy picks the next free name after another writer took the one it chose.
static constexpr int PLACEMENT_TRIES = 100;

std::string files_op_label(std::string_view word)
{
    if (word == "move")
        return "移动";
    if (word == "copy")
        return "复制";
    if (word == "rename")
        return "改名";
    if (word == "mkdir")
        return "新建文件夹";
    return "处理";
}

ErrorOr<std::string> files_check_name(std::string_view name)
{
    auto trimmed = trim_white_space(name);
    if (trimmed.empty())
        return std::unexpected(Error::message("名字不能为空"));
    if (trimmed == "." || trimmed == "..")
        return std::unexpected(Error::message("这个名字不能用"));
    for (std::size_t offset = 0; offset < trimmed.size();) {
        auto at = offset;
        auto code_point = next_scalar(trimmed, offset);
        if (!forbidden_in_file_name(code_point))
            continue;
        // A control character would forge a line or reorder the text of every answer that shows it: its number.
        if (code_point < 0x80 && code_point > 0x1F && code_point != 0x7F)
            return std::unexpected(Error::message(fmt::format("名字里不能有 {}", trimmed.substr(at, offset - at))));
        return std::unexpected(
            Error::message(fmt::format("名字里不能有控制字符（U+{:04X}）", static_cast<std::uint32_t>(code_point))));
    }
    if (trimmed.back() == '.' || trimmed.back() == ' ')
        return std::unexpected(Error::message("名字不能以点或空格结尾"));
    if (trimmed.size() >= 256)
        return std::unexpected(Error::message(fmt::format("名字太长了（{} 字节，最多 {}）", trimmed.size(), 255)));
    return std::string(trimmed);
}

ErrorOr<fs::path> files_resolve_existing(std::string_view path)
{
    if (auto real = real_path(expand_user_path(path)))
        return std::move(*real);
    return std::unexpected(Error::message("这个路径已经不在了"));
}

fs::path canonical_home()
{
    auto home = home_dir();
    if (auto real = real_path(home))
        return std::move(*real);
    return home;
}

static bool is_home_or_root(fs::path const& canonical)
{
    return paths_equal(canonical, canonical_home()) || canonical == canonical.root_path();
}

ErrorOr<void> files_guard_home_root(fs::path const& canonical)
{
    if (is_home_or_root(canonical))
        return std::unexpected(Error::message("家目录和磁盘根目录不能改名或移动"));
    return {};
}

NameParts split_file_name(std::string_view name)
{
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return { name, {} };
    return { name.substr(0, dot), name.substr(dot) };
}

fs::path files_free_dest_path(fs::path const& folder, std::string_view name)
{
    auto [stem, extension] = split_file_name(name);
    auto first = join_name(folder, fit_file_name(stem, extension));
    if (!lstat_path(first))
        return first;
    // The suffix shortens the stem where needed: a name of 255 bytes still has free names beside it.
    for (int n = 2; n <= 999; ++n) {
        auto candidate = join_name(folder, fit_file_name(stem, fmt::format(" ({}){}", n, extension)));
        if (!lstat_path(candidate))
            return candidate;
    }
    auto seconds = std::max<std::time_t>(std::time(nullptr), 0);
    return join_name(folder, fit_file_name(stem, fmt::format("-{}{}", seconds, extension)));
}

ErrorOr<void> files_copy_tree(fs::path const& source, fs::path const& destination)
{
    return copy_item(source, destination);
}

static Error exists_error(std::string_view name)
{
    return Error::message(fmt::format("「{}」已经存在了", name));
}

ErrorOr<std::string> files_rename_path(std::string_view path, std::string_view new_name)
{
    auto name = TRY(files_check_name(new_name));
    auto source = TRY(files_resolve_existing(path));
    TRY(files_guard_home_root(source));
    auto destination = join_name(source.parent_path(), name);
    if (paths_equal(destination, source))
        return path_text(source);
    bool case_only = to_lower_full(path_text(source)) == to_lower_full(path_text(destination));
    if (auto existing = stat_path(destination)) {
        // Only the item itself under another spelling may be renamed onto: on a case-sensitive file system a
        // name differing in letter case can be a different file, which must survive.
        auto own = stat_path(source);
        if (!case_only || !own || !same_file(*own, *existing))
            return std::unexpected(exists_error(name));
        auto temporary = join_name(source.parent_path(), fmt::format(".zvk-rename-{}", ::getpid()));
        if (int error = rename_no_replace(source, temporary))
            return std::unexpected(io_error(error));
        if (int error = rename_no_replace(temporary, destination)) {
            rename_no_replace(temporary, source);
            return std::unexpected(error == EEXIST ? exists_error(name) : io_error(error));
        }
        return path_text(destination);
    }
    if (int error = rename_no_replace(source, destination))
        return std::unexpected(error == EEXIST ? exists_error(name) : io_error(error));
    return path_text(destination);
}

// Copies `source` into `folder` under a free name, picking the next one when another writer took it first.
static ErrorOr<fs::path> copy_to_free_name(fs::path const& source, fs::path const& folder)
{
    auto name = source.filename().native();
    for (int attempt = 0;; ++attempt) {
        auto target = files_free_dest_path(folder, name);
        bool taken = false;
        auto copied = copy_item(source, target, &taken);
        if (copied)
            return target;
        if (!taken || attempt + 1 >= PLACEMENT_TRIES)
            return std::unexpected(std::move(copied).error());
    }
}

ErrorOr<std::string> files_move_path(std::string_view source_text, std::string_view folder_text, Platform::Trash& trash)
{
    auto source = TRY(files_resolve_existing(source_text));
    TRY(files_guard_home_root(source));
    auto folder = TRY(files_resolve_existing(folder_text));
    if (!is_folder(folder))
        return std::unexpected(Error::message("目标不是一个文件夹"));
    auto source_info = stat_path(source);
    if (!source_info)
        return std::unexpected(io_error(errno));
    if (S_ISDIR(source_info->st_mode) && path_within(source, folder))
        return std::unexpected(Error::message("不能把一个文件夹移动到它自己里面"));
    if (paths_equal(source.parent_path(), folder))
        return std::unexpected(Error::message("它已经在这个文件夹里了，不需要移动"));

    // The original name's bytes, not its text form: a name that is not valid UTF-8 keeps its spelling.
    auto name = source.filename().native();
    for (int attempt = 0;; ++attempt) {
        auto target = files_free_dest_path(folder, name);
        int error = rename_no_replace(source, target);
        if (error == 0)
            return path_text(target);
        if (error == EEXIST && attempt + 1 < PLACEMENT_TRIES)
            continue;
        if (error != EXDEV)
            return std::unexpected(io_error(error));
        break;
    }
    // Another file system: copy, then the source goes to the Trash, never deleted outright.
    auto target = TRY(copy_to_free_name(source, folder));
    if (auto trashed = trash.trash(source); !trashed) {
        return std::unexpected(Error::message(
            fmt::format("已经复制到新位置，但原位置的那份没进废纸篓：{}（两处都有，别重复使用）", trashed.error())));
    }
    return path_text(target);
}

static ErrorOr<fs::path> folder_to_create_in(std::string_view folder_text)
{
    auto folder = TRY(files_resolve_existing(folder_text));
    if (!is_folder(folder))
        return std::unexpected(Error::message("要在这个地方新建，但它不是一个目录"));
    return folder;
}

ErrorOr<std::string> files_make_dir(std::string_view folder_text, std::string_view name_text)
{
    auto name = TRY(files_check_name(name_text));
    auto folder = TRY(folder_to_create_in(folder_text));
    auto path = join_name(folder, name);
    if (stat_path(path))
        return std::unexpected(exists_error(name));
    if (::mkdir(path.c_str(), 0777) != 0)
        return std::unexpected(errno == EEXIST ? exists_error(name) : io_error(errno));
    return path_text(path);
}

ErrorOr<std::string> files_copy_into(std::string_view source_text, std::string_view folder_text)
{
    auto source = TRY(files_resolve_existing(source_text));
    auto folder = TRY(files_resolve_existing(folder_text));
    if (!is_folder(folder))
        return std::unexpected(Error::message("目标不是一个文件夹"));
    if (is_folder(source) && path_within(source, folder))
        return std::unexpected(Error::message("不能把一个文件夹复制到它自己里面（会无限递归）"));
    return path_text(TRY(copy_to_free_name(source, folder)));
}

ErrorOr<std::string> files_create_empty(std::string_view folder_text, std::string_view name_text)
{
    auto name = TRY(files_check_name(name_text));
    auto folder = TRY(folder_to_create_in(folder_text));
    auto path = join_name(folder, name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return std::unexpected(errno == EEXIST ? exists_error(name) : io_error(errno));
    ::close(fd);
    return path_text(path);
}

ErrorOr<void> files_move_to_trash(std::string_view path_argument, Platform::Trash& trash)
{
    auto path = TRY(files_resolve_existing(path_argument));
    if (is_home_or_root(path))
        return std::unexpected(Error::message("不能把家目录或磁盘根目录移到废纸篓"));
    if (auto trashed = trash.trash(path); !trashed)
        return std::unexpected(Error::message(fmt::format("移到废纸篓失败：{}", trashed.error())));
    return {};
}

} // namespace Quill
