// The download gate's decisions on an injected clock, in a signed-in library: which press counts, what one press
// buys, the address rules on the engine's download and on navigations, the size cap and the count of three.
#include "embed/DownloadGate.h"

#include "assets/AssetFixture.h"
#include "common/Json.h"

#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace Quill;
using namespace Quill::Embed;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Checks the gate by calling its embed_gate_* functions directly, with callbacks that record
// instead of a real view or library. Requests the gate lets the library start end up in started as
// short strings, log lines in lines, and events in events. A download test first gives the view a
// press or an application request where it needs one, then offers a download through hand_over or
// engine, and compares those records. The gate keeps its state by view label, so table tests that
// reuse a label clear the records between rows, finish accepted downloads, and forget the view
// where a row leaves a page or a press behind.
std::string describe(IncomingRequest const& request)
{
    if (auto const* url = std::get_if<IncomingRequest::Url>(&request.form))
        return fmt::format("url[{}|{}|{}]", url->url, url->name, url->public_hosts_only ? "guarded" : "direct");
    if (auto const* data = std::get_if<IncomingRequest::Data>(&request.form))
        return "data[" + data->data + "]";
    // std::get throws for any form other than Fail, so a form added later breaks the test instead
    // of being described as something else.
    return "fail[" + std::get<IncomingRequest::Fail>(request.form).message + "]";
}

// 2,097,152 bytes, which the gate's message for the running count shows as 2 MB.
constexpr std::uint64_t CAP = 2 * 1'048'576;

class DownloadGateTest : public AssetFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the sink and the options below are installed on the
        // app it provides.
        AssetFixture::SetUp();
        // An event is kept as its name, one space and the compact payload. The engine table below
        // cuts at the first space to get the payload back, so this layout must stay.
        app.set_event_sink([this](auto const&, std::string_view event, Json const& payload) {
            events.push_back(std::string(event) + " " + json_compact(payload));
        });
        // The callbacks capture this and read the fixture's members at the time of the call, so a
        // test that moves clock changes what the gate sees at its next question.
        app.manage(std::make_shared<EmbedViewOptions>(EmbedViewOptions {
            .start_download =
                [this](App&, IncomingRequest request) {
                    // Described before the move on the next line, which leaves the request's
                    // strings unspecified.
                    started.push_back(describe(request));
                    // Nothing reads this list. It only keeps the request alive, so whatever it
                    // owns is not released the moment the callback returns, and the hand-over can
                    // still count as running.
                    running.push_back(std::move(request));
                },
            .log_line = [this](std::string_view line) { lines.emplace_back(line); },
            .download_size_cap = CAP,
            .press_lifetime = 10s,
            .now = [this] { return clock; },
        }));
    }

    // The default press is pointer button 1 with no key, one that counts.
    void press(std::string const& label, Platform::ViewPress const& what = { 1, {} })
    {
        embed_gate_press(app, label, what);
    }
    // a.test is a host outside this machine, so by default the strict address rules apply; a test
    // of local pages passes its own start_host.
    void hand_over(std::string const& label, std::string const& url, std::optional<std::string> start_host = "a.test")
    {
        embed_gate_page_download(app, label, start_host, IncomingRequest { IncomingRequest::Url { url, "" } });
    }
    // An empty result means the engine may not go on with the download. An accepted one takes one
    // of the view's three places until its finished callback is called, so callers that go on with
    // the same view must call it.
    std::optional<Platform::WebDownloadAcceptance> engine(std::string const& label,
        Platform::WebDownloadRequest const& request, std::optional<std::string> start_host = "a.test")
    {
        return embed_gate_engine_download(app, label, start_host, request);
    }
    // Only the records are emptied. The clock, the running requests and the gate's own presses and
    // pages stay as they were.
    void clear()
    {
        started.clear();
        lines.clear();
        events.clear();
    }
    // Counts by the prefix of the line, so other log lines of the gate do not disturb the numbers.
    std::size_t refusals()
    {
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [](auto const& line) { return line.starts_with(GATE_REFUSED); }));
    }

    // Starts an hour after the clock's zero, so a default time_point is far older than the 10 s
    // press lifetime and cannot pass for a fresh press.
    std::chrono::steady_clock::time_point clock { std::chrono::steady_clock::time_point() + 1h };
    std::vector<std::string> started;
    std::vector<IncomingRequest> running;
    std::vector<std::string> lines;
    std::vector<std::string> events;
};

