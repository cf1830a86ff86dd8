/*
 * Keeps commands in a vector sorted by name and runs them on request. Registration ends in insert,
 * which maintains the order that the binary search in find depends on. invoke_dispatch looks a
 * name up, and run_entry then runs the command on the calling thread or in a spawned task and
 * hands the result to the invocation's answer channel. Tasks hold pointers into the vector, so
 * registration must be finished before calls begin.
 */
#include "lib/CommandRegistry.h"

#include "lib/Panic.h"
#include "lib/Runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace Quill {

std::string command_not_found_text(std::string_view name)
{
    return fmt::format("Command {} not found", error_excerpt(name));
}

void CommandRegistry::registration_failed(std::string_view name, std::string_view why)
{
    std::fprintf(stderr, "command %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
        static_cast<int>(why.size()), why.data());
    std::abort();
}

void CommandRegistry::insert(Entry entry)
{
    // The first name not less than the new one is either its duplicate or the insertion point:
    // adding "b" to "a" and "c" lands on "c".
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
        // A throwing handler still produces an answer, a failed one carrying the exception's text.
        auto payload = current_exception_text();
        report_panic({}, payload);
        answer = Answer { false, fmt::format("命令 {} 异常结束：{}", entry.name, payload) };
    }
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
    // The task can outlive this call, so it owns the invocation; the registry and the app are only
    // referred to and must outlive it.
    Runtime::shared().spawn(
        [entry, &app, invocation = std::move(invocation)]() mutable { run_entry(*entry, app, invocation); });
    return true;
}

} // namespace Quill
