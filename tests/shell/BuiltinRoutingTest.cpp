// Built-in `plugin:` calls without a display: the permission check by calling window, the operations on the
// headless shell, the close path and page-to-page events.
#include "lib/BuiltinOperations.h"
#include "lib/RunApp.h"
#include "lib/ShellContext.h"
#include "lib/ShellGlue.h"
#include "platform/HeadlessShell.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace std::chrono_literals;

namespace {

// Wires the real router to a headless shell, so a test acts as a page: `call` names the calling
// window, the router decides and operates on the shell, and the answer returns through a future.
// Effects are then read from the shell's window states, its operation list and its emitted events.
class BuiltinRouting : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto built = generated_context();
        ASSERT_TRUE(built) << built.error();
        context = std::move(*built);
        // The router takes its authority and identity from `context`, so the context has to be
        // filled first.
        attach_shell(app, shell, registry, { builtin_operation_router(context.authority, context.identity) });
        // "main1" begins with the label "main" yet is refused in the table of decisions below,
        // which shows that labels are not matched by prefix.
        for (auto const* label : { "main", "pet", "probe-a", "main1" }) {
            Platform::WindowDefinition definition;
            definition.label = label;
            definition.title = std::string("t ") + label;
            shell.run_on_main([&] { ASSERT_TRUE(shell.create_window(definition)); });
        }
    }
    // Returns whether the call succeeded and the body of its answer. The wait is bounded, so a
    // call that is never answered becomes an ordinary failure with "no answer" instead of hanging
    // the run.
    std::pair<bool, std::string> call(std::string label, std::string name, std::string arguments = "{}")
    {
        auto future = shell.call_from_page(std::move(label), std::move(name), std::move(arguments));
        if (future.wait_for(Testing::PATIENCE) != std::future_status::ready)
            return { false, "no answer" };
        return future.get();
    }
    // Filters the shell's whole record, which is not cleared between calls. Counts therefore
    // accumulate within a test, and a new delivery is found at the end.
    std::vector<Platform::HeadlessShell::Emitted> emitted_event(std::string const& event)
    {
        std::vector<Platform::HeadlessShell::Emitted> out;
        for (auto& each : shell.emitted()) {
            if (each.event == event)
                out.push_back(each);
        }
        return out;
    }

    ShellContext context;
    App app;
    CommandRegistry registry;
    // Declared last and so destroyed first, before the registry, app and context it was attached
    // to.
    Platform::HeadlessShell shell;
};

} // namespace

TEST(BuiltinContext, StartUpUsesTheFixedConfiguration)
{
    // Builds the context through the start-up helper, whereas the fixture calls
    // `generated_context` directly.
    auto context = build_context_on_big_stack(generated_context);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->identity.name, "velmorune");
    EXPECT_EQ(context->identity.version, "1.0.18");
    EXPECT_EQ(context->identity.identifier, "com.brackenfel.quillstrand");
    ASSERT_TRUE(context->authority);
    // Pins the size of the permission table: allowing or removing a command means changing this
    // number too.
    EXPECT_EQ(context->authority->table().allowed_commands.size(), 99u);
    ASSERT_EQ(context->windows.size(), 1u);
    auto const& main = context->windows[0];
    EXPECT_EQ(main.width, 1280);
    EXPECT_EQ(main.height, 860);
    EXPECT_TRUE(main.transparent);
    // The window is configured hidden; the process tests wait for the later log line that says it
    // was shown.
    EXPECT_FALSE(main.visible);
}

