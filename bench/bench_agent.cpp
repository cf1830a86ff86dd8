// The assistant's history on a 10,000-message thread (read and turned into the request messages) against the bare
// SELECT of the same rows; and one 4000 × 3000 screenshot made ready to send against gdk-pixbuf's own decode,
// GDK_INTERP_HYPER scale and JPEG save of the same file.
#include "agent/Conversation.h"
#include "agent/Vision.h"
#include "common/Files.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

using namespace Quill;

namespace {

struct Thread {
    Thread()
    {
        handle = std::make_shared<DbHandle>((dir / "bench.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir / "documents";
        (void)migrate_db(*handle, options);
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, true));
        thread_id = create_agent_thread(connection, 1)->id;
        (void)connection.execute_batch("BEGIN");
        for (int i = 0; i < 10'000; i += 4) {
            // A user question, a reply calling one tool, its result, and the closing reply.
            auto call = StoredCall { fmt::format("call_{}", i), "list_dir", R"({"path":"/home/u/Downloads"})" };
            auto calls = stored_calls_json({ call });
            (void)connection.execute("INSERT INTO agent_message (thread_id, role, content, created_at) VALUES (?1, "
                                     "'user', ?2, ?3)",
                thread_id, fmt::format("第 {} 个问题：下载文件夹里有什么新文件？", i), std::int64_t(i));
            (void)connection.execute("INSERT INTO agent_message (thread_id, role, content, calls, reasoning, "
                                     "created_at) VALUES (?1, 'assistant', '', ?2, ?3, ?4)",
                thread_id, *calls, "先列出下载文件夹。", std::int64_t(i + 1));
            (void)connection.execute(
                "INSERT INTO agent_message (thread_id, role, content, call_id, tool_name, "
                "tool_args, tool_status, created_at) VALUES (?1, 'tool', ?2, ?3, ?4, ?5, 'ok', ?6)",
                thread_id, std::string(300, 'r'), call.id, call.name, call.arguments, std::int64_t(i + 2));
            (void)connection.execute("INSERT INTO agent_message (thread_id, role, content, created_at) VALUES (?1, "
                                     "'assistant', ?2, ?3)",
                thread_id, fmt::format("下载文件夹里有 {} 个新文件，最新的是报告.pdf。", i), std::int64_t(i + 3));
        }
        (void)connection.execute_batch("COMMIT");
    }
    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
    std::int64_t thread_id { 0 };
};

Thread& thread()
{
    static Thread instance;
    return instance;
}

struct Screenshot {
    Screenshot()
    {
        Image image { 4000, 3000, 3, {} };
        image.pixels.resize(std::size_t(4000) * 3000 * 3);
        // Bands and gradients, so the encoders have real work.
        for (std::uint32_t y = 0; y < 3000; ++y) {
            for (std::uint32_t x = 0; x < 4000; ++x) {
                auto* pixel = &image.pixels[(std::size_t(y) * 4000 + x) * 3];
                pixel[0] = static_cast<std::uint8_t>(x / 16);
                pixel[1] = static_cast<std::uint8_t>((y / 40) % 2 ? 230 : 40);
                pixel[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
            }
        }
        path = (dir / "screen.png").string();
        (void)write_file_atomic(path, *encode_png(image));
    }
    Testing::TempDir dir;
    std::string path;
};

Screenshot& screenshot()
{
    static Screenshot instance;
    return instance;
}

} // namespace

static void BM_BareSelect10k(benchmark::State& state)
{
    auto connection = std::move(*open_db(*thread().handle, OPEN_READ_WRITE, true));
    for (auto _ : state) {
        auto statement = *connection.prepare("SELECT id, role, content, calls, call_id, tool_name, tool_args, "
                                             "tool_status, created_at, reasoning, images FROM agent_message WHERE "
                                             "thread_id = ?1 ORDER BY id");
        (void)statement.bind(1, thread().thread_id);
        std::size_t rows = 0;
        while (*statement.step()) {
            for (int column = 0; column < 11; ++column)
                benchmark::DoNotOptimize(sqlite3_column_text(statement.raw(), column));
            ++rows;
        }
        if (rows != 10'000)
            state.SkipWithError("wrong row count");
    }
}
BENCHMARK(BM_BareSelect10k)->Unit(benchmark::kMillisecond);

static void BM_HistoryToWire10k(benchmark::State& state)
{
    auto connection = std::move(*open_db(*thread().handle, OPEN_READ_WRITE, true));
    for (auto _ : state) {
        auto rows = load_agent_history(connection, thread().thread_id);
        if (!rows || rows->size() != 10'000)
            state.SkipWithError("the history did not load");
        auto sent = to_wire_budget(*rows, false);
        benchmark::DoNotOptimize(sent);
    }
}
BENCHMARK(BM_HistoryToWire10k)->Unit(benchmark::kMillisecond);

static void BM_PrepareScreenshot(benchmark::State& state)
{
    auto const& path = screenshot().path;
    for (auto _ : state) {
        auto image = prepare_wire_image(path);
        if (!image || image->media_type != "image/jpeg")
            state.SkipWithError("the screenshot was not prepared");
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_PrepareScreenshot)->Unit(benchmark::kMillisecond);

static void BM_GdkPixbufHyperJpeg(benchmark::State& state)
{
    auto const& path = screenshot().path;
    for (auto _ : state) {
        GdkPixbuf* source = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, 1568, 1176, GDK_INTERP_HYPER);
        gchar* buffer = nullptr;
        gsize size = 0;
        gdk_pixbuf_save_to_buffer(scaled, &buffer, &size, "jpeg", nullptr, "quality", "85", nullptr);
        benchmark::DoNotOptimize(size);
        g_free(buffer);
        g_object_unref(scaled);
        g_object_unref(source);
    }
}
BENCHMARK(BM_GdkPixbufHyperJpeg)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
