/*
 * Turns picture files or bytes into packed 8-bit pixel buffers through gdk-pixbuf, and measures,
 * crops, scales and encodes such buffers. A decode through gdk-pixbuf begins with cheap looks at
 * the raw bytes (signature, declared size, frame or scan counts) and reaches the pixels only when
 * these stay within the limits; the decoded size is then checked again. The pixels stay with
 * gdk-pixbuf while a borrowed PixelView points at them, so they must be copied or scaled into an
 * Image before their owner goes. Both scalers share one horizontal row routine and differ in their
 * weights. The only state kept between calls is the text reader, guarded by a mutex.
 */
#include "image/Image.h"

#include "common/Files.h"
#include "common/Unicode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <mutex>
#include <numbers>

namespace Quill {

namespace {

// The names returned are gdk-pixbuf's own format names, because load_pixbuf compares them with the
// name gdk-pixbuf reports for the content. Null means the extension is not one of these; the test
// ignores ASCII case.
char const* loader_type_for(std::filesystem::path const& path)
{
    auto extension = ascii_lower(path.extension().string());
    if (extension == ".png")
        return "png";
    if (extension == ".jpg" || extension == ".jpeg" || extension == ".jpe" || extension == ".jfif")
        return "jpeg";
    if (extension == ".gif")
        return "gif";
    if (extension == ".webp")
        return "webp";
    if (extension == ".tif" || extension == ".tiff")
        return "tiff";
    if (extension == ".bmp")
        return "bmp";
    if (extension == ".ico")
        return "ico";
    return nullptr;
}

// Takes ownership of `error`, which may be null, so the caller must not touch it afterwards. The
// message is copied before the free, since it belongs to the error.
std::string take_error(GError* error, char const* fallback)
{
    std::string text = error && error->message ? error->message : fallback;
    if (error)
        g_error_free(error);
    return text;
}

// The sinc of x times the sinc of x / 3, folded into one fraction. At x = 1.5 the sines are -1 and
// 1, which gives -3 / 22.2, about -0.135: the weights go negative between 1 and 2.
double lanczos3(double x)
{
    x = std::fabs(x);
    // The fraction below would be 0 / 0 at the centre, where its limit is 1.
    if (x < 1e-9)
        return 1.0;
    if (x >= 3.0)
        return 0.0;
    double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The source pixels that one target pixel draws on along one axis: weights[k] belongs to source
// pixel first + k. The float copy serves the inner loops of scale_separable.
struct Taps {
    std::uint32_t first { 0 };
    std::vector<double> weights;
    std::vector<float> float_weights;
};

// Builds the weights for each target pixel along one axis. Going from 1000 to 100 pixels, the
// ratio is 10 and the support 30, so target pixel 50 is centred on 505 and draws on source pixels
// 475 to 534.
std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t target)
{
    double ratio = double(source) / double(target);
    // When reducing, the kernel is stretched by the ratio so that no source pixel is skipped. When
    // enlarging it keeps its natural reach of three source pixels, as a narrower one could miss
    // the pixel centres.
    double scale = std::max(ratio, 1.0);
    double support = 3.0 * scale;
    std::vector<Taps> all(target);
    for (std::uint32_t i = 0; i < target; ++i) {
        double centre = (i + 0.5) * ratio;
        auto left = static_cast<std::int64_t>(std::floor(centre - support));
        auto right = static_cast<std::int64_t>(std::ceil(centre + support));
        // Near an edge the kernel hangs over the picture; the part outside is cut off rather than
        // filled with repeated pixels.
        left = std::max<std::int64_t>(left, 0);
        right = std::min<std::int64_t>(right, source);
        Taps taps;
        taps.first = static_cast<std::uint32_t>(left);
        double sum = 0;
        for (auto j = left; j < right; ++j) {
            double weight = lanczos3((double(j) + 0.5 - centre) / scale);
            taps.weights.push_back(weight);
            sum += weight;
        }
        // Sampled weights do not add up to exactly 1, least of all where the edge cut some off.
        // Dividing by their sum keeps a flat colour flat and the borders from darkening.
        if (sum != 0) {
            for (auto& weight : taps.weights)
                weight /= sum;
        }
        taps.float_weights.assign(taps.weights.begin(), taps.weights.end());
        all[i] = std::move(taps);
    }
    return all;
}

// Lanczos weights may overshoot, so a sum can land at -3.2 or 258.7; those become 0 and 255
// instead of wrapping round. The bounds are long because lround returns long.
std::uint8_t to_byte(double value)
{
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

} // namespace

namespace {

// Owns one reference of a GdkPixbuf.
struct PixbufRef {
    GdkPixbuf* pixbuf { nullptr };
    explicit PixbufRef(GdkPixbuf* owned)
        : pixbuf(owned)
    {
    }
    // The moved-from object is left null, so the reference is dropped once, by the last holder.
    PixbufRef(PixbufRef&& other) noexcept
        : pixbuf(std::exchange(other.pixbuf, nullptr))
    {
    }
    PixbufRef& operator=(PixbufRef&&) = delete;
    ~PixbufRef()
    {
        if (pixbuf)
            g_object_unref(pixbuf);
    }
};

// The whole-file loaders refuse a PNG cut short, where the incremental ones keep blank rows for it.
Result<PixbufRef> load_whole_file(std::string const& file)
{
    GError* error = nullptr;
    PixbufRef loaded(gdk_pixbuf_new_from_file(file.c_str(), &error));
    if (!loaded.pixbuf)
        return fail(take_error(error, "the image data is damaged"));
    // A picture that did load wins over an error reported beside it, which then only has to be
    // freed.
    if (error)
        g_error_free(error);
    return loaded;
}

// The WebP loader composes a whole animation before it reports the size, so a WebP's header is read by hand; none
// when `head` is no WebP or its header gives no size.
std::optional<ImageSize> webp_header_size(std::string_view head)
{
    if (sniff_image_format(head) != "webp")
        return std::nullopt;
    // Serves ranges out of the bytes in memory, cut short at their end and empty beyond it.
    // image_header_size asks for 4102 bytes, but webp_size is content with 30, so the 64 bytes of
    // file_head are enough.
    return image_header_size("webp", [&](std::uint64_t offset, std::size_t length) {
        return offset < head.size() ? std::string(head.substr(std::size_t(offset), length)) : std::string();
    });
}

// The first bytes of a file, enough for sniff_image_size; empty when it cannot be read.
std::string file_head(std::filesystem::path const& path)
{
    // Never waits on a FIFO or device put where a picture was expected.
    return read_file_prefix(path, 64).value_or(std::string());
}

// The checks run from cheap to costly, and those that can stop an oversized picture come before
// the step that would allocate it. The caller receives the sole PixbufRef, holding 8-bit RGB or
// RGBA.
Result<PixbufRef> load_pixbuf(std::filesystem::path const& path, std::uint64_t pixel_budget)
{
    auto const* type = loader_type_for(path);
    if (!type)
        return fail(fmt::format(
            "The file extension {} was not recognized as an image format", utf8_lossy(path.extension().string())));
    auto file = path.string();
    // The header alone first: a small file may declare a canvas of billions of pixels.
    auto head = file_head(path);
    // When the size cannot be read, file_size returns the largest value instead of throwing. The
    // header check then has nothing to object to on that account, and the steps below report the
    // missing file.
    std::error_code size_error;
    if (!image_header_sane(head, std::filesystem::file_size(path, size_error)))
        return fail("the image data is damaged");
    // The product is taken in 64 bits: 65536 × 65536 would come out as 0 in 32 bits and pass any
    // budget. Formats that sniff_image_size does not measure go on to the later checks.
    if (auto declared = sniff_image_size(head);
        declared && std::uint64_t(declared->width) * declared->height > pixel_budget)
        return fail(pixel_budget_text(declared->width, declared->height, pixel_budget));
    // The WebP loader composes a whole animation before it reports the size, so the frames are counted first.
    if (std::string_view(type) == "webp")
        TRY(check_webp_shape(TRY(read_file_bytes(path)), pixel_budget));
    int width = 0;
    int height = 0;
    // The returned format description belongs to gdk-pixbuf and is not freed here, unlike the name
    // taken from it below, which is a fresh string.
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), &width, &height);
    if (!format) {
        std::error_code error;
        if (!std::filesystem::exists(path, error))
            return fail(fmt::format("the file {} does not exist", utf8_lossy(file)));
        return fail("the image data is damaged");
    }
    gchar* format_name = gdk_pixbuf_format_get_name(format);
    // Extension and content must agree: a PNG renamed to .jpg is refused here, although gdk-pixbuf
    // could decode it. The format-specific checks below rely on this, as they are picked by
    // extension.
    bool named_format = format_name && std::string_view(format_name) == type;
    g_free(format_name);
    if (!named_format)
        return fail(fmt::format("the file is not a {} image", type));
    // This is the first budget check for JPEG and TIFF, whose size sniff_image_size does not give.
    if (width > 0 && height > 0 && std::uint64_t(width) * std::uint64_t(height) > pixel_budget)
        return fail(pixel_budget_text(width, height, pixel_budget));

