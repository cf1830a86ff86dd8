#include "account_avatar/AccountAvatar.h"
#include "data_scope/DataScope.h"
#include "image/Image.h"
#include "lib/TestBridge.h"
#include "platform/FileDialog.h"
#include "support/TestSupport.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// Each pixel says where it came from: red and green the column, blue the row.
Image coordinate_image(std::uint32_t width, std::uint32_t height)
{
    Image image { width, height, 3, {} };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            image.pixels.push_back(static_cast<std::uint8_t>(x % 256));
            image.pixels.push_back(static_cast<std::uint8_t>(x / 256));
            image.pixels.push_back(static_cast<std::uint8_t>(y % 256));
        }
    }
    return image;
}

Image uniform_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> colour)
{
    Image image { width, height, static_cast<std::uint32_t>(colour.size()), {} };
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i)
        image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
    return image;
}

void save_as(Image const& image, fs::path const& path, char const* type)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, image.channels == 4, 8, int(image.width), int(image.height));
    auto stride = std::size_t(gdk_pixbuf_get_rowstride(pixbuf));
    for (std::uint32_t y = 0; y < image.height; ++y)
        std::copy_n(
            image.at(0, y), std::size_t(image.width) * image.channels, gdk_pixbuf_get_pixels(pixbuf) + y * stride);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, nullptr);
    g_object_unref(pixbuf);
    ASSERT_TRUE(ok) << (error ? error->message : "") << type;
}

std::uint32_t crc32(std::string_view bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG that claims width × height in its header and carries almost no data.
std::string huge_png_header(std::uint32_t width, std::uint32_t height)
{
    auto be32 = [](std::uint32_t v) { return std::string { char(v >> 24), char(v >> 16), char(v >> 8), char(v) }; };
    std::string body = "IHDR" + be32(width) + be32(height) + std::string { 8, 2, 0, 0, 0 };
    std::string png = "\x89PNG\r\n\x1a\n";
    png += be32(13) + body + be32(crc32(body));
    std::string idat = std::string("IDAT") + "\x78\x9c\x63\x00\x00";
    png += be32(5) + idat + be32(crc32(idat));
    return png;
}

std::string const one_pixel_gif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x00\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

struct Fixture {
    ScopedHome home;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
    TempDir pictures;
    Fixture()
    {
        set_active_account_id(std::nullopt);
        register_account_avatar_commands(registry);
    }
    ~Fixture() { set_active_account_id(std::nullopt); }
    fs::path avatars() const { return home.home() / ".local/share/com.brackenfel.quillstrand/avatars"; }
    std::shared_ptr<Platform::ScriptedFileDialog> answer(Platform::ScriptedFileDialog dialog)
    {
        auto shared = std::make_shared<Platform::ScriptedFileDialog>(std::move(dialog));
        m_dialog = shared;
        return shared;
    }
    void no_dialog() { m_dialog.reset(); }
    Result<Json> pick(std::string const& user_id = "abc")
    {
        App fresh;
        CommandRegistry commands;
        register_account_avatar_commands(commands);
        if (m_dialog)
            fresh.manage<Platform::FileDialog>(m_dialog);
        TestBridge picker(fresh, commands);
        return picker.call("account_avatar_pick", Json { { "userId", user_id } });
    }

private:
    std::shared_ptr<Platform::ScriptedFileDialog> m_dialog;
};

} // namespace

TEST(AvatarName, Table)
{
    struct Case {
        char const* id;
        char const* name;
    };
    Case const cases[] = {
        { "abc", "abc__e71fa2190541574b.png" },
        { "", "anon__cbf29ce484222325.png" },
        { "Ab-9_z", nullptr },
        { "a.b", nullptr },
        { "a/b", nullptr },
        { "账号", nullptr },
    };
    for (auto const& c : cases) {
        if (c.name) {
            EXPECT_EQ(avatar_file_name(c.id), c.name);
        }
    }
    EXPECT_TRUE(avatar_file_name("Ab-9_z").starts_with("Ab-9_z__"));
    EXPECT_TRUE(avatar_file_name("a.b").starts_with("a_b__"));
    EXPECT_TRUE(avatar_file_name("a/b").starts_with("a_b__"));
    EXPECT_NE(avatar_file_name("a.b"), avatar_file_name("a/b"));
    // One underscore per character, however many bytes it takes.
    EXPECT_TRUE(avatar_file_name("账号").starts_with("____")) << avatar_file_name("账号");
    EXPECT_EQ(avatar_file_name("账号").size(), std::string("__").size() + 2 + 16 + 4);
    EXPECT_EQ(avatar_file_name("../x").find('/'), std::string::npos);
}

