// The GTK clipboard on a private Xvfb, against xclip as the other application. The test's main thread runs the GTK
// main loop, as the shell's does; the clipboard is used from a worker, as the commands' blocking pool does.
#include "platform/GtkClipboard.h"
#include "shell/ShellTestSupport.h"

#include <future>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

Platform::MainThreadPost main_loop_post()
{
    return [](std::function<void()> work) {
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        return true;
    };
}

// Runs `work` on a worker while this (the main) thread turns the main loop.
template<typename Work>
auto on_worker(Work work)
{
    auto future = std::async(std::launch::async, std::move(work));
    while (future.wait_for(0ms) != std::future_status::ready)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
    return future.get();
}

} // namespace

// First in the program: before any test opens the display.
TEST(ClipboardLive, WithoutADisplayCopyFailsAndReadsAreEmpty)
{
    Platform::GtkTextClipboard clipboard([](std::function<void()> work) {
        work();
        return true;
    });
    auto set = clipboard.set_text("x");
    ASSERT_FALSE(set);
    EXPECT_FALSE(set.error().empty());
    EXPECT_EQ(clipboard.read_text(), "");
    Platform::GtkTextClipboard gone([](std::function<void()>) { return false; });
    EXPECT_FALSE(gone.set_text("x"));
    EXPECT_EQ(gone.read_text(), "");
}

TEST(ClipboardLive, ReadsAndWritesTheClipboardSelection)
{
    VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Platform::GtkTextClipboard clipboard(main_loop_post());

    ASSERT_TRUE(command_output("printf 'from xclip\\r\\nline' | xclip -selection clipboard -i >/dev/null 2>&1"));
    EXPECT_EQ(on_worker([&] { return clipboard.read_text(); }), "from xclip\r\nline");

    auto set = on_worker([&] { return clipboard.set_text("中文 text\n"); });
    ASSERT_TRUE(set) << set.error();
    auto read_back = on_worker([] { return command_output("xclip -selection clipboard -o"); });
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, "中文 text\n");
    EXPECT_EQ(on_worker([&] { return clipboard.read_text(); }), "中文 text\n");
}
