// What the ComfyUI client adds to the five requests of one generation: image_generate_now's work (the checks, the
// graph, the five requests on a client built for each, the confined write that never replaces) against a fake
// ComfyUI that has the picture ready at the first poll and serves a 4 MB PNG, and against the same five requests
// sent by a bare libcurl loop followed by a plain write and fsync of the bytes. Target: within 1.2×.
#include "comfy/Commands.h"
#include "net/Peers.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

using namespace Quill;

namespace {

struct Server {
    Server()
        : fake("tests/comfy/fake_comfy.py", {}, "")
    {
        std::filesystem::create_directories(dir.path() / "settings");
        Testing::write_text(dir.path() / "settings" / "comfy.json", fmt::format(R"({{"port": {}}})", fake.port()));
        Net::HttpRequest request(Net::BodyLimit { 64 << 20 });
        request.method = "POST";
        request.url = fake.url("/__config");
        request.body = R"({"png_size": 4194304})";
        auto client = Net::HttpClient::build({ .user_agent = "bench", .proxy = Net::ProxyMode::None });
        (void)client->send(request);
    }
    Testing::TempDir dir;
    Testing::ScriptedServer fake;
};

Server& server()
{
    static Server instance;
    return instance;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* into)
{
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

std::string curl_send(CURL* curl, std::string const& url, std::string const* body)
{
    std::string received;
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_slist* headers = nullptr;
    if (body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    return received;
}

} // namespace

static void BM_ImageGenerateNow(benchmark::State& state)
{
    auto& shared = server();
    auto const folder = shared.dir.path() / "workflows";
    ImageInput input;
    input.prompt = "白色保温杯，木桌，侧光";
    input.product = "保温杯";
    input.shot = "主图";
    ComfyOptions const options { .settings_folder = shared.dir.path() / "settings",
        .wait = std::chrono::milliseconds(180'000),
        .poll_interval = std::chrono::milliseconds(600),
        .name_taken = ComfyNameTaken::KeepBoth };
    for (auto _ : state) {
        auto request = image_request_from_input(input);
        auto generated = comfy_generate(*request, folder, options);
        if (!generated) {
            state.SkipWithError(generated.error().c_str());
            break;
        }
        state.PauseTiming();
        std::filesystem::remove(generated->path);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImageGenerateNow)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_ImageGenerateNowReference(benchmark::State& state)
{
    auto& shared = server();
    auto const base = shared.fake.url("");
    auto const target = shared.dir.path() / "reference.png";
    auto const body = json_compact(Json { { "client_id", "zvk-quillstrand" },
        { "prompt",
            build_comfy_graph("白色保温杯，木桌，侧光", DEFAULT_NEGATIVE_PROMPT, "base.safetensors", "zvk", 7, 1, 1024,
                1024, 20) } });
    for (auto _ : state) {
        CURL* curl = curl_easy_init();
        curl_send(curl, base + "/system_stats", nullptr);
        curl_send(curl, base + "/object_info/CheckpointLoaderSimple", nullptr);
        auto const submitted = curl_send(curl, base + "/prompt", &body);
        auto const id_start = submitted.find("\"prompt_id\": \"") + 14;
        auto const id = submitted.substr(id_start, submitted.find('"', id_start) - id_start);
        curl_send(curl, base + "/history/" + id, nullptr);
        auto const picture = curl_send(curl,
            base + "/view?filename=zvk_" + id + ".png&subfolder=%E5%95%86%E5%93%81+%E5%9B%BE&type=output", nullptr);
        curl_easy_cleanup(curl);
        int const file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file < 0 || ::write(file, picture.data(), picture.size()) != static_cast<ssize_t>(picture.size())
            || ::fsync(file) != 0)
            state.SkipWithError("write failed");
        ::close(file);
        if (picture.size() < 4'000'000)
            state.SkipWithError("the picture did not arrive");
    }
}
BENCHMARK(BM_ImageGenerateNowReference)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