    // Only the verdict matters here, not the number of scans. A JPEG that breaks off early fails
    // at this point instead of being decoded with part of the picture missing.
    if (std::string_view(type) == "jpeg")
        (void)TRY(check_jpeg_shape(TRY(read_file_bytes(path))));
    if (std::string_view(type) == "gif")
        TRY(check_gif_shape(TRY(read_file_bytes(path))));
    auto loaded = TRY(load_whole_file(file));
    auto decoded_width = gdk_pixbuf_get_width(loaded.pixbuf);
    auto decoded_height = gdk_pixbuf_get_height(loaded.pixbuf);
    // The file may have changed since its header was read.
    if (std::uint64_t(decoded_width) * std::uint64_t(decoded_height) > pixel_budget)
        return fail(pixel_budget_text(decoded_width, decoded_height, pixel_budget));
    // The scalers tell only four channels from three, and to_byte yields one byte per sample, so
    // other layouts must not get past this point.
    auto channels = gdk_pixbuf_get_n_channels(loaded.pixbuf);
    if (gdk_pixbuf_get_bits_per_sample(loaded.pixbuf) != 8
        || channels != (gdk_pixbuf_get_has_alpha(loaded.pixbuf) ? 4 : 3))
        return fail("unsupported pixel layout");
    return loaded;
}

// Borrows the pixels: the view is good only while the pixbuf lives. The stride is taken from
// gdk-pixbuf because its rows may be padded.
PixelView view_of(GdkPixbuf* pixbuf)
{
    return { gdk_pixbuf_read_pixels(pixbuf), static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)),
        static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf)),
        static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf)),
        static_cast<std::uint32_t>(gdk_pixbuf_get_n_channels(pixbuf)) };
}

// Copies row by row to drop the padding. A row of 5 RGB pixels holds 15 bytes but may take 16 in
// the source; in the Image, rows follow each other directly, which the Image overloads of the
// scalers count on.
Image copy_of(PixelView const& view)
{
    Image image { view.width, view.height, view.channels, {} };
    std::size_t row_bytes = std::size_t(view.width) * view.channels;
    image.pixels.resize(row_bytes * view.height);
    for (std::uint32_t y = 0; y < view.height; ++y)
        std::memcpy(&image.pixels[y * row_bytes], view.data + y * view.stride, row_bytes);
    return image;
}

} // namespace

