#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quill {

// What the interface says the user is looking at, and the record the assistant is given of it: the view repeated,
// referenced documents, plans and notes re-read from the database as short summaries, recent actions, and what was
// left out and why.

// Each record reads from a JSON object (unknown keys ignored) or from an array of its fields in the listed order.
struct ResourceRef {
    std::string kind;
    std::string id;
    std::optional<std::int64_t> revision;
};

struct RecentAction {
    std::string kind;
    std::string target;
    std::string at;
};

struct UiViewContext {
    std::string panel_id;
    std::optional<std::string> view_id;
    // An object; kept as sent, written with its keys sorted.
    std::optional<Json> filters;
    std::vector<std::string> visible_card_ids;
    std::vector<ResourceRef> selected_refs;
};

struct ContextRequest {
    std::optional<UiViewContext> active_view;
    std::vector<ResourceRef> selected_refs;
    bool include_visible_summaries { false };
    bool include_recent_actions { false };
    std::vector<ResourceRef> user_pinned_refs;
    std::vector<RecentAction> recent_actions;
    std::string timezone;
};

Result<ResourceRef> read_resource_ref(Json const& value);
Result<RecentAction> read_recent_action(Json const& value);
Result<UiViewContext> read_ui_view_context(Json const& value);
Result<ContextRequest> read_context_request(Json const& value);

struct CapturedResource {
    std::string kind;
    std::string id;
    std::optional<std::int64_t> revision;
    std::optional<std::string> title;
    std::optional<std::string> source;
    std::optional<std::string> observed_at;
};

struct ContextOmission {
    std::string kind;
    std::string reason;
    bool operator==(ContextOmission const&) const = default;
};

inline constexpr std::size_t CONTEXT_MAX_RESOURCES = 12;
inline constexpr std::size_t CONTEXT_MAX_ACTIONS = 8;
// A note's title is its body's excerpt of this many characters.
inline constexpr std::size_t CONTEXT_NOTE_TITLE_CHARS = 60;

struct CapturedContext {
    std::int64_t schema_version { 1 };
    std::string captured_at;
    std::string timezone;
    std::optional<UiViewContext> active_view;
    std::vector<CapturedResource> resources;
    std::vector<RecentAction> recent_actions;
    std::vector<ContextOmission> omissions;
};

// Builds the record; only reads. A reference that cannot be resolved becomes an omission; any other database
// failure is returned and no partial record is.
DbResult<CapturedContext> capture_context(
    Connection const& connection, ContextRequest const& request, std::int64_t now);

void to_json(Json& json, ResourceRef const& ref);
void to_json(Json& json, RecentAction const& action);
void to_json(Json& json, UiViewContext const& view);
void to_json(Json& json, CapturedResource const& resource);
void to_json(Json& json, ContextOmission const& omission);
void to_json(Json& json, CapturedContext const& context);

} // namespace Quill
