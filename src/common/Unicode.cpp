#include "common/Unicode.h"

#include <algorithm>
#include <cstdint>
#include <simdjson.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace Quill {

char32_t next_scalar(std::string_view text, std::size_t& offset)
{
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    int32_t index = static_cast<int32_t>(offset);
    UChar32 code_point;
    U8_NEXT(bytes, index, static_cast<int32_t>(text.size()), code_point);
    offset = static_cast<std::size_t>(index);
    return code_point < 0 ? U'\uFFFD' : static_cast<char32_t>(code_point);
}

bool is_valid_utf8(std::string_view text)
{
    return simdjson::validate_utf8(text.data(), text.size());
}

std::string utf8_lossy(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size())
        append_utf8(out, next_scalar(bytes, offset));
    return out;
}

std::size_t scalar_count(std::string_view text)
{
    // Every byte but a continuation byte (10xxxxxx) starts a scalar value.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::size_t byte_offset_of_scalar(std::string_view text, std::size_t scalars)
{
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    std::size_t const length = text.size();
    std::size_t offset = 0;
    for (; scalars > 0 && offset < length; --scalars) {
        UChar32 code_point;
        U8_NEXT(bytes, offset, length, code_point);
        (void)code_point;
    }
    return offset;
}

std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    std::size_t const length = text.size();
    std::size_t offset = 0;
    while (offset < length) {
        auto next = offset;
        UChar32 code_point;
        U8_NEXT(bytes, next, length, code_point);
        (void)code_point;
        if (next > max_bytes)
            break;
        offset = next;
    }
    return text.substr(0, offset);
}

bool is_white_space(char32_t code_point)
{
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t code_point)
{
    auto value = static_cast<UChar32>(code_point);
    return u_hasBinaryProperty(value, UCHAR_ALPHABETIC)
        || u_getIntPropertyValue(value, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_white_space(next_scalar(text, next)))
            break;
        start = next;
    }
    return trim_end_white_space(text.substr(start));
}

std::string_view trim_end_white_space(std::string_view text)
{
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t begin_of_last = end - 1;
        while (begin_of_last > 0 && (static_cast<unsigned char>(text[begin_of_last]) & 0xC0) == 0x80)
            --begin_of_last;
        std::size_t probe = begin_of_last;
        if (!is_white_space(next_scalar(text, probe)))
            break;
        end = begin_of_last;
    }
    return text.substr(0, end);
}

std::string to_lower_full(std::string_view text)
{
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string to_upper_full(std::string_view text)
{
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toUpper(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view needle, std::size_t from)
{
    constexpr auto none = std::string_view::npos;
    if (needle.empty() || from > text.size() || text.size() - from < needle.size())
        return none;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    char const first_lower = lower(needle.front());
    char const first_upper = upper(needle.front());
    auto const last = text.size() - needle.size();
    auto const rest = needle.substr(1);
    // Searching for one case and then the other from every candidate would read to the end of the text each time
    // the other case is absent; the next hit of each is kept instead until the scan has passed it.
    std::size_t next_lower = text.find(first_lower, from);
    std::size_t next_upper = first_upper == first_lower ? none : text.find(first_upper, from);
    while (true) {
        auto candidate = std::min(next_lower, next_upper);
        if (candidate == none || candidate > last)
            return none;
        if (equals_ignoring_ascii_case(text.substr(candidate + 1, rest.size()), rest))
            return candidate;
        if (candidate == next_lower)
            next_lower = text.find(first_lower, candidate + 1);
        else
            next_upper = text.find(first_upper, candidate + 1);
    }
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_scalars, std::string_view ellipsis)
{
    auto cut = byte_offset_of_scalar(text, max_scalars);
    if (cut >= text.size())
        return std::string(text);
    std::string out(text.substr(0, cut));
    out += ellipsis;
    return out;
}

std::optional<char32_t> parse_numeric_character_reference(std::string_view digits)
{
    int base = 10;
    if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
        base = 16;
        digits.remove_prefix(1);
    }
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
        if (value > 0x10FFFF)
            return std::nullopt;
    }
    if (value >= 0xD800 && value <= 0xDFFF)
        return std::nullopt;
    return static_cast<char32_t>(value);
}

void append_utf8(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

} // namespace Quill