// True only when the walk over the markers meets the end-of-image marker, not merely when those
// two bytes occur somewhere.
bool jpeg_reaches_end(std::string_view bytes)
{
    return jpeg_scan_count(bytes).has_value();
}

// Walks the block structure without decompressing anything. Data that is no GIF gives 0, and a
// file cut short gives the frames begun up to there.
std::size_t gif_frame_count(std::string_view bytes)
{
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    if (bytes.size() < 13 || !(bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")))
        return 0;
    // Bytes in a colour table, or 0 when the top flag bit says there is none. The low three bits
    // hold the size: flags 0x87 give 3 << 8 = 768 bytes, which is 256 colours of three bytes.
    auto table = [&](unsigned char flags) -> std::size_t { return (flags & 0x80) ? 3u << ((flags & 0x07) + 1) : 0; };
    std::size_t at = 13 + table(byte(10));
    // Data sub-blocks: a length byte, that many bytes, until a length of zero. False when the bytes end first.
    auto skip_sub_blocks = [&] {
        while (at < bytes.size()) {
            auto length = byte(at++);
            if (length == 0)
                return true;
            // This may jump past the end; the loop condition catches it and the result is false.
            at += length;
        }
        return false;
    };
    std::size_t frames = 0;
    while (at < bytes.size()) {
        auto introducer = byte(at++);
        if (introducer == 0x21) {
            if (at >= bytes.size())
                break;
            ++at; // the extension's label
            if (!skip_sub_blocks())
                break;
        } else if (introducer == 0x2C) {
            // An image descriptor has nine bytes after its introducer, the last of them the flags
            // for a local colour table, so all nine must be there before byte(at + 8) is read.
            if (at + 9 > bytes.size())
                break;
            // Counted before its data is walked, so a last frame that is cut short still counts.
            ++frames;
            at += 9 + table(byte(at + 8));
            if (at >= bytes.size())
                break;
            ++at; // the LZW minimum code size
            if (!skip_sub_blocks())
                break;
        } else {
            break; // the trailer, or bytes that are no block
        }
    }
    return frames;
}

// Data without a GIF signature counts zero frames and passes; refusing it is left to the loader.
Result<void> check_gif_shape(std::string_view bytes)
{
    auto frames = gif_frame_count(bytes);
    if (frames > GIF_MAX_FRAMES)
        return fail(fmt::format("the GIF has {} frames, more than the {} an animation needs", frames, GIF_MAX_FRAMES));
    return {};
}

// Walks the top-level RIFF chunks from byte 12 on, taking the canvas from VP8X and counting one
// frame for each ANMF. No picture data is decoded, and the walk ends quietly where the bytes do.
WebpShape webp_shape(std::string_view bytes)
{
    // Reads a little-endian number of `count` bytes, starting from its last, highest byte. The
    // callers make sure that the bytes exist.
    auto value = [&](std::size_t at, int count) {
        std::uint32_t result = 0;
        for (int index = count - 1; index >= 0; --index)
            result = (result << 8) | static_cast<unsigned char>(bytes[at + std::size_t(index)]);
        return result;
    };
    WebpShape shape;
    if (bytes.size() < 12 || !bytes.starts_with("RIFF") || bytes.substr(8, 4) != "WEBP")
        return shape;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        auto type = bytes.substr(at, 4);
        std::size_t size = value(at + 4, 4);
        // The payload starts at at + 8 with four bytes of flags and reserved space, then come the
        // sides, three bytes each and stored less one: 799 stands for 800. They end at at + 18,
        // hence the bound.
        if (type == "VP8X" && size >= 10 && at + 18 <= bytes.size()) {
            shape.width = value(at + 12, 3) + 1;
            shape.height = value(at + 15, 3) + 1;
        } else if (type == "ANMF") {
            ++shape.frames;
        }
        // RIFF pads odd chunks to an even length without counting the pad byte: a chunk of size 5
        // takes 8 + 5 + 1 = 14 bytes. Without the pad, the walk would lose step with the chunks.
        at += 8 + size + (size & 1);
    }
    return shape;
}

Result<void> check_webp_shape(std::string_view bytes, std::uint64_t pixel_budget)
{
    // The loader allocates (and an animation draws) the declared canvas before the budget is looked at.
    if (auto declared = webp_header_size(bytes);
        declared && std::uint64_t(declared->width) * declared->height > pixel_budget)
        return fail(pixel_budget_text(declared->width, declared->height, pixel_budget));
    auto shape = webp_shape(bytes);
    auto canvas = std::uint64_t(shape.width) * shape.height;
    // Dividing the budget avoids a product of frames and canvas that could overflow, and canvas >
    // 0 keeps the division valid. With a canvas of 1000 × 1000 and a budget of 50 million, 50
    // frames pass and 51 do not. A single frame is already covered by the check above.
    if (shape.frames > 1 && canvas > 0 && shape.frames > pixel_budget / canvas)
        return fail(fmt::format("the animated WebP has {} frames of {}×{}, more than {} pixels together", shape.frames,
            shape.width, shape.height, pixel_budget));
    return {};
}

// Fails both for a JPEG whose markers do not lead to its end and for one with too many scans,
// since a decoder may go over the whole picture again for each scan. Returns the count otherwise.
Result<std::size_t> check_jpeg_shape(std::string_view bytes)
{
    auto scans = jpeg_scan_count(bytes);
    if (!scans)
        return fail("the image data is damaged: the file ends before the picture does");
    if (*scans > JPEG_MAX_SCANS)
        return fail(fmt::format("the JPEG has {} scans, more than the {} a picture needs", *scans, JPEG_MAX_SCANS));
    return *scans;
}

// Steps from marker to marker and counts the scans; none when the structure breaks or the bytes
// run out before the end marker. Segments are skipped by their length, so a thumbnail inside the
// metadata, with its own scans and end marker, is not mistaken for the picture.
std::optional<std::size_t> jpeg_scan_count(std::string_view bytes)
{
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8)
        return std::nullopt;
    std::size_t at = 2;
    std::size_t scans = 0;
    while (true) {
        if (at >= bytes.size() || byte(at) != 0xFF)
            return std::nullopt;
        // A marker may be preceded by any number of 0xFF fill bytes.
        while (at < bytes.size() && byte(at) == 0xFF)
            ++at;
        if (at >= bytes.size())
            return std::nullopt;
        auto marker = byte(at++);
        // The one successful way out. Bytes after the end marker are not looked at.
        if (marker == 0xD9)
            return scans;
        // Restart markers and 0x01 stand alone; reading a length after them would take the next
        // marker for one.
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
            continue;
        if (at + 2 > bytes.size())
            return std::nullopt;
        // Big-endian, and it counts its own two bytes, so a value below 2 is impossible in a sound
        // file. A length of 16 moves past itself and 14 bytes of content.
        std::size_t length = (std::size_t(byte(at)) << 8) | byte(at + 1);
        if (length < 2)
            return std::nullopt;
        // This may pass the end of the bytes; the check at the top of the loop then gives none.
        at += length;
        // Only a start of scan is followed by data that carries no length and has to be searched
        // for the next marker.
        if (marker != 0xDA)
            continue;
        ++scans;
        // Entropy-coded data: a 0xFF in it is followed by a stuffed zero or a restart marker; anything else is the
        // next marker.
        while (true) {
            if (at + 1 >= bytes.size())
                return std::nullopt;
            if (byte(at) != 0xFF) {
                ++at;
                continue;
            }
            auto next = byte(at + 1);
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                at += 2;
                continue;
            }
            // The first 0xFF is fill, while the second may begin the marker, so only one byte is
            // skipped.
            if (next == 0xFF) {
                ++at;
                continue;
            }
            // `at` stays on the 0xFF, where the outer loop expects to find a marker.
            break;
        }
    }
}

