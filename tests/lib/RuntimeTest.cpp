/*
 * Exercises the runtime's task threads, its blocking work and the growing pool, then the trace
 * file and the panic report. Tasks hand results back through promises or atomic counters, which
 * the test thread polls with a time limit where a hang is possible. Several tests hold jobs on a
 * shared future so that the number of busy threads is known before it is checked. Jobs capture
 * locals by reference, so a test waits for their last count, or destroys the runtime first, before
 * those locals go.
 */
#include "lib/Runtime.h"
#include "common/Error.h"
#include "lib/Panic.h"
#include "lib/Trace.h"
#include "support/TestSupport.h"

#include <array>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <sys/resource.h>
#include <thread>
#include <tuple>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Polls every millisecond until the counter arrives or the limit passes. The final comparison is
// for equality, so a count already past the target fails too: 5 where 4 is expected ends the loop
// at once and returns false.
bool reaches(std::atomic<int> const& counter, int expected, std::chrono::seconds limit = Testing::PATIENCE)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (counter.load() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return counter.load() == expected;
}

// User and system time summed over all threads of the process, so a busy thread anywhere in it
// shows up in the difference of two readings.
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
    StderrCapture quiet;
    quiet.start();
    // From a task thread (where commands call it), from a thread of no pool, and through the blocking pool.
    std::promise<std::pair<Result<int>, Result<int>>> on_task;
    // Both calls block inside one task, and the promise carries the two results out so that the
    // assertions run on the test's thread.
    runtime.spawn([&] {
        on_task.set_value({ runtime.block_on([] { return 41 + 1; }),
            runtime.block_on([]() -> int { throw std::runtime_error("disk gone"); }, "保存失败：任务异常结束") });
    });
    auto [value, failed] = on_task.get_future().get();
    // An int is thrown here to show that the given text becomes the error even when the exception
    // does not derive from std::exception.
    auto off_pool = runtime.block_on([]() -> int { throw 3; }, "读取失败：任务异常结束");
    auto detached = runtime.spawn_blocking([]() -> int { throw std::runtime_error("gone"); }, "写入失败").get();
    quiet.stop();
    EXPECT_EQ(*value, 42);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "保存失败：任务异常结束");
    ASSERT_FALSE(off_pool);
    EXPECT_EQ(off_pool.error(), "读取失败：任务异常结束");
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error(), "写入失败");
}

TEST(Runtime, BlockingWorkRunsOutsideTheTaskThreadsCount)
{
    // Inside blocking work the thread is no task thread: nested database work runs where it is, as it did on a
    // blocking thread; after the work the task is on a task thread again.
    Runtime runtime(2);
    std::promise<std::array<bool, 3>> seen;
    runtime.spawn([&] {
        bool before = Runtime::on_worker_thread();
        // The flag is read by the blocking work itself, so it describes the thread state during
        // the work and not that of the waiting task.
        bool inside = *runtime.block_on([] { return Runtime::on_worker_thread(); });
        seen.set_value({ before, inside, Runtime::on_worker_thread() });
    });
    EXPECT_EQ(seen.get_future().get(), (std::array<bool, 3> { true, false, true }));
    EXPECT_FALSE(Runtime::on_worker_thread());
}

