#include "account_avatar/AvatarImage.h"

#include "common/Files.h"
#include "common/Unicode.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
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
};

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
    if (!pixbuf) {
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
    // Rows first into a wide intermediate of full precision, then columns.
    auto horizontal = taps_for(image.width, width);
    std::vector<double> middle(std::size_t(width) * image.height * channels);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto const& taps = horizontal[x];
            for (std::uint32_t c = 0; c < channels; ++c) {
                double sum = 0;
                for (std::size_t k = 0; k < taps.weights.size(); ++k)
                    sum += taps.weights[k] * image.at(taps.first + std::uint32_t(k), y)[c];
                middle[(std::size_t(y) * width + x) * channels + c] = sum;
            }
        }
    }
    auto vertical = taps_for(image.height, height);
    Image out { width, height, channels, {} };
    out.pixels.resize(std::size_t(width) * height * channels);
    for (std::uint32_t y = 0; y < height; ++y) {
        auto const& taps = vertical[y];
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                double sum = 0;
                for (std::size_t k = 0; k < taps.weights.size(); ++k)
                    sum += taps.weights[k] * middle[((taps.first + k) * width + x) * channels + c];
                out.pixels[(std::size_t(y) * width + x) * channels + c] = to_byte(sum);
            }
        }
    }
    return out;
}

Result<std::string> encode_png(Image const& image)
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
    bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok)
        return fail(take_error(error, "PNG encoding failed"));
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

} // namespace Quill