Result<Image> decode_image_file(std::filesystem::path const& path, std::uint64_t pixel_budget)
{
    auto loaded = TRY(load_pixbuf(path, pixel_budget));
    return copy_of(view_of(loaded.pixbuf));
}

// Shrinks with the Lanczos filter until both sides fit in max_edge. A picture that already fits is
// copied as it is and never enlarged.
Result<Image> decode_image_fitting(
    std::filesystem::path const& path, std::uint32_t max_edge, std::uint64_t pixel_budget)
{
    auto loaded = TRY(load_pixbuf(path, pixel_budget));
    auto view = view_of(loaded.pixbuf);
    if (view.width <= max_edge && view.height <= max_edge)
        return copy_of(view);
    auto fitted = fit_within(view.width, view.height, max_edge);
    // Straight from the decoder's buffer: a full copy of a large picture costs as much as decoding it.
    return scale_lanczos3(view, fitted.width, fitted.height);
}

Result<Image> decode_image_area_fit(
    std::filesystem::path const& path, std::uint32_t max_edge, std::uint64_t pixel_budget)
{
    // A JPEG is offered to decode_jpeg_fitting first. When that gives no picture without failing,
    // the ordinary way below takes over; a failure is returned at once.
    if (auto const* type = loader_type_for(path); type && std::string_view(type) == "jpeg") {
        auto bytes = TRY(read_file_bytes(path));
        if (auto fitted = TRY(decode_jpeg_fitting(bytes, max_edge, pixel_budget)))
            return std::move(*fitted);
    }
    auto loaded = TRY(load_pixbuf(path, pixel_budget));
    auto view = view_of(loaded.pixbuf);
    if (view.width <= max_edge && view.height <= max_edge)
        return copy_of(view);
    auto fitted = fit_within(view.width, view.height, max_edge);
    return scale_area_average(view, fitted.width, fitted.height);
}

// The limit is shown to the user in units of ten thousand pixels: 50,000,000 appears as 5000. The
// division drops what is below one unit. Signed 64-bit sides accept both the int and the unsigned
// values the callers hold.
std::string pixel_budget_text(std::int64_t width, std::int64_t height, std::uint64_t budget)
{
    return fmt::format("图片太大：{}×{} 像素，超过 {} 万像素的上限", width, height, budget / 10'000);
}

// Keeps the proportions by using the smaller of the two scales. 4000 × 3000 with a max_edge of
// 1024 is scaled by 0.256 to 1024 × 768. max_edge must be at least 1, because clamp needs a lower
// bound no greater than its upper one.
ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge)
{
    if (width <= max_edge && height <= max_edge)
        return { width, height };
    double scale = std::min(double(max_edge) / double(width), double(max_edge) / double(height));
    auto fit = [&](std::uint32_t side) {
        // A thin side must not vanish: 10000 × 2 fitted to 1024 gives 0.2 for the height, which
        // rounds to 0 and is raised to 1.
        return static_cast<std::uint32_t>(std::clamp<long>(std::lround(side * scale), 1, long(max_edge)));
    };
    return { fit(width), fit(height) };
}

