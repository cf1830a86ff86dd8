#include "sync/SyncExchange.h"
#include "common/Crypto.h"
#include "lib/App.h"
#include "net/Peers.h"
#include "platform/Paths.h"
#include "sync/FakeCloud.h"
#include "sync/SyncDocument.h"
#include "sync/SyncTestSupport.h"

#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// One simulated device: its own key store, recording sinks and a fixed clock.
struct Device {
    explicit Device(std::string base)
    {
        env.keys = keys;
        env.cloud.base = std::move(base);
        env.cloud.connect_timeout = 1000ms;
        env.cloud.timeout = 5000ms;
        env.now_ms = [this] { return clock; };
        env.emit = [this](std::string_view event, Json const& payload) -> Result<void> {
            if (emit_fails)
                return fail("窗口已关闭");
            events.push_back({ std::string(event), payload });
            return {};
        };
        env.log = [this](std::string_view line) { log.emplace_back(line); };
        env.error_line = [this](std::string_view line) { log.emplace_back(line); };
    }
    std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
    SyncEnv env;
    std::int64_t clock { 1'700'000'000'000 };
    bool emit_fails { false };
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::string> log;
};

} // namespace

TEST(SyncExchange, FetchAnswers)
{
    NoProxyEnv proxy;
    FakeCloud cloud;
    Device device(cloud.url(""));
    struct Case {
        int status;
        Json body;
        std::optional<std::string> raw;
        std::optional<std::string> error; // the whole coded error, when the fetch fails
        std::optional<std::string> line; // the sync-log line it writes
        bool record;
    };
    Case const cases[] = {
        { 404, Json { { "error", "not_found" } }, std::nullopt, std::nullopt,
            "GET /api/mail-config -> 404（云端还没有配置）", false },
        { 500, Json { { "error", "internal" }, { "message", "数据库挂了" } }, std::nullopt,
            ui_error_string("sync.fetch", { "500 数据库挂了" }, "读取云端配置失败：HTTP 500 数据库挂了"),
            "GET /api/mail-config -> HTTP 500 数据库挂了", false },
        { 502, Json { { "error", "bad_gateway" } }, std::nullopt,
            ui_error_string("sync.fetch", { "502 bad_gateway" }, "读取云端配置失败：HTTP 502 bad_gateway"),
            "GET /api/mail-config -> HTTP 502 bad_gateway", false },
        { 503, nullptr, "down", ui_error_string("sync.fetch", { "503 " }, "读取云端配置失败：HTTP 503 "),
            "GET /api/mail-config -> HTTP 503 ", false },
        { 200, Json { { "config", nullptr } }, std::nullopt, std::nullopt, std::nullopt, false },
        { 200, Json { { "config", "text" } }, std::nullopt, std::nullopt, std::nullopt, false },
        { 200, nullptr, "not json", std::nullopt, std::nullopt, false },
        { 200, Json { { "config", { { "salt", "" } } } }, std::nullopt, std::nullopt, std::nullopt, false },
        { 200, Json { { "config", { { "salt", "" }, { "wrappedKey", "" } } } }, std::nullopt, std::nullopt,
            std::nullopt, true },
        { 200, Json { { "config", { { "salt", "s" }, { "wrappedKey", "w" }, { "version", 1.5 } } } }, std::nullopt,
            std::nullopt, std::nullopt, false },
        { 200, nullptr, R"({"config":{"salt":"s","wrappedKey":"w","version":9223372036854775808}})", std::nullopt,
            std::nullopt, false },
    };
    for (auto const& c : cases) {
        device.log.clear();
        Json answer { { "status", c.status } };
        if (c.raw)
            answer["raw"] = *c.raw;
        else
            answer["body"] = c.body;
        cloud.post("/__script", Json { { "answers", Json::array({ answer }) } });
        auto fetched = sync_fetch_remote(device.env, "t");
        if (c.error) {
            ASSERT_FALSE(fetched) << c.status;
            EXPECT_EQ(fetched.error().text(), *c.error);
            EXPECT_EQ(fetched.error().kind(), Error::Kind::Remote);
        } else {
            ASSERT_TRUE(fetched) << fetched.error().to_string();
            EXPECT_EQ(fetched->has_value(), c.record) << c.body.dump();
            if (c.record) {
                EXPECT_EQ((*fetched)->payload, "");
                EXPECT_EQ((*fetched)->version, 0);
            }
        }
        EXPECT_EQ(device.log.size(), c.line ? 1u : 0u) << c.status;
        if (c.line && !device.log.empty()) {
            EXPECT_EQ(device.log[0], *c.line);
        }
    }
    auto sent = cloud.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0]["authorization"], "Bearer t");
    EXPECT_EQ(sent[0]["method"], "GET");
}

