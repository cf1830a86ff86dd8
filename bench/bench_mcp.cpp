// MCP tool calls against the MCP library's own Node client in the same run: `echo` on the everything server, over
// stdio (each client starts its own server) and over streamable HTTP (both talk to one server), as calls per second
// and their ratio (ours / reference). Also the probe's listing of 250 tools in pages of 100 from the raw fake,
// including the server's start.
#include "mcp/Client.h"
#include "net/Peers.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

constexpr int CALLS = 500;

std::string source_path(std::string_view relative)
{
    return fmt::format("{}/{}", QUILL_SOURCE_DIR, relative);
}

std::string everything_script()
{
    return source_path("node_modules/@modelcontextprotocol/server-everything/dist/index.js");
}

// The reference: the library's client makes `count` calls after connecting and prints its calls per second.
double reference_calls_per_second(std::vector<std::string> target)
{
    std::vector<std::string> argv { "/usr/bin/node", source_path("tests/mcp/sdk_client.mjs"), "echo",
        std::to_string(CALLS) };
    argv.insert(argv.end(), target.begin(), target.end());
    ChildProcess child(std::move(argv), true);
    return std::stod(child.read_line());
}

// Our calls per second on a connection opened before the clock starts, as the reference's is.
double our_calls_per_second(McpServer const& server)
{
    if (!mcp_call_tool(server, "echo", Json { { "message", "warm" } }))
        return 0;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < CALLS; ++i) {
        auto outcome = mcp_call_tool(server, "echo", Json { { "message", fmt::format("m{}", i) } });
        if (!outcome)
            return 0;
        benchmark::DoNotOptimize(outcome->text);
    }
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    return CALLS / seconds.count();
}

void report(benchmark::State& state, double ours, double reference)
{
    state.counters["ours_calls_per_s"] = ours;
    state.counters["reference_calls_per_s"] = reference;
    state.counters["ratio"] = reference > 0 ? ours / reference : 0;
    if (ours == 0)
        state.SkipWithError("a call failed");
}

// Secrets are read from the development credential file of a temporary folder, never the desktop's store.
struct CredentialFile {
    TempDir dir;
    ScopedEnv store { "ZVK_CREDENTIAL_STORE", std::string("file") };
    ScopedEnv file { "ZVK_CREDENTIAL_FILE", (dir / "dev-credentials.json").string() };
};

void BM_EchoOverStdio(benchmark::State& state)
{
    CredentialFile credentials;
    McpServer server { { .id = "bench-stdio",
        .name = "bench",
        .transport = "stdio",
        .command = "/usr/bin/node",
        .args = { everything_script(), "stdio" } } };
    for (auto _ : state) {
        auto reference = reference_calls_per_second({ "stdio", "/usr/bin/node", everything_script(), "stdio" });
        auto ours = our_calls_per_second(server);
        state.SetIterationTime(CALLS / std::max(ours, 1.0));
        report(state, ours, reference);
    }
    mcp_connections_close_all();
}

void BM_EchoOverHttp(benchmark::State& state)
{
    CredentialFile credentials;
    NoProxyEnv proxies;
    int port = closed_port();
    std::optional<ChildProcess> peer;
    {
        ScopedEnv env("PORT", std::to_string(port));
        peer.emplace(std::vector<std::string> { "/usr/bin/node", everything_script(), "streamableHttp" }, false);
    }
    for (int attempt = 0; attempt < 200 && !port_accepts(port); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto url = fmt::format("http://127.0.0.1:{}/mcp", port);
    McpServer server { { .id = "bench-http", .name = "bench", .transport = "http", .url = url } };
    for (auto _ : state) {
        auto reference = reference_calls_per_second({ "http", url });
        auto ours = our_calls_per_second(server);
        state.SetIterationTime(CALLS / std::max(ours, 1.0));
        report(state, ours, reference);
    }
    mcp_connections_close_all();
}

void BM_ProbeOf250Tools(benchmark::State& state)
{
    ScopedEnv mode("FAKE_MODE", std::string("paged"));
    McpServer server { { .id = "bench-paged",
        .name = "paged",
        .transport = "stdio",
        .command = "/usr/bin/node",
        .args = { source_path("tests/mcp/fake_mcp.js"), "stdio" } } };
    std::size_t listed = 0;
    for (auto _ : state) {
        // Each probe starts the server anew, as the command does.
        mcp_connection_drop(server.id);
        auto guard = mcp_connections_lock();
        auto tools = mcp_list_tools(guard.map(), server);
        if (!tools) {
            state.SkipWithError(tools.error().c_str());
            break;
        }
        listed = tools->size();
    }
    state.counters["tools"] = static_cast<double>(listed);
    mcp_connections_close_all();
}

} // namespace

BENCHMARK(BM_EchoOverStdio)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoOverHttp)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbeOf250Tools)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
