#include "common/Charset.h"

#include "common/Unicode.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>

namespace Quill {

namespace {

struct Label {
    std::string_view label;
    Encoding encoding;
};

// Every label of the Encoding Standard, sorted for binary search.
constexpr Label labels[] = {
    { "866", Encoding::Ibm866 },
    { "ansi_x3.4-1968", Encoding::Windows1252 },
    { "arabic", Encoding::Iso8859_6 },
    { "ascii", Encoding::Windows1252 },
    { "asmo-708", Encoding::Iso8859_6 },
    { "big5", Encoding::Big5 },
    { "big5-hkscs", Encoding::Big5 },
    { "chinese", Encoding::Gbk },
    { "cn-big5", Encoding::Big5 },
    { "cp1250", Encoding::Windows1250 },
    { "cp1251", Encoding::Windows1251 },
    { "cp1252", Encoding::Windows1252 },
    { "cp1253", Encoding::Windows1253 },
    { "cp1254", Encoding::Windows1254 },
    { "cp1255", Encoding::Windows1255 },
    { "cp1256", Encoding::Windows1256 },
    { "cp1257", Encoding::Windows1257 },
    { "cp1258", Encoding::Windows1258 },
    { "cp819", Encoding::Windows1252 },
    { "cp866", Encoding::Ibm866 },
    { "csbig5", Encoding::Big5 },
    { "cseuckr", Encoding::EucKr },
    { "cseucpkdfmtjapanese", Encoding::EucJp },
    { "csgb2312", Encoding::Gbk },
    { "csibm866", Encoding::Ibm866 },
    { "csiso2022jp", Encoding::Iso2022Jp },
    { "csiso2022kr", Encoding::Replacement },
    { "csiso58gb231280", Encoding::Gbk },
    { "csiso88596e", Encoding::Iso8859_6 },
    { "csiso88596i", Encoding::Iso8859_6 },
    { "csiso88598e", Encoding::Iso8859_8 },
    { "csiso88598i", Encoding::Iso8859_8I },
    { "csisolatin1", Encoding::Windows1252 },
    { "csisolatin2", Encoding::Iso8859_2 },
    { "csisolatin3", Encoding::Iso8859_3 },
    { "csisolatin4", Encoding::Iso8859_4 },
    { "csisolatin5", Encoding::Windows1254 },
    { "csisolatin6", Encoding::Iso8859_10 },
    { "csisolatin9", Encoding::Iso8859_15 },
    { "csisolatinarabic", Encoding::Iso8859_6 },
    { "csisolatincyrillic", Encoding::Iso8859_5 },
    { "csisolatingreek", Encoding::Iso8859_7 },
    { "csisolatinhebrew", Encoding::Iso8859_8 },
    { "cskoi8r", Encoding::Koi8R },
    { "csksc56011987", Encoding::EucKr },
    { "csmacintosh", Encoding::Macintosh },
    { "csshiftjis", Encoding::ShiftJis },
    { "csunicode", Encoding::Utf16Le },
    { "cyrillic", Encoding::Iso8859_5 },
    { "dos-874", Encoding::Windows874 },
    { "ecma-114", Encoding::Iso8859_6 },
    { "ecma-118", Encoding::Iso8859_7 },
    { "elot_928", Encoding::Iso8859_7 },
    { "euc-jp", Encoding::EucJp },
    { "euc-kr", Encoding::EucKr },
    { "gb18030", Encoding::Gb18030 },
    { "gb2312", Encoding::Gbk },
    { "gb_2312", Encoding::Gbk },
    { "gb_2312-80", Encoding::Gbk },
    { "gbk", Encoding::Gbk },
    { "greek", Encoding::Iso8859_7 },
    { "greek8", Encoding::Iso8859_7 },
    { "hebrew", Encoding::Iso8859_8 },
    { "hz-gb-2312", Encoding::Replacement },
    { "ibm819", Encoding::Windows1252 },
    { "ibm866", Encoding::Ibm866 },
    { "iso-10646-ucs-2", Encoding::Utf16Le },
    { "iso-2022-cn", Encoding::Replacement },
    { "iso-2022-cn-ext", Encoding::Replacement },
    { "iso-2022-jp", Encoding::Iso2022Jp },
    { "iso-2022-kr", Encoding::Replacement },
    { "iso-8859-1", Encoding::Windows1252 },
    { "iso-8859-10", Encoding::Iso8859_10 },
    { "iso-8859-11", Encoding::Windows874 },
    { "iso-8859-13", Encoding::Iso8859_13 },
    { "iso-8859-14", Encoding::Iso8859_14 },
    { "iso-8859-15", Encoding::Iso8859_15 },
    { "iso-8859-16", Encoding::Iso8859_16 },
    { "iso-8859-2", Encoding::Iso8859_2 },
    { "iso-8859-3", Encoding::Iso8859_3 },
    { "iso-8859-4", Encoding::Iso8859_4 },
    { "iso-8859-5", Encoding::Iso8859_5 },
    { "iso-8859-6", Encoding::Iso8859_6 },
    { "iso-8859-6-e", Encoding::Iso8859_6 },
    { "iso-8859-6-i", Encoding::Iso8859_6 },
    { "iso-8859-7", Encoding::Iso8859_7 },
    { "iso-8859-8", Encoding::Iso8859_8 },
    { "iso-8859-8-e", Encoding::Iso8859_8 },
    { "iso-8859-8-i", Encoding::Iso8859_8I },
    { "iso-8859-9", Encoding::Windows1254 },
    { "iso-ir-100", Encoding::Windows1252 },
    { "iso-ir-101", Encoding::Iso8859_2 },
    { "iso-ir-109", Encoding::Iso8859_3 },
    { "iso-ir-110", Encoding::Iso8859_4 },
    { "iso-ir-126", Encoding::Iso8859_7 },
    { "iso-ir-127", Encoding::Iso8859_6 },
    { "iso-ir-138", Encoding::Iso8859_8 },
    { "iso-ir-144", Encoding::Iso8859_5 },
    { "iso-ir-148", Encoding::Windows1254 },
    { "iso-ir-149", Encoding::EucKr },
    { "iso-ir-157", Encoding::Iso8859_10 },
    { "iso-ir-58", Encoding::Gbk },
    { "iso8859-1", Encoding::Windows1252 },
    { "iso8859-10", Encoding::Iso8859_10 },
    { "iso8859-11", Encoding::Windows874 },
    { "iso8859-13", Encoding::Iso8859_13 },
    { "iso8859-14", Encoding::Iso8859_14 },
    { "iso8859-15", Encoding::Iso8859_15 },
    { "iso8859-2", Encoding::Iso8859_2 },
    { "iso8859-3", Encoding::Iso8859_3 },
    { "iso8859-4", Encoding::Iso8859_4 },
    { "iso8859-5", Encoding::Iso8859_5 },
    { "iso8859-6", Encoding::Iso8859_6 },
    { "iso8859-7", Encoding::Iso8859_7 },
    { "iso8859-8", Encoding::Iso8859_8 },
    { "iso8859-9", Encoding::Windows1254 },
    { "iso88591", Encoding::Windows1252 },
    { "iso885910", Encoding::Iso8859_10 },
    { "iso885911", Encoding::Windows874 },
    { "iso885913", Encoding::Iso8859_13 },
    { "iso885914", Encoding::Iso8859_14 },
    { "iso885915", Encoding::Iso8859_15 },
    { "iso88592", Encoding::Iso8859_2 },
    { "iso88593", Encoding::Iso8859_3 },
    { "iso88594", Encoding::Iso8859_4 },
    { "iso88595", Encoding::Iso8859_5 },
    { "iso88596", Encoding::Iso8859_6 },
    { "iso88597", Encoding::Iso8859_7 },
    { "iso88598", Encoding::Iso8859_8 },
    { "iso88599", Encoding::Windows1254 },
    { "iso_8859-1", Encoding::Windows1252 },
    { "iso_8859-15", Encoding::Iso8859_15 },
    { "iso_8859-1:1987", Encoding::Windows1252 },
    { "iso_8859-2", Encoding::Iso8859_2 },
    { "iso_8859-2:1987", Encoding::Iso8859_2 },
    { "iso_8859-3", Encoding::Iso8859_3 },
    { "iso_8859-3:1988", Encoding::Iso8859_3 },
    { "iso_8859-4", Encoding::Iso8859_4 },
    { "iso_8859-4:1988", Encoding::Iso8859_4 },
    { "iso_8859-5", Encoding::Iso8859_5 },
    { "iso_8859-5:1988", Encoding::Iso8859_5 },
    { "iso_8859-6", Encoding::Iso8859_6 },
    { "iso_8859-6:1987", Encoding::Iso8859_6 },
    { "iso_8859-7", Encoding::Iso8859_7 },
    { "iso_8859-7:1987", Encoding::Iso8859_7 },
    { "iso_8859-8", Encoding::Iso8859_8 },
    { "iso_8859-8:1988", Encoding::Iso8859_8 },
    { "iso_8859-9", Encoding::Windows1254 },
    { "iso_8859-9:1989", Encoding::Windows1254 },
    { "koi", Encoding::Koi8R },
    { "koi8", Encoding::Koi8R },
    { "koi8-r", Encoding::Koi8R },
    { "koi8-ru", Encoding::Koi8U },
    { "koi8-u", Encoding::Koi8U },
    { "koi8_r", Encoding::Koi8R },
    { "korean", Encoding::EucKr },
    { "ks_c_5601-1987", Encoding::EucKr },
    { "ks_c_5601-1989", Encoding::EucKr },
    { "ksc5601", Encoding::EucKr },
    { "ksc_5601", Encoding::EucKr },
    { "l1", Encoding::Windows1252 },
    { "l2", Encoding::Iso8859_2 },
    { "l3", Encoding::Iso8859_3 },
    { "l4", Encoding::Iso8859_4 },
    { "l5", Encoding::Windows1254 },
    { "l6", Encoding::Iso8859_10 },
    { "l9", Encoding::Iso8859_15 },
    { "latin1", Encoding::Windows1252 },
    { "latin2", Encoding::Iso8859_2 },
    { "latin3", Encoding::Iso8859_3 },
    { "latin4", Encoding::Iso8859_4 },
    { "latin5", Encoding::Windows1254 },
    { "latin6", Encoding::Iso8859_10 },
    { "logical", Encoding::Iso8859_8I },
    { "mac", Encoding::Macintosh },
    { "macintosh", Encoding::Macintosh },
    { "ms932", Encoding::ShiftJis },
    { "ms_kanji", Encoding::ShiftJis },
    { "replacement", Encoding::Replacement },
    { "shift-jis", Encoding::ShiftJis },
    { "shift_jis", Encoding::ShiftJis },
    { "sjis", Encoding::ShiftJis },
    { "sun_eu_greek", Encoding::Iso8859_7 },
    { "tis-620", Encoding::Windows874 },
    { "ucs-2", Encoding::Utf16Le },
    { "unicode", Encoding::Utf16Le },
    { "unicode-1-1-utf-8", Encoding::Utf8 },
    { "unicode11utf8", Encoding::Utf8 },
    { "unicode20utf8", Encoding::Utf8 },
    { "unicodefeff", Encoding::Utf16Le },
    { "unicodefffe", Encoding::Utf16Be },
    { "us-ascii", Encoding::Windows1252 },
    { "utf-16", Encoding::Utf16Le },
    { "utf-16be", Encoding::Utf16Be },
    { "utf-16le", Encoding::Utf16Le },
    { "utf-8", Encoding::Utf8 },
    { "utf8", Encoding::Utf8 },
    { "visual", Encoding::Iso8859_8 },
    { "windows-1250", Encoding::Windows1250 },
    { "windows-1251", Encoding::Windows1251 },
    { "windows-1252", Encoding::Windows1252 },
    { "windows-1253", Encoding::Windows1253 },
    { "windows-1254", Encoding::Windows1254 },
    { "windows-1255", Encoding::Windows1255 },
    { "windows-1256", Encoding::Windows1256 },
    { "windows-1257", Encoding::Windows1257 },
    { "windows-1258", Encoding::Windows1258 },
    { "windows-31j", Encoding::ShiftJis },
    { "windows-874", Encoding::Windows874 },
    { "windows-949", Encoding::EucKr },
    { "x-cp1250", Encoding::Windows1250 },
    { "x-cp1251", Encoding::Windows1251 },
    { "x-cp1252", Encoding::Windows1252 },
    { "x-cp1253", Encoding::Windows1253 },
    { "x-cp1254", Encoding::Windows1254 },
    { "x-cp1255", Encoding::Windows1255 },
    { "x-cp1256", Encoding::Windows1256 },
    { "x-cp1257", Encoding::Windows1257 },
    { "x-cp1258", Encoding::Windows1258 },
    { "x-euc-jp", Encoding::EucJp },
    { "x-gbk", Encoding::Gbk },
    { "x-mac-cyrillic", Encoding::XMacCyrillic },
    { "x-mac-roman", Encoding::Macintosh },
    { "x-mac-ukrainian", Encoding::XMacCyrillic },
    { "x-sjis", Encoding::ShiftJis },
    { "x-unicode20utf8", Encoding::Utf8 },
    { "x-user-defined", Encoding::XUserDefined },
    { "x-x-big5", Encoding::Big5 },
};

struct Names {
    std::string_view name;
    char const* converter; // ICU's name, for the encodings ICU decodes
};

constexpr Names names[] = {
    { "UTF-8", nullptr },
    { "IBM866", "ibm-866_P100-1995" },
    { "ISO-8859-2", "ISO-8859-2" },
    { "ISO-8859-3", "ISO-8859-3" },
    { "ISO-8859-4", "ISO-8859-4" },
    { "ISO-8859-5", "ISO-8859-5" },
    { "ISO-8859-6", "ISO-8859-6" },
    { "ISO-8859-7", "ISO-8859-7" },
    { "ISO-8859-8", "ISO-8859-8" },
    { "ISO-8859-8-I", "ISO-8859-8" },
    { "ISO-8859-10", "ISO-8859-10" },
    { "ISO-8859-13", "ISO-8859-13" },
    { "ISO-8859-14", "ISO-8859-14" },
    { "ISO-8859-15", "ISO-8859-15" },
    { "ISO-8859-16", "ISO-8859-16" },
    { "KOI8-R", "KOI8-R" },
    { "KOI8-U", "KOI8-U" },
    { "macintosh", "macintosh" },
    { "windows-874", "windows-874" },
    { "windows-1250", "windows-1250" },
    { "windows-1251", "windows-1251" },
    { "windows-1252", "windows-1252" },
    { "windows-1253", "windows-1253" },
    { "windows-1254", "windows-1254" },
    { "windows-1255", "windows-1255" },
    { "windows-1256", "windows-1256" },
    { "windows-1257", "windows-1257" },
    { "windows-1258", "windows-1258" },
    { "x-mac-cyrillic", "x-mac-cyrillic" },
    // The standard decodes GBK with the gb18030 decoder.
    { "GBK", "gb18030" },
    { "gb18030", "gb18030" },
    { "Big5", "Big5-HKSCS" },
    { "EUC-JP", "EUC-JP" },
    { "ISO-2022-JP", "ISO-2022-JP" },
    { "Shift_JIS", "windows-31j" },
    { "EUC-KR", "windows-949" },
    { "replacement", nullptr },
    { "UTF-16BE", nullptr },
    { "UTF-16LE", nullptr },
    { "x-user-defined", nullptr },
};

bool is_ascii_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string decode_utf16(std::string_view bytes, bool big_endian)
{
    std::string out;
    out.reserve(bytes.size());
    auto unit_at = [&](std::size_t i) -> char16_t {
        auto high = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
        auto low = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
        return static_cast<char16_t>((high << 8) | low);
    };
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        char16_t unit = unit_at(i);
        i += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 < bytes.size()) {
                char16_t next = unit_at(i);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    i += 2;
                    append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (next - 0xDC00));
                    continue;
                }
            }
            append_utf8(out, U'\uFFFD');
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, U'\uFFFD');
        } else {
            append_utf8(out, unit);
        }
    }
    if (i < bytes.size())
        append_utf8(out, U'\uFFFD'); // a lone last byte
    return out;
}

