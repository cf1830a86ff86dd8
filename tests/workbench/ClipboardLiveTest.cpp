// The GTK clipboard on a private Xvfb, against xclip as the other application. The test's main thread runs the GTK
// main loop, as the shell's does; the clipboard is used from a worker, as the commands' blocking pool does.
#include "common/Files.h"
#include "lib/TestBridge.h"
#include "platform/GtkClipboard.h"
#include "shell/ShellTestSupport.h"
#include "support/CommandFixture.h"
#include "workbench/Commands.h"
#include "workbench/clip/ClipHistory.h"

#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Runs `work` on a worker while this (the main) thread turns the main loop.
template<typename Work>
auto on_worker(Work work)
{
    auto future = std::async(std::launch::async, std::move(work));
    while (future.wait_for(0ms) != std::future_status::ready)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
    return future.get();
}

// Puts text on the clipboard with xclip (`printf_text` as printf takes it) and waits until the clipboard holds
// `expected`: xclip takes the selection from a background process of its own, after the command has returned.
bool xclip_put(std::string const& printf_text, std::string const& expected)
{
    if (!command_output("printf '" + printf_text + "' | xclip -selection clipboard -i >/dev/null 2>&1"))
        return false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (command_output("xclip -selection clipboard -o 2>/dev/null") != expected) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits for a command's answer while this thread turns the main loop.
Answer answer_of(std::future<Answer> future)
{
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (future.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
    if (future.wait_for(0ms) != std::future_status::ready)
        return Answer { false, "no answer in time" };
    return future.get();
}

// The application's side of the exit check, run in a process of its own (this program started again with
// QUILL_CLIP_EXIT_CHILD set): copies a text through the command, runs the workbench's exit hook when the mode is
// "keep", and ends. Exit status 0 when the copy succeeded.
int run_exit_child(std::string const& mode)
{
    if (!gtk_init_check(nullptr, nullptr))
        return 2;
    App app;
    app.manage<Platform::Clipboard>(
        std::make_shared<Platform::GtkTextClipboard>(Platform::default_main_context_post()));
    CommandRegistry registry;
    register_clip_commands(registry);
    TestBridge bridge { app, registry };
    auto text = std::getenv("QUILL_CLIP_EXIT_TEXT");
    auto copied = answer_of(bridge.start("clipboard_copy_text", Json { { "text", text ? text : "" } }.dump()));
    if (!copied.ok)
        return 3;
    if (mode == "keep")
        workbench_feature().on_exit(app);
    return 0;
}

// Before main: the child mode never reaches the test runner.
[[maybe_unused]] int const exit_child = [] {
    if (auto const* mode = std::getenv("QUILL_CLIP_EXIT_CHILD"))
        ::_exit(run_exit_child(mode));
    return 0;
}();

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
    Platform::GtkTextClipboard clipboard(Platform::default_main_context_post());

    ASSERT_TRUE(xclip_put("from xclip\\r\\nline", "from xclip\r\nline"));
    EXPECT_EQ(on_worker([&] { return clipboard.read_text(); }), "from xclip\r\nline");

    auto set = on_worker([&] { return clipboard.set_text("中文 text\n"); });
    ASSERT_TRUE(set) << set.error();
    auto read_back = on_worker([] { return command_output("xclip -selection clipboard -o"); });
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, "中文 text\n");
    EXPECT_EQ(on_worker([&] { return clipboard.read_text(); }), "中文 text\n");
}

// clip_poll through the command, with recording on, reads what another application put on the clipboard.
class ClipboardCommandLive : public CommandFixture {
protected:
    ClipboardCommandLive()
        : CommandFixture({ register_workbench_commands })
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(display.ready());
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        CommandFixture::SetUp();
        app.manage<Platform::Clipboard>(
            std::make_shared<Platform::GtkTextClipboard>(Platform::default_main_context_post()));
    }
    Json poll()
    {
        auto answer = answer_of(bridge.start("clip_poll", "{}"));
        EXPECT_TRUE(answer.ok) << answer.body;
        return parse_json_strict(answer.body).value_or(Json());
    }
    VirtualDisplay display;
};

TEST_F(ClipboardCommandLive, PollRecordsTheTextXclipSet)
{
    EXPECT_FALSE(poll()["changed"]);
    call("clip_set_enabled", { { "enabled", true } });
    ASSERT_TRUE(xclip_put("  first\\r\\n\\r\\n\\r\\nsecond  ", "  first\r\n\r\n\r\nsecond  "));
    auto first = poll();
    EXPECT_TRUE(first["changed"]);
    ASSERT_EQ(first["items"].size(), 1u);
    EXPECT_EQ(first["items"][0]["body"], "first\n\nsecond");
    EXPECT_FALSE(poll()["changed"]);

    ASSERT_TRUE(xclip_put("中文", "中文"));
    auto second = poll();
    EXPECT_TRUE(second["changed"]);
    ASSERT_EQ(second["items"].size(), 2u);
    EXPECT_EQ(second["items"][0]["body"], "中文");

    // What the application copies itself is recorded by the next poll too.
    auto copied = answer_of(bridge.start("clipboard_copy_text", R"({"text":"from the app"})"));
    ASSERT_TRUE(copied.ok) << copied.body;
    EXPECT_EQ(poll()["items"][0]["body"], "from the app");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clip_item"), 3);
}

