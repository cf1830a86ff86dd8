// The pet window, its bubble, menu and commands on the headless shell.
#include "pet/Pet.h"
#include "common/UiLanguage.h"
#include "lib/HangWatchdog.h"
#include "lib/ShellContext.h"
#include "lib/ShellGlue.h"
#include "lib/States.h"
#include "lib/Trace.h"
#include "pet/Commands.h"
#include "platform/HeadlessShell.h"
#include "shell/ShellTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

Platform::MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, bool primary)
{
    Platform::MonitorInfo info;
    info.position = { x, y };
    info.size = { width, height };
    info.primary = primary;
    return info;
}

class Pet : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_ui_english(false);
        app.manage(std::make_shared<PetState>());
        register_pet_commands(registry);
        app.set_window_definitions({ main_window_definition() });
        ShellRouting routing;
        routing.window_events = window_events_of({ pet_feature() });
        attach_shell(app, shell, registry, std::move(routing));
        shell.set_monitors({ monitor(0, 0, 2560, 1600, true) });
        shell.run_on_main([&] { ASSERT_TRUE(shell.create_window(main_window_definition())); });
    }

    // A command as the main window's page calls it: (ok, answer or error text).
    std::pair<bool, std::string> call(std::string name, Json arguments = Json::object())
    {
        return shell.call_from_page("main", std::move(name), arguments.dump()).get();
    }

    std::filesystem::path position_file() const { return *app.paths().app_data_dir() / "pet-window.json"; }
    void save_position(std::string const& text)
    {
        std::filesystem::create_directories(position_file().parent_path());
        write_text(position_file(), text);
    }
    std::optional<Platform::PhysicalPosition> pet_position() const
    {
        auto window = shell.window(PET_LABEL);
        if (!window)
            return std::nullopt;
        return window->position;
    }
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (auto const& each : shell.emitted())
            out.push_back(each.event);
        return out;
    }
    std::string trace_text() { return read_text(*trace_log_path(app.paths())); }

    ScopedHome home;
    App app;
    CommandRegistry registry;
    Platform::HeadlessShell shell;
};

} // namespace

TEST_F(Pet, PlacedAtTheSavedPositionOnlyWhileItStillMeetsADisplay)
{
    struct Case {
        std::optional<std::string> file;
        Platform::PhysicalPosition expected;
    };
    Case const cases[] = {
        { std::nullopt, { 2284, 1284 } },
        { "[100, 200]", { 100, 200 } },
        { R"({"y":200,"x":100})", { 100, 200 } },
        { R"({"x":100})", { 2284, 1284 } },
        { R"({"x":"a","y":2})", { 2284, 1284 } },
        { R"({"x":5000,"y":5000})", { 2284, 1284 } },
        { R"({"x":2540,"y":100})", { 2284, 1284 } },
        { std::string(100000, '['), { 2284, 1284 } },
    };
    for (auto const& each : cases) {
        std::filesystem::remove(position_file());
        if (each.file)
            save_position(*each.file);
        EXPECT_EQ(call("pet_show"), std::pair(true, std::string("true")));
        auto position = pet_position();
        ASSERT_TRUE(position);
        EXPECT_EQ(position->x, each.expected.x) << each.file.value_or("(none)").substr(0, 40);
        EXPECT_EQ(position->y, each.expected.y) << each.file.value_or("(none)").substr(0, 40);
        EXPECT_EQ(call("pet_hide"), std::pair(true, std::string("null")));
    }
}

