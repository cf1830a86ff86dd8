// The shell's core without a display: start-up steps, the boot reveal, run events, the bridge glue, the bridge
// gate, the embedded interface and the single-instance guard.
#include "app/CommandModules.h"
#include "lib/AppSetup.h"
#include "lib/MainWindowBoot.h"
#include "lib/RunApp.h"
#include "lib/RunEvents.h"
#include "lib/ShellCommands.h"
#include "lib/ShellGlue.h"
#include "lib/States.h"
#include "lib/TestBridge.h"
#include "lib/Trace.h"
#include "platform/Assets.h"
#include "platform/Bridge.h"
#include "platform/GtkDialogs.h"
#include "platform/HeadlessShell.h"
#include "platform/InstanceGuard.h"
#include "shell/ShellTestSupport.h"
#include "storage/DbError.h"
#include "storage/MailState.h"
#include "support/TestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Wires an App, its command registry and a display-free shell together the way the running program
// needs them: states first, then commands, then window definitions, and the shell attached last. A
// test creates its own window, because several of them need the main window missing, already
// visible or closed.
class HeadlessApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reveal flag lives outside the fixture and outlasts a single test. Without this
        // reset, a reveal in one test would make the next test's first request look like a repeat.
        reset_main_revealed();
        register_managed_states(app, ProbeEnvironment {});
        register_feature_commands(registry, application_features());
        // These definitions are what show_main rebuilds a destroyed window from; with an empty
        // list it can only report that it has none.
        app.set_window_definitions({ main_window_definition() });
        attach_shell(app, shell, registry);
    }
    void create_main()
    {
        // Window work goes through the main thread. A failing ASSERT here leaves only the lambda,
        // so the calling test still runs on without its window.
        shell.run_on_main([&] { ASSERT_TRUE(shell.create_window(main_window_definition())); });
    }
    std::string trace_text() { return read_text(*trace_log_path(app.paths())); }
    // Counts how often the buttons of the main window were placed, by exact match on the recorded
    // operation. Other margins or another window label would not be counted.
    std::size_t placements() const
    {
        auto operations = shell.operations();
        return std::count(operations.begin(), operations.end(), std::string("place buttons main 15 24"));
    }
    // Setup with short timed threads; waits for them so none outlives the test.
    void run_setup(SetupInputs inputs)
    {
        // Both delays shrink to a millisecond and the watchdog stays off, so that the only timed
        // work left is short enough to wait for.
        inputs.chrome_first = inputs.chrome_second = 1ms;
        inputs.start_watchdog = false;
        shell.run_on_main([&] { app_setup(app, {}, inputs); });
        // Setup places the buttons once immediately and once after each of the two delays, so the
        // third placement marks the end of the timed work.
        ASSERT_TRUE(eventually([&] { return placements() == 3; }));
    }

    // Members are built top down and destroyed bottom up: the scoped home is in place before the
    // App is constructed, and the shell goes before the registry and the App it was attached to.
    ScopedHome home;
    App app;
    CommandRegistry registry;
    Platform::HeadlessShell shell;
};

} // namespace

TEST(ProbeEnvironment, ReadsTheThreeVariables)
{
    struct Case {
        std::optional<std::string> probe;
        std::optional<std::string> dir;
        bool flag;
        std::optional<std::string> mode;
        std::optional<std::string> expected_dir;
    };
    // The flag needs the exact text: a capital, a leading space or a missing letter leaves it off,
    // though the mode still carries the raw value. An empty folder counts as unset, and so do
    // values that are not valid UTF-8, such as the lone byte 0xff.
    Case const cases[] = {
        { "sites", "/tmp/p", true, "sites", "/tmp/p" },
        { "Sites", std::nullopt, false, "Sites", std::nullopt },
        { " sites", "", false, " sites", std::nullopt },
        { "site", std::nullopt, false, "site", std::nullopt },
        { std::nullopt, std::nullopt, false, std::nullopt, std::nullopt },
        { std::string("sit\xff"), std::string("\xfe"), false, std::nullopt, std::nullopt },
    };
    for (auto const& each : cases) {
        ScopedEnv env("QUILLSTRAND_PROBE", each.probe);
        env.set("QUILLSTRAND_PROBE_DIR", each.dir);
        env.set("QUILLSTRAND_SITES", "[\"a\"]");
        auto probe = read_probe_environment();
        EXPECT_EQ(probe.probe, each.flag) << each.probe.value_or("(unset)");
        EXPECT_EQ(probe.mode, each.mode);
        EXPECT_EQ(probe.dir, each.expected_dir);
        EXPECT_EQ(probe.sites, "[\"a\"]");
    }
    // A blank list path counts as none.
    for (auto const* blank : { "", "  \t\n", "\u3000" }) {
        // The last blank is the ideographic space, three bytes in UTF-8, so trimming only ASCII
        // whitespace would let it through as a path.
        ScopedEnv env("QUILLSTRAND_SITES", std::string(blank));
        EXPECT_EQ(read_probe_environment().sites, std::nullopt) << blank;
    }
}

