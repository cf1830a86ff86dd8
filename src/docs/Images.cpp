#include "docs/Images.h"

#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "common/UserPath.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

std::string image_extension_of(std::string_view name)
{
    auto slash = name.rfind('/');
    auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return "png";
    auto extension = ascii_lower(last.substr(dot + 1));
    if (extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "webp")
        return extension;
    return "png";
}

Result<std::string> save_document_image(fs::path const& root, fs::path const& relative_folder, std::string_view name,
    std::string_view data_base64, std::int64_t now)
{
    auto payload = data_base64;
    if (auto comma = payload.find(','); comma != std::string_view::npos)
        payload.remove_prefix(comma + 1);
    auto bytes = base64_decode_strict(trim_white_space(payload));
    if (!bytes)
        return fail(fmt::format("图片数据不是合法的 base64：{}", bytes.error()));
    if (bytes->empty())
        return fail("这张图是空的，没有东西可存。");
    auto extension = image_extension_of(name);

    auto below = ConfinedPath::in_root(root, relative_folder);
    if (!below)
        return fail(fmt::format("建不了图片目录 {}：{}", path_text(root / relative_folder), below.error().text));
    if (auto created = confined_create_folders(*below); !created)
        return fail(fmt::format("建不了图片目录 {}：{}", path_text(below->full()), created.error().text));
    return confined_create_numbered_file(*below, fmt::format("img-{}", now), extension, *bytes);
}

} // namespace Quill
