/*
 * Opens the sites of a list one after another in application windows, notes the address each
 * window shows after a wait, and writes the outcome as JSON. site_probe_run drives this: for a
 * site it posts the window's creation to the main thread, sleeps, then posts a second task that
 * reads the address, found again by the window's label. It blocks on a future for these answers,
 * so it has to run off the main thread, which would otherwise wait for itself.
 */
#include "site_probe/SiteProbe.h"

#include "common/Files.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/Url.h"

#include <cstdio>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace Quill {

namespace fs = std::filesystem;

void to_json(Json& json, SiteProbeResult const& result)
{
    json = Json::object();
    json["label"] = result.label;
    json["target"] = result.target;
    json["store"] = result.store;
    json["windowCreated"] = result.window_created;
    json["finalUrl"] = result.final_url;
    json["navigatedAway"] = result.navigated_away;
    json["error"] = result.error;
}

namespace {

// A probe list is small; anything larger is no list of ours.
constexpr std::uint64_t SITE_LIST_MAX_BYTES = 16 * 1024 * 1024;
constexpr double PROBE_WIDTH = 1280;
constexpr double PROBE_HEIGHT = 860;

std::optional<SiteSpec> site_from_json(Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    SiteSpec site;
    // The table ties a JSON key to the member it fills. A missing or non-text value rejects the
    // entry, while an empty text is accepted here.
    for (auto [key, slot] : { std::pair { "label", &site.label }, { "url", &site.url }, { "store", &site.store } }) {
        auto found = value.find(key);
        if (found == value.end() || !found->is_string())
            return std::nullopt;
        *slot = found->get<std::string>();
    }
    return site;
}

// The main thread's answer to one probe-window task; none when the task was dropped unrun.
std::optional<Result<void>> create_on_main(App& app, SiteSpec const& site)
{
    auto* shell = app.shell();
    if (!shell)
        return std::nullopt;
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto future = promise->get_future();
    if (!shell->post([promise, &app, site] { promise->set_value(site_probe_window_create(app, site)); }))
        return std::nullopt;
    try {
        return future.get();
    } catch (std::future_error const&) {
        return std::nullopt;
    }
}

// The window's address, read on the main thread; "" when it is gone or unreadable.
std::string final_url_of(App& app, std::string const& label)
{
    auto* shell = app.shell();
    if (!shell)
        return {};
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    bool posted = shell->post([promise, shell, label] {
        std::string url;
        if (shell->has_window(label)) {
            if (auto current = shell->current_url(label))
                url = std::move(*current);
        }
        promise->set_value(std::move(url));
    });
    if (!posted)
        return {};
    try {
        return future.get();
    } catch (std::future_error const&) {
        return {};
    }
}

} // namespace

std::vector<SiteSpec> parse_site_list(std::string_view text)
{
    auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_array())
        return {};
    std::vector<SiteSpec> sites;
    for (auto const& each : *parsed) {
        // All or nothing: if the second of three entries lacks its store, the first is dropped
        // with it.
        auto site = site_from_json(each);
        if (!site)
            return {};
        sites.push_back(std::move(*site));
    }
    return sites;
}

std::string site_probe_report_script(std::string_view label)
{
    // Encoding the label as JSON yields a quoted literal with inner quotes and backslashes
    // escaped, so a label containing a quote cannot end the string early.
    auto literal = json_compact(Json(std::string(label)));
    // Doubled braces come out as single ones; the one bare pair takes the label literal. The page
    // flag is set before the navigation, so whichever timer fires first makes the later ones
    // return at once.
    return fmt::format(R"JS((() => {{
  const L = {};
  const host = location.hostname;
  if (host === '127.0.0.1' || host === 'localhost') return;
  if (window.__quillProbeReported) return;
  const report = () => {{
    try {{
      if (window.__quillProbeReported) return;
      const len = document.body ? (document.body.innerText || '').length : 0;
      window.__quillProbeReported = true;
      const e = encodeURIComponent;
      location.href = 'http://127.0.0.1:8791/r?label=' + e(L) + '&url=' + e(location.href) + '&title=' +
        e(document.title || '') + '&len=' + len + '&cookie=' + (document.cookie || '').length;
    }} catch (_) {{}}
  }};
  if (document.readyState === 'complete') setTimeout(report, 1200);
  else window.addEventListener('load', () => setTimeout(report, 1200), {{ once: true }});
  document.addEventListener('DOMContentLoaded', () => setTimeout(report, 2500), {{ once: true }});
  setTimeout(report, 9000);
}})();
)JS",
        literal);
}

