#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The icon cache key of an application path: "v3-" and the FNV-1a 64-bit hash of the path's bytes as 16 lower-case
// hexadecimal digits. The digit after "v" is the cache scheme's version.
std::string launcher_icon_key(std::string_view application_path);

// Writes a PNG of the application's icon to `output`; true on success.
using IconRenderer = std::function<bool(std::string const& application_path, std::filesystem::path const& output)>;

// The icon as "data:image/png;base64,…" from the cache in `icons_dir`, rendered once per path and cached (or marked
// ".none" when rendering failed, after which the path gets no icon and no new attempt). At most one call works on
// one key at a time; a cached hit takes no lock. Must run on the main thread when `render` is the real renderer.
std::optional<std::string> launcher_icon_extract(
    std::string const& application_path, std::filesystem::path const& icons_dir, IconRenderer const& render = {});

// Icon image files larger than this count as a failed rendering.
inline constexpr std::uint64_t ICON_SOURCE_MAX_BYTES = 4 * 1024 * 1024;
// Longest side of a rendered icon, in pixels.
inline constexpr int ICON_SIZE = 128;

// The real renderer, with GTK on the main thread: a desktop entry's Icon (an absolute file, or a name looked up in
// the icon theme at 128 px), or for any other path the icon of its content type; written as a PNG of at most 128 px
// on its longer side.
bool launcher_icon_render(std::string const& application_path, std::filesystem::path const& output);

} // namespace Quill
