#pragma once

#include "feed/FeedDiscover.h"
#include "feed/FeedSync.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "workflow/Draft.h"
#include "workflow/Drafting.h"
#include "workflow/Engine.h"
#include "workflow/SaveInput.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

class AsrEngine;

// The assistant's tools over the user's other data (mail, feeds, the learning centre, the asset library and the
// workflows) and its voice input. Kept beside the turn engine, like the workbench tools: the engine must not depend
// on those modules.

struct DataToolOptions {
    // feed_subscribe's page fetch. Default: the feed module's discovery options.
    FeedDiscoveryOptions discovery {};
    // feed_subscribe's first synchronisation. Default: the feed module's sync options.
    FeedSyncOptions sync {};
    // create_flow's model calls. Default: the AI module's clients.
    DraftOptions draft {};
    // run_flow: where the file steps work (default: workflows_dir), the wait between tries (default: sleep_ms), the
    // clock of the run (default: now_ms) and the picture maker of image steps (default: none, those steps fail).
    std::function<std::optional<std::filesystem::path>()> flow_folder {};
    PauseFunction pause {};
    std::function<std::int64_t()> clock {};
    ImageGenerator generate_image {};
    // agent_voice_transcribe: the recogniser (default: the helper process beside the executable) and the folder whose
    // "resources" (then itself) holds the speech model (default: the application's resource folder).
    std::shared_ptr<AsrEngine const> asr_engine {};
    std::optional<std::filesystem::path> asr_resource_folder {};
    // Runs first inside the voice command's blocking job, once its work folder exists. Default: nothing. Tests make
    // it end abnormally.
    std::function<void()> task_probe {};
};

// mail_overview, mail_read, feed_overview, feed_read, feed_subscribe, learn_overview, learn_notes, learn_read and
// asset_list.
void register_data_agent_tools(DataToolOptions const& options = {});
// list_flows, create_flow, set_flow_trigger and run_flow.
void register_flow_agent_tools(DataToolOptions const& options = {});
// agent_voice_transcribe.
void register_voice_command(CommandRegistry& registry, DataToolOptions const& options = {});

// Both tool groups and the voice command.
Feature agent_data_feature(DataToolOptions options = {});

// --- Built-in feed presets ------------------------------------------------------------------------------------

// The outlets' feed hosts (scheme and host, no trailing slash). One process-wide record with the real hosts as
// defaults; tests point it at a loopback server.
struct FeedPresetHosts {
    std::string cnbc { "https://www.cnbc.com" };
    std::string bloomberg { "https://feeds.bloomberg.com" };
    std::string wsj { "https://feeds.a.dj.com" };
    std::string ft { "https://www.ft.com" };
    std::string bbc { "https://feeds.bbci.co.uk" };
    std::string nikkei { "https://asia.nikkei.com" };
    std::string marketwatch { "https://www.marketwatch.com" };
    std::string scmp { "https://www.scmp.com" };
    std::string wallstreetcn { "https://wallstreetcn.com" };
};
FeedPresetHosts feed_preset_hosts();
void set_feed_preset_hosts(FeedPresetHosts hosts);

struct FeedPreset {
    std::string_view key;
    std::string_view name;
    std::string url;
    std::string_view lang;
    std::string_view note;
    std::vector<std::string_view> aliases;
};

inline constexpr std::size_t FEED_PRESET_COUNT = 11;
inline constexpr std::string_view FEED_PRESET_TESTED = "2026-11-07";

// The eleven presets in their fixed order, with the current hosts.
std::vector<FeedPreset> feed_presets();
// The preset a text names (trimmed and lower-cased in full Unicode): an equal key, then an equal alias, then the
// first display name containing it, then the first key containing it. None for a blank text or no hit.
std::optional<FeedPreset> find_feed_preset(std::string_view text);

// --- create_flow's workflow -----------------------------------------------------------------------------------

// The workflow create_flow saves from a draft: steps in draft order at x = index, y = 0, risk raised to the kind's
// minimum (4 for a blank kind), retries clamped to 0..5; an edge into every next step that takes input; the trigger
// and cron from the draft's trigger or schedule; the goal as prompt.
SaveInput flow_input_from_draft(FlowDraft const& draft, std::string_view goal);

// --- Voice input ----------------------------------------------------------------------------------------------

// The extension of an upload of this media type: "wav", "mp3" or "m4a" (substring tests, case-sensitive).
std::string_view voice_extension(std::string_view mime);

} // namespace Quill