TEST(ManagedStates, EightStatesAreRegisteredOnceEach)
{
    App app;
    // Distinct values in the mode and folder fields show that registration copies each into its
    // own place in ProbeState.
    ProbeEnvironment probe { "sites", true, std::nullopt, "/probe" };
    register_managed_states(app, probe);
    ASSERT_TRUE(app.state<ProbeState>());
    EXPECT_EQ(app.state<ProbeState>()->mode, "sites");
    EXPECT_EQ(app.state<ProbeState>()->dir, "/probe");
    ASSERT_TRUE(app.state<ShellState>());
    EXPECT_FALSE(app.state<ShellState>()->tray_ready);
    EXPECT_FALSE(app.state<ShellState>()->quitting);
    ASSERT_TRUE(app.state<MailState>());
    // The mail state is registered before a database is opened, so code that fetches it must cope
    // with an empty db().
    EXPECT_FALSE(app.state<MailState>()->db());
    EXPECT_TRUE(app.state<PetState>());
    EXPECT_TRUE(app.state<AgentCancel>());
    EXPECT_TRUE(app.state<Recording>());
    EXPECT_TRUE(app.state<PickSlot>());
    ASSERT_TRUE(app.state<BootSeq>());
    EXPECT_EQ(app.state<BootSeq>()->counter.load(), 0u);
    // A second registration of a type is refused; the first instance stays.
    auto first = app.state<BootSeq>();
    // The return value is the only sign of the refusal, and the pointer comparison after it shows
    // that the stored object itself is kept, not merely an equal one.
    EXPECT_FALSE(app.manage(std::make_shared<BootSeq>()));
    EXPECT_EQ(app.state<BootSeq>(), first);
}

TEST(ShellCommands, InformationCommands)
{
    App app;
    register_managed_states(app, {});
    CommandRegistry registry;
    register_shell_commands(registry);
    TestBridge bridge(app, registry);

    auto env = bridge.call("app_env");
    ASSERT_TRUE(env) << env.error();
    // Comparing the dumped text rather than parsed values also fixes the key order and the compact
    // form without spaces.
    EXPECT_EQ(env->dump(), R"({"appVersion":"1.0.18","storeVersion":"","os":"linux","arch":"x86_64","family":"unix"})");

    // The command answers the counter's value from before the increment: the counter starts at 0,
    // so three calls give 0, 1 and 2.
    for (std::uint32_t expected = 0; expected < 3; ++expected)
        EXPECT_EQ(bridge.call("app_boot_seq"), Json(expected));

    // The theme only has to be a string. Empty text, quotes and non-ASCII characters are accepted
    // alike and answered with null.
    EXPECT_EQ(bridge.call("set_window_glass", { { "theme", "" } }), Json(nullptr));
    EXPECT_EQ(bridge.call("set_window_glass", { { "theme", "暗色 \"glass\"" } }), Json(nullptr));
    auto missing = bridge.call("set_window_glass");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
        "invalid args `theme` for command `set_window_glass`: command set_window_glass missing required key theme");
    // A number where a string is expected fails during argument decoding. Only the prefix is
    // compared, since the detail after it is not part of what this test pins down.
    auto wrong = bridge.call("set_window_glass", { { "theme", 3 } });
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("invalid args `theme` for command `set_window_glass`: ")) << wrong.error();

    // Without its state the counter command fails with the state error and nothing else.
    App bare;
    // The same registry serves a second App that has no states, which shows that a command looks
    // up its state in the App at call time and not when it is registered.
    TestBridge bare_bridge(bare, registry);
    auto no_state = bare_bridge.call("app_boot_seq");
    ASSERT_FALSE(no_state);
    EXPECT_NE(
        no_state.error().find("state not managed for field `state` on command `app_boot_seq`"), std::string::npos);
}