// Judges by the leading bytes alone and returns an empty view when nothing matches. WebP and AVIF
// need 12 bytes, so a shorter head leaves them unrecognised.
std::string_view sniff_image_format(std::string_view head)
{
    auto starts = [&](std::string_view prefix) { return head.starts_with(prefix); };
    using namespace std::string_view_literals;
    if (starts("\x89PNG\r\n\x1a\n"sv))
        return "png";
    if (starts("\xFF\xD8\xFF"sv))
        return "jpeg";
    if (starts("GIF87a"sv) || starts("GIF89a"sv))
        return "gif";
    if (starts("RIFF"sv) && head.size() >= 12 && head.substr(8, 4) == "WEBP"sv)
        return "webp";
    // The sv suffix keeps the zero bytes in these signatures; as plain C strings they would end at
    // the first zero.
    if (starts("II*\0"sv) || starts("MM\0*"sv))
        return "tiff";
    if (starts("\0\0\1\0"sv))
        return "ico";
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp"sv
        && (head.substr(8, 4) == "avif"sv || head.substr(8, 4) == "avis"sv))
        return "avif";
    // Two letters are weak evidence, so this comes after the longer patterns.
    if (starts("BM"sv))
        return "bmp";
    return {};
}

// Reads the size from fixed offsets for PNG, GIF and BMP; other formats and heads that are too
// short give none. The sides are returned as declared, so they may be zero and callers that need a
// real size must check.
std::optional<ImageSize> sniff_image_size(std::string_view head)
{
    auto byte = [&](std::size_t at) { return std::uint32_t(static_cast<unsigned char>(head[at])); };
    auto little16 = [&](std::size_t at) { return byte(at) | byte(at + 1) << 8; };
    auto little32 = [&](std::size_t at) { return little16(at) | little16(at + 2) << 16; };
    auto big32 = [&](std::size_t at) { return byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3); };
    auto format = sniff_image_format(head);
    if (format == "png" && head.size() >= 24 && head.substr(12, 4) == "IHDR")
        return ImageSize { big32(16), big32(20) };
    if (format == "gif" && head.size() >= 10)
        return ImageSize { little16(6), little16(8) };
    if (format == "bmp" && head.size() >= 26) {
        auto header = little32(14);
        // The oldest BMP header stores its sides in 16 bits, the later ones in 32. The 26 bytes
        // asked for above cover both, as the last field read ends at 22 + 4.
        if (header == 12)
            return ImageSize { little16(18), little16(20) };
        // Rows run bottom-up for a positive height, top-down for a negative one.
        auto height = static_cast<std::int32_t>(little32(22));
        auto width = static_cast<std::int32_t>(little32(18));
        // Subtracting in unsigned arithmetic turns -600 into 600 and also handles -2147483648,
        // whose negation does not fit in an int32.
        auto magnitude
            = [](std::int32_t value) { return value < 0 ? 0u - std::uint32_t(value) : std::uint32_t(value); };
        return ImageSize { magnitude(width), magnitude(height) };
    }
    return std::nullopt;
}

// Only BMP headers are examined; everything else passes. `head` may be just the start of the file,
// so total_size is given separately and is what the offset of the pixel data is held against.
bool image_header_sane(std::string_view head, std::uint64_t total_size)
{
    if (sniff_image_format(head) != "bmp")
        return true;
    if (head.size() < 18)
        return false;
    auto byte = [&](std::size_t at) { return std::uint32_t(static_cast<unsigned char>(head[at])); };
    auto little32
        = [&](std::size_t at) { return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24; };
    auto header = little32(14);
    // The info header begins with its own length, and a length not listed here is refused. Heads
    // under 50 bytes pass without the palette check below, as the field it needs is not in them.
    constexpr std::array known { 12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u };
    if (std::ranges::find(known, header) == known.end() || little32(10) > total_size)
        return false;
    // The palette is sized by the colours-used field.
    return header < 40 || head.size() < 50 || little32(46) <= 256;
}

// The null case is handled apart because a string_view must not be built from a null pointer.
std::string_view image_format_for_extension(std::filesystem::path const& path)
{
    auto const* type = loader_type_for(path);
    return type ? std::string_view(type) : std::string_view();
}

