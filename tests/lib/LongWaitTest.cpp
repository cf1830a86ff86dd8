// Long waits beside short commands, and a flood of commands, through the dispatcher and the shared runtime, with
// real peers on loopback: the fake AI service holding each chat request, the fake ComfyUI holding each generation,
// an MCP server that starts late, and the database.
#include "agent/Commands.h"
#include "ai/AiFixture.h"
#include "comfy/Commands.h"
#include "lib/Runtime.h"
#include "lib/States.h"
#include "mcp/Commands.h"
#include "workbench/Commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path g_comfy_settings;

void register_comfy_for_tests(CommandRegistry& registry)
{
    register_comfy_commands(registry,
        { .comfy = { .settings_folder = g_comfy_settings,
              .wait = std::chrono::milliseconds(30'000),
              .poll_interval = std::chrono::milliseconds(50),
              .name_taken = ComfyNameTaken::KeepBoth },
            .folder = []() -> std::optional<fs::path> { return g_comfy_settings / "workflows"; } });
}

// The threads of this process, as the kernel counts them.
int process_threads()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    return 0;
}

class LongWaits : public AiFixture {
protected:
    LongWaits()
        : AiFixture({ register_ai_commands, register_agent_commands, register_mcp_commands, register_workbench_commands,
            register_comfy_for_tests })
    {
    }
    void SetUp() override
    {
        g_comfy_settings = dir / "comfy";
        fs::create_directories(g_comfy_settings / "workflows");
        write_text(g_comfy_settings / "comfy.json", fmt::format(R"({{"port": {}}})", comfy.port()));
        AiFixture::SetUp();
        app.manage(std::make_shared<AgentCancel>());
    }

    std::size_t received(ScriptedServer& server, std::string_view path)
    {
        // A control request that times out on a busy machine is asked again at the next poll.
        std::size_t count = 0;
        try {
            for (auto const& request : server.requests())
                count += request["path"] == path ? 1 : 0;
        } catch (std::exception const&) {
        }
        return count;
    }

    FakeAi model;
    ScriptedServer comfy { "tests/comfy/fake_comfy.py", {}, "" };
};

