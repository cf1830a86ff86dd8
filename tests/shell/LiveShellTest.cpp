// The real shell: GTK and WebKitGTK on a private Xvfb, our pages in real web views.
#include "app/CommandModules.h"
#include "lib/AppSetup.h"
#include "lib/BuiltinOperations.h"
#include "lib/MainWindowBoot.h"
#include "lib/Panic.h"
#include "lib/RunApp.h"
#include "lib/RunEvents.h"
#include "lib/ShellGlue.h"
#include "lib/States.h"
#include "platform/Bridge.h"
#include "platform/GtkDialogs.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"
#include "storage/DbError.h"
#include "support/TestSupport.h"

#include <future>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Sends one report per step, six when main() runs to its end, in the order the awaits fix: seq,
// async, coded, unknown, argument, unwritable. A rejection that escapes main() is reported as
// "failed", so a broken page shows up in the test instead of only as a timeout. The last call
// passes a function as arguments, for which JSON.stringify yields no text.
char const* const BRIDGE_SCRIPT = R"JS(const q = window.__QUILL__;
const report = (value) => q.invoke('t_report', { value });
async function main() {
  const seq = [];
  for (let i = 0; i < 3; i++) seq.push(await q.invoke('app_boot_seq'));
  await report({ kind: 'seq', seq });
  const value = await q.invoke('t_async', { text: 'héllo "q" <\/script> 中文' });
  await report({ kind: 'async', value });
  let error = null;
  try { await q.invoke('t_coded'); } catch (e) { error = e; }
  await report({ kind: 'coded', error, type: typeof error });
  try { await q.invoke('no_such_command', { a: 1 }); } catch (e) { error = e; }
  await report({ kind: 'unknown', error });
  try { await q.invoke('set_window_glass', {}); } catch (e) { error = e; }
  await report({ kind: 'argument', error });
  try { await q.invoke('app_env', () => 1); } catch (e) { error = e; }
  await report({ kind: 'unwritable', error });
}
main().catch((e) => report({ kind: 'failed', error: String(e) }));
)JS";

char const* const EVENTS_SCRIPT = R"JS(const q = window.__QUILL__;
const stop = q.listen('test://gone', () => q.invoke('t_report', { value: { kind: 'gone-arrived' } }));
stop();
q.listen('test://event', (e) => q.invoke('t_report', { value: { kind: 'event', event: e.event, payload: e.payload } }));
q.invoke('t_report', { value: { kind: 'listening' } });
)JS";

// Never signals by itself; the test may make it signal late.
char const* const SILENT_SCRIPT = R"JS(
const q = window.__QUILL__;
window.signalLate = () => q.invoke('frontend_ready');
)JS";

// Posts straight to the message handler, going round the bridge object, with an empty token, a
// wrong token of 32 digits and a message that is no array. A rejected promise is turned into
// "rejected:..." so that Promise.all still collects three replies and the test can tell a refusal
// answer from a rejection. The sandboxed frame passes its findings up by postMessage, and this
// page forwards them through its own bridge.
char const* const FRAMES_SCRIPT = R"JS(const q = window.__QUILL__;
const channel = window.webkit.messageHandlers.quill;
const attempt = (message) => channel.postMessage(message).then((r) => String(r), (e) => 'rejected:' + e);
window.addEventListener('message', (e) => q.invoke('t_report', { value: { kind: 'frame', data: JSON.parse(e.data) } }));
Promise.all([attempt(['', 't_count', '{}']), attempt(['0123456789abcdef0123456789abcdef', 't_count', '{}']), attempt('t_count')])
  .then((replies) => q.invoke('t_report', { value: { kind: 'top', replies } }));
const frame = document.createElement('iframe');
frame.setAttribute('sandbox', 'allow-scripts');
frame.srcdoc = '<script src="quill://localhost/t/frame-child.js"><\/script>';
document.body.appendChild(frame);
)JS";

// Runs in a sandboxed frame (an opaque origin) of the frames page.
char const* const FRAME_CHILD_SCRIPT = R"JS(
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quill;
const out = { hasBridge: typeof window.__QUILL__ !== 'undefined', hasHandler: !!h };
const done = () => parent.postMessage(JSON.stringify(out), '*');
if (h) h.postMessage(['', 't_count', '{}']).then((r) => { out.reply = String(r); done(); }, (e) => { out.reply = 'rejected:' + e; done(); });
else done();
)JS";

// Tries two ways off the page: a new window, then a navigation of the page itself. The navigation
// starts once the first report has been answered, so that report cannot be lost to it. The timer
// belongs to the document, so "still-here" can arrive only if the document survived the
// navigation.
char const* const NAVIGATION_SCRIPT = R"JS(const q = window.__QUILL__;
const opened = window.open('https://example.org/', '_blank');
q.invoke('t_report', { value: { kind: 'opened', isNull: opened === null } }).then(() => {
  location.href = 'http://127.0.0.1:9/elsewhere';
  setTimeout(() => q.invoke('t_report', { value: { kind: 'still-here', url: location.href } }), 300);
});
)JS";

// "waiting" is sent before the slow call, so the test knows the page is running while t_slow still
// has no answer. "late" would show that the answer reached the page.
char const* const SLOW_SCRIPT = R"JS(const q = window.__QUILL__;
q.invoke('t_report', { value: { kind: 'waiting' } });
q.invoke('t_slow').then((v) => q.invoke('t_report', { value: { kind: 'late', v } }));
)JS";

// Served over HTTP by the test, so it posts its findings to its own server instead of calling
// t_report. If it finds a message handler it tries a call with an empty token, and it also tries
// to read a page of our scheme with fetch. Each failure is caught and recorded, so the report goes
// out in either case.
char const* const OUTSIDE_PAGE = R"HTML(<!DOCTYPE html><meta charset="utf-8"><script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quill;
const out = { hasBridge: typeof window.__QUILL__ !== 'undefined', hasHandler: !!h };
async function go() {
  if (h) {
    try { out.reply = String(await h.postMessage(['', 't_count', '{}'])); } catch (e) { out.reply = 'rejected:' + e; }
  }
  try { const r = await fetch('quill://localhost/index.html'); out.fetch = 'status ' + r.status; } catch (e) { out.fetch = 'failed'; }
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
}
go();
</script>)HTML";

// Runs built-in calls on request and reports each answer under its own kind.
char const* const PLUGIN_SCRIPT = R"JS(const q = window.__QUILL__;
const where = location.search.slice(1);
const report = (value) => q.invoke('t_report', { value });
window.run = async (kind, name, args) => {
  try { await report({ kind, where, ok: true, value: await q.invoke(name, args) }); }
  catch (error) { await report({ kind, where, ok: false, error }); }
};
window.listenFor = async (event) => {
  q.listen(event, (e) => report({ kind: 'got', where, event: e.event, payload: e.payload }));
  await window.run('listening', 'plugin:event|listen', { event });
};
report({ kind: 'loaded', where });
)JS";

