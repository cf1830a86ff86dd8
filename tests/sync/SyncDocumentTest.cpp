#include "sync/SyncDocument.h"
#include "common/Crypto.h"
#include "sync/SyncTestSupport.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

SyncRecord note(std::string uid, std::string body)
{
    auto record = make_sync_record(SYNC_NOTE_REC);
    record.set("uid", std::move(uid));
    record.set("body", std::move(body));
    return record;
}

std::string sealed_text(SyncKey const& key, std::string_view document)
{
    return base64_encode(*sync_seal(key, document));
}

} // namespace

TEST(SyncDocument, ReadCases)
{
    struct Case {
        char const* text;
        bool readable;
        std::function<void(Payload const&)> check;
    };
    Case const cases[] = {
        { R"({"v":2})", true,
            [](Payload const& p) {
                EXPECT_EQ(p.v, 2u);
                EXPECT_EQ(p.updated_at, 0);
                EXPECT_FALSE(payload_has_content(p));
            } },
        { R"({})", false, nullptr },
        { R"({"v":-1})", false, nullptr },
        { R"({"v":4294967296})", false, nullptr },
        { R"({"v":2.0})", false, nullptr },
        { R"({"v":9,"updated_at":-5,"future":{"x":[1,2]}})", true,
            [](Payload const& p) {
                EXPECT_EQ(p.v, 9u);
                EXPECT_EQ(p.updated_at, -5);
            } },
        { R"({"v":2,"updated_at":9223372036854775808})", false, nullptr },
        { R"({"v":2,"docs":[{"uid":"d1","title":"T"}]})", true,
            [](Payload const& p) {
                ASSERT_EQ(p.documents.size(), 1u);
                EXPECT_EQ(p.documents[0].text("title"), "T");
                EXPECT_EQ(p.documents[0].optional_integer("deleted_at"), std::nullopt);
            } },
        { R"({"v":2,"docs":[],"documents":[]})", false, nullptr },
        { R"({"v":2,"notes":[{"uid":"a","uid":"b"}]})", false, nullptr },
        { R"({"v":2,"v":2})", false, nullptr },
        { R"({"v":2,"notes":[["n1","title","body",1]]})", true,
            [](Payload const& p) {
                ASSERT_EQ(p.notes.size(), 1u);
                EXPECT_EQ(p.notes[0].text("body"), "body");
                EXPECT_EQ(p.notes[0].integer("pinned"), 1);
                EXPECT_EQ(p.notes[0].integer("rev"), 0);
            } },
        { R"({"v":2,"notes":[[]]})", false, nullptr },
        { R"({"v":2,"mail":[["a@b","n","imap","h"]]})", false, nullptr },
        { R"({"v":2,"notes":[["n1","","","0","","0","0","0",null,"extra"]]})", false, nullptr },
        { R"({"v":2} x)", false, nullptr },
        { R"({"v":2}  )", true, nullptr },
        { R"({"v":2,"notes":null})", false, nullptr },
        { R"({"v":2,"notes":[{"title":"no uid"}]})", false, nullptr },
        { R"({"v":2,"notes":[{"uid":null}]})", false, nullptr },
        { R"({"v":2,"notes":[{"uid":"n","created_at":1.5}]})", false, nullptr },
        { R"({"v":2,"notes":[{"uid":"n","created_at":18446744073709551615}]})", false, nullptr },
        { R"({"v":2,"notes":[{"uid":"n\ud800"}]})", false, nullptr },
        { R"({"v":2,"deleted_ai":[{"kind":"openai","base_url":"u","model":"m","deleted_at":5,"alive_at":0}]})", true,
            [](Payload const& p) { EXPECT_TRUE(payload_has_content(p)); } },
        { R"({"v":2,"deleted_ai":[{"kind":"openai","base_url":"u","model":"m","deleted_at":5}]})", false, nullptr },
        { R"({"v":2,"digest":null})", true, [](Payload const& p) { EXPECT_FALSE(p.digest); } },
        { R"({"v":2,"digest":[]})", true,
            [](Payload const& p) {
                ASSERT_TRUE(p.digest);
                EXPECT_TRUE(payload_has_content(p));
                EXPECT_EQ(p.digest->integer("created_at"), 0);
            } },
        { R"({"v":2,"digest":"x"})", false, nullptr },
        { R"([2,7,[],[],[],[{"uid":"n"}]])", true,
            [](Payload const& p) {
                EXPECT_EQ(p.updated_at, 7);
                EXPECT_EQ(p.notes.size(), 1u);
            } },
        { R"([])", false, nullptr },
        { R"({"v":2,"mail":[{"address":"a","backend":"imap","host":"h","port":65536,"mailbox":"INBOX","secret":""}]})",
            false, nullptr },
        { R"({"v":2,"mail":[{"address":"a","backend":"imap","host":"h","port":993,"mailbox":"INBOX","secret":"","tls":"Yes"}]})",
            true, [](Payload const& p) { EXPECT_TRUE(p.mail[0].flag("tls")); } },
        { R"({"v":2,"feeds":[{"url":"u"}]})", true, [](Payload const& p) { EXPECT_TRUE(p.feeds[0].flag("enabled")); } },
        { R"({"v":2,"feeds":[{"url":"u","enabled":[]}]})", false, nullptr },
        { R"({"v":2,"book_texts":[{"chapters":[[0,"c","text"],{"idx":1}]}]})", true,
            [](Payload const& p) {
                auto const& chapters = p.book_texts[0].records("chapters");
                ASSERT_EQ(chapters.size(), 2u);
                EXPECT_EQ(chapters[0].text("text"), "text");
                EXPECT_EQ(chapters[1].integer("idx"), 1);
            } },
        { R"({"v":2,"reading":[{"book_id":"b","percent":1}]})", true,
            [](Payload const& p) { EXPECT_EQ(p.reading[0].number("percent"), 1.0); } },
    };
    for (auto const& c : cases) {
        auto payload = sync_payload_from_json(c.text);
        EXPECT_EQ(bool(payload), c.readable) << c.text << (payload ? "" : " → " + payload.error());
        if (payload && c.check)
            c.check(*payload);
    }
}

