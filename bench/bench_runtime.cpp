// Asynchronous commands through the desktop shell on a private Xvfb: the page → core → page round trip of
// `note_save` and of `reading_chapter_text` (1,000 sequential calls each, p50 and p99), against the same round trip
// of a synchronous command that does nothing (`b_nothing`, answered on the main thread), in the same page.
// The round trip is the time between two arrivals of the same command at the core while the page awaits each
// answer before its next call (the page's own clock is too coarse for it).
#include "BenchShell.h"
#include "data_scope/DataScope.h"
#include "lib/RunApp.h"
#include "lib/ShellGlue.h"
#include "lib/States.h"
#include "lib/TestBridge.h"
#include "platform/GtkShell.h"
#include "reading/Commands.h"
#include "shell/ShellTestSupport.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"
#include "workbench/Commands.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <map>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

char const* const ROUND_TRIP_SCRIPT = R"JS(
const q = window.__QUILL__;
(async () => {
  const bookId = await q.invoke('b_book');
  for (let i = 0; i < 1000; i++)
    await q.invoke('b_nothing');
  for (let i = 0; i < 1000; i++)
    await q.invoke('note_save', { id: null, rev: null, title: 'note ' + i, body: 'body of note ' + i });
  for (let i = 0; i < 1000; i++)
    await q.invoke('reading_chapter_text', { bookId, idx: i % 3 });
  await q.invoke('b_report', { value: {} });
})();
)JS";

std::string three_chapter_book()
{
    std::string text;
    for (int chapter = 1; chapter <= 3; ++chapter) {
        text += "第" + std::to_string(chapter) + "章 开端\n";
        for (int line = 0; line < 200; ++line)
            text += "这是一段用来计时的正文，长短和一本普通小说的段落差不多。\n";
    }
    return text;
}

void BM_AsyncRoundTripThroughShell(benchmark::State& state)
{
    VirtualDisplay display;
    if (!display.ready()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    ScopedHome home;
    TempDir dir;
    set_active_account_id("bench");
    auto handle = std::make_shared<DbHandle>((dir / "quillstrand.db").string());
    if (!migrate_db(*handle, {})) {
        state.SkipWithError("the database did not migrate");
        return;
    }
    App app;
    register_managed_states(app, {});
    app.state<MailState>()->set_db(handle);
    CommandRegistry registry;
    register_workbench_commands(registry);
    register_reading_commands(registry);
    write_text(dir / "book.txt", three_chapter_book());
    auto imported = TestBridge(app, registry).call("reading_import", { { "path", (dir / "book.txt").string() } });
    if (!imported) {
        state.SkipWithError(imported.error().c_str());
        return;
    }
    std::string book_id = (*imported)["id"].get<std::string>();
    registry.add_sync("b_book", {}, [&]() -> Result<std::string> { return book_id; });
    registry.add_sync("b_nothing", {}, []() -> Result<void> { return {}; });
    bool reported = false;
    registry.add_sync("b_report", { "value" }, [&](Json) -> Result<void> {
        reported = true;
        return {};
    });

    Platform::MemoryAssets pages;
    auto shell = Bench::open_round_trip_shell(app, registry, pages, ROUND_TRIP_SCRIPT);
    if (!shell) {
        state.SkipWithError(shell.error().c_str());
        return;
    }
    // Every call is noted as it reaches the core (on the main thread), then routed as the application routes it.
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals;
    (*shell)->set_bridge_handler(
        [&](Platform::CallOrigin const& origin, std::string name, std::string arguments, Platform::BridgeReply reply) {
            arrivals[name].push_back(std::chrono::steady_clock::now());
            route_invocation(app, registry, {}, origin, std::move(name), std::move(arguments), std::move(reply));
        });
    for (auto _ : state) {
        Platform::WindowDefinition window;
        window.label = "bench";
        window.url = "b/round-trip.html";
        (void)(*shell)->create_window(window);
        if (!(*shell)->run_until([&] { return reported; }, 300s)) {
            state.SkipWithError("the page did not finish");
            return;
        }
    }
    auto percentiles = [&](std::string const& name, std::string const& label) {
        auto const& times = arrivals[name];
        std::vector<double> intervals;
        for (std::size_t i = 1; i < times.size(); ++i)
            intervals.push_back(std::chrono::duration<double, std::micro>(times[i] - times[i - 1]).count());
        std::sort(intervals.begin(), intervals.end());
        if (intervals.empty())
            return;
        state.counters[label + "_p50_us"] = intervals[intervals.size() / 2];
        state.counters[label + "_p99_us"] = intervals[intervals.size() * 99 / 100];
    };
    percentiles("b_nothing", "sync_reference");
    percentiles("note_save", "note_save");
    percentiles("reading_chapter_text", "chapter_text");
}
BENCHMARK(BM_AsyncRoundTripThroughShell)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