// The same probe as OUTSIDE_PAGE, aimed at a built-in window operation instead of a registered
// command, so a call that got through would minimise the window.
char const* const OUTSIDE_PLUGIN_PAGE = R"HTML(<!DOCTYPE html><meta charset="utf-8"><script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quill;
const out = { hasBridge: typeof window.__QUILL__ !== 'undefined', hasHandler: !!h };
async function go() {
  if (h) {
    try { out.reply = String(await h.postMessage(['', 'plugin:window|minimize', '{}'])); } catch (e) { out.reply = 'rejected:' + e; }
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
}
go();
</script>)HTML";

// Tries outside code, outside connections and outside images from an interface page, then reports what got
// through. The loopback port of the outside server comes in the query.
char const* const POLICY_SCRIPT = R"JS(
const q = window.__QUILL__;
const outside = 'http://127.0.0.1:' + location.search.slice(1);
const loaded = (element) => new Promise((resolve) => {
  element.onload = () => resolve('loaded');
  element.onerror = () => resolve('refused');
  document.body.appendChild(element);
});
async function main() {
  const out = {};
  const script = document.createElement('script');
  script.src = outside + '/outside.js';
  out.script = await loaded(script);
  const image = document.createElement('img');
  image.src = outside + '/outside.png';
  out.image = await loaded(image);
  try { await fetch(outside + '/outside.json'); out.fetch = 'loaded'; } catch (e) { out.fetch = 'refused'; }
  const inline = document.createElement('script');
  inline.textContent = 'window.inlineRan = true;';
  document.body.appendChild(inline);
  out.inline = window.inlineRan === true ? 'ran' : 'refused';
  try { eval('1'); out.eval = 'ran'; } catch (e) { out.eval = 'refused'; }
  out.outsideRan = window.outsideRan === true;
  // The page itself still works: its own calls are answered.
  out.answer = await q.invoke('t_async', { text: 'still here' });
  await q.invoke('t_report', { value: { kind: 'policy', out } });
}
main();
)JS";

// A frame of our own origin (srcdoc, no sandbox) running a script of our scheme, reaching for its parent's bridge.
char const* const SUBFRAME_SCRIPT = R"JS(
const q = window.__QUILL__;
window.addEventListener('message', (e) => q.invoke('t_report', { value: { kind: 'child', data: JSON.parse(e.data) } }));
const frame = document.createElement('iframe');
frame.srcdoc = '<script src="quill://localhost/t/subframe-child.js"><\/script>';
document.body.appendChild(frame);
)JS";
// Looks for the parent's bridge in three ways: the plain property, the value in its property
// descriptor, and the descriptor's getter called with the parent as `this`. A call is made on each
// bridge found, so an empty `calls` list means that none was reachable, not that calls were
// refused.
char const* const SUBFRAME_CHILD_SCRIPT = R"JS(
const out = { seen: typeof parent.__QUILL__ };
const descriptor = Object.getOwnPropertyDescriptor(parent, '__QUILL__');
out.throughGetter = typeof (descriptor && descriptor.get ? descriptor.get.call(parent) : descriptor && descriptor.value);
const bridges = [parent.__QUILL__, descriptor && descriptor.value, descriptor && descriptor.get && descriptor.get.call(parent)];
const calls = [];
for (const bridge of bridges) {
  if (bridge && bridge.invoke) calls.push(bridge.invoke('t_count').then(() => 'answered', () => 'refused'));
}
// Forged events: without the view's token nothing is delivered.
if (parent.__QUILL_DELIVER__) parent.__QUILL_DELIVER__('0123456789abcdef0123456789abcdef', 'test://event', '"forged"');
Promise.all(calls).then((results) => { out.calls = results; parent.postMessage(JSON.stringify(out), '*'); });
)JS";

// Replaces the built-ins the bridge uses, then calls through it.
char const* const BUILTINS_SCRIPT = R"JS(
const q = window.__QUILL__;
q.listen('test://event', (e) => q.invoke('t_report', { value: { kind: 'event', payload: e.payload } }));
JSON.stringify = () => '{"text":"forged"}';
JSON.parse = () => 'forged';
window.String = function () { return 'forged'; };
Promise.prototype.then = function () { throw new Error('then replaced'); };
Map.prototype.get = () => undefined;
Array.prototype.push = () => { throw new Error('push replaced'); };
(async () => {
  let outcome;
  try { outcome = { echo: await q.invoke('t_async', { text: 'real' }) }; } catch (e) { outcome = { error: '' + e }; }
  try { await q.invoke('t_report', { value: { kind: 'builtins', outcome } }); } catch (e) { }
})();
)JS";

// Gives each test its own App, command registry and shell. Test pages come from memory and talk
// back through the t_report command, which appends to `reports`; a test drives the loop with
// run_until until the reports it needs are there, then inspects them. Nothing arrives from a page
// unless the loop is turned.
class LiveShell : public ::testing::Test {
protected:
    // Commands and pages are put in place before the shell is created and attached, so a page
    // finds them from its first call on. A failed ASSERT here makes GoogleTest skip the test body
    // but still run TearDown, which therefore has to cope with a null shell.
    void SetUp() override
    {
        // The display is shared between the tests.
        ASSERT_TRUE(shared_display().ready()) << "Xvfb did not start";
        // The revealed flag is not part of the App, so it would carry over from an earlier test in
        // the same process and spoil the check for an early show.
        reset_main_revealed();
        register_managed_states(app, {});
        register_feature_commands(registry, application_features());
        // The key list names the argument the page must send: q.invoke('t_report', { value })
        // hands over whatever JSON stands under "value".
        registry.add_sync("t_report", { "value" }, [this](Json value) -> Result<void> {
            reports.push_back(std::move(value));
            return {};
        });
        // The target of calls that must not get through: the refusal tests expect `counted` to be
        // still 0 at the end.
        registry.add_sync("t_count", {}, [this]() -> Result<void> {
            ++counted;
            return {};
        });
        // Echoes its text next to a fractional number, so a test can see both strings and numbers
        // come back unchanged.
        registry.add_async("t_async", { "text" }, [](std::string text) -> Result<Json> {
            return Json { { "echo", text }, { "n", 1.5 } };
        });
        // The parameters contain the characters "|" and a double quote on purpose, so that an
        // error text altered or cut at either of them on its way to the page would no longer
        // match.
        registry.add_sync("t_coded", {}, []() -> Result<Json> {
            return fail(ui_error_string("mail.noHost", { "a|b", "引号\"" }, "没有主机"));
        });
        // get_future() may be called only once per promise, so its result is turned into a shared
        // future that the handler captures by value and can wait on in more than one call. The
        // handler blocks its thread until gate_open is set.
        auto gate = gate_open.get_future().share();
        registry.add_async("t_slow", {}, [gate]() -> Result<Json> {
            gate.wait();
            return Json("late");
        });
        add_page("bridge", BRIDGE_SCRIPT);
        add_page("events", EVENTS_SCRIPT);
        add_page("silent", SILENT_SCRIPT);
        add_page("frames", FRAMES_SCRIPT);
        pages.add("/t/frame-child.js", FRAME_CHILD_SCRIPT);
        add_page("navigation", NAVIGATION_SCRIPT);
        add_page("slow", SLOW_SCRIPT);
        add_page("plugin", PLUGIN_SCRIPT);
        add_page("policy", POLICY_SCRIPT);
        add_page("subframe", SUBFRAME_SCRIPT);
        pages.add("/t/subframe-child.js", SUBFRAME_CHILD_SCRIPT);
        add_page("builtins", BUILTINS_SCRIPT);
        Platform::GtkShell::Options options;
        // The shell gets pointers to the fixture's assets and paths, so both must outlive it.
        // TearDown destroys the shell while they still exist.
        options.assets = &assets;
        options.paths = &app.paths();
        options.ephemeral = true;
        // Records the address instead of starting a browser, which lets a test check that nothing
        // was handed out.
        options.open_external = [this](std::string const& url) { opened.push_back(url); };
        options.check_main_thread = true;
        auto created = Platform::GtkShell::create(std::move(options));
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
        app.set_window_definitions({ main_window_definition() });
        // The routing reads the fixture's members, so a test can install the built-in operations or a close
        // policy after the shell is attached.
        ShellRouting routing;
        // Looks at the member on each call. While it is empty, a built-in operation gets the same
        // kind of "not found" answer as an unknown command, so a page is not left waiting.
        routing.builtin_operations = [this](App& app, Invocation invocation) {
            if (builtin_operations)
                builtin_operations(app, std::move(invocation));
            else
                invocation.answer(Answer { false, command_not_found_text(invocation.name) });
        };
        // Without a hook a close request goes through. A test that wants the window to stay
        // installs one that returns Keep.
        routing.window_events = [this](App& app, Platform::WindowEvent const& event) {
            return window_events ? window_events(app, event) : Platform::CloseDecision::Close;
        };
        attach_shell(app, *shell, registry, std::move(routing));
    }