// Four threads make 250 calls each, 1000 in total. A set drops duplicates, so a size of 1000 means
// that no number was handed out twice, and a highest value of 999, counting from 0, means that
// none was skipped.
TEST(ShellCommands, BootSequenceNeverRepeatsUnderConcurrentCalls)
{
    App app;
    register_managed_states(app, {});
    CommandRegistry registry;
    register_shell_commands(registry);
    std::vector<std::thread> threads;
    std::mutex lock;
    std::set<std::uint32_t> seen;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread has its own bridge, so the counter inside the shared App is what they
            // contend for.
            TestBridge bridge(app, registry);
            for (int i = 0; i < 250; ++i) {
                auto value = bridge.call("app_boot_seq");
                // The lock covers only the set. Taking it before the bridge call would serialise
                // the calls and the test would no longer exercise concurrency.
                std::lock_guard guard(lock);
                seen.insert(value->get<std::uint32_t>());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(*seen.rbegin(), 999u);
}

TEST_F(HeadlessApp, FrontendReadyRevealsOnceAndTheFallbackStaysSilent)
{
    create_main();
    StderrTap tap;
    boot_clock_start();
    // Waiting on the answer covers the command only; showing the window is separate work on the
    // main thread.
    auto ready = shell.call_from_page("main", "frontend_ready", "{}").get();
    EXPECT_TRUE(ready.first);
    EXPECT_EQ(ready.second, "null");
    // An empty task on the main thread acts as a barrier: once it returns, work queued earlier,
    // such as the reveal, has run.
    shell.run_on_main([] {});
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_TRUE(shell.window("main")->focused);
    // The fallback comes after the reveal and has to notice that it is not needed. It must neither
    // show the window again nor log a timeout or an ignored request.
    boot_fallback_show(app, 1ms);
    shell.run_on_main([] {});
    auto text = tap.text();
    // Only the fixed fragments are matched, in order, because the elapsed milliseconds between
    // them differ from run to run.
    EXPECT_TRUE(
        lines_in_order(text, { "[boot] frontend_ready 到达（t=", " ms）\n", "[boot] 主窗口显示（前端首帧就绪，t=" }))
        << text;
    // The interface did signal, so no line may say it did not.
    EXPECT_EQ(text.find("兜底超时"), std::string::npos) << text;
    EXPECT_EQ(text.find("忽略揭示请求"), std::string::npos) << text;
    auto operations = shell.operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), std::string("show main")), 1);
}

TEST_F(HeadlessApp, FallbackRevealsWhenThePageNeverSignals)
{
    create_main();
    StderrTap tap;
    SetupInputs inputs;
    // The page stays silent until the window is visible, so the timer alone causes the reveal. The
    // signal sent afterwards arrives too late and is logged as ignored instead of showing the
    // window a second time.
    inputs.fallback_delay = 30ms;
    run_setup(inputs);
    ASSERT_TRUE(eventually([&] { return shell.window("main")->visible; }));
    EXPECT_FALSE(shell.window("main")->minimised);
    (void)shell.call_from_page("main", "frontend_ready", "{}").get();
    auto text = tap.text();
    EXPECT_TRUE(lines_in_order(text,
        { "[boot] 进入 setup pid=", " —— 走到这里说明本进程已成为单实例主角\n",
            "[boot] 主窗口显示（兜底超时：前端没有发就绪信号，t=", "[boot] 忽略揭示请求（前端首帧就绪，t=" }))
        << text;
}

TEST_F(HeadlessApp, RevealSkipsAVisibleWindowAndAMissingOne)
{
    auto visible = main_window_definition();
    // The window is visible before the first request, so that request must be logged as skipped
    // and must not record a show operation.
    visible.visible = true;
    shell.run_on_main([&] { ASSERT_TRUE(shell.create_window(visible)); });
    StderrTap tap;
    show_main_once(app, REASON_FRONTEND_READY);
    shell.run_on_main([] {});
    EXPECT_NE(tap.text().find("[boot] 窗口已经可见，跳过 show（前端首帧就绪，t="), std::string::npos) << tap.text();
    auto operations = shell.operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), std::string("show main")), 0);

    // Without a main window the first request is spent silently and no later one shows anything.
    reset_main_revealed();
    shell.run_on_main([&] { (void)shell.close("main"); });
    // The flag is set by the request and not by a successful show, so it is used up here although
    // there is no window to act on.
    show_main_once(app, REASON_BOOT_FALLBACK);
    shell.run_on_main([&] { ASSERT_TRUE(shell.create_window(main_window_definition())); });
    show_main_once(app, REASON_FRONTEND_READY);
    shell.run_on_main([] {});
    // The window created in between stays hidden because the one reveal is already spent, while
    // main_revealed() still reports true. That flag therefore does not prove that a window is on
    // screen.
    EXPECT_FALSE(shell.window("main")->visible);
    EXPECT_TRUE(main_revealed());
}

TEST_F(HeadlessApp, ShowMainBringsBackAMinimisedWindow)
{
    create_main();
    // Both steps share one main-thread task, so nothing else on that thread can run between the
    // minimise and the show.
    shell.run_on_main([&] {
        (void)shell.minimise("main");
        show_main(app);
    });
    auto window = shell.window("main");
    EXPECT_TRUE(window->visible);
    EXPECT_FALSE(window->minimised);
    EXPECT_TRUE(window->focused);
    auto operations = shell.operations();
    // The operations are joined with a newline after each, so a fragment such as "show main\n" has
    // to reach the end of an entry. The order matters: the application is shown first, then the
    // window is shown, unminimised and finally focused.
    EXPECT_TRUE(lines_in_order(
        [&] {
            std::string all;
            for (auto const& op : operations)
                all += op + "\n";
            return all;
        }(),
        { "show application\n", "show main\n", "unminimise main\n", "focus main\n" }));
}

