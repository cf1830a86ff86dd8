#include "assets/Store.h"
#include "common/Crypto.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

TEST(AssetStore, KindFromTheLastComponentsExtension)
{
    struct Case {
        char const* name;
        char const* kind;
    };
    Case const cases[] = {
        { "Photo.JPG", "image" },
        { "clip.MP4", "video" },
        { "icon.svgz", "svg" },
        { "font.woff2", "font" },
        { "song.opus", "audio" },
        { "archive.tar.gz", "other" },
        { ".svg", "other" },
        { "README", "other" },
        { "name.", "other" },
        { "a.b/file", "other" },
        { "a.b\\x.png", "image" },
        { "dir/.hidden.PnG", "image" },
        { "x.ÉPS", "other" },
        { "", "other" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(asset_kind_from_extension(c.name), c.kind) << c.name;
}

TEST(AssetStore, KindFoldersAndLibraryRoot)
{
    EXPECT_EQ(asset_kind_folder("image"), ".图片");
    EXPECT_EQ(asset_kind_folder("video"), ".视频");
    EXPECT_EQ(asset_kind_folder("svg"), ".SVG");
    EXPECT_EQ(asset_kind_folder("audio"), ".音频");
    EXPECT_EQ(asset_kind_folder("font"), ".字体");
    for (auto other : { "other", "", "IMAGE", "bogus" })
        EXPECT_EQ(asset_kind_folder(other), ".其他") << other;
    EXPECT_EQ(asset_library_dir("/home/u/文档"), fs::path("/home/u/文档/素材"));

    ScopedHome home;
    EXPECT_EQ(asset_library_root(), home.home() / "Documents" / "素材");
}

TEST(AssetStore, FreeNamesStartAtTwoAndKeepTheExtension)
{
    TempDir dir;
    struct Case {
        std::vector<char const*> taken;
        char const* name;
        char const* expected;
    };
    Case const cases[] = {
        { {}, "a.jpg", "a.jpg" },
        { { "a.jpg" }, "a.jpg", "a (2).jpg" },
        { { "a.jpg", "a (2).jpg" }, "a.jpg", "a (3).jpg" },
        { { "README" }, "README", "README (2)" },
        { { ".env" }, ".env", ".env (2)" },
        { { "x." }, "x.", "x (2)." },
        { { "p.tar.gz" }, "p.tar.gz", "p.tar (2).gz" },
    };
    for (auto const& c : cases) {
        TempDir folder;
        for (auto taken : c.taken)
            write_text(folder / taken, "x");
        EXPECT_EQ(asset_free_file_name(folder.path(), c.name), folder / c.expected) << c.name;
    }

    // A dangling link occupies its name too.
    TempDir linked;
    fs::create_symlink(linked / "nowhere", linked / "a.png");
    EXPECT_EQ(asset_free_file_name(linked.path(), "a.png"), linked / "a (2).png");

    // Every numbered name taken: a UUID is put after the stem.
    write_text(dir / "a.jpg", "");
    for (int n = 2; n <= 9999; ++n)
        write_text(dir / ("a (" + std::to_string(n) + ").jpg"), "");
    auto name = asset_free_file_name(dir.path(), "a.jpg").filename().string();
    EXPECT_EQ(name.size(), std::string("a-").size() + 36 + std::string(".jpg").size()) << name;
    EXPECT_TRUE(name.starts_with("a-") && name.ends_with(".jpg")) << name;
    EXPECT_EQ(name[2 + 14], '4') << name;
}

TEST(AssetStore, PathWithinResolvesBothSides)
{
    TempDir dir;
    fs::create_directories(dir / "a/b/c");
    fs::create_directories(dir / "a/bc");
    fs::create_directory_symlink(dir / "a/b", dir / "link");
    auto base = dir / "a/b";
    EXPECT_TRUE(asset_path_within(base, base));
    EXPECT_TRUE(asset_path_within(base, dir / "a/b/c"));
    EXPECT_TRUE(asset_path_within(base, dir / "link/c"));
    EXPECT_TRUE(asset_path_within(dir / "link", dir / "a/b/c/.."));
    EXPECT_FALSE(asset_path_within(base, dir / "a/bc"));
    EXPECT_FALSE(asset_path_within(base, dir / "a/b/c/../.."));
    EXPECT_FALSE(asset_path_within(base, dir / "a/b/missing"));
    EXPECT_FALSE(asset_path_within(dir / "nowhere", dir / "a"));
}

TEST(AssetStore, Sha256StreamsTheWholeFile)
{
    TempDir dir;
    write_text(dir / "empty", "");
    write_text(dir / "abc", "abc");
    // Three blocks and a bit: the block boundaries must not lose or repeat bytes.
    std::string large(65536 * 3 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 31 % 251);
    write_text(dir / "large", large);
    EXPECT_EQ(
        asset_file_sha256(dir / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(
        asset_file_sha256(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(asset_file_sha256(dir / "large").value(), sha256_hex(large));
    auto missing = asset_file_sha256(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
    EXPECT_EQ(missing.error().to_string().rfind("文件错误：", 0), 0u);
}

TEST(AssetStore, MoveNeverReplacesAndCreatesTheFolder)
{
    TempDir dir;
    write_text(dir / "src", "new");
    write_text(dir / "dst", "old");
    auto refused = asset_move_file(dir / "src", dir / "dst");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), EEXIST);
    EXPECT_EQ(read_text(dir / "dst"), "old");
    EXPECT_EQ(read_text(dir / "src"), "new");

    ASSERT_TRUE(asset_move_file(dir / "src", dir / "deep/er/dst"));
    EXPECT_EQ(read_text(dir / "deep/er/dst"), "new");
    EXPECT_FALSE(fs::exists(dir / "src"));
}

namespace {

// A folder on another device than the temporary folder, or nothing when both share one.
std::optional<fs::path> other_volume(fs::path const& here)
{
    struct stat a {
    }, b {};
    if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        return std::nullopt;
    return fs::path("/dev/shm");
}

struct ShmDir {
    fs::path path;
    ~ShmDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

} // namespace

TEST(AssetStore, MoveAcrossVolumesCopiesAndChecksTheSize)
{
    TempDir dir;
    auto shm = other_volume(dir.path());
    if (!shm)
        GTEST_SKIP() << "the temporary folder and /dev/shm share one device";
    ShmDir target { *shm / ("quill-assets-" + dir.path().filename().string()) };
    std::string content(200000, 'q');
    write_text(dir / "clip.mp4", content);
    ASSERT_TRUE(asset_move_file(dir / "clip.mp4", target.path / "a/clip.mp4"));
    EXPECT_FALSE(fs::exists(dir / "clip.mp4"));
    EXPECT_EQ(read_text(target.path / "a/clip.mp4"), content);

    // A copy cut short (a full disk): the partial destination goes, the source stays.
    write_text(dir / "clip.mp4", content);
    set_asset_copy_limit_for_tests(1000);
    auto cut = asset_move_file(dir / "clip.mp4", target.path / "b/clip.mp4");
    set_asset_copy_limit_for_tests(std::nullopt);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().to_string(),
        "移动「" + (dir / "clip.mp4").string() + "」失败：跨磁盘复制后大小不一致，源文件没有删");
    EXPECT_FALSE(fs::exists(target.path / "b/clip.mp4"));
    EXPECT_EQ(read_text(dir / "clip.mp4"), content);

    // Across volumes the destination is created exclusively as well.
    write_text(target.path / "a/taken.mp4", "mine");
    auto taken = asset_move_file(dir / "clip.mp4", target.path / "a/taken.mp4");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code(), EEXIST);
    EXPECT_EQ(read_text(target.path / "a/taken.mp4"), "mine");
    EXPECT_TRUE(fs::exists(dir / "clip.mp4"));
}
