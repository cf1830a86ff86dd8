// Sessions with real servers on this machine: the everything server over stdio and streamable HTTP, the raw fake
// for every misbehaviour, and the clean-up of child processes.

#include "mcp/Client.h"
#include "mcp/McpPeers.h"
#include "mcp/StdioChild.h"

#include <atomic>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Quill::Testing {
namespace {

using namespace std::chrono_literals;

class Sessions : public McpFixture {
protected:
    std::string save_id(Json draft) { return save(std::move(draft))["id"].get<std::string>(); }

    Result<McpToolOutcome> call_tool(std::string const& id, std::string_view tool, Json arguments = Json::object(),
        McpTimeout timeout = MCP_CALL_TIMEOUT)
    {
        return mcp_call_tool(*mcp_server_by_id(raw(), id).value(), tool, arguments, timeout);
    }

    // A raw request on the shared map, for the cases that need a short time-out.
    Result<Json> request(std::string const& id, std::string_view method, Json params, McpTimeout timeout)
    {
        auto guard = mcp_connections_lock();
        return mcp_request(guard.map(), server_record(id), method, std::move(params), timeout);
    }

    bool connected(std::string const& id)
    {
        auto guard = mcp_connections_lock();
        return guard.map().contains(id);
    }

    std::string fake_stdio(std::string name, std::string modes)
    {
        return save_id(stdio_draft(std::move(name), { fake_script(), "stdio" },
            { { "FAKE_MODE", std::move(modes) }, { "FAKE_LOG", (dir / "fake.log").string() } }));
    }

    std::vector<std::string> logged_methods()
    {
        std::vector<std::string> methods;
        for (auto const& line : read_log(dir / "fake.log"))
            methods.push_back(line["message"]["method"].get<std::string>());
        return methods;
    }

    // Tools compared by content: the library's client rebuilds each schema object, which may move its keys.
    static nlohmann::json unordered(Json const& value) { return nlohmann::json::parse(value.dump()); }

