#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// Decoding of raw Internet messages into what the mail store keeps and shows. Every function here is pure and never
// fails: malformed input gives a best-effort result (an empty text, a literal character, the undecoded bytes).

// One header field: the name in ASCII lower case, the value unfolded and trimmed.
struct MimeHeader {
    std::string name;
    std::string value; // as text: bytes that are not UTF-8 read as U+FFFD
    std::string bytes; // as sent, for the decoding of encoded words
};

// Header fields in message order; duplicates stay.
using MimeHeaders = std::vector<MimeHeader>;

// A message or one part of a multipart body. `body` points into the bytes that were split.
struct MimeEntity {
    MimeHeaders headers;
    std::string_view body;
};

// What a sender controls is bounded: a message beyond these bounds decodes what fits, and the decoder says which
// bound it met (MimeLimitsHit) instead of exhausting the stack or memory.
inline constexpr std::size_t MIME_MAX_DEPTH = 16; // multipart levels below the message
inline constexpr std::size_t MIME_MAX_PARTS = 1000; // parts looked at in one message
// Decoded bytes kept of one text part, before and after its charset is decoded.
inline constexpr std::size_t MIME_MAX_PART_BYTES = 16 * 1024 * 1024;

struct MimeLimitsHit {
    bool depth { false };
    bool parts { false };
    bool part_size { false };

    bool any() const { return depth || parts || part_size; }
};

// The readable text a person is shown for a decoded body: the text itself, or, when it is blank because a bound was
// met, the line "（这封邮件的结构超出了可解析的范围：嵌套过深或分段过多，正文无法显示。）" (depth or parts) or
// "（这封邮件的正文超出了可解析的大小，无法显示。）" (size), so that an empty body is never shown without a word.
std::string mime_readable_or_why(std::string text, MimeLimitsHit const& limits);

// Splits at the first CR LF CR LF, else at the first LF LF; with neither, everything is header.
MimeEntity mime_split_headers(std::string_view entity);

// Parses a bare header block (also what an IMAP header fetch returns): unfolds continuation lines with one space,
// skips lines without ":".
MimeHeaders mime_parse_header_lines(std::string_view header_bytes);

// The first value whose name equals `name` (pass it in lower case).
std::optional<std::string_view> mime_header_get(MimeHeaders const& headers, std::string_view name);

// A header value (bytes as sent) with its RFC 2047 encoded words decoded, each with its own charset; the text
// outside the words is read as UTF-8.
std::string mime_decode_encoded_words(std::string_view value);

// The header's value with encoded words decoded, or none when the header is absent.
std::optional<std::string> mime_decode_words(MimeHeaders const& headers, std::string_view name);

// The media type of a Content-Type value, trimmed and in ASCII lower case.
std::string mime_content_type(std::string_view content_type);

// A parameter of a Content-Type or Content-Disposition value, its name matched without regard to ASCII case and
// blanks allowed around "="; the value is trimmed and loses its surrounding double quotes, and keeps its case.
std::optional<std::string> mime_parameter(std::string_view header_value, std::string_view name);

std::optional<std::string> mime_boundary(std::string_view content_type);

// The charset label; "utf-8" when the parameter is absent.
std::string mime_charset(std::string_view content_type);

// base64 (strict; undecodable text stays as it was) and quoted-printable (a lone "=" at the very end is a soft line
// break); anything else passes through.
std::string mime_decode_transfer(std::string_view body, std::string_view transfer_encoding);

// Decodes with the web's charset labels and UTF-7; a byte-order mark overrides the label; unknown labels read as
// UTF-8.
std::string mime_decode_charset(std::string_view bytes, std::string_view label);

// The parts between the "--boundary" delimiters, CR and LF trimmed from both ends. When the last delimiter is not
// the closing one ("--boundary--"), as in a truncated message, the bytes after it are a part too unless they are only
// line ends. At most `max_parts` parts are returned; `cut` is set when more were there.
std::vector<std::string_view> mime_split_parts(
    std::string_view body, std::string_view boundary, std::size_t max_parts = MIME_MAX_PARTS, bool* cut = nullptr);

// The decoded text of a single part with the charset of `content_type`, or none when it is blank.
std::optional<std::string> mime_leaf_text(
    std::string_view entity, std::string_view content_type, MimeLimitsHit* limits = nullptr);

// The message's readable text: plain text wins over HTML (converted to text) at every level; "" when there is none.
// A single-part message has readable text only when its type is text/*; a missing Content-Type, or one whose media
// type does not parse as "type/subtype", reads as text/plain here and in mime_html_part.
std::string mime_text_body(std::string_view entity, MimeLimitsHit* limits = nullptr);

// The message's first HTML part, decoded but neither converted nor sanitised.
std::optional<std::string> mime_html_part(std::string_view entity, MimeLimitsHit* limits = nullptr);

} // namespace Quill
