#include "shot/Shot.h"

#include "common/Error.h"
#include "common/Json.h"
#include "common/Unicode.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace Quill {

namespace {

// A missing height counts as the other line's.
float height_for_row(float own, float other)
{
    return std::isnan(own) ? other : own;
}

bool same_row(OcrLine const& a, OcrLine const& b)
{
    float height_a = height_for_row(a.h, b.h);
    float height_b = height_for_row(b.h, a.h);
    float tolerance = std::max(0.5f * std::min(height_a, height_b), 0.004f);
    return std::fabs(a.y - b.y) < tolerance;
}

// True when `a` reads before `b`.
bool reads_before(OcrLine const& a, OcrLine const& b)
{
    if (same_row(a, b))
        return a.x < b.x;
    return a.y > b.y;
}

void append_float(std::string& out, float value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)error;
    out.append(buffer, end);
}

} // namespace

void sort_reading_order(std::vector<OcrLine>& lines)
{
    // Insertion: each line moves left past those it reads before, and stops at the first it does not, so equal
    // lines keep their order and the loop ends whatever the comparison does.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t j = i;
        while (j > 0 && reads_before(lines[i], lines[j - 1]))
            --j;
        if (j != i) {
            auto moving = std::move(lines[i]);
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(j), std::move(moving));
        }
    }
}

Result<std::vector<OcrLine>> shot_ocr_image(Platform::TextRecognizer& recognizer, std::string_view image_bytes)
{
    if (image_bytes.empty())
        return fail(ui_error_string("shot.ocr.empty", {}, "这张图是空的。"));
    auto recognized = recognizer.recognize(image_bytes);
    if (!recognized)
        return fail(ui_error_string("shot.ocr.failed", { recognized.error() },
            fmt::format("系统没能认出这张图里的文字：{}", recognized.error())));
    std::vector<OcrLine> lines;
    for (auto& line : *recognized) {
        if (trim_white_space(line.text).empty())
            continue;
        lines.push_back(std::move(line));
    }
    sort_reading_order(lines);
    return lines;
}

std::string ocr_lines_json(std::vector<OcrLine> const& lines)
{
    std::string out = "[";
    for (auto const& line : lines) {
        if (out.size() > 1)
            out += ',';
        out += "{\"text\":";
        if (!append_json_string(out, line.text))
            (void)append_json_string(out, utf8_lossy(line.text));
        out += ",\"confidence\":";
        append_float(out, line.confidence);
        out += ",\"x\":";
        append_float(out, line.x);
        out += ",\"y\":";
        append_float(out, line.y);
        out += ",\"w\":";
        append_float(out, line.w);
        out += ",\"h\":";
        append_float(out, line.h);
        out += '}';
    }
    out += ']';
    return out;
}

} // namespace Quill
