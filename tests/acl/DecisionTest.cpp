// Who may call which built-in operation: decisions over (window label, our own page or not, invoked name).
#include "acl/AppContext.h"
#include "acl/Permissions.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Acl;

namespace {

// Builds the access table on the first call and hands the same object to each later caller. It is
// const because it is shared: a test that needs other rules copies it or fills a table of its own.
// If the build fails, the exception leaves the static unset, and the next call tries again.
AccessTable const& table()
{
    static AccessTable const value = [] {
        auto built = build_access_table();
        if (!built)
            throw std::runtime_error(built.error());
        return std::move(*built);
    }();
    return value;
}

// One decision to check. The label and the name are std::string rather than C strings because some
// rows carry an embedded NUL, which a C string would cut off.
struct Case {
    std::string label;
    bool is_local;
    std::string name;
    bool allowed;
};

} // namespace

TEST(Decision, Table)
{
    using namespace std::string_literals;
    // The `s` suffix keeps the length of a literal. `"main\0"s` has five characters and must be
    // refused; without the suffix it would convert to the four characters `main`, and the row
    // would ask about the real main window and fail. With these near misses in the list, a matcher
    // that trims, folds case or stops at a prefix breaks at least one row.
    Case const cases[] = {
        // The main window's own actions.
        { "main", true, "plugin:window|close", true },
        { "main", true, "plugin:window|minimize", true },
        { "main", true, "plugin:window|maximize", true },
        { "main", true, "plugin:window|unmaximize", true },
        { "main", true, "plugin:window|toggle_maximize", true },
        { "main", true, "plugin:window|start_dragging", true },
        { "main", true, "plugin:window|is_maximized", true },
        { "main", true, "plugin:app|shell_version", true },
        { "main", true, "plugin:event|listen", true },
        { "main", true, "plugin:webview|create_webview_window", true },
        // … which the other windows do not get.
        { "probe-a", true, "plugin:window|close", false },
        { "record-pick", true, "plugin:window|close", false },
        { "record-frame", true, "plugin:window|start_dragging", false },
        { "probe-a", true, "plugin:webview|create_webview_window", false },
        { "record-frame", true, "plugin:webview|create_webview_window", false },
        { "pet", true, "plugin:webview|create_webview_window", false },
        // Default sets reach probes and recording windows.
        { "probe-a", true, "plugin:window|title", true },
        { "probe-a2", true, "plugin:path|join", true },
        { "probe-b", true, "plugin:event|emit_to", true },
        { "record-pick", true, "plugin:image|new", true },
        { "record-frame", true, "plugin:resources|close", true },
        { "record-pick", true, "plugin:webview|webview_size", true },
        { "record-frame", true, "plugin:menu|popup", true },
        { "probe-a", true, "plugin:tray|set_tooltip", true },
        // The pet windows: drag and events, nothing else.
        { "pet", true, "plugin:window|start_dragging", true },
        { "pet-chat", true, "plugin:window|start_dragging", true },
        { "pet", true, "plugin:event|emit", true },
        { "pet-chat", true, "plugin:event|listen", true },
        { "pet", true, "plugin:event|unlisten", true },
        { "pet", true, "plugin:event|emit_to", false },
        { "pet", true, "plugin:window|minimize", false },
        { "pet", true, "plugin:window|title", false },
        { "pet", true, "plugin:app|version", false },
        { "pet-chat", true, "plugin:path|join", false },
        { "pet", true, "plugin:image|new", false },
        { "pet", true, "plugin:resources|close", false },
        { "pet-chat", true, "plugin:webview|webview_size", false },
        // Labels are exact.
        { "main1", true, "plugin:window|close", false },
        { "main1", true, "plugin:app|version", false },
        { "Main", true, "plugin:window|close", false },
        { "main ", true, "plugin:window|close", false },
        { "main\0"s, true, "plugin:window|close", false },
        { "", true, "plugin:app|version", false },
        { "probe-a3", true, "plugin:window|title", false },
        { "pets", true, "plugin:window|start_dragging", false },
        // Catalogued but never granted, from any window.
        { "main", true, "plugin:window|show", false },
        { "main", true, "plugin:window|set_title", false },
        { "main", true, "plugin:window|unminimize", false },
        { "main", true, "plugin:window|destroy", false },
        { "main", true, "plugin:window|create", false },
        { "main", true, "plugin:app|exit", false },
        { "main", true, "plugin:app|app_hide", false },
        { "main", true, "plugin:webview|set_webview_size", false },
        { "main", true, "plugin:webview|webview_close", false },
        { "main", true, "plugin:webview|print", false },
        { "main", true, "plugin:global-shortcut|register", false },
        { "pet", true, "plugin:global-shortcut|unregister_all", false },
        // Names that are not exactly an access key.
        { "main", true, "plugin:window", false },
        { "main", true, "plugin:window|", false },
        { "main", true, "plugin:|close", false },
        { "main", true, "plugin:", false },
        { "main", true, "plugin:window|close|close", false },
        { "main", true, "plugin:core:window|close", false },
        { "main", true, "plugin:Window|close", false },
        { "main", true, "plugin:window|Close", false },
        { "main", true, "plugin:window|close "s, false },
        { "main", true, "plugin:window|close\0"s, false },
        { "main", true, "plugin:window|start-dragging", false },
        // An outside page in a listed window gets nothing.
        { "main", false, "plugin:window|close", false },
        { "main", false, "plugin:event|listen", false },
        { "main", false, "plugin:app|version", false },
        { "pet", false, "plugin:window|start_dragging", false },
        { "probe-a", false, "plugin:window|title", false },
        // The application's own commands are not looked up here: the dispatcher owns them.
        { "main", true, "note_save", true },
        { "pet", true, "pet_state", true },
    };
    for (auto const& c : cases) {
        auto result = check_builtin_access(table(), c.label, c.is_local, c.name);
        EXPECT_EQ(result.has_value(), c.allowed)
            << "label `" << c.label << "` local " << c.is_local << " name `" << c.name << "`";
        // The text is compared only where a refusal was both expected and given. A row that is
        // wrongly allowed has already failed above and has no error to read, and the loop goes on
        // to the remaining rows.
        if (!c.allowed && !result) {
            EXPECT_EQ(result.error(), "Command " + c.name + " not allowed by ACL");
        }
    }
}

