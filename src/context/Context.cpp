#include "context/Context.h"

#include "common/Date.h"
#include "common/JsonOrder.h"
#include "common/Text.h"
#include "common/TextShape.h"
#include "workbench/Records.h"

#include <fmt/format.h>
#include <initializer_list>
#include <string_view>
#include <unordered_set>

namespace Quill {

namespace {

// The fields of one record, taken from an object by name or from an array by position. A missing field is null-free:
// absent fields are nullptr.
class Fields {
public:
    static Result<Fields> of(Json const& value, std::initializer_list<std::string_view> names, std::string_view record)
    {
        Fields fields;
        fields.m_names.assign(names.begin(), names.end());
        fields.m_values.assign(names.size(), nullptr);
        if (value.is_object()) {
            for (std::size_t i = 0; i < fields.m_names.size(); ++i) {
                auto found = value.find(std::string(fields.m_names[i]));
                if (found != value.end())
                    fields.m_values[i] = &*found;
            }
        } else if (value.is_array()) {
            if (value.size() > names.size())
                return fail(fmt::format(
                    "invalid length {}, expected {} with at most {} elements", value.size(), record, names.size()));
            for (std::size_t i = 0; i < value.size(); ++i)
                fields.m_values[i] = &value[i];
        } else {
            return fail(fmt::format("invalid type: {}, expected {}", json_type_name(value), record));
        }
        return fields;
    }

    Json const* get(std::size_t index) const { return m_values[index]; }
    std::string_view name(std::size_t index) const { return m_names[index]; }

    Result<std::string> required_string(std::size_t index) const
    {
        if (!m_values[index])
            return fail(fmt::format("missing field `{}`", m_names[index]));
        return field(index, json_to_string(*m_values[index]));
    }
    Result<std::string> string_or(std::size_t index, std::string fallback) const
    {
        if (!m_values[index])
            return fallback;
        return field(index, json_to_string(*m_values[index]));
    }
    Result<std::optional<std::string>> optional_string(std::size_t index) const
    {
        if (!m_values[index] || m_values[index]->is_null())
            return std::optional<std::string>();
        return std::optional<std::string>(TRY(field(index, json_to_string(*m_values[index]))));
    }
    Result<std::optional<std::int64_t>> optional_int64(std::size_t index) const
    {
        if (!m_values[index] || m_values[index]->is_null())
            return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(TRY(field(index, json_to_int64(*m_values[index]))));
    }
    Result<bool> bool_or_false(std::size_t index) const
    {
        if (!m_values[index])
            return false;
        return field(index, json_to_bool(*m_values[index]));
    }
    template<typename T, typename Reader>
    Result<std::vector<T>> list(std::size_t index, Reader reader) const
    {
        std::vector<T> out;
        auto const* value = m_values[index];
        if (!value)
            return out;
        if (!value->is_array())
            return fail(
                fmt::format("invalid type for `{}`: {}, expected a sequence", m_names[index], json_type_name(*value)));
        out.reserve(value->size());
        for (auto const& element : *value)
            out.push_back(TRY(field(index, reader(element))));
        return out;
    }

private:
    template<typename T>
    Result<T> field(std::size_t index, Result<T> read) const
    {
        if (!read)
            return fail(fmt::format("`{}`: {}", m_names[index], read.error()));
        return read;
    }

