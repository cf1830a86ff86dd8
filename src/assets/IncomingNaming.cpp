/*
 * Works out a file name and a type for a file that arrives from the web. Candidate names come from
 * an address, a page's suggestion or a Content-Disposition value, and each goes through
 * `sanitize_file_name`, which drops slashes, so the result is one path component.
 * `incoming_free_path` then proposes an unused name in a folder. For the type, one function maps a
 * media type to an extension, another reads the file's first bytes, and a third tells a web page
 * from a file. The functions share only constants, so they can be called in any order.
 */
#include "assets/IncomingNaming.h"

#include "common/Files.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/Url.h"

#include <array>
#include <fmt/format.h>
#include <sys/stat.h>

namespace Quill {

namespace {

constexpr std::size_t MAX_KEPT_CHARACTERS = 80;
constexpr int LAST_NUMBERED_SUFFIX = 999;
constexpr std::size_t SNIFF_WINDOW = 1024;
constexpr std::size_t MATROSKA_DOCTYPE_WINDOW = 256;
constexpr std::size_t HTML_WINDOW = 512;

bool kept_punctuation(char32_t code_point)
{
    return code_point == U' ' || code_point == U'(' || code_point == U')' || code_point == U'-' || code_point == U'.'
        || code_point == U'_';
}

// Returns a view into `text`, so the caller's buffer must outlive the result.
std::string_view trim_white_space_and_dots(std::string_view text)
{
    // One pass is not enough, because removing dots can expose white space and the other way
    // round: ". .a" becomes " .a", then "a". The loop ends when a pass removes nothing.
    for (;;) {
        auto trimmed = trim_white_space(text);
        while (!trimmed.empty() && trimmed.front() == '.')
            trimmed.remove_prefix(1);
        while (!trimmed.empty() && trimmed.back() == '.')
            trimmed.remove_suffix(1);
        if (trimmed.size() == text.size())
            return trimmed;
        text = trimmed;
    }
}

bool starts_with_bytes(std::string_view bytes, std::string_view prefix)
{
    return bytes.starts_with(prefix);
}

// The text of the first bytes as UTF-8 (invalid sequences replaced) with ASCII letters lowered.
std::string lowered_prefix_text(std::string_view bytes, std::size_t window)
{
    // The window counts bytes before decoding, so it may cut a multi-byte character in half. The
    // lossy conversion replaces the broken piece, which does not disturb a search for ASCII
    // markup.
    return ascii_lower(utf8_lossy(bytes.substr(0, std::min(bytes.size(), window))));
}

bool path_entry_exists(std::filesystem::path const& path)
{
    // `lstat` does not follow links, so a dangling symbolic link counts as a taken name, just as
    // it does for a creation with O_EXCL.
    struct stat status { };
    return ::lstat(path.c_str(), &status) == 0;
}

struct MimeRow {
    std::string_view mime;
    std::string_view extension;
};

// The media types must be written in lower case, because the lookup lowers its key and then
// compares exactly. The extensions are literals, so a view handed out from here stays valid.
constexpr std::array MIME_TABLE {
    MimeRow { "image/png", "png" },
    MimeRow { "image/jpeg", "jpg" },
    MimeRow { "image/gif", "gif" },
    MimeRow { "image/webp", "webp" },
    MimeRow { "image/avif", "avif" },
    MimeRow { "image/bmp", "bmp" },
    MimeRow { "image/tiff", "tiff" },
    MimeRow { "image/jfif", "jfif" },
    MimeRow { "image/svg+xml", "svg" },
    MimeRow { "image/x-icon", "ico" },
    MimeRow { "image/vnd.microsoft.icon", "ico" },
    MimeRow { "video/mp4", "mp4" },
    MimeRow { "video/webm", "webm" },
    MimeRow { "video/quicktime", "mov" },
    MimeRow { "video/x-m4v", "m4v" },
    MimeRow { "video/matroska", "mkv" },
    MimeRow { "video/x-matroska", "mkv" },
    MimeRow { "video/avi", "avi" },
    MimeRow { "video/x-msvideo", "avi" },
    MimeRow { "video/x-flv", "flv" },
    MimeRow { "video/ogg", "ogv" },
    MimeRow { "video/x-ms-wmv", "wmv" },
    MimeRow { "video/x-ms-asf", "wmv" },
    MimeRow { "audio/mpeg", "mp3" },
    MimeRow { "audio/mp4", "m4a" },
    MimeRow { "audio/x-m4a", "m4a" },
    MimeRow { "audio/wav", "wav" },
    MimeRow { "audio/x-wav", "wav" },
    MimeRow { "audio/ogg", "ogg" },
    MimeRow { "audio/opus", "opus" },
    MimeRow { "audio/flac", "flac" },
    MimeRow { "audio/x-flac", "flac" },
    MimeRow { "audio/x-ms-wma", "wma" },
    MimeRow { "font/ttf", "ttf" },
    MimeRow { "font/otf", "otf" },
    MimeRow { "font/woff", "woff" },
    MimeRow { "font/woff2", "woff2" },
};

// The caller has already found "ftyp" at bytes 4 to 7. The major brand follows at bytes 8 to 11
// and is compared with its case and padding spaces.
std::optional<std::string_view> sniff_iso_brand(std::string_view b)
{
    // With only 8 to 11 bytes the brand is incomplete, but "ftyp" was seen, so the general answer
    // stands.
    if (b.size() < 12)
        return "mp4";
    auto brand = b.substr(8, 4);
    if (brand == "qt  ")
        return "mov";
    if (brand == "M4V " || brand == "M4VH" || brand == "M4VP")
        return "m4v";
    if (brand == "avif" || brand == "avis")
        return "avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1")
        return "heic";
    return "mp4";
}

// Does no bounds check: the caller makes sure that `at + width` lies within the bytes, and `width`
// may be at most 4. The bytes 00 0C give 12.
std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t width)
{
    std::uint32_t value = 0;
    // The cast to unsigned char matters where char is signed: a byte such as 0x80 would otherwise
    // extend its sign over the higher bits.
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The font table directory after an sfnt version tag: a table count whose binary-search fields (search range,
// entry selector, range shift) are the ones it implies, and table records, as far as the bytes reach, with
// printable tags whose data lies after the directory. A text that happens to begin with "true", or any other file
// that begins with 00 01 00 00, does not hold such a structure by chance.
bool is_sfnt_directory(std::string_view b)
{
    constexpr std::size_t HEADER = 12;
    constexpr std::size_t RECORD = 16;
    // One whole record is required besides the header, which also covers the fixed reads at
    // offsets 4 to 11 below.
    if (b.size() < HEADER + RECORD)
        return false;
    auto tables = big_endian(b, 4, 2);
    if (tables == 0)
        return false;
    // The selector becomes the base-2 logarithm of the table count, rounded down. For 12 tables it
    // is 3, the search range is 16 << 3 = 128 and the range shift is 12 * 16 - 128 = 64. The count
    // has 16 bits, so the shift stays within 32 bits.
    std::uint32_t selector = 0;
    while ((2u << selector) <= tables)
        ++selector;
    std::uint32_t search_range = 16u << selector;
    if (big_endian(b, 6, 2) != search_range || big_endian(b, 8, 2) != selector
        || big_endian(b, 10, 2) != tables * 16 - search_range)
        return false;
    // For 12 tables the directory ends at 12 + 16 * 12 = 204, the lowest offset at which table
    // data may begin.
    auto directory_end = HEADER + RECORD * std::size_t { tables };
    // Only records that are wholly present are checked, since the caller passes just the start of
    // the file and a long directory may run past it.
    for (std::size_t record = HEADER; record + RECORD <= std::min(b.size(), directory_end); record += RECORD) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto c = static_cast<unsigned char>(b[record + i]);
            if (c < 0x20 || c > 0x7E)
                return false;
        }
        // Both values are widened to 64 bits so that their sum cannot wrap around and slip under
        // the limit.
        auto offset = std::uint64_t { big_endian(b, record + 8, 4) };
        auto length = std::uint64_t { big_endian(b, record + 12, 4) };
        if (offset < directory_end || offset + length > 0xFFFF'FFFFu)
            return false;
    }
    return true;
}

// An MPEG audio frame header: the eleven sync bits, then a version, layer, bit rate, sampling rate and emphasis
// that are not the reserved or forbidden values. FF FE is the byte-order mark of UTF-16LE text, never audio.
bool is_mpeg_audio_frame_header(std::string_view b)
{
    if (b.size() < 4)
        return false;
    auto first = static_cast<unsigned char>(b[0]);
    auto second = static_cast<unsigned char>(b[1]);
    auto third = static_cast<unsigned char>(b[2]);
    auto fourth = static_cast<unsigned char>(b[3]);
    // FF FE needs its own test because its bits read as a permitted version and layer, so the
    // checks below would not turn it away.
    if (first != 0xFF || (second & 0xE0) != 0xE0 || second == 0xFE)
        return false;
    // Traced for FF FB 90 00: version bits 11, layer bits 01, bit rate 9, sampling rate 00 and
    // emphasis 00, so the header is accepted. A run of FF bytes fails on its bit rate of 15.
    bool version_reserved = ((second >> 3) & 0x3) == 0x1;
    bool layer_reserved = ((second >> 1) & 0x3) == 0x0;
    bool bit_rate_bad = (third >> 4) == 0xF;
    bool sampling_reserved = ((third >> 2) & 0x3) == 0x3;
    bool emphasis_reserved = (fourth & 0x3) == 0x2;
    return !version_reserved && !layer_reserved && !bit_rate_bad && !sampling_reserved && !emphasis_reserved;
}

} // namespace

