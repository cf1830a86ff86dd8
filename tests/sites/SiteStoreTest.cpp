// The site list through its commands, on real files in a throw-away home; the address check and window labels.
#include "sites/SiteStore.h"
#include "common/Error.h"
#include "data_scope/DataScope.h"
#include "embed/DownloadGate.h"
#include "platform/HeadlessShell.h"
#include "platform/Opener.h"
#include "sites/Commands.h"
#include "sites/OpenInBrowser.h"
#include "sites/SiteAddress.h"
#include "support/CommandFixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class SiteList : public CommandFixture {
protected:
    SiteList()
        : CommandFixture({ register_sites_commands })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        app.manage<Platform::Opener>(opener);
    }
    // The active account is set through a free function, outside the fixture, so it would carry
    // over into the next test; nullopt is the guest scope.
    void TearDown() override { set_active_account_id(std::nullopt); }

    // Worked out anew on each call, because the path follows the active account: the same
    // expression names another file after set_active_account_id().
    fs::path file() const { return *sites_json_path(app.paths()); }
    void store_text(std::string const& text) { write_text(file(), text); }

    ScopedHome home;
    std::shared_ptr<Platform::RecordingOpener> opener = std::make_shared<Platform::RecordingOpener>();
};

// Writes out all five keys, including those a load would fill in, so a saved store compares equal
// to the loaded one.
Json site(std::string id, std::string url, int account = 0)
{
    return Json { { "id", id }, { "label", id }, { "url", url }, { "account", account }, { "order", 0 } };
}

Json const EMPTY_STORE = Json::parse(R"({"version":1,"sites":[]})");

TEST_F(SiteList, NoFileOrABlankFileIsTheEmptyStoreAndNothingIsCreated)
{
    EXPECT_EQ(call("sites_load"), EMPTY_STORE);
    EXPECT_FALSE(fs::exists(file()));
    // The last case holds U+3000, the ideographic space, so blank means Unicode white space and
    // not just the ASCII kind. The read-back shows that a load leaves the file as it was.
    for (auto const* blank : { "", " \n\t\r\n  ", "\u3000\n" }) {
        store_text(blank);
        EXPECT_EQ(call("sites_load"), EMPTY_STORE) << blank;
        EXPECT_EQ(read_text(file()), blank);
    }
}

