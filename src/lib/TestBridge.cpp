/*
 * Turns the dispatcher's answer callback into a future: a call is started, awaited up to the
 * timeout, and its body parsed as strict JSON or returned as the error text.
 */
#include "lib/TestBridge.h"

#include <memory>

namespace Quill {

std::future<Answer> TestBridge::start(std::string_view name, std::string arguments, Caller caller)
{
    // The callback shares ownership of the promise, so an answer that comes after this function
    // returned, or after the wait timed out, still has a promise to fill.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invocation invocation { std::string(name), std::move(arguments), std::move(caller), [promise](Answer answer) {
                               promise->set_value(std::move(answer));
                           } };
    if (!m_registry.invoke_dispatch(m_app, std::move(invocation)))
        promise->set_value(Answer { false, command_not_found_text(name) });
    return future;
}

Result<Json> TestBridge::call_raw(std::string_view name, std::string arguments, Caller caller)
{
    auto future = start(name, std::move(arguments), std::move(caller));
    if (future.wait_for(timeout) != std::future_status::ready)
        return fail("test bridge: no answer in time");
    auto answer = future.get();
    if (!answer.ok)
        return fail(std::move(answer.body));
    return parse_json_strict(answer.body);
}

Result<Json> TestBridge::call(std::string_view name, Json const& arguments, Caller caller)
{
    return call_raw(name, arguments.dump(), std::move(caller));
}

}