TEST_F(BuiltinRouting, DecisionsByCallingWindow)
{
    struct Case {
        char const* label;
        std::string name;
        char const* arguments;
        bool ok;
        std::string body;
    };
    auto refused = [](std::string const& name) { return "Command " + name + " not allowed by ACL"; };
    // The rows cover three ways to fail: the permission check refuses the window, the check passes
    // but this shell lacks the operation, or the arguments are wrong. The first depends on the
    // caller: `is_maximized` is answered for "probe-a" and refused for "pet". Windows are listed
    // by label, not by creation, so "main1" comes second although it was created last.
    Case const cases[] = {
        { "pet", "plugin:window|start_dragging", "{}", true, "null" },
        { "pet", "plugin:window|minimize", "{}", false, refused("plugin:window|minimize") },
        { "pet", "plugin:window|is_maximized", "{}", false, refused("plugin:window|is_maximized") },
        { "pet", "plugin:event|emit_to", R"({"target":"main","event":"x"})", false, refused("plugin:event|emit_to") },
        { "probe-a", "plugin:window|minimize", "{}", false, refused("plugin:window|minimize") },
        { "probe-a", "plugin:window|is_maximized", "{}", true, "false" },
        { "main1", "plugin:window|is_visible", "{}", false, refused("plugin:window|is_visible") },
        { "main", "plugin:window", "{}", false, refused("plugin:window") },
        { "main", "plugin:global-shortcut|register", "{}", false, refused("plugin:global-shortcut|register") },
        { "main", "plugin:window|set_title", R"({"value":"x"})", false, refused("plugin:window|set_title") },
        { "main", "plugin:app|exit", "{}", false, refused("plugin:app|exit") },
        { "main", "plugin:webview|create_webview_window", "{}", false,
            "plugin:webview|create_webview_window is not available: pages cannot open windows" },
        { "main", "plugin:window|title", "{}", true, "\"t main\"" },
        { "main", "plugin:window|activity_name", "{}", false,
            "plugin:window|activity_name is not available in this desktop shell" },
        { "main", "plugin:menu|new", "{}", false, "plugin:menu|new is not available in this desktop shell" },
        { "main", "plugin:app|version", "{}", true, "\"1.0.18\"" },
        { "main", "plugin:app|name", "{}", true, "\"velmorune\"" },
        { "main", "plugin:app|identifier", "{}", true, "\"com.brackenfel.quillstrand\"" },
        { "main", "plugin:path|join", R"({"paths":["/a","b/../c","d.txt"]})", true, "\"/a/c/d.txt\"" },
        { "main", "plugin:path|basename", R"({"path":"/a/b.png","ext":".png"})", true, "\"b\"" },
        { "main", "plugin:path|is_absolute", R"({"path":"rel/x"})", true, "false" },
        { "main", "plugin:window|get_all_windows", "{}", true, R"(["main","main1","pet","probe-a"])" },
        { "main", "plugin:event|listen", R"({"event":"bad name"})", false,
            "invalid args `event` for command `listen`: event names must be non-empty and hold only letters, digits, "
            "'-', '/', ':' and '_'" },
        { "main", "plugin:event|listen", "[1]", false,
            "invalid args for command `listen`: the arguments are not one JSON object" },
    };
    // Bodies are compared in full. A success carries JSON text, so a title arrives with its
    // quotes, while a failure carries the bare message.
    for (auto const& each : cases) {
        auto [ok, body] = call(each.label, each.name, each.arguments);
        EXPECT_EQ(ok, each.ok) << each.label << " " << each.name << ": " << body;
        EXPECT_EQ(body, each.body) << each.label << " " << each.name;
    }
    // Refused calls leave the windows as they were; allowed ones act on the caller's own window.
    EXPECT_FALSE(shell.window("pet")->minimised);
    EXPECT_FALSE(shell.window("probe-a")->minimised);
    // The drag was requested with empty arguments, so the "pet" in this entry can only come from
    // the caller's label.
    auto operations = shell.operations();
    EXPECT_NE(std::find(operations.begin(), operations.end(), "start dragging pet"), operations.end());
}

TEST_F(BuiltinRouting, MainMinimisesAndMaximisesItsOwnWindow)
{
    EXPECT_EQ(call("main", "plugin:window|maximize"), std::pair(true, std::string("null")));
    EXPECT_TRUE(shell.window("main")->maximised);
    EXPECT_EQ(call("main", "plugin:window|is_maximized"), std::pair(true, std::string("true")));
    EXPECT_EQ(call("main", "plugin:window|toggle_maximize").first, true);
    EXPECT_FALSE(shell.window("main")->maximised);
    // The second toggle maximises the window again so that `unmaximize` has something to undo;
    // without it the next check would pass even if that call did nothing.
    EXPECT_EQ(call("main", "plugin:window|toggle_maximize").first, true);
    EXPECT_EQ(call("main", "plugin:window|unmaximize").first, true);
    EXPECT_FALSE(shell.window("main")->maximised);
    EXPECT_EQ(call("main", "plugin:window|minimize").first, true);
    EXPECT_TRUE(shell.window("main")->minimised);
    EXPECT_EQ(call("main", "plugin:window|is_minimized"), std::pair(true, std::string("true")));
    // Only the caller's window.
    EXPECT_FALSE(shell.window("pet")->minimised);
    EXPECT_FALSE(shell.window("pet")->maximised);
}