// The refusal quotes the name just as it was invoked. `plugin:window` has no `|` and so no
// operation part, yet it appears whole in the message instead of being replaced by a parse error.
TEST(Decision, RefusalNamesTheFullInvokedName)
{
    auto refused = check_builtin_access(table(), "pet", true, "plugin:window|minimize");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command plugin:window|minimize not allowed by ACL");
    refused = check_builtin_access(table(), "main", true, "plugin:window");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command plugin:window not allowed by ACL");
}

TEST(Decision, RepeatedEntriesDecideAsOne)
{
    // Two identical main entries under a key admit exactly what one would.
    AccessTable trimmed = table();
    for (auto key : { "plugin:app|shell_version", "plugin:window|is_maximized", "plugin:event|listen" }) {
        auto& entries = trimmed.allowed_commands.at(key);
        // The premise of the comparison: only if the first two entries are equal does erasing one
        // remove nothing but a repeat. If they differ, the test stops here.
        ASSERT_EQ(entries[0], entries[1]) << key;
        entries.erase(entries.begin());
    }
    // Both tables are asked the same question and only the verdicts are compared, so a pair of
    // refusals counts as agreement.
    for (std::string label : { "main", "probe-a", "record-pick", "pet", "main1" }) {
        for (auto key : { "plugin:app|shell_version", "plugin:window|is_maximized", "plugin:event|listen" })
            EXPECT_EQ(check_builtin_access(table(), label, true, key).has_value(),
                check_builtin_access(trimmed, label, true, key).has_value())
                << label << " " << key;
    }
}

