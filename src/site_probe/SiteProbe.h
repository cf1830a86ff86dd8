#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "lib/App.h"
#include "lib/Feature.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// One site of the probe list: the probe window's label (and title), its address, and its website data store ("a"
// chooses the store 11111111-…, anything else 22222222-…).
struct SiteSpec {
    std::string label;
    std::string url;
    std::string store;
    bool operator==(SiteSpec const&) const = default;
};

// Where one probe window ended up.
struct SiteProbeResult {
    std::string label;
    std::string target;
    std::string store;
    bool window_created { false };
    // The window's address after the wait; "" when the window was not created or not found again.
    std::string final_url;
    bool navigated_away { false };
    std::optional<std::string> error;
};
// Keys in this order: label, target, store, windowCreated, finalUrl, navigatedAway, error.
void to_json(Json& json, SiteProbeResult const& result);

inline constexpr char const* PROBE_STORE_A = "11111111-1111-1111-1111-111111111111";
inline constexpr char const* PROBE_STORE_B = "22222222-2222-2222-2222-222222222222";
inline constexpr char const* SITE_PROBE_FILE = "site-probe.json";

// The site list: a JSON array of objects each with the text keys label, url and store (others ignored). Anything
// else (bad JSON, a missing, repeated or non-text key) is an empty list.
std::vector<SiteSpec> parse_site_list(std::string_view text);

// The script each probe window runs in its top frame: once per page, 1200 ms after load, 2500 ms after
// DOMContentLoaded or 9000 ms after it started (the first wins), it navigates to the collector at
// http://127.0.0.1:8791/r with the label, address, title, body text length and cookie length. Pages on 127.0.0.1
// and localhost do not report.
std::string site_probe_report_script(std::string_view label);

// The probe window of one site (main thread): 1280 × 860, its data store and the report script. The error is
// "URL 无效: {}" or the shell's text.
Result<void> site_probe_window_create(App& app, SiteSpec const& site);

// QUILLSTRAND_PROBE_DIR as given (empty: the working folder); else the per-user private runtime folder.
Result<std::filesystem::path> site_probe_dir();

struct SiteProbeOptions {
    // How long each created window is given before its address is read. Default: 12 s.
    std::chrono::milliseconds wait { std::chrono::seconds(12) };
};

// The probe thread: opens the sites of the list file one after the other, records where each window ended up,
// writes site-probe.json, prints where, and ends the application with status 0.
void site_probe_run(App& app, std::string const& sites_path, SiteProbeOptions const& options = {});

Feature site_probe_feature(SiteProbeOptions options = {});

} // namespace Quill