TEST(AvatarImage, CentreCrop)
{
    struct Case {
        std::uint32_t width, height, left, top;
    };
    Case const cases[] = { { 300, 200, 50, 0 }, { 200, 300, 0, 50 }, { 301, 200, 50, 0 }, { 200, 203, 0, 1 },
        { 5, 5, 0, 0 }, { 1, 7, 0, 3 } };
    for (auto const& c : cases) {
        auto square = crop_centre_square(coordinate_image(c.width, c.height));
        auto side = std::min(c.width, c.height);
        ASSERT_EQ(square.width, side);
        ASSERT_EQ(square.height, side);
        for (std::uint32_t y : { 0u, side - 1 }) {
            for (std::uint32_t x : { 0u, side - 1 }) {
                auto const* pixel = square.at(x, y);
                EXPECT_EQ(pixel[0] + 256 * pixel[1], c.left + x) << c.width << "x" << c.height;
                EXPECT_EQ(pixel[2], (c.top + y) % 256) << c.width << "x" << c.height;
            }
        }
    }
}

TEST(AvatarImage, LanczosScaling)
{
    // A flat colour stays exactly flat, up or down, with or without alpha.
    for (auto size : { 1u, 7u, 239u, 241u, 1000u }) {
        auto scaled = scale_lanczos3(uniform_image(size, size, { 10, 200, 77, 128 }), 240, 240);
        ASSERT_EQ(scaled.width, 240u);
        ASSERT_EQ(scaled.channels, 4u);
        EXPECT_EQ(scaled.pixels, uniform_image(240, 240, { 10, 200, 77, 128 }).pixels) << size;
    }
    // The right size comes back untouched.
    auto exact = coordinate_image(240, 240);
    EXPECT_EQ(scale_lanczos3(exact, 240, 240).pixels, exact.pixels);

    // Halving a black | white edge: far columns keep their colour, the edge lies between, with Lanczos ringing.
    Image edge { 480, 480, 3, {} };
    for (std::uint32_t y = 0; y < 480; ++y) {
        for (std::uint32_t x = 0; x < 480; ++x)
            edge.pixels.insert(edge.pixels.end(), 3, x < 240 ? 0 : 255);
    }
    auto half = scale_lanczos3(edge, 240, 240);
    EXPECT_EQ(half.at(0, 0)[0], 0);
    EXPECT_EQ(half.at(239, 239)[0], 255);
    EXPECT_EQ(half.at(100, 50)[0], 0);
    EXPECT_LT(half.at(119, 50)[0], 128);
    EXPECT_GT(half.at(120, 50)[0], 127);
    // Lanczos overshoots next to an edge (the negative lobe), which a box or linear filter never does.
    Image step { 12, 1, 3, {} };
    for (std::uint32_t x = 0; x < 12; ++x)
        step.pixels.insert(step.pixels.end(), 3, x < 6 ? 50 : 200);
    auto wide = scale_lanczos3(step, 48, 1);
    std::uint8_t highest = 0, lowest = 255;
    for (std::uint32_t x = 0; x < 48; ++x) {
        highest = std::max(highest, wide.at(x, 0)[0]);
        lowest = std::min(lowest, wide.at(x, 0)[0]);
    }
    EXPECT_GT(highest, 200);
    EXPECT_LT(lowest, 50);
}

TEST(AvatarImage, FormatsByExtension)
{
    TempDir dir;
    auto image = uniform_image(30, 20, { 0, 0, 255 });
    struct Case {
        char const* name;
        char const* type;
    };
    Case const cases[] = { { "a.png", "png" }, { "b.JPG", "jpeg" }, { "c.jpeg", "jpeg" }, { "d.webp", "webp" },
        { "e.tiff", "tiff" }, { "f.tif", "tiff" }, { "g.bmp", "bmp" }, { "h.ico", "ico" } };
    for (auto const& c : cases) {
        save_as(c.type == std::string("ico") ? uniform_image(16, 16, { 0, 0, 255, 255 }) : image, dir / c.name, c.type);
        auto decoded = decode_image_file(dir / c.name);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
        EXPECT_GT(decoded->width, 0u);
        auto const* pixel = decoded->at(decoded->width / 2, decoded->height / 2);
        EXPECT_LT(pixel[0], 16) << c.name;
        EXPECT_GT(pixel[2], 240) << c.name;
    }
    write_text(dir / "i.gif", one_pixel_gif);
    auto gif = decode_image_file(dir / "i.gif");
    ASSERT_TRUE(gif) << gif.error();
    EXPECT_EQ(gif->width, 1u);
    EXPECT_EQ(gif->at(0, 0)[0], 255);
}

