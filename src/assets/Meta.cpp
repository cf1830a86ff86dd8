/*
 * Finds the pixel size and format of an image file without decoding it. An "svg" extension leads
 * to a text scan of the file's head: the opening tag is cut out, its attributes are split, and the
 * size comes from width and height or else from the viewBox. Other files have their format sniffed
 * and their size read from the header through a callback on the open file. Text that cannot be
 * understood gives an empty result or is skipped; no error is reported.
 */
#include "assets/Meta.h"

#include "assets/Store.h"
#include "common/Unicode.h"
#include "image/Image.h"
#include "workbench/files/FileSystem.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

bool is_name_character(char32_t code_point)
{
    return is_alphanumeric(code_point) || code_point == '-' || code_point == ':' || code_point == '_';
}

bool is_digit(char character)
{
    return character >= '0' && character <= '9';
}

// An optional sign, digits with an optional fraction, an optional exponent; the whole text. Out of range reads
// as infinite (or 0 for a tiny value), which every caller then refuses or keeps as it is.
std::optional<double> parse_decimal(std::string_view text)
{
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    std::size_t digits = 0;
    while (at < text.size() && is_digit(text[at]))
        ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && is_digit(text[at]))
            ++at, ++digits;
    }
    // Digits on both sides of the point count together: "5." and ".5" pass, "." and "-" do not.
    if (digits == 0)
        return std::nullopt;
    bool tiny = false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            tiny = text[at++] == '-';
        std::size_t exponent_digits = 0;
        while (at < text.size() && is_digit(text[at]))
            ++at, ++exponent_digits;
        if (exponent_digits == 0)
            return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;
    bool negative = text.front() == '-';
    // std::from_chars takes a leading minus but no plus, so the plus is cut off. It would also
    // accept "inf" and "nan", which the scan above has already refused.
    auto body = text.front() == '+' ? text.substr(1) : text;
    double value = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    // On a range error from_chars leaves the value untouched, so the exponent's sign decides:
    // "1e-999" gives 0, "-1e999" gives minus infinity.
    if (error == std::errc::result_out_of_range)
        value = tiny ? 0.0 : (negative ? -1 : 1) * std::numeric_limits<double>::infinity();
    else if (error != std::errc() || end != body.data() + body.size())
        return std::nullopt;
    return value;
}

std::string_view format_name(std::string_view loader)
{
    if (loader == "png")
        return "PNG";
    if (loader == "jpeg")
        return "JPEG";
    if (loader == "gif")
        return "GIF";
    if (loader == "webp")
        return "WebP";
    if (loader == "tiff")
        return "TIFF";
    if (loader == "bmp")
        return "BMP";
    if (loader == "ico")
        return "ICO";
    return {};
}

// The extension of the final component: after its last dot, none for no dot or only a leading one.
std::string_view extension_of(std::string_view name)
{
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

} // namespace

void to_json(Json& json, AssetMeta const& meta)
{
    json = Json { { "width", meta.width }, { "height", meta.height }, { "format", meta.format } };
}

std::vector<std::pair<std::string, std::string>> svg_tag_attributes(std::string_view tag)
{
    std::vector<std::pair<std::string, std::string>> attributes;
    std::size_t at = 0;
    // Leaves the position after the character in `next`; `at` moves only when the caller copies it
    // over. A character that ends one run is therefore still there for the next step.
    auto peek = [&](std::size_t offset, std::size_t& next) {
        next = offset;
        return next_scalar(tag, next);
    };
    std::size_t next = 0;
    while (at < tag.size()) {
        // 1. Skip to a name character.
        if (!is_name_character(peek(at, next))) {
            at = next;
            continue;
        }
        // 2. The name.
        auto name_start = at;
        while (at < tag.size() && is_name_character(peek(at, next)))
            at = next;
        std::string name(tag.substr(name_start, at - name_start));
        // 3. White space, then "=" or the name is dropped.
        auto after_name = at;
        while (at < tag.size() && is_white_space(peek(at, next)))
            at = next;
        if (at >= tag.size() || tag[at] != '=') {
            // Only the name is lost: in `<svg width="24"` the word "svg" is dropped here and the
            // scan resumes at the space before "width".
            at = after_name;
            continue;
        }
        ++at;
        // 4. White space after "=".
        while (at < tag.size() && is_white_space(peek(at, next)))
            at = next;
        if (at >= tag.size())
            break;
        // 5. A quoted or a bare value.
        std::string value;
        if (tag[at] == '"' || tag[at] == '\'') {
            auto close = tag.find(tag[at], at + 1);
            // In `width="24"` the quotes stand at 6 and 9, so the value is the 2 bytes from 7 and
            // the scan goes on at 10.
            auto end = close == std::string_view::npos ? tag.size() : close;
            value = tag.substr(at + 1, end - at - 1);
            at = close == std::string_view::npos ? tag.size() : close + 1;
        } else {
            auto start = at;
            while (at < tag.size() && tag[at] != '>' && !is_white_space(peek(at, next)))
                at = next;
            value = tag.substr(start, at - start);
        }
        attributes.emplace_back(std::move(name), std::move(value));
    }
    return attributes;
}