TEST(Runtime, BlockingWorkWhereverItIsCalledFrom)
{
    // Code shared by command tasks and synchronous commands: on a task thread the work is blocking work and its
    // abnormal end becomes the caller's error; anywhere else it runs where it is. Its own answer, success or
    // failure, passes unchanged either way.
    auto kind_of_thread = [] {
        return Runtime::block_on_if_task(
            []() -> Result<bool> { return Runtime::on_worker_thread(); }, [](std::string text) { return text; });
    };
    auto refused = [] {
        return Runtime::block_on_if_task([]() -> ErrorOr<int> { return std::unexpected(Error::invalid("不行")); },
            [](std::string text) { return Error::message(text); });
    };
    // The third argument is the text handed to the converter when the work throws. The converter
    // puts its own prefix before it, which gives the joined message expected below; the
    // exception's own "disk gone" does not appear.
    auto thrown = [] {
        return Runtime::block_on_if_task([]() -> ErrorOr<int> { throw std::runtime_error("disk gone"); },
            [](std::string text) { return Error::message("保存失败：" + text); }, "任务异常结束");
    };
    StderrCapture quiet;
    quiet.start();
    std::promise<std::tuple<Result<bool>, ErrorOr<int>, ErrorOr<int>>> on_task;
    // block_on_if_task is static and is given no runtime, so the task is started on the shared
    // one.
    Runtime::shared().spawn([&] { on_task.set_value({ kind_of_thread(), refused(), thrown() }); });
    auto [inside, refused_on_task, thrown_on_task] = on_task.get_future().get();
    quiet.stop();
    ASSERT_TRUE(inside);
    EXPECT_FALSE(*inside);
    ASSERT_FALSE(refused_on_task);
    EXPECT_EQ(refused_on_task.error().kind(), Error::Kind::Invalid);
    ASSERT_FALSE(thrown_on_task);
    EXPECT_EQ(thrown_on_task.error().kind(), Error::Kind::Message);
    EXPECT_EQ(thrown_on_task.error().text(), "保存失败：任务异常结束");

    auto here = std::this_thread::get_id();
    // Comparing thread ids proves more than the worker flag would: off the task threads the work
    // must run on the very thread that called.
    auto where = Runtime::block_on_if_task(
        [&]() -> Result<bool> { return std::this_thread::get_id() == here; }, [](std::string text) { return text; });
    ASSERT_TRUE(where);
    EXPECT_TRUE(*where);
    auto refused_here = refused();
    ASSERT_FALSE(refused_here);
    EXPECT_EQ(refused_here.error().kind(), Error::Kind::Invalid);
}

TEST(Runtime, TasksWaitingOnLongWorkLeaveRoomForShortOnes)
{
    // Three times as many tasks as kept threads wait in blocking work for a release that comes only after every
    // short task has answered: with a fixed pool of two threads the short ones would never run.
    Runtime runtime(2);
    std::promise<void> release;
    // A shared future is copied into each task, so one set_value frees all the waiters.
    auto released = release.get_future().share();
    std::atomic<int> waiting { 0 };
    std::atomic<int> long_done { 0 };
    for (int task = 0; task < 6; ++task) {
        runtime.spawn([&, released] {
            auto answer = runtime.block_on([&] {
                ++waiting;
                released.wait();
                return 7;
            });
            if (answer && *answer == 7)
                ++long_done;
        });
    }
    // The short tasks are started only once all six long ones are known to be blocked; otherwise
    // they could finish on threads that were still free.
    ASSERT_TRUE(reaches(waiting, 6));
    std::atomic<int> short_done { 0 };
    for (int task = 0; task < 20; ++task)
        runtime.spawn([&] { short_done += *runtime.block_on([] { return 1; }); });
    EXPECT_TRUE(reaches(short_done, 20));
    release.set_value();
    EXPECT_TRUE(reaches(long_done, 6));
}

TEST(Runtime, TaskPoolStaysWithinItsBound)
{
    // Beyond the bound tasks queue; none is lost or run twice, and they all run once threads come free.
    Runtime runtime(1, 4);
    // Every started task holds its thread until this is released, so the started count equals the
    // number of threads at work.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started { 0 };
    std::vector<std::atomic<int>> runs(40);
    for (int task = 0; task < 40; ++task) {
        runtime.spawn([&, task, released] {
            ++started;
            released.wait();
            ++runs[task];
        });
    }
    ASSERT_TRUE(reaches(started, 4));
    // Four have started; the pause gives a wrongly created fifth thread time to show itself before
    // the count is checked again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started.load(), 4);
    EXPECT_EQ(runtime.task_threads(), 4u);
    release.set_value();
    ASSERT_TRUE(reaches(started, 40));
    EXPECT_LE(runtime.peak_task_threads(), 4u);
    for (auto const& count : runs) {
        // A task counts its start before its run, so all 40 may have started while the last have
        // not yet recorded their run. Waiting for each entry also keeps the vector alive until the
        // tasks are done with it.
        while (count.load() == 0)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(count.load(), 1);
    }
}

