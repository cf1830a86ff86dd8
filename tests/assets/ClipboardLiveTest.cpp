// The file list on the GTK clipboard under a private Xvfb, read back by xclip as another application would. The
// test's main thread turns the GTK main loop, as the shell's does; the command sets the clipboard from the pool.

#include "AssetFixture.h"
#include "platform/GtkClipboard.h"
#include "shell/ShellTestSupport.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Waits for `future` while this thread turns the main loop.
template<typename T>
std::optional<T> pumped(std::future<T> future)
{
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (future.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
    if (future.wait_for(0ms) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

class AssetClipboardLive : public AssetFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(shared_display().ready()) << "Xvfb did not start";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open the private display";
        AssetFixture::SetUp();
        app.manage<Platform::Clipboard>(
            std::make_shared<Platform::GtkTextClipboard>(Platform::default_main_context_post()));
    }
    Answer copy(std::vector<std::int64_t> const& ids)
    {
        auto answer = pumped(bridge.start("asset_copy_to_clipboard", Json { { "ids", ids } }.dump()));
        return answer.value_or(Answer { false, "no answer in time" });
    }
    // What xclip reads for a target, while this thread serves the selection.
    std::string read_back(std::string const& target)
    {
        auto output = pumped(std::async(std::launch::async,
            [target] { return command_output("xclip -o -selection clipboard -t " + target + " 2>/dev/null"); }));
        return output && *output ? **output : std::string("(xclip failed)");
    }
    static std::string uri(fs::path const& path)
    {
        gchar* text = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string copy = text ? text : "";
        g_free(text);
        return copy;
    }
};

} // namespace

TEST_F(AssetClipboardLive, TheFileListAndItsTextReachOtherApplications)
{
    std::vector<std::int64_t> ids;
    std::vector<fs::path> paths;
    for (int i = 0; i < 250; ++i) {
        paths.push_back(make_file(fmt::format("clip/图 {:03}.png", i), "x"));
        ids.push_back(add_row("image", paths.back().string(), 1));
    }
    auto answer = copy(ids);
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, "200");
    std::string uri_list;
    std::string text;
    for (int i = 0; i < 200; ++i) {
        uri_list += uri(paths[i]) + "\r\n";
        text += (i ? "\n" : "") + paths[i].string();
    }
    EXPECT_EQ(read_back("text/uri-list"), uri_list);
    EXPECT_EQ(read_back("UTF8_STRING"), text);
    auto gnome = read_back("x-special/gnome-copied-files");
    EXPECT_TRUE(gnome.starts_with("copy\n" + uri(paths[0]) + "\n")) << gnome.substr(0, 200);

    // One missing of three: two files.
    fs::remove(paths[1]);
    answer = copy({ ids[0], ids[1], ids[2] });
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, "2");
    EXPECT_EQ(read_back("text/uri-list"), uri(paths[0]) + "\r\n" + uri(paths[2]) + "\r\n");
    EXPECT_EQ(read_back("UTF8_STRING"), paths[0].string() + "\n" + paths[2].string());

    // An unknown id leaves the clipboard as it was.
    answer = copy({ ids[3], 987654 });
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("素材不存在（id=987654）"), std::string::npos) << answer.body;
    EXPECT_EQ(read_back("UTF8_STRING"), paths[0].string() + "\n" + paths[2].string());
}