    void expect_everything_calls(std::string const& id)
    {
        auto echo = call_tool(id, "echo", { { "message", "你好 MCP" } });
        ASSERT_TRUE(echo) << echo.error();
        EXPECT_EQ(echo->text, "Echo: 你好 MCP");
        EXPECT_FALSE(echo->is_error);

        auto image = call_tool(id, "get-tiny-image");
        ASSERT_TRUE(image) << image.error();
        EXPECT_TRUE(std::regex_match(image->text,
            std::regex("Here's the image you requested:\n\\[图片 image/png，约 [1-9][0-9]* 字节，此处不显示内容\\]\n"
                       "The image above is the MCP logo.")))
            << image->text;

        auto resource = call_tool(id, "get-resource-reference", { { "resourceType", "Text" }, { "resourceId", 3 } });
        ASSERT_TRUE(resource) << resource.error();
        EXPECT_TRUE(std::regex_match(resource->text,
            std::regex("Returning resource reference for Resource 3:\n\\[资源 (\\S+/3)\\]\n"
                       "You can access this resource using the URI: \\1")))
            << resource->text;

        auto structured = call_tool(id, "get-structured-content", { { "location", "Chicago" } });
        ASSERT_TRUE(structured) << structured.error();
        EXPECT_EQ(Json::parse(structured->text),
            Json::parse(R"({"temperature":36,"conditions":"Light rain / drizzle","humidity":82})"));

        // Arguments that are not an object go out as {}; the server's own validation answers.
        auto refused = call_tool(id, "echo", Json::array({ "x" }));
        if (refused) {
            EXPECT_TRUE(refused->is_error) << refused->text;
        }
    }
};

TEST_F(Sessions, EverythingOverStdioProbesLikeTheReferenceClientAndCallsTools)
{
    auto id = save_id(stdio_draft("everything", { everything_script(), "stdio" }));
    auto probed = call("mcp_server_probe", { { "id", id } });
    EXPECT_EQ(probed["lastOk"], true);
    EXPECT_EQ(probed["lastError"], "");
    EXPECT_GT(probed["lastTried"].get<std::int64_t>(), 0);
    auto reference = reference_tools({ "stdio", node_program(), everything_script(), "stdio" });
    ASSERT_GT(reference.size(), 5u);
    EXPECT_EQ(unordered(probed["tools"]), unordered(reference));
    // The probe leaves its connection for the first call.
    EXPECT_TRUE(connected(id));
    expect_everything_calls(id);
}

TEST_F(Sessions, EverythingOverStreamableHttpProbesLikeTheReferenceClientAndCallsTools)
{
    NodeHttpPeer peer({ node_program(), everything_script(), "streamableHttp" }, false);
    auto url = peer.url("/mcp");
    auto id = save_id(http_draft("everything_http", url));
    auto probed = call("mcp_server_probe", { { "id", id } });
    EXPECT_EQ(probed["lastOk"], true) << probed.dump().substr(0, 300);
    auto reference = reference_tools({ "http", url });
    ASSERT_GT(reference.size(), 5u);
    EXPECT_EQ(unordered(probed["tools"]), unordered(reference));
    expect_everything_calls(id);
}

TEST_F(Sessions, FailedProbeKeepsTheToolsAndStoresTheShortenedError)
{
    auto id = fake_stdio("fake", "paged");
    auto probed = call("mcp_server_probe", { { "id", id } });
    ASSERT_EQ(probed["tools"].size(), 250u);
    EXPECT_EQ(probed["tools"][0]["name"], "t000");
    EXPECT_EQ(probed["tools"][249]["name"], "t249");
    auto methods = logged_methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "tools/list"), 3);

    // The same server now fails to start: its command is a missing program with a long name.
    std::string missing = "/nonexistent/" + std::string(400, 'p');
    raw().execute("UPDATE mcp_server SET command = ?2 WHERE id = ?1", id, missing);
    auto text = refusal("mcp_server_probe", { { "id", id } });
    EXPECT_EQ(text,
        fmt::format("启动 MCP 服务器「fake」失败（{}）：{}。检查命令是否在 PATH 里。", missing, std::strerror(ENOENT)));
    auto stored = call("mcp_servers")["servers"][0];
    EXPECT_EQ(stored["lastOk"], false);
    EXPECT_EQ(stored["tools"].size(), 250u);
    auto last_error = stored["lastError"].get<std::string>();
    EXPECT_EQ(scalar_count(last_error), 301u);
    EXPECT_TRUE(text.starts_with(last_error.substr(0, last_error.size() - std::string("…").size())));
    EXPECT_TRUE(last_error.ends_with("…"));
}

TEST_F(Sessions, ListingLimitsAndCursors)
{
    struct Case {
        char const* mode;
        std::vector<std::string> names;
        long requests;
    };
    Case const cases[] = {
        { "endless", { "again" }, 10 },
        { "empty-cursor", { "first", "second" }, 2 },
        { "names", { "read-file", "read_file", "search", "nulled", "plain" }, 1 },
    };
    for (auto const& [mode, names, requests] : cases) {
        std::filesystem::remove(dir / "fake.log");
        auto id = fake_stdio(mode, mode);
        auto probed = call("mcp_server_probe", { { "id", id } });
        std::vector<std::string> got;
        for (auto const& tool : probed["tools"])
            got.push_back(tool["name"]);
        EXPECT_EQ(got, names) << mode;
        std::vector<Json> cursors;
        for (auto const& line : read_log(dir / "fake.log")) {
            if (line["message"]["method"] == "tools/list")
                cursors.push_back(line["message"]["params"]);
        }
        EXPECT_EQ(static_cast<long>(cursors.size()), requests) << mode;
        if (mode == std::string("empty-cursor")) {
            EXPECT_EQ(cursors, (std::vector<Json> { Json::object(), Json { { "cursor", "" } } }));
        }
    }
}