TEST(SyncDocument, LenientValues)
{
    struct Case {
        char const* value;
        std::optional<std::int64_t> deleted_at; // read as `deleted_at`
        std::int64_t pinned; // read as `pinned`
    };
    Case const cases[] = {
        { "0", std::nullopt, 0 },
        { "-5", std::nullopt, -5 },
        { "false", std::nullopt, 0 },
        { R"("0")", std::nullopt, 0 },
        { R"("no")", std::nullopt, 0 },
        { R"("1700000000000")", std::nullopt, 0 },
        { "null", std::nullopt, 0 },
        { "true", 1, 1 },
        { R"("Yes")", 1, 1 },
        { R"("TRUE ")", 1, 1 },
        { R"(" 1")", 1, 1 },
        { "1.5", 1, 1 },
        { "0.0", std::nullopt, 0 },
        { "5", 5, 5 },
        { "18446744073709551615", 1, 1 },
    };
    for (auto const& c : cases) {
        auto text = fmt::format(R"({{"v":2,"notes":[{{"uid":"n","pinned":{0},"deleted_at":{0}}}]}})", c.value);
        auto payload = sync_payload_from_json(text);
        ASSERT_TRUE(payload) << text << " → " << payload.error();
        EXPECT_EQ(payload->notes[0].optional_integer("deleted_at"), c.deleted_at) << c.value;
        EXPECT_EQ(payload->notes[0].integer("pinned"), c.pinned) << c.value;
    }
    for (auto bad : { "[]", "{}" }) {
        for (auto key : { "pinned", "deleted_at" }) {
            auto text = fmt::format(R"({{"v":2,"notes":[{{"uid":"n","{}":{}}}]}})", key, bad);
            auto payload = sync_payload_from_json(text);
            ASSERT_FALSE(payload) << text;
            EXPECT_NE(payload.error().find(WIRE_MISMATCH), std::string::npos) << payload.error();
        }
    }
}

TEST(SyncDocument, AiSectionShapes)
{
    struct Case {
        char const* ai;
        std::optional<std::size_t> count; // none: unreadable
        char const* secret;
        bool active;
    };
    Case const cases[] = {
        { "null", 0, "", false },
        { "[]", 0, "", false },
        { R"([{"kind":"openai","name":"N","secret":"s","active":"yes","api_key":"ignored"}])", 1, "s", true },
        { R"({"kind":"openai","base_url":"u","model":"m","api_key":"k"})", 1, "k", true },
        { R"({"kind":"anthropic","secret":"s2"})", 1, "s2", true },
        { R"({"secret":"a","api_key":"b"})", std::nullopt, "", false },
        { R"(["openai","u","m","k4"])", 1, "k4", true },
        { R"(["openai","u","m","k","x"])", std::nullopt, "", false },
        { "5", std::nullopt, "", false },
        { R"("openai")", std::nullopt, "", false },
        { "[1,2]", std::nullopt, "", false },
    };
    for (auto const& c : cases) {
        auto payload = sync_payload_from_json(fmt::format(R"({{"v":2,"ai":{}}})", c.ai));
        if (!c.count) {
            ASSERT_FALSE(payload) << c.ai;
            EXPECT_NE(payload.error().find(WIRE_MISMATCH), std::string::npos) << payload.error();
            continue;
        }
        ASSERT_TRUE(payload) << c.ai << " → " << payload.error();
        ASSERT_EQ(payload->ai.size(), *c.count) << c.ai;
        if (*c.count == 1) {
            EXPECT_EQ(payload->ai[0].text("secret"), c.secret) << c.ai;
            EXPECT_EQ(payload->ai[0].flag("active"), c.active) << c.ai;
        }
    }
}