    // Runs after the test body has returned, so hooks and callbacks that refer to the test's local
    // variables must be gone or unused by now.
    void TearDown() override
    {
        // Lets a t_slow handler that is still waiting return, since its thread would otherwise
        // stay blocked. Setting a promise twice throws, so a test that opens the gate itself must
        // put a fresh promise in its place.
        gate_open.set_value();
        shell.reset();
    }

    // Interface pages run no inline script: each test page is "t/<name>.html" loading "t/<name>.js".
    void add_page(std::string const& name, std::string_view script)
    {
        // The script address is relative to the page, so for "bridge" the page /t/bridge.html
        // loads /t/bridge.js. A query added to the page address does not change that.
        pages.add("/t/" + name + ".html",
            fmt::format(R"(<!DOCTYPE html><meta charset="utf-8"><body><script src="{}.js"></script></body>)", name));
        pages.add("/t/" + name + ".js", std::string(script));
    }

    static Platform::WindowDefinition page(std::string label, std::string url)
    {
        Platform::WindowDefinition definition;
        definition.label = std::move(label);
        definition.url = std::move(url);
        // Built from definition.label because `label` has been moved from by now. Tests find the X
        // window by this title, for example "test main".
        definition.title = "test " + definition.label;
        definition.width = 400;
        definition.height = 300;
        return definition;
    }

    // `count` is the total held in `reports`, not the number of new ones, so a test that has
    // already received some must add them in or clear the list first. Returns false on timeout.
    bool wait_reports(std::size_t count, std::chrono::milliseconds timeout = 90s)
    {
        return shell->run_until([&] { return reports.size() >= count; }, timeout);
    }

    // Serves `html` from a loopback server, shows it in the window "main" and waits for what the page posts back
    // to /report (nothing when it never reports).
    std::optional<std::string> outside_page_report(char const* html)
    {
        httplib::Server server;
        // Guards outside_report, which is written on a server thread and polled from the test's
        // thread.
        std::mutex lock;
        std::optional<std::string> outside_report;
        server.Get("/page",
            [html](httplib::Request const&, httplib::Response& response) { response.set_content(html, "text/html"); });
        server.Post("/report", [&](httplib::Request const& request, httplib::Response& response) {
            std::lock_guard guard(lock);
            outside_report = request.body;
            response.set_content("ok", "text/plain");
        });
        // Bound before the window is created because the port, picked by the system, is part of
        // the page's address.
        int port = server.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { server.listen_after_bind(); });
        // The outcome is kept in a bool so that the function reaches the join below in both cases.
        // Returning early would destroy a joinable thread, which ends the process.
        bool created = shell->create_window(page("main", fmt::format("http://127.0.0.1:{}/page", port))).has_value();
        if (created) {
            shell->run_until(
                [&] {
                    std::lock_guard guard(lock);
                    return outside_report.has_value();
                },
                90s);
        }
        // The handlers refer to `lock` and `outside_report` by reference, so the serving thread
        // has to end before these locals go away.
        server.stop();
        serving.join();
        std::lock_guard guard(lock);
        return outside_report;
    }

    // Returns a copy of the first report of this kind, so the result stays valid when `reports`
    // grows or is cleared. Later reports of the same kind are not seen.
    std::optional<Json> report(std::string const& kind) const
    {
        for (auto const& each : reports) {
            // A report without "kind" counts as having an empty one and is passed over.
            if (each.value("kind", "") == kind)
                return std::optional<Json>(std::in_place, each);
        }
        return std::nullopt;
    }

    // Runs a script in the view and returns its value as JSON text, so a string comes back with
    // its quotes: the title child is "\"child\"" in C++. Callers that start something without
    // needing its value end the script with "; 1", which makes the value a plain number instead of
    // the promise the call returns.
    std::optional<std::string> evaluate(std::string const& label, std::string const& script)
    {
        // Two layers can fail: the outer one is empty when no result came, the inner one holds the
        // script's error. Both become nullopt, and the second is printed so that the cause is not
        // lost.
        auto result = evaluate_in_view(*shell, label, script, PATIENCE);
        if (!result)
            return std::nullopt;
        if (!*result) {
            std::printf("script failed: %s\n", result->error().c_str());
            return std::nullopt;
        }
        return **result;
    }

    // The document of `path` has loaded in the view (navigation is asynchronous: the old document answers first).
    bool wait_loaded(std::string const& label, std::string const& path)
    {
        auto wanted = Json(Platform::interface_url(path) + "|complete").dump();
        return shell->run_until(
            [&] { return evaluate(label, "location.href + '|' + document.readyState") == wanted; }, 60s);
    }

    // A window showing the plugin page, with the built-in operations routed as at start-up.
    void open_plugin_page(std::string const& label)
    {
        // Built on the first call and kept for the rest of the test, so a second window shares the
        // same authority and identity. Setting builtin_operations takes effect at once, because
        // the routing reads that member on each call.
        if (!context) {
            auto built = generated_context();
            ASSERT_TRUE(built) << built.error();
            context = std::move(*built);
            builtin_operations = builtin_operation_router(context->authority, context->identity);
        }
        // The label travels as the query: in "t/plugin.html?pet" the script reads "pet" from
        // location.search and puts it in each report as "where". This is how report_at tells two
        // windows with the same page apart.
        auto path = "t/plugin.html?" + label;
        ASSERT_TRUE(shell->create_window(page(label, path)));
        ASSERT_TRUE(wait_loaded(label, path));
        // The page sends "loaded" as its last statement, so window.run and window.listenFor exist
        // once this report is in.
        ASSERT_TRUE(shell->run_until([&] { return report_at("loaded", label).has_value(); }, PATIENCE));
    }

    // Like report(), but also matches the window that sent it. The first match wins here too.
    std::optional<Json> report_at(std::string const& kind, std::string const& where) const
    {
        for (auto const& each : reports) {
            if (each.value("kind", "") == kind && each.value("where", "") == where)
                return std::optional<Json>(std::in_place, each);
        }
        return std::nullopt;
    }

    // Has the page of `label` run one built-in call and returns its report.
    std::optional<Json> run_call(std::string const& label, std::string const& kind, std::string const& name,
        Json const& arguments = Json::object())
    {
        // Each argument is written as JSON, which is also a JavaScript literal, so quotes and
        // backslashes in the values cannot break the script apart.
        auto script = fmt::format("window.run({}, {}, {}); 1", Json(kind).dump(), Json(name).dump(), arguments.dump());
        if (!evaluate(label, script))
            return std::nullopt;
        if (!shell->run_until([&] { return report_at(kind, label).has_value(); }, PATIENCE))
            return std::nullopt;
        return report_at(kind, label);
    }

    // Filled by the first open_plugin_page. It is a member so that what the router was built from
    // lives as long as the fixture.
    std::optional<ShellContext> context;
    // Empty until open_plugin_page installs the router, so tests without plugin pages run with no
    // built-in operations.
    BuiltinOperationRouter builtin_operations;
    WindowEventHook window_events;
    // Declared before `app`, so it is set up before the App is constructed and outlasts it.
    ScopedHome home;
    App app;
    CommandRegistry registry;
    Platform::MemoryAssets pages;
    // Initialised from `pages`, so it has to be declared after it. Through it the shell serves
    // both the test pages under /t/ and the real interface pages such as index.html.
    Platform::LayeredAssets assets { pages, Platform::interface_assets() };
    // Declared after the App, the registry and the assets it works with, so it is destroyed before
    // them even without the reset in TearDown.
    std::unique_ptr<Platform::GtkShell> shell;
    // Kept in order of arrival. Tests that count reports clear it between phases.
    std::vector<Json> reports;
    int counted { 0 };
    std::vector<std::string> opened;
    // Opened by TearDown, or earlier by a test that wants the t_slow answer while it runs.
    std::promise<void> gate_open;
};

} // namespace

