#include "image/Image.h"

#include "common/Files.h"
#include "common/Unicode.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <mutex>
#include <numbers>

namespace Quill {

namespace {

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

struct SizeCheck {
    std::uint64_t budget;
    bool over { false };
    int width { 0 };
    int height { 0 };
    // The lowest row edge the decoder reported as filled; -1 until it reports any.
    int rows_done { -1 };
};

void on_area_updated(GdkPixbufLoader*, int, int y, int, int height, gpointer user)
{
    auto* check = static_cast<SizeCheck*>(user);
    check->rows_done = std::max(check->rows_done, y + height);
}

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer user)
{
    auto* check = static_cast<SizeCheck*>(user);
    check->width = width;
    check->height = height;
    if (width > 0 && height > 0 && std::uint64_t(width) * std::uint64_t(height) > check->budget) {
        check->over = true;
        // A zero target size makes the loader give up before it allocates the pixels.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

std::string take_error(GError* error, char const* fallback)
{
    std::string text = error && error->message ? error->message : fallback;
    if (error)
        g_error_free(error);
    return text;
}

double lanczos3(double x)
{
    x = std::fabs(x);
    if (x < 1e-9)
        return 1.0;
    if (x >= 3.0)
        return 0.0;
    double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

struct Taps {
    std::uint32_t first { 0 };
    std::vector<double> weights;
};

std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t target)
{
    double ratio = double(source) / double(target);
    double scale = std::max(ratio, 1.0);
    double support = 3.0 * scale;
    std::vector<Taps> all(target);
    for (std::uint32_t i = 0; i < target; ++i) {
        double centre = (i + 0.5) * ratio;
        auto left = static_cast<std::int64_t>(std::floor(centre - support));
        auto right = static_cast<std::int64_t>(std::ceil(centre + support));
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
        if (sum != 0) {
            for (auto& weight : taps.weights)
                weight /= sum;
        }
        all[i] = std::move(taps);
    }
    return all;
}

std::uint8_t to_byte(double value)
{
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

} // namespace

Result<Image> decode_image_file(std::filesystem::path const& path, std::uint64_t pixel_budget)
{
    auto const* type = loader_type_for(path);
    if (!type)
        return fail(fmt::format(
            "The file extension {} was not recognized as an image format", utf8_lossy(path.extension().string())));
    auto bytes = TRY(read_file_bytes(path));

    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
    if (!loader)
        return fail(take_error(error, "no decoder for this format"));
    SizeCheck check { pixel_budget };
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
    g_signal_connect(loader, "area-updated", G_CALLBACK(on_area_updated), &check);
    auto refuse_over_budget = [&] {
        return fail(fmt::format(
            "图片太大：{}×{} 像素，超过 {} 万像素的上限", check.width, check.height, pixel_budget / 10'000));
    };

    bool written = true;
    std::string_view rest = bytes;
    while (!rest.empty() && !check.over) {
        auto chunk = std::min<std::size_t>(rest.size(), 65536);
        if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(rest.data()), chunk, &error)) {
            written = false;
            break;
        }
        rest.remove_prefix(chunk);
    }
    if (check.over) {
        if (error)
            g_error_free(error);
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return refuse_over_budget();
    }
    if (!written) {
        auto text = take_error(error, "the image data is damaged");
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return fail(text);
    }
    if (!gdk_pixbuf_loader_close(loader, &error)) {
        g_object_unref(loader);
        if (check.over) {
            if (error)
                g_error_free(error);
            return refuse_over_budget();
        }
        return fail(take_error(error, "the image data is damaged"));
    }
    if (check.over) {
        g_object_unref(loader);
        return refuse_over_budget();
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The PNG and JPEG loaders accept a file cut short and leave the missing rows blank; the rows they reported
    // show it. (Loaders that report no progress at all hand over complete images only.)
    bool cut_short = pixbuf && check.rows_done >= 0 && check.rows_done < gdk_pixbuf_get_height(pixbuf);
    if (!pixbuf || cut_short) {
        g_object_unref(loader);
        return fail("the image data is damaged");
    }
    Image image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
    auto source_channels = static_cast<std::uint32_t>(gdk_pixbuf_get_n_channels(pixbuf));
    image.channels = gdk_pixbuf_get_has_alpha(pixbuf) ? 4 : 3;
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || source_channels < image.channels) {
        g_object_unref(loader);
        return fail("unsupported pixel layout");
    }
    auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    guchar const* data = gdk_pixbuf_read_pixels(pixbuf);
    image.pixels.resize(std::size_t(image.width) * image.height * image.channels);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            auto const* from = data + y * stride + std::size_t(x) * source_channels;
            std::copy_n(from, image.channels, &image.pixels[(std::size_t(y) * image.width + x) * image.channels]);
        }
    }
    g_object_unref(loader);
    return image;
}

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

Image scale_lanczos3(Image const& image, std::uint32_t width, std::uint32_t height)
{
    if (image.width == width && image.height == height)
        return image;
    auto const channels = image.channels;
    // Rows first into an intermediate of full precision, then columns. The vertical pass walks whole rows so both
    // passes read memory in order.
    auto horizontal = taps_for(image.width, width);
    std::vector<float> middle(std::size_t(width) * image.height * channels);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        auto const* source_row = &image.pixels[std::size_t(y) * image.width * channels];
        auto* target_row = &middle[std::size_t(y) * width * channels];
        for (std::uint32_t x = 0; x < width; ++x) {
            auto const& taps = horizontal[x];
            float sums[4] = { 0, 0, 0, 0 };
            auto const* pixel = source_row + std::size_t(taps.first) * channels;
            for (std::size_t k = 0; k < taps.weights.size(); ++k, pixel += channels) {
                auto weight = static_cast<float>(taps.weights[k]);
                for (std::uint32_t c = 0; c < channels; ++c)
                    sums[c] += weight * pixel[c];
            }
            for (std::uint32_t c = 0; c < channels; ++c)
                target_row[std::size_t(x) * channels + c] = sums[c];
        }
    }
    auto vertical = taps_for(image.height, height);
    Image out { width, height, channels, {} };
    out.pixels.resize(std::size_t(width) * height * channels);
    std::size_t row_values = std::size_t(width) * channels;
    std::vector<float> sums(row_values);
    for (std::uint32_t y = 0; y < height; ++y) {
        auto const& taps = vertical[y];
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (std::size_t k = 0; k < taps.weights.size(); ++k) {
            auto weight = static_cast<float>(taps.weights[k]);
            auto const* row = &middle[(taps.first + k) * row_values];
            for (std::size_t i = 0; i < row_values; ++i)
                sums[i] += weight * row[i];
        }
        auto* target = &out.pixels[std::size_t(y) * row_values];
        for (std::size_t i = 0; i < row_values; ++i)
            target[i] = to_byte(sums[i]);
    }
    return out;
}

