#pragma once

#include "common/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

// Leaves new elements uninitialised on resize: every producer of pixels writes each byte, and zero-filling tens of
// megabytes first would cost as much as the decoding itself.
template<typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template<typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template<typename U>
    UninitialisedAllocator(UninitialisedAllocator<U> const&) noexcept
    {
    }
    template<typename U>
    void construct(U* place) noexcept
    {
        ::new (static_cast<void*>(place)) U;
    }
    template<typename U, typename... Args>
    void construct(U* place, Args&&... args)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

using PixelBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// 8-bit pixels, rows top to bottom without padding; 3 channels (RGB) or 4 (RGBA).
struct Image {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::uint32_t channels { 3 };
    PixelBuffer pixels;

    std::uint8_t const* at(std::uint32_t x, std::uint32_t y) const
    {
        return &pixels[(std::size_t(y) * width + x) * channels];
    }
};

// Pixels held elsewhere (a decoder's buffer): rows `stride` bytes apart.
struct PixelView {
    std::uint8_t const* data { nullptr };
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::size_t stride { 0 };
    std::uint32_t channels { 3 };
};

// Larger pictures are refused from their header, before any pixel is decoded: a small file may declare a huge
// canvas.
inline constexpr std::uint64_t IMAGE_PIXEL_BUDGET = 50'000'000;

// Decodes PNG, JPEG, GIF (first frame), WebP, TIFF, BMP or ICO, the format chosen by the file name's extension.
// The error is the decoder's text, or the pixel-budget refusal.
Result<Image> decode_image_file(std::filesystem::path const& path, std::uint64_t pixel_budget = IMAGE_PIXEL_BUDGET);

// Decodes as decode_image_file; a picture wider or taller than `max_edge` comes back scaled by Lanczos-3 to fit
// within max_edge × max_edge, keeping its aspect ratio as closely as whole pixels allow.
Result<Image> decode_image_fitting(
    std::filesystem::path const& path, std::uint32_t max_edge, std::uint64_t pixel_budget = IMAGE_PIXEL_BUDGET);

// Pixel dimensions read from an image's header, without decoding its pixels.
struct ImageSize {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

// The raster format that an image's first bytes announce, as gdk-pixbuf names its loaders ("png", "jpeg", "gif",
// "webp", "bmp", "tiff", "ico", "avif"); empty when the bytes match none of them. A dozen bytes are enough.
std::string_view sniff_image_format(std::string_view head);

// The dimensions that the first bytes of a PNG, GIF or BMP declare (32 bytes are enough), read by hand: some
// loaders allocate row buffers for the declared width before they report the size, so a huge declared canvas is
// refused from here first. None for other formats or too few bytes.
std::optional<ImageSize> sniff_image_size(std::string_view head);

// False for headers that make a decoder allocate without bound before it looks at the pixels (a BMP whose
// header length, pixel offset or palette size is absurd); true for everything else.
bool image_header_sane(std::string_view head, std::uint64_t total_size);

// Reads up to `length` bytes of an image file from `offset`: fewer at its end, none when it cannot be read.
using ImageBytesAt = std::function<std::string(std::uint64_t offset, std::size_t length)>;

// The dimensions that an image's header declares in `format` (a loader name), read by hand through `read_at`:
// PNG, GIF and BMP as sniff_image_size reads them, JPEG from its frame header, WebP from its VP8, VP8L or VP8X
// chunk, TIFF from its first directory, ICO from its largest entry. Nothing is decoded and only the header's bytes
// are read. None for another format, a header that does not match `format` or is damaged, or a side of 0.
std::optional<ImageSize> image_header_size(std::string_view format, ImageBytesAt const& read_at);

// The gdk-pixbuf loader name for a file name's extension (compared without regard to case), or empty.
std::string_view image_format_for_extension(std::filesystem::path const& path);

// The dimensions in the header of an image file or of image bytes in `format` (a loader name). The loader is
// stopped as soon as the header is read, so no pixel memory is allocated however large the declared canvas.
Result<ImageSize> read_image_size(std::filesystem::path const& path);
Result<ImageSize> read_image_size(std::string_view bytes, std::string_view format);

// Decodes image bytes in `format`; a canvas above the budget is refused from its header, before any pixel memory
// is allocated.
Result<Image> decode_image_bytes(
    std::string_view bytes, std::string_view format, std::uint64_t pixel_budget = IMAGE_PIXEL_BUDGET);

// Decodes as decode_image_file; a picture wider or taller than `max_edge` comes back shrunk by area averaging to
// fit within max_edge × max_edge (each side rounded half away from zero, at least 1). JPEG takes
// decode_jpeg_fitting's reduced decode.
Result<Image> decode_image_area_fit(
    std::filesystem::path const& path, std::uint32_t max_edge, std::uint64_t pixel_budget = IMAGE_PIXEL_BUDGET);

// A JPEG decoded straight to the size that fits within max_edge × max_edge: the decoder reduces by 1/2, 1/4 or 1/8
// while inverting the DCT (the strongest step that keeps both sides at or above the fitted size), and the area
// average does the rest. Far less work and memory than a full decode for a large photo. None for a four-colour
// (CMYK) JPEG, which this decoder leaves to decode_image_area_fit's general path.
Result<std::optional<Image>> decode_jpeg_fitting(
    std::string_view bytes, std::uint32_t max_edge, std::uint64_t pixel_budget = IMAGE_PIXEL_BUDGET);

// The dimensions in a JPEG's frame header, read without a decoder module; none when the bytes hold no readable one.
std::optional<ImageSize> jpeg_header_size(std::string_view bytes);

// The refusal of a picture above the pixel budget.
std::string pixel_budget_text(std::int64_t width, std::int64_t height, std::uint64_t budget);

// The size that fits width × height within max_edge × max_edge keeping the aspect ratio; unchanged when it fits.
ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge);

