// Downloads that WebKitGTK carries out by itself in an outside child view, on a private Xvfb: the per-view download
// hook reserves the file in the incoming cache folder and the finished report lands it.

#include "AssetFixture.h"
#include "TinyPng.h"
#include "assets/Incoming.h"
#include "common/Crypto.h"
#include "net/Peers.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Drives a WebKitGTK child view against a local HTTP server and checks which files and events its
// downloads leave behind. SetUp builds the shell, a main window, the child view and last the
// download hook, and returns only when the page in the view has loaded. A test starts downloads by
// script inside the page, and wait_for_events then runs the shell's loop until the sink has
// gathered enough events. The sink and the waiting code share one list under a mutex. TearDown
// detaches the shell from the app before destroying it.
class WebViewDownloadsLive : public AssetFixture {
protected:
    void SetUp() override
    {
        AssetFixture::SetUp();
        ASSERT_TRUE(shared_display().ready()) << "Xvfb did not start";
        assets.add("/main.html", "<!DOCTYPE html><meta charset=utf-8><title>main</title>");
        auto created = make_test_gtk_shell(app, assets);
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
        app.set_shell(shell.get());
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            std::lock_guard lock(events_lock);
            events.emplace_back(std::string(event), payload);
        });
        Platform::WindowDefinition main_window;
        main_window.label = "main";
        main_window.url = "main.html";
        main_window.width = 480;
        main_window.height = 320;
        main_window.command_bridge = false;
        ASSERT_TRUE(shell->create_window(main_window));

        page = tiny_png(0x55);
        // The 400 ms delay on the attachment keeps a first download open while a second click
        // follows 100 ms later. The broken route cuts its 400,000 byte body after 100,000 bytes,
        // so the transfer starts properly and then fails halfway.
        server.set_routes({
            { "/page.html",
                { { "body", "<!DOCTYPE html><title>site</title><a id=a href=\"/files/attach\" download>get</a>" },
                    { "headers", { { "Content-Type", "text/html" } } } } },
            { "/files/attach",
                { { "body_hex", hex_lower(page) }, { "delay_ms", 400 },
                    { "headers",
                        { { "Content-Type", "application/octet-stream" },
                            { "Content-Disposition", "attachment; filename=\"cat.png\"" } } } } },
            { "/files/broken",
                { { "generated", 400'000 }, { "cut_after", 100'000 }, { "chunk", 50'000 }, { "chunk_ms", 50 },
                    { "headers", { { "Content-Disposition", "attachment; filename=\"broken.bin\"" } } } } },
        });
        ASSERT_TRUE(shell->create_child_view(
            "main", Platform::ChildViewDefinition { "site", server.url("/page.html"), 0, 0, 480, 320 }));
        shell->set_download_hook(
            "site", [this](Platform::WebDownloadRequest const& request) { return embed_on_download(app, request); });
        // The script's value comes back as JSON text, so the title is compared with its quotes on.
        ASSERT_TRUE(shell->run_until([&] { return evaluate("document.title") == "\"site\""; }, 60s))
            << "the outside page never loaded";
    }
    void TearDown() override
    {
        // The app holds a plain pointer to the shell, so it is cleared before the shell is
        // destroyed.
        app.set_shell(nullptr);
        shell.reset();
        AssetFixture::TearDown();
    }

    std::optional<std::string> evaluate(std::string const& script)
    {
        // The result has two layers, and a failed call and a missing value both become nullopt.
        // Callers therefore test whether the script gave a value, not whether that value was true.
        auto result = evaluate_in_view(*shell, "site", script, PATIENCE);
        if (!result || !*result)
            return std::nullopt;
        return **result;
    }
    std::vector<std::pair<std::string, Json>> wait_for_events(std::size_t count)
    {
        // The lock is taken only inside the condition, so the sink can add events between two
        // checks. A timeout is not reported here: the shorter list is returned and the caller's
        // size check fails.
        shell->run_until(
            [&] {
                std::lock_guard lock(events_lock);
                return events.size() >= count;
            },
            60s);
        std::lock_guard lock(events_lock);
        // Emptying the list makes the next wait count from zero.
        return std::exchange(events, {});
    }
    std::vector<std::string> cache_files()
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(*incoming_cache_dir(app)))
            names.push_back(entry.path().filename().string());
        return names;
    }

    Platform::MemoryAssets assets;
    std::unique_ptr<Platform::GtkShell> shell;
    NoProxyEnv env;
    FakeHttp server;
    std::string page;
    std::mutex events_lock;
    // Guarded by events_lock.
    std::vector<std::pair<std::string, Json>> events;
};

} // namespace

TEST_F(WebViewDownloadsLive, AttachmentsLandAndADroppedConnectionLeavesNothing)
{
    // The closing 1 gives the script a value for evaluate to return.
    ASSERT_TRUE(evaluate("document.getElementById('a').click(); 1"));
    auto landed = wait_for_events(1);
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].first, "asset://landed") << landed[0].second;
    auto first_id = landed[0].second.value("id", std::int64_t(0));
    auto stored = *asset_load(raw(), first_id);
    EXPECT_EQ(read_text(stored.path), page);
    // The server sends application/octet-stream, so the kind cannot come from that header.
    EXPECT_EQ(stored.kind, "image");
    EXPECT_EQ(stored.origin, server.url("/files/attach"));

    // Two at once of one address (the server answers each after 400 ms): each lands, and as the bytes are the
    // first download's, each is its duplicate.
    ASSERT_TRUE(evaluate("const a = document.getElementById('a'); a.click(); setTimeout(() => a.click(), 100); 1"));
    auto twice = wait_for_events(2);
    ASSERT_EQ(twice.size(), 2u);
    for (auto const& [name, payload] : twice) {
        EXPECT_EQ(name, "asset://download-skipped") << payload;
        EXPECT_EQ(payload["id"], first_id);
    }

    // No link is clicked here: the attachment header turns the navigation into a download.
    ASSERT_TRUE(evaluate("location.href = '/files/broken'; 1"));
    auto failed = wait_for_events(1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, "asset://download-failed");
    // A failure carries bare text as its payload, where the other events carry an object with an
    // id.
    EXPECT_EQ(failed[0].second, "下载没有完成，这次没有存入素材库");
    // The folder may empty only after the event, so this waits. It also shows that the landed and
    // the skipped downloads left nothing there.
    EXPECT_TRUE(shell->run_until([&] { return cache_files().empty(); }, PATIENCE)) << fmt::format("{}", cache_files());
}
