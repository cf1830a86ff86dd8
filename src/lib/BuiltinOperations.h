#pragma once

#include "acl/Permissions.h"
#include "lib/App.h"
#include "lib/Invocation.h"
#include "lib/ShellGlue.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Quill {

// What the app queries of the pages answer.
struct BuiltinIdentity {
    std::string name;
    std::string version;
    std::string identifier;
};

// Which windows listen for which page events, so that an event one page sends reaches the pages that asked for it.
class PageEventListeners {
public:
    std::uint64_t add(std::string const& window_label, std::string const& event);
    void remove(std::string const& window_label, std::string const& event, std::uint64_t id);
    void forget_window(std::string const& window_label);
    // The windows with at least one listener for `event`, each once, in label order.
    std::vector<std::string> windows_for(std::string const& event) const;
    bool listens(std::string const& window_label, std::string const& event) const;

private:
    mutable std::mutex m_lock;
    std::uint64_t m_next_id { 1 };
    // (window, event) -> listener ids.
    std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> m_listeners;
};

// Checks one `plugin:` call against the authority (by the calling window's label and whether it is local), answers
// a refusal with the checker's text and otherwise runs the operation on the shell's main thread.
void run_builtin_call(
    App& app, std::shared_ptr<Acl::CommandAuthority const> authority, BuiltinIdentity identity, Invocation invocation);

// The router that sends every `plugin:` call of the pages through `run_builtin_call`; see `ShellRouting`.
BuiltinOperationRouter builtin_operation_router(
    std::shared_ptr<Acl::CommandAuthority const> authority, BuiltinIdentity identity);

// The answer of an operation that passed the permission check but means nothing on this desktop.
std::string unsupported_operation_text(std::string_view invoked_name);

} // namespace Quill
