#include "assets/IncomingNaming.h"
#include "common/ChildRun.h"
#include "common/Files.h"
#include "common/Url.h"
#include "image/Image.h"
#include "support/TestSupport.h"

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

TEST(IncomingNaming, SanitizeKeepsLettersDigitsAndSixPunctuationUpToEighty)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    std::string long_name(100, 'a');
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

TEST(IncomingNaming, NamesAndTitlesFromAddresses)
{
    struct Case {
        std::string_view url;
        std::string_view name;
        std::string_view display;
        std::string_view title;
    };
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
    EXPECT_EQ(percent_decode_lossy("%e4%B8%ad+%2"), "中+%2");
    EXPECT_EQ(percent_decode_lossy("%FF%"), "\xEF\xBF\xBD%");
}

TEST(IncomingNaming, GenericNamesAndExtensionSplits)
{
    for (auto generic : { "Download", " file ", "index", "下载", "", "  ", "BLOB", "untitled", "get", "media" })
        EXPECT_TRUE(is_generic_download_name(generic)) << generic;
    for (auto specific : { "photo", "downloaded", "下载 1", "file.png" })
        EXPECT_FALSE(is_generic_download_name(specific)) << specific;

    struct Case {
        std::string_view name;
        std::string_view stem;
        std::optional<std::string> extension;
    };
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
    EXPECT_EQ(incoming_free_path(dir.path(), "photo.png"), dir / "photo.png");
    write_text(dir / "photo.png", "1");
    EXPECT_EQ(incoming_free_path(dir.path(), "photo.png"), dir / "photo (2).png");
    write_text(dir / "photo (2).png", "2");
    EXPECT_EQ(incoming_free_path(dir.path(), "photo.png"), dir / "photo (3).png");

    write_text(dir / "download", "x");
    EXPECT_EQ(incoming_free_path(dir.path(), "download"), dir / "download (2)");
    // A dangling link is an entry too: nothing may ever be written through it.
    fs::create_symlink(dir / "nowhere", dir / "link.png");
    EXPECT_EQ(incoming_free_path(dir.path(), "link.png"), dir / "link (2).png");

    write_text(dir / "full", "x");
    for (int n = 2; n <= 999; ++n)
        write_text(dir / fmt::format("full ({})", n), "x");
    auto last = incoming_free_path(dir.path(), "full").filename().string();
    EXPECT_TRUE(last.starts_with("full-") && last.ends_with(".bin")) << last;
}

TEST(IncomingNaming, HeaderTextOnlyForPrintableAscii)
{
    Net::HttpResponse response;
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
    EXPECT_EQ(incoming_ext_from_mime("  IMAGE/PNG ; charset=binary"), "png");
    for (auto unknown :
        { "", "text/html", "image/png2", "image/ png", "application/octet-stream", ";image/png", "image/png\xC3\xA9" })
        EXPECT_EQ(incoming_ext_from_mime(unknown), std::nullopt) << unknown;
}

TEST(IncomingNaming, SnifferRowsInOrder)
{
    struct Case {
        std::string bytes;
        std::optional<std::string_view> expected;
    };
    auto riff = [](std::string_view subtype) { return std::string("RIFF\x10\0\0\0"sv) + std::string(subtype); };
    auto ftyp = [](std::string_view brand) {
        return std::string("\0\0\0\x18"
                           "ftyp"sv)
            + std::string(brand);
    };
    std::string matroska_webm = "\x1A\x45\xDF\xA3" + std::string(200, '\0') + "webm";
    std::string matroska_late = "\x1A\x45\xDF\xA3" + std::string(260, '\0') + "webm";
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
        { "\xFF\xFB", "mp3" },
        { "\xFF\xE0", "mp3" },
        { "\xFF\xDF", std::nullopt },
        { "wOFF", "woff" },
        { "wOF2", "woff2" },
        { "OTTO", "otf" },
        { "true", "ttf" },
        { std::string("\0\x01\0\0"sv), "ttf" },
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
    auto exit = run_child({ .program = program, .args = std::move(args), .search_path = true });
    if (!exit)
        return program + " did not start: " + exit.error().text();
    if (!WIFEXITED(exit->status) || WEXITSTATUS(exit->status) != 0)
        return program + ": " + exit->errors;
    return {};
}

std::vector<std::string> media_args(fs::path const& path, std::vector<std::string> const& codec_args, bool video)
{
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
        std::string_view extension;
        std::vector<std::string_view> magic_types;
    };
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
    for (auto const& sample : samples)
        runs.push_back(std::async(
            std::launch::async, run_tool, "ffmpeg", media_args(dir / sample.file, sample.codec_args, sample.video)));
    fs::path const dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    fs::copy_file(dejavu, dir / "f.ttf");
    runs.push_back(std::async(std::launch::async, run_tool, "sfnt2woff", std::vector { (dir / "f.ttf").string() }));
    runs.push_back(
        std::async(std::launch::async, run_tool, "woff2_compress", std::vector { (dir / "f.ttf").string() }));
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
    samples.push_back({ "f.woff", {}, false, "woff", { "font/woff", "application/font-woff" } });
    samples.push_back({ "f.woff2", {}, false, "woff2", { "font/woff2", "application/font-woff2" } });

    std::unique_ptr<magic_set, decltype(&magic_close)> cookie(magic_open(MAGIC_MIME_TYPE), magic_close);
    ASSERT_TRUE(cookie) << "libmagic did not open";
    ASSERT_EQ(magic_load(cookie.get(), nullptr), 0) << magic_error(cookie.get());
    for (auto const& sample : samples) {
        auto path = dir / sample.file;
        char const* magic_type = magic_file(cookie.get(), path.c_str());
        ASSERT_NE(magic_type, nullptr) << magic_error(cookie.get());
        EXPECT_NE(std::find(sample.magic_types.begin(), sample.magic_types.end(), std::string_view(magic_type)),
            sample.magic_types.end())
            << sample.file << " is " << magic_type << " to libmagic";
        EXPECT_EQ(sniff_incoming_type(first_bytes(path)), sample.extension) << sample.file;
    }
}