TEST_F(HeadlessApp, ShowMainRebuildsADestroyedWindow)
{
    create_main();
    ASSERT_TRUE(shell.request_close("main"));
    // The window goes away some time after the close request is accepted. Calling show_main
    // earlier could find the old window and skip the rebuild.
    ASSERT_TRUE(eventually([&] { return !shell.has_window("main"); }));
    StderrTap tap;
    shell.run_on_main([&] { show_main(app); });
    auto window = shell.window("main");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    // The width comes from the registered definition, which shows that the rebuild uses the
    // configuration and not defaults.
    EXPECT_EQ(window->definition.width, 1280);
    EXPECT_NE(tap.text().find("[boot] 主窗口不存在，已按配置重建\n"), std::string::npos);
    // The trace is written on both sides of the build call, so a start line without a returned
    // line points at a build that hung.
    EXPECT_TRUE(lines_in_order(trace_text(),
        { "s [boot] 主窗口查不到 → 准备重建\n", "s [boot] 开始 build 主窗口\n", "s [boot] build 主窗口已返回\n" }))
        << trace_text();
}

TEST_F(HeadlessApp, ShowMainReportsAFailedRebuildAndAMissingDefinition)
{
    shell.fail_window_creation("no more windows");
    {
        // This tap lives in its own block so that it ends before the second one begins and each
        // case reads only its own output.
        StderrTap tap;
        shell.run_on_main([&] { show_main(app); });
        EXPECT_NE(tap.text().find("[boot] 重建主窗口失败：no more windows\n"), std::string::npos) << tap.text();
        // The returned line appears even though the build failed. It says that the call came back,
        // not that a window exists.
        EXPECT_NE(trace_text().find("[boot] build 主窗口已返回"), std::string::npos);
    }
    // With no definition there is nothing to build from, and the message differs from that of a
    // failed creation.
    app.set_window_definitions({});
    StderrTap tap;
    shell.run_on_main([&] { show_main(app); });
    EXPECT_NE(tap.text().find("[boot] 配置里没有 label=main 的窗口，无法重建\n"), std::string::npos) << tap.text();
}

TEST_F(HeadlessApp, ProbeModeSetupHidesTheMainWindowAndStartsNoFallback)
{
    auto visible = main_window_definition();
    // The window starts visible so that the hiding done by setup can be observed; a hidden one
    // would pass without it.
    visible.visible = true;
    shell.run_on_main([&] { ASSERT_TRUE(shell.create_window(visible)); });
    SetupInputs inputs;
    inputs.probe = true;
    inputs.fallback_delay = 1ms;
    run_setup(inputs);
    // Fifty milliseconds is far beyond the 1 ms fallback delay, so a fallback that had been
    // started would have fired by now and set the reveal flag.
    std::this_thread::sleep_for(50ms);
    shell.run_on_main([] {});
    EXPECT_FALSE(shell.window("main")->visible);
    EXPECT_FALSE(main_revealed());
}

TEST_F(HeadlessApp, DefaultsAreSeededFirstInFeatureOrder)
{
    std::vector<std::string> steps;
    FeatureList features(2);
    // The second feature has no early step and the first has both. Running each feature to its end
    // would give seed 0, early 0, seed 1, so the expected order shows that seeding finishes for
    // the whole list before an early start runs.
    features[0].seed_defaults = [&](App&) { steps.push_back("seed 0"); };
    features[0].start_early = [&](App&) { steps.push_back("early 0"); };
    features[1].seed_defaults = [&](App&) { steps.push_back("seed 1"); };
    create_main();
    SetupInputs inputs;
    inputs.fallback_delay = 1ms;
    inputs.chrome_first = inputs.chrome_second = 1ms;
    inputs.start_watchdog = false;
    shell.run_on_main([&] { app_setup(app, features, inputs); });
    // The timed threads still use the App and the shell, so the test waits for the third placement
    // before the fixture is torn down.
    ASSERT_TRUE(eventually([&] { return placements() == 3; }));
    EXPECT_EQ(steps, (std::vector<std::string> { "seed 0", "seed 1", "early 0" }));
}