std::string sanitize_file_name(std::string_view text)
{
    std::string kept;
    std::size_t count = 0;
    std::size_t offset = 0;
    // Dropped characters do not count towards the limit. A slash is among them, so "a/b:c.png"
    // becomes "abc.png" and the name cannot lead into another folder.
    while (offset < text.size() && count < MAX_KEPT_CHARACTERS) {
        auto code_point = next_scalar(text, offset);
        if (is_alphanumeric(code_point) || kept_punctuation(code_point)) {
            append_utf8(kept, code_point);
            ++count;
        }
    }
    // Trimming comes after the cut, so a name cut at the limit does not end in a space or dot. It
    // also removes a leading dot, and turns ".." into an empty name.
    auto name = trim_white_space_and_dots(kept);
    // Eighty characters can be 320 bytes; a name the file system refuses would lose the download.
    if (name.size() <= MAX_FILE_NAME_BYTES)
        return std::string(name);
    // The extension is split off first so that shortening falls on the stem. Without an extension
    // the cut may land on a space or dot, hence the second trim.
    auto parts = split_file_ext(name);
    if (!parts.extension)
        return std::string(trim_white_space_and_dots(fit_file_name(name)));
    return fit_file_name(parts.stem, "." + *parts.extension);
}

std::string incoming_name_from_url(std::string_view url)
{
    auto end = url.find_first_of("?#");
    auto address = url.substr(0, end);
    auto slash = address.rfind('/');
    auto segment = slash == std::string_view::npos ? address : address.substr(slash + 1);
    // Decoding comes after the split, so an encoded slash does not count as a separator:
    // "/a/b%2Fc.png?x=1" gives the segment "b%2Fc.png", then "b/c.png", then "bc.png".
    auto name = sanitize_file_name(percent_decode_lossy(segment));
    return name.empty() ? std::string("download") : name;
}

