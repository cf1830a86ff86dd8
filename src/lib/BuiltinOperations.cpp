#include "lib/BuiltinOperations.h"

#include "lib/JsonArg.h"
#include "lib/ParamReader.h"
#include "lib/ShellGlue.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

namespace Quill {

std::uint64_t PageEventListeners::add(std::string const& window_label, std::string const& event)
{
    std::lock_guard lock(m_lock);
    auto id = m_next_id++;
    m_listeners[{ window_label, event }].insert(id);
    return id;
}

void PageEventListeners::remove(std::string const& window_label, std::string const& event, std::uint64_t id)
{
    std::lock_guard lock(m_lock);
    auto found = m_listeners.find({ window_label, event });
    if (found == m_listeners.end())
        return;
    found->second.erase(id);
    if (found->second.empty())
        m_listeners.erase(found);
}

void PageEventListeners::forget_window(std::string const& window_label)
{
    std::lock_guard lock(m_lock);
    std::erase_if(m_listeners, [&](auto const& entry) { return entry.first.first == window_label; });
}

std::vector<std::string> PageEventListeners::windows_for(std::string const& event) const
{
    std::lock_guard lock(m_lock);
    std::vector<std::string> out;
    for (auto const& [key, ids] : m_listeners) {
        if (key.second == event && !ids.empty())
            out.push_back(key.first);
    }
    return out;
}

bool PageEventListeners::listens(std::string const& window_label, std::string const& event) const
{
    std::lock_guard lock(m_lock);
    return m_listeners.contains({ window_label, event });
}

std::string unsupported_operation_text(std::string_view invoked_name)
{
    return fmt::format("{} is not available in this desktop shell", invoked_name);
}

namespace {

using Detail::invalid_arg_text;
using Detail::missing_key_text;

struct Call {
    App& app;
    Platform::ShellHost& shell;
    BuiltinIdentity const& identity;
    std::string const& name;
    std::string_view plugin;
    std::string_view command;
    Json arguments;
    std::string const& window;
};

Result<Json const*> argument(Call const& call, std::string_view key, bool required = true)
{
    auto found = call.arguments.find(key);
    if (found == call.arguments.end()) {
        if (required)
            return fail(missing_key_text(call.command, key));
        return nullptr;
    }
    return &*found;
}

Result<std::string> text_argument(Call const& call, std::string_view key)
{
    auto const* value = TRY(argument(call, key));
    if (!value->is_string())
        return fail(invalid_arg_text(
            call.command, key, fmt::format("invalid type: {}, expected a string", json_type_name(*value))));
    return value->get<std::string>();
}

// Event names stay plain so that they can never be read as anything but a name on either side.
Result<std::string> event_argument(Call const& call)
{
    auto event = TRY(text_argument(call, "event"));
    bool plain = !event.empty();
    for (unsigned char c : event)
        plain = plain && (std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_');
    if (!plain)
        return fail(invalid_arg_text(call.command, "event",
            "event names must be non-empty and hold only letters, digits, '-', '/', ':' and '_'"));
    return event;
}

std::shared_ptr<PageEventListeners> listeners(App& app)
{
    if (auto existing = app.state<PageEventListeners>())
        return existing;
    app.manage(std::make_shared<PageEventListeners>());
    return app.state<PageEventListeners>();
}

Json position_json(Platform::PhysicalPosition position)
{
    return Json { { "x", position.x }, { "y", position.y } };
}

Json size_json(Platform::PhysicalSize size)
{
    return Json { { "width", size.width }, { "height", size.height } };
}

Json monitor_json(Platform::MonitorInfo const& monitor)
{
    Json out = Json::object();
    out["name"] = monitor.name ? Json(*monitor.name) : Json(nullptr);
    out["position"] = position_json(monitor.position);
    out["size"] = size_json(monitor.size);
    out["scaleFactor"] = monitor.scale_factor;
    return out;
}

Result<Json> event_operation(Call const& call)
{
    auto registry = listeners(call.app);
    if (call.command == "listen") {
        auto event = TRY(event_argument(call));
        return Json(registry->add(call.window, event));
    }
    if (call.command == "unlisten") {
        auto event = TRY(event_argument(call));
        auto const* id = TRY(argument(call, "eventId"));
        auto number = json_to_uint64(*id);
        if (!number)
            return fail(invalid_arg_text(call.command, "eventId", number.error()));
        registry->remove(call.window, event, *number);
        return Json(nullptr);
    }
    if (call.command == "emit" || call.command == "emit_to") {
        auto event = TRY(event_argument(call));
        auto const* payload = TRY(argument(call, "payload", false));
        auto text = json_compact(payload ? *payload : Json(nullptr));
        std::vector<std::string> windows = registry->windows_for(event);
        if (call.command == "emit_to") {
            auto const* target = TRY(argument(call, "target"));
            std::string label;
            if (target->is_string())
                label = target->get<std::string>();
            else if (target->is_object() && target->contains("label") && (*target)["label"].is_string())
                label = (*target)["label"].get<std::string>();
            else
                return fail(invalid_arg_text(call.command, "target", "expected a window label"));
            std::erase_if(windows, [&](auto const& each) { return each != label; });
        }
        for (auto const& window : windows)
            call.shell.emit(window, event, text);
        return Json(nullptr);
    }
    return fail(unsupported_operation_text(call.name));
}

// The answer of an operation that only acts.
Result<Json> acted(Result<void> const& outcome)
{
    if (!outcome)
        return fail(outcome.error());
    return Json(nullptr);
}

Result<Json> toggle_maximize(Call const& call, bool only_resizable)
{
    auto state = TRY(call.shell.window_state(call.window));
    if (only_resizable && !state.resizable)
        return Json(nullptr);
    return acted(state.maximised ? call.shell.unmaximise(call.window) : call.shell.maximise(call.window));
}

Result<Json> available_monitors(Call const& call)
{
    Json out = Json::array();
    for (auto const& monitor : TRY(call.shell.monitors(call.window)))
        out.push_back(monitor_json(monitor));
    return out;
}

// The first monitor `wanted` picks, or null.
template<typename Predicate>
Json first_monitor(std::vector<Platform::MonitorInfo> const& monitors, Predicate wanted)
{
    for (auto const& monitor : monitors) {
        if (wanted(monitor))
            return monitor_json(monitor);
    }
    return Json(nullptr);
}

Result<Json> current_monitor(Call const& call)
{
    return first_monitor(TRY(call.shell.monitors(call.window)), [](auto const& monitor) { return monitor.current; });
}

Result<Json> primary_monitor(Call const& call)
{
    return first_monitor(TRY(call.shell.monitors(call.window)), [](auto const& monitor) { return monitor.primary; });
}

Result<Json> monitor_from_point(Call const& call)
{
    auto monitors = TRY(call.shell.monitors(call.window));
    auto const* x_value = TRY(argument(call, "x"));
    auto const* y_value = TRY(argument(call, "y"));
    auto x = json_to_double(*x_value);
    auto y = json_to_double(*y_value);
    if (!x)
        return fail(invalid_arg_text(call.command, "x", x.error()));
    if (!y)
        return fail(invalid_arg_text(call.command, "y", y.error()));
    return first_monitor(monitors, [x = *x, y = *y](Platform::MonitorInfo const& monitor) {
        return x >= monitor.position.x && y >= monitor.position.y && x < monitor.position.x + double(monitor.size.width)
            && y < monitor.position.y + double(monitor.size.height);
    });
}

using WindowOperation = Result<Json> (*)(Call const&);

// The window operations that act or look beyond the calling window's own state.
constexpr std::pair<std::string_view, WindowOperation> WINDOW_OPERATIONS[] = {
    { "minimize", [](Call const& call) { return acted(call.shell.minimise(call.window)); } },
    { "maximize", [](Call const& call) { return acted(call.shell.maximise(call.window)); } },
    { "unmaximize", [](Call const& call) { return acted(call.shell.unmaximise(call.window)); } },
    { "toggle_maximize", [](Call const& call) { return toggle_maximize(call, false); } },
    { "internal_toggle_maximize", [](Call const& call) { return toggle_maximize(call, true); } },
    // Closing is the close policy's decision, as when the user clicks the window's close button.
    { "close", [](Call const& call) { return acted(call.shell.request_close(call.window)); } },
    { "start_dragging", [](Call const& call) { return acted(call.shell.start_dragging(call.window)); } },
    { "get_all_windows", [](Call const& call) -> Result<Json> { return Json(call.shell.window_labels()); } },
    { "cursor_position",
        [](Call const& call) -> Result<Json> { return position_json(TRY(call.shell.cursor_position())); } },
    { "available_monitors", available_monitors },
    { "current_monitor", current_monitor },
    { "primary_monitor", primary_monitor },
    { "monitor_from_point", monitor_from_point },
};

using WindowStateQuery = Json (*)(Platform::WindowState const&);

// The queries answered from the calling window's state alone.
constexpr std::pair<std::string_view, WindowStateQuery> WINDOW_STATE_QUERIES[] = {
    { "scale_factor", [](Platform::WindowState const& state) { return Json(state.scale_factor); } },
    { "inner_position", [](Platform::WindowState const& state) { return position_json(state.inner_position); } },
    { "outer_position", [](Platform::WindowState const& state) { return position_json(state.outer_position); } },
    { "inner_size", [](Platform::WindowState const& state) { return size_json(state.inner_size); } },
    { "outer_size", [](Platform::WindowState const& state) { return size_json(state.outer_size); } },
    { "is_fullscreen", [](Platform::WindowState const& state) { return Json(state.fullscreen); } },
    { "is_minimized", [](Platform::WindowState const& state) { return Json(state.minimised); } },
    { "is_maximized", [](Platform::WindowState const& state) { return Json(state.maximised); } },
    { "is_focused", [](Platform::WindowState const& state) { return Json(state.focused); } },
    { "is_decorated", [](Platform::WindowState const& state) { return Json(state.decorated); } },
    // GTK has no separate switch for these: a resizable window can be maximised, and every window minimised.
    { "is_resizable", [](Platform::WindowState const& state) { return Json(state.resizable); } },
    { "is_maximizable", [](Platform::WindowState const& state) { return Json(state.resizable); } },
    { "is_minimizable", [](Platform::WindowState const&) { return Json(true); } },
    { "is_closable", [](Platform::WindowState const& state) { return Json(state.closable); } },
    { "is_visible", [](Platform::WindowState const& state) { return Json(state.visible); } },
    { "is_enabled", [](Platform::WindowState const& state) { return Json(state.enabled); } },
    { "title", [](Platform::WindowState const& state) { return Json(state.title); } },
    { "theme", [](Platform::WindowState const& state) { return Json(state.dark_theme ? "dark" : "light"); } },
    { "is_always_on_top", [](Platform::WindowState const& state) { return Json(state.always_on_top); } },
};

template<typename Handler, std::size_t Count>
Handler const* find_handler(std::pair<std::string_view, Handler> const (&table)[Count], std::string_view name)
{
    for (auto const& [each, handler] : table) {
        if (each == name)
            return &handler;
    }
    return nullptr;
}

Result<Json> window_operation(Call const& call)
{
    if (auto const* operation = find_handler(WINDOW_OPERATIONS, call.command))
        return (*operation)(call);
    auto state = TRY(call.shell.window_state(call.window));
    if (auto const* query = find_handler(WINDOW_STATE_QUERIES, call.command))
        return (*query)(state);
    return fail(unsupported_operation_text(call.name));
}

Result<Json> webview_operation(Call const& call)
{
    auto& shell = call.shell;
    if (call.command == "get_all_webviews") {
        Json out = Json::array();
        for (auto const& label : shell.window_labels())
            out.push_back(Json { { "label", label }, { "windowLabel", label } });
        return out;
    }
    // A window's own view fills its content area.
    if (call.command == "webview_position")
        return position_json({});
    if (call.command == "webview_size")
        return size_json(TRY(shell.window_state(call.window)).inner_size);
    return fail(unsupported_operation_text(call.name));
}

Result<Json> app_operation(Call const& call)
{
    if (call.command == "version" || call.command == "shell_version")
        return Json(call.identity.version);
    if (call.command == "name")
        return Json(call.identity.name);
    if (call.command == "identifier")
        return Json(call.identity.identifier);
    // The program runs from its Debian package or a build folder; neither is a bundle format of its own.
    if (call.command == "bundle_type")
        return Json(nullptr);
    if (call.command == "supports_multiple_windows")
        return Json(true);
    return fail(unsupported_operation_text(call.name));
}

Result<std::filesystem::path> base_directory(Call const& call, std::string const& name)
{
    auto const& paths = call.app.paths();
    if (name == "appData")
        return paths.app_data_dir();
    if (name == "appConfig")
        return paths.app_config_dir();
    if (name == "appCache")
        return paths.app_cache_dir();
    if (name == "appLog")
        return paths.app_log_dir();
    if (name == "document")
        return paths.document_dir();
    if (name == "download")
        return paths.download_dir();
    if (name == "picture")
        return paths.picture_dir();
    if (name == "home") {
        auto const* home = std::getenv("HOME");
        if (!home || !*home)
            return fail("the home folder is not known");
        return std::filesystem::path(home);
    }
    if (name == "temp")
        return std::filesystem::temp_directory_path();
    return fail(invalid_arg_text(call.command, "directory", fmt::format("unknown folder `{}`", error_excerpt(name))));
}

Result<std::vector<std::string>> texts_argument(Call const& call, std::string_view key)
{
    auto const* value = TRY(argument(call, key));
    auto texts = JsonArg<std::vector<std::string>>::read(*value);
    if (!texts)
        return fail(invalid_arg_text(call.command, key, texts.error()));
    return *texts;
}

Result<Json> path_operation(Call const& call)
{
    namespace fs = std::filesystem;
    auto const& command = call.command;
    if (command == "resolve_directory") {
        auto base = TRY(base_directory(call, TRY(text_argument(call, "directory"))));
        auto const* rest = TRY(argument(call, "path", false));
        if (rest && rest->is_string() && !rest->get<std::string>().empty())
            base /= rest->get<std::string>();
        return Json(base.lexically_normal().string());
    }
    if (command == "resolve" || command == "join") {
        fs::path out;
        for (auto const& part : TRY(texts_argument(call, "paths")))
            out /= part;
        if (command == "resolve" && out.is_relative()) {
            std::error_code error;
            auto here = fs::current_path(error);
            if (error)
                return fail(error.message());
            out = here / out;
        }
        return Json(out.lexically_normal().string());
    }
    fs::path path = TRY(text_argument(call, "path"));
    if (command == "normalize")
        return Json(path.lexically_normal().string());
    if (command == "dirname")
        return Json(path.parent_path().string());
    if (command == "extname") {
        auto extension = path.extension().string();
        if (extension.empty())
            return fail("the path has no extension");
        return Json(extension.substr(1));
    }
    if (command == "basename") {
        auto name = path.filename().string();
        if (auto const* ext = TRY(argument(call, "ext", false)); ext && ext->is_string()) {
            auto suffix = ext->get<std::string>();
            if (!suffix.empty() && name.ends_with(suffix))
                name.resize(name.size() - suffix.size());
        }
        return Json(name);
    }
    if (command == "is_absolute")
        return Json(path.is_absolute());
    return fail(unsupported_operation_text(call.name));
}

Result<Json> perform(
    App& app, Platform::ShellHost& shell, BuiltinIdentity const& identity, Invocation const& invocation)
{
    std::string_view rest = invocation.name;
    rest.remove_prefix(BUILTIN_OPERATION_PREFIX.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos)
        return fail(unsupported_operation_text(invocation.name));
    auto parsed = parse_json_strict(invocation.arguments, { .refuse_duplicate_keys = false });
    Json arguments = parsed ? std::move(*parsed) : Json();
    if (!parsed || !arguments.is_object())
        return fail(
            fmt::format("invalid args for command `{}`: the arguments are not one JSON object", rest.substr(bar + 1)));
    Call call { app, shell, identity, invocation.name, rest.substr(0, bar), rest.substr(bar + 1), std::move(arguments),
        invocation.caller.window_label };
    if (call.plugin == "event")
        return event_operation(call);
    if (call.plugin == "window")
        return window_operation(call);
    if (call.plugin == "webview")
        return webview_operation(call);
    if (call.plugin == "app")
        return app_operation(call);
    if (call.plugin == "path")
        return path_operation(call);
    return fail(unsupported_operation_text(invocation.name));
}

} // namespace

void run_builtin_call(
    App& app, std::shared_ptr<Acl::CommandAuthority const> authority, BuiltinIdentity identity, Invocation invocation)
{
    auto answer = invocation.answer;
    if (auto allowed = Acl::check_builtin_call(
            *authority, invocation.caller.window_label, invocation.caller.is_local, invocation.name);
        !allowed) {
        answer(Answer { false, allowed.error() });
        return;
    }
    auto* shell = app.shell();
    if (!shell) {
        answer(Answer { false, unsupported_operation_text(invocation.name) });
        return;
    }
    auto work = [&app, shell, identity = std::move(identity), invocation = std::move(invocation)] {
        auto result = perform(app, *shell, identity, invocation);
        if (result)
            invocation.answer(Answer { true, json_compact(*result) });
        else
            invocation.answer(Answer { false, result.error() });
    };
    if (shell->is_main_thread()) {
        work();
        return;
    }
    if (!shell->post(std::move(work)))
        answer(Answer { false, "the application is exiting" });
}

BuiltinOperationRouter builtin_operation_router(
    std::shared_ptr<Acl::CommandAuthority const> authority, BuiltinIdentity identity)
{
    return [authority = std::move(authority), identity = std::move(identity)](
               App& app, Invocation invocation) { run_builtin_call(app, authority, identity, std::move(invocation)); };
}

} // namespace Quill