TEST(DownloadGatePress, PointerButtonsAndActivatingKeysCount)
{
    struct Row {
        Platform::ViewPress press;
        bool counts;
    };
    // Button 0 stands for a key press, and then the key name decides. The keypad's Enter has a
    // name of its own beside Return, so it needs its own row.
    std::vector<Row> const rows {
        { { 1, {} }, true },
        { { 2, {} }, true },
        { { 3, {} }, true },
        { { 0, "Return" }, true },
        { { 0, "KP_Enter" }, true },
        { { 0, "space" }, true },
        { { 0, "a" }, false },
        { { 0, "Tab" }, false },
        { { 0, "Escape" }, false },
        { { 0, "Shift_L" }, false },
        { { 0, "" }, false },
    };
    for (auto const& row : rows)
        EXPECT_EQ(embed_gate_counts_press(row.press), row.counts) << row.press.button << " " << row.press.key;
}

// No press: nothing, and one line each. One press: the first download only, whatever comes after it; a press in
// another view buys nothing here; a press grows stale.
TEST_F(DownloadGateTest, OnePressBuysOneDownload)
{
    hand_over("embed-a", "https://cdn.test/1.bin");
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(lines,
        std::vector<std::string> {
            fmt::format("{}（embed-a）：{}：https://cdn.test/1.bin", GATE_REFUSED, GATE_NO_PRESS) });
    // A missing press is only logged. Refusals by address, size or count also send an event, as
    // the tests below expect.
    EXPECT_TRUE(events.empty());

    // Two presses in a row do not add up: they still buy one download. The letter typed in embed-b
    // is no activating key and belongs to another view anyway.
    press("embed-a");
    press("embed-a");
    press("embed-b", { 0, "a" });
    for (int n = 0; n < 100; ++n)
        hand_over("embed-a", fmt::format("https://cdn.test/{}.bin", n));
    EXPECT_EQ(started, std::vector<std::string> { "url[https://cdn.test/0.bin||guarded]" });
    // Of the hundred hand-overs, number 0 takes the press and 99 are refused; the refusal from
    // before the press makes 100.
    EXPECT_EQ(refusals(), 100u);

    clear();
    // embed-a has no press left here, so both the page's route and the engine's route must be
    // refused although embed-b holds a fresh one.
    press("embed-b");
    hand_over("embed-a", "https://cdn.test/x.bin");
    EXPECT_TRUE(engine("embed-a", { "https://cdn.test/y.bin", "y.bin" }) == std::nullopt);
    EXPECT_TRUE(started.empty());

    press("embed-a");
    // One millisecond past the lifetime is enough to make the press stale.
    clock += 10s + 1ms;
    hand_over("embed-a", "https://cdn.test/late.bin");
    EXPECT_TRUE(started.empty());
    clock += 1s;
    press("embed-a");
    // The new press is 9 s old at the hand-over, still within the 10 s.
    clock += 9s;
    hand_over("embed-a", "https://cdn.test/in-time.bin");
    EXPECT_EQ(started, std::vector<std::string> { "url[https://cdn.test/in-time.bin||guarded]" });
    // The three since clear() are x.bin, y.bin and late.bin.
    EXPECT_EQ(refusals(), 3u);
}

