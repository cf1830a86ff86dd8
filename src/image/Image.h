#pragma once

#include "common/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// 8-bit pixels, rows top to bottom without padding; 3 channels (RGB) or 4 (RGBA).
struct Image {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::uint32_t channels { 3 };
    std::vector<std::uint8_t> pixels;

    std::uint8_t const* at(std::uint32_t x, std::uint32_t y) const
    {
        return &pixels[(std::size_t(y) * width + x) * channels];
    }
};

// Larger pictures are refused from their header, before any pixel is decoded: a small file may declare a huge
// canvas.
inline constexpr std::uint64_t IMAGE_PIXEL_BUDGET = 50'000'000;

// Decodes PNG, JPEG, GIF (first frame), WebP, TIFF, BMP or ICO, the format chosen by the file name's extension.
// The error is the decoder's text, or the pixel-budget refusal.
Result<Image> decode_image_file(std::filesystem::path const& path, std::uint64_t pixel_budget = IMAGE_PIXEL_BUDGET);

// The centred square whose side is the smaller dimension; fractions of the margin are dropped.
Image crop_centre_square(Image const& image);

// Resamples to width × height with a Lanczos filter of radius 3 (widened when shrinking); an image that already has
// that size comes back unchanged.
Image scale_lanczos3(Image const& image, std::uint32_t width, std::uint32_t height);

Result<std::string> encode_png(Image const& image);

// Baseline JPEG through gdk-pixbuf's saver; an alpha channel is dropped first. `quality` runs from 0 to 100.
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