std::string incoming_display_name(std::string_view url, std::string_view name)
{
    auto sanitized = sanitize_file_name(name);
    return sanitized.empty() ? incoming_name_from_url(url) : sanitized;
}

std::string incoming_title_from_url(std::string_view url)
{
    auto name = incoming_name_from_url(url);
    return name == "download" ? std::string() : name;
}

bool is_generic_download_name(std::string_view text)
{
    // The whole name has to match, so "File " is generic but "file.png" is not.
    auto lowered = ascii_lower(trim_white_space(text));
    static constexpr std::array<std::string_view, 10> GENERIC { "download", "downloads", "file", "files", "blob",
        "index", "untitled", "get", "media", "下载" };
    if (lowered.empty())
        return true;
    for (auto word : GENERIC) {
        if (lowered == word)
            return true;
    }
    return false;
}

FileNameParts split_file_ext(std::string_view name)
{
    // "archive.tar.gz" splits into "archive.tar" and "gz". The extension comes without its dot, so
    // callers that rebuild the name put it back.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return { std::string(name), std::nullopt };
    return { std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)) };
}

std::filesystem::path incoming_free_path(std::filesystem::path const& folder, std::string_view name)
{
    auto parts = split_file_ext(name);
    auto extension = parts.extension ? "." + *parts.extension : std::string();
    auto first = folder / fit_file_name(parts.stem, extension);
    if (!path_entry_exists(first))
        return first;
    // The numbered names shorten the stem where needed, so that the suffix never makes a name too long to create.
    for (int n = 2; n <= LAST_NUMBERED_SUFFIX; ++n) {
        // "a.png" is followed by "a (2).png", "a (3).png" and so on. The number and extension are
        // passed together as the suffix, which keeps the extension last.
        auto path = folder / fit_file_name(parts.stem, fmt::format(" ({}){}", n, extension));
        if (!path_entry_exists(path))
            return path;
    }
    // This last name is returned without looking whether it exists, so the caller's exclusive
    // creation is the only check on it.
    return folder / fit_file_name(parts.stem, fmt::format("-{}.{}", now_ms(), parts.extension.value_or("bin")));
}