// The window must come up hidden, and become visible only once the page has signalled that it is
// ready.
TEST_F(LiveShell, MainWindowStaysHiddenUntilTheInterfaceIsReady)
{
    StderrTap tap;
    boot_clock_start();
    ASSERT_TRUE(shell->create_window(main_window_definition()));
    EXPECT_FALSE(*shell->is_visible("main"));
    bool shown_early = false;
    ASSERT_TRUE(shell->run_until(
        [&] {
            // Visibility is read before main_revealed(). The other way round, a reveal landing
            // between the two reads would look like a window shown too early. shown_early keeps
            // its value once set, so one bad moment during the polling is enough to fail the test.
            bool visible = *shell->is_visible("main");
            shown_early = shown_early || (visible && !main_revealed());
            return visible;
        },
        90s))
        << tap.text();
    EXPECT_FALSE(shown_early);
    // Both lines must appear, the signal's arrival before the show. The second names the ready
    // signal as the reason, which rules out that the fallback showed the window.
    EXPECT_TRUE(lines_in_order(tap.text(), { "[boot] frontend_ready 到达（t=", "[boot] 主窗口显示（前端首帧就绪，t=" }))
        << tap.text();
    // The page shows what app_env answered.
    ASSERT_TRUE(shell->run_until(
        [&] { return evaluate("main", "document.getElementById('app-version').textContent") == "\"1.0.18\""; },
        PATIENCE));
    // Pins the platform text, so this expectation holds on x86_64 Linux only. The version text
    // above has to change together with the application's version.
    EXPECT_EQ(evaluate("main", "document.getElementById('app-os').textContent"), "\"linux · x86_64\"");
    EXPECT_EQ(*shell->current_url("main"), "quill://localhost/index.html");
}

// Compares pixels, not font names: each distinct Han character is drawn on a 64 by 64 canvas and
// its pixel data compared with that of the unassigned code point. A character is checked once, in
// the font of the first element where the walk meets it.
TEST_F(LiveShell, TheStartPageDrawsItsChineseTextWithRealGlyphs)
{
    ASSERT_TRUE(shell->create_window(main_window_definition()));
    ASSERT_TRUE(wait_loaded("main", "index.html"));
    // Draws every Chinese character of the page in the font its element uses, next to an unassigned code point:
    // a character without a glyph in any installed font comes out as that same missing-glyph box.
    auto script = R"JS((() => {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const draw = (font, text) => {
    context.clearRect(0, 0, 64, 64);
    context.font = font;
    context.fillText(text, 8, 48);
    return Array.from(context.getImageData(0, 0, 64, 64).data).join();
  };
  const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  const missing = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const font = getComputedStyle(node.parentElement).font;
    for (const character of node.data.match(/\p{Script=Han}/gu) || []) {
      if (seen.has(character)) continue;
      seen.add(character);
      if (draw(font, character) === draw(font, '\u0378')) missing.push(character);
    }
  }
  return { checked: seen.size, missing: missing.join('') };
})())JS";
    auto result = evaluate("main", script);
    ASSERT_TRUE(result);
    // "missing" alone would also be empty if the walk had found no text, so the number of
    // characters checked is tested too: 3 + 2 + 2 = 7 for the three words.
    auto drawn = Json::parse(*result);
    // The heading and the labels: 工作台, 版本, 系统.
    EXPECT_GE(drawn.at("checked").get<int>(), 7) << *result;
    EXPECT_EQ(drawn.at("missing").get<std::string>(), "") << "drawn as empty boxes; is a CJK font installed?";
}

