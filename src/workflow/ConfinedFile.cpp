#include "workflow/ConfinedFile.h"

#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/UserPath.h"
#include "platform/ProductFolder.h"
#include "workbench/files/FileSystem.h"
#include "workflow/Paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Quill {

namespace fs = std::filesystem;

namespace {

constexpr char const* TARGET_IS_FOLDER_TEXT = "目标是目录不是文件，请写具体文件名。";
constexpr char const* TARGET_IS_LINK_TEXT = "目标是一个符号链接，为了不写到它指向的地方，这里拒绝覆盖。";
// How many numbered names a write that keeps earlier files tries.
constexpr int FREE_NAME_TRIES = 10'000;
constexpr char const* TARGET_NOT_REGULAR_TEXT = "目标不是普通文件，这里拒绝写入。";

Error escape_error(fs::path const& found)
{
    return Error::invalid(fmt::format(
        "这条路径会写到工作流目录之外（`{}` 指向了别处）。请换一个不带符号链接的子目录。", path_text(found)));
}

// A link on the way is never followed, even one that stays inside the folder: only a link that leads out (or
// nowhere) is said to point elsewhere.
Error link_on_the_way_error(fs::path const& canonical_base, fs::path const& found)
{
    auto target = real_path(found);
    if (!target || !path_within(canonical_base, *target))
        return escape_error(found);
    return Error::invalid(fmt::format(
        "这条路径经过符号链接 `{}`，工作流不跟随符号链接。请换一个不带符号链接的子目录。", path_text(found)));
}

constexpr char const* TARGET_HAS_LINKS_TEXT = "目标文件还有别的硬链接，追加会写到别处，这里拒绝写入。";

enum class Missing {
    Create, // make the folders on the way (and the base folder)
    Stop, // a missing folder ends the walk: nothing further exists
};

// The folder holding the target, opened by descriptor through folders that are not links.
struct Walk {
    Walk(int descriptor)
        : folder(descriptor)
    {
    }
    FdCloser folder;
    fs::path joined;
    std::string leaf;
    bool complete { true }; // false when a folder on the way is missing (Missing::Stop)
};

ErrorOr<std::unique_ptr<Walk>> walk_to_parent(fs::path const& base, std::string_view relative_path, Missing missing)
{
    auto segments = check_relative_path(relative_path);
    if (!segments)
        return std::unexpected(Error::invalid(std::move(segments).error()));
    fs::path joined = base;
    for (auto const& segment : *segments)
        joined /= segment;

    // The base folder itself is reached like every folder below it: from the user's Documents folder (the
    // product's folder when the base lies below it), never through a link, so a workflows folder (or product
    // folder) replaced by a link is refused.
    auto product = Platform::product_documents_dir();
    auto root = product && path_within(product->lexically_normal(), base.lexically_normal()) ? *product : base;
    auto confined_base = ConfinedPath::in_root(root, base);
    if (!confined_base)
        return std::unexpected(escape_error(base));
    if (missing == Missing::Create) {
        if (auto created = confined_create_folders(*confined_base); !created) {
            if (created.error().kind == ConfinedErrorKind::Link)
                return std::unexpected(escape_error(base));
            return std::unexpected(io_error(created.error().code));
        }
    }
    auto canonical = real_path(base);
    if (!canonical) {
        if (canonical.error() == ENOENT && missing == Missing::Stop) {
            auto walk = std::make_unique<Walk>(-1);
            walk->joined = std::move(joined);
            walk->leaf = segments->back();
            walk->complete = false;
            return walk;
        }
        return std::unexpected(io_error(canonical.error()));
    }
    auto opened = confined_open_folder(*confined_base);
    if (!opened) {
        if (opened.error().kind == ConfinedErrorKind::Link)
            return std::unexpected(escape_error(base));
        return std::unexpected(io_error(opened.error().code));
    }
    auto walk = std::make_unique<Walk>(*opened);
    walk->joined = std::move(joined);
    walk->leaf = segments->back();

    fs::path reached = base;
    for (std::size_t index = 0; index + 1 < segments->size(); ++index) {
        auto const& segment = (*segments)[index];
        reached /= segment;
        int const flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(walk->folder.fd, segment.c_str(), flags);
        if (next < 0 && errno == ENOENT && missing == Missing::Create) {
            if (::mkdirat(walk->folder.fd, segment.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(io_error(errno));
            next = ::openat(walk->folder.fd, segment.c_str(), flags);
        }
        if (next < 0) {
            int const error = errno;
            if (error == ENOENT && missing == Missing::Stop) {
                walk->complete = false;
                return walk;
            }
            struct stat info { };
            if (error == ELOOP
                || (::fstatat(walk->folder.fd, segment.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
                    && S_ISLNK(info.st_mode)))
                return std::unexpected(link_on_the_way_error(*canonical, reached));
            return std::unexpected(io_error(error));
        }
        FdCloser previous(std::exchange(walk->folder.fd, next));
    }
    return walk;
}

// Refuses a target that is a link (dangling or not) or a folder; a missing target passes.
ErrorOr<void> check_leaf(Walk const& walk)
{
    if (!walk.complete)
        return {};
    struct stat info { };
    if (::fstatat(walk.folder.fd, walk.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(io_error(errno));
    }
    if (S_ISLNK(info.st_mode))
        return std::unexpected(Error::invalid(TARGET_IS_LINK_TEXT));
    if (S_ISDIR(info.st_mode))
        return std::unexpected(Error::invalid(TARGET_IS_FOLDER_TEXT));
    return {};
}

// An open of the last component that met a link or a folder after all (it changed since the check).
Error leaf_open_error(int error)
{
    if (error == ELOOP)
        return Error::invalid(TARGET_IS_LINK_TEXT);
    if (error == EISDIR)
        return Error::invalid(TARGET_IS_FOLDER_TEXT);
    return io_error(error);
}

} // namespace

ErrorOr<fs::path> write_inside_dir(fs::path const& base, std::string_view relative_path)
{
    auto walk = TRY(walk_to_parent(base, relative_path, Missing::Stop));
    TRY(check_leaf(*walk));
    return std::move(walk->joined);
}

ErrorOr<fs::path> confined_write(
    fs::path const& base, std::string_view relative_path, std::string_view bytes, ExistingFile existing)
{
    auto walk = TRY(walk_to_parent(base, relative_path, Missing::Create));
    TRY(check_leaf(*walk));
    unsigned char nonce[6];
    TRY(random_bytes(nonce, sizeof nonce));
    // Short and fixed in length: the target's own name may already fill the longest name a folder allows.
    auto const temporary
        = fmt::format(".wf-{}.tmp", hex_lower(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce)));
    int const folder = walk->folder.fd;
    FdCloser file(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.fd < 0)
        return std::unexpected(io_error(errno));
    auto discard = [&](Error error) -> ErrorOr<fs::path> {
        ::unlinkat(folder, temporary.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all_to_fd(file.fd, bytes); !written)
        return discard(Error::io(std::move(written).error()));
    if (::fsync(file.fd) != 0)
        return discard(io_error(errno));
    if (existing == ExistingFile::Replace) {
        if (::renameat(folder, temporary.c_str(), folder, walk->leaf.c_str()) != 0)
            return discard(leaf_open_error(errno));
        ::fsync(folder);
        return std::move(walk->joined);
    }
    auto const leaf = fs::path(walk->leaf);
    auto const stem = leaf.stem().string();
    auto const extension = leaf.extension().string();
    for (int number = 1; number <= FREE_NAME_TRIES; ++number) {
        auto const name = number == 1 ? walk->leaf : fmt::format("{} ({}){}", stem, number, extension);
        if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
            ::fsync(folder);
            return walk->joined.parent_path() / name;
        }
        if (errno != EEXIST)
            return discard(leaf_open_error(errno));
    }
    return discard(Error::invalid(fmt::format("`{}` 这个名字的文件太多了，换个名字再试。", walk->leaf)));
}

ErrorOr<fs::path> confined_append(fs::path const& base, std::string_view relative_path, std::string_view bytes)
{
    auto walk = TRY(walk_to_parent(base, relative_path, Missing::Create));
    TRY(check_leaf(*walk));
    FdCloser file(::openat(walk->folder.fd, walk->leaf.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    // A FIFO without a reader (or a socket) cannot be opened for writing: not a file, as reading it says.
    if (file.fd < 0 && errno == ENXIO)
        return std::unexpected(Error::invalid(TARGET_NOT_REGULAR_TEXT));
    if (file.fd < 0)
        return std::unexpected(leaf_open_error(errno));
    struct stat info { };
    if (::fstat(file.fd, &info) != 0)
        return std::unexpected(io_error(errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(Error::invalid(TARGET_NOT_REGULAR_TEXT));
    // Appending writes into the file itself, so a second name planted elsewhere would be written too.
    if (info.st_nlink > 1)
        return std::unexpected(Error::invalid(TARGET_HAS_LINKS_TEXT));
    if (auto written = write_all_to_fd(file.fd, bytes); !written)
        return std::unexpected(Error::io(std::move(written).error()));
    return std::move(walk->joined);
}

ErrorOr<ConfinedRead> confined_read(
    fs::path const& base, std::string_view relative_path, std::uint64_t limit, ConfinedReadTexts const& texts)
{
    auto walk = TRY(walk_to_parent(base, relative_path, Missing::Stop));
    TRY(check_leaf(*walk));
    if (!walk->complete)
        return std::unexpected(Error::invalid(texts.missing));
    FdCloser file(::openat(walk->folder.fd, walk->leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) {
        if (errno == ENOENT)
            return std::unexpected(Error::invalid(texts.missing));
        return std::unexpected(leaf_open_error(errno));
    }
    struct stat info { };
    if (::fstat(file.fd, &info) != 0)
        return std::unexpected(io_error(errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(Error::invalid(texts.not_regular));

    ConfinedRead read;
    read.path = std::move(walk->joined);
    read.size = static_cast<std::uint64_t>(info.st_size);
    // One byte past the limit tells a file that grew since fstat from one that fits.
    auto const wanted = std::min<std::uint64_t>(read.size, limit) + 1;
    read.bytes.resize(static_cast<std::size_t>(wanted));
    std::size_t filled = 0;
    while (filled < read.bytes.size()) {
        auto const got = ::read(file.fd, read.bytes.data() + filled, read.bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(io_error(errno));
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    read.bytes.resize(filled);
    read.size = std::max<std::uint64_t>(read.size, filled);
    return read;
}

} // namespace Quill