// The saved layout byte for byte: two blanks per level, the keys in record order, "[]" for an empty list, no final
// line feed; missing optional keys read as their defaults and all five are written back, unknown keys dropped.
TEST_F(SiteList, DefaultsAreReadAndTheSavedLayoutIsFixed)
{
    // The values sit on their limits: -9223372036854775808 is the smallest signed 64-bit number
    // and 255 the largest account. Site a leaves out label, account and order to show their
    // defaults, and version 7 must survive rather than be reset.
    store_text(R"({"sites":[{"url":"example.com","id":"a","colour":"red"},
        {"order":-9223372036854775808,"account":255,"label":"邮箱","url":"https://mail.example/","id":"b"}],
        "version":7,"extra":{"x":1}})");
    auto loaded = call("sites_load");
    EXPECT_EQ(loaded.dump(),
        R"({"version":7,"sites":[{"id":"a","label":"","url":"example.com","account":0,"order":0},)"
        R"({"id":"b","label":"邮箱","url":"https://mail.example/","account":255,"order":-9223372036854775808}]})");
    EXPECT_EQ(call("sites_save", { { "store", loaded } }), Json());
    EXPECT_EQ(read_text(file()),
        "{\n"
        "  \"version\": 7,\n"
        "  \"sites\": [\n"
        "    {\n"
        "      \"id\": \"a\",\n"
        "      \"label\": \"\",\n"
        "      \"url\": \"example.com\",\n"
        "      \"account\": 0,\n"
        "      \"order\": 0\n"
        "    },\n"
        "    {\n"
        "      \"id\": \"b\",\n"
        "      \"label\": \"邮箱\",\n"
        "      \"url\": \"https://mail.example/\",\n"
        "      \"account\": 255,\n"
        "      \"order\": -9223372036854775808\n"
        "    }\n"
        "  ]\n"
        "}");
    EXPECT_EQ(call("sites_load"), loaded);
    call("sites_save", { { "store", { { "version", 0 }, { "sites", Json::array() } } } });
    EXPECT_EQ(read_text(file()), "{\n  \"version\": 0,\n  \"sites\": []\n}");
    // The suffix is appended to the whole name, giving sites.json.tmp beside the target. A
    // successful save renames it into place, so nothing may be left there.
    auto temporary = file();
    temporary += ".tmp";
    EXPECT_EQ(temporary.filename(), "sites.json.tmp");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(SiteList, DamagedFilesAreRefusedNamingTheProblem)
{
    struct Case {
        std::string text;
        char const* message;
    };
    // Account stops at 255 and order at 9223372036854775807, so 256 and the next order up are
    // refused. 1.0 is no integer here, and a null label is refused although a missing one is
    // allowed. Duplicate keys count even inside the ignored extra object. The two cases with an
    // empty message, trailing text and a byte order mark, test only the prefix, since find("")
    // matches at 0.
    Case const cases[] = {
        { R"({"sites":[]})", "missing field `version`" },
        { R"({"version":1})", "missing field `sites`" },
        { R"({"version":1,"sites":[{"label":"x","url":"a"}]})", "missing field `id`" },
        { R"({"version":1,"sites":[{"id":"x"}]})", "missing field `url`" },
        { R"({"version":1,"sites":[{"id":"x","url":"a","account":256}]})", "field `account`" },
        { R"({"version":1,"sites":[{"id":"x","url":"a","account":-1}]})", "field `account`" },
        { R"({"version":1,"sites":[{"id":"x","url":"a","account":1.0}]})", "field `account`" },
        { R"({"version":1,"sites":[{"id":"x","url":"a","account":"1"}]})", "field `account`" },
        { R"({"version":1,"sites":[{"id":"x","url":"a","order":9223372036854775808}]})", "field `order`" },
        { R"({"version":1,"sites":[{"id":"x","url":"a","order":"3"}]})", "field `order`" },
        { R"({"version":1,"sites":[{"id":"x","url":"a","label":null}]})", "field `label`" },
        { R"({"version":"1","sites":[]})", "field `version`" },
        { R"({"version":1,"sites":{}})", "field `sites`" },
        { R"({"version":1,"sites":[{"id":"x","id":"y","url":"a"}]})", "duplicate key `id`" },
        { R"({"version":1,"sites":[{"id":"x","url":"a","extra":{"k":1,"k":2}}]})", "duplicate key `k`" },
        { R"({"version":1,"sites":[]} [])", "" },
        { "\xEF\xBB\xBF{\"version\":1,\"sites\":[]}", "" },
        { R"([])", "expected struct SiteStore" },
    };
    for (auto const& each : cases) {
        store_text(each.text);
        auto error = refusal("sites_load");
        EXPECT_TRUE(error.starts_with(fmt::format("配置损坏（{}）：", file().string())))
            << each.text << " -> " << error;
        EXPECT_NE(error.find(each.message), std::string::npos) << each.text << " -> " << error;
        EXPECT_EQ(read_text(file()), each.text);
    }
    // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. Such text counts as a failed
    // read, with another prefix than damaged JSON gets.
    store_text("{\"version\":1,\"sites\":[{\"id\":\"\xC3\x28\",\"url\":\"a\"}]}");
    EXPECT_TRUE(refusal("sites_load").starts_with("读取失败：")) << refusal("sites_load");
}

TEST_F(SiteList, TheSameRulesHoldForArgumentsAndNothingIsWrittenOnARefusal)
{
    // Passed as raw text because a Json object cannot hold url twice; building the arguments in
    // code would lose the duplicate before the command saw it.
    for (auto const* arguments : { R"({"store":{"version":1,"sites":[{"id":"a","url":"b","account":256}]}})",
             R"({"store":{"version":1,"sites":[{"id":"a","url":"b","url":"c"}]}})",
             R"({"store":{"version":1,"sites":[{"id":"a","url":"b","order":0.5}]}})", R"({"store":{"sites":[]}})" }) {
        EXPECT_FALSE(bridge.call_raw("sites_save", arguments)) << arguments;
        EXPECT_FALSE(fs::exists(file())) << arguments;
    }
    auto error = bridge.call_raw("sites_open", R"({"site":{"id":"a","url":"b","account":-1}})");
    ASSERT_FALSE(error);
    EXPECT_NE(error.error().find("account"), std::string::npos) << error.error();
}

TEST_F(SiteList, TenThousandSitesRoundTrip)
{
    Json sites = Json::array();
    for (int index = 0; index < 10'000; ++index)
        sites.push_back(site(fmt::format("s{}", index), fmt::format("https://h{}.example/", index), index % 255));
    Json store = { { "version", 2 }, { "sites", sites } };
    call("sites_save", { { "store", store } });
    EXPECT_EQ(call("sites_load"), store);
}

TEST_F(SiteList, AFailedRenameKeepsTheOldFileAndLeavesTheTemporaryOne)
{
    auto temporary = file();
    temporary += ".tmp";
    // A non-empty directory in the target's place makes the final rename fail after the temporary
    // file has been written in full.
    fs::create_directories(file() / "inside");
    auto error = refusal("sites_save", { { "store", EMPTY_STORE } });
    EXPECT_TRUE(error.starts_with("保存失败：")) << error;
    EXPECT_EQ(read_text(temporary), "{\n  \"version\": 1,\n  \"sites\": []\n}");
    EXPECT_TRUE(fs::is_directory(file() / "inside"));

    fs::remove_all(file());
    fs::remove(temporary);
    // Now a directory stands where the temporary file should go, so the save already fails at
    // writing, with another message, and the target is not created.
    fs::create_directories(temporary);
    EXPECT_TRUE(refusal("sites_save", { { "store", EMPTY_STORE } }).starts_with("写入失败："));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SiteList, TheListFollowsTheActiveAccount)
{
    Json guest = { { "version", 1 }, { "sites", Json::array({ site("g", "g.example") }) } };
    Json account = { { "version", 1 }, { "sites", Json::array({ site("a", "a.example") }) } };
    set_active_account_id("acct-1");
    EXPECT_EQ(call("sites_load"), EMPTY_STORE);
    call("sites_save", { { "store", account } });
    EXPECT_TRUE(file().string().ends_with("/accounts/acct-1/sites.json")) << file();
    set_active_account_id(std::nullopt);
    EXPECT_EQ(call("sites_load"), EMPTY_STORE);
    call("sites_save", { { "store", guest } });
    EXPECT_TRUE(file().string().ends_with("/accounts/_guest/sites.json")) << file();
    set_active_account_id("acct-1");
    EXPECT_EQ(call("sites_load"), account);
    set_active_account_id(std::nullopt);
    EXPECT_EQ(call("sites_load"), guest);
}

// Slot 255 loads and saves but never opens, and is refused before any window is looked for (there is no shell).
TEST_F(SiteList, SlotTwoHundredFiftyFiveIsRefusedFirst)
{
    // The two messages show the order of the checks: 255 stops at the slot, while 254, the highest
    // slot that opens, gets past it and fails only for want of a shell.
    EXPECT_EQ(refusal("sites_open", { { "site", site("x", "example.com", 255) } }), "账号槽位必须在 0–254 之间");
    EXPECT_EQ(
        refusal("sites_open", { { "site", site("x", "example.com", 254) } }), "the application has no desktop shell");
    // Without a shell this command answers an empty list instead of an error.
    EXPECT_EQ(call("sites_open_windows"), Json::array());
}

// A site window's own downloads go to the asset library: refused there in the guest scope, given a reserved file
// of the incoming folder when signed in.
TEST_F(SiteList, DownloadsOfASiteWindowGoToTheAssetLibrary)
{
    Platform::HeadlessShell shell(app.paths());
    app.set_shell(&shell);
    std::vector<std::string> events;
    app.set_event_sink(
        [&](std::optional<std::string> const&, std::string_view event, Json const&) { events.emplace_back(event); });
    set_active_account_id(std::nullopt);
    EXPECT_EQ(call("sites_open", { { "site", site("guest", "https://example.test/") } }), "site-guest");
    // Each download follows a person's press in the window, as the download gate asks.
    Embed::embed_gate_press(app, "site-guest", { 1, {} });
    EXPECT_FALSE(shell.request_download("site-guest", { "https://example.test/a.png", "a.png" }));
    EXPECT_EQ(events, std::vector<std::string> { "asset://download-failed" });

    set_active_account_id("acct-1");
    EXPECT_EQ(call("sites_open", { { "site", site("mine", "https://example.test/", 7) } }), "site-mine");
    Embed::embed_gate_press(app, "site-mine", { 1, {} });
    auto accepted = shell.request_download("site-mine", { "https://example.test/files/b.png", "b.png" });
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->destination.parent_path().filename(), "asset-incoming");
    EXPECT_EQ(accepted->destination.filename(), "b.png");
    // The shell is a local that ends with this test while app lives on in the fixture, so the
    // pointer is taken back first.
    app.set_shell(nullptr);
}

std::string coded(std::string_view code, std::initializer_list<std::string_view> params, std::string text)
{
    return ui_error_string(code, params, std::move(text));
}

TEST(SiteAddress, ChecksAndNormalisesTypedAddresses)
{
    struct Case {
        std::string typed;
        Result<std::string> answer;
    };
    Case const cases[] = {
        { "example.com", "https://example.com/" },
        { "  \u3000example.com/a b\t", "https://example.com/a%20b" },
        { "HTTPS://EXAMPLE.com:443", "https://example.com/" },
        { "http://Example.COM:80/x?q#f", "http://example.com/x?q#f" },
        { "http://example.com:8080", "http://example.com:8080/" },
        { "https://user:pw@example.com/", "https://user:pw@example.com/" },
        { "münchen.example", "https://xn--mnchen-3ya.example/" },
        { "ftp://example.com/", fail(coded("sites.scheme", { "ftp" }, "只允许 http/https，收到：ftp")) },
        { "javascript://alert(1)",
            fail(coded("sites.scheme", { "javascript" }, "只允许 http/https，收到：javascript")) },
        { "file:///etc/passwd", fail(coded("sites.scheme", { "file" }, "只允许 http/https，收到：file")) },
        { "", fail(coded("sites.emptyUrl", {}, "网址不能为空")) },
        { " \u3000\n", fail(coded("sites.emptyUrl", {}, "网址不能为空")) },
    };
    for (auto const& each : cases)
        EXPECT_EQ(sites_validate_url(each.typed), each.answer) << each.typed;

    // The exact bytes of one coded string.
    EXPECT_EQ(sites_validate_url("ftp://x/").error(), "\x01sites.scheme|ftp\x01只允许 http/https，收到：ftp");

    // Holding "://", the text is parsed unchanged: a bare host with such a query does not parse.
    for (auto const* bad : { "example.com?u=https://x", "http://", "https://[::1" }) {
        auto error = sites_validate_url(bad);
        ASSERT_FALSE(error) << bad;
        // Only the prefix and the start of the text are compared; what stands between them, the
        // parameter, is not pinned.
        EXPECT_TRUE(error.error().starts_with("\x01sites.badUrl|")) << error.error();
        EXPECT_NE(error.error().find("\x01网址无效："), std::string::npos) << error.error();
    }
    // "javascript:" without "//" gets https:// in front and is no address at all.
    EXPECT_FALSE(sites_validate_url("javascript:alert(1)"));
}

TEST(SiteAddress, WindowLabelsAndSlotStores)
{
    // Labels keep ASCII letters, digits, - and _ and drop the rest, bad bytes included; if nothing
    // is left the name is unnamed. Different ids can therefore share one label, as mail 1 and
    // mail1 do.
    EXPECT_EQ(site_window_label("mail-1_A"), "site-mail-1_A");
    EXPECT_EQ(site_window_label("mail 1"), site_window_label("mail1"));
    EXPECT_EQ(site_window_label("邮箱"), "site-unnamed");
    EXPECT_EQ(site_window_label(""), "site-unnamed");
    EXPECT_EQ(site_window_label("a.b/c:é\xff"), "site-abc");
    // Each of the 16 bytes is the slot plus one: 0 gives 01, 16 gives 11 and 254 gives ff. Slot
    // 255 would need 256, which no byte holds.
    EXPECT_EQ(site_slot_store(0), "01010101-0101-0101-0101-010101010101");
    EXPECT_EQ(site_slot_store(16), "11111111-1111-1111-1111-111111111111");
    EXPECT_EQ(site_slot_store(254), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST_F(SiteList, OpenInBrowserHandsOverTheCheckedAddress)
{
    // The opener gets the normalised address, not the typed one with its blanks.
    EXPECT_EQ(call("sites_open_in_browser", { { "url", " example.com " } }), Json());
    EXPECT_EQ(opener->calls(), (std::vector<Platform::RecordingOpener::Call> { { "url", "https://example.com/" } }));
    EXPECT_EQ(refusal("sites_open_in_browser", { { "url", "ftp://x/" } }),
        coded("sites.scheme", { "ftp" }, "只允许 http/https，收到：ftp"));
    EXPECT_EQ(refusal("sites_open_in_browser", { { "url", "" } }), coded("sites.emptyUrl", {}, "网址不能为空"));
    // Still the one call from above: neither refused address reached the opener.
    EXPECT_EQ(opener->calls().size(), 1u);
}

TEST(SiteOpenerFailure, ALaunchFailureIsReported)
{
    // Built with a text, this opener fails the launch with it, and the function under test puts
    // its own prefix in front.
    Platform::RecordingOpener refusing("no browser");
    EXPECT_EQ(
        sites_open_url_in_browser(refusing, "url", "https://example.com/"), fail(std::string("启动失败：no browser")));
}

} // namespace
