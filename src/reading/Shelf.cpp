/*
 * Copies picked books and background images into folders below the data root and works out file
 * names for books. A picked file is read whole under a size limit, its bytes are hashed, and the
 * copy is stored under that digest plus the extension, so picking the same content with the same
 * extension again lands on the same file. copy_skin_image runs all these steps itself, while
 * book_copy_to_shelf starts from bytes its caller has already read. The folder is created before
 * the copy is written. Renaming is only computed here, without touching the disk.
 */
#include "reading/Shelf.h"

#include "common/Crypto.h"
#include "common/Error.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "data_scope/DataScope.h"
#include "reading/BookStore.h"
#include "reading/TextBook.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>

namespace Quill {

Result<std::string> read_picked_file(
    std::filesystem::path const& path, std::uint64_t limit, std::filesystem::path const& shown_path)
{
    // Opened without waiting and judged by what was opened: a FIFO swapped in after a check by name would block
    // the worker in open(2) until some writer came.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fail(book_read_error(shown_path, errno_text(errno)));
    // Closes the descriptor on each refusal before the read. Callers pass `errno_text(errno)` as
    // the argument, so errno is read before close can change it.
    auto refuse = [&](std::string_view reason) {
        ::close(fd);
        return fail(book_read_error(shown_path, reason));
    };
    struct stat status { };
    if (::fstat(fd, &status) != 0)
        return refuse(errno_text(errno));
    // This comes before the size test because `st_size` is only a dependable byte count for
    // regular files.
    if (!S_ISREG(status.st_mode))
        return refuse("不是普通文件");
    if (static_cast<std::uint64_t>(status.st_size) > limit)
        return refuse("文件太大");
    // The limit is passed again because the file can grow between fstat and the read.
    auto bytes = read_fd_bytes(fd, limit);
    ::close(fd);
    if (!bytes)
        return fail(book_read_error(shown_path, bytes.error()));
    return bytes;
}

std::string content_digest(std::string_view bytes)
{
    // Only the first 8 bytes of the hash are kept, which gives a name of 16 lowercase hex digits.
    auto digest = sha256(bytes);
    return hex_lower(std::string_view(reinterpret_cast<char const*>(digest.data()), 8));
}

// A folder of ours below the data root, made without following a link on the way.
static Result<void> create_in_data_root(Platform::PathResolver const& paths, std::filesystem::path const& folder)
{
    auto confined = TRY(data_root_path(paths, folder));
    if (auto made = confined_create_folders(confined); !made)
        return fail(made.error().text);
    return {};
}

Result<std::filesystem::path> books_dir(Platform::PathResolver const& paths)
{
    auto folder = TRY(account_data_dir(paths)) / "books";
    auto created = create_in_data_root(paths, folder);
    if (!created) {
        auto text = created.error();
        return fail(ui_error_string("reading.books_dir", { text }, fmt::format("建书架目录失败：{}", text)));
    }
    return folder;
}

Result<void> write_content_copy(
    Platform::PathResolver const& paths, std::filesystem::path const& path, std::string_view bytes)
{
    // Below the data root, never through a link: a folder or name of ours replaced by one is refused.
    auto target = TRY(data_root_path(paths, path));
    // Only the error matters here; whether the file exists is decided by the lstat below.
    if (auto existing = confined_exists(target); !existing)
        return fail(existing.error().text);
    struct stat status { };
    // The name is derived from the content, so a regular file already there is taken as the same
    // copy and left alone. lstat looks at the name itself, so a link does not count as an existing
    // copy.
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        return {};
    // The copy is readable and writable by its owner only, and is synced because the shelf goes on
    // to refer to this path.
    if (auto written = confined_replace_file(target, bytes, {}, { .mode = 0600, .sync = true }); !written)
        return fail(written.error().text);
    return {};
}

Result<ShelfCopy> book_copy_to_shelf(Platform::PathResolver const& paths, std::filesystem::path const& picked,
    std::string_view bytes, std::optional<std::string> digest)
{
    ShelfCopy copy;
    copy.format = book_file_extension(picked);
    // A digest handed in saves hashing the bytes again. It must belong to these very bytes, since
    // an existing file of that name is accepted without comparing contents.
    copy.digest = digest ? std::move(*digest) : content_digest(bytes);
    auto target = TRY(books_dir(paths)) / fmt::format("{}.{}", copy.digest, copy.format);
    if (auto written = write_content_copy(paths, target, bytes); !written)
        return fail(shelf_copy_error(written.error()));
    copy.path = path_text(target);
    return copy;
}

static std::string_view trim_dots(std::string_view text)
{
    while (!text.empty() && text.front() == '.')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    return text;
}

std::string title_file_stem(std::string_view title)
{
    // Goes through the title by whole code points, so dropping a forbidden character never cuts a
    // multi-byte one in half.
    std::string kept;
    for (std::size_t at = 0; at < title.size();) {
        auto c = next_scalar(title, at);
        if (!forbidden_in_file_name(c))
            append_utf8(kept, c);
    }
    // White space is trimmed again after the dots because removing them can expose more: "Dune
    // ..." becomes "Dune " and then "Dune".
    auto stem = trim_white_space(trim_dots(trim_white_space(kept)));
    // The limit is 40 code points, not bytes, so a Chinese title keeps 40 characters and the cut
    // falls on a character boundary.
    return std::string(stem.substr(0, byte_offset_of_scalar(stem, 40)));
}

std::filesystem::path renamed_book_path(
    std::filesystem::path const& current, std::string_view digest, std::string_view trimmed_title)
{
    auto extension_text = current.extension().native();
    // "txt" stands in when the current name has no extension, ends in a bare dot, or has an
    // extension that is not valid UTF-8.
    std::string extension = "txt";
    if (extension_text.size() > 1 && is_valid_utf8(extension_text))
        extension = ascii_lower(std::string_view(extension_text).substr(1));
    std::string tag;
    if (!digest.empty()) {
        // Eight digits of the digest keep books with the same title apart in one folder.
        tag = std::string(digest.substr(0, 8));
    } else {
        // Without a digest the current stem serves as the tag, or "book" if that stem is empty or
        // not valid UTF-8.
        auto stem = current.stem().native();
        tag = !stem.empty() && is_valid_utf8(stem) ? stem : "book";
    }
    auto stem = title_file_stem(trimmed_title);
    // For "x.EPUB" with digest "0123456789abcdef", the title "Dune" gives "Dune-01234567.epub". A
    // title with nothing usable left gives "01234567.epub".
    auto name = stem.empty() ? fmt::format("{}.{}", tag, extension) : fmt::format("{}-{}.{}", stem, tag, extension);
    return current.has_parent_path() ? current.parent_path() / name : std::filesystem::path(name);
}

Result<std::string> copy_skin_image(Platform::PathResolver const& paths, std::string_view picked)
{
    std::filesystem::path path(picked);
    auto extension_text = path.extension().native();
    std::string extension;
    if (extension_text.size() > 1 && is_valid_utf8(extension_text))
        extension = ascii_lower(std::string_view(extension_text).substr(1));
    // The type is judged by the extension alone, before the file is opened. A missing or invalid
    // UTF-8 extension is still empty here and is refused as well.
    if (extension != "jpg" && extension != "jpeg" && extension != "png" && extension != "webp") {
        auto text = fmt::format("背景只支持 JPG / PNG / WebP，这个文件是「.{}」。", extension);
        return fail(ui_error_string("reading.skin_type", { extension }, std::move(text)));
    }
    auto bytes = TRY(read_picked_file(path, MAX_SKIN_IMAGE_BYTES, path));
    auto folder = TRY(account_data_dir(paths)) / "reading-skins";
    auto created = create_in_data_root(paths, folder);
    if (!created) {
        auto text = created.error();
        return fail(ui_error_string("reading.skins_dir", { text }, fmt::format("建背景目录失败：{}", text)));
    }
    auto target = folder / fmt::format("{}.{}", content_digest(bytes), extension);
    if (auto written = write_content_copy(paths, target, bytes); !written) {
        auto text = written.error();
        return fail(ui_error_string("reading.skin_copy", { text }, fmt::format("复制背景图失败：{}", text)));
    }
    return path_text(target);
}

} // namespace Quill