namespace {

// What a loader's size callback saw, and whether it stopped the loader there.
struct HeaderProbe {
    // read_image_size leaves this at 0, so over_budget is set there for any real picture. That
    // does no harm, since a header-only read uses just `seen` and `size`.
    std::uint64_t pixel_budget { 0 };
    bool header_only { false };
    bool seen { false };
    bool over_budget { false };
    ImageSize size {};
};

// Setting the size to 0 × 0 inside the callback makes every gdk-pixbuf loader stop before it allocates pixels.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data)
{
    auto& probe = *static_cast<HeaderProbe*>(data);
    // A size with a zero side does not count as seen, and the loader is stopped for it as well.
    probe.seen = width > 0 && height > 0;
    // Negative values are raised to 0 first; converted directly, -1 would become about four
    // billion.
    probe.size = { static_cast<std::uint32_t>(std::max(width, 0)), static_cast<std::uint32_t>(std::max(height, 0)) };
    probe.over_budget = std::uint64_t(probe.size.width) * probe.size.height > probe.pixel_budget;
    if (probe.header_only || probe.over_budget || !probe.seen)
        gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Owns the loader. gdk-pixbuf wants a loader closed before its last reference goes, so an early
// return is made good here, while `closed` prevents a second close.
struct LoaderRef {
    GdkPixbufLoader* loader { nullptr };
    bool closed { false };
    ~LoaderRef()
    {
        if (!loader)
            return;
        if (!closed)
            gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
};

// Feeds bytes to a loader of `format`; small pieces first, so a header-only read stops right after the header.
Result<void> feed_loader(LoaderRef& ref, HeaderProbe& probe, std::string_view bytes, std::string_view format)
{
    GError* error = nullptr;
    // A string_view need not end in a zero byte, so the name is copied into a string for the C
    // call.
    ref.loader = gdk_pixbuf_loader_new_with_type(std::string(format).c_str(), &error);
    if (!ref.loader)
        return fail(take_error(error, "no decoder for this format"));
    g_signal_connect(ref.loader, "size-prepared", G_CALLBACK(on_size_prepared), &probe);
    std::size_t offset = 0;
    std::size_t piece = 4096;
    // The size callback runs inside the write below, so `probe` can change with each round. A full
    // decode within budget goes on to the last byte.
    while (offset < bytes.size() && !(probe.seen && (probe.header_only || probe.over_budget))) {
        auto length = std::min(piece, bytes.size() - offset);
        if (!gdk_pixbuf_loader_write(
                ref.loader, reinterpret_cast<guchar const*>(bytes.data() + offset), length, &error)) {
            // The loader gave up after the header: its error is dropped here, as closing needs an empty one.
            if (probe.seen) {
                // GLib expects a null error pointer at the start of a call, and `error` is passed
                // on to the close below.
                g_clear_error(&error);
                break;
            }
            return fail(take_error(error, "the image data is damaged"));
        }
        offset += length;
        // Once the size is known there is no point in stopping early, so pieces of 1 MiB replace
        // the small ones.
        if (probe.seen)
            piece = 1 << 20;
    }
    // Set before the call, so the destructor leaves the loader alone even when closing fails.
    ref.closed = true;
    bool closed = gdk_pixbuf_loader_close(ref.loader, &error);
    // The loader was stopped on purpose, so a complaint about missing data is expected and
    // dropped. The caller learns of the stop from `probe`, not from the result.
    if (probe.seen && (probe.header_only || probe.over_budget)) {
        if (error)
            g_error_free(error);
        return {};
    }
    if (!closed)
        return fail(take_error(error, "the image data is damaged"));
    return {};
}

} // namespace

// Tries the header fields first, then the WebP header, and asks gdk-pixbuf only when neither gives
// a size. No pixel budget applies, as no pixels are kept.
Result<ImageSize> read_image_size(std::filesystem::path const& path)
{
    std::error_code size_error;
    if (!image_header_sane(file_head(path), std::filesystem::file_size(path, size_error)))
        return fail("the image data is damaged");
    // A zero side is not taken as an answer; the file then goes on to the steps below.
    if (auto declared = sniff_image_size(file_head(path)); declared && declared->width && declared->height)
        return *declared;
    if (auto declared = webp_header_size(file_head(path)))
        return *declared;
    int width = 0;
    int height = 0;
    if (!gdk_pixbuf_get_file_info(path.c_str(), &width, &height) || width <= 0 || height <= 0)
        return fail("the image header gives no size");
    return ImageSize { static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height) };
}

Result<ImageSize> read_image_size(std::string_view bytes, std::string_view format)
{
    if (format == "webp") {
        if (auto declared = webp_header_size(bytes))
            return *declared;
    }
    // The declared size counts only when the content is of the format asked for. Otherwise the
    // loader for `format` is left to judge the bytes.
    if (auto declared = sniff_image_size(bytes);
        declared && declared->width && declared->height && format == sniff_image_format(bytes))
        return *declared;
    if (format == "jpeg" && sniff_image_format(bytes) == "jpeg") {
        if (auto declared = jpeg_header_size(bytes))
            return *declared;
    }
    if (!image_header_sane(bytes, bytes.size()))
        return fail("the image data is damaged");
    LoaderRef ref;
    HeaderProbe probe { .header_only = true };
    auto fed = feed_loader(ref, probe, bytes, format);
    // Looked at before `fed`: once the size has been reported it is good, whatever the loader said
    // about the rest.
    if (probe.seen)
        return probe.size;
    if (!fed)
        return fail(fed.error());
    return fail("the image header gives no size");
}

// The counterpart of load_pixbuf for bytes in memory. `format` picks the loader and the shape
// check, while the header and size checks go by the content itself.
Result<Image> decode_image_bytes(std::string_view bytes, std::string_view format, std::uint64_t pixel_budget)
{
    if (!image_header_sane(bytes, bytes.size()))
        return fail("the image data is damaged");
    if (auto declared = sniff_image_size(bytes);
        declared && std::uint64_t(declared->width) * declared->height > pixel_budget)
        return fail(pixel_budget_text(declared->width, declared->height, pixel_budget));
    if (format == "jpeg")
        (void)TRY(check_jpeg_shape(bytes));
    if (format == "gif")
        TRY(check_gif_shape(bytes));
    if (format == "webp")
        TRY(check_webp_shape(bytes, pixel_budget));
    LoaderRef ref;
    HeaderProbe probe { .pixel_budget = pixel_budget };
    TRY(feed_loader(ref, probe, bytes, format));
    // feed_loader reports a stop for the budget as success, so this flag has to be read before a
    // pixbuf is asked for.
    if (probe.over_budget)
        return fail(pixel_budget_text(probe.size.width, probe.size.height, pixel_budget));
    // Borrowed from the loader and not to be released here. The copy at the end must be made while
    // `ref` is alive.
    auto* pixbuf = gdk_pixbuf_loader_get_pixbuf(ref.loader);
    if (!pixbuf)
        return fail("the image data is damaged");
    auto channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels != (gdk_pixbuf_get_has_alpha(pixbuf) ? 4 : 3))
        return fail("unsupported pixel layout");
    auto view = view_of(pixbuf);
    // Checked on the decoded size too, which need not equal the one announced in the header.
    if (std::uint64_t(view.width) * view.height > pixel_budget)
        return fail(pixel_budget_text(view.width, view.height, pixel_budget));
    return copy_of(view);
}

