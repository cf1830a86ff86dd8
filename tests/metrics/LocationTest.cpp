/*
 * Drives request_location with a ScriptedLocation provider, which plays timed messages in place of
 * a real location service. run_request supplies an application with a headless shell, since a
 * request is started and released on the main thread. The tests cover how a request ends: a
 * refusal, an error, a wait that runs out, a closed channel, or a fix with or without place names.
 * They also check that a request which cannot begin leaves the provider untouched.
 */
#include "metrics/Location.h"
#include "metrics/Commands.h"
#include "metrics/ScriptedLocation.h"
#include "platform/HeadlessShell.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Only the locality varies; the region and country are fixed, so a check on the country tells
// whether the placemark arrived.
Placemark place(char const* locality)
{
    return Placemark { locality, "北京市", "中国" };
}

struct Outcome {
    Result<LocationFix> fix;
    std::chrono::milliseconds took;
};

// The shell is declared before the App that is given its address, so it is destroyed after it. The
// empty task at the end also lets callers count releases reliably.
Outcome run_request(std::shared_ptr<ScriptedLocation> const& provider, LocationTimings timings)
{
    Platform::HeadlessShell shell;
    App app;
    app.set_shell(&shell);
    auto started = std::chrono::steady_clock::now();
    auto fix = request_location(provider, main_thread_post(app), timings);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Let the release step run before the shell goes.
    shell.run_on_main([] {});
    return { std::move(fix), took };
}

} // namespace

TEST(Location, EveryOutcomeOfARequest)
{
    // The fix wait of 300 ms is what the expected text calls 0.3 seconds.
    LocationTimings const quick { .fix_wait = 300ms, .placemark_wait = 150ms };
    // None of these messages is a fix, so the 1 ms wait must end while messages are still queued.
    // A wait that started over with each message would read through them all and end with another
    // error.
    std::vector<ScriptStep> flood;
    for (int i = 0; i < 200000; ++i)
        flood.push_back({ 0ms, place("早到") });
    // An empty failure means that a fix is expected; the locality is then what the fix should
    // carry, or nothing.
    struct Case {
        char const* name;
        std::vector<ScriptStep> steps;
        std::chrono::milliseconds hold;
        LocationTimings timings;
        std::string failure;
        std::optional<std::string> locality {};
    };
    // The hold separates two silent cases: 600 ms outlasts the 300 ms wait, so the request times
    // out, while 0 ms closes the channel early and gives the text for no result. A placemark at
    // 400 ms misses its 150 ms wait, but the fix is still returned. An error that comes after the
    // fix does not undo it either.
    Case const cases[] = {
        { "refused at the prompt", { { 5ms, LocationDenied {} } }, 0ms, quick,
            "你拒绝了定位授权。可以在「系统设置 → 隐私与安全性 → 定位服务」里重新打开，或者在天气卡里直接填城市。" },
        { "service error", { { 5ms, LocationFailed { "没有网络" } } }, 0ms, quick, "系统没能定出位置：没有网络" },
        { "nothing within the wait", {}, 600ms, quick, "等了 0.3 秒还没定出位置。" },
        { "the wait ran out between messages", flood, 0ms, { .fix_wait = 1ms, .placemark_wait = 1ms },
            "等了 0.001 秒还没定出位置。系统定位服务可能关着，或者这台机器没有可用的定位源。" },
        { "every sender gone", {}, 0ms, quick, "定位请求没有送回任何结果。" },
        { "fix with its placemark", { { 5ms, Located { 39.9, 116.4 } }, { 10ms, place("北京") } }, 0ms, quick, "",
            "北京" },
        { "placemark before the fix is skipped",
            { { 0ms, place("早到") }, { 5ms, Located { 39.9, 116.4 } }, { 5ms, LocationFailed { "迟到" } } }, 0ms,
            quick, "", std::nullopt },
        { "late placemark", { { 5ms, Located { 39.9, 116.4 } }, { 400ms, place("太晚") } }, 0ms, quick, "",
            std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<ScriptedLocation>();
        provider->steps = c.steps;
        provider->hold = c.hold;
        auto outcome = run_request(provider, c.timings);
        // One start is matched by one release in every outcome, including the failures.
        EXPECT_EQ(provider->starts, 1);
        EXPECT_EQ(provider->releases, 1);
        if (!c.failure.empty()) {
            ASSERT_FALSE(outcome.fix);
            EXPECT_EQ(outcome.fix.error(), c.failure);
            continue;
        }
        ASSERT_TRUE(outcome.fix) << outcome.fix.error();
        EXPECT_EQ(outcome.fix->lat, 39.9);
        EXPECT_EQ(outcome.fix->lon, 116.4);
        EXPECT_EQ(outcome.fix->locality, c.locality);
        if (c.locality) {
            EXPECT_EQ(outcome.fix->country, "中国");
        } else {
            // Without a placemark the region is missing too, not just the locality.
            EXPECT_EQ(outcome.fix->admin, std::nullopt);
        }
    }
}

// No place names can come once the senders are gone, so the fix is returned without waiting for
// them.
TEST(Location, ClosedChannelEndsThePlacemarkWaitAtOnce)
{
    auto provider = std::make_shared<ScriptedLocation>();
    provider->steps = { { 0ms, Located { 1.5, 2.5 } } };
    // Waits of an hour, past the test's own limit: only the closed channel can end this one in time.
    auto outcome = run_request(provider, { .fix_wait = 3600s, .placemark_wait = 3600s });
    ASSERT_TRUE(outcome.fix);
    EXPECT_EQ(outcome.fix->locality, std::nullopt);
}

// Both requests fail before the provider is started. A permission denied earlier has its own text,
// different from the one for a refusal at the prompt.
TEST(Location, RefusedBeforeAndWithoutAShell)
{
    auto provider = std::make_shared<ScriptedLocation>();
    provider->status = "denied";
    auto refused = run_request(provider, {});
    ASSERT_FALSE(refused.fix);
    EXPECT_EQ(refused.fix.error(),
        "系统里没有给这个应用定位权限。去「系统设置 → 隐私与安全性 → 定位服务」里打开它，或者在天气卡里直接填城市。");
    EXPECT_EQ(provider->starts, 0);

    auto fresh = std::make_shared<ScriptedLocation>();
    // No shell is set, so there is no main thread to post to; the reason from the application is
    // appended to the message.
    App headless;
    auto no_shell = request_location(fresh, main_thread_post(headless), {});
    ASSERT_FALSE(no_shell);
    EXPECT_EQ(no_shell.error(), "没法在主线程发起定位：the application has no desktop shell");
    EXPECT_EQ(fresh->starts, 0);
}

// A provider may still send after the request has ended; the send then returns false and the
// message is lost.
TEST(Location, MessagesAfterTheRequestAreDropped)
{
    auto [sender, receiver] = location_channel();
    EXPECT_TRUE(sender.send(LocationDenied {}));
    {
        // Moving the receiver into this inner scope destroys it at the closing brace, while the
        // sender lives on.
        auto gone = std::move(receiver);
    }
    EXPECT_FALSE(sender.send(LocationDenied {}));
}