TEST(Decision, DeniedEntriesRemoteEntriesAndTheAppCommandCheck)
{
    auto pattern = [](char const* text) { return *GlobPattern::compile(text); };
    AccessTable custom;
    // The allow pattern `probe-*` covers both `probe-a` and `probe-b`, and the deny pattern below
    // names `probe-b` alone. The same call is therefore granted to the first and refused to the
    // second, which isolates the effect of the deny entry.
    custom.allowed_commands["plugin:window|close"].push_back(
        AccessEntry { ExecutionContext::Local, {}, { pattern("probe-*") }, {}, {} });
    custom.denied_commands["plugin:window|close"].push_back(
        AccessEntry { ExecutionContext::Local, {}, { pattern("probe-b") }, {}, {} });
    // The label pattern `*` fits every window, so a refusal of `plugin:window|hide` can't be put
    // down to the label: it must come from the entry being Remote.
    custom.allowed_commands["plugin:window|hide"].push_back(
        AccessEntry { ExecutionContext::Remote, "https://example.com/*", { pattern("*") }, {}, {} });

    EXPECT_TRUE(check_builtin_access(custom, "probe-a", true, "plugin:window|close"));
    // A deny entry that matches wins over an allow entry.
    EXPECT_FALSE(check_builtin_access(custom, "probe-b", true, "plugin:window|close"));
    // Remote entries are not matched here, from our pages or others.
    EXPECT_FALSE(check_builtin_access(custom, "main", true, "plugin:window|hide"));
    EXPECT_FALSE(check_builtin_access(custom, "main", false, "plugin:window|hide"));

    // The table has no entry for `note_save`. While app_command_check is off, this name passes
    // regardless; once the flag is on, it is looked up like the others, and the missing entry
    // means a refusal.
    EXPECT_TRUE(check_builtin_access(custom, "main", true, "note_save"));
    custom.app_command_check = true;
    auto refused = check_builtin_access(custom, "main", true, "note_save");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command note_save not allowed by ACL");
    // With a Local entry for `main` the command passes again, but only from our own pages: the
    // last call differs in is_local alone and is refused.
    custom.allowed_commands["note_save"].push_back(
        AccessEntry { ExecutionContext::Local, {}, { pattern("main") }, {}, {} });
    EXPECT_TRUE(check_builtin_access(custom, "main", true, "note_save"));
    EXPECT_FALSE(check_builtin_access(custom, "main", false, "note_save"));
}

// check_builtin_call has two stages: the table's verdict first, then operations that are refused
// even when the table allows them. The wording shows which stage answered, `not allowed by ACL`
// for the table and `is not available` for the second, so the error texts are compared in full.
TEST(Decision, OperationsRefusedAfterTheTable)
{
    CommandAuthority authority(build_manifests(), table());

    // Passes the table from `main`, refused all the same: pages do not open windows.
    ASSERT_TRUE(authority.check("main", true, "plugin:webview|create_webview_window"));
    auto refused = check_builtin_call(authority, "main", true, "plugin:webview|create_webview_window");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "plugin:webview|create_webview_window is not available: pages cannot open windows");
    // From elsewhere the table answers first.
    refused = check_builtin_call(authority, "probe-a", true, "plugin:webview|create_webview_window");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command plugin:webview|create_webview_window not allowed by ACL");

    // The expected verdict follows is_development_build(), so the test holds in either kind of
    // build. The message is checked only when there was a refusal.
    auto devtools = check_builtin_call(authority, "main", true, "plugin:webview|internal_toggle_devtools");
    EXPECT_EQ(devtools.has_value(), is_development_build());
    if (!devtools) {
        EXPECT_EQ(devtools.error(),
            "plugin:webview|internal_toggle_devtools is not available: developer tools exist only in a development "
            "build");
    }

    for (auto name :
        { "plugin:window|minimize", "plugin:window|close", "plugin:event|emit", "plugin:app|version", "note_save" })
        EXPECT_TRUE(check_builtin_call(authority, "main", true, name)) << name;
    // What the table refuses stays refused: a window without the grant and an outside page in
    // `main` get no further by going through the second stage.
    EXPECT_FALSE(check_builtin_call(authority, "pet", true, "plugin:window|minimize"));
    EXPECT_FALSE(check_builtin_call(authority, "main", false, "plugin:window|minimize"));
}
