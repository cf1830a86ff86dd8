#include "learn/NoteImages.h"

#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "common/UserPath.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> PICTURE_EXTENSIONS = { "png", "jpg", "jpeg", "gif", "webp", "heic" };
constexpr std::size_t BYTES_PER_MIB = 1024 * 1024;

// The last component of a path as a file name: empty pieces and "." are no components, ".." names none.
std::string_view last_component(std::string_view path)
{
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".")
            last = piece;
        start = end + 1;
    }
    return last == ".." ? std::string_view() : last;
}

Result<fs::path> picture_base(Platform::PathResolver const& paths)
{
    if (auto documents = paths.document_dir())
        return std::move(*documents);
    auto data = paths.app_data_dir();
    if (!data)
        return fail("找不到可以存图的位置：" + data.error());
    return std::move(*data);
}

std::string stamp_of(CivilDateTime const& time)
{
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}", time.year, time.month, time.day, time.hour, time.minute,
        time.second, time.millisecond);
}

} // namespace

std::string picture_name_extension(std::string_view name)
{
    auto file_name = last_component(name);
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return ascii_lower(file_name.substr(dot + 1));
}

Result<std::string> store_note_image(Platform::PathResolver const& paths, std::string_view scope, std::string_view name,
    std::string_view data_base64, CivilDateTime const& local_time)
{
    auto extension = picture_name_extension(name);
    if (std::ranges::find(PICTURE_EXTENSIONS, extension) == PICTURE_EXTENSIONS.end())
        return fail("只接受常见图片（png / jpg / gif / webp / heic），收到的是 ." + utf8_lossy(extension));
    auto bytes = base64_decode_strict(data_base64);
    if (!bytes)
        return fail("这张图片的数据不完整：" + bytes.error());
    if (bytes->empty())
        return fail("这张图片是空的。");
    if (bytes->size() > NOTE_IMAGE_MAX_BYTES)
        return fail(fmt::format("这张图片有 {} MB，超过 {} MB 上限。", bytes->size() / BYTES_PER_MIB,
            NOTE_IMAGE_MAX_BYTES / BYTES_PER_MIB));

    // "学习笔记" is ours; the base above it is the user's. No link below the base is followed.
    auto root = TRY(picture_base(paths)) / "学习笔记";
    auto folder = root / std::string(scope) / "媒体";
    auto below = ConfinedPath::in_root(root, std::filesystem::path(std::string(scope)) / "媒体");
    if (!below)
        return fail(fmt::format("建不了 {}：{}", path_text(folder), below.error().text));
    ConfinedOptions private_folders { .create_parents = true, .folder_mode = 0700, .exact_folder_mode = true };
    if (auto created = confined_create_folders(*below, private_folders); !created)
        return fail(fmt::format("建不了 {}：{}", path_text(folder), created.error().text));
    auto stamp = stamp_of(local_time);
    return confined_create_numbered_file(*below, fmt::format("img-{}", stamp), extension, *bytes);
}

} // namespace Quill
