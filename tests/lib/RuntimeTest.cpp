#include "lib/Panic.h"
#include "lib/Runtime.h"
#include "lib/Trace.h"
#include "support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;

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
    EXPECT_NE(read_text(dir / "record-trace.log").find(" PANIC （位置未知） —— （panic 内容不是字符串）\n"), std::string::npos);
}
