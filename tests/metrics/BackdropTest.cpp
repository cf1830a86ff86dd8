/*
 * Runs the weather_backdrop command against a temporary home and checks which folder it names and
 * which picture it picks for clear, cloudy and rain. Each test sets up a ScopedHome, then asks
 * through call_backdrop, which goes through the command registry with a path resolver of the
 * test's choosing. That is either the platform's default resolver or PartialResolver, whose
 * switches take base folders away.
 */
#include "lib/TestBridge.h"
#include "metrics/Commands.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// The XDG resolver with some folders the platform cannot name.
class PartialResolver final : public Platform::PathResolver {
public:
    // A switch set to false makes the matching method return its error text; it is read on each
    // call, so a test can flip it between two requests.
    bool documents { true };
    bool pictures { true };
    bool data { true };

    Result<fs::path> app_data_dir() const override { return data ? m_xdg.app_data_dir() : fail("没有数据目录"); }
    Result<fs::path> app_config_dir() const override { return m_xdg.app_config_dir(); }
    Result<fs::path> app_cache_dir() const override { return m_xdg.app_cache_dir(); }
    Result<fs::path> app_log_dir() const override { return m_xdg.app_log_dir(); }
    Result<fs::path> document_dir() const override { return documents ? m_xdg.document_dir() : fail("没有文稿目录"); }
    Result<fs::path> download_dir() const override { return m_xdg.download_dir(); }
    Result<fs::path> picture_dir() const override { return pictures ? m_xdg.picture_dir() : fail("没有图片目录"); }

private:
    Platform::XdgPathResolver m_xdg;
};

// The App and the registry are built anew for each call, so the resolver's state and the files on
// disk are what differ between two answers.
Result<Json> call_backdrop(Platform::PathResolver const& paths)
{
    App app(paths);
    CommandRegistry registry;
    register_metrics_commands(registry);
    return TestBridge(app, registry).call("weather_backdrop");
}

void touch(fs::path const& path)
{
    write_text(path, "x");
}

} // namespace

TEST(Backdrop, FreshFolderIsCreatedEmpty)
{
    ScopedHome home;
    // The documents folder is renamed here, so the expected path also proves that the user's XDG
    // setting is followed.
    write_text(home.home() / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
    auto answer = call_backdrop(Platform::default_path_resolver());
    ASSERT_TRUE(answer) << answer.error();
    auto folder = home.home() / "文档/天气背景";
    // A condition without a picture stays in the answer as null; its key is not dropped.
    EXPECT_EQ(answer->dump(),
        Json({ { "dir", folder.string() }, { "clear", nullptr }, { "cloudy", nullptr }, { "rain", nullptr } }).dump());
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(Backdrop, StemThenExtensionDecides)
{
    ScopedHome home;
    auto folder = home.home() / "Documents/天气背景";
    // This creates a directory with a picture's name, not a file.
    fs::create_directories(folder / "rain.webp");
    // The names compete on purpose: 阴天3.jpg must beat 阴天.PNG, so a digit after the stem is
    // accepted, and Clear.JPEG must beat both clear.png and 晴天.jpg, so letter case does not
    // matter.
    for (auto name :
        { "阴天.PNG", "阴天3.jpg", "Clear.JPEG", "clear.png", "晴天.jpg", "rain", "雨天.avif", "cloudy.gif", ".jpg" })
        touch(folder / name);
    auto answer = call_backdrop(Platform::default_path_resolver());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["cloudy"], (folder / "阴天3.jpg").string());
    EXPECT_EQ((*answer)["clear"], (folder / "Clear.JPEG").string());
    // A folder among the entries counts like a file.
    EXPECT_EQ((*answer)["rain"], (folder / "rain.webp").string());
}

TEST(Backdrop, BaseFolderOrder)
{
    ScopedHome home;
    PartialResolver paths;
    paths.documents = false;
    // The switches add up: documents stays off while pictures and then data go off, which walks
    // the order documents, pictures, data directory.
    EXPECT_EQ((*call_backdrop(paths))["dir"], (home.home() / "Pictures/天气背景").string());
    paths.pictures = false;
    EXPECT_EQ(
        (*call_backdrop(paths))["dir"], (home.home() / ".local/share/com.brackenfel.quillstrand/天气背景").string());
    paths.data = false;
    // With no base left, the message ends with the text of the last folder tried, the data
    // directory.
    EXPECT_EQ(call_backdrop(paths).error(), "找不到可以放背景图的目录：没有数据目录");
    // A file where the folder should be.
    paths.documents = true;
    // Documents becomes a plain file, so no folder can be created beneath it.
    touch(home.home() / "Documents");
    auto blocked = call_backdrop(paths);
    ASSERT_FALSE(blocked);
    // Only the start is compared; the reason after the colon is left open and printed if the check
    // fails.
    EXPECT_TRUE(blocked.error().starts_with("建不了目录 " + (home.home() / "Documents/天气背景").string() + "："))
        << blocked.error();
}