// Another program's text of 24 MiB: the poll reads it off the main thread and only as far as it keeps. The main loop
// is never turned while the command runs, so an answer with the text shows that the main loop took no part.
TEST_F(ClipboardCommandLive, AHugeTextIsReadWithoutTheMainLoop)
{
    call("clip_set_enabled", { { "enabled", true } });
    auto file = dir / "huge.txt";
    write_text(file, "head " + std::string(24 << 20, 'x'));
    ASSERT_TRUE(command_output(fmt::format("xclip -selection clipboard -i < '{}' >/dev/null 2>&1", file.string())));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (command_output("xclip -selection clipboard -o 2>/dev/null | head -c 5") != "head ") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip did not take the clipboard";
        std::this_thread::sleep_for(20ms);
    }
    auto future = bridge.start("clip_poll", "{}");
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    auto answer = future.get();
    ASSERT_TRUE(answer.ok) << answer.body;
    auto polled = parse_json_strict(answer.body).value_or(Json());
    EXPECT_TRUE(polled["changed"]);
    ASSERT_EQ(polled["items"].size(), 1u);
    EXPECT_EQ(polled["items"][0]["body"], "head " + std::string(CLIP_MAX_CHARS - 5, 'x') + "…");
}

// An owner that offers its text only as STRING (Latin-1) or as text/plain;charset=utf-8 is read off the main thread
// too: the main loop is never turned while the command runs, as above. xclip answers every target, so a small Python
// owner (tests/workbench/data/one_target_owner.py) refuses all but one.
TEST_F(ClipboardCommandLive, AnOwnerOfOneOtherTextTargetIsReadWithoutTheMainLoop)
{
    call("clip_set_enabled", { { "enabled", true } });
    struct Case {
        char const* target;
        std::string head;
        std::string expected_head;
    };
    for (auto const& test : { Case { "STRING", "caf\xe9 latin ", "café latin " },
             Case { "text/plain;charset=utf-8", "中文 plain ", "中文 plain " } }) {
        SCOPED_TRACE(test.target);
        auto file = dir / "owned.txt";
        write_text(file, test.head + std::string(200 << 10, 'x'));
        Child owner;
        ASSERT_TRUE(owner.start({ "/usr/bin/python3",
            std::string(QUILL_SOURCE_DIR) + "/tests/workbench/data/one_target_owner.py", test.target, file.string() }));
        ASSERT_TRUE(owner.wait_for("owner ready", PATIENCE)) << owner.output();
        auto future = bridge.start("clip_poll", "{}");
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
        auto answer = future.get();
        ASSERT_TRUE(answer.ok) << answer.body;
        auto polled = parse_json_strict(answer.body).value_or(Json());
        EXPECT_TRUE(polled["changed"]) << answer.body.substr(0, 300);
        ASSERT_FALSE(polled["items"].empty());
        auto const& body = polled["items"][0]["body"].get_ref<std::string const&>();
        EXPECT_TRUE(body.starts_with(test.expected_head + "xxx")) << body.substr(0, 40);
        EXPECT_TRUE(body.ends_with("x…")) << "cut to what is kept";
    }
}

// On X11 a clipboard's content belongs to the application that set it and is gone when that application ends,
// unless a clipboard manager took it over at exit. The application is a child process; a small clipboard manager
// (tests/workbench/data/clipboard_manager.py) plays the desktop's.
TEST(ClipboardLive, CopiedTextOutlivesTheApplicationThroughTheClipboardManager)
{
    VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    auto run_child = [](std::string const& mode, std::string const& text) {
        Child child;
        std::vector<char> self(4096);
        auto length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
        EXPECT_GT(length, 0);
        if (!child.start({ std::string(self.data(), std::size_t(std::max<ssize_t>(length, 0))) },
                { { "QUILL_CLIP_EXIT_CHILD", mode }, { "QUILL_CLIP_EXIT_TEXT", text } }))
            return std::optional<int> {};
        return child.wait_exit(60s);
    };
    // An owner that ended while asked would leave xclip waiting for ever.
    auto clipboard_now = [] { return command_output("timeout 10 xclip -selection clipboard -o 2>/dev/null"); };

    // Without a manager the exit hook has nobody to hand the text to and does not wait for one.
    EXPECT_EQ(run_child("keep", "nobody keeps this"), 0);
    EXPECT_FALSE(clipboard_now().has_value());

    Child manager;
    ASSERT_TRUE(manager.start(
        { "/usr/bin/python3", std::string(QUILL_SOURCE_DIR) + "/tests/workbench/data/clipboard_manager.py" }));
    ASSERT_TRUE(manager.wait_for("manager ready", PATIENCE)) << manager.output();

    // Without the hook the text leaves with the application, manager or not.
    EXPECT_EQ(run_child("drop", "gone with the app"), 0);
    EXPECT_FALSE(clipboard_now().has_value());

    EXPECT_EQ(run_child("keep", "中文 text\n"), 0);
    ASSERT_TRUE(manager.wait_for("stored 12", PATIENCE)) << manager.output();
    EXPECT_EQ(clipboard_now(), "中文 text\n");
}