TEST(AvatarImage, RefusedInputs)
{
    TempDir dir;
    save_as(uniform_image(8, 8, { 1, 2, 3 }), dir / "real.png", "png");
    fs::copy_file(dir / "real.png", dir / "real.dat");
    fs::copy_file(dir / "real.png", dir / "noext");
    fs::copy_file(dir / "real.png", dir / "wrong.jpg");
    auto bytes = read_text(dir / "real.png");
    write_text(dir / "cut.png", bytes.substr(0, bytes.size() / 2));
    write_text(dir / "noise.png", "this is not a picture at all");
    for (auto const* name : { "real.dat", "noext", "wrong.jpg", "cut.png", "noise.png", "missing.png" }) {
        auto decoded = decode_image_file(dir / name);
        EXPECT_FALSE(decoded) << name;
        if (!decoded) {
            EXPECT_FALSE(decoded.error().empty()) << name;
        }
    }
    // Over the pixel budget: refused from the header alone, before any pixel is allocated.
    write_text(dir / "huge.png", huge_png_header(10'000, 6'000));
    auto huge = decode_image_file(dir / "huge.png");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "图片太大：10000×6000 像素，超过 5000 万像素的上限");
    write_text(dir / "enormous.png", huge_png_header(60'000, 60'000));
    EXPECT_TRUE(decode_image_file(dir / "enormous.png").error().starts_with("图片太大："));
    // Within the budget the same header is not refused for its size (the decoder makes what it can of the data).
    write_text(dir / "small.png", huge_png_header(100, 100));
    auto small = decode_image_file(dir / "small.png");
    EXPECT_TRUE(small || !small.error().starts_with("图片太大"));
    EXPECT_TRUE(decode_image_file(dir / "small.png", 100 * 100 - 1).error().starts_with("图片太大：100×100"));
}

TEST(AvatarCommands, PickStoresTheCentreSquareAsPng)
{
    Fixture f;
    // Left third red, middle blue, right third green: the centre square is all blue after cropping 300 × 100.
    Image wide { 300, 100, 3, {} };
    for (std::uint32_t y = 0; y < 100; ++y) {
        for (std::uint32_t x = 0; x < 300; ++x) {
            std::uint8_t r = x < 100 ? 255 : 0, g = x >= 200 ? 255 : 0, b = (x >= 100 && x < 200) ? 255 : 0;
            wide.pixels.insert(wide.pixels.end(), { r, g, b });
        }
    }
    save_as(wide, f.pictures / "wide.jpeg", "jpeg");
    auto dialog = f.answer(Platform::ScriptedFileDialog::answering(f.pictures / "wide.jpeg"));
    auto answer = f.pick("abc");
    ASSERT_TRUE(answer) << answer.error();
    auto expected = f.avatars() / "abc__e71fa2190541574b.png";
    EXPECT_EQ(*answer, Json(expected.string()));
    ASSERT_EQ(dialog->asked().size(), 1u);
    EXPECT_EQ(dialog->asked()[0].prompt, "选择头像图片");
    EXPECT_TRUE(dialog->asked()[0].images_only);
    EXPECT_TRUE(read_text(expected).starts_with("\x89PNG\r\n\x1a\n"));
    // The user's picture and its folder are the user's alone.
    EXPECT_EQ(fs::status(expected).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(f.avatars()).permissions(), fs::perms::owner_all);
    auto stored = decode_image_file(expected);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width, 240u);
    EXPECT_EQ(stored->height, 240u);
    for (std::uint32_t x : { 5u, 120u, 234u }) {
        auto const* pixel = stored->at(x, 120);
        EXPECT_LT(pixel[0], 24) << x;
        EXPECT_GT(pixel[2], 230) << x;
    }
    EXPECT_EQ(*f.bridge.call("account_avatar_path", Json { { "userId", "abc" } }), Json(expected.string()));

    // A later failing pick leaves the stored avatar whole.
    write_text(f.pictures / "broken.png", "\x89PNG\r\n\x1a\n broken");
    f.answer(Platform::ScriptedFileDialog::answering(f.pictures / "broken.png"));
    auto broken = f.pick("abc");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("这张图片打不开：")) << broken.error();
    EXPECT_EQ(decode_image_file(expected)->width, 240u);

    EXPECT_EQ(*f.bridge.call("account_avatar_clear", Json { { "userId", "abc" } }), Json(nullptr));
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_EQ(*f.bridge.call("account_avatar_path", Json { { "userId", "abc" } }), Json(nullptr));
}