TEST_F(Sessions, StdioMisbehaviour)
{
    // Banner lines and stray messages around every reply: logged and skipped, the reply still found.
    auto banner = fake_stdio("banner", "banner");
    StderrCapture capture;
    capture.start();
    auto answered = call_tool(banner, "echo", { { "a", 1 } });
    auto logged = capture.stop();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->text, R"(echo: {"a":1})");
    auto expected_line
        = "[mcp] 忽略一行非 JSON 的 stdout：Starting fake server, version 1 " + std::string(88, 'x') + "…\n";
    EXPECT_NE(logged.find(expected_line), std::string::npos) << logged;

    // A reply whose id is text never counts: the request times out and the connection closes.
    auto text_id = fake_stdio("textid", "text-id");
    auto timed_out = request(text_id, "tools/call", { { "name", "echo" } }, 300ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "MCP 请求 tools/call 超时（0.3 秒没回应）");
    EXPECT_FALSE(connected(text_id));

    // A reply with both result and error (null) is a refusal; the child is killed and the next call starts anew.
    std::filesystem::remove(dir / "fake.log");
    auto both = fake_stdio("both", "error-too");
    for (int round = 0; round < 2; ++round) {
        auto refused = call_tool(both, "echo");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "MCP 服务器拒绝了 tools/call（0）：服务器没有给出原因");
        EXPECT_FALSE(connected(both));
    }
    EXPECT_EQ(logged_methods(),
        (std::vector<std::string> { "initialize", "notifications/initialized", "tools/call", "initialize",
            "notifications/initialized", "tools/call" }));

    // A plain JSON-RPC refusal gives its code and message.
    auto rpc = fake_stdio("rpc", "rpc-error");
    EXPECT_EQ(call_tool(rpc, "echo").error(), "MCP 服务器拒绝了 tools/call（-32602）：bad params");

    // Another protocol version: one log line for the connection, which is used.
    auto old = fake_stdio("old", "old-version");
    capture.start();
    ASSERT_TRUE(call_tool(old, "echo"));
    ASSERT_TRUE(call_tool(old, "echo"));
    logged = capture.stop();
    EXPECT_EQ(logged, "[mcp] old 说协议版本是 2024-11-05（本客户端 2025-06-18）\n");

    // A child that exits at once: the handshake fails and nothing stays in the map.
    auto gone = fake_stdio("gone", "exit-at-once");
    auto failed = call_tool(gone, "echo");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error() == "MCP 服务器进程已经退出（initialize 没等到结果）。检查启动命令是否还能跑。"
        || failed.error().starts_with("往 MCP 服务器写请求失败（initialize）："))
        << failed.error();
    EXPECT_FALSE(connected(gone));

    // Output that is not UTF-8 ends the reader; a line over 16 MiB ends the connection with a text naming the limit.
    auto bad = fake_stdio("bad", "bad-utf8");
    auto ended = call_tool(bad, "echo");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "MCP 服务器进程已经退出（tools/call 没等到结果）。检查启动命令是否还能跑。");
    auto huge = fake_stdio("huge", "huge-line");
    auto overflow = call_tool(huge, "echo");
    ASSERT_FALSE(overflow);
    EXPECT_NE(overflow.error().find("16 MiB"), std::string::npos) << overflow.error();
    EXPECT_FALSE(connected(huge));

    // Transport and command faults.
    raw().execute("INSERT INTO mcp_server (id, name, transport, command, created_at) VALUES ('bad', 'odd', 'stdio', "
                  "'', 1)");
    EXPECT_EQ(call_tool("bad", "x").error(), "服务器「odd」没有填启动命令");
    auto odd = *mcp_server_by_id(raw(), "bad").value();
    odd.transport = "ws";
    EXPECT_EQ(mcp_call_tool(odd, "x", Json::object()).error(), "服务器「odd」的传输方式不合法：ws");
}

