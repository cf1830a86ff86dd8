// One assistant turn of 5 rounds × 4 calls of a no-op tool and a final answer, on a thread preloaded with 500
// messages, against the fake AI service answering every request after 200 ms: the core's overhead is the turn's
// wall time less the fake's own handling time summed over the turn's requests (target ≤ 0.05 × that sum). And
// the time from setting the cancel flag to the turn's answer while a reply is outstanding (median, target ≤ 130 ms).
#include "agent/Conversation.h"
#include "agent/ModelCall.h"
#include "agent/Run.h"
#include "agent/Tools.h"
#include "ai/Chat.h"
#include "ai/Provider.h"
#include "common/Json.h"
#include "net/Peers.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <future>
#include <thread>

using namespace Quill;

namespace {

struct Ground {
    Ground()
    {
        env.set("ZVK_CREDENTIAL_STORE", std::string("file"));
        env.set("ZVK_CREDENTIAL_FILE", (dir / "dev-credentials.json").string());
        handle = std::make_shared<DbHandle>((dir / "bench.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir / "documents";
        (void)migrate_db(*handle, options);
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, true));
        auto provider = ai_provider_upsert(connection, std::nullopt, "", AiKind::OpenAi, fake.url(""), "m-1");
        (void)ai_provider_set_active(connection, provider->id);
        register_agent_tool("list_plans", [](DbHandle const&, std::string_view) {
            return ToolOutcome { "没有计划。", true };
        });
    }

    std::int64_t preloaded_thread()
    {
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, true));
        auto id = create_agent_thread(connection, 1)->id;
        (void)connection.execute_batch("BEGIN");
        for (int i = 0; i < 500; i += 2) {
            (void)connection.execute("INSERT INTO agent_message (thread_id, role, content, created_at) VALUES "
                                     "(?1, 'user', ?2, ?3)",
                id, fmt::format("第 {} 个问题：今天有什么安排？", i), std::int64_t(i));
            (void)connection.execute("INSERT INTO agent_message (thread_id, role, content, created_at) VALUES "
                                     "(?1, 'assistant', ?2, ?3)",
                id, fmt::format("第 {} 个回答：今天没有安排。", i), std::int64_t(i + 1));
        }
        (void)connection.execute_batch("COMMIT");
        return id;
    }

    void control(std::string_view path, Json const& body)
    {
        auto client = Testing::make_client(Net::ProxyMode::None);
        Net::HttpRequest request(Net::BodyLimit { 64 << 20 });
        request.method = "POST";
        request.url = fake.url(path);
        request.body = body.dump();
        (void)client.send(request);
    }

    // The fake's own time for the requests since its last reset.
    double fake_handling_ms()
    {
        double handled = 0;
        for (auto const& record : fake.requests())
            handled += record.value("handled_ms", 0.0);
        return handled;
    }

    Testing::NoProxyEnv proxies;
    Testing::ScopedEnv env;
    Testing::TempDir dir;
    Testing::ScriptedServer fake { "tests/ai/fake_ai.py", {}, "" };
    std::shared_ptr<DbHandle> handle;
};

Ground& ground()
{
    static Ground instance;
    return instance;
}