// A failure the page reports is no download: it needs no press and spends none.
TEST_F(DownloadGateTest, AReportedFailurePassesAndSpendsNothing)
{
    embed_gate_page_download(app, "embed-a", "a.test", IncomingRequest { IncomingRequest::Fail { "no" } });
    press("embed-a");
    embed_gate_page_download(app, "embed-a", "a.test", IncomingRequest { IncomingRequest::Fail { "no" } });
    // The data can start only if the press is still there, which shows that the failure reported
    // after the press did not use it up.
    embed_gate_page_download(app, "embed-a", "a.test", IncomingRequest { IncomingRequest::Data { "AAAA", "", "" } });
    EXPECT_EQ(started, (std::vector<std::string> { "fail[no]", "fail[no]", "data[AAAA]" }));
}

// The application's own request for an address (opening or navigating the view) counts for that address only, once.
TEST_F(DownloadGateTest, TheApplicationsRequestCountsForItsAddressOnce)
{
    embed_gate_app_request(app, "embed-a", "HTTPS://CDN.test:443/asked.bin");
    hand_over("embed-a", "https://cdn.test/other.bin");
    // The two tries at other.bin are refused and leave the request for asked.bin standing, so the
    // next hand-over still gets through.
    EXPECT_TRUE(engine("embed-a", { "https://cdn.test/other.bin", "" }) == std::nullopt);
    hand_over("embed-a", "https://cdn.test/asked.bin");
    hand_over("embed-a", "https://cdn.test/asked.bin");
    EXPECT_EQ(started, std::vector<std::string> { "url[https://cdn.test/asked.bin||guarded]" });
    EXPECT_EQ(refusals(), 3u);
}

// A download refused by the address rules or the count spends no press: the next one the gate lets through does.
TEST_F(DownloadGateTest, ARefusedDownloadKeepsThePress)
{
    press("embed-a");
    hand_over("embed-a", "http://127.0.0.1:9/secret");
    hand_over("embed-a", "http://[::ffff:7f00:1]/secret");
    hand_over("embed-a", "https://cdn.test/ok.bin");
    EXPECT_EQ(started, std::vector<std::string> { "url[https://cdn.test/ok.bin||guarded]" });
    // The payload is a bare JSON string, so dump() supplies the quotes and escapes the recorded
    // event has.
    auto local = "asset://download-failed " + Json(std::string(LOCAL_DOWNLOAD_REFUSED)).dump();
    EXPECT_EQ(events, (std::vector<std::string> { local, local }));
    EXPECT_EQ(refusals(), 2u);
}

