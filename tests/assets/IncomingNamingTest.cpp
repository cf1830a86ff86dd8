/*
 * Pins down how text and bytes from outside become file names, titles and type extensions. Tables
 * of input and expected result are run through the naming functions, and the input is printed when
 * a row fails. Tests that need real files write them into a temporary folder of their own, so no
 * test depends on another. Two tests at the end compare the byte sniffer with libmagic, on
 * generated media and on the installed fonts. They need ffmpeg, sfnt2woff and woff2_compress on
 * the search path, and DejaVu Sans at a fixed place.
 */
#include "assets/IncomingNaming.h"
#include "assets/Downloads.h"
#include "common/ChildRun.h"
#include "common/Confined.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "image/Image.h"
#include "support/TestSupport.h"
#include "workbench/files/FileOps.h"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <magic.h>
#include <memory>
#include <sys/wait.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::string_view_literals;
namespace fs = std::filesystem;

// Characters that are not kept are dropped, not replaced. The rows show blank, dot, hyphen,
// underscore and both round brackets surviving, while blanks and dots at either end are trimmed. A
// name of nothing but other marks becomes empty, so a caller needs its own fallback.
TEST(IncomingNaming, SanitizeKeepsLettersDigitsAndSixPunctuationUpToEighty)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // The limit of 80 characters does not look after the extension: 100 letters and ".png" come
    // back as 80 letters alone.
    std::string long_name(100, 'a');
    // "../../etc/passwd" loses its slashes, which leaves "....etcpasswd", and trimming the dots
    // gives "etcpasswd". The literals are split after the hex escapes because a following b or c
    // would be read as another hex digit. The row with a zero byte passes its length of 12, since
    // the text would otherwise end at that byte.
    std::vector<Case> cases {
        { "photo.png", "photo.png" },
        { "a/b\\c:d*e?f\"g<h>i|j", "abcdefghij" },
        { "  ..hidden file (1)_x-y..  ", "hidden file (1)_x-y" },
        { "照片 №５.jpg", "照片 ５.jpg" },
        { "!@#$%^&*", "" },
        { "...", "" },
        { "a\x01\x7F"
          "b\xFF\xFE"
          "c",
            "abc" },
        { "../../etc/passwd", "etcpasswd" },
        { std::string("nul\0byte.png", 12), "nulbyte.png" },
        { long_name + ".png", std::string(80, 'a') },
        // The 80 kept characters are counted before trimming, so the dots and blanks after them never count.
        { std::string(79, 'b') + " " + std::string(5, 'c'), std::string(79, 'b') },
    };
    for (auto const& c : cases)
        EXPECT_EQ(sanitize_file_name(c.input), c.expected) << c.input;
}

