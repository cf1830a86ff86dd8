/*
 * Checks the hang watchdog, the diag_log command and the GLib main loop watch. In the watchdog
 * tests that use Harness, time is a fake clock, posted heartbeats wait in a queue until answer()
 * runs them, and each step() moves the clock before one check(). The results are read back from
 * record-trace.log and the hang-*.txt reports in a scoped home folder. The diag_log test goes
 * through a TestBridge and inspects the log file, while the GLib test needs real threads and real
 * time, because it observes the default main context from outside.
 */
#include "common/Unicode.h"
#include "lib/DiagLog.h"
#include "lib/HangWatchdog.h"
#include "lib/TestBridge.h"
#include "support/TestSupport.h"

#include <atomic>
#include <deque>
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A main loop that is idle or busy as the test says.
struct FakeLoopWatch final : Platform::MainLoopWatch {
    bool idle() const override { return loop_idle; }
    // Does not block as a real wait would: it returns at once, true while open and false after
    // close(). The call that returns false is counted too, so a run on a closed loop leaves waits
    // at 1.
    bool wait_until_busy() override
    {
        ++waits;
        return !closed;
    }
    void close() override { closed = true; }
    bool loop_idle { true };
    bool closed { false };
    int waits { 0 };
};

// Drives the watchdog by hand: a fake monotonic clock, a main thread whose queue runs only when told to.
struct Harness {
    // Without a watch nothing tells the watchdog that the loop is idle, so heartbeats go out even
    // when the test does nothing else. The hooks below capture this, so a Harness has to stay at
    // the address where it was built.
    explicit Harness(std::shared_ptr<FakeLoopWatch> watch = nullptr)
        : loop_watch(std::move(watch))
    {
        HangWatchdog::Environment environment;
        environment.paths = &Platform::default_path_resolver();
        environment.post_to_main = [this](std::function<void()> task) {
            // A false result stands for a closed event loop; check() passes it on by returning
            // false itself.
            if (loop_closed)
                return false;
            main_queue.push_back(std::move(task));
            return true;
        };
        environment.now = [this] { return now; };
        environment.local_time = [this] {
            // The wall clock follows the fake clock, so reports written at different simulated
            // seconds get different names. With fixed_time it stays at 1'700'000'000, and a second
            // report aims at the same name as the first. gmtime_r keeps the result independent of
            // the machine's time zone.
            std::time_t seconds = 1'700'000'000
                + (fixed_time ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
            std::tm time {};
            gmtime_r(&seconds, &time);
            return time;
        };
        environment.process_id = [] { return 4242; };
        // Moves the fake clock forward instead of blocking.
        environment.sleep = [this](std::chrono::milliseconds period) { now += period; };
        environment.loop_watch = loop_watch;
        watchdog.emplace(environment);
    }

    // The watchdog's sleep of one period, then its check.
    bool step(HangWatchdog::Clock::duration advance = 1s)
    {
        now += advance;
        return watchdog->check();
    }
    void answer()
    {
        // The emptiness test comes after each task, so a task that posts another one gets that one
        // run as well. The running task is still at the front meanwhile; push_back on a deque
        // leaves references to it valid.
        while (!main_queue.empty()) {
            main_queue.front()();
            main_queue.pop_front();
        }
    }
    std::string trace() const { return read_text(config() / "record-trace.log"); }
    fs::path config() const { return home.home() / ".config/com.brackenfel.quillstrand"; }
    // Sorted by name, which for date and time names means oldest first, so front() is the first
    // report of a hang. The error_code overloads turn a folder that does not exist yet into an
    // empty list instead of an exception.
    std::vector<fs::path> reports() const
    {
        std::vector<fs::path> out;
        std::error_code error;
        for (fs::directory_iterator it(config(), error), end; !error && it != end; it.increment(error)) {
            if (it->path().filename().string().starts_with("hang-"))
                out.push_back(it->path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::shared_ptr<FakeLoopWatch> loop_watch;
    ScopedHome home;
    HangWatchdog::Clock::time_point now { 1000s };
    std::deque<std::function<void()>> main_queue;
    bool loop_closed { false };
    bool fixed_time { false };
    // Declared last and so destroyed first, while the clock, the queue and the home folder that
    // its hooks refer to still exist.
    std::optional<HangWatchdog> watchdog;
};

} // namespace

TEST(HangWatchdog, HealthyLoopWritesNothing)
{
    Harness harness;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(harness.step());
        harness.answer();
    }
    EXPECT_TRUE(harness.reports().empty());
    // The thirtieth answer is counted although no check follows it, so the count rises when the
    // heartbeat runs and not when a later check notices it.
    EXPECT_EQ(harness.watchdog->answered(), 30u);
    EXPECT_EQ(harness.trace().find("[watch]"), std::string::npos);
}

TEST(HangWatchdog, AnAnswerJustUnderTheThresholdOnlyRecovers)
{
    Harness harness;
    harness.step(); // posts
    for (int i = 0; i < 9; ++i)
        harness.step(); // age 1 .. 9 s: pending, below the threshold
    harness.now += 900ms;
    harness.answer(); // answered at 9.9 s
    harness.step(100ms); // noticed at 10.0 s
    // The logged stall runs from the post to the check that notices the answer, hence 10.0 s and
    // not 9.9 s. The 10 s threshold writes no report here because the answer is already in when
    // that check looks.
    EXPECT_TRUE(harness.reports().empty());
    EXPECT_EQ(count_occurrences(harness.trace(), "[watch] 主线程恢复，刚才被占住 10.0s"), 1u) << harness.trace();
}

TEST(HangWatchdog, ShortWaitsBelowFourSecondsAreNotLogged)
{
    Harness harness;
    harness.step();
    harness.step(2s);
    harness.answer();
    harness.step(1500ms); // noticed at 3.5 s
    harness.now += 3500ms; // next heartbeat posted at 3.5 s, answered at 3.5 s, noticed at 4.0 s
    harness.answer();
    harness.step(500ms);
    // The first wait, noticed at 3.5 s, leaves no line, and the second, noticed at exactly 4.0 s,
    // does, so the four second limit is inclusive. The check that notices an answer also posts the
    // next heartbeat, which is why the second wait starts there.
    EXPECT_EQ(count_occurrences(harness.trace(), "[watch] 主线程恢复"), 1u) << harness.trace();
    EXPECT_NE(harness.trace().find("刚才被占住 4.0s"), std::string::npos);
}

TEST(HangWatchdog, FiveMinuteHangReportsThreeTimesThenRecoversOnce)
{
    Harness harness;
    harness.step();
    // The heartbeat posted by the first step reaches an age of 300 s here. Reports come at 10 s,
    // then every 120 s: 130 s and 250 s. The next would be due at 370 s. The step after the answer
    // makes the logged stall 301 s.
    for (int i = 0; i < 300; ++i)
        harness.step();
    harness.answer();
    harness.step();
    auto trace = harness.trace();
    EXPECT_EQ(count_occurrences(trace, "无响应，现场已落盘："), 3u) << trace;
    EXPECT_NE(trace.find("[watch] 主线程已 10.0s 无响应，现场已落盘："), std::string::npos);
    EXPECT_NE(trace.find("[watch] 主线程已 130.0s 无响应"), std::string::npos);
    EXPECT_NE(trace.find("[watch] 主线程已 250.0s 无响应"), std::string::npos);
    EXPECT_EQ(count_occurrences(trace, "[watch] 主线程恢复，刚才被占住 301.0s"), 1u);
    ASSERT_EQ(harness.reports().size(), 3u); // reports without dumps are never pruned
    // Folder and report are open to their owner alone: 0700 and 0600.
    EXPECT_EQ(fs::status(harness.config()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(harness.reports().front()).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write);

    auto report = read_text(harness.reports().front());
    // regex_match has to cover the whole text, so an added or missing line fails. The receipt
    // count is 0 because the loop had answered no heartbeat when the first report was written.
    std::regex shape("velmorune 主线程挂起取证\n\n"
                     "时间        : \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
                     "进程        : pid=4242\n"
                     "不响应时长  : 10.0s（阈值 10s）\n"
                     "主线程回执  : 累计 0 次\n"
                     "dump        : 抓取失败：非 Windows 平台暂未实现 dump，只留日志\n"
                     "日志        : .*/record-trace.log\n\n"
                     "怎么读这份 dump\n"
                     "1\\) 用 Visual Studio 打开上面的 .dmp（文件 → 打开 → 文件）\n"
                     "2\\) 把「符号路径」指向这次构建产出的 target\\\\release 目录（里面有 velmorune.pdb）\n"
                     "3\\) 看 0 号线程（主线程）的调用栈，栈顶那几层就是卡住的位置\n"
                     "4\\) 也可以在这份 .txt 所在目录直接搜 hang-\\*.txt，之前几次现场都在这里\n");
    EXPECT_TRUE(std::regex_match(report, shape)) << report;
    EXPECT_TRUE(
        std::regex_match(harness.reports().front().filename().string(), std::regex(R"(hang-\d{8}-\d{6}\.txt)")));
}

TEST(HangWatchdog, UnwritableReportIsLoggedAndRetriedOnlyAfterTheInterval)
{
    Harness harness;
    // Both attempts must aim at the same file name, otherwise the second one would find a free
    // path and succeed.
    harness.fixed_time = true;
    // A folder stands where the report file would go.
    fs::create_directories(harness.config() / "hang-20231114-221320.txt");
    harness.step();
    for (int i = 0; i < 140; ++i)
        harness.step();
    auto trace = harness.trace();
    // A failed write starts the same 120 s interval as a successful one; the 140 steps would
    // otherwise log a failure at each check past 10 s.
    EXPECT_EQ(count_occurrences(trace, "无响应，摘要写不进 "), 2u) << trace; // at 10 s and 130 s
    EXPECT_NE(trace.find("[watch] 主线程已 10.0s 无响应，摘要写不进 "
                  + (harness.config() / "hang-20231114-221320.txt").string() + "："),
        std::string::npos);
    // With no report to hold it, the state of the dump goes into the trace line instead.
    EXPECT_NE(trace.find("；dump 状态：抓取失败：非 Windows 平台暂未实现 dump，只留日志\n"), std::string::npos);
}

TEST(HangWatchdog, ClosedEventLoopEndsTheThread)
{
    Harness harness;
    harness.loop_closed = true;
    // The very first heartbeat is refused, so one check is enough to end with false and a single
    // closing line.
    EXPECT_FALSE(harness.step());
    EXPECT_EQ(count_occurrences(harness.trace(), "[watch] 主线程事件队列已关闭，看门狗退出\n"), 1u);
}

TEST(HangWatchdog, PruningKeepsTheThreeNewestDumps)
{
    TempDir dir;
    // Created out of order on purpose: going by creation, C would be the oldest, yet A is the one
    // that goes, so age is taken from the name. The report of a removed dump goes with it, and
    // hang-.dm stays because its ending is not .dmp.
    for (auto name : { "C", "A", "D", "B" }) {
        write_text(dir / fmt::format("hang-{}.dmp", name), "dump");
        write_text(dir / fmt::format("hang-{}.txt", name), "report");
    }
    write_text(dir / "hang-.dm", "not a dump");
    EXPECT_EQ(prune_hang_dumps(dir.path()).size(), 4u);
    prune_hang_reports(dir.path());
    EXPECT_FALSE(fs::exists(dir / "hang-A.dmp"));
    EXPECT_FALSE(fs::exists(dir / "hang-A.txt"));
    for (auto name : { "hang-B.dmp", "hang-B.txt", "hang-C.dmp", "hang-D.txt", "hang-.dm" })
        EXPECT_TRUE(fs::exists(dir / name)) << name;

    // Reports without dumps are left alone, however many there are.
    TempDir reports_only;
    for (auto name : { "A", "B", "C", "D", "E" })
        write_text(reports_only / fmt::format("hang-{}.txt", name), "report");
    prune_hang_reports(reports_only.path());
    EXPECT_TRUE(fs::exists(reports_only / "hang-A.txt"));
}

TEST(DiagLog, AppendsEntriesInThePrivateFolder)
{
    ScopedHome home;
    // Points the runtime folder into the scoped home, so the log lands there and not in the user's
    // own session folder.
    ScopedEnv runtime("XDG_RUNTIME_DIR", (home.home() / "run").string());
    fs::create_directories(home.home() / "run");
    App app;
    CommandRegistry registry;
    register_diag_commands(registry);
    TestBridge bridge(app, registry);
    EXPECT_EQ(*bridge.call("diag_log", { { "line", "first" } }), Json(nullptr));
    EXPECT_EQ(*bridge.call("diag_log", { { "line", "" } }), Json(nullptr));
    EXPECT_EQ(*bridge.call("diag_log", { { "line", "two\nlines" } }), Json(nullptr));
    auto text = read_text(home.home() / "run/quillstrand/velmorune-cmd.log");
    // An entry is 13 digits, a space and the text. An empty text still gives an entry, and a line
    // break is written as a backslash and an n, so three calls give exactly three lines.
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d{13} first\n\\d{13} \n\\d{13} two\\\\nlines\n"))) << text;
    EXPECT_EQ(fs::status(home.home() / "run/quillstrand").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(bridge.call("diag_log", Json::object()));

    // Each entry stays one line of bounded length, whatever the interface sends.
    fs::remove(home.home() / "run/quillstrand/velmorune-cmd.log");
    // The euro sign takes three bytes in UTF-8, so a cut at a byte limit could fall inside one.
    // The expected text holds only the whole signs that fit, DIAG_ENTRY_LIMIT / 3 of them,
    // followed by the cut marker.
    std::string euros;
    for (int i = 0; i < 10 * 1024 * 1024 / 3; ++i)
        euros += "€";
    std::string kept;
    for (std::size_t i = 0; i < DIAG_ENTRY_LIMIT / 3; ++i)
        kept += "€";
    struct Case {
        std::string line;
        std::string entry;
    };
    // Control characters, U+0085 and U+2028 are escaped, while é and 中 pass unchanged. The NUL
    // case gives its length of 8 because the literal would otherwise end at the NUL. The lone 0xff
    // byte is replaced by utf8_lossy before the call. A backslash is not doubled, so an escape in
    // the log cannot be told from the same characters typed as text.
    Case const cases[] = {
        { "ok\r\n1700000000000 forged", "ok\\r\\n1700000000000 forged" },
        { std::string("nul\0byte", 8), "nul\\u0000byte" },
        { "tab\tdel\x7f esc\x1b", "tab\\tdel\\u007f esc\\u001b" },
        { "next line\xc2\x85 separator\u2028 plain é 中", "next line\\u0085 separator\\u2028 plain é 中" },
        { "broken\xff", "broken\uFFFD" },
        { "back\\slash", "back\\slash" },
        { std::string(10 * 1024 * 1024, 'x'), std::string(DIAG_ENTRY_LIMIT, 'x') + std::string(DIAG_ENTRY_CUT_MARKER) },
        { euros, kept + std::string(DIAG_ENTRY_CUT_MARKER) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(*bridge.call("diag_log", { { "line", utf8_lossy(c.line) } }), Json(nullptr));
    auto lines = read_text(home.home() / "run/quillstrand/velmorune-cmd.log");
    std::size_t start = 0;
    for (auto const& c : cases) {
        auto end = lines.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        auto line = std::string_view(lines).substr(start, end - start);
        // 13 digits and one space come before the text, hence the 14 here and in substr.
        ASSERT_GE(line.size(), 14u);
        EXPECT_EQ(line.substr(14), c.entry) << c.line.substr(0, 40);
        start = end + 1;
    }
    // Nothing may follow the last expected entry, which would also show up if one text had been
    // split into two lines.
    EXPECT_EQ(start, lines.size());

    // A planted symbolic link is not followed, and the command still answers null.
    fs::remove(home.home() / "run/quillstrand/velmorune-cmd.log");
    write_text(home.home() / "victim", "keep");
    fs::create_symlink(home.home() / "victim", home.home() / "run/quillstrand/velmorune-cmd.log");
    EXPECT_EQ(*bridge.call("diag_log", { { "line", "x" } }), Json(nullptr));
    EXPECT_EQ(read_text(home.home() / "victim"), "keep");
}

TEST(HangWatchdog, RestsWhileTheMainLoopWaitsAndBeatsWhileItIsBusy)
{
    auto watch = std::make_shared<FakeLoopWatch>();
    Harness harness(watch);
    // Idle: no heartbeat goes out, so neither thread wakes for it.
    EXPECT_TRUE(harness.step());
    EXPECT_TRUE(harness.main_queue.empty());
    EXPECT_TRUE(harness.watchdog->resting());

    // A turn of the loop that hangs: the heartbeat goes out and stays unanswered; the report comes at 10 s.
    watch->loop_idle = false;
    // This check posts the heartbeat at age 0, so the ten steps after it bring the age to exactly
    // 10 s.
    EXPECT_TRUE(harness.step());
    EXPECT_EQ(harness.main_queue.size(), 1u);
    for (int second = 0; second < 10; ++second)
        EXPECT_TRUE(harness.step());
    EXPECT_EQ(harness.reports().size(), 1u);
    EXPECT_EQ(count_occurrences(harness.trace(), "[watch] 主线程已 10.0s 无响应，现场已落盘："), 1u);

    // The loop comes back and waits again: one recovery line with the whole stall, then rest.
    harness.answer();
    // The loop must count as idle before the next check. That check notices the answer at 11 s and
    // would otherwise post a new heartbeat instead of resting.
    watch->loop_idle = true;
    EXPECT_TRUE(harness.step());
    EXPECT_EQ(count_occurrences(harness.trace(), "[watch] 主线程恢复，刚才被占住 11.0s"), 1u);
    EXPECT_TRUE(harness.main_queue.empty());
    EXPECT_TRUE(harness.watchdog->resting());

    // A long rest is no stall: busy again after ten minutes, the next answered heartbeat logs no recovery.
    watch->loop_idle = false;
    // The heartbeat is posted after the 600 s have passed, so its age starts at 0. It is noticed
    // after 1 s, below the logging limit, and the recovery count stays at the one from before.
    EXPECT_TRUE(harness.step(600s));
    harness.answer();
    EXPECT_TRUE(harness.step());
    EXPECT_EQ(count_occurrences(harness.trace(), "主线程恢复"), 1u);
}

TEST(HangWatchdog, WaitsForTheLoopAndEndsWhenItCloses)
{
    auto watch = std::make_shared<FakeLoopWatch>();
    watch->closed = true;
    Harness harness(watch);
    // Runs on the test's own thread, so the watch has to be closed beforehand; nothing here could
    // close it later. The first wait returns false and run() ends before a heartbeat is posted.
    harness.watchdog->run();
    EXPECT_EQ(watch->waits, 1);
    auto trace = harness.trace();
    EXPECT_EQ(count_occurrences(trace, "[watch] 看门狗启动：心跳 1000ms，超过 10s 无回执就抓 dump"), 1u);
    EXPECT_EQ(count_occurrences(trace, "[watch] 主线程事件队列已关闭，看门狗退出"), 1u);
    EXPECT_TRUE(harness.main_queue.empty());
}

TEST(MainLoopWatch, WakesOnlyForATurnThatOutlastsThePeriod)
{
    auto watch = Platform::glib_main_loop_watch(100ms);
    auto* context = g_main_context_default();
    std::atomic<int> wakes { 0 };
    std::atomic<bool> ended { false };
    std::thread watcher([&] {
        while (watch->wait_until_busy())
            ++wakes;
        ended = true;
    });
    // Keeps the default context busy for one callback of the given length, then lets it wait in
    // poll until a timer fires.
    auto turn = [&](std::chrono::milliseconds busy, std::chrono::milliseconds then_wait) {
        struct Turn {
            std::chrono::milliseconds busy;
            bool done { false };
        } state { busy };
        // state lives on this stack frame. The loop below does not end before the callback has
        // run, and G_SOURCE_REMOVE keeps it from being called a second time.
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* state = static_cast<Turn*>(data);
                std::this_thread::sleep_for(state->busy);
                state->done = true;
                return G_SOURCE_REMOVE;
            },
            &state);
        while (!state.done)
            g_main_context_iteration(context, TRUE);
        bool waited = false;
        g_timeout_add(
            static_cast<guint>(then_wait.count()),
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &waited);
        while (!waited) {
            g_main_context_iteration(context, TRUE);
        }
    };
    // Short turns and long waits in the loop: the watcher sleeps through them (one wake at most, for the time
    // before this test's first turn, which counts as busy).
    turn(5ms, 300ms);
    int before = wakes.load();
    EXPECT_LE(before, 1);
    std::atomic<bool> seen_idle { false };
    // The main thread is inside the loop during the wait, so another thread has to look. Up to 100
    // samples about 2 ms apart cover some 200 ms of the 300 ms wait, and the first idle one ends
    // the sampling.
    std::thread sampler([&] {
        for (int sample = 0; sample < 100 && !seen_idle; ++sample) {
            seen_idle = watch->idle();
            std::this_thread::sleep_for(2ms);
        }
    });
    turn(5ms, 300ms);
    sampler.join();
    EXPECT_TRUE(seen_idle.load());
    EXPECT_EQ(wakes.load(), before);
    // A turn of 250 ms outlasts the period: one wake.
    turn(250ms, 50ms);
    // 250 ms hold two full periods of 100 ms, yet the wake count rises by one: a long turn is
    // reported once.
    EXPECT_EQ(wakes.load(), before + 1);
    EXPECT_FALSE(ended.load());
    // close() makes the pending wait return false, which ends the watcher's loop. It has to come
    // before join(), which would otherwise never return.
    watch->close();
    watcher.join();
    EXPECT_TRUE(ended.load());
}