// Shrinks by a box filter: each target pixel is the mean of the source area it covers, source pixels on its
// border counted by the fraction that lies inside. Meant for shrinking; an enlarged side repeats its pixels.
Image scale_area_average(PixelView const& image, std::uint32_t width, std::uint32_t height);
Image scale_area_average(Image const& image, std::uint32_t width, std::uint32_t height);
// How much of an image holds the picture, in its own pixels (fractions allowed, at most its size).
struct ImageSpan {
    double width { 0 };
    double height { 0 };
};
// As above for a source whose last column and row stand for only a part of a pixel of the picture (`span` smaller
// than the pixel counts): the target covers the span, so the picture is not stretched by the partial edge.
Image scale_area_average(PixelView const& image, std::uint32_t width, std::uint32_t height, ImageSpan span);

// libjpeg answers a JPEG cut short with a warning only and paints the missing rows grey, so decoding alone does not
// show the loss. True when walking the marker segments from the start reaches the end-of-image marker (data after
// it, such as the video of a motion photo, does not matter).
bool jpeg_reaches_end(std::string_view bytes);

// A progressive JPEG is decoded again over the whole picture for every scan, so a small file whose last scan is
// repeated thousands of times keeps a decoder busy for minutes. Encoders write about ten scans, a few dozen at most.
inline constexpr std::size_t JPEG_MAX_SCANS = 100;
// The number of scans (start-of-scan markers) met walking the marker segments to the end-of-image marker; none when
// the walk does not reach it (see jpeg_reaches_end).
std::optional<std::size_t> jpeg_scan_count(std::string_view bytes);
// The checks every JPEG passes before a decoder sees it: the whole picture is there, in at most JPEG_MAX_SCANS scans.
// Answers the number of scans.
Result<std::size_t> check_jpeg_shape(std::string_view bytes);

// gdk-pixbuf's GIF loader keeps every frame of an animation, and the cost of each grows with the frames before it: a
// 2 MB file of 100,000 one-pixel frames takes it half a minute. Animations people make stay far below this.
inline constexpr std::size_t GIF_MAX_FRAMES = 10'000;
// The number of images (frames) met walking a GIF's blocks; the walk stops at the trailer or where the bytes stop
// making sense, counting what it met until there.
std::size_t gif_frame_count(std::string_view bytes);
// Refuses a GIF of more than GIF_MAX_FRAMES frames before a decoder sees it.
Result<void> check_gif_shape(std::string_view bytes);

// What an animated WebP's chunks declare: its canvas (from VP8X) and the number of frames (ANMF chunks). The WebP
// loader composes every frame on a canvas of its own and keeps them all, so a file of a few hundred bytes naming a
// dozen frames on a large canvas holds gigabytes.
struct WebpShape {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::size_t frames { 0 };
};
// Walks a WebP's chunks to their end or to where the bytes stop making sense, counting what it met until there.
WebpShape webp_shape(std::string_view bytes);
// Refuses a WebP whose header declares a canvas above `pixel_budget`, or an animation whose frames together hold
// more pixels than it, before a decoder sees it.
Result<void> check_webp_shape(std::string_view bytes, std::uint64_t pixel_budget);

// The centred square whose side is the smaller dimension; fractions of the margin are dropped.
Image crop_centre_square(Image const& image);

// Resamples to width × height with a Lanczos filter of radius 3 (widened when shrinking); an image that already has
// that size comes back unchanged.
Image scale_lanczos3(Image const& image, std::uint32_t width, std::uint32_t height);
Image scale_lanczos3(PixelView const& image, std::uint32_t width, std::uint32_t height);

Result<std::string> encode_png(Image const& image);

// The PNG bytes of an image in memory, or the encoder's failure: what the assistant sends and thumbnails keep.
inline Result<std::string> encode_image_to_vec(Image const& image)
{
    return encode_png(image);
}

// Baseline JPEG (4:2:0) through libjpeg-turbo; an alpha channel is dropped. `quality` runs from 1 to 100.
Result<std::string> encode_jpeg(Image const& image, int quality);

// True when the image has an alpha channel and at least one pixel is not fully opaque.
bool has_transparency(Image const& image);

// The line texts recognised in a PNG image. The screenshots module installs the platform's text recognition at
// start-up; until then (and in a build without it) every image reads as having no text.
using ImageTextReader = std::function<Result<std::vector<std::string>>(std::string_view png)>;
void set_image_text_reader(ImageTextReader reader);
// The installed reader's lines; a failure of the reader, or no reader, is an error.
Result<std::vector<std::string>> read_image_text(std::string_view png);

} // namespace Quill
