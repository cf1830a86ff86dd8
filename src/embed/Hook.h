#pragma once

// The download hook of embedded views: the script that takes download gestures over inside the page, the way its
// reports reach the core, the handlers of the view's page loads and navigations, and the watcher that keeps the
// hook in pages that replace their document.

#include "assets/Incoming.h"
#include "embed/Channel.h"
#include "embed/Views.h"
#include "lib/App.h"
#include "platform/Shell.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Quill::Embed {

// The hook as it is carried, with the places where each view's own values are written: "@TOKEN@" (the view's
// token), "@HANDLER@" (the message handler) and "@OPEN_EVENT@" (the event the `window.open` shim fires).
extern std::string_view const DOWNLOAD_HOOK_SCRIPT;
// Answers, as its result and once per document, whether the hook is installed there; it does not touch the page.
extern std::string_view const HOOK_SELF_CHECK_SCRIPT;

// The script world the hook runs in and the message handler that exists in that world only.
inline constexpr std::string_view HOOK_WORLD = "quill-download-hook";
inline constexpr std::string_view HOOK_HANDLER = "quillDownload";
// The event the page-world shim of `window.open` asks the hook with.
inline constexpr std::string_view HOOK_OPEN_EVENT = "quill-download-open";

// The watcher's first four injections, each after the previous one (0.4, 1.3, 3.1 and 6.3 s after creation),
// then one every 1.2 s, with the self-check on every 25th of those.
inline constexpr std::chrono::milliseconds HOOK_FIRST_DELAYS[] = { std::chrono::milliseconds(400),
    std::chrono::milliseconds(900), std::chrono::milliseconds(1'800), std::chrono::milliseconds(3'200) };
inline constexpr std::chrono::milliseconds HOOK_WATCH_INTERVAL { 1'200 };
inline constexpr int HOOK_SELF_CHECK_EVERY = 25;

// The hook of one view: its fresh random token (128 bits, hexadecimal) and the host the view was opened with.
// The view's handlers share `life`, so it ends with the view; the watcher holds it weakly and stops then.
struct EmbedViewHook {
    std::string label;
    std::string token;
    std::optional<std::string> start_host;
    std::shared_ptr<void> life;
};

// A new hook for the view `label` opened on an address of `start_host`.
EmbedViewHook embed_new_view_hook(std::string label, std::optional<std::string> start_host);
// The hook's text for one token.
std::string embed_hook_script(std::string_view token);
// The isolated script the view is created with: the hook, the page-world `window.open` shim, and the message
// handler that checks the token and hands the request on.
Platform::IsolatedScript embed_hook_isolated_script(App& app, EmbedViewHook const& hook);
// Attaches the navigation and page-load handlers to the created view and starts its watcher.
void embed_wire_hook(App& app, EmbedViewHook const& hook);

// One message of the hook: accepted only with the view's token; its query read as the channel's. Readable: logged
// and handed to the library; unreadable or without the token: logged and dropped.
void embed_on_hook_message(App& app, EmbedViewHook const& hook, std::string const& message_json);

// Every page-load event injects the hook (failure ignored); the end of a load logs and runs the self-check.
void embed_on_page_load(App& app, std::string const& label, std::string const& script, bool finished);

// The navigation handler of the view `label`: true lets the navigation go on. A navigation that is a download is
// taken over only when a person's action started it (`user_gesture`); one that a page's script started on its own
// is stopped, so a page cannot fill the library by itself.
bool embed_on_navigation(App& app, std::optional<std::string> const& start_host, std::string const& url,
    bool user_gesture = true, std::string const& label = {});

// The watcher of one view: main-loop timers, from creation until the view is gone.
void embed_hook_watch(App& app, std::string label, std::string script, std::weak_ptr<void> life);
// One injection of the watcher; whether it should go on (false once the view is gone).
bool embed_post_hook_injection(
    App& app, std::string const& label, std::string const& script, std::weak_ptr<void> const& life, bool self_check);
// Evaluates the hook (failure logged) and, when asked, the self-check (failure ignored). Main thread.
void embed_inject_hook_job(App& app, std::string const& label, std::string const& script, bool self_check);
// Evaluates a script in the hook's world of the view; `on_failure` gets the error, whether the view refused the
// evaluation at once or the script failed in the page.
void embed_eval_script(App& app, std::string const& label, std::string_view script,
    std::function<void(std::string const& error)> on_failure = {});

} // namespace Quill::Embed