void BM_TurnOverhead(benchmark::State& state)
{
    auto& g = ground();
    double overhead_sum = 0;
    double fake_sum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto thread = g.preloaded_thread();
        Json steps = Json::array();
        for (int round = 0; round < 5; ++round) {
            Json calls = Json::array();
            for (int call = 0; call < 4; ++call)
                calls.push_back(Json {
                    { "id", fmt::format("r{}c{}", round, call) }, { "name", "list_plans" }, { "arguments", "{}" } });
            steps.push_back(Json { { "text", "" }, { "tool_calls", calls }, { "delay_ms", 200 } });
        }
        steps.push_back(Json { { "text", "都看过了，没有计划。" }, { "delay_ms", 200 } });
        g.control("/__script", Json { { "/chat/completions", steps } });
        g.fake.reset();
        state.ResumeTiming();
        auto started = std::chrono::steady_clock::now();
        auto view = run_agent_turn(*g.handle,
            TurnOptions { thread, "zh", std::nullopt, std::nullopt, std::make_shared<std::atomic<bool>>(false) },
            "把今天的计划都查一遍", std::nullopt);
        auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        if (!view || view->messages.back().content != "都看过了，没有计划。")
            state.SkipWithError("the turn did not finish as scripted");
        auto handled = g.fake_handling_ms();
        overhead_sum += wall - handled;
        fake_sum += handled;
        state.ResumeTiming();
    }
    state.counters["core_overhead_ms"] = overhead_sum / static_cast<double>(state.iterations());
    state.counters["fake_handling_ms"] = fake_sum / static_cast<double>(state.iterations());
    state.counters["overhead_ratio"] = fake_sum > 0 ? overhead_sum / fake_sum : 0;
}
BENCHMARK(BM_TurnOverhead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One model request alone, the same 200 ms answer: the part of the overhead that is the HTTP exchange itself.
void BM_ModelCallOverhead(benchmark::State& state)
{
    auto& g = ground();
    double overhead_sum = 0;
    double fake_sum = 0;
    AgentChatInput input;
    input.provider.base_url = g.fake.url("");
    input.provider.model = "m-1";
    input.system = "s";
    input.messages = { Wire { Wire::User { "问", {} } } };
    for (auto _ : state) {
        state.PauseTiming();
        g.control("/__script",
            Json { { "/chat/completions", Json::array({ Json { { "text", "答" }, { "delay_ms", 200 } } }) } });
        g.fake.reset();
        state.ResumeTiming();
        auto started = std::chrono::steady_clock::now();
        auto outcome = call_agent_model(input, std::make_shared<std::atomic<bool>>(false));
        auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        auto handled = g.fake_handling_ms();
        overhead_sum += wall - handled;
        fake_sum += handled;
        state.ResumeTiming();
    }
    state.counters["overhead_ms"] = overhead_sum / static_cast<double>(state.iterations());
    state.counters["overhead_ratio"] = fake_sum > 0 ? overhead_sum / fake_sum : 0;
}
BENCHMARK(BM_ModelCallOverhead)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// The request bodies of one turn like the one above (500 earlier messages, 5 rounds of 4 calls, then the answer),
// built whole each round.
void BM_RequestBodies(benchmark::State& state)
{
    ground();
    AiProvider provider;
    provider.base_url = "http://127.0.0.1:9";
    provider.model = "m-1";
    auto tools = build_tool_list({}, false);
    std::vector<Wire> base;
    for (int i = 0; i < 500; i += 2) {
        base.push_back(Wire { Wire::User { fmt::format("第 {} 个问题：今天有什么安排？", i), {} } });
        base.push_back(Wire { Wire::Assistant { fmt::format("第 {} 个回答：今天没有安排。", i + 1), {}, {} } });
    }
    base.push_back(Wire { Wire::User { "把今天的计划都查一遍", {} } });
    std::string system(6000, 's');
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto messages = base;
        for (int round = 0; round < 6; ++round) {
            auto request = ai_chat_request(provider, "", system, messages, tools);
            bytes += request->body->size();
            std::vector<ToolCall> calls;
            for (int call = 0; call < 4; ++call)
                calls.push_back(ToolCall { fmt::format("r{}c{}", round, call), "list_plans", "{}" });
            messages.push_back(Wire { Wire::Assistant { "", calls, {} } });
            for (auto const& call : calls)
                messages.push_back(Wire { Wire::Tool { call.id, call.name, "没有计划。" } });
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_RequestBodies)->Unit(benchmark::kMillisecond);

void BM_CancelToAnswer(benchmark::State& state)
{
    auto& g = ground();
    std::vector<double> waits;
    for (auto _ : state) {
        state.PauseTiming();
        auto thread = g.preloaded_thread();
        g.control("/__script",
            Json { { "/chat/completions", Json::array({ Json { { "text", "太晚了" }, { "delay_ms", 5000 } } }) } });
        g.fake.reset();
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto turn = std::async(std::launch::async, [&] {
            return run_agent_turn(
                *g.handle, TurnOptions { thread, "zh", std::nullopt, std::nullopt, flag }, "慢慢来", std::nullopt);
        });
        while (g.fake.requests().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(37));
        state.ResumeTiming();
        auto started = std::chrono::steady_clock::now();
        flag->store(true);
        auto view = turn.get();
        waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (!view || view->stopped != AgentStopReason::User)
            state.SkipWithError("the turn did not stop");
    }
    std::sort(waits.begin(), waits.end());
    state.counters["median_cancel_ms"] = waits.empty() ? 0 : waits[waits.size() / 2];
    state.counters["max_cancel_ms"] = waits.empty() ? 0 : waits.back();
}
BENCHMARK(BM_CancelToAnswer)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
