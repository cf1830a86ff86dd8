// The mail page in a real engine: with remote images off neither the sanitiser's stripped img nor the kept CSS
// url() may reach the network; with them on both do.
#include "StylePictureCases.h"
#include "mail/Sanitize.h"
#include "shell/ShellTestSupport.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <mutex>
#include <thread>
#include <vector>
#include <webkit2/webkit2.h>

using namespace Quill;

namespace {

class ImageServer {
public:
    ImageServer()
    {
        m_server.Get(".*", [this](httplib::Request const& request, httplib::Response& response) {
            {
                std::lock_guard lock(m_mutex);
                m_targets.push_back(request.target);
            }
            response.set_content(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~ImageServer()
    {
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }
    std::size_t count(std::string_view marker)
    {
        std::lock_guard lock(m_mutex);
        std::size_t found = 0;
        for (auto const& target : m_targets)
            found += target.find(marker) != std::string::npos;
        return found;
    }

private:
    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_targets;
};

void pump_until(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        while (g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A web view in an offscreen window on the program's private display, with a loopback server of pictures that
// counts what the engine fetches.
class MailViewLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Testing::shared_display().ready());
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        window = gtk_offscreen_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
            if (event == WEBKIT_LOAD_FINISHED)
                static_cast<std::atomic<bool>*>(flag)->store(true);
        }),
            &finished);
    }

    void TearDown() override
    {
        if (window)
            gtk_widget_destroy(window);
        pump_until([] { return false; }, std::chrono::milliseconds(50));
    }

    ImageServer server;
    GtkWidget* window { nullptr };
    WebKitWebView* view { nullptr };
    std::atomic<bool> finished { false };
};

TEST_F(MailViewLive, PolicyAndSanitiserKeepRemoteImagesOffUntilAllowed)
{
    auto load = [&](std::string_view marker, bool remote) {
        auto html
            = fmt::format("<div style=\"width:300px;height:200px;background:url(http://127.0.0.1:{0}/bg.png?{1})\">"
                          "mail</div><img src=\"http://127.0.0.1:{0}/img.png?{1}\" width=\"20\" height=\"20\">",
                server.port(), marker);
        auto page = render_document(html, remote);
        // The background picture and the image, both blocked until allowed.
        EXPECT_EQ(page.blocked_images, remote ? 0 : 2);
        finished = false;
        webkit_web_view_load_html(view, page.page.c_str(), "about:blank");
        pump_until([&] { return finished.load(); }, Testing::PATIENCE);
        EXPECT_TRUE(finished.load());
    };

    load("off", false);
    // Let layout settle; the next page's loads also show the engine fetched what it was allowed to.
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    load("on", true);
    pump_until([&] { return server.count("bg.png?on") > 0 && server.count("img.png?on") > 0; }, Testing::PATIENCE);
    EXPECT_EQ(server.count("img.png?on"), 1u);
    EXPECT_EQ(server.count("bg.png?on"), 1u);
    EXPECT_EQ(server.count("?off"), 0u);
}

// The table the blocked-image count is checked against, shown by the engine with remote images allowed: each case
// fetches exactly the pictures it expects. The page has an http base as a view served from a web origin has, so a
// scheme-relative address resolves; a relative one lands outside the case's folder.
TEST_F(MailViewLive, EngineFetchesWhatTheCountOffersToShow)
{
    auto const& cases = Testing::style_picture_cases();
    auto host = fmt::format("127.0.0.1:{}", server.port());
    std::string html;
    std::size_t total = 0;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        html += "<div>" + Testing::style_picture_html(cases[index], host, index) + "</div>";
        total += static_cast<std::size_t>(cases[index].pictures);
    }
    auto page = render_document(html, true);
    webkit_web_view_load_html(view, page.page.c_str(), fmt::format("http://{}/mail/", host).c_str());
    pump_until([&] { return finished.load(); }, Testing::PATIENCE);
    EXPECT_TRUE(finished.load());
    pump_until([&] { return server.count("/c") >= total; }, Testing::PATIENCE);
    // Time for a picture fetched beyond the expected ones to arrive too.
    pump_until([] { return false; }, std::chrono::milliseconds(500));
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        EXPECT_EQ(server.count(fmt::format("/c{}/", index)), static_cast<std::size_t>(cases[index].pictures));
    }
}

} // namespace