TEST_F(HeadlessApp, SetupPlacesTheWindowButtonsOnItsSchedule)
{
    create_main();
    SetupInputs inputs;
    inputs.fallback_delay = 1ms;
    inputs.chrome_first = 100ms;
    inputs.chrome_second = 100ms;
    inputs.start_watchdog = false;
    shell.run_on_main([&] { app_setup(app, {}, inputs); });
    // Once at once, then after each delay.
    ASSERT_TRUE(eventually([&] { return placements() >= 1; }));
    ASSERT_TRUE(eventually([&] { return placements() >= 2; }));
    ASSERT_TRUE(eventually([&] { return placements() >= 3; }));
    // Two delays and the immediate call make three placements in all; the earlier waits accept
    // more, so this line is what rules out a fourth at this point.
    EXPECT_EQ(placements(), 3);
    // Waiting for the fallback's reveal keeps its delayed work from running into the teardown.
    ASSERT_TRUE(eventually([&] { return shell.window("main")->visible; }));
}

// Checks the layout arithmetic alone, with plain numbers and no window.
TEST(TrafficLights, Geometry)
{
    struct Case {
        double container_height;
        double expected_height;
        double expected_y;
    };
    // The expected values fit a 15 point margin and 14 point buttons: 31 - 14 - 15 = 2 and 40 - 14
    // - 15 = 11. A container lower than 31 is raised to 31, a taller one keeps its height, and a
    // height that is not a number falls back to 31.
    Case const cases[] = { { 28, 31, 2 }, { 40, 40, 11 }, { NAN, 31, 2 } };
    Frame const buttons[3] = { { 7, 6, 14, 14 }, { 27, 6, 14, 14 }, { 47, 6, 14, 14 } };
    for (auto const& each : cases) {
        auto layout = traffic_lights_geometry(860, Frame { 0, 832, 1280, each.container_height }, buttons);
        EXPECT_EQ(layout.container.height, each.expected_height);
        // The container hangs from the top edge of a window 860 high with y growing upwards, so
        // its origin is 829 for a height of 31 and 820 for 40.
        EXPECT_EQ(layout.container.y, 860 - each.expected_height);
        EXPECT_EQ(layout.container.width, 1280);
        for (int i = 0; i < 3; ++i) {
            // The first button moves to 24 and the original step of 20, taken from 7, 27 and 47,
            // is kept, giving 24, 44 and 64.
            EXPECT_EQ(layout.buttons[i].x, 24 + i * 20);
            EXPECT_EQ(layout.buttons[i].y, each.expected_y);
            EXPECT_EQ(layout.buttons[i].width, 14);
        }
    }
}

TEST_F(HeadlessApp, ExitRunsTheHooksInOrderOnBothRunEvents)
{
    std::mutex lock;
    std::vector<std::string> calls;
    // The middle feature has no exit hook, so an empty hook must be skipped and not called.
    FeatureList features(3);
    features[0].on_exit = [&](App&) {
        std::lock_guard guard(lock);
        calls.push_back("recording");
    };
    features[2].on_exit = [&](App&) {
        std::lock_guard guard(lock);
        calls.push_back("mcp");
        // The exception must stay inside the hook runner. The second round of calls and the exit
        // code of 4 show that neither is affected by it.
        throw std::runtime_error("a hook that fails does not hold up the exit");
    };
    // run() blocks this thread until the exit, so the request has to come from another one, after
    // a short pause that lets the loop start.
    std::thread quitter([&] {
        std::this_thread::sleep_for(20ms);
        shell.request_exit(4);
    });
    auto code = shell.run({}, [&](Platform::RunEvent const& event) { on_run_event(app, features, event); });
    quitter.join();
    EXPECT_EQ(code, 4);
    // One exit delivers two run events and each runs the hooks in list order, so a hook has to
    // tolerate being called twice.
    EXPECT_EQ(calls, (std::vector<std::string> { "recording", "mcp", "recording", "mcp" }));
    // After the loop has ended the shell refuses new tasks, and a caller must check the result of
    // post() instead of counting on the task to run.
    EXPECT_FALSE(shell.post([] {}));
}

// Without a tray nothing could bring a closed application back: once the loop runs, closing the last window ends it
// with code 0, and not before.
TEST_F(HeadlessApp, ClosingTheLastWindowEndsTheRunWithCodeZero)
{
    auto other = main_window_definition();
    other.label = "other";
    std::atomic<bool> main_closed_alone_kept_running { false };
    // The closing runs on a second thread because shell.run() holds this one. The atomic flag
    // carries the result back, and the join comes before it is read.
    std::thread closer([&] {
        // The user's clicks and looks reach the windows on the main thread.
        auto has = [&](char const* label) {
            bool found = false;
            shell.run_on_main([&] { found = shell.has_window(label); });
            return found;
        };
        auto close = [&](char const* label) {
            bool closed = false;
            shell.run_on_main([&] { closed = shell.request_close(label).has_value(); });
            return closed;
        };
        auto checked = [&] {
            // Both windows must exist before the first close, or closing the main window could
            // count as closing the last one.
            if (!eventually([&] { return has("main") && has("other"); }))
                return false;
            if (!close("main") || !eventually([&] { return !has("main"); }))
                return false;
            // Whatever the close queued has run.
            shell.run_on_main([] {});
            // Looked at after the barrier, while the other window is still open, so an exit
            // wrongly triggered by the first close would already be visible.
            main_closed_alone_kept_running = !shell.exit_requested();
            return close("other");
        };
        // If a step fails, this ends the loop anyway with a code other than 0. The test then fails
        // on the code instead of hanging in run().
        if (!checked())
            shell.request_exit(9);
    });
    auto code = shell.run(
        [&] {
            ASSERT_TRUE(shell.create_window(main_window_definition()));
            ASSERT_TRUE(shell.create_window(other));
        },
        {});
    closer.join();
    EXPECT_TRUE(main_closed_alone_kept_running);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(shell.operations().back() == "exit 0") << shell.operations().back();
}

