// View context capture over a migrated database: the request readers (object and positional forms, refusals), the
// omissions vocabulary, de-duplication, the caps, and the command as the interface calls it.
#include "context/Context.h"
#include "common/Date.h"
#include "common/System.h"
#include "context/Commands.h"
#include "support/CommandFixture.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class ContextCapture : public CommandFixture {
protected:
    ContextCapture()
        : CommandFixture({ register_context_commands })
    {
    }

    void SetUp() override
    {
        CommandFixture::SetUp();
        auto connection = raw();
        ASSERT_TRUE(connection.execute_batch(
            "INSERT INTO document (uid, title, body, created_at, updated_at, rev) VALUES ('doc:1', '方案', 'x', 1, "
            "1772352309042, 4);"
            "INSERT INTO document (uid, title, body, created_at, updated_at, rev, deleted_at) VALUES ('doc:gone', "
            "'旧', 'x', 1, 2, 1, 3);"
            "INSERT INTO plan (uid, title, note, created_at, updated_at, rev) VALUES ('plan:1', '周报', '', 1, 5000, "
            "2);"
            "INSERT INTO note (uid, title, body, created_at, updated_at, rev) VALUES ('note:h', 'unused', '# Word\n\n- "
            "two words', 1, 6000, 7);"
            "INSERT INTO note (uid, body, created_at, updated_at) VALUES ('note:blank', '  \n \n', 1, 1);"
            "INSERT INTO note (uid, body, created_at, updated_at) VALUES ('note:marks', '#', 1, 1);"));
    }

    Json capture(Json request) { return call("context_capture", { { "request", std::move(request) } }); }
};

Json ref(std::string kind, std::string id)
{
    return Json { { "kind", std::move(kind) }, { "id", std::move(id) } };
}

} // namespace

TEST_F(ContextCapture, EmptyRequest)
{
    auto before = now_ms();
    auto captured = capture(Json::object());
    EXPECT_EQ(captured["schemaVersion"], 1);
    EXPECT_EQ(captured["timezone"], "");
    EXPECT_EQ(captured["activeView"], nullptr);
    EXPECT_EQ(captured["resources"], Json::array());
    EXPECT_EQ(captured["recentActions"], Json::array());
    EXPECT_EQ(captured["omissions"], Json::array());
    auto at = parse_rfc3339_date(captured["capturedAt"].get<std::string>());
    ASSERT_TRUE(at);
    EXPECT_GE(*at, before - before % 1000);
    EXPECT_EQ(captured["capturedAt"].get<std::string>().size(), 24u);
    std::vector<std::string> keys;
    for (auto const& [key, value] : captured.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "schemaVersion", "capturedAt", "timezone", "activeView", "resources", "recentActions", "omissions" }));
}

TEST_F(ContextCapture, EdgeCases)
{
    auto omissions_of = [](Json const& captured) {
        std::vector<std::string> out;
        for (auto const& omission : captured["omissions"])
            out.push_back(omission["kind"].get<std::string>() + "/" + omission["reason"].get<std::string>());
        return out;
    };
    auto titles_of = [](Json const& captured) {
        std::vector<std::string> out;
        for (auto const& resource : captured["resources"])
            out.push_back(resource["id"].get<std::string>() + "="
                + (resource.contains("title") ? resource["title"].get<std::string>() : "<none>"));
        return out;
    };
    Json view { { "panelId", "home" }, { "visibleCardIds", { "clipboard", "files" } } };
    struct Case {
        char const* name;
        Json request;
        std::vector<std::string> omissions;
        std::vector<std::string> resources;
    };
    Case const cases[] = {
        { "cards without summaries", { { "activeView", view } },
            { "clipboard.content/sensitive_by_default", "file.body/not_selected_by_user" }, {} },
        { "a pinned file", { { "activeView", view }, { "userPinnedRefs", { ref("file", "/a") } } },
            { "clipboard.content/sensitive_by_default" }, {} },
        { "a pinned file with summaries",
            { { "activeView", view }, { "userPinnedRefs", { ref("file", "/a") } },
                { "includeVisibleSummaries", true } },
            { "clipboard.content/sensitive_by_default", "file.summary/unsupported_kind" }, {} },
        { "summaries off ignore every reference", { { "selectedRefs", { ref("note", "missing"), ref("video", "v") } } },
            {}, {} },
        { "duplicates keep the selected position",
            { { "includeVisibleSummaries", true },
                { "selectedRefs",
                    { Json { { "kind", "plan" }, { "id", "plan:1" }, { "revision", 99 } }, ref("document", "doc:1") } },
                { "userPinnedRefs", { ref("plan", "plan:1"), ref("note", "note:h") } } },
            {}, { "plan:1=周报", "doc:1=方案", "note:h=Word two words" } },
        { "missing and soft-deleted rows, once per kind",
            { { "includeVisibleSummaries", true },
                { "selectedRefs",
                    { ref("document", "doc:gone"), ref("document", "doc:none"), ref("note", "x"), ref("video", "1"),
                        ref("video", "2") } } },
            { "document.summary/not_found", "note.summary/not_found", "video.summary/unsupported_kind" }, {} },
        { "note titles from their bodies",
            { { "includeVisibleSummaries", true },
                { "selectedRefs", { ref("note", "note:blank"), ref("note", "note:marks") } } },
            {}, { "note:blank=<none>", "note:marks=" } },
        { "case matters", { { "activeView", { { "panelId", "p" }, { "visibleCardIds", { "Clipboard", "FILES" } } } } },
            {}, {} },
    };
    for (auto const& item : cases) {
        auto captured = capture(item.request);
        EXPECT_EQ(omissions_of(captured), item.omissions) << item.name;
        EXPECT_EQ(titles_of(captured), item.resources) << item.name;
    }

    auto resolved = capture({ { "includeVisibleSummaries", true },
        { "selectedRefs", { Json { { "kind", "document" }, { "id", "doc:1" }, { "revision", 1 } } } } });
    EXPECT_EQ(resolved["resources"][0].dump(),
        R"({"kind":"document","id":"doc:1","revision":4,"title":"方案","source":"app_database","observedAt":"2026-03-01T08:05:09.042Z"})");
}

