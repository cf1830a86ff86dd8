// Sites against references in the same run: finding, reading and ranking the icon declarations of a 512 KiB page
// against gumbo's full parse of the same bytes, and sites_load of 1,000 sites against parse_json_strict of the
// same text.
#include "BenchClock.h"
#include "common/Files.h"
#include "common/Json.h"
#include "platform/Paths.h"
#include "sites/IconScan.h"
#include "sites/SiteIcons.h"
#include "sites/SiteStore.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fmt/format.h>
#include <gumbo.h>

using namespace Quill;

namespace {

using Bench::Clock;
using Bench::seconds_since;

// Real documentation HTML (gcc's release notes) repeated to the page limit, icon declarations in its head.
std::string const& page()
{
    static std::string const text = [] {
        auto document = Testing::read_text("/usr/share/doc/gcc-12-base/NEWS.html");
        std::string html = R"(<!DOCTYPE html><html><head><title>bench</title>
<link rel="icon" type="image/svg+xml" href="/favicon.svg"><link rel="icon" sizes="32x32" href="/favicon-32.png">
<link rel="apple-touch-icon" href="/apple-touch-icon.png"><link rel="mask-icon" href="/mask.svg" color="#000">
<link rel="stylesheet" href="/style.css"></head><body>)";
        while (html.size() < SITE_ICON_PAGE_LIMIT)
            html += document;
        html.resize(SITE_ICON_PAGE_LIMIT);
        return html;
    }();
    return text;
}

} // namespace

static void BM_IconScanVersusGumbo(benchmark::State& state)
{
    auto const& html = page();
    auto base = *Url::parse("https://example.com/news.html");
    double ours = 0, reference = 0;
    std::size_t icons = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto ranked = ranked_icon_urls(html, base);
        icons = ranked.size();
        benchmark::DoNotOptimize(ranked);
        ours += seconds_since(start);
        state.SetIterationTime(seconds_since(start));
        start = Clock::now();
        auto* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
        benchmark::DoNotOptimize(output);
        gumbo_destroy_output(&kGumboDefaultOptions, output);
        reference += seconds_since(start);
    }
    state.counters["icons"] = static_cast<double>(icons);
    state.counters["gumbo_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_IconScanVersusGumbo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

static void BM_LoadVersusParse(benchmark::State& state)
{
    Testing::TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    Platform::XdgPathResolver paths;
    SiteStore store;
    for (int index = 0; index < 1000; ++index)
        store.sites.push_back({ fmt::format("site-{}", index), fmt::format("站点 {}", index),
            fmt::format("https://h{}.example/path?q={}", index, index), static_cast<std::uint8_t>(index % 255),
            index });
    if (auto saved = sites_save(paths, store); !saved) {
        state.SkipWithError(saved.error().c_str());
        return;
    }
    auto text = Testing::read_text(*sites_json_path(paths));
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto loaded = sites_load(paths);
        benchmark::DoNotOptimize(loaded);
        ours += seconds_since(start);
        state.SetIterationTime(seconds_since(start));
        if (!loaded || loaded->sites.size() != 1000) {
            state.SkipWithError("the store did not load");
            return;
        }
        start = Clock::now();
        benchmark::DoNotOptimize(parse_json_strict(text));
        reference += seconds_since(start);
    }
    state.counters["parse_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_LoadVersusParse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
