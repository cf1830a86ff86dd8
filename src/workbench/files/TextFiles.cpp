#include "workbench/files/TextFiles.h"

#include "common/Files.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "workbench/files/FileOps.h"
#include "workbench/files/FileSystem.h"
#include "workbench/files/Listing.h"

#include <climits>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace Quill {

void to_json(Json& json, TextFileView const& view)
{
    json = Json { { "text", view.text }, { "truncated", view.truncated }, { "bytes", view.bytes },
        { "modified", view.modified } };
}

void to_json(Json& json, TextFileSaved const& saved)
{
    json = Json { { "bytes", saved.bytes }, { "modified", saved.modified } };
}

namespace {

std::optional<std::int64_t> modified_ms(struct stat const& info)
{
    return system_time_to_ms(info.st_mtim.tv_sec, static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
}

Error not_regular()
{
    return Error::message("这不是一个普通文件");
}

// Opens a regular file without ever blocking: a FIFO or device put in its place since the check is refused here.
ErrorOr<int> open_regular(std::filesystem::path const& path, int flags)
{
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::unexpected(io_error(errno));
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        int error = errno;
        ::close(fd);
        return std::unexpected(S_ISREG(info.st_mode) ? io_error(error) : not_regular());
    }
    return fd;
}

} // namespace

ErrorOr<TextFileView> files_read_text(std::string_view path)
{
    auto real = real_path(expand_user_path(path));
    if (!real)
        return std::unexpected(Error::message("路径不存在，无法预览"));
    auto info = stat_path(*real);
    if (!info)
        return std::unexpected(io_error(errno));
    if (S_ISDIR(info->st_mode))
        return std::unexpected(Error::message("这是一个目录，不是文件"));
    if (!S_ISREG(info->st_mode))
        return std::unexpected(not_regular());
    FdCloser file { TRY(open_regular(*real, O_RDONLY)) };
    std::string bytes;
    bytes.resize(TEXT_EDIT_LIMIT + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto read = ::read(file.fd, bytes.data() + got, bytes.size() - got);
        if (read == 0)
            break;
        if (read < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(io_error(errno));
        }
        got += static_cast<std::size_t>(read);
    }
    bool truncated = got > TEXT_EDIT_LIMIT;
    bytes.resize(std::min<std::size_t>(got, TEXT_EDIT_LIMIT));
    if (std::string_view(bytes).substr(0, TEXT_SNIFF_BYTES).find('\0') != std::string_view::npos)
        return std::unexpected(Error::message("这个文件看起来不是文本"));
    return TextFileView { utf8_lossy(bytes), truncated, static_cast<std::uint64_t>(info->st_size), modified_ms(*info) };
}

// Writes through the one open file, for a file whose other hard links must see the change.
static ErrorOr<void> write_in_place(std::filesystem::path const& path, std::string_view text)
{
    FdCloser file { TRY(open_regular(path, O_WRONLY)) };
    if (::ftruncate(file.fd, 0) != 0)
        return std::unexpected(io_error(errno));
    if (auto written = write_all_to_fd(file.fd, text); !written)
        return std::unexpected(Error::io(written.error()));
    if (::fsync(file.fd) != 0)
        return std::unexpected(io_error(errno));
    return {};
}

ErrorOr<TextFileSaved> files_write_text(
    std::string_view path, std::string_view text, std::optional<std::int64_t> expected_modified)
{
    auto real = TRY(files_resolve_existing(path));
    auto info = stat_path(real);
    if (!info)
        return std::unexpected(io_error(errno));
    if (S_ISDIR(info->st_mode))
        return std::unexpected(Error::message("这是一个目录，不能写正文"));
    if (!S_ISREG(info->st_mode))
        return std::unexpected(not_regular());
    if (text.size() > TEXT_EDIT_LIMIT)
        return std::unexpected(
            Error::message(fmt::format("正文太大了（{}，上限 {} 字节）", text.size(), TEXT_EDIT_LIMIT)));
    auto size = static_cast<std::uint64_t>(info->st_size);
    if (size > TEXT_EDIT_LIMIT)
        return std::unexpected(Error::message(fmt::format(
            "这个文件有 {} 字节，超过 {} 字节的文件不支持在应用内编辑（读不全就会写短）", size, TEXT_EDIT_LIMIT)));
    auto current = modified_ms(*info);
    if (expected_modified && current && *expected_modified != *current)
        return std::unexpected(
            Error::conflict("这个文件在别处被改过了。重新打开一次再保存，别让这次保存覆盖掉别人的改动"));
    // A file with other names must change under all of them; a name too long for a temporary sibling's (it adds
    // 17 bytes) cannot go through one either, nor can a writable file in a folder that refuses new entries.
    auto folder = real.parent_path();
    bool folder_refuses = ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0;
    bool in_place = info->st_nlink > 1 || real.filename().native().size() + 17 > NAME_MAX || folder_refuses;
    if (in_place) {
        TRY(write_in_place(real, text));
    } else if (auto written = write_file_atomic(real, text, info->st_mode & 07777); !written) {
        return std::unexpected(Error::io(written.error()));
    }
    auto after = stat_path(real);
    if (!after)
        return std::unexpected(io_error(errno));
    return TextFileSaved { static_cast<std::uint64_t>(after->st_size), modified_ms(*after) };
}

std::string folder_prompt(std::optional<std::string> const& mode, std::optional<std::string> const& lang)
{
    bool english = lang == "en";
    if (mode == "move")
        return english ? "Move to which folder?" : "移动到哪个文件夹";
    if (mode == "copy")
        return english ? "Copy to which folder?" : "复制到哪个文件夹";
    return english ? "Open which folder?" : "打开哪个文件夹";
}

ErrorOr<std::optional<std::string>> files_pick_folder(
    Platform::FileDialog& dialog, std::optional<std::string> const& mode, std::optional<std::string> const& lang)
{
    auto chosen = dialog.choose_folder(folder_prompt(mode, lang));
    if (!chosen)
        return std::unexpected(Error::message(fmt::format("打不开系统选择框：{}", chosen.error())));
    if (!*chosen)
        return std::optional<std::string>();
    // The chooser's own path, untrimmed: a folder name may end in a space. The root keeps its one "/": it is a
    // folder the user chose, not an empty answer.
    auto text = path_text(**chosen);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    if (text.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

} // namespace Quill