// The engine's own downloads: every rule in one table, each row after its own press.
TEST_F(DownloadGateTest, EngineDownloadsPassThePressTheRulesTheCapAndTheCount)
{
    // started is the request the gate gives to the library in place of the engine's download, and
    // event is the payload without the event's name; an empty string means that none may come.
    struct Row {
        std::string what;
        Platform::WebDownloadRequest request;
        std::optional<std::string> start_host;
        bool accepted;
        std::string started;
        std::string event;
    };
    auto const local = Json(std::string(LOCAL_DOWNLOAD_REFUSED)).dump();
    std::vector<Row> const rows {
        { "a plain attachment", { "https://cdn.test/a.png", "a.png", "https://cdn.test/a.png", 10, "GET" }, "a.test",
            true, "", "" },
        { "a frame's blob", { "blob:https://a.test/1f0e", "f.bin", "blob:https://a.test/1f0e", {}, "GET" }, "a.test",
            true, "", "" },
        { "a data link", { "data:application/octet-stream;base64,AAAA", "f.bin", "", {}, "" }, "a.test", true, "", "" },
        { "a form's answer", { "https://a.test/form", "r.pdf", "https://a.test/form", 10, "POST" }, "a.test", true, "",
            "" },
        { "the length at the cap", { "https://cdn.test/a", "", "https://cdn.test/a", CAP, "GET" }, "a.test", true, "",
            "" },
        { "a length above the cap", { "https://cdn.test/a", "", "https://cdn.test/a", CAP + 1, "GET" }, "a.test", false,
            "", Json(fmt::format("这个文件有 {} 字节，超过上限，没有下载", CAP + 1)).dump() },
        { "a local address", { "http://127.1/secret", "", "http://127.1/secret", 10, "GET" }, "a.test", false, "",
            local },
        { "an answer from a local address", { "https://a.test/go", "", "http://192.168.1.1/x", 10, "GET" }, "a.test",
            false, "", local },
        { "a local address from a local page", { "http://192.168.1.1/x", "", "http://192.168.1.1/x", 10, "GET" },
            "192.168.1.1", true, "", "" },
        { "a redirect the gate saw no hop of", { "https://a.test/go", "x.bin", "https://cdn.test/x.bin", 10, "GET" },
            "a.test", false, "url[https://a.test/go|x.bin|guarded]", "" },
        { "a redirected form", { "https://a.test/form", "", "https://cdn.test/x.bin", 10, "POST" }, "a.test", false, "",
            "" },
        { "no web address", { "file:///etc/passwd", "", "", {}, "GET" }, "a.test", false, "", "" },
    };
    for (auto const& row : rows) {
        clear();
        // Lets go of a request the redirect row handed to the library, so it does not reach into
        // the rows after it.
        running.clear();
        press("site-a");
        auto acceptance = engine("site-a", row.request, row.start_host);
        EXPECT_EQ(acceptance.has_value(), row.accepted) << row.what;
        EXPECT_EQ(started.empty() ? "" : started.front(), row.started) << row.what;
        // Cuts at the first space only, since the message itself may contain spaces.
        EXPECT_EQ(events.empty() ? "" : events.front().substr(events.front().find(' ') + 1), row.event) << row.what;
        // A refusal line is due only when the download goes nowhere: neither accepted for the
        // engine nor started again through the library.
        EXPECT_EQ(refusals(), row.accepted || !row.started.empty() ? 0u : 1u) << row.what;
        // Gives the place back. The first five rows are all accepted, so without this the fourth
        // would run into the limit of three at once.
        if (acceptance)
            acceptance->finished(false, {});
    }
}

// The running count: past the cap the engine is told to stop, once, with the cap's message.
TEST_F(DownloadGateTest, TheRunningCountStopsTheEnginePastTheCap)
{
    press("site-a");
    // The length is left unknown, so the check before the start has nothing to compare and only
    // the running count can catch the size.
    auto acceptance = engine("site-a", { "https://cdn.test/a.bin", "a.bin", "https://cdn.test/a.bin", {}, "GET" });
    ASSERT_TRUE(acceptance);
    ASSERT_TRUE(acceptance->received);
    EXPECT_TRUE(acceptance->received(1));
    // The argument is the total so far, not the size of a piece: if it were added up, 1 + CAP
    // would already be too much here.
    EXPECT_TRUE(acceptance->received(CAP));
    EXPECT_FALSE(acceptance->received(CAP + 1));
    EXPECT_EQ(events.back(), "asset://download-failed " + Json("这个文件超过 2 MB 上限，没有下载").dump());
    EXPECT_EQ(refusals(), 1u);
    acceptance->finished(false, {});
}

// Three at once per view, counted from start to end, engine downloads and hand-overs together.
TEST_F(DownloadGateTest, ThreeAtOncePerViewFromStartToEnd)
{
    std::vector<Platform::WebDownloadAcceptance> held;
    for (int n = 0; n < 2; ++n) {
        // Each start spends a press, so each round needs a new one.
        press("site-a");
        auto acceptance = engine("site-a", { fmt::format("https://cdn.test/{}.bin", n), "", "", {}, "GET" });
        ASSERT_TRUE(acceptance);
        held.push_back(std::move(*acceptance));
    }
    press("site-a");
    hand_over("site-a", "https://cdn.test/2.bin");
    // Two held engine downloads and one hand-over, whose request is still kept in running.
    EXPECT_EQ(embed_running_page_downloads("site-a"), 3);
    press("site-a");
    EXPECT_FALSE(engine("site-a", { "https://cdn.test/3.bin", "", "", {}, "GET" }));
    EXPECT_EQ(events.back(), "asset://download-failed " + Json(std::string(TOO_MANY_PAGE_DOWNLOADS)).dump());
    // The press was not spent: once one ends, the next goes.
    held.front().finished(false, {});
    held.erase(held.begin());
    EXPECT_TRUE(engine("site-a", { "https://cdn.test/4.bin", "", "", {}, "GET" }));
}

