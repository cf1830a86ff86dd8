// The learning lists against their bare SQL on the same connection, in the same run: the materials of a topic with
// 500 materials and 20 notes each, and the topics over 10,000 materials. "store" runs the store function (rows mapped,
// display titles made); "command" runs the command through the dispatcher (gate, blocking pool, JSON). Each reports
// the reference's figure and the ratio. The outline of 500 nodes reports its own time and the ratio against the
// SELECT of its nodes.
#include "BenchClock.h"
#include "BenchWorkspace.h"
#include "common/System.h"
#include "data_scope/DataScope.h"
#include "learn/Commands.h"
#include "learn/MaterialStore.h"
#include "learn/NoteStore.h"
#include "learn/TopicStore.h"
#include "lib/TestBridge.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using namespace Quill;

namespace {

using Bench::Clock;
using Bench::seconds_since;

constexpr std::int64_t LIST_TOPIC = 1;
constexpr std::int64_t OUTLINE_TOPIC = 2;

struct Workspace : Bench::CommandWorkspace {
    Workspace()
        : CommandWorkspace([](CommandRegistry& registry) { register_learn_commands(registry); })
    {
        auto connection = this->connection();
        (void)connection.execute_batch("BEGIN");
        // 10,000 materials over the eight topics; topic 1 holds 500 of them, each with 20 notes.
        for (int i = 0; i < 10'000; ++i) {
            std::int64_t topic = i < 500 ? LIST_TOPIC : 2 + i % 7;
            auto saved = save_learn_material(connection, std::nullopt, std::nullopt, topic, i % 3 ? "" : "第几课",
                "video", fmt::format("https://example.com/course/{}/lesson-{}.mp4?t=1", i / 10, i), 1'000 + i);
            if (i % 4 == 0)
                (void)set_learn_material_status(connection, saved->id, i % 8 ? "done" : "doing", 2'000 + i);
            if (i < 500) {
                (void)save_material_transcript(connection, saved->id, std::string(200, 'x'), 3'000 + i);
                for (int n = 0; n < 20; ++n)
                    (void)save_learn_note(connection, std::nullopt, std::nullopt, LIST_TOPIC, saved->id, "note",
                        std::nullopt, "", fmt::format("第 {} 条笔记\n正文", n), 4'000);
            }
        }
        // A tree of 500 nodes: 50 roots with nine descendants in a chain each.
        std::optional<std::int64_t> parent;
        for (int i = 0; i < 500; ++i) {
            if (i % 10 == 0)
                parent.reset();
            auto saved = save_learn_note(connection, std::nullopt, std::nullopt, OUTLINE_TOPIC, std::nullopt, "node",
                parent, fmt::format("节点 {}", i), "## 要点\n- 第一条说明文字比较长一些\n- 第二条", 5'000);
            parent = saved->id;
        }
        (void)connection.execute_batch("COMMIT");
    }
};

Workspace& workspace()
{
    static Workspace instance;
    return instance;
}

constexpr char const* MATERIALS_SQL
    = "SELECT m.id, m.uid, m.topic_id, m.title, m.kind, m.source, m.status, m.progress_sec, m.duration_sec, "
      "length(m.transcript), m.updated_at, m.rev, "
      "(SELECT COUNT(*) FROM learn_note n WHERE n.material_id = m.id AND n.kind = 'note' AND n.deleted_at IS NULL) "
      "FROM learn_material m WHERE m.topic_id = ?1 AND m.deleted_at IS NULL "
      "ORDER BY CASE m.status WHEN 'doing' THEN 0 WHEN 'new' THEN 1 ELSE 2 END, m.updated_at DESC LIMIT ?2";

constexpr char const* TOPICS_SQL
    = "SELECT t.id, t.uid, t.name, t.glyph, t.summary, t.sort_order, t.updated_at, t.rev, "
      "(SELECT COUNT(*) FROM learn_material m WHERE m.topic_id = t.id AND m.deleted_at IS NULL), "
      "(SELECT COUNT(*) FROM learn_note n WHERE n.topic_id = t.id AND n.kind = 'note' AND n.material_id IS NULL "
      "AND n.deleted_at IS NULL), "
      "(SELECT COUNT(*) FROM learn_material m WHERE m.topic_id = t.id AND m.status = 'done' "
      "AND m.deleted_at IS NULL) "
      "FROM learn_topic t WHERE t.deleted_at IS NULL ORDER BY t.sort_order, t.id";

constexpr char const* NODES_SQL = "SELECT id, uid, topic_id, material_id, kind, parent_id, title, body, sort_order, "
                                  "updated_at, rev FROM learn_note WHERE topic_id = ?1 AND kind = ?2 AND deleted_at "
                                  "IS NULL ORDER BY sort_order, updated_at DESC LIMIT ?3";

// Runs `sql` to its end reading every column as its own type: the least any list of these rows does.
std::size_t bare_rows(Connection const& connection, char const* sql, std::initializer_list<std::int64_t> ints,
    std::optional<std::string_view> text = {})
{
    auto statement = *connection.prepare(sql);
    int index = 0;
    for (auto value : ints) {
        (void)statement.bind(++index, value);
        if (index == 1 && text)
            (void)statement.bind(++index, *text);
    }
    std::size_t rows = 0;
    while (*statement.step()) {
        for (int column = 0; column < statement.column_count(); ++column) {
            if (statement.column_type(column) == SQLITE_TEXT)
                benchmark::DoNotOptimize(statement.column_text(column));
            else
                benchmark::DoNotOptimize(statement.column_optional_int64(column));
        }
        ++rows;
    }
    return rows;
}

// Times `ours` and `reference` in turn, iteration by iteration, and reports the reference and the ratio.
template<typename Ours, typename Reference>
void compare(benchmark::State& state, Ours ours, Reference reference)
{
    double ours_seconds = 0, reference_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!ours()) {
            state.SkipWithError("the learning call failed");
            return;
        }
        auto took = seconds_since(start);
        ours_seconds += took;
        state.SetIterationTime(took);
        start = Clock::now();
        benchmark::DoNotOptimize(reference());
        reference_seconds += seconds_since(start);
    }
    state.counters["reference_ms"] = reference_seconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours_seconds / reference_seconds;
}

} // namespace

static void BM_MaterialsStoreVersusSelect(benchmark::State& state)
{
    auto connection = workspace().connection();
    compare(
        state,
        [&] {
            auto rows = learn_materials_query(connection, LIST_TOPIC);
            benchmark::DoNotOptimize(rows);
            return rows && rows->size() == 500;
        },
        [&] {
            return bare_rows(connection, MATERIALS_SQL, { LIST_TOPIC, MATERIAL_LIST_LIMIT });
        });
}
BENCHMARK(BM_MaterialsStoreVersusSelect)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_MaterialsCommandVersusSelect(benchmark::State& state)
{
    auto& space = workspace();
    compare(
        state,
        [&] {
            auto answer = space.bridge.call("learn_materials", { { "topicId", LIST_TOPIC } });
            return answer && answer->size() == 500;
        },
        [&] {
            auto connection = space.connection();
            return bare_rows(connection, MATERIALS_SQL, { LIST_TOPIC, MATERIAL_LIST_LIMIT });
        });
}
BENCHMARK(BM_MaterialsCommandVersusSelect)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_TopicsStoreVersusSelect(benchmark::State& state)
{
    auto connection = workspace().connection();
    compare(
        state,
        [&] {
            auto rows = learn_topics_query(connection);
            benchmark::DoNotOptimize(rows);
            return rows && rows->size() == 8;
        },
        [&] { return bare_rows(connection, TOPICS_SQL, {}); });
}
BENCHMARK(BM_TopicsStoreVersusSelect)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_TopicsCommandVersusSelect(benchmark::State& state)
{
    auto& space = workspace();
    compare(
        state,
        [&] {
            auto answer = space.bridge.call("learn_topics", Json::object());
            return answer && answer->size() == 8;
        },
        [&] {
            auto connection = space.connection();
            return bare_rows(connection, TOPICS_SQL, {});
        });
}
BENCHMARK(BM_TopicsCommandVersusSelect)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_Outline500NodesVersusSelect(benchmark::State& state)
{
    auto connection = workspace().connection();
    compare(
        state,
        [&] {
            auto text = learn_outline_text(connection, OUTLINE_TOPIC);
            benchmark::DoNotOptimize(text);
            return text && !text->empty();
        },
        [&] {
            return bare_rows(connection, NODES_SQL, { OUTLINE_TOPIC, LEARN_LIST_LIMIT }, "node");
        });
}
BENCHMARK(BM_Outline500NodesVersusSelect)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // As the application's main does: without it every list pays the heap's trim and the page faults of regrowth.
    keep_freed_memory_for_reuse();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
