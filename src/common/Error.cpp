/*
 * Builds the texts in which errors reach the user: a kind's prefix before its payload, or a coded
 * string that carries a code and parameters ahead of the readable text. A coded string is
 * recognised by its first character alone, so anything put in front of it hides the code.
 */
#include "common/Error.h"

namespace Quill {

std::string Error::to_string() const
{
    switch (m_kind) {
    case Kind::Sqlite:
        return "数据库错误：" + m_text;
    case Kind::Io:
        return "文件错误：" + m_text;
    case Kind::Stopped:
        return "已停止。";
    // Invalid, Message, Remote and Conflict come here unprefixed, which keeps a coded payload's
    // mark in first place.
    default:
        return m_text;
    }
}

static void append_param(std::string& out, std::string_view param)
{
    out += '|';
    for (char c : param) {
        // Both reserved characters are ASCII, so dropping single bytes never splits a multi-byte character.
        if (c != UI_ERROR_MARK && c != '|')
            out += c;
    }
}

// Code "x" with parameters "a|b" and "c" gives mark, "x|ab|c", mark, text. The code is written
// unfiltered, so it must contain neither reserved character.
std::string ui_error_string_of(std::string_view code, std::initializer_list<std::string_view> params,
    std::string_view const* more_params, std::size_t more_count, std::string text)
{
    std::string out;
    out.reserve(code.size() + text.size() + 8);
    out += UI_ERROR_MARK;
    out += code;
    for (auto param : params)
        append_param(out, param);
    for (std::size_t i = 0; i < more_count; ++i)
        append_param(out, more_params[i]);
    out += UI_ERROR_MARK;
    out += text;
    return out;
}

std::string ui_error_string(std::string_view code, std::initializer_list<std::string_view> params, std::string text)
{
    return ui_error_string_of(code, params, nullptr, 0, std::move(text));
}

bool is_coded_error(std::string_view text)
{
    return !text.empty() && text.front() == UI_ERROR_MARK;
}

std::string ui_error_wrap(
    std::string_view code, std::initializer_list<std::string_view> params, std::string_view prefix, std::string text)
{
    // The prefix is dropped too.
    if (is_coded_error(text))
        return text;
    return ui_error_string(code, params, std::string(prefix) + text);
}

} // namespace Quill
