#include "assets/Scan.h"
#include "AssetFixture.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class AssetScan : public AssetFixture {
protected:
    Json scan(fs::path const& path, std::optional<bool> recursive = std::nullopt)
    {
        Json arguments { { "path", path.string() } };
        if (recursive)
            arguments["recursive"] = *recursive;
        return call("asset_scan_folder", arguments);
    }
};

} // namespace

TEST_F(AssetScan, FlatScanCountsSubfoldersAndSkipsHiddenAndLinks)
{
    auto top = home.home() / "top";
    make_file("top/b.png", "b");
    make_file("top/a.png", "a");
    make_file("top/sub/deep.png", "d");
    make_file("top/.hidden", "h");
    make_file("top/.secret/inside.png", "i");
    make_file("top/.secret/inside2.png", "i");
    fs::create_symlink(top / "a.png", top / "link.png");
    fs::create_directory_symlink(top / "sub", top / "sublink");
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);

    auto flat = scan(top);
    EXPECT_EQ(flat.dump(),
        fmt::format(R"({{"files":[{{"path":"{0}/a.png","depth":0}},{{"path":"{0}/b.png","depth":0}}],)"
                    R"("subfolders":1,"levels":1,"skipped":4}})",
            top.string()));
    auto deep = scan(top, true);
    EXPECT_EQ(deep["files"].size(), 3u);
    EXPECT_EQ(deep["files"][2]["depth"], 1);
    EXPECT_EQ(deep["levels"], 2);
    EXPECT_EQ(deep["skipped"], 4);

    fs::create_directories(home.home() / "empty");
    EXPECT_EQ(scan(home.home() / "empty", true).dump(), R"({"files":[],"subfolders":0,"levels":0,"skipped":0})");
}

TEST_F(AssetScan, DepthLimitByteOrderAndRefusals)
{
    fs::path chain = home.home() / "chain";
    std::string relative = "chain";
    for (int level = 0; level <= 20; ++level) {
        make_file(relative + "/f.png", "x");
        relative += "/d";
    }
    auto report = scan(chain, true);
    EXPECT_EQ(report["files"].size(), 16u);
    EXPECT_EQ(report["files"].back()["depth"], 15);
    EXPECT_EQ(report["levels"], 16);
    EXPECT_EQ(report["skipped"], 1);

    make_file("order/b.png", "");
    make_file("order/B.png", "");
    make_file("order/a/z.png", "");
    auto ordered = scan(home.home() / "order", true)["files"];
    EXPECT_EQ(ordered[0]["path"], (home.home() / "order/B.png").string());
    EXPECT_EQ(ordered[1]["path"], (home.home() / "order/b.png").string());
    EXPECT_EQ(ordered[2]["path"], (home.home() / "order/a/z.png").string());

    // A subfolder that cannot be listed is skipped; an unlisted root fails.
    make_file("locked/inner/x.png", "");
    make_file("locked/y.png", "");
    fs::permissions(home.home() / "locked/inner", fs::perms::none);
    bool privileged = ::geteuid() == 0;
    if (!privileged) {
        auto partial = scan(home.home() / "locked", true);
        EXPECT_EQ(partial["files"].size(), 1u);
        EXPECT_EQ(partial["skipped"], 1);
        auto refused = refusal("asset_scan_folder", { { "path", (home.home() / "locked/inner").string() } });
        EXPECT_EQ(refused.rfind("文件错误：", 0), 0u) << refused;
    }
    fs::permissions(home.home() / "locked/inner", fs::perms::owner_all);

    auto file = make_file("plain.png", "");
    EXPECT_EQ(refusal("asset_scan_folder", { { "path", "~/plain.png" } }), "这不是文件夹：" + file.string());
    EXPECT_EQ(
        refusal("asset_scan_folder", { { "path", "~/none" } }), "找不到这个路径：" + (home.home() / "none").string());
    EXPECT_EQ(refusal("asset_path_kind", { { "path", "none" } }), "找不到这个路径：" + (home.home() / "none").string());
    fs::create_directory_symlink(home.home() / "order", home.home() / "orderlink");
    EXPECT_EQ(call("asset_path_kind", { { "path", "~/orderlink" } }), "dir");
    EXPECT_EQ(call("asset_path_kind", { { "path", "~/plain.png" } }), "file");

    EXPECT_EQ(call("asset_root"), (home.home() / "Documents/素材").string());
}

TEST_F(AssetScan, LinkLoopsAreCountedOnceAndNeverEntered)
{
    auto top = home.home() / "loops";
    make_file("loops/a.png", "a");
    make_file("loops/sub/b.png", "b");
    fs::create_directories(top / "sub/deeper");
    fs::create_directory_symlink("..", top / "sub/up");
    fs::create_directory_symlink(top, top / "sub/deeper/top");
    fs::create_symlink("self", top / "self");
    fs::create_symlink("y", top / "x");
    fs::create_symlink("x", top / "y");

    auto expected = fmt::format(R"({{"files":[{{"path":"{0}/a.png","depth":0}},{{"path":"{0}/sub/b.png","depth":1}}],)"
                                R"("subfolders":1,"levels":2,"skipped":5}})",
        top.string());
    EXPECT_EQ(scan(top, true).dump(), expected);
    // Started through a link into the loop: the resolved folder is walked and named.
    EXPECT_EQ(scan(top / "sub/deeper/top/sub/up", true).dump(), expected);
}