std::optional<double> parse_svg_length(std::string_view value)
{
    auto text = trim_white_space(value);
    // "24px" and "24 px" both give 24. "100%" and "2em" are refused, which sends
    // svg_meta_from_head on to the viewBox.
    if (text.ends_with("px"))
        text = trim_white_space(text.substr(0, text.size() - 2));
    auto number = parse_decimal(text);
    if (!number || !std::isfinite(*number) || *number <= 0)
        return std::nullopt;
    return number;
}

std::vector<double> svg_view_box_numbers(std::string_view value)
{
    std::vector<double> numbers;
    std::size_t at = 0;
    std::size_t piece_start = 0;
    auto take = [&](std::size_t end) {
        // A comma followed by a space leaves an empty piece between them, which is passed over
        // here.
        if (end > piece_start)
            if (auto number = parse_decimal(value.substr(piece_start, end - piece_start)))
                numbers.push_back(*number);
    };
    while (at < value.size()) {
        // `here` is the separator's first byte and `at`, once advanced, the first byte after it,
        // so a multi-byte white space stays out of both pieces.
        auto here = at;
        auto code_point = next_scalar(value, at);
        if (code_point == ',' || is_white_space(code_point)) {
            take(here);
            piece_start = at;
        }
    }
    take(value.size());
    return numbers;
}

AssetMeta svg_meta_from_head(std::string_view bytes)
{
    // The cut at SVG_HEAD_BYTES can fall inside a multi-byte character, so the text is made valid
    // UTF-8 after cutting.
    auto head = utf8_lossy(bytes.substr(0, SVG_HEAD_BYTES));
    // The offset found in the lowered copy is used on `head` itself, so lowering must keep every
    // byte in its place.
    auto start = ascii_lower(head).find("<svg");
    if (start == std::string::npos)
        return {};
    auto end = head.find('>', start);
    if (end == std::string::npos)
        return {};
    auto attributes = svg_tag_attributes(std::string_view(head).substr(start, end - start));
    auto first = [&](std::string_view name) -> std::optional<std::string_view> {
        for (auto const& [key, value] : attributes)
            if (equals_ignoring_ascii_case(key, name))
                return value;
        return std::nullopt;
    };
    AssetMeta meta { std::nullopt, std::nullopt, "SVG" };
    auto width = first("width");
    auto height = first("height");
    // Both must parse, or neither is used: width "100%" with height "50" takes both sizes from the
    // viewBox, never one from each.
    if (width && height) {
        auto parsed_width = parse_svg_length(*width);
        auto parsed_height = parse_svg_length(*height);
        if (parsed_width && parsed_height) {
            meta.width = parsed_width;
            meta.height = parsed_height;
            return meta;
        }
    }
    if (auto view_box = first("viewBox")) {
        auto numbers = svg_view_box_numbers(*view_box);
        // The third and fourth numbers are the size: "0 0 24 12" gives 24 by 12. With any other
        // count the format stays "SVG" and the size null.
        if (numbers.size() == 4 && std::isfinite(numbers[2]) && std::isfinite(numbers[3]) && numbers[2] > 0
            && numbers[3] > 0) {
            meta.width = numbers[2];
            meta.height = numbers[3];
        }
    }
    return meta;
}

AssetMeta asset_file_meta(fs::path const& path)
{
    struct stat info { };
    FdCloser file(asset_open_regular_file(path, info));
    if (file.fd < 0)
        return {};
    // Holds the bare descriptor, which `file` owns, so it must not be used after this function
    // returns.
    auto read_at
        = [fd = file.fd](std::uint64_t offset, std::size_t length) { return asset_read_at(fd, offset, length); };
    // Kept in a variable because `extension` is a view into its text.
    auto file_name = path.filename();
    auto extension = extension_of(file_name.native());
    if (equals_ignoring_ascii_case(extension, "svg"))
        return svg_meta_from_head(read_at(0, SVG_HEAD_BYTES));

    // Content outranks the name: PNG bytes in "a.jpg" are read as PNG. The extension is asked only
    // when the bytes tell nothing.
    auto loader = sniff_image_format(read_at(0, 16));
    if (loader.empty())
        loader = image_format_for_extension(path);
    auto name = format_name(loader);
    if (name.empty())
        return {};
    auto size = image_header_size(loader, read_at);
    if (!size)
        return {};
    return AssetMeta { double(size->width), double(size->height), std::string(name) };
}

} // namespace Quill
