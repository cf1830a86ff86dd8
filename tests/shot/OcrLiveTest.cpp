// Text recognition with the real Tesseract models on images rendered here with Pango and Cairo.
#include "common/Crypto.h"
#include "common/Error.h"
#include "image/Image.h"
#include "lib/States.h"
#include "shot/Commands.h"
#include "shot/Shot.h"

#include "shot/RenderText.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

std::string render_png(int width, int height, std::vector<Testing::TextLine> const& lines)
{
    return Testing::render_text_png(width, height, "WenQuanYi Micro Hei 40", lines);
}

std::string without_blanks(std::string text)
{
    std::erase(text, ' ');
    return text;
}

std::uint32_t crc32_of(std::string_view bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The signature and header of a PNG that claims `width` × `height`, and nothing more.
std::string png_header_only(std::uint32_t width, std::uint32_t height)
{
    auto be32 = [](std::uint32_t value) {
        return std::string { static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value) };
    };
    std::string chunk = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + chunk + be32(crc32_of(chunk));
}

std::string code_of(std::string const& error)
{
    if (error.empty() || error[0] != UI_ERROR_MARK)
        return {};
    return error.substr(1, error.find_first_of("|\x01", 1) - 1);
}

} // namespace

TEST(OcrLive, AChineseAndAnEnglishLineComeBackInReadingOrder)
{
    Platform::TesseractRecognizer recognizer;
    auto png = render_png(900, 320, { { "截图识别文字", 40, 40 }, { "Screenshot text 2026", 40, 180 } });
    auto lines = shot_ocr_image(recognizer, png);
    ASSERT_TRUE(lines) << lines.error();
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_EQ(without_blanks((*lines)[0].text), "截图识别文字");
    EXPECT_EQ((*lines)[1].text, "Screenshot text 2026");
    for (auto const& line : *lines) {
        EXPECT_GE(line.confidence, 0.0f);
        EXPECT_LE(line.confidence, 1.0f);
        EXPECT_GT(line.w, 0.0f);
        EXPECT_GT(line.h, 0.0f);
        EXPECT_GE(line.x, 0.0f);
        EXPECT_LE(line.x + line.w, 1.0f);
    }
    // The box's y is its bottom edge, counted upwards: the upper line has the larger one, above the lower's top.
    EXPECT_GT((*lines)[0].y, (*lines)[1].y + (*lines)[1].h);
    EXPECT_NEAR((*lines)[0].x, 40.0 / 900.0, 0.03);

    EXPECT_EQ(shot_ocr_image(recognizer, render_png(400, 200, {}))->size(), 0u);
}

TEST(OcrLive, WhatIsNoReadableImageFails)
{
    Platform::TesseractRecognizer recognizer;
    for (std::string const& bytes :
        { std::string("not an image at all"), png_header_only(10000, 10000), png_header_only(8000, 6251) }) {
        auto lines = shot_ocr_image(recognizer, bytes);
        ASSERT_FALSE(lines) << bytes.size();
        EXPECT_EQ(code_of(lines.error()), "shot.ocr.failed") << lines.error();
    }
}

TEST(OcrLive, TheAssistantReadsImageTextThroughTheInstalledReader)
{
    App app;
    app.manage(std::make_shared<Recording>());
    register_shot_states(app);
    auto texts = read_image_text(render_png(900, 160, { { "Quarterly report", 40, 40 } }));
    ASSERT_TRUE(texts) << texts.error();
    EXPECT_EQ(*texts, std::vector<std::string> { "Quarterly report" });
    set_image_text_reader({});
}