    std::vector<std::string_view> m_names;
    std::vector<Json const*> m_values;
};

void add_omission(std::vector<ContextOmission>& omissions, std::string kind, std::string reason)
{
    ContextOmission omission { std::move(kind), std::move(reason) };
    for (auto const& existing : omissions) {
        if (existing == omission)
            return;
    }
    omissions.push_back(std::move(omission));
}

constexpr std::string_view DOCUMENT_QUERY = "SELECT id, uid, title, body, folder, format, created_at, updated_at, rev, "
                                            "project_id\nFROM document WHERE uid = ?1 AND deleted_at IS NULL";
constexpr std::string_view PLAN_QUERY = "SELECT p.id, p.uid, p.title, p.note, p.due_at, p.progress, p.status,\n"
                                        "p.created_at, p.updated_at, p.rev, p.project_id, pr.name\n"
                                        "FROM plan p\n"
                                        "LEFT JOIN project pr ON pr.id = p.project_id AND pr.deleted_at IS NULL"
                                        " WHERE p.uid = ?1 AND p.deleted_at IS NULL";
constexpr std::string_view NOTE_QUERY = "SELECT id, uid, title, body, pinned, created_at, updated_at, rev FROM note "
                                        "WHERE uid = ?1 AND deleted_at IS NULL";

CapturedResource found_resource(std::string const& kind, std::string uid, std::int64_t rev,
    std::optional<std::string> title, std::int64_t updated_at)
{
    return { kind, std::move(uid), rev, std::move(title), std::string("app_database"),
        format_rfc3339_utc_ms(updated_at) };
}

DbResult<std::optional<CapturedResource>> resolve(
    Connection const& connection, ResourceRef const& ref, std::int64_t now)
{
    if (ref.kind == "document") {
        return connection.query_optional(
            DOCUMENT_QUERY,
            [&](Statement& row) -> DbResult<CapturedResource> {
                auto uid = TRY(row.column_text(1));
                auto title = TRY(row.column_text(2));
                TRY(row.column_text(3));
                TRY(row.column_text(4));
                TRY(row.column_text(5));
                TRY(row.column_int64(6));
                auto updated_at = TRY(row.column_int64(7));
                auto rev = TRY(row.column_int64(8));
                TRY(row.column_optional_int64(9));
                return found_resource(ref.kind, std::move(uid), rev, std::move(title), updated_at);
            },
            ref.id);
    }
    if (ref.kind == "plan") {
        return connection.query_optional(
            PLAN_QUERY,
            [&](Statement& row) -> DbResult<CapturedResource> {
                auto plan = TRY(plan_row_from_sql(row, now));
                return found_resource(ref.kind, std::move(plan.uid), plan.rev, std::move(plan.title), plan.updated_at);
            },
            ref.id);
    }
    return connection.query_optional(
        NOTE_QUERY,
        [&](Statement& row) -> DbResult<CapturedResource> {
            auto note = TRY(note_row_from_sql(row));
            std::optional<std::string> title;
            if (!is_blank(note.body))
                title = make_excerpt(note.body, CONTEXT_NOTE_TITLE_CHARS);
            return found_resource(ref.kind, std::move(note.uid), note.rev, std::move(title), note.updated_at);
        },
        ref.id);
}

} // namespace

Result<ResourceRef> read_resource_ref(Json const& value)
{
    auto fields = TRY(Fields::of(value, { "kind", "id", "revision" }, "struct ResourceRef"));
    ResourceRef ref;
    ref.kind = TRY(fields.required_string(0));
    ref.id = TRY(fields.required_string(1));
    ref.revision = TRY(fields.optional_int64(2));
    return ref;
}

Result<RecentAction> read_recent_action(Json const& value)
{
    auto fields = TRY(Fields::of(value, { "kind", "target", "at" }, "struct RecentAction"));
    RecentAction action;
    action.kind = TRY(fields.required_string(0));
    action.target = TRY(fields.required_string(1));
    action.at = TRY(fields.required_string(2));
    return action;
}

Result<UiViewContext> read_ui_view_context(Json const& value)
{
    auto fields = TRY(Fields::of(
        value, { "panelId", "viewId", "filters", "visibleCardIds", "selectedRefs" }, "struct UiViewContext"));
    UiViewContext view;
    view.panel_id = TRY(fields.required_string(0));
    view.view_id = TRY(fields.optional_string(1));
    if (auto const* filters = fields.get(2); filters && !filters->is_null()) {
        if (!filters->is_object())
            return fail(fmt::format("`filters`: invalid type: {}, expected a map", json_type_name(*filters)));
        view.filters = *filters;
        sort_json_keys(*view.filters);
    }
    view.visible_card_ids = TRY(fields.list<std::string>(3, json_to_string));
    view.selected_refs = TRY(fields.list<ResourceRef>(4, read_resource_ref));
    return view;
}

Result<ContextRequest> read_context_request(Json const& value)
{
    auto fields = TRY(Fields::of(value,
        { "activeView", "selectedRefs", "includeVisibleSummaries", "includeRecentActions", "userPinnedRefs",
            "recentActions", "timezone" },
        "struct ContextRequest"));
    ContextRequest request;
    if (auto const* view = fields.get(0); view && !view->is_null()) {
        auto read = read_ui_view_context(*view);
        if (!read)
            return fail(fmt::format("`activeView`: {}", read.error()));
        request.active_view = std::move(*read);
    }
    request.selected_refs = TRY(fields.list<ResourceRef>(1, read_resource_ref));
    request.include_visible_summaries = TRY(fields.bool_or_false(2));
    request.include_recent_actions = TRY(fields.bool_or_false(3));
    request.user_pinned_refs = TRY(fields.list<ResourceRef>(4, read_resource_ref));
    request.recent_actions = TRY(fields.list<RecentAction>(5, read_recent_action));
    request.timezone = TRY(fields.string_or(6, ""));
    return request;
}

DbResult<CapturedContext> capture_context(Connection const& connection, ContextRequest const& request, std::int64_t now)
{
    CapturedContext captured;
    if (request.active_view) {
        auto const& cards = request.active_view->visible_card_ids;
        auto shows = [&](std::string_view id) { return std::find(cards.begin(), cards.end(), id) != cards.end(); };
        if (shows("clipboard"))
            add_omission(captured.omissions, "clipboard.content", "sensitive_by_default");
        bool file_pinned = std::any_of(request.user_pinned_refs.begin(), request.user_pinned_refs.end(),
            [](ResourceRef const& ref) { return ref.kind == "file"; });
        if (shows("files") && !file_pinned)
            add_omission(captured.omissions, "file.body", "not_selected_by_user");
    }

    if (request.include_visible_summaries) {
        std::unordered_set<std::string> seen;
        auto take = [&](ResourceRef const& ref) -> DbResult<void> {
            if (!seen.insert(fmt::format("{}:{}", ref.kind, ref.id)).second)
                return {};
            if (ref.kind != "document" && ref.kind != "plan" && ref.kind != "note") {
                add_omission(captured.omissions, ref.kind + ".summary", "unsupported_kind");
                return {};
            }
            auto found = TRY(resolve(connection, ref, now));
            if (found)
                captured.resources.push_back(std::move(*found));
            else
                add_omission(captured.omissions, ref.kind + ".summary", "not_found");
            return {};
        };
        for (auto const& ref : request.selected_refs)
            TRY(take(ref));
        for (auto const& ref : request.user_pinned_refs)
            TRY(take(ref));
        if (captured.resources.size() > CONTEXT_MAX_RESOURCES) {
            captured.resources.resize(CONTEXT_MAX_RESOURCES);
            add_omission(captured.omissions, "resource.summary", "budget_exceeded");
        }
    }

    if (request.include_recent_actions) {
        auto count = std::min(request.recent_actions.size(), CONTEXT_MAX_ACTIONS);
        captured.recent_actions.assign(request.recent_actions.begin(), request.recent_actions.begin() + count);
    }
    captured.captured_at = format_rfc3339_utc_ms(now);
    captured.timezone = request.timezone;
    captured.active_view = request.active_view;
    captured.schema_version = 1;
    return captured;
}

void to_json(Json& json, ResourceRef const& ref)
{
    json = Json { { "kind", ref.kind }, { "id", ref.id } };
    if (ref.revision)
        json["revision"] = *ref.revision;
}

void to_json(Json& json, RecentAction const& action)
{
    json = Json { { "kind", action.kind }, { "target", action.target }, { "at", action.at } };
}

void to_json(Json& json, UiViewContext const& view)
{
    json = Json::object();
    json["panelId"] = view.panel_id;
    if (view.view_id)
        json["viewId"] = *view.view_id;
    if (view.filters)
        json["filters"] = *view.filters;
    json["visibleCardIds"] = view.visible_card_ids;
    json["selectedRefs"] = view.selected_refs;
}

void to_json(Json& json, CapturedResource const& resource)
{
    json = Json { { "kind", resource.kind }, { "id", resource.id } };
    if (resource.revision)
        json["revision"] = *resource.revision;
    if (resource.title)
        json["title"] = *resource.title;
    if (resource.source)
        json["source"] = *resource.source;
    if (resource.observed_at)
        json["observedAt"] = *resource.observed_at;
}

void to_json(Json& json, ContextOmission const& omission)
{
    json = Json { { "kind", omission.kind }, { "reason", omission.reason } };
}

void to_json(Json& json, CapturedContext const& context)
{
    json = Json::object();
    json["schemaVersion"] = context.schema_version;
    json["capturedAt"] = context.captured_at;
    json["timezone"] = context.timezone;
    json["activeView"] = context.active_view ? Json(*context.active_view) : Json(nullptr);
    json["resources"] = context.resources;
    json["recentActions"] = context.recent_actions;
    json["omissions"] = context.omissions;
}

} // namespace Quill