// An odd remainder falls to the right or bottom: from 101 × 50, the square is 50 wide, starts at
// column 25 and leaves 26 columns on its right.
Image crop_centre_square(Image const& image)
{
    auto side = std::min(image.width, image.height);
    auto left = (image.width - side) / 2;
    auto top = (image.height - side) / 2;
    Image out { side, side, image.channels, {} };
    out.pixels.resize(std::size_t(side) * side * image.channels);
    for (std::uint32_t y = 0; y < side; ++y) {
        auto const* from = image.at(left, top + y);
        std::copy_n(from, std::size_t(side) * image.channels, &out.pixels[std::size_t(y) * side * image.channels]);
    }
    return out;
}

namespace {

// One source row weighed horizontally: target pixel x is the sum of the source pixels from spans[x].first on,
// each times its weight in weights_of(spans[x]).
template<std::uint32_t Channels, typename Sum, typename Span, typename WeightsOf>
void weigh_row(std::uint8_t const* source_row, std::vector<Span> const& spans, WeightsOf weights_of, Sum* target)
{
    // Channels is a compile-time constant, so the innermost loop has a fixed length. Weights 0.25
    // and 0.75 over the values 100 and 200 give 175 for that channel.
    for (std::size_t x = 0; x < spans.size(); ++x) {
        auto const& weights = weights_of(spans[x]);
        Sum sums[Channels] = {};
        auto const* pixel = source_row + std::size_t(spans[x].first) * Channels;
        for (std::size_t k = 0; k < weights.size(); ++k, pixel += Channels) {
            for (std::uint32_t c = 0; c < Channels; ++c)
                sums[c] += weights[k] * pixel[c];
        }
        for (std::uint32_t c = 0; c < Channels; ++c)
            target[x * Channels + c] = sums[c];
    }
}

// One source row filtered horizontally, as floats.
template<std::uint32_t Channels>
void filter_row(std::uint8_t const* source_row, std::vector<Taps> const& taps, float* target)
{
    // The lambda returns a reference; returning by value would copy a vector for each target
    // pixel.
    weigh_row<Channels>(
        source_row, taps, [](Taps const& tap) -> auto const& { return tap.float_weights; }, target);
}

template<std::uint32_t Channels>
Image scale_separable(PixelView const& image, std::uint32_t width, std::uint32_t height)
{
    auto horizontal = taps_for(image.width, width);
    auto vertical = taps_for(image.height, height);
    // The ring must hold the largest number of source rows that one output row draws on.
    // Consecutive rows then fall into different slots and cannot overwrite each other within one
    // output row.
    std::size_t window = 1;
    for (auto const& taps : vertical)
        window = std::max(window, taps.weights.size());
    // The rows one output row needs move down monotonically, so a ring of `window` filtered rows holds each source
    // row exactly while it is needed and computes it once, instead of a full-height intermediate image.
    std::size_t row_values = std::size_t(width) * Channels;
    std::vector<float> ring(window * row_values);
    // Remembers which source row each slot holds; -1 matches no row, so every slot is filled on
    // first use. With a window of 6, row 13 sits in slot 1 until row 19 takes its place.
    std::vector<std::int64_t> ring_row(window, -1);
    Image out { width, height, Channels, {} };
    out.pixels.resize(std::size_t(height) * row_values);
    std::vector<float> sums(row_values);
    for (std::uint32_t y = 0; y < height; ++y) {
        auto const& taps = vertical[y];
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (std::size_t k = 0; k < taps.weights.size(); ++k) {
            auto source = std::size_t(taps.first) + k;
            auto slot = source % window;
            auto* row = &ring[slot * row_values];
            if (ring_row[slot] != static_cast<std::int64_t>(source)) {
                filter_row<Channels>(image.data + source * image.stride, horizontal, row);
                ring_row[slot] = static_cast<std::int64_t>(source);
            }
            // The filtered rows stay unrounded floats, negative values included, so rounding and
            // clamping happen just once, after the vertical pass.
            auto weight = taps.float_weights[k];
            for (std::size_t i = 0; i < row_values; ++i)
                sums[i] += weight * row[i];
        }
        auto* target = &out.pixels[std::size_t(y) * row_values];
        for (std::size_t i = 0; i < row_values; ++i)
            target[i] = to_byte(sums[i]);
    }
    return out;
}

} // namespace

// Anything but four channels is read as three; a view with another count would be walked with the
// wrong step.
Image scale_lanczos3(PixelView const& image, std::uint32_t width, std::uint32_t height)
{
    if (image.channels == 4)
        return scale_separable<4>(image, width, height);
    return scale_separable<3>(image, width, height);
}

Image scale_lanczos3(Image const& image, std::uint32_t width, std::uint32_t height)
{
    // Nothing to filter at the same size, so the caller gets a plain copy.
    if (image.width == width && image.height == height)
        return image;
    return scale_lanczos3(PixelView { image.pixels.data(), image.width, image.height,
                              std::size_t(image.width) * image.channels, image.channels },
        width, height);
}

