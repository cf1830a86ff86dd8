#include "workbench/files/FileCommands.h"
#include "common/UserPath.h"
#include "docs/Open.h"
#include "platform/FileDialog.h"
#include "platform/Opener.h"
#include "platform/Trash.h"
#include "support/CommandFixture.h"
#include "workbench/Commands.h"
#include "workbench/files/Listing.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// A dialog whose work ends abnormally, as a crash inside the blocking pool would.
class ThrowingDialog final : public Platform::FileDialog {
public:
    Result<std::optional<fs::path>> choose_file(Platform::OpenFileOptions const&) override
    {
        throw std::runtime_error("dialog crashed");
    }
    Result<std::optional<fs::path>> choose_folder(std::string const&) override
    {
        throw std::runtime_error("dialog crashed");
    }
};

class FileCommands : public CommandFixture {
protected:
    FileCommands()
        : CommandFixture({ register_workbench_commands })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        app.manage<Platform::Trash>(trash);
        app.manage<Platform::Opener>(opener);
        app.manage<Platform::FileDialog>(dialog);
        fs::create_directories(work());
    }
    fs::path work() const { return home.home() / "work"; }
    std::string at(std::string const& name) const { return (work() / name).string(); }

    ScopedHome home;
    std::shared_ptr<Platform::RecordingTrash> trash = std::make_shared<Platform::RecordingTrash>();
    std::shared_ptr<Platform::RecordingOpener> opener = std::make_shared<Platform::RecordingOpener>();
    std::shared_ptr<Platform::ScriptedFileDialog> dialog
        = std::make_shared<Platform::ScriptedFileDialog>(Platform::ScriptedFileDialog::answering("/srv/data/"));
};

} // namespace

TEST_F(FileCommands, OperationFamily)
{
    EXPECT_EQ(call("files_mkdir", { { "dir", work().string() }, { "name", "folder" } }), at("folder"));
    EXPECT_EQ(refusal("files_mkdir", { { "dir", work().string() }, { "name", "  " } }), "名字不能为空");
    EXPECT_EQ(call("files_create_text", { { "dir", "~/work" }, { "name", "a.md" } }), at("a.md"));
    EXPECT_EQ(refusal("files_create_text", { { "dir", "~/work" }, { "name", "a.md" } }), "「a.md」已经存在了");
    EXPECT_EQ(
        refusal("files_create_text", { { "dir", at("a.md") }, { "name", "b" } }), "要在这个地方新建，但它不是一个目录");
    EXPECT_EQ(call("files_rename", { { "path", at("a.md") }, { "newName", "b.md" } }), at("b.md"));
    EXPECT_EQ(call("files_copy", { { "src", at("b.md") }, { "destDir", work().string() } }), at("b (2).md"));
    EXPECT_EQ(call("files_move", { { "src", at("b (2).md") }, { "destDir", at("folder") } }),
        (work() / "folder" / "b (2).md").string());
    EXPECT_EQ(refusal("files_move", { { "src", at("folder") }, { "destDir", at("folder") } }),
        "不能把一个文件夹移动到它自己里面");
    EXPECT_EQ(refusal("files_copy", { { "src", work().string() }, { "destDir", at("folder") } }),
        "不能把一个文件夹复制到它自己里面（会无限递归）");
    EXPECT_EQ(call("files_trash", { { "path", at("b.md") } }), Json(nullptr));
    EXPECT_EQ(trash->trashed(), std::vector<fs::path> { work() / "b.md" });
    EXPECT_EQ(refusal("files_trash", { { "path", "~" } }), "不能把家目录或磁盘根目录移到废纸篓");
    EXPECT_EQ(refusal("files_trash", { { "path", at("gone") } }), "这个路径已经不在了");

    // A call without its destination is refused by the dispatcher and touches nothing.
    EXPECT_EQ(refusal("files_move", { { "src", at("b.md") } }),
        "invalid args `destDir` for command `files_move`: command files_move missing required key destDir");
    EXPECT_TRUE(fs::exists(work() / "b.md"));
}

