#include "image/Image.h"

#include <algorithm>
#include <cstdint>

namespace Quill {

namespace {

std::uint32_t byte_at(std::string_view bytes, std::size_t at)
{
    return static_cast<unsigned char>(bytes[at]);
}

std::uint32_t little16(std::string_view bytes, std::size_t at)
{
    return byte_at(bytes, at) | byte_at(bytes, at + 1) << 8;
}

std::uint32_t little24(std::string_view bytes, std::size_t at)
{
    return little16(bytes, at) | byte_at(bytes, at + 2) << 16;
}

std::uint32_t little32(std::string_view bytes, std::size_t at)
{
    return little16(bytes, at) | little16(bytes, at + 2) << 16;
}

std::optional<ImageSize> nonzero(std::uint32_t width, std::uint32_t height)
{
    if (width == 0 || height == 0)
        return std::nullopt;
    return ImageSize { width, height };
}

// RIFF "WEBP" followed by one of the three first chunks that carry the canvas size.
std::optional<ImageSize> webp_size(std::string_view head)
{
    if (head.size() < 30)
        return std::nullopt;
    auto chunk = head.substr(12, 4);
    if (chunk == "VP8X")
        return nonzero(little24(head, 24) + 1, little24(head, 27) + 1);
    if (chunk == "VP8 ") {
        // The key frame's start code, then 14-bit width and height (the top two bits are the scaling).
        if (byte_at(head, 23) != 0x9d || byte_at(head, 24) != 0x01 || byte_at(head, 25) != 0x2a)
            return std::nullopt;
        return nonzero(little16(head, 26) & 0x3fff, little16(head, 28) & 0x3fff);
    }
    if (chunk == "VP8L") {
        if (byte_at(head, 20) != 0x2f)
            return std::nullopt;
        auto bits = little32(head, 21);
        return nonzero((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
    }
    return std::nullopt;
}

// The directory of icons: the largest entry (a width or height byte of 0 means 256).
std::optional<ImageSize> ico_size(std::string_view head)
{
    if (head.size() < 6 || little16(head, 0) != 0 || little16(head, 2) != 1)
        return std::nullopt;
    auto count = little16(head, 4);
    std::optional<ImageSize> largest;
    for (std::uint32_t index = 0; index < count && 6 + (index + 1) * 16 <= head.size(); ++index) {
        auto at = 6 + index * 16;
        auto width = byte_at(head, at) ? byte_at(head, at) : 256;
        auto height = byte_at(head, at + 1) ? byte_at(head, at + 1) : 256;
        if (!largest || std::uint64_t(width) * height > std::uint64_t(largest->width) * largest->height)
            largest = ImageSize { width, height };
    }
    return largest;
}

// ImageWidth (256) and ImageLength (257) of the first directory; a short or long value, either byte order. Only
// the first directory is read, so a chain of directories that loops back is never followed.
std::optional<ImageSize> tiff_size(ImageBytesAt const& read_at)
{
    auto header = read_at(0, 8);
    if (header.size() < 8)
        return std::nullopt;
    bool big = header.starts_with("MM");
    if (!big && !header.starts_with("II"))
        return std::nullopt;
    auto number = [big](std::string_view bytes, std::size_t at, std::size_t width) {
        std::uint32_t value = 0;
        for (std::size_t index = 0; index < width; ++index) {
            auto shift = big ? 8 * (width - 1 - index) : 8 * index;
            value |= byte_at(bytes, at + index) << shift;
        }
        return value;
    };
    if (number(header, 2, 2) != 42)
        return std::nullopt;
    auto directory = number(header, 4, 4);
    auto count_bytes = read_at(directory, 2);
    if (count_bytes.size() < 2)
        return std::nullopt;
    // At most 4096 entries: a real first directory holds a few dozen.
    auto count = std::min<std::uint32_t>(number(count_bytes, 0, 2), 4096);
    auto entries = read_at(std::uint64_t(directory) + 2, std::size_t(count) * 12);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    for (std::size_t at = 0; at + 12 <= entries.size(); at += 12) {
        auto tag = number(entries, at, 2);
        auto type = number(entries, at + 2, 2);
        if (tag != 256 && tag != 257)
            continue;
        std::uint32_t value = 0;
        if (type == 3)
            value = number(entries, at + 8, 2);
        else if (type == 4)
            value = number(entries, at + 8, 4);
        else
            return std::nullopt;
        (tag == 256 ? width : height) = value;
    }
    return nonzero(width, height);
}

// A JPEG's frame header may follow large metadata segments: the head grows until the header is in it.
std::optional<ImageSize> jpeg_size(ImageBytesAt const& read_at)
{
    for (std::size_t length : { std::size_t(64) << 10, std::size_t(1) << 20, std::size_t(16) << 20 }) {
        auto head = read_at(0, length);
        if (auto size = jpeg_header_size(head))
            return size;
        if (head.size() < length)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<ImageSize> image_header_size(std::string_view format, ImageBytesAt const& read_at)
{
    if (format == "jpeg")
        return jpeg_size(read_at);
    if (format == "tiff")
        return tiff_size(read_at);
    auto head = read_at(0, 6 + 16 * 256);
    if (format == "webp")
        return webp_size(head);
    if (format == "ico")
        return ico_size(head);
    if (format != "png" && format != "gif" && format != "bmp")
        return std::nullopt;
    if (sniff_image_format(head) != format)
        return std::nullopt;
    auto size = sniff_image_size(head);
    return size ? nonzero(size->width, size->height) : std::nullopt;
}

} // namespace Quill