TEST_F(Sessions, HttpMisbehaviour)
{
    struct Case {
        char const* mode;
        Result<std::string> outcome;
    };
    Case const cases[] = {
        { "accepted", fail("MCP 服务器没有返回 tools/call 的结果。它可能只支持流式响应，本轮暂不支持。") },
        { "batch", std::string("echo: {}") },
        { "sse", std::string("echo: {}") },
        // The stream stays open after the reply: the reply is used as it arrives.
        { "sse-open", std::string("echo: {}") },
        { "status-500", fail("MCP 服务器「fake_http」返回 HTTP 500：internal trouble") },
        { "control-session", std::string("echo: {}") },
    };
    for (auto const& [mode, outcome] : cases) {
        std::filesystem::remove(dir / "fake.log");
        NodeHttpPeer peer({ node_program(), fake_script(), "http" }, true,
            { { "FAKE_MODE", mode }, { "FAKE_LOG", (dir / "fake.log").string() } });
        auto id = save_id(http_draft("fake_http", peer.url("/mcp")));
        auto got = call_tool(id, "echo");
        ASSERT_EQ(got.has_value(), outcome.has_value()) << mode << (got ? got->text : got.error());
        if (got) {
            EXPECT_EQ(got->text, *outcome) << mode;
        } else {
            EXPECT_EQ(got.error(), outcome.error()) << mode;
        }
        if (mode == std::string("control-session")) {
            // The session id with a control character was ignored: the next request still sends s1.
            ASSERT_TRUE(call_tool(id, "echo"));
            auto log = read_log(dir / "fake.log");
            EXPECT_EQ(log.back()["session"], "s1");
        }
        call("mcp_server_delete", { { "id", id } });
    }

    // Bodies that are not JSON, and bodies past the 32 MiB cap.
    for (auto const* mode : { "not-json", "huge-body" }) {
        NodeHttpPeer peer({ node_program(), fake_script(), "http" }, true, { { "FAKE_MODE", mode } });
        auto id = save_id(http_draft("fake_http", peer.url("/mcp")));
        auto got = call_tool(id, "echo");
        ASSERT_FALSE(got) << mode;
        if (mode == std::string("not-json")) {
            EXPECT_TRUE(got.error().starts_with("MCP 服务器返回的不是 JSON-RPC（")) << got.error();
        } else {
            EXPECT_TRUE(got.error().starts_with("读取 MCP 响应失败：")
                && got.error().find(std::to_string(MCP_MAX_HTTP_BODY_BYTES)) != std::string::npos)
                << got.error();
        }
        EXPECT_FALSE(connected(id));
        call("mcp_server_delete", { { "id", id } });
    }

    // A loopback endpoint never goes through the proxy, even a dead one; a tool's own failure is an error outcome.
    {
        ScopedEnv dead_proxy("http_proxy", fmt::format("http://127.0.0.1:{}", closed_port()));
        dead_proxy.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", closed_port()));
        NodeHttpPeer peer({ node_program(), fake_script(), "http" }, true, { { "FAKE_MODE", "is-error" } });
        auto id = save_id(http_draft("fake_http", peer.url("/mcp")));
        StderrCapture capture;
        capture.start();
        auto got = call_tool(id, "echo");
        EXPECT_EQ(capture.stop(), "");
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(got->is_error);
        EXPECT_EQ(got->text, "it broke");
        EXPECT_TRUE(connected(id));
        call("mcp_server_delete", { { "id", id } });
        EXPECT_FALSE(connected(id));
    }

    // Nothing listens: the connect failure names the server and the address.
    auto closed = save_id(http_draft("nobody", fmt::format("http://127.0.0.1:{}/mcp", closed_port())));
    auto refused = call_tool(closed, "echo");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(fmt::format("连不上 MCP 服务器「nobody」（http://127.0.0.1:")))
        << refused.error();
}

TEST_F(Sessions, HttpSessionIdFollowsTheServerAndHeadersCarryTheirValues)
{
    std::filesystem::remove(dir / "fake.log");
    NodeHttpPeer peer({ node_program(), fake_script(), "http" }, true,
        { { "FAKE_MODE", "rotate-session" }, { "FAKE_LOG", (dir / "fake.log").string() } });
    auto draft = http_draft("rotating", peer.url("/mcp"));
    draft["headers"] = { { "X-Token", "tok-1" } };
    auto id = save_id(draft);
    ASSERT_TRUE(call_tool(id, "echo"));
    ASSERT_TRUE(call_tool(id, "echo"));
    std::vector<Json> sessions;
    for (auto const& line : read_log(dir / "fake.log")) {
        sessions.push_back(line["session"]);
        // The secret value, filled in from the credential store for every message.
        EXPECT_EQ(line["token"], "tok-1");
    }
    // initialize without a session; then each request sends the id of the answer before it.
    EXPECT_EQ(sessions, (std::vector<Json> { nullptr, "s1", "s2", "s3" }));
}

