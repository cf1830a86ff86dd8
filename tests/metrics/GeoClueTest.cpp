#include "lib/App.h"
#include "lib/TestBridge.h"
#include "metrics/Commands.h"
#include "metrics/GeoClueLocation.h"
#include "net/Peers.h"
#include "platform/HeadlessShell.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// A private message bus standing in for the system bus.
class PrivateBus {
public:
    PrivateBus()
    {
        m_daemon.emplace(std::vector<std::string> { "/usr/bin/dbus-daemon", "--session", "--nofork",
                             "--print-address=1", "--address=unix:path=" + (m_dir / "bus").string() },
            true);
        m_address = m_daemon->read_line();
    }
    std::string const& address() const { return m_address; }

private:
    TempDir m_dir;
    std::optional<ChildProcess> m_daemon;
    std::string m_address;
};

// The desktop's event loop: the default main context, where GeoClue's answers arrive.
class EventLoop {
public:
    EventLoop()
        : m_loop(g_main_loop_new(nullptr, FALSE))
        , m_thread([this] { g_main_loop_run(m_loop); })
    {
    }
    ~EventLoop()
    {
        while (!g_main_loop_is_running(m_loop))
            std::this_thread::sleep_for(1ms);
        g_main_loop_quit(m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
    }

private:
    GMainLoop* m_loop;
    std::thread m_thread;
};

struct Request {
    Result<LocationFix> fix;
    std::chrono::milliseconds took;
};

Request locate(std::shared_ptr<LocationProvider> const& provider)
{
    Platform::HeadlessShell shell;
    App app;
    app.set_shell(&shell);
    auto started = std::chrono::steady_clock::now();
    // A wait for place names of an hour, past the test's own limit: a fix that waited for them would never come.
    auto fix = request_location(provider, main_thread_post(app), { .fix_wait = 10s, .placemark_wait = 3600s });
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    shell.run_on_main([] {});
    return { std::move(fix), took };
}

void start_fake(std::optional<ChildProcess>& fake, std::string const& address, std::vector<std::string> mode)
{
    std::vector<std::string> arguments { "/usr/bin/python3",
        std::string(QUILL_SOURCE_DIR) + "/tests/metrics/fake_geoclue.py", address };
    arguments.insert(arguments.end(), mode.begin(), mode.end());
    fake.emplace(arguments, true);
    EXPECT_EQ(fake->read_line(), "ready");
}

} // namespace

TEST(GeoClue, FixRefusalAndMissingService)
{
    PrivateBus bus;
    ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    EventLoop loop;
    auto provider = std::make_shared<GeoClueLocationProvider>();

    // Nothing owns the name: not determined, and a request fails at once instead of waiting.
    EXPECT_EQ(provider->status_text(), "notDetermined");
    auto missing = locate(provider);
    ASSERT_FALSE(missing.fix);
    // Its own text, not the one of a wait that ran out.
    EXPECT_EQ(missing.fix.error(), "系统没能定出位置：这台机器上没有可用的定位服务（GeoClue2）");

    std::optional<ChildProcess> fake;
    start_fake(fake, bus.address(), { "deny" });
    EXPECT_EQ(provider->status_text(), "authorized");
    auto refused = locate(provider);
    ASSERT_FALSE(refused.fix);
    EXPECT_EQ(refused.fix.error(),
        "你拒绝了定位授权。可以在「系统设置 → 隐私与安全性 → 定位服务」里重新打开，或者在天气卡里直接填城市。");
    // The client asked as this application, for a city's accuracy.
    EXPECT_EQ(fake->read_line(), "start com.brackenfel.quillstrand 4");
    fake.reset();
    for (int i = 0; i < 500 && provider->status_text() == "authorized"; ++i)
        std::this_thread::sleep_for(10ms);

    start_fake(fake, bus.address(), { "locate", "48.8566", "2.3522" });
    auto found = locate(provider);
    ASSERT_TRUE(found.fix) << found.fix.error();
    EXPECT_EQ(found.fix->lat, 48.8566);
    EXPECT_EQ(found.fix->lon, 2.3522);
    // No geocoder on this platform: no place names, and no wait for them.
    EXPECT_EQ(found.fix->locality, std::nullopt);
}

TEST(GeoClue, NoSystemBusIsNotDetermined)
{
    TempDir dir;
    ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "nothing").string());
    GeoClueLocationProvider provider;
    EXPECT_EQ(provider.status_text(), "notDetermined");
    App app;
    CommandRegistry registry;
    register_metrics_commands(registry);
    auto answer = TestBridge(app, registry).call("weather_location_status");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "notDetermined");
}