Result<void> site_probe_window_create(App& app, SiteSpec const& site)
{
    auto* shell = app.shell();
    if (!shell)
        return fail("the application has no desktop shell");
    auto url = Url::parse(site.url);
    if (!url)
        return fail(fmt::format("URL 无效: {}", url.error()));
    Platform::WindowDefinition definition;
    definition.label = site.label;
    definition.title = site.label;
    definition.url = site.url;
    definition.width = PROBE_WIDTH;
    definition.height = PROBE_HEIGHT;
    definition.data_store = site.store == "a" ? PROBE_STORE_A : PROBE_STORE_B;
    definition.user_script = site_probe_report_script(site.label);
    return shell->create_window(definition);
}

Result<fs::path> site_probe_dir()
{
    if (auto dir = env_text("QUILLSTRAND_PROBE_DIR"))
        return fs::path(*dir);
    return private_runtime_dir();
}

void site_probe_run(App& app, std::string const& sites_path, SiteProbeOptions const& options)
{
    std::vector<SiteSpec> sites;
    auto text = read_file_bytes(sites_path, SITE_LIST_MAX_BYTES);
    // Turning ill-formed text into a failure sends it down the path of an unreadable file: a
    // message, an empty list, and still a report.
    if (text && !is_valid_utf8(*text))
        text = fail(std::string("stream did not contain valid UTF-8"));
    if (!text)
        std::fprintf(stderr, "[site-probe] 读取站点清单失败: %s\n", text.error().c_str());
    else
        sites = parse_site_list(*text);

    std::vector<SiteProbeResult> results;
    for (auto const& site : sites) {
        SiteProbeResult result;
        result.label = site.label;
        result.target = site.url;
        result.store = site.store;
        auto reply = create_on_main(app, site);
        // The reply has three states. A failure inside it is recorded with its text and skips the
        // wait. No reply at all goes through the wait and ends with window_created false and no
        // error; a success goes the same way with window_created true.
        if (reply && !*reply) {
            std::fprintf(stderr, "[site-probe] %s 建窗失败: %s\n", site.label.c_str(), reply->error().c_str());
            result.error = reply->error();
            results.push_back(std::move(result));
            continue;
        }
        // Holds only this thread, so the main thread can go on loading the page. The waits add up:
        // three created windows at 12 seconds take at least 36.
        std::this_thread::sleep_for(options.wait);
        result.window_created = reply.has_value();
        result.final_url = final_url_of(app, site.label);
        // Compares exact text, so a mere trailing slash counts as a change, as does the report
        // script's own navigation.
        result.navigated_away = !result.final_url.empty() && result.final_url != result.target;
        results.push_back(std::move(result));
    }

    if (auto dir = site_probe_dir()) {
        std::error_code error;
        // An empty path means the working folder, where there is nothing to create; the file name
        // alone then forms the path.
        if (!dir->empty())
            fs::create_directories(*dir, error);
        if (!error) {
            auto path = *dir / SITE_PROBE_FILE;
            (void)write_file_atomic(path, json_pretty(Json(results)));
            std::fprintf(stdout, "[site-probe] 结果写入 %s\n", path.c_str());
            std::fflush(stdout);
        }
    }
    // Reached also after an unreadable list or a folder that could not be made, with status 0 in
    // those cases too.
    if (auto* shell = app.shell())
        shell->request_exit(0);
}

Feature site_probe_feature(SiteProbeOptions options)
{
    // The options are captured by value because the callback runs after this function has
    // returned.
    return {
        .name = "site-probe",
        .site_probe = [options](App& app, std::string sites) { site_probe_run(app, sites, options); },
    };
}

} // namespace Quill