// Malformed and unmapped input becomes U+FFFD (ICU would write U+001A for some single-byte tables).
void write_replacement(void const*, UConverterToUnicodeArgs* arguments, char const*, int32_t,
    UConverterCallbackReason reason, UErrorCode* status)
{
    if (reason > UCNV_IRREGULAR)
        return;
    *status = U_ZERO_ERROR;
    UChar const replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(arguments, &replacement, 1, 0, status);
}

std::string decode_with_icu(std::string_view bytes, char const* converter_name)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(converter_name, &status), &ucnv_close);
    if (U_FAILURE(status) || !converter)
        return utf8_lossy(bytes);
    ucnv_setToUCallBack(converter.get(), write_replacement, nullptr, nullptr, nullptr, &status);
    // Converted through a small buffer of UTF-16 units, so a large text (a whole book) is never held a second time
    // as UTF-16. A surrogate pair split between two rounds is joined through `high`.
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    std::array<char16_t, 32768> units;
    // Each round's UTF-8 is written through a pointer into a buffer of its own and appended at once: a byte at a
    // time through the string was most of the time of decoding a large book.
    auto encoded = std::make_unique_for_overwrite<char[]>(units.size() * 3 + 4);
    char32_t high = 0;
    auto put = [](char*& at, char32_t code_point) {
        if (code_point < 0x80) {
            *at++ = static_cast<char>(code_point);
        } else if (code_point < 0x800) {
            *at++ = static_cast<char>(0xC0 | (code_point >> 6));
            *at++ = static_cast<char>(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            *at++ = static_cast<char>(0xE0 | (code_point >> 12));
            *at++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            *at++ = static_cast<char>(0x80 | (code_point & 0x3F));
        } else {
            *at++ = static_cast<char>(0xF0 | (code_point >> 18));
            *at++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
            *at++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            *at++ = static_cast<char>(0x80 | (code_point & 0x3F));
        }
    };
    // A pair makes one four-byte sequence from two units and a lone surrogate three bytes from one, so a round
    // never writes more than three bytes a unit (plus a replacement for a high surrogate left from the last round).
    auto append_unit = [&](char*& at, char32_t unit) {
        if (high) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                put(at, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                high = 0;
                return;
            }
            put(at, U'\uFFFD');
            high = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            high = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            put(at, U'\uFFFD');
        else
            put(at, unit);
    };
    char const* source = bytes.data();
    for (;;) {
        auto* target = units.data();
        status = U_ZERO_ERROR;
        ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, bytes.data() + bytes.size(),
            nullptr, true, &status);
        bool more = status == U_BUFFER_OVERFLOW_ERROR;
        if (U_FAILURE(status) && !more)
            return utf8_lossy(bytes);
        char* at = encoded.get();
        for (auto* unit = units.data(); unit < target; ++unit)
            append_unit(at, *unit);
        out.append(encoded.get(), static_cast<std::size_t>(at - encoded.get()));
        if (!more)
            break;
    }
    if (high)
        append_utf8(out, U'\uFFFD');
    return out;
}

} // namespace