TEST(AvatarCommands, PickAnswers)
{
    Fixture f;
    save_as(uniform_image(1, 1, { 9, 9, 9 }), f.pictures / "dot.png", "png");
    write_text(f.pictures / "huge.png", huge_png_header(20'000, 20'000));
    save_as(uniform_image(4, 4, { 9, 9, 9 }), f.pictures / "dot.unknown", "png");
    struct Case {
        std::optional<Platform::ScriptedFileDialog> dialog;
        std::optional<std::string> error_prefix;
        bool writes;
    };
    std::vector<Case> cases;
    cases.push_back({ Platform::ScriptedFileDialog::cancelled(), std::nullopt, false });
    cases.push_back({ Platform::ScriptedFileDialog::answering(""), std::nullopt, false });
    cases.push_back({ Platform::ScriptedFileDialog::failing("no display"), "打不开系统选择框：no display", false });
    cases.push_back({ std::nullopt, "打不开系统选择框：", false });
    cases.push_back({ Platform::ScriptedFileDialog::answering(f.pictures / "absent.png"), "这张图片打不开：", false });
    cases.push_back({ Platform::ScriptedFileDialog::answering(f.pictures / "dot.unknown"), "这张图片打不开：", false });
    cases.push_back({ Platform::ScriptedFileDialog::answering(f.pictures / "huge.png"),
        "这张图片打不开：图片太大：20000×20000", false });
    cases.push_back({ Platform::ScriptedFileDialog::answering(f.pictures / "dot.png"), std::nullopt, true });
    for (auto& c : cases) {
        fs::remove_all(f.avatars());
        if (c.dialog)
            f.answer(*c.dialog);
        else
            f.no_dialog();
        auto answer = f.pick("");
        auto avatar = f.avatars() / "anon__cbf29ce484222325.png";
        if (c.error_prefix) {
            ASSERT_FALSE(answer);
            EXPECT_TRUE(answer.error().starts_with(*c.error_prefix)) << answer.error();
        } else {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(*answer, c.writes ? Json(avatar.string()) : Json(nullptr));
        }
        // The folder exists even when nothing is stored.
        EXPECT_TRUE(fs::is_directory(f.avatars()));
        EXPECT_EQ(fs::exists(avatar), c.writes);
        if (c.writes) {
            EXPECT_EQ(decode_image_file(avatar)->at(200, 200)[0], 9);
        }
    }
}

TEST(AvatarCommands, PathAndClearCases)
{
    Fixture f;
    auto call = [&](char const* name, char const* id) { return f.bridge.call(name, Json { { "userId", id } }); };
    EXPECT_EQ(*call("account_avatar_path", "nobody"), Json(nullptr));
    EXPECT_EQ(*call("account_avatar_clear", "nobody"), Json(nullptr));
    EXPECT_TRUE(fs::is_directory(f.avatars()));
    // A folder in the avatar's place is no avatar, and cannot be deleted as one.
    fs::create_directories(f.avatars() / avatar_file_name("odd"));
    EXPECT_EQ(*call("account_avatar_path", "odd"), Json(nullptr));
    EXPECT_TRUE(call("account_avatar_clear", "odd").error().starts_with("删除头像失败："));
    // The avatars folder follows the active scope.
    fs::create_directories(f.home.home() / ".local/share/com.brackenfel.quillstrand/accounts");
    set_active_account_id("u7");
    EXPECT_EQ(*call("account_avatar_path", "u7"), Json(nullptr));
    auto in_scope
        = f.home.home() / ".local/share/com.brackenfel.quillstrand/accounts/u7/avatars" / avatar_file_name("u7");
    write_text(in_scope, "png");
    EXPECT_EQ(*call("account_avatar_path", "u7"), Json(in_scope.string()));
    // A place that cannot be a folder.
    auto blocked = f.home.home() / ".local/share/com.brackenfel.quillstrand/accounts/u8";
    fs::create_directories(blocked);
    write_text(blocked / "avatars", "file");
    set_active_account_id("u8");
    EXPECT_TRUE(call("account_avatar_path", "x").error().starts_with("建头像目录失败："));
}
