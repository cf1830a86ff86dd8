#include "workbench/thumb/Thumbnail.h"

#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "data_scope/DataScope.h"
#include "lib/App.h"
#include "lib/Runtime.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <semaphore>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

constexpr std::array ACCEPTED_EXTENSIONS { "png", "jpg", "jpeg", "gif", "webp", "bmp", "tiff", "tif", "ico", "avif",
    "svg" };

// A decode of a large picture holds width × height × 4 bytes; two at a time bound what a folder of huge photos costs.
std::counting_semaphore<2>& decode_slots()
{
    static std::counting_semaphore<2> slots(2);
    return slots;
}

// The text after the last dot of the final name, lower-cased; none for ".name" alone.
std::string extension_of(fs::path const& path)
{
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    return ascii_lower(std::string_view(name).substr(dot + 1));
}

void append_le(std::string& bytes, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string data_url(std::string_view subtype, std::string_view bytes)
{
    return fmt::format("data:image/{};base64,{}", subtype, base64_encode(bytes));
}

// The first bytes of a file opened without blocking: a FIFO swapped in after the metadata read must not hold a
// worker.
Result<std::string> read_head(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(errno_text(errno));
    struct stat info { };
    std::string head(32, '\0');
    ssize_t got = -1;
    int error = 0;
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (!S_ISREG(info.st_mode))
        error = EINVAL;
    else {
        got = ::read(fd, head.data(), head.size());
        if (got < 0)
            error = errno;
    }
    ::close(fd);
    if (error)
        return fail(errno_text(error));
    head.resize(static_cast<std::size_t>(got));
    return head;
}

// A cached preview is a small picture of ours; anything larger is not one.
constexpr std::uint64_t CACHED_PREVIEW_LIMIT = 16 * 1024 * 1024;

std::optional<Thumbnail> cached_preview(fs::path const& folder, std::string const& key)
{
    for (auto [extension, subtype] : { std::pair { ".jpg", "jpeg" }, std::pair { ".png", "png" } }) {
        auto entry = folder / (key + extension);
        std::error_code error;
        if (!fs::is_regular_file(entry, error))
            continue;
        // The header is read from the bytes already in memory: a second open and a decoder module's probe would
        // cost more than the whole hit otherwise does.
        // The cache is ours: read through the owner (no link on the way, nothing but a regular file).
        auto bytes = confined_read_own_file(entry, CACHED_PREVIEW_LIMIT);
        if (!bytes || bytes->empty())
            return std::nullopt;
        auto size = read_image_size(*bytes, subtype);
        if (!size)
            return std::nullopt;
        return Thumbnail { data_url(subtype, *bytes), size->width, size->height, true };
    }
    return std::nullopt;
}

// Failures are ignored: the preview is answered anyway and made again next time. Each writer has its own
// temporary name, so the folder only ever holds whole previews.
void store_preview(fs::path const& folder, std::string const& name, std::string_view bytes)
{
    // The cache folder and the preview in it are reached without following a link.
    auto own = ConfinedPath::in_root(folder, "");
    auto preview = ConfinedPath::in_root(folder, name);
    if (!own || !preview || !confined_create_folders(*own, { .folder_mode = 0700, .exact_folder_mode = true }))
        return;
    (void)confined_replace_file(*preview, bytes, {}, { .mode = 0600, .sync = true });
}

ErrorOr<Thumbnail> make_raster_thumbnail(
    fs::path const& cache_folder, fs::path const& resolved, struct stat const& info, std::uint32_t max)
{
    auto modified = info.st_mtim.tv_sec > 0 ? std::uint64_t(info.st_mtim.tv_sec) : 0;
    auto key = thumbnail_cache_key(path_text(resolved), std::uint64_t(info.st_size), modified, max);
    if (auto hit = cached_preview(cache_folder, key))
        return std::move(*hit);

    // The header read goes by the content; the decoder goes by the extension, so content under the wrong name
    // passes here and fails when decoded.
    auto head = read_head(resolved);
    if (!head)
        return std::unexpected(Error::message(fmt::format("认不出这个图片格式：{}", head.error())));
    auto size = read_image_size(resolved);
    if (!size)
        return std::unexpected(Error::message(fmt::format("读不出这张图的尺寸：{}", size.error())));
    if (std::uint64_t(size->width) * size->height > THUMB_PIXEL_LIMIT)
        return std::unexpected(
            Error::message(fmt::format("这张图太大了（{}×{}），没有生成缩略图", size->width, size->height)));

    Result<Image> decoded = fail("");
    {
        decode_slots().acquire();
        decoded = decode_image_area_fit(resolved, max, THUMB_PIXEL_LIMIT);
        decode_slots().release();
    }
    if (!decoded)
        return std::unexpected(Error::message(fmt::format("解不开这张图：{}", decoded.error())));

    std::string bytes;
    std::string_view subtype = "png";
    if (decoded->channels == 4) {
        if (auto png = encode_image_to_vec(*decoded))
            bytes = std::move(*png);
    }
    if (bytes.empty()) {
        subtype = "jpeg";
        auto jpeg = encode_jpeg(*decoded, THUMB_JPEG_QUALITY);
        if (!jpeg || jpeg->empty())
            return std::unexpected(Error::message("这张图编不出缩略图"));
        bytes = std::move(*jpeg);
    }
    store_preview(cache_folder, key + (subtype == "png" ? ".png" : ".jpg"), bytes);
    return Thumbnail { data_url(subtype, bytes), decoded->width, decoded->height, false };
}

} // namespace