// After initialisation every request names the agreed revision; the initialize request itself cannot.
TEST_F(Sessions, HttpRequestsAfterInitialisationNameTheProtocolVersion)
{
    for (auto const& [mode, version] :
        std::vector<std::pair<std::string, std::string>> { { "", "2025-06-18" }, { "old-version", "2024-11-05" } }) {
        std::filesystem::remove(dir / "fake.log");
        NodeHttpPeer peer({ node_program(), fake_script(), "http" }, true,
            { { "FAKE_MODE", mode }, { "FAKE_LOG", (dir / "fake.log").string() } });
        auto id = save_id(http_draft("versioned", peer.url("/mcp")));
        ASSERT_TRUE(call_tool(id, "echo")) << mode;
        std::vector<std::pair<std::string, Json>> seen;
        for (auto const& line : read_log(dir / "fake.log"))
            seen.emplace_back(line["message"]["method"].get<std::string>(), line["version"]);
        EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, Json>> {
                { "initialize", nullptr }, { "notifications/initialized", version }, { "tools/call", version } }))
            << mode;
        call("mcp_server_delete", { { "id", id } });
    }
}

// The saved headers (an API key, a token) belong to the server's origin: a redirect elsewhere is refused with the
// new address named, and the other host hears nothing; a redirect within the origin is followed.
TEST_F(Sessions, HttpRedirectsNeverTakeTheSavedHeadersElsewhere)
{
    auto other_log = dir / "other.log";
    NodeHttpPeer other({ node_program(), fake_script(), "http" }, true, { { "FAKE_LOG", other_log.string() } });
    struct Case {
        std::string redirect;
        bool followed;
    };
    for (auto const& c : { Case { other.url("/mcp"), false }, Case { "/mcp", true } }) {
        std::filesystem::remove(dir / "fake.log");
        NodeHttpPeer peer({ node_program(), fake_script(), "http" }, true,
            { { "FAKE_REDIRECT", c.redirect }, { "FAKE_LOG", (dir / "fake.log").string() } });
        auto draft = http_draft("moving", peer.url("/old"));
        draft["headers"] = { { "X-Api-Key", "key-1" }, { "Authorization", "Bearer tok-2" } };
        auto id = save_id(draft);
        auto got = call_tool(id, "echo");
        if (c.followed) {
            ASSERT_TRUE(got) << got.error();
            auto log = read_log(dir / "fake.log");
            ASSERT_EQ(log.size(), 3u);
            EXPECT_EQ(log.back()["apiKey"], "key-1");
            EXPECT_EQ(log.back()["authorization"], "Bearer tok-2");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(),
                fmt::format(
                    "MCP 服务器「moving」把请求转到了另一个地址：{}。保存的请求头不会带到别的地址，所以没有跟随；"
                    "如果服务器搬了家，请在设置里改端点地址。",
                    c.redirect));
        }
        call("mcp_server_delete", { { "id", id } });
    }
    EXPECT_FALSE(std::filesystem::exists(other_log)) << "the other host was asked nothing";
}

// A server that ends during start-up says why on its standard error: the end of it comes with the failure.
TEST_F(Sessions, AServerThatExitsAtStartUpGivesTheEndOfItsErrorOutput)
{
    std::string noise(6000, 'x');
    auto script = dir / "dies.sh";
    // It waits for the first request, so that the request is written before it goes.
    write_text(script,
        fmt::format("#!/bin/sh\nread line\nprintf '%s\\n' '{}' >&2\n"
                    "echo 'Error: config file ~/.srv.toml is missing' >&2\nexit 3\n",
            noise));
    ::chmod(script.c_str(), 0755);
    auto id = save_id(Json { { "name", "dies" }, { "transport", "stdio" }, { "command", script.string() } });
    auto got = call_tool(id, "echo");
    ASSERT_FALSE(got);
    auto const head = std::string(
        "MCP 服务器进程已经退出（initialize 没等到结果）。检查启动命令是否还能跑。\n它最后的错误输出：\n");
    EXPECT_TRUE(got.error().starts_with(head)) << got.error();
    EXPECT_TRUE(got.error().ends_with("xxx\nError: config file ~/.srv.toml is missing")) << got.error();
    // Bounded: only the last 4 KiB of what it wrote.
    EXPECT_LE(got.error().size(), head.size() + LineChannel::ERROR_TAIL_BYTES);
    EXPECT_GT(got.error().size(), head.size() + 4000);
}

