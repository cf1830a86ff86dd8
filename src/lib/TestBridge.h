#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"

#include <chrono>
#include <future>
#include <string_view>

namespace Quill {

// Calls commands by name exactly as the interface does, without a window: the same dispatcher, the same
// argument extraction, the same answers. Asynchronous answers are awaited.
class TestBridge {
public:
    TestBridge(App& app, CommandRegistry const& registry)
        : m_app(app)
        , m_registry(registry)
    {
    }

    // The JSON answer, or the error string (the shell's not-found text for an unknown name).
    Result<Json> call(std::string_view name, Json const& arguments = Json::object(), Caller caller = {});
    // The same with the arguments as raw JSON text (for malformed or duplicate-key arguments).
    Result<Json> call_raw(std::string_view name, std::string arguments, Caller caller = {});

    // Starts a call and returns at once; the future carries the answer.
    std::future<Answer> start(std::string_view name, std::string arguments, Caller caller = {});

    // How long a call waits for its answer before failing with "test bridge: no answer in time". A guard against a
    // call that never answers, not a measure of speed: a loaded machine (two cores beside other builds) takes many
    // times the usual, so it stays below ctest's own limit of a test (300 s) and far above any call's normal time.
    std::chrono::milliseconds timeout { 240'000 };

private:
    App& m_app;
    CommandRegistry const& m_registry;
};

} // namespace Quill
