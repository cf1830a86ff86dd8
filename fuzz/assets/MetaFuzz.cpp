// File metadata of any bytes: the SVG head scanner with its length and viewBox readers, and the raster probe of a
// file under each extension. Nothing may crash or read past the bytes; a raster answer is whole or empty, and every
// size is finite and above 0.
#include "assets/Meta.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

bool sound(Quill::AssetMeta const& meta)
{
    if (meta.width.has_value() != meta.height.has_value())
        return false;
    if (meta.width
        && (!std::isfinite(*meta.width) || *meta.width <= 0 || !std::isfinite(*meta.height) || *meta.height <= 0))
        return false;
    if (meta.format && *meta.format != "SVG" && !meta.width)
        return false;
    return !meta.width || meta.format;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static constexpr std::array<char const*, 10> extensions
        = { "svg", "SVG", "png", "jpg", "gif", "webp", "tif", "bmp", "ico", "" };
    if (size == 0)
        return 0;
    std::string_view bytes(reinterpret_cast<char const*>(data) + 1, size - 1);
    auto svg = Quill::svg_meta_from_head(bytes);
    if (!sound(svg) || (svg.format && *svg.format != "SVG"))
        __builtin_trap();
    for (auto const& [name, value] : Quill::svg_tag_attributes(bytes)) {
        if (name.empty())
            __builtin_trap();
        if (auto length = Quill::parse_svg_length(value); length && (!std::isfinite(*length) || *length <= 0))
            __builtin_trap();
        (void)Quill::svg_view_box_numbers(value);
    }

    static std::filesystem::path const folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("quill-fuzz-meta-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(
                std::filesystem::temp_directory_path() / ("quill-fuzz-meta-" + std::to_string(::getpid())), ignored);
        });
        return path;
    }();
    auto extension = extensions[data[0] % extensions.size()];
    auto file = folder / (std::string("sample") + (*extension ? "." : "") + extension);
    if (auto* out = std::fopen(file.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    if (!sound(Quill::asset_file_meta(file)))
        __builtin_trap();
    std::filesystem::remove(file);
    return 0;
}