TEST_F(ContextCapture, ViewAndActions)
{
    Json actions = Json::array();
    for (int i = 0; i < 9; ++i)
        actions.push_back(Json { { "kind", "open" }, { "target", fmt::format("t{}", i) }, { "at", "now" } });
    auto captured
        = capture({ { "timezone", "Asia/Shanghai" }, { "includeRecentActions", true }, { "recentActions", actions },
            { "activeView",
                { { "panelId", "docs" }, { "filters", { { "b", 1 }, { "a", { { "z", 1 }, { "y", 2 } } } } },
                    { "selectedRefs", { Json { { "kind", "note" }, { "id", "n" }, { "revision", nullptr } } } },
                    { "extra", "ignored" } } } });
    EXPECT_EQ(captured["timezone"], "Asia/Shanghai");
    EXPECT_EQ(captured["recentActions"].size(), 8u);
    EXPECT_EQ(captured["recentActions"][7]["target"], "t7");
    EXPECT_EQ(captured["activeView"].dump(),
        R"({"panelId":"docs","filters":{"a":{"y":2,"z":1},"b":1},"visibleCardIds":[],"selectedRefs":[{"kind":"note","id":"n"}]})");
    EXPECT_EQ(capture({ { "recentActions", actions } })["recentActions"], Json::array());

    // The positional form of every record.
    auto positional = capture(Json::array({ Json::array({ "home", "v1", nullptr, Json::array({ "clipboard" }) }),
        Json::array({ Json::array({ "plan", "plan:1", 5 }) }), true, true, Json::array(),
        Json::array({ Json::array({ "k", "t", "a" }) }), "UTC" }));
    EXPECT_EQ(positional["activeView"].dump(),
        R"({"panelId":"home","viewId":"v1","visibleCardIds":["clipboard"],"selectedRefs":[]})");
    EXPECT_EQ(positional["resources"][0]["title"], "周报");
    EXPECT_EQ(positional["recentActions"][0].dump(), R"({"kind":"k","target":"t","at":"a"})");
    EXPECT_EQ(positional["timezone"], "UTC");
}

TEST_F(ContextCapture, ThirteenNotesGiveTwelve)
{
    auto connection = raw();
    Json refs = Json::array();
    for (int i = 0; i < 13; ++i) {
        ASSERT_TRUE(connection.execute(
            "INSERT INTO note (uid, body, created_at, updated_at) VALUES (?1, 'b', 1, 1)", fmt::format("n{}", i)));
        refs.push_back(ref("note", fmt::format("n{}", i)));
    }
    auto captured = capture({ { "includeVisibleSummaries", true }, { "userPinnedRefs", refs } });
    EXPECT_EQ(captured["resources"].size(), 12u);
    EXPECT_EQ(captured["resources"][11]["id"], "n11");
    EXPECT_EQ(captured["omissions"].dump(), R"([{"kind":"resource.summary","reason":"budget_exceeded"}])");
    refs.erase(12);
    captured = capture({ { "includeVisibleSummaries", true }, { "userPinnedRefs", refs } });
    EXPECT_EQ(captured["resources"].size(), 12u);
    EXPECT_EQ(captured["omissions"], Json::array());
}

TEST_F(ContextCapture, RefusedRequests)
{
    struct Case {
        Json request;
        std::string mentions;
    };
    Case const cases[] = {
        { { { "activeView", { { "viewId", "v" } } } }, "panelId" },
        { { { "selectedRefs", { Json { { "kind", "note" } } } } }, "`id`" },
        { { { "recentActions", { Json { { "kind", "a" }, { "target", "b" } } } } }, "`at`" },
        { { { "includeVisibleSummaries", "yes" } }, "includeVisibleSummaries" },
        { { { "timezone", 8 } }, "timezone" },
        { { { "selectedRefs", { Json { { "kind", "note" }, { "id", "n" }, { "revision", 1.5 } } } } }, "revision" },
        { { { "activeView", { { "panelId", "p" }, { "filters", Json::array() } } } }, "filters" },
        { Json::array({ nullptr, Json::array(), false, false, Json::array(), Json::array(), "", "extra" }), "length" },
        { "text", "invalid type" },
    };
    for (auto const& item : cases) {
        auto text = refusal("context_capture", { { "request", item.request } });
        EXPECT_NE(text.find("request"), std::string::npos) << text;
        EXPECT_NE(text.find(item.mentions), std::string::npos) << item.request.dump() << " → " << text;
    }
    EXPECT_NE(refusal("context_capture", Json::object()), "");
}

TEST_F(ContextCapture, DuplicatedKeyRefusedBeforeAnyQuery)
{
    // The bridge hands the raw argument text to the dispatcher's strict reader, as the interface does.
    auto answer = bridge.call_raw("context_capture", R"({"request":{"timezone":"a","timezone":"b"}})");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("timezone"), std::string::npos) << answer.error();
}