TEST(SyncExchange, PutAnswersAndTransportFailures)
{
    NoProxyEnv proxy;
    FakeCloud cloud;
    Device device(cloud.url(""));
    cloud.post("/__script",
        Json { { "answers",
            Json::array({ { { "status", 409 }, { "body", { { "error", "version_conflict" } } } },
                { { "status", 403 }, { "body", { { "error", "forbidden" }, { "message", "没有权限" } } } } }) } });
    auto clash = sync_put_remote(device.env, "t", "s", "w", "b", 7);
    ASSERT_TRUE(clash);
    EXPECT_EQ(*clash, PutOutcome::VersionClash);
    ASSERT_EQ(device.log.size(), 1u);
    EXPECT_EQ(device.log[0], "PUT /api/mail-config -> 409（云端已被另一台改过，基于第 7 版）");
    auto refused = sync_put_remote(device.env, "t", "s", "w", "b", 7);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), ui_error_string("sync.put", { "没有权限" }, "上传配置失败：没有权限"));
    EXPECT_EQ(refused.error().text().find("403"), std::string::npos);
    auto body = parse_json_strict(cloud.requests()[0]["body"].get<std::string>());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, (Json { { "salt", "s" }, { "wrappedKey", "w" }, { "blob", "b" }, { "ifVersion", 7 } }));

    Device offline(fmt::format("http://127.0.0.1:{}", closed_port()));
    auto fetch = sync_fetch_remote(offline.env, "t");
    ASSERT_FALSE(fetch);
    EXPECT_EQ(code_of(fetch.error()), "sync.fetch");
    EXPECT_NE(fetch.error().text().find("读取云端配置失败：连不上服务器"), std::string::npos) << fetch.error().text();
    // An answer above the limit is a failed fetch, not a truncated record.
    device.env.cloud.body_limit = 1024;
    cloud.post("/__script",
        Json { { "answers", Json::array({ { { "status", 200 }, { "raw", std::string(2048, ' ') + "{}" } } }) } });
    auto oversized = sync_fetch_remote(device.env, "t");
    ASSERT_FALSE(oversized);
    EXPECT_EQ(code_of(oversized.error()), "sync.fetch");
    auto put = sync_put_remote(offline.env, "t", "s", "w", "b", 0);
    ASSERT_FALSE(put);
    EXPECT_EQ(code_of(put.error()), "sync.put");
}