TEST_F(LongWaits, ShortCommandsAnswerWhileThreeTimesTheCoresWaitLong)
{
    std::size_t const cores = std::max(2u, std::thread::hardware_concurrency());
    // The model service holds every chat request 20 s; the ComfyUI answers a generation's history only after 60
    // polls (3 s at 50 ms); the MCP server starts reading its input after 3 s.
    auto held = Json::array();
    for (std::size_t turn = 0; turn < cores; ++turn) {
        auto reply = Json { { "text", fmt::format("第{}个回答", turn) }, { "tool_calls", Json::array() },
            { "reasoning", "" }, { "delay_ms", 20'000 } };
        held.push_back(std::move(reply));
    }
    auto script = model.url("/__script");
    {
        auto client = make_client(Net::ProxyMode::None);
        Net::HttpRequest request(Net::BodyLimit { 64 << 20 });
        request.method = "POST";
        request.url = script;
        request.body = Json { { "/chat/completions", held } }.dump();
        ASSERT_TRUE(client.send(request));
        request.url = comfy.url("/__config");
        request.body = R"({"not_ready": 60})";
        ASSERT_TRUE(client.send(request));
    }
    call("ai_provider_save",
        Json { { "kind", "openai" }, { "baseUrl", model.url("") }, { "model", "m-1" }, { "name", "" } });
    auto late_server = call("mcp_server_save",
        Json { { "draft",
            { { "name", "late" }, { "transport", "stdio" }, { "command", "/bin/sh" },
                { "args",
                    { "-c",
                        fmt::format("sleep 3; exec /usr/bin/node {}/tests/mcp/fake_mcp.js stdio", QUILL_SOURCE_DIR) } },
                { "env", Json::object() } } } });
    auto server_id = late_server["id"].get<std::string>();

    std::vector<std::future<Answer>> long_ones;
    for (std::size_t turn = 0; turn < cores; ++turn) {
        auto thread = call("agent_thread_new")["id"].get<std::int64_t>();
        long_ones.push_back(bridge.start("agent_send",
            Json { { "threadId", thread }, { "text", fmt::format("问题{}", turn) }, { "lang", "zh" } }.dump()));
    }
    for (std::size_t generation = 0; generation < cores; ++generation) {
        long_ones.push_back(bridge.start("image_generate_now",
            Json { { "input",
                       { { "prompt", fmt::format("保温杯 {}", generation) }, { "product", "杯" }, { "shot", "主图" },
                           { "size", "512x512" } } } }
                .dump()));
    }
    for (std::size_t probe = 0; probe < cores; ++probe)
        long_ones.push_back(bridge.start("mcp_server_probe", Json { { "id", server_id } }.dump()));

    // Every long operation is under way: the model and the ComfyUI hold all of them.
    ASSERT_TRUE(Testing::eventually([&] { return received(model, "/chat/completions") == cores; }))
        << received(model, "/chat/completions");
    ASSERT_TRUE(Testing::eventually([&] { return received(comfy, "/prompt") == cores; })) << received(comfy, "/prompt");

    std::vector<std::pair<std::string, std::string>> const short_calls {
        { "agent_threads", "{}" },
        { "note_list", "{}" },
        { "pref_get", R"({"key":"ui.close_action"})" },
    };
    // Each short command answers while every chat is still held: none waits for a long one to end. How quickly a
    // command answers is a benchmark's figure (bench_runtime), not a test's.
    for (int index = 0; index < 20; ++index) {
        auto const& [name, arguments] = short_calls[index % short_calls.size()];
        auto answer = bridge.start(name, arguments);
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << name << " did not answer";
        auto result = answer.get();
        EXPECT_TRUE(result.ok) << name << ": " << result.body;
        for (std::size_t turn = 0; turn < cores; ++turn)
            EXPECT_NE(long_ones[turn].wait_for(0s), std::future_status::ready) << name << " after chat " << turn;
    }

    // The long ones still finish, each with its own answer.
    std::set<std::string> replies;
    for (std::size_t index = 0; index < long_ones.size(); ++index) {
        ASSERT_EQ(long_ones[index].wait_for(60s), std::future_status::ready) << "long operation " << index;
        auto answer = long_ones[index].get();
        ASSERT_TRUE(answer.ok) << "long operation " << index << ": " << answer.body;
        auto value = Json::parse(answer.body);
        if (index < cores) {
            auto const& messages = value["messages"];
            ASSERT_FALSE(messages.empty());
            replies.insert(messages.back()["content"].get<std::string>());
        } else if (index < 2 * cores) {
            EXPECT_TRUE(fs::exists(value["path"].get<std::string>())) << answer.body;
        } else {
            EXPECT_NE(answer.body.find("echo"), std::string::npos) << answer.body;
        }
    }
    EXPECT_EQ(replies.size(), cores) << fmt::format("{}", fmt::join(replies, " | "));
}

TEST_F(LongWaits, AFloodOfSavesIsServedByABoundedPool)
{
    // Ten thousand note saves sent at once, as a page would send them without awaiting any: every one answers once,
    // and the runtime serves them without a thread per call. The writers queue on SQLite's own lock with its busy
    // time-out, which favours a writer that has just arrived over one that has slept longest: with the usual five
    // seconds, how many of such a flood run out of time depends on how loaded the machine is. Here they may wait
    // minutes, so a save that answers the storage's busy failure (and leaves no row) points at a lock left held or
    // a connection that never waits, whatever the machine; every other one answers its own new row.
    handle->set_busy_timeout(std::chrono::minutes(4));
    constexpr int saves = 10'000;
    std::vector<std::future<Answer>> answers;
    answers.reserve(saves);
    int threads_before = process_threads();
    std::atomic<bool> sampling { true };
    std::atomic<int> peak { threads_before };
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), process_threads());
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int index = 0; index < saves; ++index) {
        answers.push_back(bridge.start("note_save",
            Json {
                { "id", nullptr }, { "rev", nullptr }, { "title", fmt::format("洪水 {}", index) }, { "body", "一条" } }
                .dump()));
    }
    std::set<std::int64_t> ids;
    int busy = 0;
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(240s), std::future_status::ready);
        auto result = answer.get();
        if (!result.ok) {
            EXPECT_EQ(result.body, "数据库错误：database is locked");
            ++busy;
            continue;
        }
        auto saved = Json::parse(result.body);
        EXPECT_EQ(saved["rev"], 1);
        EXPECT_TRUE(ids.insert(saved["id"].get<std::int64_t>()).second) << result.body;
    }
    sampling = false;
    sampler.join();
    EXPECT_EQ(ids.size() + busy, static_cast<std::size_t>(saves));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM note WHERE title LIKE '洪水 %'"), static_cast<std::int64_t>(ids.size()));
    // A handful at most: a lock left held or a connection that never waits would fail them by the thousand.
    EXPECT_LE(busy, saves / 100);
    auto const& runtime = Runtime::shared();
    std::printf("[flood] %d note_save, %d of them out of the busy time-out: peak %d threads in the process (%d "
                "before), peak %zu task threads\n",
        saves, busy, peak.load(), threads_before, runtime.peak_task_threads());
    EXPECT_LE(runtime.peak_task_threads(), std::max<std::size_t>(64, 8 * std::thread::hardware_concurrency()));
    EXPECT_LT(peak.load() - threads_before, 200);
}

} // namespace
