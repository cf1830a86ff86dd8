// Opening launcher targets through the real GIO opener. Run by tests/files/with-desktop.sh, which provides a
// throw-away home, a private D-Bus session and a recording default application for files and folders; this file
// adds a recording browser and an application entry. Without the wrapper these tests are skipped.
#include "common/System.h"
#include "launcher/Apps.h"
#include "launcher/ShortcutStore.h"
#include "platform/Opener.h"
#include "sites/OpenInBrowser.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path home()
{
    return *env_text("HOME");
}

void write_executable(fs::path const& path, std::string const& text)
{
    write_text(path, text);
    ::chmod(path.c_str(), 0755);
}

// Written before the first GIO call of the process: GIO reads the application folders once.
void prepare_desktop()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    auto applications = home() / ".local" / "share" / "applications";
    write_executable(home() / "record-browser",
        fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}'\n", (home() / "browser.log").string()));
    write_executable(
        home() / "record-app", fmt::format("#!/bin/sh\necho started >> '{}'\n", (home() / "app.log").string()));
    write_text(applications / "quill-browser.desktop",
        fmt::format("[Desktop Entry]\nType=Application\nName=Browser\nExec={} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n",
            (home() / "record-browser").string()));
    write_text(applications / "quill-app.desktop",
        fmt::format("[Desktop Entry]\nType=Application\nName=Started App\nName[zh_CN]=启动的应用\nExec={}\n",
            (home() / "record-app").string()));
    auto mimeapps = home() / ".config" / "mimeapps.list";
    write_text(mimeapps,
        read_text(mimeapps)
            + "x-scheme-handler/http=quill-browser.desktop\nx-scheme-handler/https=quill-browser.desktop\n"
              "x-scheme-handler/mailto=quill-browser.desktop\n");
}

// The lines a recorder wrote, once there are at least `count` (or after 10 s).
std::vector<std::string> lines_of(fs::path const& log, std::size_t count)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) {
        lines.clear();
        if (fs::exists(log)) {
            std::istringstream in(read_text(log));
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
        }
        if (lines.size() >= count)
            break;
        std::this_thread::sleep_for(50ms);
    }
    return lines;
}

class OpenGio : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = env_text("QUILL_OPENED_LOG");
        if (!opened)
            GTEST_SKIP() << "needs tests/files/with-desktop.sh";
        opened_log = *opened;
        prepare_desktop();
    }
    fs::path opened_log;
    Platform::GioOpener opener;
};

TEST_F(OpenGio, UrlsFilesAndApplicationsReachTheirHandlers)
{
    auto work = home() / "work";
    fs::create_directories(work);
    write_text(work / "-n", "a file whose name looks like an option\n");
    write_text(work / "note.txt", "hello\n");

    ASSERT_TRUE(sites_open_url_in_browser(opener, "url", "https://example.org/a b?q=1"));
    EXPECT_EQ(lines_of(home() / "browser.log", 1), (std::vector<std::string> { "https://example.org/a%20b?q=1" }));

    auto previous = fs::current_path();
    fs::current_path(work);
    auto relative = sites_open_url_in_browser(opener, "file", "-n");
    fs::current_path(previous);
    ASSERT_TRUE(relative) << relative.error();
    ASSERT_TRUE(sites_open_url_in_browser(opener, "file", (work / "note.txt").string()));
    // "app" with a path that is no desktop entry opens like a file.
    ASSERT_TRUE(sites_open_url_in_browser(opener, "app", work.string()));
    // GIO hands the application a local file's path or its URI, as the entry asks; never a bare "-n".
    auto opened = lines_of(opened_log, 3);
    for (auto& line : opened) {
        if (line.starts_with("file://"))
            line.erase(0, 7);
    }
    std::sort(opened.begin(), opened.end());
    auto expected = std::vector<std::string> { work.string(), (work / "-n").string(), (work / "note.txt").string() };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);

    auto entry = home() / ".local" / "share" / "applications" / "quill-app.desktop";
    ASSERT_TRUE(sites_open_url_in_browser(opener, "app", entry.string()));
    EXPECT_EQ(lines_of(home() / "app.log", 1), (std::vector<std::string> { "started" }));
}

TEST_F(OpenGio, DockDefaultsComeFromTheDesktopsDefaultApplications)
{
    auto defaults = desktop_dock_defaults();
    // The file manager is the wrapper's recorder (an entry hidden from menus, so GIO's name); browser and mail
    // client are this file's browser entry.
    ASSERT_EQ(defaults.size(), 3u);
    EXPECT_EQ(defaults[0].label, "Recorder");
    EXPECT_TRUE(defaults[0].target.ends_with("/quill-recorder.desktop")) << defaults[0].target;
    EXPECT_EQ(defaults[1].label, "Browser");
    EXPECT_TRUE(defaults[1].target.ends_with("/quill-browser.desktop")) << defaults[1].target;
    EXPECT_EQ(defaults[2].target, defaults[1].target);
}

} // namespace