TEST_F(AssetScan, AFolderChangedUnderTheWalkIsSkippedNeverFollowed)
{
    auto outside = home.home() / "outside";
    make_file("outside/secret.png", "s");
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> change;
    };
    Case const cases[] = {
        { "vanished", [](fs::path const& folder) { fs::remove_all(folder); } },
        { "became a link elsewhere",
            [&](fs::path const& folder) {
                fs::remove_all(folder);
                fs::create_directory_symlink(outside, folder);
            } },
        { "became a file",
            [](fs::path const& folder) {
                fs::remove_all(folder);
                write_text(folder, "now a file");
            } },
    };
    for (auto const& c : cases) {
        auto top = home.home() / c.name;
        make_file(fmt::format("{}/a.png", c.name), "");
        make_file(fmt::format("{}/m/inside.png", c.name), "");
        make_file(fmt::format("{}/m/deep/more.png", c.name), "");
        make_file(fmt::format("{}/z/last.png", c.name), "");
        set_asset_scan_hook_for_tests([&](std::string const& folder) {
            if (folder == (top / "m").string())
                c.change(folder);
        });
        auto report = scan(top, true);
        set_asset_scan_hook_for_tests(nullptr);
        EXPECT_EQ(report.dump(),
            fmt::format(R"({{"files":[{{"path":"{0}/a.png","depth":0}},{{"path":"{0}/z/last.png","depth":1}}],)"
                        R"("subfolders":2,"levels":2,"skipped":1}})",
                top.string()))
            << c.name;
    }

    // The scanned folder itself goes while it is being listed: what was found is answered, no failure.
    auto top = home.home() / "going";
    make_file("going/a/x.png", "");
    make_file("going/b/y.png", "");
    bool removed = false;
    set_asset_scan_hook_for_tests([&](std::string const&) {
        if (!removed)
            fs::remove_all(top);
        removed = true;
    });
    auto report = scan(top, true);
    set_asset_scan_hook_for_tests(nullptr);
    EXPECT_EQ(report["files"], Json::array());
    EXPECT_EQ(report["subfolders"], 2);
    EXPECT_EQ(report["skipped"], 2);
}

namespace {

std::size_t open_descriptors()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

void touch(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

} // namespace

TEST_F(AssetScan, ALargeTreeIsListedWholeInOrderWithNoFolderLeftOpen)
{
    // 110 folders two levels deep and 5,011 files: 5,000 at depth 2, one per top folder at depth 1, one at the top.
    // A folder left open per visit would show in the descriptor count.
    auto top = home.home() / "large";
    fs::create_directories(top);
    touch(top / "z.png");
    std::size_t files = 1;
    for (int a = 0; a < 10; ++a) {
        auto first = top / fmt::format("a{:02}", a);
        fs::create_directory(first);
        touch(first / "0.png");
        ++files;
        for (int b = 0; b < 10; ++b) {
            auto leaf = first / fmt::format("b{}", b);
            fs::create_directory(leaf);
            for (int f = 0; f < 50; ++f)
                touch(leaf / fmt::format("f{:02}.png", f));
            files += 50;
        }
    }
    auto before = open_descriptors();
    auto report = scan(top, true);
    EXPECT_EQ(open_descriptors(), before);
    auto const& listed = report["files"];
    ASSERT_EQ(listed.size(), files);
    EXPECT_EQ(report["subfolders"], 10);
    EXPECT_EQ(report["levels"], 3);
    EXPECT_EQ(report["skipped"], 0);
    EXPECT_EQ(listed[0]["path"], (top / "z.png").string());
    EXPECT_EQ(listed[1]["path"], (top / "a00/0.png").string());
    for (std::size_t i = 1; i < listed.size(); ++i) {
        auto previous = std::pair(listed[i - 1]["depth"].get<int>(), listed[i - 1]["path"].get<std::string>());
        auto current = std::pair(listed[i]["depth"].get<int>(), listed[i]["path"].get<std::string>());
        ASSERT_LT(previous, current) << i;
    }
    EXPECT_EQ(listed.back()["path"], (top / "a09/b9/f49.png").string());
}

TEST_F(AssetScan, NamesThatAreNotUtf8AreAnsweredWithTheReplacementCharacter)
{
    auto top = home.home() / "bytes";
    make_file("bytes/good \"quoted\".png", "");
    make_file("bytes/bad\xff\xfe.png", "");
    EXPECT_EQ(scan(top).dump(),
        fmt::format(R"({{"files":[{{"path":"{0}/bad)"
                    "\uFFFD\uFFFD"
                    R"(.png","depth":0}},)"
                    R"({{"path":"{0}/good \"quoted\".png","depth":0}}],"subfolders":0,"levels":1,"skipped":0}})",
            top.string()));
}
