/*
 * Assembles the system prompt as one string. Both public builders end in system_prompt_on, which
 * appends the sections; render_context_block turns the captured context into lines, and
 * context_section cuts them to size before putting the fence around them. Memories come from the
 * connection it is given, until a count or a size limit is met. A failed read costs that section,
 * not the prompt.
 */
#include "agent/Prompt.h"

#include "agent/Memory.h"
#include "common/Text.h"
#include "common/Unicode.h"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

namespace Quill {

namespace {

#include "agent/PromptTexts.inc"

// `from` must not be empty: an empty text matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Going on behind the inserted text keeps a replacement that itself contains `from` from
        // being replaced again.
        at += to.size();
    }
    return text;
}

// Each break becomes one blank, so CR LF gives two and the length stays the same. Working by bytes
// cannot damage UTF-8, whose multi-byte characters never contain these values.
std::string without_line_breaks(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return out;
}

// Values are written as JSON, so strings keep their quotes: a key tag with the text work gives
// tag="work", a false value gives done=false.
std::string filters_text(Json const& filters)
{
    std::string out;
    for (auto const& [key, value] : filters.items()) {
        if (!out.empty())
            out += ", ";
        out += key;
        out += '=';
        out += json_compact(value);
    }
    return out;
}

std::string joined(std::vector<std::string> const& items, std::string_view separator)
{
    std::string out;
    for (auto const& item : items) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

std::string context_section(CapturedContext const& context, bool english)
{
    auto block = render_context_block(context, english);
    // The limit covers the block alone. Cutting before the fence is added means the closing marker
    // is never cut off.
    if (scalar_count(block) > PROMPT_CONTEXT_MAX_CHARS) {
        block = cut_to_chars(block, PROMPT_CONTEXT_MAX_CHARS);
        block += english ? CONTEXT_CUT_EN : CONTEXT_CUT_ZH;
        // The cut can take the block's last line feed, and the closing marker has to start on its
        // own line.
        block += '\n';
    }
    std::string section(english ? CONTEXT_HEADER_EN : CONTEXT_HEADER_ZH);
    section += '\n';
    section += CONTEXT_OPEN_MARKER;
    section += '\n';
    section += block;
    section += CONTEXT_CLOSE_MARKER;
    return section;
}

std::string open_file_section(std::string_view scope, bool english)
{
    // "/home/a/note.md" gives the folder "/home/a". A bare root has no relative part and stands
    // for its own folder. The templates are filled at run time, so they may name no arguments but
    // path and folder.
    std::filesystem::path path(scope);
    std::string folder = path.has_relative_path() ? utf8_lossy(path.parent_path().string()) : std::string(scope);
    // A file name may hold line breaks; inside the prompt they would start a forged line of their own.
    return fmt::format(fmt::runtime(english ? OPEN_FILE_EN : OPEN_FILE_ZH),
        fmt::arg("path", without_line_breaks(scope)), fmt::arg("folder", without_line_breaks(folder)));
}

std::string memory_section(Connection const& connection, bool english)
{
    auto memories = load_agent_memories(connection);
    if (!memories) {
        std::fprintf(stderr, "[agent] 读取记忆失败：%s\n", memories.error().to_string().c_str());
        return {};
    }
    std::vector<std::string> items;
    std::size_t total = 0;
    for (auto const& memory : *memories) {
        if (items.size() == AGENT_MEMORY_PROMPT_ITEMS)
            break;
        // The id is shown because forget_agent_memory takes an id, not a text.
        auto item = fmt::format("#{} {}", memory.id, memory.body);
        total += scalar_count(item);
        // Stops instead of skipping, so the list stays an unbroken run of the most recently
        // updated memories. With items of 304 characters seven fit (2128) and the eighth (2432)
        // ends the list. The leading dash and the line feeds are not counted.
        if (total > PROMPT_MEMORY_MAX_CHARS)
            break;
        items.push_back("- " + item);
    }
    // Without items the header is left out too.
    if (items.empty())
        return {};
    std::string section(english ? MEMORY_HEADER_EN : MEMORY_HEADER_ZH);
    section += joined(items, "\n");
    section += '\n';
    return section;
}

} // namespace