// A server that never answers its start-up often says why on its standard error: the end of it comes with the
// time-out too.
TEST_F(Sessions, AServerWhoseStartUpTimesOutGivesTheEndOfItsErrorOutput)
{
    auto script = dir / "silent.sh";
    write_text(script, "#!/bin/sh\necho 'Error: waiting for a token that never comes' >&2\nexec sleep 30\n");
    ::chmod(script.c_str(), 0755);
    auto id = save_id(Json { { "name", "silent" }, { "transport", "stdio" }, { "command", script.string() } });
    set_mcp_initialize_timeout_for_testing(1s);
    auto got = call_tool(id, "echo");
    set_mcp_initialize_timeout_for_testing(Testing::PATIENCE);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
        "MCP 请求 initialize 超时（1 秒没回应）\n它最后的错误输出：\nError: waiting for a token that never comes");
    EXPECT_FALSE(connected(id));
}

// A connection dropped while another server's call runs ends at once: that call holds its own server only.
TEST_F(Sessions, ADroppedServerEndsWhileAnotherServerIsBusy)
{
    auto marker = fmt::format("qs-dropped-{}", ::getpid());
    auto dropped = save_id(stdio_draft("dropped", { everything_script(), "stdio", marker }));
    ASSERT_TRUE(call_tool(dropped, "echo", { { "message", "x" } }));
    auto groups = groups_with_marker(marker);
    ASSERT_EQ(groups.size(), 1u);
    // The server and the keeper that leads its group.
    auto const alive = live_in_groups(groups);
    ASSERT_GT(alive, 0);
    auto busy = save_id(stdio_draft("busy", { everything_script(), "stdio" }));
    std::atomic<bool> finished { false };
    std::thread caller([&] {
        EXPECT_TRUE(call_tool(busy, "trigger-long-running-operation", { { "duration", 1 }, { "steps", 1 } }));
        finished = true;
    });
    // The busy call holds the lock once its server has started.
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (live_stdio_reader_threads() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_stdio_reader_threads(), 2);
    mcp_connection_drop(dropped);
    EXPECT_EQ(live_in_groups_after_kill(groups), 0);
    EXPECT_EQ(live_stdio_reader_threads(), 1);
    EXPECT_FALSE(finished) << "the busy call was still running when the other server ended";
    caller.join();
    EXPECT_FALSE(connected(dropped));
    EXPECT_TRUE(connected(busy));
}

TEST_F(Sessions, StdioEnvironmentValuesReachTheChild)
{
    auto id = save_id(stdio_draft("envy", { everything_script(), "stdio" }, { { "QS_MARK", "secret-value-9" } }));
    auto env = call_tool(id, "get-env");
    ASSERT_TRUE(env) << env.error();
    auto parsed = Json::parse(env->text);
    EXPECT_EQ(parsed["QS_MARK"], "secret-value-9");
    EXPECT_EQ(parsed["PATH"], std::getenv("PATH"));
}

TEST_F(Sessions, DropAndExitLeaveNoProcessOrReader)
{
    auto marker = fmt::format("qs-marker-{}", ::getpid());
    struct Case {
        char const* name;
        std::string command;
        std::vector<std::string> args;
        bool use_exit_hook;
    };
    Case const cases[] = {
        { "direct", node_program(), { everything_script(), "stdio", marker + "-a" }, false },
        { "npx", "npx", { "--no-install", "mcp-server-everything", "stdio", marker + "-b" }, false },
        { "npx_exit", "npx", { "--no-install", "mcp-server-everything", "stdio", marker + "-c" }, true },
    };
    // npx finds the package from the repository's folder.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(QUILL_SOURCE_DIR);
    for (auto const& [name, command, args, use_exit_hook] : cases) {
        auto id
            = save_id(Json { { "name", name }, { "transport", "stdio" }, { "command", command }, { "args", args } });
        auto echo = call_tool(id, "echo", { { "message", "x" } });
        ASSERT_TRUE(echo) << name << ": " << echo.error();
        auto groups = groups_with_marker(args.back());
        ASSERT_EQ(groups.size(), 1u) << name;
        EXPECT_GE(live_in_groups(groups), 1) << name;
        EXPECT_EQ(live_stdio_reader_threads(), 1);
        if (use_exit_hook)
            mcp_feature().on_exit(app);
        else
            mcp_connection_drop(id);
        EXPECT_EQ(live_in_groups_after_kill(groups), 0) << name;
        EXPECT_EQ(live_stdio_reader_threads(), 0) << name;
        EXPECT_FALSE(connected(id));
    }
    std::filesystem::current_path(previous);
}