// Every place that makes a file name from outside text keeps it within the 255 bytes a file system takes, cut on a
// character boundary with the extension kept, also when a numbered free name is needed beside a taken one.
TEST(IncomingNaming, NamesFitTheFileSystemInBytes)
{
    // U+20000 takes four bytes in UTF-8, so 90 of them exceed both limits: 80 characters and 255
    // bytes.
    std::string wide;
    for (int i = 0; i < 90; ++i)
        append_utf8(wide, U'\U00020000');
    // These 70 characters pass the character limit but take 280 bytes, so only the byte limit cuts
    // them.
    std::string wide70;
    for (int i = 0; i < 70; ++i)
        append_utf8(wide70, U'\U00020000');
    // Here only the character limit acts: 120 characters of three bytes are cut to 80, which take
    // 240 bytes. The ".jpg" behind them is already gone by then.
    std::string han;
    for (int i = 0; i < 120; ++i)
        han += "中";
    struct Case {
        std::string name;
        std::string_view extension;
    };
    // The extension is the ending that must survive, and it is empty where the character limit has
    // removed it or there was none. The leading "a" in one row shifts the character boundaries by
    // one byte, so a cut that relied on multiples of four would split a character.
    std::vector<Case> const cases {
        { wide, "" },
        { wide70 + ".png", ".png" },
        { "a" + wide70 + ".png", ".png" },
        { han + ".jpg", "" },
        { han.substr(0, 60 * 3) + ".webm", ".webm" },
        { "short.png", ".png" },
    };
    TempDir dir;
    for (auto const& c : cases) {
        auto sanitized = sanitize_file_name(c.name);
        EXPECT_LE(sanitized.size(), 255u) << c.name;
        EXPECT_TRUE(is_valid_utf8(sanitized)) << c.name;
        EXPECT_TRUE(sanitized.ends_with(c.extension)) << sanitized;
        // Creating the file lets the real file system judge the name too. An error and a plain
        // false both fail the check.
        ASSERT_TRUE(create_new_file(dir / sanitized, "1").value_or(false)) << sanitized;
        // Taken now: the free names beside it still fit and keep the extension.
        for (auto const& free :
            { incoming_free_path(dir.path(), sanitized), files_free_dest_path(dir.path(), sanitized) }) {
            auto name = free.filename().string();
            EXPECT_LE(name.size(), 255u) << name;
            EXPECT_TRUE(is_valid_utf8(name)) << name;
            // The number needs room of its own. The name made from wide has 252 bytes, and " (2)"
            // would bring it to 256, so the stem has to give up one more character.
            EXPECT_TRUE(name.ends_with(std::string(" (2)") + std::string(c.extension))) << name;
            EXPECT_TRUE(create_new_file(free, "2").value_or(false)) << name;
            // Both paths were worked out before the loop began and can be the same name, so the
            // first file must go before the second is created.
            fs::remove(free);
        }
        // The downloads folder's name: a name of the longest accepted length and an extension from the address.
        auto saved = download_file_name(std::string(utf8_prefix_within(c.name, 255)), "https://x.test/a/clip.mp4");
        EXPECT_LE(saved.size(), 255u) << saved;
        EXPECT_TRUE(is_valid_utf8(saved)) << saved;
        // A fresh folder for each case means the first call meets no taken name and the second
        // meets just the first one's file.
        TempDir own;
        auto below = ConfinedPath::make(own.path(), own.path());
        ASSERT_TRUE(below.has_value());
        auto numbered = confined_create_numbered_file(*below, sanitized, "jpg", "n");
        ASSERT_TRUE(numbered.has_value()) << numbered.error();
        auto again = confined_create_numbered_file(*below, sanitized, "jpg", "n");
        ASSERT_TRUE(again.has_value()) << again.error();
        // This function numbers with "-2" before the extension it was given, unlike the " (2)" of
        // the two functions above.
        EXPECT_TRUE(fs::path(*again).filename().string().ends_with("-2.jpg")) << *again;
    }
    // 90 characters of four bytes: the first 80 are kept, then cut to the 63 that fit in 255 bytes.
    EXPECT_EQ(sanitize_file_name(wide), wide.substr(0, 63 * 4));
    // The extension's four bytes are set aside first: 62 characters make 248 bytes and the whole
    // 252, where 63 would make 256.
    EXPECT_EQ(sanitize_file_name(wide70 + ".png"), wide70.substr(0, 62 * 4) + ".png");
    // The extension comes from the address, and the name gives way to it: 251 + 4 = 255.
    EXPECT_EQ(download_file_name(std::string(254, 'a'), "https://x.test/x.png"), std::string(251, 'a') + ".png");
    // The last character takes three bytes. After "a" a limit of 3 leaves room for two of them, so
    // it is dropped whole, while a limit of 4 fits it exactly.
    EXPECT_EQ(utf8_prefix_within("a\xE4\xB8\xAD", 3), "a");
    EXPECT_EQ(utf8_prefix_within("a\xE4\xB8\xAD", 4), "a\xE4\xB8\xAD");
    EXPECT_EQ(fit_file_name(std::string(260, 'b') + "  ..", ".txt"), std::string(251, 'b') + ".txt");
}