std::string neutralize_context_markers(std::string_view text)
{
    // This literal is the part both fence markers share; if the marker constants change, it must
    // change with them.
    return without_line_breaks(replace_all(std::string(text), "QUILLSTRAND_CONTEXT", "QUILLSTRAND-CONTEXT"));
}

// Counts characters, not bytes, so a multi-byte character is kept whole or dropped.
std::string cut_to_chars(std::string_view text, std::size_t count)
{
    return std::string(first_scalars(text, count));
}

std::string render_context_block(CapturedContext const& context, bool english)
{
    std::string block;
    // Every line ends with a line feed, and so does the finished block; context_section relies on
    // this when it appends the closing marker.
    auto line = [&](std::string_view text) {
        block += text;
        block += '\n';
    };
    line(fmt::format("schemaVersion: {}", context.schema_version));
    line(fmt::format("capturedAt: {}", context.captured_at));
    line(fmt::format("timezone: {}", neutralize_context_markers(context.timezone)));
    if (!context.active_view) {
        line("activeView: (none)");
    } else {
        auto const& view = *context.active_view;
        line(fmt::format("activeView.panelId: {}", neutralize_context_markers(view.panel_id)));
        if (view.view_id)
            line(fmt::format("activeView.viewId: {}", neutralize_context_markers(*view.view_id)));
        if (view.filters)
            line(fmt::format("activeView.filters: {}", neutralize_context_markers(filters_text(*view.filters))));
        line(fmt::format(
            "activeView.visibleCards: {}", neutralize_context_markers(joined(view.visible_card_ids, ", "))));
    }
    // An empty resource list is stated in words, while empty actions and omissions leave no line
    // at all.
    if (context.resources.empty()) {
        line(english ? NO_RESOURCES_EN : NO_RESOURCES_ZH);
    } else {
        line("resources:");
        for (auto const& resource : context.resources) {
            // A missing revision prints as "?", so it cannot be taken for revision 0. The title is
            // cut to 120 characters before its markers are replaced, which does not change its
            // length.
            line(fmt::format("- kind={} id={} rev={} title=\"{}\" source={} observedAt={}",
                neutralize_context_markers(resource.kind), neutralize_context_markers(resource.id),
                resource.revision ? std::to_string(*resource.revision) : std::string("?"),
                neutralize_context_markers(cut_to_chars(resource.title.value_or(""), 120)),
                resource.source.value_or("unknown"), resource.observed_at.value_or("unknown")));
        }
    }
    if (!context.recent_actions.empty()) {
        line("recentActions:");
        for (auto const& action : context.recent_actions) {
            line(fmt::format("- {} {} @ {}", neutralize_context_markers(action.kind),
                neutralize_context_markers(action.target), neutralize_context_markers(action.at)));
        }
    }
    if (!context.omissions.empty()) {
        line("omissions (我没给你的东西与理由):");
        for (auto const& omission : context.omissions)
            line(fmt::format("- {}: {}", neutralize_context_markers(omission.kind), omission.reason));
    }
    return block;
}

// Without a connection the memory section is left out.
static std::string system_prompt_on(Connection const* connection, SystemPromptInput const& input)
{
    bool english = input.language == "en";
    std::string prompt(english ? BASE_EN : BASE_ZH);
    if (input.context) {
        prompt += "\n\n";
        prompt += context_section(*input.context, english);
    }
    // No separator is added from here on; the spacing between sections is up to the texts
    // themselves.
    if (input.scope)
        prompt += open_file_section(*input.scope, english);
    if (connection)
        prompt += memory_section(*connection, english);
    prompt += english ? (input.web_enabled ? WEB_ON_EN : WEB_OFF_EN) : (input.web_enabled ? WEB_ON_ZH : WEB_OFF_ZH);
    return prompt;
}

std::string build_agent_system_prompt(DbHandle const& handle, SystemPromptInput const& input)
{
    // Read-only is enough, as only memories are read. If opening fails, a null pointer goes on and
    // the prompt is built without them. The connection must outlive the call that uses the
    // pointer.
    auto connection = open_db(handle, OPEN_READ_ONLY, false);
    return system_prompt_on(connection ? &*connection : nullptr, input);
}

std::string build_agent_system_prompt(Connection const& connection, SystemPromptInput const& input)
{
    return system_prompt_on(&connection, input);
}

} // namespace Quill