// A press and the application's request belong to the page they were made towards: once a new top page has come in
// that view, or the view is gone, they buy nothing. The answer they were for comes as a download, never a page.
TEST_F(DownloadGateTest, ANewPageOrAClosedViewEndsThePressAndTheRequests)
{
    enum class End {
        Nothing,
        NewPage,
        Closed,
    };
    // by_press chooses between a press and the application's request; end is what happens to the
    // view before the download arrives.
    struct Row {
        std::string what;
        bool by_press;
        End end;
        bool accepted;
    };
    std::vector<Row> const rows {
        { "a press, the answer a download", true, End::Nothing, true },
        { "a press, then a page came", true, End::NewPage, false },
        { "a press, then the view closed", true, End::Closed, false },
        { "the app's request, the answer a download", false, End::Nothing, true },
        { "the app's request, then its page came", false, End::NewPage, false },
        { "the app's request, then the view closed", false, End::Closed, false },
    };
    Platform::WebDownloadRequest const asked { "https://cdn.test/f.bin", "f.bin", "https://cdn.test/f.bin", 10, "GET" };
    for (auto const& row : rows) {
        clear();
        if (row.by_press)
            press("site-a");
        else
            embed_gate_app_request(app, "site-a", asked.url);
        // The page that comes in has the very address that was asked for, and still ends the
        // request: the answer has turned out to be a page.
        if (row.end == End::NewPage)
            embed_gate_page_committed("site-a", "https://cdn.test/f.bin");
        if (row.end == End::Closed)
            embed_gate_forget("site-a");
        auto acceptance = engine("site-a", asked);
        EXPECT_EQ(acceptance.has_value(), row.accepted) << row.what;
        // A different address from the one asked for. In the accepted rows the press or request is
        // already spent, in the others it is gone, so no row may start this one.
        hand_over("site-a", "https://cdn.test/g.bin");
        EXPECT_TRUE(started.empty()) << row.what;
        if (acceptance)
            acceptance->finished(false, {});
        // Leaves the label with no press, request or page for the next row.
        embed_gate_forget("site-a");
    }
}

// Whether a view counts as opened on this machine follows the top page it holds, not the one it was opened on.
TEST_F(DownloadGateTest, TheTopPageDecidesWhetherTheViewIsLocal)
{
    // An empty committed means that no page has come in yet. target ends in a slash, so a file
    // name can be appended to it.
    struct Row {
        std::string what;
        std::optional<std::string> start_host;
        std::string committed;
        std::string target;
        bool allowed;
    };
    // The first two rows share start host and target and differ only in the page that came in,
    // which turns the answer from allowed to refused. about:blank does not count as local, even in
    // a view opened on the network.
    std::vector<Row> const rows {
        { "opened locally, still there", "127.0.0.1", "http://127.0.0.1:5180/", "http://127.0.0.1:9/", true },
        { "opened locally, now outside", "127.0.0.1", "https://b.test/p", "http://127.0.0.1:9/", false },
        { "opened locally, now about:blank", "192.168.1.5", "about:blank", "http://192.168.1.1/", false },
        { "opened outside, now on the network", "a.test", "http://192.168.1.5/", "http://192.168.1.1/", true },
        { "opened outside, no page yet", "a.test", "", "http://192.168.1.1/", false },
    };
    for (auto const& row : rows) {
        clear();
        if (!row.committed.empty())
            embed_gate_page_committed("site-a", row.committed);
        // Asked before the press, as a navigation needs none; only the address rules decide.
        EXPECT_EQ(embed_gate_navigation_allowed(app, "site-a", row.start_host, row.target), row.allowed) << row.what;
        press("site-a");
        auto acceptance
            = engine("site-a", { row.target + "f.bin", "f.bin", row.target + "f.bin", 10, "GET" }, row.start_host);
        EXPECT_EQ(acceptance.has_value(), row.allowed) << row.what;
        // An accepted engine download has spent the first press, so the hand-over needs its own,
        // or its refusal would say nothing about the address.
        press("site-a");
        hand_over("site-a", row.target + "g.bin", row.start_host);
        EXPECT_EQ(started.size(), row.allowed ? 1u : 0u) << row.what;
        if (acceptance)
            acceptance->finished(false, {});
        embed_gate_forget("site-a");
    }
}

