#pragma once

// Text drawn with Pango and Cairo into a PNG, for recognition tests and the benchmark.

#include <cairo.h>
#include <pango/pangocairo.h>
#include <string>
#include <vector>

namespace Quill::Testing {

struct TextLine {
    std::string text;
    double x;
    double y;
};

// Black lines of `font` (a Pango description such as "WenQuanYi Micro Hei 40") on a near-white canvas.
inline std::string render_text_png(int width, int height, char const* font, std::vector<TextLine> const& lines)
{
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    auto* cairo = cairo_create(surface);
    cairo_set_source_rgb(cairo, 0.98, 0.98, 0.98);
    cairo_paint(cairo);
    cairo_set_source_rgb(cairo, 0.05, 0.05, 0.05);
    auto* layout = pango_cairo_create_layout(cairo);
    auto* description = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, description);
    for (auto const& line : lines) {
        pango_layout_set_text(layout, line.text.c_str(), -1);
        cairo_move_to(cairo, line.x, line.y);
        pango_cairo_show_layout(cairo, layout);
    }
    pango_font_description_free(description);
    g_object_unref(layout);
    cairo_destroy(cairo);
    std::string png;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, unsigned char const* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<char const*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return png;
}

} // namespace Quill::Testing
