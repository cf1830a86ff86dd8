#pragma once

#include "lib/App.h"
#include "lib/CallContext.h"
#include "lib/HandlerCall.h"
#include "lib/Invocation.h"
#include "lib/ManagedState.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

enum class CommandKind {
    Sync,
    Async,
};

std::string command_not_found_text(std::string_view name);

// The fixed set of commands and the one handler every call from the interface goes through.
class CommandRegistry {
public:
    // Declares a command. `keys` names, in order, each parameter that has a key: the camelCase JSON arguments
    // and the managed states (whose key appears only in error texts). The application handle, the caller and
    // the calling window take none.
    template<typename F>
    void add(std::string_view name, CommandKind kind, std::initializer_list<std::string_view> keys, F handler)
    {
        if (keys.size() != Detail::key_count<F>())
            registration_failed(name, "the key list does not match the parameters");
        auto run = [handler = std::move(handler), keys = std::vector<std::string_view>(keys)](CallContext& context) mutable {
            return Detail::invoke_handler(handler, context, keys, static_cast<typename Detail::FunctionTraits<F>::Args*>(nullptr));
        };
        insert(Entry { name, kind, std::move(run) });
    }

    template<typename F>
    void add_sync(std::string_view name, std::initializer_list<std::string_view> keys, F handler)
    {
        add(name, CommandKind::Sync, keys, std::move(handler));
    }
    template<typename F>
    void add_async(std::string_view name, std::initializer_list<std::string_view> keys, F handler)
    {
        add(name, CommandKind::Async, keys, std::move(handler));
    }

    // Exact, byte-for-byte lookup without allocation.
    std::optional<CommandKind> kind_of(std::string_view name) const;
    std::vector<std::pair<std::string_view, CommandKind>> list() const;
    std::size_t size() const { return m_entries.size(); }

    // For a known name: answers a synchronous command before returning, or starts the task of an asynchronous
    // one and returns at once; true. An unknown name is dropped unanswered; false.
    bool invoke_dispatch(App& app, Invocation invocation) const;

private:
    struct Entry {
        std::string_view name;
        CommandKind kind;
        std::function<Answer(CallContext&)> run;
    };

    void insert(Entry entry);
    [[noreturn]] static void registration_failed(std::string_view name, std::string_view why);
    Entry const* find(std::string_view name) const;
    static void run_entry(Entry const& entry, App& app, Invocation& invocation);

    std::vector<Entry> m_entries; // sorted by name
};

}