TEST_F(Sessions, ExitDoesNotWaitForAHungServer)
{
    // The server never answers the call in a form we take; the call would wait its whole time-out.
    auto marker = fmt::format("qs-hung-{}", ::getpid());
    auto id = save_id(stdio_draft("hung", { fake_script(), "stdio", marker },
        { { "FAKE_MODE", "text-id" }, { "FAKE_LOG", (dir / "fake.log").string() } }));
    std::atomic<bool> finished { false };
    Result<McpToolOutcome> hung = fail("not run");
    std::thread caller([&] {
        // Its own limit is past the test's: only the exit below can end it in time.
        hung = call_tool(id, "echo", Json::object(), 3600s);
        finished = true;
    });
    for (int attempt = 0; attempt < 100 && logged_methods().size() < 3; ++attempt)
        std::this_thread::sleep_for(50ms);
    // No ASSERT before the join: leaving with the thread still running would end the program.
    EXPECT_EQ(logged_methods().size(), 3u);
    auto groups = groups_with_marker(marker);
    EXPECT_EQ(groups.size(), 1u);
    mcp_feature().on_exit(app);
    caller.join();
    EXPECT_TRUE(finished);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "MCP 服务器进程已经退出（tools/call 没等到结果）。检查启动命令是否还能跑。");
    EXPECT_EQ(live_in_groups_after_kill(groups), 0);
    EXPECT_EQ(live_stdio_reader_threads(), 0);
}

TEST_F(Sessions, SavingDuringALongCallAnswersAtOnceAndTheNextCallUsesTheNewSettings)
{
    auto draft = stdio_draft("slow", { everything_script(), "stdio" }, { { "QS_MARK", "v1" } });
    auto id = save_id(draft);
    draft["id"] = id;
    ASSERT_TRUE(call_tool(id, "echo", { { "message", "warm" } }));
    std::atomic<bool> finished { false };
    Result<McpToolOutcome> long_call = fail("not run");
    std::thread caller([&] {
        long_call = call_tool(id, "trigger-long-running-operation", { { "duration", 10 }, { "steps", 1 } });
        finished = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(finished);

    // Dropping the connection never waits for the lock the call holds (the call, ten seconds long, is still
    // running when the drop returns).
    mcp_connection_drop("someone-else");
    EXPECT_FALSE(finished);

    // Neither does the save, whose own work (database, credential file) is all it costs.
    draft["env"] = { { "QS_MARK", "v2" } };
    save(draft);
    EXPECT_FALSE(finished);
    caller.join();
    ASSERT_TRUE(long_call) << long_call.error();
    EXPECT_TRUE(long_call->text.starts_with("Long running operation completed.")) << long_call->text;

    auto env = call_tool(id, "get-env");
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(Json::parse(env->text)["QS_MARK"], "v2");
}

// Another server answers while one server's call waits without end: the connections' map is never held across a
// server's reply.
TEST_F(Sessions, AnotherServerAnswersDuringARunningCall)
{
    auto marker = fmt::format("qs-waiting-{}", ::getpid());
    auto id = save_id(stdio_draft("waiting", { fake_script(), "stdio", marker },
        { { "FAKE_MODE", "text-id" }, { "FAKE_LOG", (dir / "fake.log").string() } }));
    auto other = fake_stdio("quick", "");
    std::atomic<bool> finished { false };
    Result<McpToolOutcome> waiting = fail("not run");
    std::thread caller([&] {
        // Never answered in a form we take: only the exit below ends it.
        waiting = call_tool(id, "echo", Json::object(), 3600s);
        finished = true;
    });
    for (int attempt = 0; attempt < 100 && logged_methods().size() < 3; ++attempt)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(logged_methods().size(), 3u);
    auto probed = call("mcp_server_probe", { { "id", other } });
    EXPECT_EQ(probed["tools"].size(), 1u);
    EXPECT_FALSE(finished);
    mcp_feature().on_exit(app);
    caller.join();
    EXPECT_FALSE(waiting);
}

} // namespace
} // namespace Quill::Testing
