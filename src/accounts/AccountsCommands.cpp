#include "accounts/AccountsCommands.h"

#include "accounts/CloudApi.h"
#include "accounts/Session.h"
#include "lib/Runtime.h"
#include "platform/MainThreadWait.h"

#include <atomic>
#include <memory>

namespace Quill {

template<>
struct JsonArg<StoredSession> {
    static Result<StoredSession> read(Json const& value) { return stored_session_from_json(value); }
};

// The request runs in the blocking pool; the main thread waits through the shell's event-loop wait, so the window
// keeps working for the up to 20 s (40 s with the direct retry) the service may take. The answer is unchanged.
static Result<Json> accounts_request(App& app, CloudApiSettings const& settings, std::string method, std::string path,
    std::optional<Json> body, std::optional<std::string> token)
{
    struct Pending {
        std::atomic<bool> done { false };
        Result<CloudApiResponse> result { fail("请求异常结束") };
    };
    auto pending = std::make_shared<Pending>();
    std::shared_ptr<Platform::MainThreadWait> waiter = app.state<Platform::MainThreadWait>();
    if (!waiter)
        waiter = std::make_shared<Platform::BlockingMainThreadWait>();
    Runtime::shared().spawn_blocking([pending, waiter, settings, method = std::move(method), path = std::move(path),
                                         body = std::move(body), token = std::move(token)]() mutable {
        try {
            pending->result
                = cloud_api_request(settings, std::move(method), std::move(path), std::move(body), std::move(token));
        } catch (...) {
            pending->result = fail("请求异常结束");
        }
        pending->done.store(true);
        waiter->wake();
    });
    waiter->run_until([&] { return pending->done.load(); });
    auto response = TRY(std::move(pending->result));
    return response.to_json();
}

void register_accounts_commands(CommandRegistry& registry, CloudApiSettings cloud)
{
    registry.add_sync("accounts_session_load", {}, [](App& app) { return accounts_session_load(app); });
    registry.add_sync("accounts_session_save", { "session" },
        [](App& app, StoredSession session) { return accounts_session_save(app, session); });
    registry.add_sync("accounts_session_clear", {}, [](App& app) { return accounts_session_clear(app); });
    registry.add_sync("accounts_request", { "method", "path", "body", "token" },
        [cloud = std::move(cloud)](App& app, std::string method, std::string path, std::optional<Json> body,
            std::optional<std::string> token) {
            return accounts_request(app, cloud, std::move(method), std::move(path), std::move(body), std::move(token));
        });
}

Feature accounts_feature()
{
    return { .name = "accounts",
        .register_commands = [](CommandRegistry& registry) { register_accounts_commands(registry); } };
}

} // namespace Quill