TEST(Runtime, PoolShrinksToItsKeptThreadsWhenIdle)
{
    // Ten blocked jobs need ten threads, below the maximum of 16. Once released, the eight above
    // the kept two should leave after the 30 ms idle time.
    GrowingPool pool({ .kept_threads = 2, .max_threads = 16, .keep_alive = 30ms });
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started { 0 };
    for (int job = 0; job < 10; ++job) {
        pool.submit([&, released] {
            ++started;
            released.wait();
        });
    }
    ASSERT_TRUE(reaches(started, 10));
    EXPECT_EQ(pool.threads(), 10u);
    release.set_value();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pool.threads() > 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.threads(), 2u);
    // The peak is a high-water mark: it still reads 10 after the pool has shrunk to 2.
    EXPECT_EQ(pool.peak_threads(), 10u);
}

TEST(Runtime, NoJobIsLostUnderConcurrentProducers)
{
    // Producers on their own threads and on the task threads, each job spawning another that waits for blocking
    // work, in bursts some of which come while threads are busy and some after they have gone to sleep.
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
                        // The inner job is spawned from a task thread, the outer one from a
                        // producer's thread, so both ways into the queue are used at once.
                        runtime.spawn([&, job] {
                            auto doubled = runtime.block_on([job] { return job * 2; });
                            if (!doubled || *doubled != job * 2)
                                ++wrong;
                            ++done;
                        });
                        ++done;
                    });
                }
                // The producer number shifts the pauses so that the producers do not all rest
                // together: producer 0 sleeps after bursts 0, 3, 6 and 9, producer 1 after bursts
                // 2, 5, 8 and 11.
                if ((burst + producer) % 3 == 0)
                    std::this_thread::sleep_for(3ms);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Each job counts once and so does the job it spawns: 6 * 12 * 25 * 2 = 3600.
    EXPECT_TRUE(reaches(done, producers * bursts * jobs_per_burst * 2)) << done.load();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Runtime, OneThreadStartsJobsInTheOrderTheyCame)
{
    // With a bound of one thread no two jobs overlap, so the recorded order is the order in which
    // they were taken.
    Runtime runtime(1, 1);
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> done { 0 };
    int next = 0;
    // The differing pauses let a batch arrive while the thread is still working, about to sleep or
    // already asleep; order must hold across each of these.
    for (auto pause : { 0us, 10us, 200us, 3000us, 0us }) {
        for (int job = 0; job < 50; ++job) {
            // The init-capture is evaluated on the spawning thread, so the id is the place in the
            // submission order whenever the job runs.
            runtime.spawn([&, id = next++] {
                std::lock_guard guard(lock);
                order.push_back(id);
                ++done;
            });
        }
        std::this_thread::sleep_for(pause);
    }
    ASSERT_TRUE(reaches(done, next));
    // The last job raises the counter while it still holds the lock, so taking the lock here waits
    // for that job to let go before the vector is read.
    std::lock_guard guard(lock);
    for (int at = 0; at < next; ++at)
        ASSERT_EQ(order[at], at);
}