std::optional<Encoding> encoding_for_label(std::string_view label)
{
    while (!label.empty() && is_ascii_white_space(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && is_ascii_white_space(label.back()))
        label.remove_suffix(1);
    if (label.empty() || label.size() > 32)
        return std::nullopt;
    auto lower = ascii_lower(label);
    auto const* begin = std::begin(labels);
    auto const* end = std::end(labels);
    auto const* found = std::lower_bound(
        begin, end, lower, [](Label const& entry, std::string const& wanted) { return entry.label < wanted; });
    if (found == end || found->label != lower)
        return std::nullopt;
    return found->encoding;
}

std::string_view encoding_name(Encoding encoding)
{
    return names[static_cast<std::size_t>(encoding)].name;
}

std::optional<std::pair<Encoding, std::size_t>> sniff_byte_order_mark(std::string_view bytes)
{
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return std::pair { Encoding::Utf8, std::size_t(3) };
    if (bytes.starts_with("\xFE\xFF"))
        return std::pair { Encoding::Utf16Be, std::size_t(2) };
    if (bytes.starts_with("\xFF\xFE"))
        return std::pair { Encoding::Utf16Le, std::size_t(2) };
    return std::nullopt;
}

std::string decode_bytes(std::string_view bytes, Encoding encoding)
{
    switch (encoding) {
    case Encoding::Utf8:
        return utf8_lossy(bytes);
    case Encoding::Utf16Be:
        return decode_utf16(bytes, true);
    case Encoding::Utf16Le:
        return decode_utf16(bytes, false);
    case Encoding::Replacement:
        return bytes.empty() ? std::string() : std::string("\uFFFD");
    case Encoding::XUserDefined: {
        std::string out;
        for (unsigned char byte : bytes)
            append_utf8(out, byte < 0x80 ? char32_t(byte) : char32_t(0xF780 + byte - 0x80));
        return out;
    }
    default:
        return decode_with_icu(bytes, names[static_cast<std::size_t>(encoding)].converter);
    }
}

std::string decode_bytes_with_bom(std::string_view bytes, Encoding encoding)
{
    if (auto bom = sniff_byte_order_mark(bytes))
        return decode_bytes(bytes.substr(bom->second), bom->first);
    return decode_bytes(bytes, encoding);
}

bool decodes_cleanly(std::string_view bytes, Encoding encoding)
{
    if (encoding == Encoding::Utf8)
        return is_valid_utf8(bytes);
    auto text = decode_bytes(bytes, encoding);
    return text.find("\uFFFD") == std::string::npos;
}

Encoding guess_legacy_encoding(std::string_view bytes)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&status), &ucsdet_close);
    if (U_FAILURE(status))
        return Encoding::Gb18030;
    auto first_beyond_ascii = std::find_if(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; });
    auto sample
        = bytes.substr(static_cast<std::size_t>(first_beyond_ascii - bytes.begin()), CHARSET_GUESS_SAMPLE_BYTES);
    ucsdet_setText(detector.get(), sample.data(), static_cast<int32_t>(sample.size()), &status);
    int32_t count = 0;
    auto const* matches = ucsdet_detectAll(detector.get(), &count, &status);
    if (U_FAILURE(status))
        return Encoding::Gb18030;
    int32_t gb18030 = 0;
    int32_t big5 = 0;
    int32_t western = 0;
    for (int32_t i = 0; i < count; ++i) {
        UErrorCode match_status = U_ZERO_ERROR;
        std::string_view name = ucsdet_getName(matches[i], &match_status);
        auto confidence = ucsdet_getConfidence(matches[i], &match_status);
        if (U_FAILURE(match_status))
            continue;
        if (name == "GB18030")
            gb18030 = std::max(gb18030, confidence);
        else if (name == "Big5")
            big5 = std::max(big5, confidence);
        else if (name == "ISO-8859-1" || name == "windows-1252")
            western = std::max(western, confidence);
    }
    auto best = std::max({ gb18030, big5, western });
    // Real Big5 text scores GB18030 at about half its Big5 confidence, and real GBK text Big5 at about half: only a
    // near tie is too close to call.
    if (best == 0 || gb18030 + CHARSET_GUESS_GB18030_MARGIN >= best)
        return Encoding::Gb18030;
    return big5 >= western ? Encoding::Big5 : Encoding::Windows1252;
}

std::string decode_utf7(std::string_view bytes)
{
    return decode_with_icu(bytes, "UTF-7");
}

} // namespace Quill
