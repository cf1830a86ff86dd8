#include "lib/Runtime.h"
#include "lib/Panic.h"
#include "lib/Trace.h"
#include "support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <sys/resource.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Longer than the spin window, so threads that found no work in it are asleep when the next burst comes.
constexpr auto past_spin_window = 3ms;

bool reaches(std::atomic<int> const& counter, int expected, std::chrono::seconds limit = 30s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (counter.load() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return counter.load() == expected;
}

std::chrono::microseconds process_cpu_time()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micro
        = [](timeval value) { return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec); };
    return micro(usage.ru_utime) + micro(usage.ru_stime);
}

} // namespace

TEST(Runtime, BlockingWorkReturnsValuesAndAbnormalEnds)
{
    Runtime runtime(2);
    EXPECT_EQ(*runtime.block_on([] { return 41 + 1; }), 42);
    StderrCapture quiet;
    quiet.start();
    auto failed = runtime.block_on([]() -> int { throw std::runtime_error("disk gone"); }, "保存失败：任务异常结束");
    quiet.stop();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "保存失败：任务异常结束");
}

TEST(Runtime, BlockingPoolGrowsSoWorkersNeverStarve)
{
    // More simultaneous blocking waits than workers: each must get its own thread or this deadlocks.
    Runtime runtime(2);
    std::atomic<int> inside { 0 };
    std::vector<std::future<Result<bool>>> waits;
    for (int i = 0; i < 16; ++i) {
        waits.push_back(runtime.spawn_blocking([&] {
            ++inside;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (inside.load() < 16 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return inside.load() >= 16;
        }));
    }
    for (auto& wait : waits)
        EXPECT_TRUE(*wait.get());
}

TEST(Runtime, NoJobIsLostWhetherThreadsSpinOrSleep)
{
    // Producers on their own threads and on the workers, each job spawning another that waits for blocking work,
    // in bursts some of which come while threads still look for work and some after they have gone to sleep.
    Runtime runtime(3);
    constexpr int producers = 6;
    constexpr int bursts = 12;
    constexpr int jobs_per_burst = 25;
    std::atomic<int> done { 0 };
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int producer = 0; producer < producers; ++producer) {
        threads.emplace_back([&, producer] {
            for (int burst = 0; burst < bursts; ++burst) {
                for (int job = 0; job < jobs_per_burst; ++job) {
                    runtime.spawn([&, job] {
                        runtime.spawn([&, job] {
                            auto doubled = runtime.block_on([job] { return job * 2; });
                            if (!doubled || *doubled != job * 2)
                                ++wrong;
                            ++done;
                        });
                        ++done;
                    });
                }
                if ((burst + producer) % 3 == 0)
                    std::this_thread::sleep_for(past_spin_window);
                else if ((burst + producer) % 3 == 1)
                    std::this_thread::sleep_for(20us);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(reaches(done, producers * bursts * jobs_per_burst * 2)) << done.load();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Runtime, BlockOnAnswersWhateverTheWorkTakes)
{
    // Work shorter than the poll, about as long, and far longer; each from many workers at once, after a pause
    // that lets every thread fall asleep and without one.
    Runtime runtime(4);
    for (auto work_time : { 0us, 30us, 120us, 2000us }) {
        for (auto pause : { 0us, 3000us }) {
            std::this_thread::sleep_for(pause);
            std::atomic<int> right { 0 };
            constexpr int tasks = 40;
            for (int task = 0; task < tasks; ++task) {
                runtime.spawn([&, task, work_time] {
                    auto answer = runtime.block_on([task, work_time] {
                        std::this_thread::sleep_for(work_time);
                        return task + 1;
                    });
                    if (answer && *answer == task + 1)
                        ++right;
                });
            }
            EXPECT_TRUE(reaches(right, tasks)) << work_time.count() << "us after " << pause.count() << "us";
        }
    }
}

TEST(Runtime, OneWorkerStartsJobsInTheOrderTheyCame)
{
    Runtime runtime(1);
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> done { 0 };
    int next = 0;
    for (auto pause : { 0us, 10us, 40us, 200us, 3000us, 0us }) {
        for (int job = 0; job < 50; ++job) {
            runtime.spawn([&, id = next++] {
                std::lock_guard guard(lock);
                order.push_back(id);
                ++done;
            });
        }
        std::this_thread::sleep_for(pause);
    }
    ASSERT_TRUE(reaches(done, next));
    std::lock_guard guard(lock);
    for (int at = 0; at < next; ++at)
        ASSERT_EQ(order[at], at);
}

TEST(Runtime, ShutdownRunsEveryStartedJobWhileThreadsSpin)
{
    // Destroyed right after work, when threads are looking for more: every job already started still runs, and
    // the destructor returns.
    for (int round = 0; round < 100; ++round) {
        std::atomic<int> done { 0 };
        {
            Runtime runtime(2);
            (void)runtime.block_on([] { return 0; });
            runtime.spawn([&] { ++done; });
            if (round % 2)
                std::this_thread::sleep_for(20us);
            for (int job = 0; job < 5; ++job) {
                runtime.spawn([&] { ++done; });
                (void)runtime.spawn_blocking([&] { ++done; });
            }
        }
        ASSERT_EQ(done.load(), 11) << "round " << round;
    }
}

TEST(Runtime, PanicsEndOnlyTheirJobOnSpinningAndSleepingThreads)
{
    Runtime runtime(2);
    StderrCapture quiet;
    quiet.start();
    std::atomic<int> done { 0 };
    for (auto pause : { 0us, 3000us }) {
        (void)runtime.block_on([] { return 0; });
        std::this_thread::sleep_for(pause);
        auto failed = runtime.block_on([]() -> int { throw std::runtime_error("gone"); }, "读取失败：任务异常结束");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "读取失败：任务异常结束");
        runtime.spawn([] { throw std::runtime_error("task gone"); });
        runtime.spawn([&] { ++done; });
        std::this_thread::sleep_for(pause);
        runtime.spawn([] { throw 3; });
        runtime.spawn([&] { ++done; });
    }
    EXPECT_TRUE(reaches(done, 4));
    EXPECT_EQ(*runtime.block_on([] { return 5; }), 5);
    quiet.stop();
}

TEST(Runtime, IdleThreadsStopSpinningSoonAfterWork)
{
    Runtime runtime(4);
    std::atomic<int> done { 0 };
    for (int task = 0; task < 50; ++task)
        runtime.spawn([&] {
            (void)runtime.block_on([] { return 1; });
            ++done;
        });
    ASSERT_TRUE(reaches(done, 50));
    std::this_thread::sleep_for(50ms);
    // A thread that kept spinning would use about as much processor time as the wait lasts.
    auto before = process_cpu_time();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(process_cpu_time() - before, 100ms);
}

TEST(Trace, TimestampShapeAndAppend)
{
    EXPECT_TRUE(std::regex_match(trace_timestamp(), std::regex(R"(\+ *\d+\.\d{3}s)")));
    EXPECT_EQ(trace_timestamp().size(), 10u);
    ScopedHome home;
    auto const& paths = Platform::default_path_resolver();
    trace_append(paths, "窗口已显示");
    trace_append(paths, "second");
    auto text = read_text(home.home() / ".config/com.brackenfel.quillstrand/record-trace.log");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\+ *\d+\.\d{3}s 窗口已显示\n\+ *\d+\.\d{3}s second\n)"))) << text;
}

TEST(Trace, AppendNeverFollowsASymbolicLink)
{
    TempDir dir;
    write_text(dir / "target", "keep");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    file_append_bytes(dir / "link", "injected");
    EXPECT_EQ(read_text(dir / "target"), "keep");
}

TEST(Panic, DetachedThreadPanicIsReportedAndTheProcessGoesOn)
{
    TempDir dir;
    install_panic_trace(dir / "record-trace.log");
    std::atomic<bool> done { false };
    StderrCapture quiet;
    quiet.start();
    ASSERT_TRUE(spawn_detached_thread("panicky", [&] {
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = true; }
        } marker { done };
        throw 7; // not a text payload
    }));
    while (!done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    quiet.stop();
    install_panic_trace({});
    EXPECT_NE(read_text(dir / "record-trace.log").find(" PANIC （位置未知） —— （panic 内容不是字符串）\n"),
        std::string::npos);
}
