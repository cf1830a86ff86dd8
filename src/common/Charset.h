#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Quill {

// The encodings of the web's Encoding Standard. Mail, feeds, pages and books name their charset with one of its
// labels; decoding never fails: malformed input becomes U+FFFD.
enum class Encoding {
    Utf8,
    Ibm866,
    Iso8859_2,
    Iso8859_3,
    Iso8859_4,
    Iso8859_5,
    Iso8859_6,
    Iso8859_7,
    Iso8859_8,
    Iso8859_8I,
    Iso8859_10,
    Iso8859_13,
    Iso8859_14,
    Iso8859_15,
    Iso8859_16,
    Koi8R,
    Koi8U,
    Macintosh,
    Windows874,
    Windows1250,
    Windows1251,
    Windows1252,
    Windows1253,
    Windows1254,
    Windows1255,
    Windows1256,
    Windows1257,
    Windows1258,
    XMacCyrillic,
    Gbk,
    Gb18030,
    Big5,
    EucJp,
    Iso2022Jp,
    ShiftJis,
    EucKr,
    Replacement,
    Utf16Be,
    Utf16Le,
    XUserDefined,
};

// Looks a label up: surrounding ASCII white space is ignored, letters compare without regard to ASCII case.
std::optional<Encoding> encoding_for_label(std::string_view label);

// The encoding's canonical name ("UTF-8", "GBK", "UTF-16LE" …).
std::string_view encoding_name(Encoding encoding);

// A byte-order mark at the very start: its encoding and length.
std::optional<std::pair<Encoding, std::size_t>> sniff_byte_order_mark(std::string_view bytes);

// Decodes bytes with one encoding (no byte-order mark handling): always valid UTF-8 out.
std::string decode_bytes(std::string_view bytes, Encoding encoding);

// A byte-order mark overrides `encoding` and is removed; then decodes.
std::string decode_bytes_with_bom(std::string_view bytes, Encoding encoding);

// True when the bytes decode as UTF-8 without a single replacement.
bool decodes_cleanly(std::string_view bytes, Encoding encoding);

// For text that is not UTF-8 and names no charset (a book file, say): GB18030, Big5 or windows-1252, as ICU's
// charset detector ranks them over `CHARSET_GUESS_SAMPLE_BYTES` taken from the first byte beyond ASCII on (ASCII
// tells the three apart not at all, and the detector reads about a megabyte in tens of milliseconds). GB18030 is
// kept whenever the detector finds it about as likely as the best of the three (within
// `CHARSET_GUESS_GB18030_MARGIN` points of its confidence), and when it recognises none of them, so Simplified
// Chinese text reads as it would without the guess; Big5 or windows-1252 is chosen only when it plainly wins.
inline constexpr std::size_t CHARSET_GUESS_SAMPLE_BYTES = 32 * 1024;
inline constexpr int CHARSET_GUESS_GB18030_MARGIN = 10;
Encoding guess_legacy_encoding(std::string_view bytes);

// UTF-7 (RFC 2152), which mail still carries. It is deliberately not in the web's table (pages and feeds must never
// decode it), so only mail asks for it by name. Malformed input becomes U+FFFD; always valid UTF-8 out.
std::string decode_utf7(std::string_view bytes);

} // namespace Quill
