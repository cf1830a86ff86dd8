#include "AssetFixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