std::optional<std::string> incoming_header_text(Net::HttpResponse const& response, std::string_view name)
{
    auto value = response.header(name);
    if (!value)
        return std::nullopt;
    for (unsigned char c : *value) {
        // One unfit byte rejects the whole value instead of being cut out, so a caller does not
        // receive an altered header.
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return std::nullopt;
    }
    return std::string(*value);
}

std::optional<std::string_view> incoming_ext_from_mime(std::string_view mime)
{
    // Without a ";" `find` gives npos and the whole text is used. "Image/PNG; q=1" becomes
    // "image/png" and finds "png".
    auto key = ascii_lower(trim_white_space(mime.substr(0, mime.find(';'))));
    for (auto const& row : MIME_TABLE) {
        if (row.mime == key)
            return row.extension;
    }
    return std::nullopt;
}

std::optional<std::string_view> sniff_incoming_type(std::string_view bytes)
{
    // Each test below works on this window and checks the length it needs, so short and empty
    // input is fine and ends without a type.
    auto b = bytes.substr(0, std::min(bytes.size(), SNIFF_WINDOW));
    auto n = b.size();
    using namespace std::string_view_literals;
    if (n >= 8 && starts_with_bytes(b, "\x89PNG\r\n\x1A\n"sv))
        return "png";
    if (n >= 3 && starts_with_bytes(b, "\xFF\xD8\xFF"sv))
        return "jpg";
    if (n >= 6 && (starts_with_bytes(b, "GIF87a") || starts_with_bytes(b, "GIF89a")))
        return "gif";
    if (n >= 4) {
        // RIFF is a container whose subtype follows the four size bytes. An unknown or cut-off
        // subtype ends the search here, so the later rules do not guess at it.
        if (starts_with_bytes(b, "RIFF")) {
            if (n < 12)
                return std::nullopt;
            auto subtype = b.substr(8, 4);
            if (subtype == "WEBP")
                return "webp";
            if (subtype == "WAVE")
                return "wav";
            if (subtype == "AVI ")
                return "avi";
            return std::nullopt;
        }
        // WebM and Matroska open with the same four bytes. Only the document type near the start
        // tells them apart, and without "webm" there the answer is "mkv".
        if (starts_with_bytes(b, "\x1A\x45\xDF\xA3"sv))
            return b.substr(0, std::min(n, MATROSKA_DOCTYPE_WINDOW)).find("webm") != std::string_view::npos ? "webm"
                                                                                                            : "mkv";
        if (starts_with_bytes(b, "FLV\x01"sv))
            return "flv";
        if (n >= 8 && starts_with_bytes(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv))
            return "wmv";
        if (n >= 8 && b.substr(4, 4) == "ftyp")
            return sniff_iso_brand(b);
        // The `sv` suffix keeps the zero byte in these signatures; a plain literal would end at it
        // and match fewer bytes.
        if (starts_with_bytes(b, "II\x2A\x00"sv) || starts_with_bytes(b, "MM\x00\x2A"sv))
            return "tiff";
    }
    if (n >= 2 && starts_with_bytes(b, "BM"))
        return "bmp";
    if (n >= 4 && starts_with_bytes(b, "OggS"))
        return "ogg";
    if (n >= 4 && starts_with_bytes(b, "fLaC"))
        return "flac";
    if (n >= 3 && starts_with_bytes(b, "ID3"))
        return "mp3";
    if (is_mpeg_audio_frame_header(b))
        return "mp3";
    if (n >= 4) {
        if (starts_with_bytes(b, "wOFF"))
            return "woff";
        if (starts_with_bytes(b, "wOF2"))
            return "woff2";
        if (starts_with_bytes(b, "OTTO"))
            return "otf";
        // Both openings are too common to prove a font, so the table directory must agree as well.
        // If it does not, the text check below still runs.
        if ((starts_with_bytes(b, "true") || starts_with_bytes(b, "\x00\x01\x00\x00"sv)) && is_sfnt_directory(b))
            return "ttf";
    }
    // SVG has no fixed first bytes, since a prolog or comment may precede the tag, so the tag is
    // searched for in the whole window. A page with an inline drawing is ruled out by its "<html".
    auto text = lowered_prefix_text(b, SNIFF_WINDOW);
    if (text.find("<svg") != std::string::npos && text.find("<html") == std::string::npos)
        return "svg";
    return std::nullopt;
}