// The display name prefers the name offered with the download, then the address, then the word
// "download". The title looks at the address alone and stays empty when that gives nothing or only
// a generic word, as for "/a/download".
TEST(IncomingNaming, NamesAndTitlesFromAddresses)
{
    struct Case {
        std::string_view url;
        std::string_view name;
        std::string_view display;
        std::string_view title;
    };
    // In "bad%ZZname%E7.png" the %ZZ is no valid escape, so it stays as text and cleaning removes
    // its percent sign. The %E7 decodes to a byte that is not valid UTF-8 by itself, and it
    // vanishes as well. The encoded "../../evil.sh" ends up as "evil.sh", and an offered "***"
    // cleans to nothing, so the address is used.
    Case const cases[] {
        { "https://x.test/a/photo.png?size=2#top", "", "photo.png", "photo.png" },
        { "https://x.test/a/%E7%85%A7%E7%89%87.jpg", "", "照片.jpg", "照片.jpg" },
        { "https://x.test/a/", "", "download", "" },
        { "https://x.test/a/%21%21%21", "", "download", "" },
        { "https://x.test/a/bad%ZZname%E7.png", "", "badZZname.png", "badZZname.png" },
        { "https://x.test/a/download", "", "download", "" },
        { "https://x.test/a/photo.png", "  My Picture.png ", "My Picture.png", "photo.png" },
        { "https://x.test/a/photo.png", "***", "photo.png", "photo.png" },
        { "https://x.test/a/%2e%2e%2f%2e%2e%2fevil.sh", "", "evil.sh", "evil.sh" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(incoming_display_name(c.url, c.name), c.display) << c.url;
        EXPECT_EQ(incoming_title_from_url(c.url), c.title) << c.url;
    }
    // A plus sign stays a plus sign, and an escape cut short at the end is kept as it stands.
    EXPECT_EQ(percent_decode_lossy("%e4%B8%ad+%2"), "中+%2");
    // The byte FF can never be part of UTF-8, so it becomes U+FFFD, whose three bytes are expected
    // here.
    EXPECT_EQ(percent_decode_lossy("%FF%"), "\xEF\xBF\xBD%");
}

TEST(IncomingNaming, GenericNamesAndExtensionSplits)
{
    // Case and surrounding blanks do not matter, and an empty name counts as generic. The whole
    // name has to match, which is why "downloaded" and "下载 1" in the next list are specific.
    for (auto generic : { "Download", " file ", "index", "下载", "", "  ", "BLOB", "untitled", "get", "media" })
        EXPECT_TRUE(is_generic_download_name(generic)) << generic;
    for (auto specific : { "photo", "downloaded", "下载 1", "file.png" })
        EXPECT_FALSE(is_generic_download_name(specific)) << specific;

    struct Case {
        std::string_view name;
        std::string_view stem;
        std::optional<std::string> extension;
    };
    // The split is at the last dot, but a dot at the very start or end does not count. In those
    // rows the stem keeps the dot, and the missing extension is nullopt, not an empty string.
    Case const cases[] {
        { "a.tar.gz", "a.tar", "gz" },
        { "photo.png", "photo", "png" },
        { ".hidden", ".hidden", std::nullopt },
        { "trailing.", "trailing.", std::nullopt },
        { "plain", "plain", std::nullopt },
        { "", "", std::nullopt },
    };
    for (auto const& c : cases) {
        auto parts = split_file_ext(c.name);
        EXPECT_EQ(parts.stem, c.stem) << c.name;
        EXPECT_EQ(parts.extension, c.extension) << c.name;
    }
}

TEST(IncomingNaming, FreePathsCountFromTwoAndKeepTheExtension)
{
    TempDir dir;
    // The function only proposes a path and creates nothing, so the test writes each file itself
    // before asking again. The plain name counts as the first, hence the numbering from 2.
    EXPECT_EQ(incoming_free_path(dir.path(), "photo.png"), dir / "photo.png");
    write_text(dir / "photo.png", "1");
    EXPECT_EQ(incoming_free_path(dir.path(), "photo.png"), dir / "photo (2).png");
    write_text(dir / "photo (2).png", "2");
    EXPECT_EQ(incoming_free_path(dir.path(), "photo.png"), dir / "photo (3).png");

    write_text(dir / "download", "x");
    EXPECT_EQ(incoming_free_path(dir.path(), "download"), dir / "download (2)");
    // A dangling link is an entry too: nothing may ever be written through it.
    fs::create_symlink(dir / "nowhere", dir / "link.png");
    // A check with fs::exists would follow the link, find no target and offer "link.png" as free.
    EXPECT_EQ(incoming_free_path(dir.path(), "link.png"), dir / "link (2).png");

    write_text(dir / "full", "x");
    // With the plain "full" this takes every name up to "full (999)", which is where the counting
    // gives up.
    for (int n = 2; n <= 999; ++n)
        write_text(dir / fmt::format("full ({})", n), "x");
    auto last = incoming_free_path(dir.path(), "full").filename().string();
    // Past the last number the name takes another form, and it gets ".bin" although "full" has no
    // extension. Only the start and the end of the name are checked.
    EXPECT_TRUE(last.starts_with("full-") && last.ends_with(".bin")) << last;
}

TEST(IncomingNaming, HeaderTextOnlyForPrintableAscii)
{
    Net::HttpResponse response;
    // Names are looked up without regard to case. A tab is accepted within a value, but a single
    // byte outside printable ASCII makes the whole header read as missing. An empty value is still
    // a value, distinct from nullopt.
    response.headers = { { "Content-Type", "image/png;\tq=1" }, { "X-Empty", "" }, { "X-Utf8", "caf\xC3\xA9" },
        { "X-Control",
            "a\x01"
            "b" } };
    EXPECT_EQ(incoming_header_text(response, "content-type"), "image/png;\tq=1");
    EXPECT_EQ(incoming_header_text(response, "x-empty"), "");
    EXPECT_EQ(incoming_header_text(response, "x-utf8"), std::nullopt);
    EXPECT_EQ(incoming_header_text(response, "x-control"), std::nullopt);
    EXPECT_EQ(incoming_header_text(response, "x-missing"), std::nullopt);
}

TEST(IncomingNaming, EveryMediaTypeRow)
{
    // Several types share one extension, such as the two for "ico" and the two for "mkv", so the
    // mapping cannot be turned round.
    std::pair<std::string_view, std::string_view> const rows[] { { "image/png", "png" }, { "image/jpeg", "jpg" },
        { "image/gif", "gif" }, { "image/webp", "webp" }, { "image/avif", "avif" }, { "image/bmp", "bmp" },
        { "image/tiff", "tiff" }, { "image/jfif", "jfif" }, { "image/svg+xml", "svg" }, { "image/x-icon", "ico" },
        { "image/vnd.microsoft.icon", "ico" }, { "video/mp4", "mp4" }, { "video/webm", "webm" },
        { "video/quicktime", "mov" }, { "video/x-m4v", "m4v" }, { "video/matroska", "mkv" },
        { "video/x-matroska", "mkv" }, { "video/avi", "avi" }, { "video/x-msvideo", "avi" }, { "video/x-flv", "flv" },
        { "video/ogg", "ogv" }, { "video/x-ms-wmv", "wmv" }, { "video/x-ms-asf", "wmv" }, { "audio/mpeg", "mp3" },
        { "audio/mp4", "m4a" }, { "audio/x-m4a", "m4a" }, { "audio/wav", "wav" }, { "audio/x-wav", "wav" },
        { "audio/ogg", "ogg" }, { "audio/opus", "opus" }, { "audio/flac", "flac" }, { "audio/x-flac", "flac" },
        { "audio/x-ms-wma", "wma" }, { "font/ttf", "ttf" }, { "font/otf", "otf" }, { "font/woff", "woff" },
        { "font/woff2", "woff2" } };
    for (auto [mime, extension] : rows)
        EXPECT_EQ(incoming_ext_from_mime(mime), extension) << mime;
    // Parameters after the semicolon, outer blanks and letter case are all ignored.
    EXPECT_EQ(incoming_ext_from_mime("  IMAGE/PNG ; charset=binary"), "png");
    // The rest must match exactly: a blank inside the type is not removed, a longer subtype is not
    // accepted, and ";image/png" has an empty type before its semicolon.
    for (auto unknown :
        { "", "text/html", "image/png2", "image/ png", "application/octet-stream", ";image/png", "image/png\xC3\xA9" })
        EXPECT_EQ(incoming_ext_from_mime(unknown), std::nullopt) << unknown;
}

namespace {

// Writes the high byte first, as sfnt files require. The value must fit in 16 bits, because higher
// bits are lost in the cast.
std::string be16(unsigned value)
{
    return { static_cast<char>(value >> 8), static_cast<char>(value & 0xFF) };
}

std::string be32(std::uint32_t value)
{
    return be16(value >> 16) + be16(value & 0xFFFF);
}

// An sfnt header with `tables` table records whose data follows the directory.
std::string sfnt(std::string const& version, unsigned tables)
{
    // Finds the largest power of two that is not above the table count, which the header's search
    // fields are built from. For 11 tables the loop stops at selector 3, so range is 16 * 8 = 128
    // and the last field is 11 * 16 - 128 = 48. At least one table is needed, or that subtraction
    // would wrap below zero.
    unsigned selector = 0;
    while ((2u << selector) <= tables)
        ++selector;
    unsigned range = 16u << selector;
    auto bytes = version + be16(tables) + be16(range) + be16(selector) + be16(tables * 16 - range);
    // The data begins behind the 12 byte header and one 16 byte record per table, at byte 60 for
    // three tables.
    std::uint32_t offset = 12 + 16 * tables;
    for (unsigned i = 0; i < tables; ++i) {
        // A record holds a four character tag, a checksum left at zero, the offset and the length.
        // Each table gets 64 bytes, so the offsets never overlap and end exactly at the end of the
        // string.
        bytes += fmt::format("t{:03}", i) + be32(0) + be32(offset) + be32(64);
        offset += 64;
    }
    return bytes + std::string(64 * tables, '\0');
}

} // namespace

// A container with an unknown or incomplete brand still gets its general type: "qt " with one
// blank too few is "mp4", and so is "M4A ". RIFF has no such fallback and gives nothing. For
// drawings the search covers 1024 bytes and must find "<svg" whole: after 1020 blanks it just
// fits, after 1021 it does not.
TEST(IncomingNaming, SnifferRowsInOrder)
{
    struct Case {
        std::string bytes;
        std::optional<std::string_view> expected;
    };
    // The sv suffix keeps the zero bytes that a plain literal would end at. The subtype starts at
    // byte 8, behind the tag and four length bytes.
    auto riff = [](std::string_view subtype) { return std::string("RIFF\x10\0\0\0"sv) + std::string(subtype); };
    auto ftyp = [](std::string_view brand) {
        return std::string("\0\0\0\x18"
                           "ftyp"sv)
            + std::string(brand);
    };
    // The word "webm" is at byte 204 here and at byte 264 in the next string. Only the first is
    // near enough to the start to be found, so the second stays "mkv".
    std::string matroska_webm = "\x1A\x45\xDF\xA3" + std::string(200, '\0') + "webm";
    std::string matroska_late = "\x1A\x45\xDF\xA3" + std::string(260, '\0') + "webm";
    // Each rejected MPEG row breaks one field: EB has the reserved version, F9 the reserved layer,
    // F0 the bit rate 1111, 9C the sampling rate 11, and 66 the emphasis 10. The sfnt cut to 27
    // bytes ends one byte before its first record is complete (12 + 16 = 28). The row with the A7
    // bytes has a correct header for two tables but senseless records, so the header alone must
    // not be enough.
    std::vector<Case> cases {
        { "\x89PNG\r\n\x1A\n", "png" },
        { "\x89PNG\r\n\x1A", std::nullopt },
        { "\xFF\xD8\xFF", "jpg" },
        // JPEG's FF D8 would match the MP3 frame rule if that came first.
        { "\xFF\xD8\xFF\xE0", "jpg" },
        { "GIF87a", "gif" },
        { "GIF89a...", "gif" },
        { riff("WEBP"), "webp" },
        { riff("WAVE"), "wav" },
        { riff("AVI "), "avi" },
        { riff("AVIX"), std::nullopt },
        { std::string("RIFF") + std::string(6, '\0'), std::nullopt },
        { matroska_webm, "webm" },
        { matroska_late, "mkv" },
        { "\x1A\x45\xDF\xA3", "mkv" },
        { "FLV\x01", "flv" },
        { "FLV\x02", std::nullopt },
        { std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv), "wmv" },
        { std::string("\0\0\0\x18"
                      "ftyp"sv),
            "mp4" },
        { ftyp("isom"), "mp4" },
        { ftyp("qt  "), "mov" },
        { ftyp("qt "), "mp4" },
        { ftyp("M4V "), "m4v" },
        { ftyp("M4VH"), "m4v" },
        { ftyp("M4VP"), "m4v" },
        { ftyp("avif"), "avif" },
        { ftyp("avis"), "avif" },
        { ftyp("heic"), "heic" },
        { ftyp("heix"), "heic" },
        { ftyp("mif1"), "heic" },
        { ftyp("msf1"), "heic" },
        { ftyp("M4A "), "mp4" },
        { std::string("II\x2A\0"sv), "tiff" },
        { std::string("MM\0\x2A"sv), "tiff" },
        { "BM", "bmp" },
        { "OggS", "ogg" },
        { "fLaC", "flac" },
        { "ID3", "mp3" },
        // An MPEG audio frame header: version, layer, bit rate, sampling rate and emphasis that are not reserved.
        { "\xFF\xFB\x90\x64", "mp3" },
        { "\xFF\xF3\x40\xC4", "mp3" },
        { "\xFF\xFD\x90\x04", "mp3" },
        { "\xFF\xE3\x18\xC4", "mp3" },
        { "\xFF\xFB", std::nullopt },
        { "\xFF\xE0", std::nullopt },
        { "\xFF\xDF", std::nullopt },
        { "\xFF\xEB\x90\x64", std::nullopt },
        { "\xFF\xF9\x90\x64", std::nullopt },
        { "\xFF\xFB\xF0\x64", std::nullopt },
        { "\xFF\xFB\x9C\x64", std::nullopt },
        { "\xFF\xFB\x90\x66", std::nullopt },
        // The byte-order mark of UTF-16LE text, whatever follows.
        { "\xFF\xFE\x61\x00", std::nullopt },
        { "\xFF\xFE\x90\x64", std::nullopt },
        { "wOFF", "woff" },
        { "wOF2", "woff2" },
        { "OTTO", "otf" },
        // The sfnt tags need a table directory behind them (see the font tests below).
        { "true", std::nullopt },
        { std::string("\0\x01\0\0"sv), std::nullopt },
        { sfnt("true", 3), "ttf" },
        { sfnt(std::string("\0\x01\0\0"sv), 11), "ttf" },
        { sfnt("true", 3).substr(0, 27), std::nullopt },
        { "true story, as told to me\n", std::nullopt },
        { "true\n" + std::string(40, 'x'), std::nullopt },
        { std::string("\0\x01\0\0\0\x02\0\x20\0\x01\0\0"sv) + std::string(32, '\xA7'), std::nullopt },
        { "<?xml version=\"1.0\"?>\n<SVG xmlns=\"http://www.w3.org/2000/svg\"></SVG>", "svg" },
        { "<html><body><svg></svg></body></html>", std::nullopt },
        { std::string(1021, ' ') + "<svg>", std::nullopt },
        { std::string(1020, ' ') + "<svg>", "svg" },
        { std::string(1000, ' ') + "<svg>", "svg" },
        { "", std::nullopt },
        { "B", std::nullopt },
        { "plain text", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(sniff_incoming_type(c.bytes), c.expected) << fmt::format("{:?}", c.bytes.substr(0, 24));
}

TEST(IncomingNaming, WebPagesAreToldFromDrawings)
{
    // Only blanks or an XML declaration may come before the tag. Text, a byte-order mark or an
    // invalid byte in front makes the answer false, and 600 blanks push the tag out of the part
    // that is searched.
    std::pair<std::string, bool> const cases[] {
        { "  \n\t<!DOCTYPE HTML><title>x</title>", true },
        { "<HtMl lang=en>", true },
        { "<?xml version=\"1.0\"?><html xmlns=\"x\">", true },
        { "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", false },
        { "hello <html>", false },
        { "", false },
        { "   ", false },
        { std::string(600, ' ') + "<html>", false },
        { "\xEF\xBB\xBF<html>", false },
        { "\xFF<html>", false },
    };
    for (auto const& [text, expected] : cases)
        EXPECT_EQ(incoming_looks_like_html(text), expected) << text;
}

TEST(IncomingNaming, ContentDispositionNames)
{
    // The filename* form wins even when a plain filename follows it, while among plain ones the
    // last wins. Plain values are percent-decoded too, so a%00b yields a zero byte that cleaning
    // drops. Only UTF-8 is understood in the starred form: with iso-8859-1 the prefix stays in the
    // name, its quotes are dropped and the E9 bytes disappear, which leaves "iso-8859-1t.png". A
    // name that cleans to nothing gives nullopt.
    std::pair<std::string_view, std::optional<std::string>> const cases[] {
        { "attachment; filename=\"a.png\"", "a.png" },
        { "attachment; filename*=UTF-8''%E4%B8%AD.png", "中.png" },
        { "attachment; filename*=utf-8''%E4%B8%AD.png; filename=\"fallback.png\"", "中.png" },
        { "attachment; FILENAME=first.png; filename=second.png", "second.png" },
        // A quoted name holding ";" is cut there: the header is split before quotes are looked at.
        { "attachment; filename=\"semi;colon.png\"", "semi" },
        { "attachment; filename=\"../../etc/passwd\"", "etcpasswd" },
        { "attachment; filename=\"a%00b.png\"", "ab.png" },
        { "attachment; filename*=iso-8859-1''%E9t%E9.png", "iso-8859-1t.png" },
        { "attachment; filename=\"%ZZ.png\"", "ZZ.png" },
        { "attachment; filename=\"***\"", std::nullopt },
        { "attachment", std::nullopt },
        { "", std::nullopt },
        { ";;;=;filename", std::nullopt },
    };
    for (auto const& [header, expected] : cases)
        EXPECT_EQ(content_disposition_file_name(header), expected) << header;
}

namespace {

// Empty when the tool ran and succeeded, else why not.
std::string run_tool(std::string program, std::vector<std::string> args)
{
    // The program name is copied, not moved, because the messages below still need it.
    auto exit = run_child({ .program = program, .args = std::move(args), .search_path = true });
    if (!exit)
        return program + " did not start: " + exit.error().text();
    // A tool ended by a signal has no exit code, so WIFEXITED has to be asked before WEXITSTATUS.
    if (!WIFEXITED(exit->status) || WEXITSTATUS(exit->status) != 0)
        return program + ": " + exit->errors;
    return {};
}

std::vector<std::string> media_args(fs::path const& path, std::vector<std::string> const& codec_args, bool video)
{
    // The input is generated by ffmpeg's lavfi source, so no sample files are needed. At 5 frames
    // a second, 0.2 seconds of video is a single frame. The codec arguments go before the path
    // because ffmpeg applies options to the file named after them.
    std::vector<std::string> args { "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        video ? "testsrc=size=32x32:rate=5:duration=0.2" : "sine=frequency=440:duration=0.2" };
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back(path.string());
    return args;
}

std::string first_bytes(fs::path const& path)
{
    auto bytes = read_file_bytes(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    // The sniffer sees only this prefix, so it must accept a font whose tables lie beyond it. A
    // table directory fits easily: 4096 bytes hold the header and 255 records. A failed read is
    // reported above and gives an empty string here.
    return bytes ? bytes->substr(0, 4096) : std::string();
}

} // namespace

// Files made by independent tools, judged by libmagic: the extension the sniffer picks must name the container
// libmagic sees.
TEST(IncomingNaming, SnifferAgreesWithLibmagicOnGeneratedMedia)
{
    TempDir dir;
    struct Sample {
        std::string file;
        std::vector<std::string> codec_args;
        bool video;
        std::optional<std::string_view> extension;
        std::vector<std::string_view> magic_types;
    };
    // The expected extension can differ from the file's own, because the sniffer names the
    // container: "a.m4a" is "mp4", "a.opus" is "ogg" and "raw.mp2" is "mp3". Any one of the listed
    // libmagic types is enough.
    std::vector<Sample> samples {
        { "a.mp4", { "-c:v", "mpeg4" }, true, "mp4", { "video/mp4" } },
        { "a.mov", { "-c:v", "mpeg4" }, true, "mov", { "video/quicktime" } },
        { "a.m4v", { "-c:v", "mpeg4" }, true, "m4v", { "video/x-m4v", "video/mp4" } },
        { "a.webm", { "-c:v", "libvpx", "-b:v", "100k" }, true, "webm", { "video/webm" } },
        { "a.mkv", { "-c:v", "mpeg4" }, true, "mkv", { "video/x-matroska" } },
        { "a.avi", { "-c:v", "mpeg4" }, true, "avi", { "video/x-msvideo" } },
        { "a.flv", { "-c:v", "flv" }, true, "flv", { "video/x-flv" } },
        { "a.wmv", { "-c:v", "wmv2" }, true, "wmv", { "video/x-ms-asf", "video/x-ms-wmv" } },
        { "a.ogg", { "-c:a", "libvorbis" }, false, "ogg", { "audio/ogg" } },
        { "a.mp3", { "-c:a", "libmp3lame" }, false, "mp3", { "audio/mpeg" } },
        { "raw.mp2", { "-c:a", "mp2", "-f", "mp2" }, false, "mp3", { "audio/mpeg" } },
        { "raw.mp3", { "-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0" }, false, "mp3",
            { "audio/mpeg" } },
        { "a.wav", {}, false, "wav", { "audio/x-wav", "audio/wav" } },
        { "a.flac", {}, false, "flac", { "audio/flac", "audio/x-flac" } },
        { "a.m4a", { "-c:a", "aac" }, false, "mp4", { "audio/x-m4a", "video/mp4", "audio/mp4" } },
        { "a.opus", { "-c:a", "libopus" }, false, "ogg", { "audio/ogg" } },
        { "a.gif", {}, true, "gif", { "image/gif" } },
        { "a.bmp", { "-frames:v", "1" }, true, "bmp", { "image/bmp", "image/x-ms-bmp" } },
        { "a.tiff", { "-frames:v", "1" }, true, "tiff", { "image/tiff" } },
        { "a.webp", { "-frames:v", "1" }, true, "webp", { "image/webp" } },
    };
    // One tool start costs about a second on a busy machine, so the files are made side by side.
    std::vector<std::future<std::string>> runs;
    // Every sample listed so far is made by ffmpeg. Those that come from elsewhere are added after
    // this loop, and their codec arguments and video flag are not used.
    for (auto const& sample : samples)
        runs.push_back(std::async(
            std::launch::async, run_tool, "ffmpeg", media_args(dir / sample.file, sample.codec_args, sample.video)));
    fs::path const dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    // Both converters read this copy, so it has to be complete before they start. Their results
    // are expected beside it as f.woff and f.woff2.
    fs::copy_file(dejavu, dir / "f.ttf");
    runs.push_back(std::async(std::launch::async, run_tool, "sfnt2woff", std::vector { (dir / "f.ttf").string() }));
    runs.push_back(
        std::async(std::launch::async, run_tool, "woff2_compress", std::vector { (dir / "f.ttf").string() }));
    // Waiting on each run in turn reports every tool that failed, not just the first. The check
    // after the loop then stops the test before any missing file is read.
    for (auto& run : runs) {
        auto failure = run.get();
        EXPECT_EQ(failure, "");
    }
    ASSERT_FALSE(HasFailure());

    Image image;
    image.width = 8;
    image.height = 8;
    image.channels = 4;
    image.pixels.assign(8 * 8 * 4, 0x80);
    ASSERT_TRUE(create_new_file(dir / "i.png", *encode_png(image)).value_or(false));
    ASSERT_TRUE(create_new_file(dir / "i.jpg", *encode_jpeg(image, 82)).value_or(false));
    samples.push_back({ "i.png", {}, false, "png", { "image/png" } });
    samples.push_back({ "i.jpg", {}, false, "jpg", { "image/jpeg" } });

    samples.push_back({ "f.ttf", {}, false, "ttf", { "font/sfnt", "application/x-font-ttf" } });
    // Text that only looks like a magic number at its start: a note beginning "true", UTF-16LE text with its
    // byte-order mark (FF FE, which the MPEG frame rule would read as a layer I header).
    ASSERT_TRUE(
        create_new_file(dir / "true.txt", "true story: the cache was cold\nand nobody knew why\n").value_or(false));
    std::string utf16 = "\xFF\xFE";
    // UTF-16LE puts the low byte first, so each ASCII letter is followed by a zero byte. The
    // braces matter: with parentheses the letter would be taken as a repeat count.
    for (char c : std::string_view("plain notes in UTF-16\r\nsecond line\r\n"))
        utf16 += std::string { c, '\0' };
    ASSERT_TRUE(create_new_file(dir / "utf16.txt", utf16).value_or(false));
    // The empty braces in fourth place mean nullopt: the sniffer must name no type at all.
    samples.push_back({ "true.txt", {}, false, {}, { "text/plain" } });
    samples.push_back({ "utf16.txt", {}, false, {}, { "text/plain" } });
    samples.push_back({ "f.woff", {}, false, "woff", { "font/woff", "application/font-woff" } });
    samples.push_back({ "f.woff2", {}, false, "woff2", { "font/woff2", "application/font-woff2" } });

    // The pointer closes the libmagic handle on every way out, including a failed assertion.
    // MAGIC_MIME_TYPE asks for the type alone, without a charset behind it.
    std::unique_ptr<magic_set, decltype(&magic_close)> cookie(magic_open(MAGIC_MIME_TYPE), magic_close);
    ASSERT_TRUE(cookie) << "libmagic did not open";
    ASSERT_EQ(magic_load(cookie.get(), nullptr), 0) << magic_error(cookie.get());
    for (auto const& sample : samples) {
        auto path = dir / sample.file;
        // The returned text belongs to the handle and lasts only until its next use, so it is
        // compared within the same turn of the loop.
        char const* magic_type = magic_file(cookie.get(), path.c_str());
        ASSERT_NE(magic_type, nullptr) << magic_error(cookie.get());
        EXPECT_NE(std::find(sample.magic_types.begin(), sample.magic_types.end(), std::string_view(magic_type)),
            sample.magic_types.end())
            << sample.file << " is " << magic_type << " to libmagic";
        EXPECT_EQ(sniff_incoming_type(first_bytes(path)), sample.extension) << sample.file;
    }
}

// Every TrueType and OpenType font the system has: the table directory check keeps them all, in agreement with
// libmagic; a cache file that begins 00 01 00 00 without a directory is no font.
TEST(IncomingNaming, SystemFontsKeepTheirTypeAndLookalikesDoNot)
{
    std::unique_ptr<magic_set, decltype(&magic_close)> cookie(magic_open(MAGIC_MIME_TYPE), magic_close);
    ASSERT_TRUE(cookie) << "libmagic did not open";
    ASSERT_EQ(magic_load(cookie.get(), nullptr), 0) << magic_error(cookie.get());
    // Counted so that a folder without fonts fails the test instead of passing with nothing
    // checked.
    std::size_t fonts = 0;
    for (auto const& entry : fs::recursive_directory_iterator("/usr/share/fonts")) {
        auto extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".ttf" && extension != ".otf"))
            continue;
        ++fonts;
        auto bytes = first_bytes(entry.path());
        // The expected type is read from the content, because an .otf file may hold TrueType
        // outlines and then begins like a .ttf.
        std::string_view expected = bytes.starts_with("OTTO") ? "otf" : "ttf";
        EXPECT_EQ(sniff_incoming_type(bytes), expected) << entry.path();
        char const* magic_type = magic_file(cookie.get(), entry.path().c_str());
        ASSERT_NE(magic_type, nullptr) << magic_error(cookie.get());
        EXPECT_TRUE(std::string_view(magic_type) == "font/sfnt"
            || std::string_view(magic_type) == "application/vnd.ms-opentype")
            << entry.path() << " is " << magic_type << " to libmagic";
    }
    EXPECT_GE(fonts, 1u) << "no TrueType or OpenType font under /usr/share/fonts";

    TempDir dir;
    std::string cache("\0\x01\0\0"sv);
    // The formula gives the same bytes on each run. The first two, 11 and 48, read as a count of
    // 2864 tables, whose directory would need 45,836 bytes where the string has 504.
    for (int i = 0; i < 500; ++i)
        cache += static_cast<char>((i * 37 + 11) & 0xFF);
    ASSERT_TRUE(create_new_file(dir / "cache.bin", cache).value_or(false));
    EXPECT_EQ(sniff_incoming_type(cache), std::nullopt);
    char const* magic_type = magic_file(cookie.get(), (dir / "cache.bin").c_str());
    ASSERT_NE(magic_type, nullptr);
    // What libmagic calls these bytes is left open; it only must not see a font in them.
    EXPECT_NE(std::string_view(magic_type), "font/sfnt");
}