TEST_F(HeadlessApp, ReopenShowsTheMainWindow)
{
    create_main();
    shell.run_on_main([&] {
        // The feature list is empty, so showing the window on a reopen is done by the event
        // handler itself and needs no feature hook.
        on_run_event(app, {}, Platform::RunEvent { Platform::RunEventKind::Reopen, std::nullopt, true });
    });
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_TRUE(shell.window("main")->focused);
}

TEST_F(HeadlessApp, BridgeRoutesCommandsAndAnswersExactlyOnce)
{
    // The command answers from a later moment than the call, and the quotes and the accented
    // letter must come through decoding and encoding unchanged.
    registry.add_async("t_async", { "text" }, [](std::string text) -> Result<Json> {
        std::this_thread::sleep_for(5ms);
        return Json { { "echo", text } };
    });
    // A coded error is already a finished string. It must reach the page as it is, without being
    // wrapped or escaped again as JSON.
    registry.add_sync(
        "t_coded", {}, []() -> Result<Json> { return fail(ui_error_string("mail.noHost", { "a|b" }, "没有主机")); });
    // The caller is supplied by the dispatcher from the calling window and is not a page argument,
    // which is why the list of argument names is empty.
    registry.add_sync("t_caller", {}, [](Caller const& caller) -> Result<Json> {
        return Json { { "label", caller.window_label }, { "local", caller.is_local } };
    });
    auto async = shell.call_from_page("main", "t_async", R"({"text":"é \"q\""})").get();
    EXPECT_TRUE(async.first);
    EXPECT_EQ(async.second, R"({"echo":"é \"q\""})");
    auto coded = shell.call_from_page("main", "t_coded", "{}").get();
    EXPECT_FALSE(coded.first);
    EXPECT_EQ(coded.second, ui_error_string("mail.noHost", { "a|b" }, "没有主机"));
    auto caller = shell.call_from_page("pet", "t_caller", "{}").get();
    EXPECT_EQ(caller.second, R"({"label":"pet","local":true})");
    // A name that only begins like a registered command must not match it.
    auto unknown = shell.call_from_page("main", "app_envx", "{}").get();
    EXPECT_FALSE(unknown.first);
    EXPECT_EQ(unknown.second, "Command app_envx not found");
}

TEST_F(HeadlessApp, BuiltinOperationsGoToTheirRouter)
{
    // SetUp attached the shell without a router for built-in operations, so such a name is refused
    // with the same wording as an unknown command.
    auto refused = shell.call_from_page("main", "plugin:window|minimize", "{}").get();
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second, "Command plugin:window|minimize not found");

    std::string seen;
    // Attaching again replaces the earlier wiring. The router takes over the invocation and has to
    // answer it itself, since get() below waits for that answer.
    attach_shell(app, shell, registry, { [&](App&, Invocation invocation) {
        seen = invocation.caller.window_label + " " + invocation.name;
        invocation.answer(Answer { true, "null" });
    } });
    auto routed = shell.call_from_page("main", "plugin:window|minimize", "{}").get();
    EXPECT_TRUE(routed.first);
    EXPECT_EQ(seen, "main plugin:window|minimize");
    // A name that merely resembles one is the dispatcher's.
    EXPECT_EQ(shell.call_from_page("main", "plugin_window", "{}").get().second, "Command plugin_window not found");
}

TEST_F(HeadlessApp, EventsReachTheShellAsCompactJson)
{
    // An event without a target is recorded with no label, while emit_to records its window's. In
    // the payload only the quotes are escaped; the closing tag and the Chinese text stay as they
    // are.
    app.emit("test://all", Json { { "text", "\"</script>\" 中文" } });
    app.emit_to("main", "test://one", Json(3));
    auto emitted = shell.emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_FALSE(emitted[0].label);
    EXPECT_EQ(emitted[0].event, "test://all");
    EXPECT_EQ(emitted[0].payload, R"({"text":"\"</script>\" 中文"})");
    EXPECT_EQ(emitted[1].label, "main");
    EXPECT_EQ(emitted[1].payload, "3");
}

