// JPEG through libjpeg-turbo: decoding at a reduced scale straight from the DCT coefficients, and baseline encoding.
#include "image/Image.h"

#include <algorithm>
#include <array>
#include <turbojpeg.h>

namespace Quill {

namespace {

// Owns one TurboJPEG handle.
struct TurboHandle {
    tjhandle handle { nullptr };
    explicit TurboHandle(tjhandle made)
        : handle(made)
    {
    }
    TurboHandle(TurboHandle const&) = delete;
    TurboHandle& operator=(TurboHandle const&) = delete;
    ~TurboHandle()
    {
        if (handle)
            tjDestroy(handle);
    }
};

// A baseline picture has one scan, or one per component when they are not interleaved.
constexpr std::size_t BASELINE_MAX_SCANS = 4;

std::string turbo_error(tjhandle handle)
{
    auto const* text = tjGetErrorStr2(handle);
    return text && *text ? std::string(text) : std::string("the JPEG data is damaged");
}

// The strongest reduction the decoder offers for free (1/8, 1/4, 1/2) that still leaves both sides at least as large
// as the target, so the area average that follows only ever shrinks; 1 when even 1/2 is too much.
int jpeg_reduction(int width, int height, ImageSize target)
{
    for (int denominator : { 8, 4, 2 }) {
        tjscalingfactor factor { 1, denominator };
        if (TJSCALED(width, factor) >= int(target.width) && TJSCALED(height, factor) >= int(target.height))
            return denominator;
    }
    return 1;
}

} // namespace

Result<std::optional<Image>> decode_jpeg_fitting(
    std::string_view bytes, std::uint32_t max_edge, std::uint64_t pixel_budget)
{
    TurboHandle decoder(tjInitDecompress());
    if (!decoder.handle)
        return fail(turbo_error(nullptr));
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(
            decoder.handle, data, static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling, &colourspace)
        != 0)
        return fail(turbo_error(decoder.handle));
    if (width <= 0 || height <= 0)
        return fail("the JPEG header gives no size");
    if (std::uint64_t(width) * std::uint64_t(height) > pixel_budget)
        return fail(pixel_budget_text(width, height, pixel_budget));
    // Four-colour pictures have no conversion to RGB here.
    if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK)
        return std::optional<Image> {};
    auto const scans = TRY(check_jpeg_shape(bytes));

    auto target = fit_within(std::uint32_t(width), std::uint32_t(height), max_edge);
    auto denominator = jpeg_reduction(width, height, target);
    tjscalingfactor factor { 1, denominator };
    Image decoded { std::uint32_t(TJSCALED(width, factor)), std::uint32_t(TJSCALED(height, factor)), 3, {} };
    decoded.pixels.resize(std::size_t(decoded.width) * decoded.height * 3);
    // A warning stops the decoder: a scan that repeats an earlier one (the progressive scan bomb) is only a warning
    // to libjpeg, and each such scan costs a pass over the whole picture. A warning in a picture of one scan per
    // component at most (stray bytes between segments of a camera's baseline photo) cannot be that: such a picture
    // is left to the general path, which decodes it as before.
    if (tjDecompress2(decoder.handle, data, static_cast<unsigned long>(bytes.size()), decoded.pixels.data(),
            int(decoded.width), 0, int(decoded.height), TJPF_RGB, TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING)
        != 0) {
        if (tjGetErrorCode(decoder.handle) != TJERR_WARNING || scans > BASELINE_MAX_SCANS)
            return fail(turbo_error(decoder.handle));
        return std::optional<Image> {};
    }
    if (decoded.width == target.width && decoded.height == target.height)
        return std::optional<Image>(std::move(decoded));
    // A side that is not a multiple of the reduction ends in a pixel that stands for only a part of one.
    ImageSpan span { double(width) / denominator, double(height) / denominator };
    PixelView view { decoded.pixels.data(), decoded.width, decoded.height, std::size_t(decoded.width) * 3, 3 };
    return std::optional<Image>(scale_area_average(view, target.width, target.height, span));
}

std::optional<ImageSize> jpeg_header_size(std::string_view bytes)
{
    TurboHandle decoder(tjInitDecompress());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    if (!decoder.handle
        || tjDecompressHeader3(decoder.handle, reinterpret_cast<unsigned char const*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling, &colourspace)
            != 0
        || width <= 0 || height <= 0)
        return std::nullopt;
    return ImageSize { std::uint32_t(width), std::uint32_t(height) };
}

Result<std::string> encode_jpeg(Image const& image, int quality)
{
    if (!image.width || !image.height || (image.channels != 3 && image.channels != 4)
        || image.pixels.size() < std::size_t(image.width) * image.height * image.channels)
        return fail("no picture to encode");
    TurboHandle encoder(tjInitCompress());
    if (!encoder.handle)
        return fail(turbo_error(nullptr));
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // An alpha channel is skipped by the pixel format, without a copy.
    auto format = image.channels == 4 ? TJPF_RGBA : TJPF_RGB;
    auto done = tjCompress2(encoder.handle, image.pixels.data(), int(image.width), 0, int(image.height), format,
        &buffer, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
    if (done != 0) {
        tjFree(buffer);
        return fail(turbo_error(encoder.handle));
    }
    std::string bytes(reinterpret_cast<char const*>(buffer), size);
    tjFree(buffer);
    return bytes;
}

} // namespace Quill