TEST(SyncDocument, WritesSortedCompactTextAndReadsItBack)
{
    auto key = key_of("/v/pkoZlcxxtao+UZzCDCP7/6ZKGZXMcbWqPlGcwgwg=");
    Payload payload;
    payload.updated_at = 1700000000000;
    payload.notes.push_back(note("n1", "第一条"));
    auto plan = make_sync_record(SYNC_PLAN_REC);
    plan.set("uid", std::string("p1"));
    plan.set("due_at", std::int64_t(5));
    payload.plans.push_back(plan);
    auto text = sync_payload_to_json(payload, key, std::nullopt);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"ai":[],"book_texts":[],"books":[])")) << *text;
    EXPECT_TRUE(text->ends_with(R"("updated_at":1700000000000,"v":2})")) << *text;
    EXPECT_NE(text->find(R"("digest":null)"), std::string::npos);
    EXPECT_NE(
        text->find(
            R"({"body":"第一条","created_at":0,"deleted_at":null,"pinned":0,"rev":0,"title":"","uid":"n1","updated_at":0,"workspace_id":""})"),
        std::string::npos)
        << *text;
    EXPECT_EQ(text->find(' '), std::string::npos);
    auto back = sync_payload_from_json(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, payload);

    payload.notes[0].set("body", std::string("\xff"));
    auto refused = sync_payload_to_json(payload, key, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("\x01sync.encode|")) << refused.error().text();
}

TEST(SyncDocument, CarriesOverUnknownCloudMembersOnly)
{
    auto key = key_of("/v/pkoZlcxxtao+UZzCDCP7/6ZKGZXMcbWqPlGcwgwg=");
    Payload local;
    local.notes.push_back(note("local", "mine"));
    auto cloud = sealed_text(
        key, R"({"v":2,"future":{"z":1,"a":[true]},"notes":[{"uid":"cloud","body":"theirs"}],"updated_at":1})");
    auto text = sync_payload_to_json(local, key, cloud);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("future":{"a":[true],"z":1})"), std::string::npos) << *text;
    auto back = *sync_payload_from_json(*text);
    ASSERT_EQ(back.notes.size(), 1u);
    EXPECT_EQ(back.notes[0].text("uid"), "local");

    // The older name of a member this version writes is not carried: the result must stay readable.
    auto with_alias = sync_payload_to_json(local, key, sealed_text(key, R"({"v":2,"docs":[{"uid":"old"}]})"));
    ASSERT_TRUE(with_alias);
    EXPECT_EQ(with_alias->find("\"docs\""), std::string::npos);
    EXPECT_TRUE(sync_payload_from_json(*with_alias));

    auto plain = *sync_payload_to_json(local, key, std::nullopt);
    auto other_key = key_of("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    std::string deep(300, '[');
    std::string const ignored[] = {
        sealed_text(other_key, R"({"future":1})"),
        "not base64",
        "   ",
        base64_encode("short"),
        sealed_text(key, R"([1,2])"),
        sealed_text(key, R"({"future":1} trailing)"),
        sealed_text(key, "{\"future\":" + deep),
    };
    for (auto const& copy : ignored)
        EXPECT_EQ(*sync_payload_to_json(local, key, copy), plain);
}

TEST(SyncDocument, ReadsADocumentFromAnotherWriter)
{
    auto text = command_output("/usr/bin/python3 " QUILL_SOURCE_DIR "/tests/sync/gen_document.py");
    auto payload = sync_payload_from_json(text);
    ASSERT_TRUE(payload) << payload.error() << "\n" << text.substr(0, 200);
    EXPECT_EQ(payload->updated_at, 1700000000123);
    ASSERT_EQ(payload->notes.size(), 2u);
    EXPECT_EQ(payload->notes[0].text("title"), "周报 📝");
    EXPECT_EQ(payload->notes[0].text("body"), "line one\nline \"two\"\t\\");
    EXPECT_EQ(payload->notes[0].integer("pinned"), 1);
    EXPECT_EQ(payload->notes[1].integer("pinned"), 1);
    EXPECT_EQ(payload->notes[1].optional_integer("deleted_at"), std::nullopt);
    ASSERT_EQ(payload->documents.size(), 1u);
    EXPECT_EQ(payload->documents[0].text("body").size(), 5000u);
    EXPECT_EQ(payload->reading[0].number("percent"), 0.125);
    ASSERT_EQ(payload->ai.size(), 1u);
    EXPECT_EQ(payload->ai[0].text("secret"), "sk-test");
    EXPECT_TRUE(payload->ai[0].flag("active"));
    ASSERT_TRUE(payload->digest);
    EXPECT_EQ(payload->digest->integer("created_at"), 9);
}