namespace {

// The source pixels one target pixel covers along one axis, each with the share of the target's extent it fills.
struct Coverage {
    std::uint32_t first { 0 };
    std::vector<double> weights;
};

// `span` is how much of the source holds the picture, in source pixels: all of it, or less when the last pixel
// stands for only a part of one (a reduced JPEG decode whose side was not a multiple of the reduction).
std::vector<Coverage> coverage_for(std::uint32_t source, std::uint32_t target, double span)
{
    // With 5 source pixels, 2 targets and a span of 5, each target covers 2.5 pixels: the first
    // gets weights 0.4, 0.4 and 0.2, the second 0.2, 0.4 and 0.4. The weights add up to 1 apart
    // from rounding, so no normalising step follows.
    std::vector<Coverage> all(target);
    double extent = span / double(target);
    for (std::uint32_t i = 0; i < target; ++i) {
        double start = double(i) * extent;
        // The last target ends exactly at the span, free of the rounding in the multiplication.
        double end = i + 1 == target ? span : double(i + 1) * extent;
        // `source` must not be 0, or source - 1 would wrap; scale_area_average returns before
        // that. The cap keeps a start that rounds up to the edge inside the picture.
        auto first = std::min(source - 1, static_cast<std::uint32_t>(std::floor(start)));
        // Never less than `first`, so each target pixel has at least one weight, also when
        // enlarging.
        auto last = std::min(source - 1, static_cast<std::uint32_t>(std::max(std::ceil(end) - 1, double(first))));
        auto& coverage = all[i];
        coverage.first = first;
        for (auto s = first; s <= last; ++s) {
            double overlap = std::min(end, double(s + 1)) - std::max(start, double(s));
            coverage.weights.push_back(std::max(overlap, 0.0) / extent);
        }
    }
    return all;
}

template<std::uint32_t Channels>
void average_row(std::uint8_t const* source_row, std::vector<Coverage> const& columns, double* target)
{
    weigh_row<Channels>(
        source_row, columns, [](Coverage const& column) -> auto const& { return column.weights; }, target);
}

} // namespace

Image scale_area_average(PixelView const& image, std::uint32_t width, std::uint32_t height)
{
    return scale_area_average(image, width, height, ImageSpan { double(image.width), double(image.height) });
}

Image scale_area_average(PixelView const& image, std::uint32_t width, std::uint32_t height, ImageSpan span)
{
    Image out { width, height, image.channels, {} };
    // With an empty side there is nothing to average: the result carries the requested sides but
    // no pixels, so callers must not index it.
    if (!width || !height || !image.width || !image.height)
        return out;
    // The span is kept above zero, as coverage_for divides by it, and no larger than the picture,
    // whose pixels are all there is to read.
    auto columns = coverage_for(image.width, width, std::clamp(span.width, 1e-9, double(image.width)));
    auto rows = coverage_for(image.height, height, std::clamp(span.height, 1e-9, double(image.height)));
    std::size_t row_values = std::size_t(width) * image.channels;
    out.pixels.resize(row_values * height);
    std::vector<double> averaged(row_values);
    std::vector<double> sums(row_values);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(sums.begin(), sums.end(), 0.0);
        auto const& row = rows[y];
        // Source rows are averaged as they are needed and not kept. One that straddles two output
        // rows is averaged for both, with the share of each as its weight.
        for (std::size_t k = 0; k < row.weights.size(); ++k) {
            auto const* source_row = image.data + std::size_t(row.first + k) * image.stride;
            if (image.channels == 4)
                average_row<4>(source_row, columns, averaged.data());
            else
                average_row<3>(source_row, columns, averaged.data());
            for (std::size_t i = 0; i < row_values; ++i)
                sums[i] += row.weights[k] * averaged[i];
        }
        for (std::size_t i = 0; i < row_values; ++i)
            out.pixels[y * row_values + i] = to_byte(sums[i]);
    }
    return out;
}

Image scale_area_average(Image const& image, std::uint32_t width, std::uint32_t height)
{
    return scale_area_average(PixelView { image.pixels.data(), image.width, image.height,
                                  std::size_t(image.width) * image.channels, image.channels },
        width, height);
}

namespace {

// `keys` and `values` are parallel lists of saver options, each ended by a null. The image is
// copied into a pixbuf first, as its rows may need padding there.
Result<std::string> encode_with_saver(Image const& image, char const* type, char const** keys, char** values)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new(
        GDK_COLORSPACE_RGB, image.channels == 4, 8, static_cast<int>(image.width), static_cast<int>(image.height));
    if (!pixbuf)
        return fail("out of memory");
    auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    guchar* data = gdk_pixbuf_get_pixels(pixbuf);
    for (std::uint32_t y = 0; y < image.height; ++y)
        std::copy_n(image.at(0, y), std::size_t(image.width) * image.channels, data + y * stride);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    bool ok = gdk_pixbuf_save_to_bufferv(pixbuf, &buffer, &size, type, const_cast<char**>(keys), values, &error);
    // Released before the result is examined, so neither way out leaks it.
    g_object_unref(pixbuf);
    if (!ok)
        return fail(take_error(error, "image encoding failed"));
    // The buffer was allocated by GLib, so its bytes are copied into the string and it is handed
    // back with g_free.
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

// A local static is built on first use, so the lock and the reader are ready even for a call made
// during start-up. Hold this lock while touching the reference from text_reader.
std::mutex& text_reader_lock()
{
    static std::mutex lock;
    return lock;
}

ImageTextReader& text_reader()
{
    static ImageTextReader reader;
    return reader;
}

} // namespace

Result<std::string> encode_png(Image const& image)
{
    char const* keys[] = { nullptr };
    char* values[] = { nullptr };
    return encode_with_saver(image, "png", keys, values);
}

// Looks at the pixels, not just the layout: an RGBA picture whose alpha bytes (3, 7, 11 and so on)
// are all 255 counts as opaque.
bool has_transparency(Image const& image)
{
    if (image.channels != 4)
        return false;
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
        if (image.pixels[i] != 255)
            return true;
    }
    return false;
}

// Replaces the reader for later calls; an empty one makes read_image_text fail again.
void set_image_text_reader(ImageTextReader reader)
{
    std::lock_guard guard(text_reader_lock());
    text_reader() = std::move(reader);
}

Result<std::vector<std::string>> read_image_text(std::string_view png)
{
    ImageTextReader reader;
    {
        // The reader is copied under the lock but called without it, so a slow recognition does
        // not hold up other threads, and a reader that sets a new one does not deadlock.
        std::lock_guard guard(text_reader_lock());
        reader = text_reader();
    }
    if (!reader)
        return fail("no text recognition on this system");
    return reader(png);
}

} // namespace Quill