TEST_F(Pet, ShowBuildsAStickyAboveWindowAndAnnouncesIt)
{
    EXPECT_EQ(call("pet_visible"), std::pair(true, std::string("false")));
    EXPECT_EQ(call("pet_show"), std::pair(true, std::string("true")));
    auto window = shell.window(PET_LABEL);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(window->definition.title, "桌面宠物");
    EXPECT_EQ(window->definition.url, "pet.html");
    EXPECT_TRUE(window->definition.always_on_top);
    EXPECT_TRUE(window->definition.transparent);
    EXPECT_FALSE(window->definition.decorations);
    EXPECT_FALSE(window->definition.resizable);
    auto operations = shell.operations();
    EXPECT_NE(std::find(operations.begin(), operations.end(), "stick pet"), operations.end());
    EXPECT_EQ(call("pet_visible"), std::pair(true, std::string("true")));
    EXPECT_EQ(events(), std::vector<std::string> { "pet:shown" });
    EXPECT_NE(trace_text().find("宠物窗已显示，广播 pet:shown"), std::string::npos);

    // Showing again keeps the one window.
    shell.run_on_main([&] { ASSERT_TRUE(shell.hide(PET_LABEL)); });
    EXPECT_EQ(call("pet_show"), std::pair(true, std::string("true")));
    EXPECT_TRUE(shell.window(PET_LABEL)->visible);

    set_ui_english(true);
    EXPECT_EQ(call("pet_hide"), std::pair(true, std::string("null")));
    EXPECT_EQ(call("pet_show"), std::pair(true, std::string("true")));
    EXPECT_EQ(shell.window(PET_LABEL)->definition.title, "Desktop Pet");
    set_ui_english(false);
}

TEST_F(Pet, ToggleTwiceShowsThenDestroys)
{
    EXPECT_EQ(call("pet_toggle"), std::pair(true, std::string("true")));
    EXPECT_EQ(call("pet_toggle"), std::pair(true, std::string("false")));
    EXPECT_FALSE(shell.has_window(PET_LABEL));
    EXPECT_EQ(events(), (std::vector<std::string> { "pet:shown", "pet:hidden" }));
}

TEST_F(Pet, AFailedBuildIsTheShellsTextAndToggleReportsFalse)
{
    shell.fail_window_creation("no more windows");
    EXPECT_EQ(call("pet_show"), std::pair(false, std::string("no more windows")));
    EXPECT_EQ(call("pet_toggle"), std::pair(true, std::string("false")));
    EXPECT_EQ(call("pet_chat_toggle"), std::pair(false, std::string("no more windows")));
    EXPECT_TRUE(events().empty());
}

TEST_F(Pet, ConcurrentShowsBuildOneWindow)
{
    std::vector<std::future<std::pair<bool, std::string>>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(shell.call_from_page("main", "pet_show", "{}"));
    for (auto& each : calls)
        EXPECT_EQ(each.get(), std::pair(true, std::string("true")));
    auto operations = shell.operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "create pet"), 1);
}

TEST_F(Pet, MovesAreSavedAtMostOncePerThrottlePeriodWithoutATrailingWrite)
{
    ASSERT_EQ(call("pet_show").first, true);
    // Placing the new pet was its first move and saved at once; this drag begins well after it.
    auto start = std::chrono::steady_clock::now() + 1s;
    struct Step {
        std::chrono::milliseconds at;
        ScreenPoint position;
        char const* saved;
    };
    Step const steps[] = {
        { 0ms, { 10, 20 }, R"({"x":10,"y":20})" },
        { 100ms, { 11, 21 }, R"({"x":10,"y":20})" },
        { 249ms, { 12, 22 }, R"({"x":10,"y":20})" },
        { 250ms, { 13, 23 }, R"({"x":13,"y":23})" },
        { 400ms, { 14, 24 }, R"({"x":13,"y":23})" },
    };
    for (auto const& step : steps) {
        shell.run_on_main([&] { pet_window_moved(app, step.position, start + step.at); });
        EXPECT_EQ(read_text(position_file()), step.saved) << step.at.count();
    }
}

TEST_F(Pet, TheMoveEventOfThePetReachesTheHandlerAndTheBubbleFollows)
{
    ASSERT_EQ(call("pet_chat_toggle"), std::pair(true, std::string("true")));
    {
        auto state = app.state<PetState>();
        std::lock_guard lock(state->save_lock);
        state->last_position_save.reset();
    }
    shell.run_on_main([&] { ASSERT_TRUE(shell.set_position(PET_LABEL, { 1000, 600 })); });
    EXPECT_EQ(read_text(position_file()), R"({"x":1000,"y":600})");
    auto bubble = shell.window(BUBBLE_LABEL);
    ASSERT_TRUE(bubble);
    EXPECT_EQ(bubble->position.x, 1250);
    EXPECT_EQ(bubble->position.y, 600);
    auto state = app.state<PetState>();
    std::lock_guard lock(state->bubble_lock);
    EXPECT_EQ(state->bubble_position, (std::pair<std::int32_t, std::int32_t> { 1250, 600 }));
}

