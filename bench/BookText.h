#pragma once

// Book texts for the reading benchmarks, random so they compress about as poorly as a real novel.

#include <cstddef>
#include <fmt/format.h>
#include <random>
#include <string>

namespace Quill::Bench {

// Common hanzi (U+4E00…U+62FF) as UTF-8.
inline std::string random_hanzi(std::mt19937& random, std::size_t count)
{
    std::uniform_int_distribution<int> pick(0x4E00, 0x62FF);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t code_point = static_cast<char32_t>(pick(random));
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

// Appends GB18030 chapters until the text holds `bytes`: GB2312 hanzi are two bytes, lead 0xB0-0xD7 and trail
// 0xA1-0xFE; headings are "第N章" (B5DA … D5C2); lines end in CR LF.
inline void append_gb2312_chapters(std::mt19937& random, std::string& text, std::size_t bytes)
{
    std::uniform_int_distribution<int> lead(0xB0, 0xD7);
    std::uniform_int_distribution<int> trail(0xA1, 0xFE);
    for (int chapter = 1; text.size() < bytes; ++chapter) {
        text += fmt::format("\xB5\xDA{}\xD5\xC2\r\n", chapter);
        for (int line = 0; line < 60; ++line) {
            for (int i = 0; i < 100; ++i) {
                text += static_cast<char>(lead(random));
                text += static_cast<char>(trail(random));
            }
            text += "\r\n";
        }
    }
}

} // namespace Quill::Bench
