#include "assets/Meta.h"
#include "AssetFixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

extern char** environ;

namespace {

AssetMeta sized(double width, double height, std::string format)
{
    return AssetMeta { width, height, std::move(format) };
}

AssetMeta format_only(std::string format)
{
    return AssetMeta { std::nullopt, std::nullopt, std::move(format) };
}

std::string big_endian32(std::uint32_t value)
{
    return { char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
}

std::string little(std::uint32_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += char(value >> (8 * i));
    return out;
}

// A PNG signature and IHDR chunk declaring the size (no pixels follow).
std::string png_header(std::uint32_t width, std::uint32_t height)
{
    return std::string("\x89PNG\r\n\x1a\n", 8) + big_endian32(13) + "IHDR" + big_endian32(width) + big_endian32(height)
        + std::string("\x08\x02\0\0\0", 5) + big_endian32(0);
}

// The child mode of the memory check: prints the metadata of one file and ends (runs before any test).
[[maybe_unused]] int const meta_child = [] {
    if (auto const* path = std::getenv("QUILL_META_CHILD")) {
        auto meta = asset_file_meta(path);
        std::printf("%s\n", Json(meta).dump().c_str());
        std::fflush(stdout);
        ::_exit(0);
    }
    return 0;
}();

} // namespace

TEST(AssetMetaSvg, HeadsAnswerAsTheTagSays)
{
    struct Case {
        char const* name;
        std::string head;
        AssetMeta expected;
    };
    std::string padding(4100, ' ');
    Case const cases[] = {
        { "px and plain", R"(<svg width="100px" height="50">)", sized(100, 50, "SVG") },
        { "percent falls back to the viewBox", R"(<svg width="100%" height="100%" viewBox="0 0 24 24">)",
            sized(24, 24, "SVG") },
        { "three numbers", R"(<svg viewBox="0 0 24">)", format_only("SVG") },
        { "five numbers", R"(<svg viewBox="0 0 24 24 1">)", format_only("SVG") },
        { "commas", R"(<svg viewBox="0,0,32,16">)", sized(32, 16, "SVG") },
        { "comma and space", R"(<svg viewBox="0, 0, 32, 16">)", sized(32, 16, "SVG") },
        { "upper case tag and names", R"(<SVG WIDTH="3" HEIGHT='4'>)", sized(3, 4, "SVG") },
        { "spaces around px", R"(<svg width=" 100 px " height="7">)", sized(100, 7, "SVG") },
        { "upper-case PX is no length", R"(<svg width="100PX" height="5" viewBox="0 0 8 9">)", sized(8, 9, "SVG") },
        { "bare values", R"(<svg width=10 height=20>)", sized(10, 20, "SVG") },
        { "valueless attributes", R"(<svg hidden xmlns:xlink width="6" height="2">)", sized(6, 2, "SVG") },
        { "unclosed quote", R"(<svg width="100 height="50">)", format_only("SVG") },
        { "overflow", R"(<svg width="1e309" height="5">)", format_only("SVG") },
        { "overflow in the viewBox", R"(<svg viewBox="0 0 1e309 5">)", format_only("SVG") },
        { "NaN", R"(<svg width="NaN" height="5" viewBox="0 0 NaN 3">)", format_only("SVG") },
        { "minus zero", R"(<svg width="-0" height="5">)", format_only("SVG") },
        { "negative box", R"(<svg viewBox="0 0 -4 4">)", format_only("SVG") },
        { "exponent", R"(<svg width="1.5e2" height="+64.5">)", sized(150, 64.5, "SVG") },
        { "only width", R"(<svg width="5">)", format_only("SVG") },
        { "prolog first", "<?xml version=\"1.0\"?>\n<!-- c -->\n<svg width=\"1\" height=\"2\">", sized(1, 2, "SVG") },
        { "no tag", "<html><body>no picture</body></html>", {} },
        { "tag after the head", padding + R"(<svg width="1" height="1">)", {} },
        { "end of tag after the head", std::string(R"(<svg width="1" height="1")") + padding + ">", {} },
        { "UTF-16", std::string("<\0s\0v\0g\0 \0w\0i\0d\0t\0h\0=\0\"\0001\0\"\0>\0", 28), {} },
        { "empty", "", {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(svg_meta_from_head(c.head), c.expected) << c.name;
}

TEST(AssetMetaSvg, LengthsAndBoxNumbers)
{
    struct Length {
        std::string_view text;
        std::optional<double> value;
    };
    Length const lengths[] = { { "100px", 100 }, { " 100 px ", 100 }, { "64.5", 64.5 }, { "\u3000 7 ", 7 },
        { "100%", {} }, { "10em", {} }, { "100PX", {} }, { "0", {} }, { "-5", {} }, { "", {} }, { "px", {} },
        { "1e", {} }, { ".", {} }, { "inf", {} }, { "1e-400", {} }, { "0x10", {} } };
    for (auto const& length : lengths)
        EXPECT_EQ(parse_svg_length(length.text), length.value) << length.text;
    EXPECT_EQ(svg_view_box_numbers("0 0 24 24"), (std::vector<double> { 0, 0, 24, 24 }));
    EXPECT_EQ(svg_view_box_numbers(" 0,0 ,, 24\t24 "), (std::vector<double> { 0, 0, 24, 24 }));
    EXPECT_EQ(svg_view_box_numbers("a 1 b -2.5"), (std::vector<double> { 1, -2.5 }));
    auto attributes = svg_tag_attributes(R"(svg a = "1" b='2' c=3>d e)");
    ASSERT_EQ(attributes.size(), 3u);
    EXPECT_EQ(attributes[0], (std::pair<std::string, std::string> { "a", "1" }));
    EXPECT_EQ(attributes[2], (std::pair<std::string, std::string> { "c", "3" }));
}

class AssetMetaFiles : public AssetFixture {
protected:
    fs::path folder() { return home.home() / "img"; }
    // Generates a picture with vips (30 × 20, or with an alpha channel) in the given file.
    fs::path vips_picture(std::string const& name, std::string const& options = "", int bands = 3)
    {
        fs::create_directories(folder());
        auto base = folder() / "base.v";
        auto out = folder() / name;
        auto command = fmt::format("vips black '{}' 30 20 --bands {} >/dev/null 2>&1 && vips copy '{}' '{}{}' "
                                   ">/dev/null 2>&1",
            base.string(), bands, base.string(), out.string(), options);
        EXPECT_EQ(std::system(command.c_str()), 0) << "vips did not run: " << command;
        fs::remove(base);
        return out;
    }
    fs::path magick_picture(std::string const& name, std::string const& format)
    {
        fs::create_directories(folder());
        auto base = folder() / "base.v";
        auto out = folder() / name;
        auto command = fmt::format("vips black '{}' 30 20 --bands 3 >/dev/null 2>&1 && vips magicksave '{}' '{}' "
                                   "--format {} >/dev/null 2>&1",
            base.string(), base.string(), out.string(), format);
        EXPECT_EQ(std::system(command.c_str()), 0) << "vips did not run: " << command;
        fs::remove(base);
        return out;
    }
    fs::path bytes_file(std::string const& name, std::string const& bytes)
    {
        fs::create_directories(folder());
        auto path = folder() / name;
        write_text(path, bytes);
        return path;
    }
};

TEST_F(AssetMetaFiles, GeneratedRasterPictures)
{
    struct Case {
        fs::path path;
        AssetMeta expected;
    };
    Case const cases[] = {
        { vips_picture("a.png"), sized(30, 20, "PNG") },
        { vips_picture("a.jpg"), sized(30, 20, "JPEG") },
        { vips_picture("a.gif"), sized(30, 20, "GIF") },
        { vips_picture("lossy.webp"), sized(30, 20, "WebP") },
        { vips_picture("lossless.webp", "[lossless]"), sized(30, 20, "WebP") },
        { vips_picture("alpha.webp", "", 4), sized(30, 20, "WebP") },
        { vips_picture("a.tif"), sized(30, 20, "TIFF") },
        { vips_picture("tiled.tiff", "[compression=lzw,tile,tile-width=16,tile-height=16]"), sized(30, 20, "TIFF") },
        { magick_picture("a.bmp", "BMP"), sized(30, 20, "BMP") },
        { magick_picture("a.ico", "ICO"), sized(30, 20, "ICO") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(asset_file_meta(c.path), c.expected) << c.path;

    // The leading bytes win over the name; the name decides when they say nothing.
    fs::rename(folder() / "a.png", folder() / "photo.jpg");
    EXPECT_EQ(asset_file_meta(folder() / "photo.jpg"), sized(30, 20, "PNG"));
    fs::rename(folder() / "a.ico", folder() / "icon");
    EXPECT_EQ(asset_file_meta(folder() / "icon"), sized(30, 20, "ICO"));
    // logo.svg.png takes the raster branch; logo.SVG the SVG one.
    EXPECT_EQ(asset_file_meta(bytes_file("logo.svg.png", R"(<svg width="1" height="1">)")), AssetMeta {});
    EXPECT_EQ(asset_file_meta(bytes_file("logo.SVG", R"(<svg width="1" height="1">)")), sized(1, 1, "SVG"));
}

TEST_F(AssetMetaFiles, DamagedAndOddHeadersAnswerAllNull)
{
    auto tiff_ifd = [](std::uint32_t next) {
        // Little-endian TIFF: one directory at 8 with width 7 and height 9, whose next offset is `next`.
        return std::string("II*\0", 4) + little(8, 4) + little(2, 2) + little(256, 2) + little(3, 2) + little(1, 4)
            + little(7, 4) + little(257, 2) + little(4, 2) + little(1, 4) + little(9, 4) + little(next, 4);
    };
    struct Case {
        char const* name;
        std::string file;
        std::string bytes;
        AssetMeta expected;
    };
    Case const cases[] = {
        { "truncated PNG", "t.png", png_header(5, 5).substr(0, 20), {} },
        { "0 × 0 PNG", "z.png", png_header(0, 0), {} },
        { "60,000 × 60,000 PNG header", "huge.png", png_header(60000, 60000), sized(60000, 60000, "PNG") },
        { "BMP with a negative height", "n.bmp",
            "BM" + little(0, 4) + little(0, 4) + little(54, 4) + little(40, 4) + little(12, 4)
                + little(std::uint32_t(-34), 4) + std::string(28, '\0'),
            sized(12, 34, "BMP") },
        { "TIFF whose directory chain loops", "loop.tif", tiff_ifd(8), sized(7, 9, "TIFF") },
        { "TIFF directory past the end", "far.tif", std::string("II*\0", 4) + little(1 << 30, 4), {} },
        { "ICO without entries", "e.ico", std::string("\0\0\1\0\0\0", 6), {} },
        { "garbage named .png", "g.png", "not a picture at all, really", {} },
        { "text without extension", "notes", "plain words", {} },
        { "truncated JPEG", "t.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), {} },
        { "AVIF is not read", "a.avif",
            std::string("\0\0\0\x1c"
                        "ftypavif",
                12)
                + std::string(20, '\0'),
            {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(asset_file_meta(bytes_file(c.file, c.bytes)), c.expected) << c.name;
    fs::create_directories(folder() / "dir.png");
    EXPECT_EQ(asset_file_meta(folder() / "dir.png"), AssetMeta {});
    auto fifo = folder() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(asset_file_meta(fifo), AssetMeta {});
}

TEST_F(AssetMetaFiles, AHugeDeclaredCanvasTakesNoPixelMemory)
{
    // The canvas's pixels would take 14 GB; AddressSanitizer's own shadow memory passes 64 MiB by itself.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long PEAK_LIMIT_KIB = 512 * 1024;
#else
    constexpr long PEAK_LIMIT_KIB = 64 * 1024;
#endif
    auto path = bytes_file("huge.png", png_header(60000, 60000) + std::string(4096, '\0'));
    ScopedEnv child_mode;
    child_mode.set("QUILL_META_CHILD", path.string());
    auto output = folder() / "child.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    char const* argv[] = { "/proc/self/exe", nullptr };
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage { };
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_text(output),
        R"({"width":60000.0,"height":60000.0,"format":"PNG"})"
        "\n");
    EXPECT_LT(usage.ru_maxrss, PEAK_LIMIT_KIB) << "peak resident size in KiB";
}

TEST_F(AssetMetaFiles, ThroughTheCommand)
{
    auto png = vips_picture("c.png");
    auto id = add_row("image", png.string(), 1);
    EXPECT_EQ(
        call("asset_meta", { { "id", id } }), (Json { { "width", 30.0 }, { "height", 20.0 }, { "format", "PNG" } }));
    EXPECT_EQ(call("asset_meta", { { "id", id } }).dump(), R"({"width":30.0,"height":20.0,"format":"PNG"})");
    fs::remove(png);
    EXPECT_EQ(call("asset_meta", { { "id", id } }).dump(), R"({"width":null,"height":null,"format":null})");
    EXPECT_EQ(refusal("asset_meta", { { "id", 31337 } }), "素材不存在（id=31337）");
}