TEST_F(Pet, BubbleToggleBuildsThePetFirstThenClosesAndFollowsTheOwner)
{
    EXPECT_EQ(call("pet_chat_toggle"), std::pair(true, std::string("true")));
    EXPECT_EQ(events(), std::vector<std::string> { "pet:shown" });
    auto bubble = shell.window(BUBBLE_LABEL);
    ASSERT_TRUE(bubble);
    EXPECT_TRUE(bubble->visible);
    EXPECT_EQ(bubble->definition.title, "AI 助手");
    EXPECT_EQ(bubble->definition.url, "pet-chat.html");
    // The pet sits at (2284, 1284): no room on the right, so the bubble goes left and is lifted onto the display.
    EXPECT_EQ(bubble->position.x, 2284 - 370);
    EXPECT_EQ(bubble->position.y, 1600 - 440);
    EXPECT_TRUE(lines_in_order(trace_text(),
        { "[chat] toggle 进入", "[chat] 归宠物 → 准备建气泡", "[chat] 宠物窗口不在，先 show 宠物",
            "[chat] 宠物窗口已就绪", "[chat] 进入 toggle", "[chat] 位置已算出", "[chat] 开始 build 气泡窗",
            "[chat] build 完成", "[chat] show 完成" }));

    EXPECT_EQ(call("pet_chat_toggle"), std::pair(true, std::string("false")));
    EXPECT_FALSE(shell.has_window(BUBBLE_LABEL));

    EXPECT_EQ(call("pet_chat_toggle"), std::pair(true, std::string("true")));
    shell.run_on_main([&] { ASSERT_TRUE(shell.minimise("main")); });
    EXPECT_EQ(call("pet_set_chat_owner", { { "main", true } }), std::pair(true, std::string("null")));
    EXPECT_FALSE(shell.has_window(BUBBLE_LABEL));
    EXPECT_EQ(call("pet_chat_toggle"), std::pair(true, std::string("false")));
    EXPECT_FALSE(shell.has_window(BUBBLE_LABEL));
    EXPECT_FALSE(shell.window("main")->minimised);
    EXPECT_NE(trace_text().find("[chat] 归主窗口 → 调 show_main\n"), std::string::npos);

    EXPECT_EQ(call("pet_set_chat_owner", { { "main", false } }), std::pair(true, std::string("null")));
    EXPECT_EQ(call("pet_chat_toggle"), std::pair(true, std::string("true")));
    EXPECT_EQ(call("pet_chat_close"), std::pair(true, std::string("null")));
    EXPECT_FALSE(shell.has_window(BUBBLE_LABEL));
}

TEST_F(Pet, HideClosesTheBubbleToo)
{
    ASSERT_EQ(call("pet_chat_toggle").first, true);
    EXPECT_EQ(call("pet_hide"), std::pair(true, std::string("null")));
    EXPECT_FALSE(shell.has_window(PET_LABEL));
    EXPECT_FALSE(shell.has_window(BUBBLE_LABEL));
    EXPECT_EQ(events(), (std::vector<std::string> { "pet:shown", "pet:hidden" }));
}

