/*
 * Takes a call from its JSON text to its answer and supplies error texts used on the way. The name
 * is looked up among the sorted entries, and run_entry builds a CallContext from which the
 * handler's parameters are read. The context parses the arguments when the first key is asked for
 * and keeps the result for later ones. Synchronous commands finish on the calling thread, the
 * others in a spawned task that points at the entry, so no command may be added once calls start.
 */
#include "lib/Dispatcher.h"

#include "lib/Panic.h"
#include "lib/Runtime.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace Quill {

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace Detail {

std::string missing_key_text(std::string_view command, std::string_view key)
{
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key);
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_state_text(std::string_view command, std::string_view key)
{
    return fmt::format("state not managed for field `{}` on command `{}`; it must be registered at start-up", key, command);
}

std::string child_view_text(std::string_view command)
{
    return fmt::format("command `{}` needs a window's own web view; the calling web view is embedded in another window", command);
}

}

// The returned pointer leads into m_arguments and is valid only while this context lives. A
// command without JSON parameters never gets here, so malformed arguments do not fail it.
Result<Json const*> CallContext::argument(std::string_view key)
{
    if (!m_arguments) {
        auto parsed = parse_json_strict(m_invocation.arguments);
        if (!parsed)
            return fail(fmt::format("invalid args for command `{}`: {}", command(), parsed.error()));
        if (!parsed->is_object())
            return fail(fmt::format("invalid args for command `{}`: the arguments are not a JSON object", command()));
        // Stored only after both checks, so a filled m_arguments is always an object and can be
        // searched by key.
        m_arguments = std::move(*parsed);
    }
    auto found = m_arguments->find(key);
    // Absent and null differ: a missing key gives nullptr, a key set to null gives a pointer to a
    // JSON null. An optional parameter takes both as empty; a plain one reports only the first as
    // missing.
    if (found == m_arguments->end())
        return nullptr;
    return &*found;
}

void CommandRegistry::registration_failed(std::string_view name, std::string_view why)
{
    std::fprintf(stderr, "command %.*s: %.*s\n", static_cast<int>(name.size()), name.data(), static_cast<int>(why.size()), why.data());
    std::abort();
}

// The entry holds just a view of its name, so that text must outlive the registry. A duplicate
// name aborts the process.
void CommandRegistry::insert(Entry entry)
{
    auto position = std::lower_bound(m_entries.begin(), m_entries.end(), entry.name,
        [](Entry const& existing, std::string_view name) { return existing.name < name; });
    if (position != m_entries.end() && position->name == entry.name)
        registration_failed(entry.name, "registered twice");
    m_entries.insert(position, std::move(entry));
}

CommandRegistry::Entry const* CommandRegistry::find(std::string_view name) const
{
    auto position = std::lower_bound(m_entries.begin(), m_entries.end(), name,
        [](Entry const& existing, std::string_view wanted) { return existing.name < wanted; });
    if (position == m_entries.end() || position->name != name)
        return nullptr;
    return &*position;
}

std::optional<CommandKind> CommandRegistry::kind_of(std::string_view name) const
{
    if (auto const* entry = find(name))
        return entry->kind;
    return std::nullopt;
}

std::vector<std::pair<std::string_view, CommandKind>> CommandRegistry::list() const
{
    std::vector<std::pair<std::string_view, CommandKind>> out;
    for (auto const& entry : m_entries)
        out.emplace_back(entry.name, entry.kind);
    return out;
}

void CommandRegistry::run_entry(Entry const& entry, App& app, Invocation& invocation)
{
    Answer answer;
    try {
        CallContext context(app, invocation);
        answer = entry.run(context);
    } catch (...) {
        auto payload = current_exception_text();
        report_panic({}, payload);
        answer = Answer { false, fmt::format("命令 {} 异常结束：{}", entry.name, payload) };
    }
    // A call without a channel still runs its command; the answer is dropped.
    if (invocation.answer)
        invocation.answer(std::move(answer));
}

bool CommandRegistry::invoke_dispatch(App& app, Invocation invocation) const
{
    auto const* entry = find(invocation.name);
    if (!entry)
        return false;
    if (entry->kind == CommandKind::Sync) {
        run_entry(*entry, app, invocation);
        return true;
    }
    Runtime::shared().spawn([entry, &app, invocation = std::move(invocation)]() mutable { run_entry(*entry, app, invocation); });
    return true;
}

}