// Covers the second way to show the main window: a page that sends no ready signal is shown by the
// timeout.
TEST_F(LiveShell, FallbackShowsAPageThatNeverSignals)
{
    StderrTap tap;
    boot_clock_start();
    // Keeps the real definition of the main window, label and hidden start included, and swaps
    // only the page.
    auto definition = main_window_definition();
    definition.url = "t/silent.html";
    ASSERT_TRUE(shell->create_window(definition));
    std::atomic<bool> fallback_done { false };
    // The fallback waits on a thread of its own, so the test's thread can go on turning the loop.
    // fallback_done is atomic because the two threads share it.
    ASSERT_TRUE(spawn_detached_thread({}, [&] {
        boot_fallback_show(app, 300ms);
        fallback_done = true;
    }));
    // Waiting for both matters: the flag shows that the fallback has returned and its log line can
    // be read, the visibility that the show took effect.
    ASSERT_TRUE(shell->run_until([&] { return fallback_done && *shell->is_visible("main"); }, PATIENCE));
    EXPECT_NE(tap.text().find("[boot] 主窗口显示（兜底超时：前端没有发就绪信号，t="), std::string::npos) << tap.text();
    // A late signal only logs.
    ASSERT_TRUE(wait_loaded("main", "t/silent.html"));
    // The window can become visible before its document has loaded, hence the wait above:
    // signalLate exists only after the page's script has run.
    ASSERT_TRUE(evaluate("main", "window.signalLate(); 1"));
    ASSERT_TRUE(shell->run_until(
        [&] { return tap.text().find("[boot] 忽略揭示请求（前端首帧就绪") != std::string::npos; }, PATIENCE))
        << tap.text();
}

TEST_F(LiveShell, PageCallsReachTheCoreAndAnswersComeBackUnchanged)
{
    ASSERT_TRUE(shell->create_window(page("main", "t/bridge.html")));
    // Six is the number of reports BRIDGE_SCRIPT sends when nothing fails. On a timeout the
    // message lists what did arrive.
    ASSERT_TRUE(wait_reports(6)) << Json(reports).dump();
    // The counter starts at 0 for a new App and goes up by one per call, and the page awaits each
    // call before the next, so the order is fixed.
    EXPECT_EQ(report("seq")->at("seq"), Json::parse("[0,1,2]"));
    EXPECT_EQ(report("async")->at("value"), Json::parse(R"({"echo":"héllo \"q\" </script> 中文","n":1.5})"));
    // The page must receive exactly the string the command failed with, as a string and not as an
    // Error object.
    EXPECT_EQ(report("coded")->at("error"), ui_error_string("mail.noHost", { "a|b", "引号\"" }, "没有主机"));
    EXPECT_EQ(report("coded")->at("type"), "string");
    EXPECT_EQ(report("unknown")->at("error"), "Command no_such_command not found");
    // The page sent an empty object, so the call fails on the missing "theme" before the command
    // can run. The text names both the argument and the command.
    EXPECT_EQ(report("argument")->at("error"),
        "invalid args `theme` for command `set_window_glass`: command set_window_glass missing required key theme");
    EXPECT_EQ(report("unwritable")->at("error"),
        "invalid args for command `app_env`: the arguments cannot be written as JSON");
    EXPECT_FALSE(report("failed"));
}

TEST_F(LiveShell, EventsReachListeningPagesAsDataInOrder)
{
    ASSERT_TRUE(shell->create_window(page("main", "t/events.html")));
    ASSERT_TRUE(shell->create_window(page("other", "t/events.html")));
    ASSERT_TRUE(wait_reports(2));
    // Drops the two "listening" reports, so the counts below start from zero.
    reports.clear();
    // Collects characters that would end a string or a script early if the payload were pasted
    // into source text: both quotes, a backslash, a closing script tag and U+2028, which older
    // JavaScript treats as a line end inside a string.
    Json tricky
        = { { "text", "quote \" apostrophe ' backslash \\ </script><script>window.hacked=1</script> 中文 ✓ 😀 \u2028" },
              { "nested", { { "n", 1 } } } };
    // The page stopped listening for this event, so it must add no report. If it did, it would
    // fail the kind check in the loop below.
    app.emit_to("main", "test://gone", Json(nullptr));
    app.emit_to("other", "test://event", Json("other only"));
    // Emits from another thread. The join blocks the test's thread while the loop stands still, so
    // emit_to must return without waiting for the page.
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            app.emit_to("main", "test://event", Json { { "i", i }, { "body", tricky } });
    });
    worker.join();
    // One report from "other" plus three from "main".
    ASSERT_TRUE(wait_reports(4));
    // The condition is never true, so this turns the loop for the full 300 ms and gives a surplus
    // report time to show up before the list is checked. The result is ignored on purpose.
    shell->run_until([] { return false; }, 300ms);
    std::vector<Json> to_main;
    int to_other = 0;
    for (auto const& each : reports) {
        // The payload's type tells the windows apart: "other" was sent a string, "main" objects.
        if (each.at("payload").is_string())
            ++to_other;
        else
            to_main.push_back(each.at("payload"));
        EXPECT_EQ(each.at("kind"), "event");
        EXPECT_EQ(each.at("event"), "test://event");
    }
    EXPECT_EQ(to_other, 1);
    ASSERT_EQ(to_main.size(), 3u);
    // Position i must hold event i, which checks the order as well as the content.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(to_main[i].at("i"), i);
        EXPECT_EQ(to_main[i].at("body"), tricky);
    }
    EXPECT_EQ(evaluate("main", "typeof window.hacked"), "\"undefined\"");
    // Listeners go with the page: after a reload nothing listens until the page listens again.
    reports.clear();
    // The silent page registers no listener, so an event that still caused a report would have
    // come from a listener left over from the old page.
    ASSERT_TRUE(shell->navigate("main", "t/silent.html"));
    ASSERT_TRUE(wait_loaded("main", "t/silent.html"));
    app.emit_to("main", "test://event", Json(1));
    shell->run_until([] { return false; }, 300ms);
    EXPECT_TRUE(reports.empty());
}

TEST_F(LiveShell, AnOutsidePageInTheMainWindowCannotInvoke)
{
    auto outside = outside_page_report(OUTSIDE_PAGE);
    ASSERT_TRUE(outside);
    auto result = Json::parse(*outside);
    EXPECT_EQ(result.at("hasBridge"), false);
    EXPECT_EQ(result.at("hasHandler"), false);
    EXPECT_EQ(result.at("fetch"), "failed");
    EXPECT_EQ(counted, 0);
    EXPECT_TRUE(reports.empty());
}

TEST_F(LiveShell, CallsWithoutTheViewTokenAreRefused)
{
    ASSERT_TRUE(shell->create_window(page("main", "t/frames.html")));
    ASSERT_TRUE(wait_reports(2));
    // The raw handler answers with "0" followed by the refusal text. It resolves instead of
    // rejecting, as a rejection would read "rejected:...".
    auto refused = "0" + std::string(Platform::BRIDGE_REFUSED);
    auto top = report("top");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->at("replies"), Json(std::vector<std::string> { refused, refused, refused }));
    auto frame = report("frame");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->at("data").at("hasBridge"), false);
    // The handler may or may not be visible inside the frame, and the test accepts both. Where it
    // is visible, a call must be refused.
    if (frame->at("data").at("hasHandler") == true) {
        EXPECT_EQ(frame->at("data").at("reply"), refused);
    }
    EXPECT_EQ(counted, 0);
}

