#pragma once

#include "common/Result.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"
#include "platform/Shell.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Quill {

// Files that arrive from outside the library's own commands: a download a page hands over (an address, or the
// bytes inline), an address the user pastes, and a download a web view carries out by itself. Each file is written
// into the incoming cache folder, named and checked there, and stored through `import_into`; the interface hears
// of the outcome through "asset://landed", "asset://download-skipped" or "asset://download-failed".

// What a download source hands over.
struct IncomingRequest {
    // Fetch this http or https address; `name` is the file name the page suggested (may be empty).
    struct Url {
        std::string url;
        std::string name;
        // Handed over by an outside page: every hop of the fetch, redirects included, must reach a public host
        // (resolved once, verified, pinned). Default: off, for addresses the user gave and pages of local hosts.
        bool public_hosts_only { false };
    };
    // The file's bytes as base64 (URL-safe without padding, or standard without padding) and the media type the
    // page reported (may be empty).
    struct Data {
        std::string data;
        std::string mime;
        std::string name;
    };
    // The page could not hand the file over; the message is shown as it is.
    struct Fail {
        std::string message;
    };
    std::variant<Url, Data, Fail> form;
    // Held until the download has ended, however it ends: how a source counts the downloads it has running.
    std::shared_ptr<void const> running {};
};

inline constexpr std::uint64_t INCOMING_URL_LIMIT = 536'870'912;
inline constexpr std::uint64_t INCOMING_DATA_LIMIT = 3'145'728;
inline constexpr std::size_t INCOMING_SNIFF_BYTES = 4'096;
inline constexpr std::chrono::milliseconds INCOMING_PROGRESS_INTERVAL { 150 };
inline constexpr std::uint32_t INCOMING_THUMB_SIZE = 320;

using IncomingLanding = std::function<bool(App& app, std::filesystem::path const& path, std::string const& title,
    std::string const& origin, std::string const& progress_key)>;

// What a download runs with besides the application.
struct IncomingEnv {
    // The monotonic clock of the progress throttle. Default: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Stores the received file. Default: `land_incoming_asset`.
    IncomingLanding land;
};

// Starts `receive_incoming_download` in the blocking pool and returns at once; the outcome comes as events.
void start_incoming_download(App& app, IncomingRequest request);

// One download from the request to its event, on the calling thread.
void receive_incoming_download(App& app, IncomingRequest const& request, IncomingEnv const& env = {});

// Stores a file of the incoming cache folder in the library, emits the event and hands the landing card to the
// progress overlay under `progress_key`; whether the overlay showed the card. Refused in the guest scope.
bool land_incoming_asset(App& app, std::filesystem::path const& path, std::string const& title,
    std::string const& origin, std::string const& progress_key);

// A download a web view carries out itself. In the guest scope, or without a cache folder, it is refused with
// "asset://download-failed". Otherwise the destination is reserved in the cache folder (created empty, so no other
// download takes the name), a progress overlay opens, and the acceptance's `finished` lands what the engine wrote.
std::optional<Platform::WebDownloadAcceptance> land_webview_download(
    App& app, Platform::WebDownloadRequest const& request);
// The download hook the creators of embedded views and site windows attach to their views.
std::optional<Platform::WebDownloadAcceptance> embed_on_download(App& app, Platform::WebDownloadRequest const& request);

// Emits "asset://download-failed" with the message as a JSON string.
void emit_download_failed(App& app, std::string_view message);

// Start-up: every file a crash left in the incoming cache folder (a download cut short, a landing that never
// finished) goes; only those older than this process, so a download already running keeps its file. Nothing there
// was ever announced as landed. Run after the import recovery, which may give a landing's file back to the folder.
// Logs "[assets] 清掉了下载缓存里 {n} 个中断留下的文件".
void sweep_incoming_leftovers(std::filesystem::path const& folder);

// "asset-incoming" in the application's cache folder, created when missing.
Result<std::filesystem::path> incoming_cache_dir(App& app);
// Deletes a file, ignoring any failure.
void incoming_discard(std::filesystem::path const& path);

// `asset_fetch_url`.
void register_incoming_commands(CommandRegistry& registry);

} // namespace Quill