TEST_F(Pet, PreviewPlaysOnlyKnownStatesOnAVisiblePet)
{
    EXPECT_EQ(call("pet_preview", { { "state", "idle" } }), std::pair(false, std::string("宠物没在桌面上")));
    ASSERT_EQ(call("pet_show").first, true);
    EXPECT_EQ(call("pet_preview", { { "state", "walk" } }), std::pair(false, std::string("没有这个动作：walk")));
    EXPECT_EQ(call("pet_preview", { { "state", "Idle" } }), std::pair(false, std::string("没有这个动作：Idle")));
    for (auto state : { "idle", "drag", "thinking" })
        EXPECT_EQ(call("pet_preview", { { "state", state } }), std::pair(true, std::string("null")));
    auto emitted = shell.emitted();
    ASSERT_EQ(emitted.size(), 4u);
    EXPECT_EQ(emitted[3].label, std::optional<std::string>("pet"));
    EXPECT_EQ(emitted[3].event, "pet:preview");
    EXPECT_EQ(emitted[3].payload, "\"thinking\"");
    shell.run_on_main([&] { ASSERT_TRUE(shell.hide(PET_LABEL)); });
    EXPECT_EQ(call("pet_preview", { { "state", "idle" } }), std::pair(false, std::string("宠物没在桌面上")));
}

TEST_F(Pet, ContextMenuAndItsThreeChoices)
{
    EXPECT_EQ(call("pet_context_menu"), std::pair(false, std::string("宠物窗口不在")));
    ASSERT_EQ(call("pet_show").first, true);
    EXPECT_EQ(call("pet_context_menu"), std::pair(true, std::string("null")));
    auto menu = shell.popped_menu();
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].id, "pet:menu:chat");
    EXPECT_EQ(menu[0].label, "打开 AI 助手");
    EXPECT_EQ(menu[1].label, "隐藏桌宠");
    EXPECT_EQ(menu[2].label, "桌宠设置…");
    set_ui_english(true);
    EXPECT_EQ(call("pet_context_menu"), std::pair(true, std::string("null")));
    menu = shell.popped_menu();
    EXPECT_EQ(menu[0].label, "Open AI Assistant");
    EXPECT_EQ(menu[1].label, "Hide Pet");
    EXPECT_EQ(menu[2].label, "Pet Settings…");
    set_ui_english(false);

    shell.run_on_main([&] { ASSERT_TRUE(shell.minimise("main")); });
    shell.run_on_main([&] { shell.choose_menu_item("pet:menu:settings"); });
    EXPECT_FALSE(shell.window("main")->minimised);
    auto emitted = shell.emitted();
    EXPECT_EQ(emitted.back().event, "pet:open-agent");
    EXPECT_EQ(emitted.back().payload, R"({"threadId":null})");

    shell.run_on_main([&] { shell.choose_menu_item("pet:menu:chat"); });
    EXPECT_TRUE(shell.has_window(BUBBLE_LABEL));
    shell.run_on_main([&] { shell.choose_menu_item("pet:menu:unknown"); });
    auto before = shell.emitted().size();
    shell.run_on_main([&] { shell.choose_menu_item("pet:menu:hide"); });
    EXPECT_FALSE(shell.has_window(PET_LABEL));
    EXPECT_FALSE(shell.has_window(BUBBLE_LABEL));
    emitted = shell.emitted();
    ASSERT_EQ(emitted.size(), before + 1);
    EXPECT_EQ(emitted.back().event, "pet:hidden");
}

TEST_F(Pet, OpenAgentCarriesTheThreadAsData)
{
    EXPECT_EQ(call("pet_open_agent", { { "threadId", "t-1\"</script>" } }), std::pair(true, std::string("null")));
    EXPECT_EQ(call("pet_open_agent"), std::pair(true, std::string("null")));
    auto emitted = shell.emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].payload, R"({"threadId":"t-1\"</script>"})");
    EXPECT_EQ(emitted[1].payload, R"({"threadId":null})");
    EXPECT_EQ(call("pet_open_agent", { { "threadId", 3 } }).first, false);
}

TEST_F(Pet, SelfCheckWritesWhatItFound)
{
    pet_self_check(app, 1ms);
    ASSERT_EQ(call("pet_show").first, true);
    pet_self_check(app, 1ms);
    auto text = trace_text();
    EXPECT_NE(text.find("启动自检：宠物窗 webview=false window=false visible=false"), std::string::npos) << text;
    EXPECT_NE(text.find("启动自检：宠物窗 webview=true window=true visible=true"), std::string::npos) << text;
}
