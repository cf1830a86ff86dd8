#pragma once

#include "common/Json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

// Pixel size and format of an image or SVG file; all null when the file cannot be read or understood. A raster
// image has all three or none; an SVG has its format once the opening tag is found.
struct AssetMeta {
    std::optional<double> width;
    std::optional<double> height;
    std::optional<std::string> format;
    bool operator==(AssetMeta const&) const = default;
};
void to_json(Json& json, AssetMeta const& meta);

// The most of an SVG file that is looked at: its opening tag must end within it.
inline constexpr std::size_t SVG_HEAD_BYTES = 4096;

// The attributes of an SVG opening tag's text, in order: names of letters, digits, "-", ":" and "_"; values quoted
// with either quote (to the end when unclosed) or bare up to white space or ">"; a name without "=" is dropped.
std::vector<std::pair<std::string, std::string>> svg_tag_attributes(std::string_view tag);

// A width or height: trimmed, a lower-case "px" removed, then a decimal number read completely; only a finite
// number above 0 counts.
std::optional<double> parse_svg_length(std::string_view value);

// The numbers of a viewBox value split at white space and commas; pieces that are not decimal numbers are skipped.
std::vector<double> svg_view_box_numbers(std::string_view value);

// The answer for an SVG file's first bytes (at most SVG_HEAD_BYTES of them are looked at).
AssetMeta svg_meta_from_head(std::string_view head);

// The metadata of the file at `path`: the SVG branch for an extension "svg" in any ASCII case, the raster branch
// otherwise (format by the leading bytes, else by the extension; sizes from the header alone). Reads at most the
// header's bytes; never decodes; a FIFO or folder reads as all-null.
AssetMeta asset_file_meta(std::filesystem::path const& path);

} // namespace Quill