// The whole document moves on a slow link for as long as it keeps moving: the API call's overall time-out does not
// cut it off; a stall does, and so does the ceiling.
TEST(SyncExchange, TheDocumentMovesSlowlyUntilItStalls)
{
    NoProxyEnv proxy;
    FakeCloud cloud;
    Device device(cloud.url(""));
    // The time-out of an API call, far shorter than the transfers below.
    device.env.cloud.timeout = 300ms;
    device.env.cloud.stall = Net::HttpStall { .bytes_per_second = 1, .time = 1s, .ceiling = 30s };
    std::string blob(200'000, 'b');
    cloud.post("/__record",
        { { "token", "alice" }, { "config", { { "salt", "s" }, { "wrappedKey", "w" }, { "payload", blob } } } });
    // 200 KB in pieces of 20 KB every 0.15 s: about 1.5 s in all.
    Json slowly { { "chunk", 20'000 }, { "pause", 0.15 } };

    cloud.post("/__throttle", slowly);
    auto fetched = sync_fetch_remote(device.env, "alice");
    ASSERT_TRUE(fetched) << fetched.error().text();
    ASSERT_TRUE(*fetched);
    EXPECT_EQ((*fetched)->payload, blob);

    // A body of 4 MB read 256 KB every 0.1 s.
    std::string large(4'000'000, 'p');
    cloud.post("/__throttle", { { "chunk", 256 * 1024 }, { "pause", 0.1 } });
    auto stored = sync_put_remote(device.env, "alice", "s", "w", large, 0);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, PutOutcome::Stored);

    // Nothing for 4 s once the request is sent: a stall.
    cloud.post("/__throttle", { { "chunk", 20'000 }, { "pause", 0.01 }, { "stall", 4 } });
    auto stalled = sync_fetch_remote(device.env, "alice");
    ASSERT_FALSE(stalled);
    EXPECT_EQ(code_of(stalled.error()), "sync.fetch");
    EXPECT_NE(stalled.error().text().find("超时"), std::string::npos) << stalled.error().text();

    // Moving, but past the ceiling.
    device.env.cloud.stall->ceiling = 500ms;
    cloud.post("/__throttle", slowly);
    auto capped = sync_fetch_remote(device.env, "alice");
    ASSERT_FALSE(capped);
    EXPECT_NE(capped.error().text().find("超时"), std::string::npos) << capped.error().text();

    // Without a stall limit the overall time-out holds, as for every other call.
    device.env.cloud.stall.reset();
    cloud.post("/__throttle", slowly);
    EXPECT_FALSE(sync_fetch_remote(device.env, "alice"));
}

TEST(SyncExchange, RecordRoundTripAgainstTheServiceVersions)
{
    NoProxyEnv proxy;
    FakeCloud cloud;
    Device device(cloud.url(""));
    cloud.post("/__token", { { "token", "alice" } });
    auto unknown = sync_fetch_remote(device.env, "mallory");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(code_of(unknown.error()), "sync.fetch");
    EXPECT_TRUE(unknown.error().text().find("401 invalid token") != std::string::npos);

    ASSERT_FALSE(sync_fetch_remote(device.env, "alice")->has_value());
    SyncKey dek(std::string(32, 'k'));
    Payload local;
    auto note = make_sync_record(SYNC_NOTE_REC);
    note.set("uid", std::string("n1"));
    note.set("body", std::string("云端的笔记"));
    local.notes.push_back(note);
    auto blob = base64_encode(*sync_seal(dek, *sync_payload_to_json(local, dek, std::nullopt)));
    EXPECT_EQ(*sync_put_remote(device.env, "alice", "c2FsdA==", "d3JhcA==", blob, 0), PutOutcome::Stored);
    // A second device based on the old version loses.
    EXPECT_EQ(*sync_put_remote(device.env, "alice", "c2FsdA==", "d3JhcA==", blob, 0), PutOutcome::VersionClash);

    auto remote = *sync_fetch_remote(device.env, "alice");
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->version, 1);
    EXPECT_EQ(remote->salt, "c2FsdA==");
    EXPECT_EQ(remote->wrapped_key, "d3JhcA==");
    // The service's copy opens with the data key outside our code and holds the note.
    auto inspected = parse_json_strict(cloud.inspect("alice", dek));
    ASSERT_TRUE(inspected);
    EXPECT_EQ((*inspected)["notes"][0]["body"], "云端的笔记");

    // A member planted by a newer version survives our next upload.
    cloud.post("/__plant",
        { { "token", "alice" }, { "dek", base64_encode(dek.view()) }, { "members", { { "future", { 1, 2 } } } } });
    remote = *sync_fetch_remote(device.env, "alice");
    auto next = base64_encode(*sync_seal(dek, *sync_payload_to_json(local, dek, remote->payload)));
    EXPECT_EQ(*sync_put_remote(device.env, "alice", "c2FsdA==", "d3JhcA==", next, remote->version), PutOutcome::Stored);
    inspected = parse_json_strict(cloud.inspect("alice", dek));
    EXPECT_EQ((*inspected)["future"], Json({ 1, 2 }));
    EXPECT_EQ((*inspected)["notes"][0]["uid"], "n1");
}

TEST(SyncExchange, MutatedPayloadsGiveTheOpeningCodes)
{
    NoProxyEnv proxy;
    FakeCloud cloud;
    Device device(cloud.url(""));
    SyncKey dek(std::string(32, 'k'));
    auto blob = base64_encode(*sync_seal(dek, R"({"v":2})"));
    cloud.post("/__record",
        { { "token", "bob" },
            { "config", { { "salt", "" }, { "wrappedKey", "" }, { "payload", blob }, { "version", 3 } } } });
    struct Case {
        char const* mode;
        char const* code; // null: opens
    };
    for (auto c : { Case { "blob", nullptr }, Case { "not_base64", "sync.corrupt" }, Case { "twelve", "sync.corrupt" },
             Case { "flip", "sync.bad_password" }, Case { "truncate", "sync.bad_password" } }) {
        cloud.post("/__mutate", { { "mode", c.mode } });
        auto remote = *sync_fetch_remote(device.env, "bob");
        ASSERT_TRUE(remote) << c.mode;
        EXPECT_EQ(remote->version, 3);
        // As the pull round does: text that is not base64 counts as empty.
        auto sealed = base64_decode_strict(remote->payload);
        auto opened = sync_open(dek, sealed ? *sealed : std::string());
        if (!c.code) {
            ASSERT_TRUE(opened) << c.mode;
            EXPECT_TRUE(sync_payload_from_json(*opened));
        } else {
            ASSERT_FALSE(opened) << c.mode;
            EXPECT_EQ(code_of(opened.error()), c.code) << c.mode;
        }
    }
    cloud.post("/__mutate", { { "mode", "config_null" } });
    EXPECT_FALSE(sync_fetch_remote(device.env, "bob")->has_value());
}

TEST(SyncExchange, LostRequestAndLostAnswer)
{
    NoProxyEnv proxy;
    FakeCloud cloud;
    Device device(cloud.url(""));
    cloud.post("/__token", { { "token", "carol" } });
    cloud.post("/__drop", { { "when", "before" } });
    auto lost_request = sync_put_remote(device.env, "carol", "s", "w", "b", 0);
    ASSERT_FALSE(lost_request);
    EXPECT_EQ(code_of(lost_request.error()), "sync.put");
    EXPECT_FALSE(sync_fetch_remote(device.env, "carol")->has_value());

    cloud.post("/__drop", { { "when", "after" } });
    auto lost_answer = sync_put_remote(device.env, "carol", "s", "w", "b", 0);
    ASSERT_FALSE(lost_answer);
    EXPECT_EQ(code_of(lost_answer.error()), "sync.put");
    // The write happened: retrying on the old version now clashes.
    EXPECT_EQ((*sync_fetch_remote(device.env, "carol"))->version, 1);
    EXPECT_EQ(*sync_put_remote(device.env, "carol", "s", "w", "b", 0), PutOutcome::VersionClash);
}

TEST(SyncExchange, RacingDevicesOneWins)
{
    NoProxyEnv proxy;
    FakeCloud cloud;
    cloud.post("/__token", { { "token", "dave" } });
    cloud.post("/__barrier", { { "count", 2 } });
    Device first(cloud.url(""));
    Device second(cloud.url(""));
    std::optional<ErrorOr<PutOutcome>> outcomes[2];
    std::thread a([&] { outcomes[0] = sync_put_remote(first.env, "dave", "s", "w", "one", 0); });
    std::thread b([&] { outcomes[1] = sync_put_remote(second.env, "dave", "s", "w", "two", 0); });
    a.join();
    b.join();
    ASSERT_TRUE(*outcomes[0] && *outcomes[1]);
    int stored = (**outcomes[0] == PutOutcome::Stored) + (**outcomes[1] == PutOutcome::Stored);
    EXPECT_EQ(stored, 1);
    EXPECT_EQ((first.log.size() + second.log.size()), 1u);
    EXPECT_EQ((*sync_fetch_remote(first.env, "dave"))->version, 1);
}

TEST(SyncExchange, StatusEvents)
{
    Device device("http://127.0.0.1:1");
    sync_notify_status(device.env, true, "ignored when ok");
    device.clock += 5;
    sync_notify_failure(device.env, "上传配置失败：没有权限");
    ASSERT_EQ(device.events.size(), 2u);
    EXPECT_EQ(device.events[0].first, "mail-sync://status");
    EXPECT_EQ(device.events[0].second.dump(), R"({"ok":true,"at":1700000000000,"error":""})");
    EXPECT_EQ(device.events[1].second.dump(), R"({"ok":false,"at":1700000000005,"error":"上传配置失败：没有权限"})");
    EXPECT_TRUE(device.log.empty());
    device.emit_fails = true;
    sync_notify_status(device.env, true, "");
    ASSERT_EQ(device.log.size(), 1u);
    EXPECT_EQ(device.log[0], "广播同步状态失败（忽略）：窗口已关闭");
}

TEST(SyncExchange, ApplicationWiring)
{
    ScopedHome home;
    Platform::XdgPathResolver paths;
    App app(paths);
    std::vector<std::pair<std::string, Json>> events;
    app.set_event_sink([&](std::optional<std::string> const&, std::string_view event, Json const& payload) {
        events.push_back({ std::string(event), payload });
    });
    auto env = sync_env_for_app(app, nullptr);
    EXPECT_EQ(env.cloud.body_limit, SYNC_MAX_ANSWER_BYTES);
    EXPECT_FALSE(env.session().has_value());
    sync_notify_failure(env, "读取云端配置失败：HTTP 500 ");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "mail-sync://status");
    EXPECT_EQ(events[0].second["error"], "读取云端配置失败：HTTP 500 ");
    EXPECT_GT(events[0].second["at"].get<std::int64_t>(), 1'700'000'000'000);
    sync_log(env, "GET /api/mail-config -> 404（云端还没有配置）");
    auto log = read_text(*paths.app_data_dir() / "mail-sync.log");
    EXPECT_NE(log.find("] GET /api/mail-config -> 404（云端还没有配置）\n"), std::string::npos) << log;
    env.dirty->take();
    env.dirty->mark();
    EXPECT_TRUE(env.dirty->get());
    EXPECT_TRUE(env.dirty->take());
    EXPECT_FALSE(env.dirty->get());
}