void to_json(Json& json, Thumbnail const& thumbnail)
{
    json = Json::object();
    json["dataUrl"] = thumbnail.data_url;
    json["width"] = thumbnail.width;
    json["height"] = thumbnail.height;
    json["cached"] = thumbnail.cached;
}

std::string thumbnail_cache_key(
    std::string_view resolved_path, std::uint64_t size, std::uint64_t modified_seconds, std::uint32_t max)
{
    std::string bytes = utf8_lossy(resolved_path);
    bytes.push_back('|');
    append_le(bytes, size, 8);
    bytes.push_back('|');
    append_le(bytes, modified_seconds, 8);
    bytes.push_back('|');
    append_le(bytes, max, 4);
    auto digest = sha256(bytes);
    return hex_lower(std::string_view(reinterpret_cast<char const*>(digest.data()), 16));
}

ErrorOr<Thumbnail> make_thumbnail(fs::path const& cache_folder, std::string_view path, std::uint32_t max)
{
    max = std::clamp(max, THUMB_MIN_MAX, THUMB_MAX_MAX);
    std::error_code error;
    auto resolved = fs::canonical(expand_user_path(path), error);
    if (error)
        return std::unexpected(Error::message("这个文件不在了，出不了缩略图"));
    struct stat info { };
    if (::stat(resolved.c_str(), &info) != 0)
        return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
    if (S_ISDIR(info.st_mode))
        return std::unexpected(Error::message("这是一个目录，没有缩略图"));
    auto extension = extension_of(resolved);
    if (std::ranges::find(ACCEPTED_EXTENSIONS, extension) == ACCEPTED_EXTENSIONS.end())
        return std::unexpected(Error::message("这个文件不是图片，没有缩略图"));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(Error::message("这不是一个普通文件，没有缩略图"));
    if (extension == "svg") {
        if (std::uint64_t(info.st_size) > THUMB_SVG_LIMIT)
            return std::unexpected(
                Error::message(fmt::format("这个 SVG 有 {} 字节，太大，没有生成缩略图", info.st_size)));
        auto bytes = read_file_bytes(resolved, THUMB_SVG_LIMIT);
        if (!bytes)
            return std::unexpected(Error::io(bytes.error()));
        return Thumbnail { data_url("svg+xml", *bytes), 0, 0, false };
    }
    return make_raster_thumbnail(cache_folder, resolved, info, max);
}

void register_thumb_commands(CommandRegistry& registry)
{
    registry.add_async("file_thumb", { "path", "max" },
        [](std::string path, std::optional<std::uint32_t> max, App& app) -> ErrorOr<Thumbnail> {
            auto folder = account_data_dir(app.paths());
            if (!folder)
                return std::unexpected(Error::message(folder.error()));
            auto cache = *folder / "thumbs";
            auto outcome = Runtime::shared().block_on(
                [&] { return make_thumbnail(cache, path, max.value_or(THUMB_DEFAULT_MAX)); });
            if (!outcome)
                return std::unexpected(Error::message("生成缩略图失败：" + outcome.error()));
            return std::move(*outcome);
        });
}

} // namespace Quill