namespace {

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
    g_object_unref(pixbuf);
    if (!ok)
        return fail(take_error(error, "image encoding failed"));
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

Image without_alpha(Image const& image)
{
    Image out { image.width, image.height, 3, {} };
    out.pixels.resize(std::size_t(image.width) * image.height * 3);
    std::size_t count = std::size_t(image.width) * image.height;
    for (std::size_t i = 0; i < count; ++i)
        std::copy_n(&image.pixels[i * 4], 3, &out.pixels[i * 3]);
    return out;
}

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

Result<std::string> encode_jpeg(Image const& image, int quality)
{
    if (image.channels == 4)
        return encode_jpeg(without_alpha(image), quality);
    auto quality_text = std::to_string(std::clamp(quality, 0, 100));
    char const* keys[] = { "quality", nullptr };
    char* values[] = { quality_text.data(), nullptr };
    return encode_with_saver(image, "jpeg", keys, values);
}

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

void set_image_text_reader(ImageTextReader reader)
{
    std::lock_guard guard(text_reader_lock());
    text_reader() = std::move(reader);
}

Result<std::vector<std::string>> read_image_text(std::string_view png)
{
    ImageTextReader reader;
    {
        std::lock_guard guard(text_reader_lock());
        reader = text_reader();
    }
    if (!reader)
        return fail("no text recognition on this system");
    return reader(png);
}

} // namespace Quill