TEST_F(BuiltinRouting, CloseAsksTheCloseHandlerAndNeverDestroysDirectly)
{
    // One feature keeps the window; the other, later in the list, would let it go and still sees the request.
    std::vector<std::string> asked;
    FeatureList features(2);
    features[0].window_events = [&](App&, Platform::WindowEvent const& event) {
        // Only close requests are recorded, so other window events that reach the handler cannot
        // disturb the expected list.
        if (event.kind == Platform::WindowEventKind::CloseRequested)
            asked.push_back("keep " + event.label);
        return Platform::CloseDecision::Keep;
    };
    features[1].window_events = [&](App&, Platform::WindowEvent const& event) {
        if (event.kind == Platform::WindowEventKind::CloseRequested)
            asked.push_back("close " + event.label);
        return Platform::CloseDecision::Close;
    };
    auto router = builtin_operation_router(context.authority, context.identity);
    // Attaches the shell again, this time with the features' window events beside the router, so
    // that a close request has handlers to ask.
    attach_shell(app, shell, registry, { router, window_events_of(features) });
    // The page gets null although the window stays: the answer confirms the request, not the
    // closing.
    EXPECT_EQ(call("main", "plugin:window|close"), std::pair(true, std::string("null")));
    // An empty task on the main thread gives the close request its turn there before `asked` is
    // read.
    shell.run_on_main([] {});
    // Both handlers are asked, in list order, even though the first already said Keep; a later
    // Close does not override it.
    EXPECT_EQ(asked, (std::vector<std::string> { "keep main", "close main" }));
    EXPECT_TRUE(shell.has_window("main"));
    auto operations = shell.operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "close main"), 0);
    // When the handler lets the window go, it goes through the same path.
    attach_shell(app, shell, registry, { router });
    // With no window events attached nobody objects, and the same call now removes the window.
    EXPECT_EQ(call("main", "plugin:window|close").first, true);
    shell.run_on_main([] {});
    EXPECT_FALSE(shell.has_window("main"));
}

TEST_F(BuiltinRouting, EventsOfOnePageReachTheListenersOfAnother)
{
    // The body of the answer is the listener's id as JSON text; it is pasted unchanged into the
    // `unlisten` arguments further down.
    auto main_id = call("main", "plugin:event|listen", R"({"event":"note:ping"})");
    ASSERT_TRUE(main_id.first) << main_id.second;
    ASSERT_TRUE(call("pet", "plugin:event|listen", R"({"event":"note:ping"})").first);
    ASSERT_TRUE(call("probe-a", "plugin:event|listen", R"({"event":"note:other"})").first);

    ASSERT_EQ(call("pet", "plugin:event|emit", R"({"event":"note:ping","payload":{"n":1,"t":"中"}})"),
        std::pair(true, std::string("null")));
    auto delivered = emitted_event("note:ping");
    // The sender "pet" also listens and so receives its own event, while "probe-a" listens to
    // another name and is left out.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].label, "main");
    EXPECT_EQ(delivered[1].label, "pet");
    // The payload arrives as compact JSON, with its key order kept and the Chinese character
    // unescaped.
    EXPECT_EQ(delivered[0].payload, R"({"n":1,"t":"中"})");

    ASSERT_TRUE(call("main", "plugin:event|emit_to", R"({"target":"pet","event":"note:ping","payload":2})").first);
    delivered = emitted_event("note:ping");
    // Only the target is added, although "main" listens to the same event: two earlier deliveries
    // plus one make three, and the new one is at index 2.
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[2].label, "pet");
    EXPECT_EQ(delivered[2].payload, "2");
    // A target that does not listen gets nothing.
    ASSERT_TRUE(call("main", "plugin:event|emit_to", R"({"target":"probe-a","event":"note:ping"})").first);
    // The call itself succeeds; only the unchanged count shows that nothing was delivered.
    EXPECT_EQ(emitted_event("note:ping").size(), 3u);

    ASSERT_TRUE(
        call("main", "plugin:event|unlisten", R"({"event":"note:ping","eventId":)" + main_id.second + "}").first);
    ASSERT_TRUE(call("probe-a", "plugin:event|emit", R"({"event":"note:ping"})").first);
    delivered = emitted_event("note:ping");
    // With "main" gone only "pet" is left, so three becomes four. The sender need not listen
    // itself, and a missing payload is delivered as null.
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered[3].label, "pet");
    EXPECT_EQ(delivered[3].payload, "null");
}

TEST_F(BuiltinRouting, ACallerThatIsNotLocalIsRefusedEverything)
{
    std::promise<Answer> answered;
    // Built by hand to set the caller's flags, which `call` has no parameter for. The label is
    // that of an existing window, so the refusal cannot come from an unknown name.
    Invocation invocation { "plugin:window|is_visible", "{}", Caller { "main", false, false },
        [&](Answer answer) { answered.set_value(std::move(answer)); } };
    run_builtin_call(app, context.authority, context.identity, std::move(invocation));
    // Waits without a limit, so a refusal must still call the responder. Answering twice would
    // make `set_value` throw.
    auto answer = answered.get_future().get();
    EXPECT_FALSE(answer.ok);
    // The text is the same as for a window without the permission, so the page cannot tell the two
    // reasons apart.
    EXPECT_EQ(answer.body, "Command plugin:window|is_visible not allowed by ACL");
}