// No page is reported as come in here, so start_host alone decides whether the view is local.
TEST_F(DownloadGateTest, NavigationsOfOutsidePagesStayOffThisMachine)
{
    struct Row {
        std::string url;
        std::optional<std::string> start_host;
        bool allowed;
    };
    std::vector<Row> const rows {
        { "https://cdn.test/a", "a.test", true },
        { "http://127.0.0.1:8080/secret", "a.test", false },
        { "http://0x7f.1/", "a.test", false },
        { "http://[::1]/", "a.test", false },
        { "http://router.local/", "a.test", false },
        { "http://10.1.2.3/", std::nullopt, false },
        { "http://10.1.2.3/", "10.1.2.1", true },
        { "http://localhost:5173/", "localhost", true },
        { "about:blank", "a.test", true },
        { "data:text/html,x", "a.test", true },
    };
    for (auto const& row : rows) {
        lines.clear();
        EXPECT_EQ(embed_gate_navigation_allowed(app, "site-a", row.start_host, row.url), row.allowed) << row.url;
        // Counts all lines, not just refusals, so an allowed navigation must leave the log empty.
        EXPECT_EQ(lines.size(), row.allowed ? 0u : 1u) << row.url;
    }
}

// The gate is the only door: no source outside it hands a view's engine downloads or a page's requests to the
// library by another way.
TEST(DownloadGateDoor, NoOtherPlaceAttachesDownloadsOrStartsPageDownloads)
{
    // allowed holds beginnings of paths relative to the source root: src/embed/Channel. covers the
    // header and the source file alike, src/platform/ a whole directory.
    struct Door {
        std::string call;
        std::vector<std::string> allowed;
    };
    std::vector<Door> const doors {
        { "set_download_hook(", { "src/embed/DownloadGate.cpp", "src/platform/" } },
        { "embed_try_page_download(", { "src/embed/DownloadGate.cpp", "src/embed/Channel." } },
        { "embed_start_page_download(", { "src/embed/Channel." } },
        { "embed_on_download(", { "src/embed/DownloadGate.cpp", "src/assets/Incoming." } },
        { "land_webview_download(", { "src/assets/Incoming." } },
    };
    // The sources are read when the test runs, so the tree named by the build must still be there.
    std::filesystem::path const root = QUILL_SOURCE_DIR;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
        if (!entry.is_regular_file())
            continue;
        auto relative = std::filesystem::relative(entry.path(), root).string();
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        for (auto const& door : doors) {
            // A plain search in the text: a declaration or a comment with the name and its
            // parenthesis counts like a call, so the files that declare a function must be listed
            // as well.
            if (!text.str().contains(door.call))
                continue;
            bool allowed
                = std::ranges::any_of(door.allowed, [&](auto const& place) { return relative.starts_with(place); });
            // Goes on after a failure, so one run names each offending file and call.
            EXPECT_TRUE(allowed) << relative << " calls " << door.call;
        }
    }
}

} // namespace
