#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "lib/App.h"
#include "lib/Invocation.h"

#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The window whose own web view made the call (refused for a child view embedded in another window).
struct CallingWindow {
    std::string label;
};

// What a command's parameters are taken from.
class CallContext {
public:
    CallContext(App& app, Invocation const& invocation)
        : m_app(app)
        , m_invocation(invocation)
    {
    }

    App& app() const { return m_app; }
    Caller const& caller() const { return m_invocation.caller; }
    std::string_view command() const { return m_invocation.name; }

    // The value under `key`, or nullptr when absent. Fails when the arguments are not one JSON object.
    Result<Json const*> argument(std::string_view key);

    // Fails, as `argument` does, when the arguments are not one JSON object, so that a command taking no argument
    // refuses malformed text like every other.
    Result<void> check_arguments();

private:
    App& m_app;
    Invocation const& m_invocation;
    std::optional<Json> m_arguments;
};

} // namespace Quill