TEST(GlobalShortcut, KeyDownRunsTheHookOnItsOwnThreadAndKeyUpNothing)
{
    App app;
    std::atomic<int> runs { 0 };
    std::atomic<bool> other_thread { false };
    auto test_thread = std::this_thread::get_id();
    FeatureList features(2);
    // The first feature leaves its hook empty, so the press must pass over it and still reach the
    // second. The results are atomics because the hook runs on a thread other than the test's.
    features[1].shortcut_pressed = [&](App&, Platform::Shortcut shortcut) {
        other_thread = std::this_thread::get_id() != test_thread;
        if (shortcut.key == "KeyA")
            ++runs;
    };
    on_global_shortcut(app, features, Platform::Shortcut { 1, "KeyA" }, true);
    on_global_shortcut(app, features, Platform::Shortcut { 1, "KeyA" }, false);
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    // A hook wrongly started by the key-up would run on its own thread, so it gets a moment to
    // show up before the count is checked again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(other_thread);
}

// On a machine without a display the dialog must return an error as its result, so that the caller
// can report it.
TEST(GtkFileDialog, WithoutADisplayAnswersAnError)
{
    Platform::HeadlessShell shell;
    Platform::GtkFileDialog dialog(shell);
    auto answer = dialog.choose_file({ "选择头像图片", true });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "no display to show a file dialog on");
}

TEST(GeneratedContext, BuiltOnAThreadWithAnEightMebibyteStack)
{
    std::size_t stack = 0;
    // The builder measures the stack from inside, as it runs on the very thread under test.
    // pthread_getattr_np is a GNU extension that reports the attributes of a running thread, and
    // the attribute object has to be destroyed afterwards.
    auto context = build_context_on_big_stack([&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        return generated_context();
    });
    ASSERT_TRUE(context);
    // 8u << 20 is 8388608 bytes. The test asks for at least that much, as the system may round a
    // stack size up.
    EXPECT_GE(stack, 8u << 20);
    EXPECT_EQ(context->version, "1.0.18");
    ASSERT_EQ(context->windows.size(), 1u);
    auto const& main = context->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "velmorune工作台");
    EXPECT_FALSE(main.visible);
    EXPECT_EQ(main.min_width, 1024);
    EXPECT_EQ(main.min_height, 700);

    // An exception leaving a thread's function would end the process, so the builder's exception
    // has to be caught there and handed back as an error with its text.
    auto failed = build_context_on_big_stack([]() -> ShellContext { throw std::runtime_error("bad constant"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "bad constant");
}

TEST(BridgeGate, OnlyOurInterfaceWithItsTokenIsAccepted)
{
    std::string token = Platform::new_view_token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, Platform::new_view_token());
    struct Case {
        std::string url;
        std::string presented;
        bool accepted;
    };
    std::string wrong = token;
    // Only the last of the 32 characters changes: a '0' becomes '1' and anything else becomes '0'.
    // The result is sure to differ from the token while keeping its length.
    wrong[31] = wrong[31] == '0' ? '1' : '0';
    // Address and token must both match. The host has to end where ours ends, so localhost.evil is
    // refused, the scheme is compared with its case, and a token lacking its first character fails
    // like an empty one.
    Case const cases[] = {
        { "quill://localhost/index.html", token, true },
        { "quill://localhost/index.html", "", false },
        { "quill://localhost/index.html", wrong, false },
        { "quill://localhost/index.html", token.substr(1), false },
        { "quill://localhost.evil/index.html", token, false },
        { "QUILL://localhost/index.html", token, false },
        { "http://127.0.0.1:8080/index.html", token, false },
        { "about:blank", token, false },
        { "", token, false },
    };
    for (auto const& each : cases) {
        auto checked = Platform::check_bridge_call(each.url, token, each.presented);
        EXPECT_EQ(checked.has_value(), each.accepted) << each.url << " " << each.presented;
        if (!checked) {
            // A bad address and a bad token give the same error, so the answer does not tell which
            // check refused the call.
            EXPECT_EQ(checked.error(), Platform::BRIDGE_REFUSED);
        }
    }
    // An empty expected token refuses the call even though the presented one equals it; a view
    // without a token must not accept calls.
    EXPECT_FALSE(Platform::check_bridge_call("quill://localhost/index.html", "", ""));
    EXPECT_EQ(Platform::interface_url("index.html"), "quill://localhost/index.html");
    // A leading slash in the path is not doubled in the address.
    EXPECT_EQ(Platform::interface_url("/pet.html"), "quill://localhost/pet.html");
    EXPECT_TRUE(Platform::is_outside_address("https://example.org"));
    EXPECT_FALSE(Platform::is_outside_address("index.html"));
    // The first character carries the outcome, 0 for a failure, and the text follows it without
    // any separator.
    EXPECT_EQ(Platform::encode_bridge_answer(false, "错误"), "0错误");
}

