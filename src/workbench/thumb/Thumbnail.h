#pragma once

#include "common/Error.h"
#include "common/Json.h"
#include "image/Image.h"
#include "lib/CommandRegistry.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Quill {

// A preview the interface shows directly: a data URL of a JPEG or PNG at most `max` pixels a side, or of the SVG
// file itself (width and height 0).
struct Thumbnail {
    std::string data_url;
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    bool cached { false };
};

void to_json(Json& json, Thumbnail const& thumbnail);

inline constexpr std::uint32_t THUMB_DEFAULT_MAX = 320;
inline constexpr std::uint32_t THUMB_MIN_MAX = 16;
inline constexpr std::uint32_t THUMB_MAX_MAX = 1600;
inline constexpr std::uint64_t THUMB_SVG_LIMIT = 1'048'576;
inline constexpr std::uint64_t THUMB_PIXEL_LIMIT = 120'000'000;
inline constexpr int THUMB_JPEG_QUALITY = 82;

// The cache entry's name without extension: the first 16 bytes of the SHA-256 of the path, the size, the
// modification time in seconds and the clamped side, as 32 lower-case hex digits.
std::string thumbnail_cache_key(
    std::string_view resolved_path, std::uint64_t size, std::uint64_t modified_seconds, std::uint32_t max);

// A preview of the image file at `path` (a path as the user typed it), read from or stored in `cache_folder`.
// Previews are keyed by the file's path, size, time and `max`, so a changed file gets a new entry. At most two
// raster decodes run at once in the process; further callers wait.
ErrorOr<Thumbnail> make_thumbnail(std::filesystem::path const& cache_folder, std::string_view path, std::uint32_t max);

// `file_thumb`: the preview of one file, cached below the active scope's data folder.
void register_thumb_commands(CommandRegistry& registry);

} // namespace Quill