TEST_F(FileCommands, ListingAndPlacesAsJson)
{
    call("files_create_text", { { "dir", "~/work" }, { "name", "visible.txt" } });
    call("files_create_text", { { "dir", "~/work" }, { "name", ".hidden" } });
    auto listing = call("files_list", { { "path", "~/work" } });
    auto real = path_text(fs::canonical(work()));
    EXPECT_EQ(listing["path"], real);
    EXPECT_EQ(listing["parent"], path_text(fs::canonical(home.home())));
    EXPECT_EQ(listing["total"], 2);
    EXPECT_EQ(listing["truncated"], false);
    ASSERT_EQ(listing["entries"].size(), 1u);
    auto entry = listing["entries"][0];
    entry["modified"] = 0;
    EXPECT_EQ(entry.dump(),
        Json::parse(R"({"name":"visible.txt","path":")" + real
            + R"(/visible.txt","isDir":false,"size":0,"modified":0,"hidden":false})")
            .dump());
    EXPECT_EQ(call("files_list", { { "path", "~/work" }, { "hidden", true } })["entries"].size(), 2u);
    EXPECT_EQ(call("files_list", { { "path", "~/work" }, { "hidden", nullptr } })["entries"].size(), 1u);
    EXPECT_EQ(refusal("files_list", { { "path", "~/work/visible.txt" } }), real + "/visible.txt 是一个文件，不是目录");

    EXPECT_EQ(call("files_home"), home.home().string());
    fs::create_directories(work() / "Disk");
    app.manage(std::make_shared<VolumeRoots>(VolumeRoots { { work() } }));
    auto places = call("files_places");
    ASSERT_GE(places.size(), 3u);
    EXPECT_EQ(places[0].dump(), Json({ { "id", "home" }, { "path", home.home().string() }, { "name", "" } }).dump());
    EXPECT_EQ(places[1]["id"], "root");
    EXPECT_EQ(places.back().dump(), Json({ { "id", "volume" }, { "path", at("Disk") }, { "name", "Disk" } }).dump())
        << places.dump();
}

TEST_F(FileCommands, OpenAndReveal)
{
    call("files_create_text", { { "dir", "~/work" }, { "name", "-n" } });
    fs::create_symlink(work() / "-n", work() / "link");
    EXPECT_EQ(call("files_open", { { "path", "~/work/link" } }), Json(nullptr));
    EXPECT_EQ(call("files_open", { { "path", "~/work/-n" }, { "reveal", true } }), Json(nullptr));
    EXPECT_EQ(refusal("files_open", { { "path", "~/work/missing" }, { "reveal", true } }), "路径不存在，无法打开");
    auto real = fs::canonical(work() / "-n").native();
    std::vector<Platform::RecordingOpener::Call> expected { { "open", real }, { "reveal", real } };
    EXPECT_EQ(opener->calls(), expected);

    Platform::RecordingOpener failing("launch failed");
    EXPECT_EQ(reveal_in_finder(failing, at("-n"), false).error().to_string(), "系统没有打开这个路径");
}

TEST_F(FileCommands, TextAndPicker)
{
    call("files_create_text", { { "dir", "~/work" }, { "name", "t.txt" } });
    auto view = call("files_read_text", { { "path", "~/work/t.txt" } });
    EXPECT_EQ(view["text"], "");
    std::vector<std::string> keys;
    for (auto const& [key, value] : view.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "text", "truncated", "bytes", "modified" }));
    auto saved = call("files_write_text",
        { { "path", "~/work/t.txt" }, { "text", "你好" }, { "expectedModified", view["modified"] } });
    EXPECT_EQ(saved["bytes"], 6);
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_EQ(refusal("files_write_text", { { "path", "~/work/t.txt" }, { "text", "x" }, { "expectedModified", -1 } }),
        "这个文件在别处被改过了。重新打开一次再保存，别让这次保存覆盖掉别人的改动");
    EXPECT_EQ(call("files_read_text", { { "path", "~/work/t.txt" } })["text"], "你好");

    EXPECT_EQ(call("files_pick_folder", { { "mode", "copy" }, { "lang", "en" } }), "/srv/data");
    EXPECT_EQ(dialog->folder_prompts(), std::vector<std::string> { "Copy to which folder?" });
}

TEST(FileCommandsAbnormalEnd, PrefixesTheRuntimeText)
{
    App app;
    CommandRegistry registry;
    register_file_commands(registry);
    app.manage<Platform::FileDialog>(std::make_shared<ThrowingDialog>());
    TestBridge bridge(app, registry);
    auto answer = bridge.call("files_pick_folder", Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "打开选择框失败：任务异常结束");
}

TEST(FileCommandsRegistry, ThirteenCommandsOfTheirKinds)
{
    CommandRegistry registry;
    register_file_commands(registry);
    std::vector<std::pair<std::string, CommandKind>> listed;
    for (auto [name, kind] : registry.list())
        listed.emplace_back(std::string(name), kind);
    std::vector<std::pair<std::string, CommandKind>> expected {
        { "files_copy", CommandKind::Async },
        { "files_create_text", CommandKind::Async },
        { "files_home", CommandKind::Sync },
        { "files_list", CommandKind::Async },
        { "files_mkdir", CommandKind::Async },
        { "files_move", CommandKind::Async },
        { "files_open", CommandKind::Async },
        { "files_pick_folder", CommandKind::Async },
        { "files_places", CommandKind::Async },
        { "files_read_text", CommandKind::Async },
        { "files_rename", CommandKind::Async },
        { "files_trash", CommandKind::Async },
        { "files_write_text", CommandKind::Async },
    };
    expected[8].second = CommandKind::Sync;
    EXPECT_EQ(listed, expected);
}
