#pragma once

#include <cctype>
#include <string>

namespace Quill::Testing {

// The source with comments removed and every string and character literal emptied, so that only code is searched.
inline std::string code_only(std::string const& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    auto const n = text.size();
    auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < n) {
        if (text.compare(i, 2, "//") == 0) {
            auto end = text.find('\n', i);
            i = end == std::string::npos ? n : end;
            continue;
        }
        if (text.compare(i, 2, "/*") == 0) {
            auto end = text.find("*/", i + 2);
            i = end == std::string::npos ? n : end + 2;
            out += ' ';
            continue;
        }
        if (text[i] == 'R' && i + 1 < n && text[i + 1] == '"'
            && (i == 0 || !is_word(text[i - 1]) || text[i - 1] == '8')) {
            auto open = text.find('(', i + 2);
            if (open != std::string::npos) {
                auto close = ")" + text.substr(i + 2, open - i - 2) + "\"";
                auto end = text.find(close, open + 1);
                i = end == std::string::npos ? n : end + close.size();
                out += "\"\"";
                continue;
            }
        }
        if (text[i] == '"') {
            auto j = i + 1;
            while (j < n && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            i = j + 1;
            out += "\"\"";
            continue;
        }
        if (text[i] == '\'') {
            // A digit separator (204'800) when the token before it is a number; else a character literal.
            auto k = i;
            while (k > 0 && (is_word(text[k - 1]) || text[k - 1] == '\''))
                --k;
            if (k < i && std::isdigit(static_cast<unsigned char>(text[k]))) {
                out += text[i++];
                continue;
            }
            auto j = i + 1;
            while (j < n && text[j] != '\'')
                j += text[j] == '\\' ? 2 : 1;
            i = j + 1;
            out += "' '";
            continue;
        }
        out += text[i++];
    }
    return out;
}

} // namespace Quill::Testing
