// Image bytes of any origin through the preview path in memory: the sniffed format, the header-only size, the
// decode with a pixel budget, the reduced JPEG decode, the area average and the encoders. Nothing may crash or
// allocate past the budget, and a decoded picture is never larger than its budget allows.
#include "image/Image.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    constexpr std::uint64_t budget = 4'000'000;
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    auto format = Quill::sniff_image_format(bytes);
    if (format.empty() || format == "avif")
        format = "png";
    (void)Quill::read_image_size(bytes, format);
    if (format == "jpeg") {
        auto reduced = Quill::decode_jpeg_fitting(bytes, 48, budget);
        if (reduced && *reduced && ((*reduced)->width > 48 || (*reduced)->height > 48))
            __builtin_trap();
    }
    auto decoded = Quill::decode_image_bytes(bytes, format, budget);
    if (!decoded)
        return 0;
    if (std::uint64_t(decoded->width) * decoded->height > budget)
        __builtin_trap();
    // An animation is decoded only when all its frames together fit the budget: the WebP loader keeps every one.
    if (format == "webp") {
        auto shape = Quill::webp_shape(bytes);
        if (shape.frames > 1 && std::uint64_t(shape.width) * shape.height * shape.frames > budget)
            __builtin_trap();
    }
    auto fitted = Quill::fit_within(decoded->width, decoded->height, 48);
    auto preview = Quill::scale_area_average(*decoded, fitted.width, fitted.height);
    if (preview.width > 48 || preview.height > 48
        || preview.pixels.size() != std::size_t(preview.width) * preview.height * preview.channels)
        __builtin_trap();
    if (preview.channels == 4)
        (void)Quill::encode_png(preview);
    else
        (void)Quill::encode_jpeg(preview, 82);
    return 0;
}