TEST_F(LiveShell, OutsideCodeConnectionsAndImagesAreRefusedOnInterfacePages)
{
    httplib::Server server;
    std::atomic<int> asked { 0 };
    // Answers each GET with a working script and a header that lets other origins read it, so a
    // failed fetch or script load cannot be blamed on the server.
    server.Get(".*", [&](httplib::Request const&, httplib::Response& response) {
        ++asked;
        response.set_header("Access-Control-Allow-Origin", "*");
        response.set_content("window.outsideRan = true;", "text/javascript");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    ASSERT_TRUE(shell->create_window(page("main", fmt::format("t/policy.html?{}", port))));
    // The outcome is kept and asserted after the join below, because leaving the test with
    // `serving` still joinable would end the process.
    bool reported = shell->run_until([&] { return report("policy").has_value(); }, 60s);
    server.stop();
    serving.join();
    ASSERT_TRUE(reported) << Json(reports).dump();
    auto out = report("policy")->at("out");
    EXPECT_EQ(out.at("script"), "refused");
    EXPECT_EQ(out.at("image"), "refused");
    EXPECT_EQ(out.at("fetch"), "refused");
    EXPECT_EQ(out.at("inline"), "refused");
    EXPECT_EQ(out.at("eval"), "refused");
    EXPECT_EQ(out.at("outsideRan"), false);
    EXPECT_EQ(out.at("answer"), Json::parse(R"({"echo":"still here","n":1.5})"));
    // The strongest check: not one request reached the server. The image would fail to decode from
    // this JavaScript body in any case, so "refused" alone would not show that it was blocked.
    EXPECT_EQ(asked, 0);
}

TEST_F(LiveShell, SubframesOfOurOwnOriginCannotReachTheBridge)
{
    ASSERT_TRUE(shell->create_window(page("main", "t/subframe.html")));
    ASSERT_TRUE(shell->run_until([&] { return report("child").has_value(); }, 60s)) << Json(reports).dump();
    // Gives calls or events started by the frame time to arrive before the counters are read.
    shell->run_until([] { return false; }, 300ms);
    auto data = report("child")->at("data");
    EXPECT_EQ(data.at("seen"), "undefined");
    EXPECT_EQ(data.at("throughGetter"), "undefined");
    // Empty, not ["refused"]: the frame found no bridge object on which to make a call.
    EXPECT_EQ(data.at("calls"), Json::array());
    EXPECT_EQ(counted, 0);
    EXPECT_FALSE(report("event"));
}

// The page replaces the functions first and calls afterwards. A bridge that looked them up at call
// time would send "forged" or throw, while the expected outcome carries the real text both ways.
TEST_F(LiveShell, TheBridgeKeepsTheBuiltInsItWasInjectedWith)
{
    ASSERT_TRUE(shell->create_window(page("main", "t/builtins.html")));
    ASSERT_TRUE(shell->run_until([&] { return report("builtins").has_value(); }, 60s)) << Json(reports).dump();
    EXPECT_EQ(report("builtins")->at("outcome"), Json::parse(R"({"echo":{"echo":"real","n":1.5}})"));
    // Events still reach the listener registered before the page replaced Map.prototype.get.
    app.emit_to("main", "test://event", Json("delivered"));
    ASSERT_TRUE(shell->run_until([&] { return report("event").has_value(); }, PATIENCE));
    EXPECT_EQ(report("event")->at("payload"), "delivered");
}

TEST_F(LiveShell, InterfaceViewsStayOnOurScheme)
{
    ASSERT_TRUE(shell->create_window(page("main", "t/navigation.html")));
    // "opened" and then "still-here", about 300 ms after the attempt to leave.
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(report("opened")->at("isNull"), true);
    EXPECT_EQ(report("still-here")->at("url"), "quill://localhost/t/navigation.html");
    EXPECT_EQ(*shell->current_url("main"), "quill://localhost/t/navigation.html");
    // Neither came from the user, so nothing was handed to the browser.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(shell->window_labels(), std::vector<std::string> { "main" });
}

TEST_F(LiveShell, AnAnswerForAClosedViewIsDropped)
{
    ASSERT_TRUE(shell->create_window(page("slow", "t/slow.html")));
    ASSERT_TRUE(wait_reports(1));
    // Closes the window while its call to t_slow has no answer yet.
    ASSERT_TRUE(shell->close("slow"));
    EXPECT_FALSE(shell->has_window("slow"));
    // Lets the answer go out now that its view is gone. The fresh promise on the next line is for
    // TearDown, which sets gate_open again and would throw on one already set.
    gate_open.set_value();
    gate_open = {};
    // Time for the answer to be produced and dropped. A crash on the missing view would happen in
    // here.
    shell->run_until([] { return false; }, 500ms);
    EXPECT_FALSE(report("late"));
    // The shell goes on serving other pages.
    ASSERT_TRUE(shell->create_window(page("main", "t/bridge.html")));
    // One "waiting" report from the closed page plus the six of the bridge page.
    ASSERT_TRUE(wait_reports(7));
    EXPECT_TRUE(report("seq"));
}

// Drives the shell's own run loop instead of run_until: the first callback runs at the start, the
// second receives the run events that on_run_event passes to the features.
TEST_F(LiveShell, ExitRunsTheRegisteredHooks)
{
    std::vector<std::string> calls;
    FeatureList features(2);
    features[0].on_exit = [&](App&) { calls.push_back("recording"); };
    features[1].on_exit = [&](App&) { calls.push_back("mcp"); };
    std::thread quitter;
    int code = shell->run(
        [&] {
            ASSERT_TRUE(shell->create_window(page("main", "t/silent.html")));
            // The exit is requested from another thread after a short delay, so that the loop is
            // already turning by then.
            quitter = std::thread([&] {
                std::this_thread::sleep_for(100ms);
                shell->request_exit(7);
            });
        },
        [&](Platform::RunEvent const& event) { on_run_event(app, features, event); });
    quitter.join();
    // The code given to request_exit is what run() returns.
    EXPECT_EQ(code, 7);
    // A single exit runs the whole list twice, in the order of the features, so an on_exit hook
    // has to tolerate a second call.
    EXPECT_EQ(calls, (std::vector<std::string> { "recording", "mcp", "recording", "mcp" }));
    // After run() has returned, the shell takes no more work and says so by returning false.
    EXPECT_FALSE(shell->post([] {}));
}

TEST_F(LiveShell, WindowOperationsAndEvents)
{
    std::vector<std::pair<std::string, Platform::WindowEventKind>> events;
    window_events = [&](App&, Platform::WindowEvent const& event) {
        events.emplace_back(event.label, event.kind);
        return Platform::CloseDecision::Close;
    };
    // Looks for an event of this kind for window "w" since the list was last cleared.
    auto seen = [&](Platform::WindowEventKind kind) {
        return std::any_of(events.begin(), events.end(),
            [&](auto const& event) { return event.first == "w" && event.second == kind; });
    };
    ASSERT_TRUE(shell->create_window(page("w", "t/silent.html")));
    ASSERT_TRUE(shell->run_until([&] { return seen(Platform::WindowEventKind::Resized); }, PATIENCE));
    EXPECT_EQ(*shell->scale_factor("w"), 1.0);
    ASSERT_TRUE(shell->set_size("w", { 520, 410 }));
    // The new size is polled, because the window takes it on while the loop turns, not within
    // set_size.
    ASSERT_TRUE(
        shell->run_until([&] { return shell->size("w")->width == 520 && shell->size("w")->height == 410; }, PATIENCE));
    // Drops the events from creating and resizing, so that a Moved event found next belongs to
    // set_position.
    events.clear();
    ASSERT_TRUE(shell->set_position("w", { 130, 90 }));
    ASSERT_TRUE(shell->run_until([&] { return seen(Platform::WindowEventKind::Moved); }, PATIENCE));
    ASSERT_TRUE(shell->minimise("w"));
    ASSERT_TRUE(shell->run_until([&] { return *shell->is_minimised("w"); }, PATIENCE));
    ASSERT_TRUE(shell->unminimise("w"));
    ASSERT_TRUE(shell->run_until([&] { return !*shell->is_minimised("w"); }, PATIENCE));
    ASSERT_TRUE(shell->hide("w"));
    EXPECT_FALSE(*shell->is_visible("w"));
    ASSERT_TRUE(shell->show("w"));
    EXPECT_TRUE(*shell->is_visible("w"));
    ASSERT_TRUE(shell->set_title("w", "新标题"));
    // Closing takes effect at once: the Destroyed event and the missing window are checked without
    // turning the loop again.
    ASSERT_TRUE(shell->close("w"));
    EXPECT_TRUE(seen(Platform::WindowEventKind::Destroyed));
    EXPECT_FALSE(shell->has_window("w"));
    // An operation on a closed label returns an error naming it, so callers can handle a window
    // that has gone in the meantime.
    auto missing = shell->show("w");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "window not found: w");
    // The hook refers to the local `events`, while the fixture destroys the shell after this body
    // has returned, so it is taken out first.
    window_events = {};
}

TEST_F(LiveShell, ChildViewsShowOutsidePagesWithoutTheBridge)
{
    ASSERT_TRUE(shell->create_window(page("main", "t/silent.html")));
    // Child views are for outside pages: the address of an interface page is turned down, and the
    // label "embed" stays free for the real one below.
    auto refused
        = shell->create_child_view("main", Platform::ChildViewDefinition { "embed", "index.html", 0, 0, 100, 100 });
    ASSERT_FALSE(refused);
    httplib::Server server;
    server.Get("/child", [](httplib::Request const&, httplib::Response& response) {
        response.set_content(
            "<!DOCTYPE html><title>child</title><a id=a href=/elsewhere target=_blank>x</a>", "text/html");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    auto url = fmt::format("http://127.0.0.1:{}/child", port);
    ASSERT_TRUE(shell->create_child_view("main", Platform::ChildViewDefinition { "embed", url, 10, 10, 200, 100 }));
    // Title and bridge are read in one script, so "undefined" is known to come from the loaded
    // page and not from a blank one before it.
    bool loaded = shell->run_until(
        [&] { return evaluate("embed", "document.title + '|' + typeof window.__QUILL__") == "\"child|undefined\""; },
        60s);
    EXPECT_TRUE(loaded);
    // The owner's hooks decide where an outside view may go; no window is ever opened for it.
    std::vector<std::string> navigations, new_windows;
    // Returning false stops the navigation. The hook still sees the full target: "/blocked"
    // arrives resolved against the child's address, while current_url stays as it was.
    shell->set_navigation_hook("embed", [&](std::string const& target, bool, bool) {
        navigations.push_back(target);
        return false;
    });
    // This hook has no say in the result. It is just told the target, and the window list below
    // shows that no window was opened.
    shell->set_new_window_hook("embed", [&](std::string const& target, bool) { new_windows.push_back(target); });
    ASSERT_TRUE(evaluate("embed", "location.href = '/blocked'; 1"));
    ASSERT_TRUE(shell->run_until([&] { return !navigations.empty(); }, PATIENCE));
    EXPECT_EQ(navigations.front(), fmt::format("http://127.0.0.1:{}/blocked", port));
    EXPECT_EQ(*shell->current_url("embed"), url);
    ASSERT_TRUE(evaluate("embed", "document.getElementById('a').click(); 1"));
    ASSERT_TRUE(shell->run_until([&] { return !new_windows.empty(); }, PATIENCE));
    EXPECT_EQ(new_windows.front(), fmt::format("http://127.0.0.1:{}/elsewhere", port));
    EXPECT_EQ(shell->window_labels(), std::vector<std::string> { "main" });
    EXPECT_TRUE(shell->set_child_bounds("embed", 20, 20, 150, 80));
    // "main" is a window and not a child view, so its bounds cannot be set this way.
    EXPECT_FALSE(shell->set_child_bounds("main", 0, 0, 1, 1));
    // A child goes with its window.
    ASSERT_TRUE(shell->close("main"));
    EXPECT_FALSE(shell->current_url("embed"));
    server.stop();
    serving.join();
}

TEST_F(LiveShell, PetMayStartDraggingButNotMinimise)
{
    // The page is the same one the main window uses in the next test; only the label differs. What
    // a window may do therefore depends on its label.
    open_plugin_page("pet");
    auto drag = run_call("pet", "drag", "plugin:window|start_dragging");
    ASSERT_TRUE(drag);
    EXPECT_EQ(drag->at("ok"), true) << drag->dump();
    auto minimise = run_call("pet", "minimise", "plugin:window|minimize");
    ASSERT_TRUE(minimise);
    EXPECT_EQ(minimise->at("ok"), false);
    EXPECT_EQ(minimise->at("error"), "Command plugin:window|minimize not allowed by ACL");
    // The refusal has been answered already. This extra time would reveal a minimise that was
    // carried out all the same.
    shell->run_until([] { return false; }, 300ms);
    EXPECT_FALSE(*shell->is_minimised("pet"));
}

TEST_F(LiveShell, MainMinimisesAndMaximisesItsWindow)
{
    open_plugin_page("main");
    // Waits until the X server really shows the window before its state is changed. The title
    // comes from page().
    ASSERT_TRUE(shell->run_until([&] { return x_window_viewable("test main"); }, PATIENCE));
    auto maximise = run_call("main", "maximise", "plugin:window|maximize");
    ASSERT_TRUE(maximise);
    EXPECT_EQ(maximise->at("ok"), true) << maximise->dump();
    // "ok" means that the request was accepted; the window state follows later, so it is polled.
    ASSERT_TRUE(shell->run_until([&] { return shell->window_state("main")->maximised; }, PATIENCE));
    auto asked = run_call("main", "asked", "plugin:window|is_maximized");
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->at("value"), true);
    // The window is maximised at this point, so the toggle must restore it.
    auto toggled = run_call("main", "toggled", "plugin:window|toggle_maximize");
    ASSERT_TRUE(toggled);
    EXPECT_EQ(toggled->at("ok"), true);
    ASSERT_TRUE(shell->run_until([&] { return !shell->window_state("main")->maximised; }, PATIENCE));
    auto minimise = run_call("main", "minimise", "plugin:window|minimize");
    ASSERT_TRUE(minimise);
    EXPECT_EQ(minimise->at("ok"), true) << minimise->dump();
    ASSERT_TRUE(shell->run_until([&] { return *shell->is_minimised("main"); }, PATIENCE));
    EXPECT_TRUE(shell->has_window("main"));
}

// A close asked for by the page must reach the same hook as other close requests, and the hook's
// answer decides.
TEST_F(LiveShell, CloseFromMainGoesToTheClosePolicy)
{
    std::vector<std::string> asked;
    window_events = [&](App&, Platform::WindowEvent const& event) {
        // The hook also receives other kinds of window events, so only close requests are
        // recorded.
        if (event.kind == Platform::WindowEventKind::CloseRequested)
            asked.push_back(event.label);
        return Platform::CloseDecision::Keep;
    };
    open_plugin_page("main");
    auto closed = run_call("main", "close", "plugin:window|close");
    ASSERT_TRUE(closed);
    // The call succeeds although the window stays: the answer tells that the request was passed
    // on, not that the window closed.
    EXPECT_EQ(closed->at("ok"), true) << closed->dump();
    ASSERT_TRUE(shell->run_until([&] { return !asked.empty(); }, PATIENCE));
    EXPECT_EQ(asked, std::vector<std::string> { "main" });
    shell->run_until([] { return false; }, 300ms);
    EXPECT_TRUE(shell->has_window("main"));
    EXPECT_TRUE(*shell->is_visible("main"));
}

TEST_F(LiveShell, EventsOfOnePageReachTheListenersOfAnother)
{
    open_plugin_page("main");
    open_plugin_page("pet");
    ASSERT_TRUE(evaluate("pet", "window.listenFor('note:ping'); 1"));
    // "listening" is reported after the built-in listen call has been answered. Emitting before
    // that could miss the listener.
    ASSERT_TRUE(shell->run_until([&] { return report_at("listening", "pet").has_value(); }, PATIENCE));
    EXPECT_EQ(report_at("listening", "pet")->at("ok"), true);
    // The payload holds a closing script tag and non-ASCII text, to show that it crosses from page
    // to page as data.
    auto sent = run_call("main", "emit", "plugin:event|emit",
        Json { { "event", "note:ping" }, { "payload", { { "n", 1 }, { "t", "中 </script>" } } } });
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->at("ok"), true) << sent->dump();
    ASSERT_TRUE(shell->run_until([&] { return report_at("got", "pet").has_value(); }, PATIENCE));
    auto got = report_at("got", "pet");
    EXPECT_EQ(got->at("event"), "note:ping");
    EXPECT_EQ(got->at("payload"), Json::parse(R"({"n":1,"t":"中 </script>"})"));
    // The sender did not listen, so nothing came back to it.
    EXPECT_FALSE(report_at("got", "main"));
}

TEST_F(LiveShell, AnOutsidePageInMainGetsNothing)
{
    // A listening window is opened first, so an event sent by the outside page would have
    // somewhere to arrive.
    open_plugin_page("pet");
    ASSERT_TRUE(evaluate("pet", "window.listenFor('note:ping'); 1"));
    ASSERT_TRUE(shell->run_until([&] { return report_at("listening", "pet").has_value(); }, PATIENCE));
    auto outside = outside_page_report(OUTSIDE_PLUGIN_PAGE);
    ASSERT_TRUE(outside);
    auto result = Json::parse(*outside);
    EXPECT_EQ(result.at("hasBridge"), false);
    EXPECT_EQ(result.at("hasHandler"), false);
    EXPECT_FALSE(*shell->is_minimised("main"));
    EXPECT_FALSE(report_at("got", "pet"));
}

TEST_F(LiveShell, FileDialogClosedByTheUserAnswersCancelled)
{
    Platform::GtkFileDialog dialog(*shell);
    // Shared between the test and the timer callback. Both run on the thread that turns the loop,
    // so it needs no lock.
    struct Seen {
        std::string title;
        std::string filter;
        bool closed { false };
    } seen;
    // Plays the user: closes the chooser once it is on screen, noting what it showed.
    auto watcher = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* seen = static_cast<Seen*>(data);
            // The caller owns the returned list but not the windows in it, hence g_list_free on
            // the list alone.
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* each = toplevels; each; each = each->next) {
                // Skips other windows, and a chooser that exists but is not on screen yet; the
                // timer then tries again 20 ms later.
                if (!GTK_IS_FILE_CHOOSER_DIALOG(each->data) || !gtk_widget_get_mapped(GTK_WIDGET(each->data)))
                    continue;
                auto* window = GTK_WINDOW(each->data);
                seen->title = gtk_window_get_title(window);
                if (auto* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(window)))
                    seen->filter = gtk_file_filter_get_name(filter);
                // Acts like the window's close button, so the dialog ends the way it does when a
                // user dismisses it.
                gtk_window_close(window);
                seen->closed = true;
            }
            g_list_free(toplevels);
            // The timer removes itself once it has closed a chooser and keeps running until then.
            return seen->closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &seen);
    // The dialog is asked for from another thread because this one has to turn the loop that draws
    // it and runs the timer.
    auto answer = std::async(std::launch::async, [&] { return dialog.choose_file({ "选择头像图片", true }); });
    // A wait of zero just asks whether the answer is ready, so the loop is not held up.
    ASSERT_TRUE(shell->run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 60s));
    // The timer still exists only if it closed nothing. Removing a source that is already gone
    // makes GLib log a critical message.
    if (!seen.closed)
        g_source_remove(watcher);
    auto result = answer.get();
    ASSERT_TRUE(result) << result.error();
    // Cancelling is a success without a file, not an error.
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(seen.title, "选择头像图片");
    EXPECT_EQ(seen.filter, "Images");
}

TEST_F(LiveShell, MainThreadWaitTurnsTheLoopUntilDone)
{
    Platform::GlibMainThreadWait wait;
    std::atomic<bool> done { false };
    std::atomic<int> ticks { 0 };
    // The callback has no captures, as a C function pointer requires, and gets the counter through
    // its data pointer.
    auto ticker = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            ++*static_cast<std::atomic<int>*>(data);
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    // The worker ends the wait only once the loop has served the ticker a few times (or after a generous bound), so
    // a crowded machine that delays the main thread cannot end the wait before the loop had its chance.
    std::thread worker([&] {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Waits for more than 3 ticks, the same bound the test checks at the end. At 5 ms each, 4
        // ticks take about 20 ms.
        while (ticks.load() <= 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // Set before the wake: a loop woken first could find the condition still false and go back
        // to waiting.
        done = true;
        wait.wake();
    });
    wait.run_until([&] { return done.load(); });
    worker.join();
    // The source points at the local `ticks` and would otherwise go on firing after the test has
    // returned.
    g_source_remove(ticker);
    EXPECT_TRUE(done);
    // The loop kept serving other sources meanwhile.
    EXPECT_GT(ticks.load(), 3);
}
