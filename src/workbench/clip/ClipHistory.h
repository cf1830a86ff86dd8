#pragma once

#include "common/Json.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"
#include "platform/Clipboard.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The clipboard card's history: texts the user copied, recorded only while the "clip.enabled" preference is "1",
// kept on this machine only (no sync), newest first.
inline constexpr std::size_t CLIP_MAX_CHARS = 4000;
inline constexpr std::int64_t CLIP_LIST_LIMIT = 20;
inline constexpr std::int64_t CLIP_KEEP = 200;
// How much of the clipboard a poll reads: the 4000 characters kept after white space is tidied come from far less,
// and another program may offer a text of any size, every poll.
inline constexpr std::size_t CLIP_READ_MAX_BYTES = 256 * 1024;

struct ClipItem {
    std::int64_t id { 0 };
    std::string body;
    std::int64_t created_at { 0 };
};

struct ClipStatus {
    bool enabled { false };
    std::vector<ClipItem> items;
};

struct ClipPollResult {
    bool enabled { false };
    std::vector<ClipItem> items;
    bool changed { false };
};

void to_json(Json& json, ClipItem const& item);
void to_json(Json& json, ClipStatus const& status);
void to_json(Json& json, ClipPollResult const& result);

DbResult<bool> clip_enabled_read(Connection const& connection);
DbResult<std::vector<ClipItem>> clip_list_recent(Connection const& connection);
DbResult<ClipStatus> clip_status_read(Connection const& connection);

// Line ends made LF, the whole trimmed of White_Space, trailing white space of each line removed, blank-line runs
// made one, and more than 4000 scalars cut to 4000 and "…". None when nothing is left. Idempotent.
std::optional<std::string> clip_normalize_text(std::string_view text);

// One tick: while recording is on, reads the clipboard once and records its text when it differs from the newest
// entry. `now` is the wall clock in Unix ms; recorded times still rise strictly when it steps back.
DbResult<ClipPollResult> poll_clipboard(Connection const& connection, Platform::Clipboard& clipboard, std::int64_t now);

// The clipboard commands: clip_status, clip_set_enabled, clip_poll, clip_clear and clipboard_copy_text. They take the
// clipboard as a managed state; `register_clip_states` installs the desktop's.
void register_clip_commands(CommandRegistry& registry);
void register_clip_states(App& app);

// The exit hook: a text the user copied from this application stays on the clipboard after it ends, as the desktop's
// clipboard manager takes it over (on X11 the clipboard's content otherwise leaves with its owner).
void keep_clipboard_after_exit(App& app);

} // namespace Quill
