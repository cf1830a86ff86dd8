#include "common/Text.h"

#include "common/Unicode.h"

#include <charconv>
#include <limits>

namespace Quill {

std::string_view first_scalars(std::string_view text, std::size_t count)
{
    return text.substr(0, byte_offset_of_scalar(text, count));
}

bool is_blank(std::string_view text)
{
    return trim_white_space(text).empty();
}

bool is_missing_or_blank(std::optional<std::string> const& text)
{
    return !text || is_blank(*text);
}

std::string_view without_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

std::string_view without_final_full_stops(std::string_view text)
{
    while (true) {
        text = trim_end_white_space(text);
        if (text.ends_with("。") || text.ends_with("．"))
            text.remove_suffix(3);
        else if (text.ends_with('.'))
            text.remove_suffix(1);
        else
            return text;
    }
}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t offset = 0;
    std::size_t piece_start = 0;
    bool in_piece = false;
    while (offset < text.size()) {
        std::size_t const scalar_start = offset;
        bool const white = is_white_space(next_scalar(text, offset));
        if (white && in_piece) {
            pieces.push_back(text.substr(piece_start, scalar_start - piece_start));
            in_piece = false;
        } else if (!white && !in_piece) {
            piece_start = scalar_start;
            in_piece = true;
        }
    }
    if (in_piece)
        pieces.push_back(text.substr(piece_start));
    return pieces;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text)
{
    std::string_view digits = text;
    if (digits.starts_with('+') || digits.starts_with('-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // from_chars reads a minus sign but not a plus sign.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace Quill
