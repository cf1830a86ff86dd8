#include "mail/Mime.h"

#include "common/Charset.h"
#include "common/Crypto.h"
#include "common/TextShape.h"
#include "common/Unicode.h"

#include <algorithm>

namespace Quill {

namespace {

bool is_ascii_white_space_byte(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_base64_byte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
        || c == '=';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string_view strip_double_quotes(std::string_view text)
{
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

// Base64 as bodies and B-encoded words carry it: every white-space character is dropped first, then the rest must be
// canonical base64 (padding required, no stray bits).
std::optional<std::string> decode_base64_lenient_space(std::string_view text)
{
    std::string compact(text.size(), '\0');
    char* out = compact.data();
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto byte = static_cast<unsigned char>(text[offset]);
        if (byte < 0x80) {
            if (is_base64_byte(byte))
                *out++ = static_cast<char>(byte);
            else if (!is_ascii_white_space_byte(byte))
                return std::nullopt; // early, so that a header full of would-be words stays linear
            ++offset;
            continue;
        }
        // Beyond ASCII only white space (dropped) can appear in decodable text.
        if (!is_white_space(next_scalar(text, offset)))
            return std::nullopt;
    }
    compact.resize(static_cast<std::size_t>(out - compact.data()));
    auto decoded = base64_decode_strict(compact);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

std::string decode_quoted_printable(std::string_view body)
{
    std::string decoded(body.size(), '\0');
    char* out = decoded.data();
    std::size_t i = 0;
    while (i < body.size()) {
        char c = body[i];
        if (c != '=') {
            *out++ = c;
            ++i;
            continue;
        }
        // A part's last line end is trimmed before decoding, so a soft break can stand last with nothing after it.
        if (i + 1 == body.size()) {
            ++i;
            continue;
        }
        if (body[i + 1] == '\n') {
            i += 2;
            continue;
        }
        if (i + 2 < body.size() && body[i + 1] == '\r' && body[i + 2] == '\n') {
            i += 3;
            continue;
        }
        if (i + 2 < body.size()) {
            int high = hex_value(body[i + 1]);
            int low = hex_value(body[i + 2]);
            if (high >= 0 && low >= 0) {
                *out++ = static_cast<char>(high * 16 + low);
                i += 3;
                continue;
            }
        }
        *out++ = '=';
        ++i;
    }
    decoded.resize(static_cast<std::size_t>(out - decoded.data()));
    return decoded;
}

std::string decode_q_word(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Finds "?=" closers by binary search over their positions, so a value full of unterminated "=?" openers still
// decodes in n log n rather than n².
class EncodedWordScanner {
public:
    explicit EncodedWordScanner(std::string_view value)
        : m_value(value)
    {
    }

    struct Word {
        std::string text;
        std::size_t end;
    };

    // Reads the encoded word that starts with "=?" at `start`.
    std::optional<Word> read(std::size_t start)
    {
        std::size_t charset_start = start + 2;
        auto charset_end = m_value.find('?', charset_start);
        if (charset_end == std::string_view::npos || charset_end + 2 >= m_value.size()
            || m_value[charset_end + 2] != '?')
            return std::nullopt;
        char letter = m_value[charset_end + 1];
        if (letter != 'B' && letter != 'b' && letter != 'Q' && letter != 'q')
            return std::nullopt;
        std::size_t text_start = charset_end + 3;
        auto text_end = closer_at_or_after(text_start);
        if (!text_end)
            return std::nullopt;
        auto encoded = m_value.substr(text_start, *text_end - text_start);
        std::string bytes;
        if (letter == 'Q' || letter == 'q') {
            bytes = decode_q_word(encoded);
        } else {
            auto decoded = decode_base64_lenient_space(encoded);
            if (!decoded)
                return std::nullopt;
            bytes = std::move(*decoded);
        }
        auto charset = m_value.substr(charset_start, charset_end - charset_start);
        return Word { mime_decode_charset(bytes, charset), *text_end + 2 };
    }

private:
    std::optional<std::size_t> closer_at_or_after(std::size_t position)
    {
        if (!m_closers_found) {
            m_closers_found = true;
            for (auto found = m_value.find("?="); found != std::string_view::npos;
                 found = m_value.find("?=", found + 1))
                m_closers.push_back(found);
        }
        auto it = std::lower_bound(m_closers.begin(), m_closers.end(), position);
        if (it == m_closers.end())
            return std::nullopt;
        return *it;
    }

    std::string_view m_value;
    std::vector<std::size_t> m_closers;
    bool m_closers_found { false };
};

// Linear-time search for a delimiter, whatever a sender puts in the boundary; short delimiters use the library's
// search, which is faster in practice and cannot degrade far with a short needle.
class DelimiterSearch {
public:
    explicit DelimiterSearch(std::string_view needle)
        : m_needle(needle)
    {
        if (m_needle.size() <= short_needle)
            return;
        m_failure.assign(m_needle.size(), 0);
        std::size_t k = 0;
        for (std::size_t i = 1; i < m_needle.size(); ++i) {
            while (k > 0 && m_needle[i] != m_needle[k])
                k = m_failure[k - 1];
            if (m_needle[i] == m_needle[k])
                ++k;
            m_failure[i] = k;
        }
    }

    std::size_t find(std::string_view haystack, std::size_t from) const
    {
        if (m_needle.size() <= short_needle)
            return haystack.find(m_needle, from);
        std::size_t k = 0;
        for (std::size_t i = from; i < haystack.size(); ++i) {
            while (k > 0 && haystack[i] != m_needle[k])
                k = m_failure[k - 1];
            if (haystack[i] == m_needle[k])
                ++k;
            if (k == m_needle.size())
                return i + 1 - k;
        }
        return std::string_view::npos;
    }

private:
    static constexpr std::size_t short_needle = 128;
    std::string_view m_needle;
    std::vector<std::size_t> m_failure;
};

std::string_view trim_line_ends(std::string_view text)
{
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

struct MarkedPart {
    std::string_view bytes; // line ends trimmed from both ends
    bool headerless; // a blank line right after the delimiter: no header fields, only a body
};

std::size_t line_end_length(std::string_view text, std::size_t at)
{
    if (text.substr(at).starts_with("\r\n"))
        return 2;
    if (text.substr(at).starts_with("\n"))
        return 1;
    return 0;
}

// The bytes between the end of a delimiter and the next one (or the end of the body).
MarkedPart marked_part(std::string_view raw)
{
    auto delimiter_line_end = line_end_length(raw, 0);
    bool headerless = delimiter_line_end > 0 && line_end_length(raw, delimiter_line_end) > 0;
    return MarkedPart { trim_line_ends(raw), headerless };
}

// Splitting marks the parts that open with a blank line. Trimming line ends would otherwise glue such a part's body
// onto its (empty) header block, and the body would be read as header lines and lost.
std::vector<MarkedPart> split_marked_parts(
    std::string_view body, std::string_view boundary, std::size_t max_parts, bool* cut)
{
    std::string delimiter = "--";
    delimiter += boundary;
    DelimiterSearch search(delimiter);
    std::vector<MarkedPart> parts;
    auto first = search.find(body, 0);
    if (first == std::string_view::npos)
        return parts;
    std::size_t part_start = first + delimiter.size();
    for (auto found = search.find(body, part_start); found != std::string_view::npos;
         found = search.find(body, part_start)) {
        if (parts.size() == max_parts) {
            if (cut)
                *cut = true;
            break;
        }
        auto raw = body.substr(part_start, found - part_start);
        parts.push_back(marked_part(raw));
        part_start = found + delimiter.size();
    }
    // A message cut off in transit has no closing delimiter: what follows the last delimiter is still a part.
    auto rest = body.substr(part_start);
    if (!rest.starts_with("--") && !trim_line_ends(rest).empty()) {
        if (parts.size() == max_parts) {
            if (cut)
                *cut = true;
        } else {
            parts.push_back(marked_part(rest));
        }
    }
    return parts;
}

MimeEntity entity_of(MarkedPart const& part)
{
    if (part.headerless)
        return MimeEntity { {}, part.bytes };
    return mime_split_headers(part.bytes);
}

// The registered names of UTF-7, which the web's label table leaves out.
bool is_utf7_label(std::string_view label)
{
    constexpr std::string_view names[] = { "utf-7", "csutf7", "unicode-1-1-utf-7", "csunicode11utf7" };
    return std::ranges::any_of(names, [&](std::string_view name) { return equals_ignoring_ascii_case(label, name); });
}

std::string_view header_or(MimeHeaders const& headers, std::string_view name, std::string_view fallback)
{
    return mime_header_get(headers, name).value_or(fallback);
}

bool is_token_byte(unsigned char c)
{
    return c > ' ' && c < 0x7F
        && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view text)
{
    return !text.empty()
        && std::ranges::all_of(text, [](char c) { return is_token_byte(static_cast<unsigned char>(c)); });
}

// The entity's Content-Type value: a missing one, or one whose media type is not "type/subtype", reads as
// text/plain (RFC 2045 section 5.2), so that the text of a mislabelled part is still shown.
std::string_view content_type_of(MimeHeaders const& headers)
{
    constexpr std::string_view fallback = "text/plain";
    auto value = mime_header_get(headers, "content-type");
    if (!value)
        return fallback;
    auto media_type = trim_white_space(value->substr(0, value->find(';')));
    auto slash = media_type.find('/');
    if (slash == std::string_view::npos || !is_token(media_type.substr(0, slash))
        || !is_token(media_type.substr(slash + 1)))
        return fallback;
    return *value;
}

bool is_attachment(MimeHeaders const& headers)
{
    auto disposition = header_or(headers, "content-disposition", "");
    std::size_t offset = 0;
    while (offset < disposition.size()) {
        std::size_t next = offset;
        if (!is_white_space(next_scalar(disposition, next)))
            break;
        offset = next;
    }
    return starts_with_ignoring_ascii_case(disposition.substr(offset), "attachment");
}

// Transfer and charset decoding of one leaf, keeping at most MIME_MAX_PART_BYTES of decoded bytes.
// mime_decode_charset of bytes the caller gives up: well-formed UTF-8 under a UTF-8 label (or none that is known)
// is already the text, and a body of megabytes is not copied once more.
std::string decode_charset_of_owned(std::string bytes, std::string_view label)
{
    auto name = strip_double_quotes(trim_white_space(label));
    auto encoding = encoding_for_label(name);
    bool utf8 = encoding ? *encoding == Encoding::Utf8 : !is_utf7_label(name);
    if (utf8 && !sniff_byte_order_mark(bytes) && is_valid_utf8(bytes))
        return bytes;
    return mime_decode_charset(bytes, label);
}

std::string decode_leaf(MimeEntity const& entity, std::string_view content_type, MimeLimitsHit* limits)
{
    auto encoding = header_or(entity.headers, "content-transfer-encoding", "7bit");
    auto bytes = mime_decode_transfer(entity.body, encoding);
    if (bytes.size() > MIME_MAX_PART_BYTES) {
        bytes.resize(MIME_MAX_PART_BYTES);
        if (limits)
            limits->part_size = true;
    }
    auto text = decode_charset_of_owned(std::move(bytes), mime_charset(content_type));
    // A charset can make one byte three (0xE9 in a single-byte charset becomes a two- or three-byte character, an
    // invalid byte U+FFFD): the text is held to the same bound.
    if (text.size() > MIME_MAX_PART_BYTES) {
        text.resize(utf8_prefix_within(text, MIME_MAX_PART_BYTES).size());
        if (limits)
            limits->part_size = true;
    }
    return text;
}

std::optional<std::string> leaf_text(MimeEntity const& entity, std::string_view content_type, MimeLimitsHit* limits)
{
    auto text = decode_leaf(entity, content_type, limits);
    if (trim_white_space(text).empty())
        return std::nullopt;
    return text;
}

struct Walk {
    MimeLimitsHit* limits;
    std::size_t parts_left { MIME_MAX_PARTS };

    void note_depth()
    {
        if (limits)
            limits->depth = true;
    }

    // Splits a multipart body within what is left of the message's part budget.
    std::vector<MarkedPart> split(std::string_view body, std::string_view boundary)
    {
        bool cut = false;
        auto parts = split_marked_parts(body, boundary, parts_left, &cut);
        parts_left -= parts.size();
        if (cut && limits)
            limits->parts = true;
        return parts;
    }
};

std::string text_body(MimeEntity const& entity, std::size_t depth, Walk& walk)
{
    auto content_type = content_type_of(entity.headers);
    auto media_type = mime_content_type(content_type);
    if (!media_type.starts_with("multipart/")) {
        // An image, a signed or compressed blob decodes to bytes, not to text a reader could use.
        if (!media_type.starts_with("text/"))
            return {};
        auto text = decode_leaf(entity, content_type, walk.limits);
        if (media_type == "text/html")
            return html_to_text(text);
        return text;
    }
    auto boundary = mime_boundary(content_type);
    if (!boundary)
        return {};
    if (depth >= MIME_MAX_DEPTH) {
        walk.note_depth();
        return {};
    }

    std::optional<std::string> plain;
    std::optional<std::string> html;
    auto fill = [&](std::optional<std::string>& slot, MimeEntity const& part) {
        auto text = text_body(part, depth + 1, walk);
        if (!trim_white_space(text).empty())
            slot = std::move(text);
    };
    for (auto const& marked : walk.split(entity.body, *boundary)) {
        auto part = entity_of(marked);
        if (is_attachment(part.headers))
            continue;
        auto part_type = mime_content_type(content_type_of(part.headers));
        if (part_type.starts_with("text/plain") && !plain)
            fill(plain, part);
        else if (part_type.starts_with("text/html") && !html)
            fill(html, part);
        else if (part_type.starts_with("multipart/") && !plain)
            fill(plain, part);
        if (plain)
            break; // plain text wins; nothing after it can change the result
    }
    if (plain)
        return std::move(*plain);
    if (html)
        return std::move(*html);
    return {};
}

std::optional<std::string> html_part(MimeEntity const& entity, std::size_t depth, Walk& walk)
{
    auto content_type = content_type_of(entity.headers);
    auto media_type = mime_content_type(content_type);
    if (media_type == "text/html")
        return leaf_text(entity, content_type, walk.limits);
    if (!media_type.starts_with("multipart/"))
        return std::nullopt;
    auto boundary = mime_boundary(content_type);
    if (!boundary)
        return std::nullopt;
    if (depth >= MIME_MAX_DEPTH) {
        walk.note_depth();
        return std::nullopt;
    }
    for (auto const& marked : walk.split(entity.body, *boundary)) {
        auto part = entity_of(marked);
        if (is_attachment(part.headers))
            continue;
        auto part_content_type = content_type_of(part.headers);
        auto part_type = mime_content_type(part_content_type);
        std::optional<std::string> found;
        if (part_type.starts_with("multipart/"))
            found = html_part(part, depth + 1, walk);
        else if (part_type == "text/html")
            found = leaf_text(part, part_content_type, walk.limits);
        if (found)
            return found;
    }
    return std::nullopt;
}

} // namespace

MimeEntity mime_split_headers(std::string_view entity)
{
    std::string_view header_block = entity;
    std::string_view body;
    if (auto crlf = entity.find("\r\n\r\n"); crlf != std::string_view::npos) {
        header_block = entity.substr(0, crlf);
        body = entity.substr(crlf + 4);
    } else if (auto lf = entity.find("\n\n"); lf != std::string_view::npos) {
        header_block = entity.substr(0, lf);
        body = entity.substr(lf + 2);
    }
    return MimeEntity { mime_parse_header_lines(header_block), body };
}

MimeHeaders mime_parse_header_lines(std::string_view header_bytes)
{
    // Lines are cut and unfolded over the bytes as sent; only then does each value become text, so that the bytes
    // stay at hand for encoded words that carry 8-bit bytes in their own charset.
    std::string_view rest = header_bytes;
    MimeHeaders headers;
    while (!rest.empty()) {
        auto line_feed = rest.find('\n');
        auto line = rest.substr(0, line_feed);
        rest = line_feed == std::string_view::npos ? std::string_view() : rest.substr(line_feed + 1);
        // Only the CR of a CR LF ends a line; a lone CR stays inside it.
        if (line_feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            auto& value = headers.back().bytes;
            value += ' ';
            value += trim_white_space(line);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        headers.push_back(MimeHeader {
            ascii_lower(utf8_lossy(trim_white_space(line.substr(0, colon)))),
            {},
            std::string(trim_white_space(line.substr(colon + 1))),
        });
    }
    for (auto& header : headers) {
        if (is_valid_utf8(header.bytes))
            header.value = header.bytes;
        else
            header.value = utf8_lossy(header.bytes);
    }
    return headers;
}

std::optional<std::string_view> mime_header_get(MimeHeaders const& headers, std::string_view name)
{
    for (auto const& header : headers) {
        if (header.name == name)
            return header.value;
    }
    return std::nullopt;
}

std::string mime_decode_encoded_words(std::string_view value)
{
    // Scanned as bytes: a word's bytes go to its own charset, and only the text outside words is read as UTF-8 (at
    // the end, which gives the same result since decoded words are whole UTF-8 sequences).
    EncodedWordScanner scanner(value);
    std::string out;
    out.reserve(value.size());
    bool after_word = false;
    std::size_t i = 0;
    while (i < value.size()) {
        if (value[i] == '=' && i + 1 < value.size() && value[i + 1] == '?') {
            if (auto word = scanner.read(i)) {
                // The word's own text is kept whole, blanks included: only white space between words goes.
                out += word->text;
                i = word->end;
                after_word = true;
                continue;
            }
            out += '=';
            ++i;
            after_word = false;
            continue;
        }
        if (after_word) {
            std::size_t run_end = i;
            while (run_end < value.size()) {
                std::size_t next = run_end;
                if (!is_white_space(next_scalar(value, next)))
                    break;
                run_end = next;
            }
            if (run_end > i) {
                if (value.substr(run_end).starts_with("=?")) {
                    i = run_end;
                    continue;
                }
                out.append(value.substr(i, run_end - i));
                i = run_end;
                after_word = false;
                continue;
            }
        }
        std::size_t next = i;
        next_scalar(value, next);
        out.append(value.substr(i, next - i));
        i = next;
        after_word = false;
    }
    if (!is_valid_utf8(out))
        return utf8_lossy(out);
    return out;
}

std::optional<std::string> mime_decode_words(MimeHeaders const& headers, std::string_view name)
{
    for (auto const& header : headers) {
        if (header.name == name)
            return mime_decode_encoded_words(header.bytes);
    }
    return std::nullopt;
}

std::string mime_content_type(std::string_view content_type)
{
    return ascii_lower(trim_white_space(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> mime_parameter(std::string_view header_value, std::string_view name)
{
    auto semicolon = header_value.find(';');
    while (semicolon != std::string_view::npos) {
        auto start = semicolon + 1;
        semicolon = header_value.find(';', start);
        auto parameter
            = header_value.substr(start, semicolon == std::string_view::npos ? semicolon : semicolon - start);
        // Senders put blanks around "=" too ("boundary = nextPart").
        auto equals = parameter.find('=');
        if (equals != std::string_view::npos
            && equals_ignoring_ascii_case(trim_white_space(parameter.substr(0, equals)), name))
            return std::string(strip_double_quotes(trim_white_space(parameter.substr(equals + 1))));
    }
    return std::nullopt;
}

std::optional<std::string> mime_boundary(std::string_view content_type)
{
    return mime_parameter(content_type, "boundary");
}

std::string mime_charset(std::string_view content_type)
{
    return mime_parameter(content_type, "charset").value_or("utf-8");
}

std::string mime_decode_transfer(std::string_view body, std::string_view transfer_encoding)
{
    auto encoding = ascii_lower(trim_white_space(transfer_encoding));
    if (encoding == "base64") {
        if (auto decoded = decode_base64_lenient_space(body))
            return std::move(*decoded);
        return std::string(body);
    }
    if (encoding == "quoted-printable")
        return decode_quoted_printable(body);
    return std::string(body);
}

std::string mime_decode_charset(std::string_view bytes, std::string_view label)
{
    auto name = strip_double_quotes(trim_white_space(label));
    if (auto encoding = encoding_for_label(name))
        return decode_bytes_with_bom(bytes, *encoding);
    if (is_utf7_label(name)) {
        if (sniff_byte_order_mark(bytes))
            return decode_bytes_with_bom(bytes, Encoding::Utf8);
        return decode_utf7(bytes);
    }
    return utf8_lossy(bytes);
}

std::vector<std::string_view> mime_split_parts(
    std::string_view body, std::string_view boundary, std::size_t max_parts, bool* cut)
{
    std::vector<std::string_view> parts;
    for (auto const& part : split_marked_parts(body, boundary, max_parts, cut))
        parts.push_back(part.bytes);
    return parts;
}

std::optional<std::string> mime_leaf_text(std::string_view entity, std::string_view content_type, MimeLimitsHit* limits)
{
    return leaf_text(mime_split_headers(entity), content_type, limits);
}

std::string mime_readable_or_why(std::string text, MimeLimitsHit const& limits)
{
    if (!limits.any() || !trim_white_space(text).empty())
        return text;
    if (limits.depth || limits.parts)
        return "（这封邮件的结构超出了可解析的范围：嵌套过深或分段过多，正文无法显示。）";
    return "（这封邮件的正文超出了可解析的大小，无法显示。）";
}

std::string mime_text_body(std::string_view entity, MimeLimitsHit* limits)
{
    Walk walk { limits };
    return text_body(mime_split_headers(entity), 0, walk);
}

std::optional<std::string> mime_html_part(std::string_view entity, MimeLimitsHit* limits)
{
    Walk walk { limits };
    return html_part(mime_split_headers(entity), 0, walk);
}

} // namespace Quill