TEST(EmbeddedInterface, ExactCaseSensitiveLookup)
{
    auto const& assets = Platform::interface_assets();
    auto index = assets.lookup("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->mime, "text/html");
    EXPECT_NE(index->bytes.find("<script src=\"index.js\""), std::string::npos);
    auto script = assets.lookup("/index.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mime, "text/javascript");
    EXPECT_NE(script->bytes.find("frontend_ready"), std::string::npos);
    // The embedded copy must equal the source file byte for byte, so a stale or altered embedding
    // fails here.
    EXPECT_EQ(script->bytes, read_text(std::filesystem::path(QUILL_SOURCE_DIR) / "ui/index.js"));
    // A path needs its leading slash and its exact case. There is no default page for "/" and no
    // tolerance for a trailing slash.
    for (auto const* missing : { "/Index.html", "/INDEX.HTML", "index.html", "/index.html/", "/index.htm", "", "/" })
        EXPECT_FALSE(assets.lookup(missing)) << missing;
}

TEST(EmbeddedInterface, MimeTypes)
{
    struct Case {
        char const* path;
        char const* mime;
    };
    // The last extension decides, so x.js.map is JSON and not a script. LICENSE has no extension
    // and is served as plain text, while an unknown extension or one in capitals falls back to a
    // stream of bytes.
    Case const cases[] = {
        { "/a.css", "text/css" },
        { "/assets/index-1a2b3c4d.js", "text/javascript" },
        { "/assets/x.js.map", "application/json" },
        { "/ai-mark.png", "image/png" },
        { "/a.webp", "image/webp" },
        { "/ai-logos/x.svg", "image/svg+xml" },
        { "/fonts/inter-latin-400.woff2", "font/woff2" },
        { "/weather/LICENSE", "text/plain" },
        { "/weather/a.jpg", "image/jpeg" },
        { "/ai-logos/README.md", "text/markdown" },
        { "/x.bin", "application/octet-stream" },
        { "/x.PNG", "application/octet-stream" },
    };
    for (auto const& each : cases)
        EXPECT_EQ(Platform::mime_type_for(each.path), each.mime) << each.path;
}

TEST(InstanceGuard, OnePrimaryAndHandOver)
{
    TempDir folder;
    auto first = Platform::InstanceGuard::try_primary(folder.path());
    // The result has two levels: the outer one says whether the check itself worked, the inner one
    // whether this caller became the primary. A running primary is therefore an empty inner value
    // and not an error.
    ASSERT_TRUE(first && *first);
    auto second = Platform::InstanceGuard::try_primary(folder.path());
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);

    std::mutex lock;
    std::vector<std::string> seen;
    ASSERT_TRUE((*first)->start_listening([&](std::vector<std::string> arguments, std::string working_folder) {
        std::lock_guard guard(lock);
        seen = arguments;
        seen.push_back(working_folder);
    }));
    // The handler's data is compared right after this returns, with no wait, so a successful
    // hand-over has to mean that the handler has already run.
    auto handed = Platform::InstanceGuard::hand_over(folder.path(), { "quillstrand", "--x", "中文" }, "/work");
    ASSERT_TRUE(handed) << handed.error();
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(seen, (std::vector<std::string> { "quillstrand", "--x", "中文", "/work" }));
    }

    // Once the primary has gone, the next launch becomes the primary over the socket it left behind.
    first->reset();
    // A plain file under the socket's name plays the leftover. Binding a Unix socket to an
    // existing path fails, so the new primary has to clear the name before it can listen.
    Testing::write_text(folder / Platform::InstanceGuard::SOCKET_NAME, "stale");
    auto next = Platform::InstanceGuard::try_primary(folder.path());
    ASSERT_TRUE(next && *next);
    ASSERT_TRUE((*next)->start_listening([](auto, auto) {}));
    EXPECT_TRUE(Platform::InstanceGuard::hand_over(folder.path(), {}, "/"));
}

TEST(InstanceGuard, HandOverFailsWhenNobodyListens)
{
    TempDir folder;
    // The primary holds its role but does not start listening, which leaves the hand-over with
    // nobody to answer. The 200 ms limit keeps the attempt short, and it must end in an error the
    // launcher can report.
    auto primary = Platform::InstanceGuard::try_primary(folder.path());
    ASSERT_TRUE(primary && *primary);
    auto handed = Platform::InstanceGuard::hand_over(folder.path(), {}, "/", 200ms);
    ASSERT_FALSE(handed);
    EXPECT_TRUE(handed.error().starts_with("cannot reach the running instance")) << handed.error();
}