bool incoming_looks_like_html(std::string_view bytes)
{
    auto text = lowered_prefix_text(bytes, HTML_WINDOW);
    auto leading = std::string_view(text);
    // Leading white space is skipped one code point at a time, because Unicode white space can
    // take several bytes.
    while (!leading.empty()) {
        std::size_t offset = 0;
        auto code_point = next_scalar(leading, offset);
        if (!is_white_space(code_point))
            break;
        leading.remove_prefix(offset);
    }
    if (leading.starts_with("<!doctype html") || leading.starts_with("<html"))
        return true;
    // Catches a page whose "<html" follows a comment or prolog, such as "<!-- x --><html>".
    // Requiring "<" first keeps out plain text that merely mentions the tag.
    return leading.starts_with("<") && leading.find("<html") != std::string_view::npos;
}

std::optional<std::string> content_disposition_file_name(std::string_view header)
{
    std::optional<std::string> plain;
    std::optional<std::string> extended;
    std::size_t begin = 0;
    // The last piece sets `begin` to one past the size, which ends the loop. Pieces without "=",
    // such as "attachment", are skipped.
    while (begin <= header.size()) {
        auto end = header.find(';', begin);
        auto piece = header.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        begin = end == std::string_view::npos ? header.size() + 1 : end + 1;
        auto equals = piece.find('=');
        if (equals == std::string_view::npos)
            continue;
        auto key = ascii_lower(trim_white_space(piece.substr(0, equals)));
        auto value = trim_white_space(piece.substr(equals + 1));
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        // The keys may come in either order, so both values are collected before one is chosen. A
        // repeated key overwrites the earlier value.
        if (key == "filename*")
            extended = std::string(value);
        else if (key == "filename")
            plain = std::string(value);
    }
    auto chosen = extended ? extended : plain;
    if (!chosen)
        return std::nullopt;
    std::string_view value = *chosen;
    // The charset label must go before decoding: "UTF-8''na%C3%AFve.png" becomes "na%C3%AFve.png",
    // then "naïve.png". The label is matched in either case.
    if (auto marker = value.find("''");
        marker != std::string_view::npos && equals_ignoring_ascii_case(value.substr(0, marker), "utf-8"))
        value.remove_prefix(marker + 2);
    auto name = sanitize_file_name(percent_decode_lossy(value));
    if (name.empty())
        return std::nullopt;
    return name;
}

} // namespace Quill