TEST(Runtime, ShutdownRunsEveryStartedJob)
{
    // Destroyed right after work: every job already started still runs, and the destructor returns.
    for (int round = 0; round < 100; ++round) {
        // Declared outside the inner block so that it outlives the runtime, whose destructor may
        // still be running jobs that count here.
        std::atomic<int> done { 0 };
        {
            Runtime runtime(2);
            (void)runtime.block_on([] { return 0; });
            runtime.spawn([&] { ++done; });
            // Odd rounds pause briefly, so that the later jobs and the shutdown meet the threads
            // in different states.
            if (round % 2)
                std::this_thread::sleep_for(20us);
            for (int job = 0; job < 5; ++job) {
                runtime.spawn([&] { ++done; });
                (void)runtime.spawn_blocking([&] { ++done; });
            }
        }
        // One job before the pause, then five rounds of one task and one blocking job: 1 + 5 * 2 =
        // 11. No waiting is needed, since the destructor has returned.
        ASSERT_EQ(done.load(), 11) << "round " << round;
    }
}

TEST(Runtime, PanicsEndOnlyTheirTask)
{
    Runtime runtime(2);
    StderrCapture quiet;
    quiet.start();
    std::atomic<int> done { 0 };
    // Each throwing task is followed by one that counts, giving two per pass and four in all. The
    // longer second pause lets the threads go idle between the two throws.
    for (auto pause : { 0us, 3000us }) {
        runtime.spawn([] { throw std::runtime_error("task gone"); });
        runtime.spawn([&] { ++done; });
        std::this_thread::sleep_for(pause);
        runtime.spawn([] { throw 3; });
        runtime.spawn([&] { ++done; });
    }
    EXPECT_TRUE(reaches(done, 4));
    quiet.stop();
}

TEST(Runtime, IdleThreadsUseNoProcessor)
{
    Runtime runtime(4);
    std::atomic<int> done { 0 };
    for (int task = 0; task < 50; ++task)
        runtime.spawn([&] {
            (void)runtime.block_on([] { return 1; });
            (void)runtime.spawn_blocking([] { return 2; }).get();
            ++done;
        });
    ASSERT_TRUE(reaches(done, 50));
    // Lets the threads finish their last task and settle, so that this work is not charged to the
    // measured interval.
    std::this_thread::sleep_for(20ms);
    // A thread that kept looking for work would use about as much processor time as the wait lasts.
    auto before = process_cpu_time();
    std::this_thread::sleep_for(300ms);
    // One spinning thread would cost about 300 ms here, ten times the limit; sleeping threads cost
    // next to nothing.
    EXPECT_LT(process_cpu_time() - before, 30ms);
}

TEST(Trace, TimestampShapeAndAppend)
{
    EXPECT_TRUE(std::regex_match(trace_timestamp(), std::regex(R"(\+ *\d+\.\d{3}s)")));
    // The seconds are padded to a fixed width: a plus sign, eight characters such as "   1.234"
    // and the final s make 10.
    EXPECT_EQ(trace_timestamp().size(), 10u);
    // Must exist before the first append, because the trace path is resolved beneath the home
    // folder it provides.
    ScopedHome home;
    auto const& paths = Platform::default_path_resolver();
    trace_append(paths, "窗口已显示");
    trace_append(paths, "second");
    auto text = read_text(home.home() / ".config/com.brackenfel.quillstrand/record-trace.log");
    // The pattern has to match the whole file, so it also shows that the second append kept the
    // first line and that nothing else was written.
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
        // Its destructor runs while the exception unwinds the thread's function, so the flag is
        // set even though the body never returns normally.
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = true; }
        } marker { done };
        throw 7; // not a text payload
    }));
    while (!done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is raised during unwinding, before a handler can run, so the report may not be
    // written yet; this pause gives it time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    quiet.stop();
    // The trace path is process-wide state, so it is replaced before the temporary folder it
    // points into is removed.
    install_panic_trace({});
    // A thrown int has no text to quote, so the line carries the fixed wording for a payload that
    // is not a string, and for an unknown position.
    EXPECT_NE(read_text(dir / "record-trace.log").find(" PANIC （位置未知） —— （panic 内容不是字符串）\n"),
        std::string::npos);
}
