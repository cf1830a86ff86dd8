#include "platform/GtkShell.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/Url.h"
#include "platform/Bridge.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace Quill::Platform {

struct GtkShell::View {
    GtkShell* shell { nullptr };
    std::uint64_t id { 0 };
    std::string label;
    // A top-level window owns its window and overlay; a child view has a parent label instead.
    GtkWidget* window { nullptr };
    GtkWidget* overlay { nullptr };
    std::string parent;
    // A child view's rectangle in its window's content, logical pixels, as last asked for.
    ShapeRect bounds;
    WebKitWebView* web_view { nullptr };
    bool interface {
        false
    };
    std::string token;
    NavigationHook navigation_hook;
    NewWindowHook new_window_hook;
    PageLoadHook page_load_hook;
    // When a navigation of an outside page was last allowed, until a load starts: between the two the engine
    // reports no load, and the page before may even report its own load finished.
    std::optional<std::chrono::steady_clock::time_point> navigation_allowed_at;
    // The address the application itself last sent an outside view to (its first page, a navigate call), in the
    // URL parser's form, until the engine asks about that navigation: the person's request through our interface,
    // never the page's own.
    std::optional<std::string> app_navigation;
    DownloadHook download_hook;
    PressHook press_hook;
    PageCommitHook page_commit_hook;
    KeyPressHook key_press_hook;
    // Snapshots the engine has not answered yet: they go (uncalled) with the view.
    std::vector<std::shared_ptr<SnapshotDone>> pending_snapshots;
    // The isolated script's world name and message receiver; empty without one.
    std::string isolated_world;
    std::function<void(std::string const&)> isolated_message;
    // The window's shape, when it has one.
    cairo_region_t* shape { nullptr };
    View() = default;
    View(View const&) = delete;
    View& operator=(View const&) = delete;
    ~View()
    {
        if (shape)
            cairo_region_destroy(shape);
    }
    PhysicalPosition last_position;
    PhysicalSize last_size;
};

// Desktop chrome: the tray, native menus, window stacking, global shortcuts and the pointer.

namespace {

// An address as the engine will report it back, to know our own navigation when the engine asks about it.
std::optional<std::string> app_navigation_text(std::string_view url)
{
    auto parsed = Url::parse(url);
    if (!parsed)
        return std::nullopt;
    return parsed->serialize();
}

struct MenuChoice {
    MenuHandler handler;
    std::string id;
};

void menu_item_activated(GtkMenuItem*, gpointer data)
{
    auto* choice = static_cast<MenuChoice*>(data);
    if (choice->handler)
        choice->handler(choice->id);
}

// A plain menu of the entries; each carries its own copy of the handler. `secondary` receives the item of that id.
GtkWidget* build_menu(std::vector<MenuItem> const& items, MenuHandler const& handler,
    std::string const& secondary_id = {}, GtkWidget** secondary = nullptr)
{
    auto* menu = gtk_menu_new();
    for (auto const& item : items) {
        auto* entry = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(menu_item_activated), new MenuChoice { handler, item.id },
            [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        if (secondary && item.id == secondary_id)
            *secondary = entry;
    }
    gtk_widget_show_all(menu);
    return menu;
}

// Something on the desktop can show an indicator: a StatusNotifierWatcher on the session bus, or an XEmbed tray.
bool tray_host_present()
{
    if (auto* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        auto* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        g_object_unref(bus);
        if (reply) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
            if (owned)
                return true;
        }
    }
    auto* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return false;
    auto* xdisplay = gdk_x11_display_get_xdisplay(display);
    auto name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(xdisplay));
    auto selection = XInternAtom(xdisplay, name.c_str(), False);
    return XGetSelectionOwner(xdisplay, selection) != None;
}

} // namespace

struct GtkShell::Tray {
    std::string id;
    // The session bus, held for the tray's life: the indicator and its menu ask for the shared connection
    // asynchronously, and with it open they get it at once rather than opening a new one while the machine is busy
    // (the indicator does not recover from a connection it could not get).
    GDBusConnection* bus { nullptr };
    AppIndicator* indicator { nullptr };
    MenuHandler handler;
    std::string secondary_id;
    std::filesystem::path icon_file;

    ~Tray()
    {
        if (!icon_file.empty()) {
            if (auto file = ConfinedPath::in_root(icon_file.parent_path(), icon_file.filename()))
                (void)confined_remove_file(*file);
        }
        if (indicator)
            g_object_unref(indicator);
        if (bus)
            g_object_unref(bus);
    }

    void install(std::vector<MenuItem> const& items)
    {
        GtkWidget* secondary = nullptr;
        auto* fresh = build_menu(items, handler, secondary_id, &secondary);
        // The indicator owns the menu (it sinks the new one's floating reference) and lets go of it when it is
        // replaced or goes: destroying it here as well would touch freed memory.
        app_indicator_set_menu(indicator, GTK_MENU(fresh));
        if (secondary)
            app_indicator_set_secondary_activate_target(indicator, secondary);
    }
};

struct GtkShell::BoundShortcut {
    Shortcut shortcut;
    std::function<void(Shortcut)> on_press;
};

namespace {

GdkPixbuf* pixbuf_from_png(std::string const& png)
{
    auto* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader)
        return nullptr;
    GdkPixbuf* picture = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(png.data()), png.size(), nullptr)
        && gdk_pixbuf_loader_close(loader, nullptr)) {
        picture = gdk_pixbuf_loader_get_pixbuf(loader);
        if (picture)
            g_object_ref(picture);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return picture;
}

std::string without_leading_slash(std::string_view path)
{
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return std::string(path);
}

void open_with_desktop(std::string const& url)
{
    GError* error = nullptr;
    // A URI, never a bare argument: nothing in it can be read as an option.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::fprintf(stderr, "[shell] 无法在浏览器中打开 %s：%s\n", url.c_str(), error ? error->message : "?");
        g_clear_error(&error);
    }
}

bool opens_outside(std::string_view url)
{
    return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:");
}

// One download of an outside view, kept on the engine's download object until it is freed.
struct DownloadState {
    DownloadHook hook;
    std::function<void(bool success, std::filesystem::path const& written)> finished;
    std::function<bool(std::uint64_t received)> received_hook;
    std::uint64_t received { 0 };
    bool failed { false };
};

// WebKitGTK 4.x speaks of destinations as file URIs.
std::filesystem::path path_of_destination(char const* destination)
{
    if (!destination)
        return {};
    if (auto* file_name = g_filename_from_uri(destination, nullptr, nullptr)) {
        std::filesystem::path path(file_name);
        g_free(file_name);
        return path;
    }
    return destination;
}

} // namespace

// The C callbacks of GTK and WebKit, friends of the shell.
struct GtkShellCallbacks {
    // A download began in a web view of an outside context: the view's hook decides it; one of no view, or of a
    // view without a hook, is cancelled.
    static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data)
    {
        auto* shell = static_cast<GtkShell*>(data);
        auto* web_view = webkit_download_get_web_view(download);
        DownloadHook hook;
        for (auto const& [label, view] : shell->m_views) {
            if (web_view && view->web_view == web_view && !view->interface)
                hook = view->download_hook;
        }
        if (!hook) {
            webkit_download_cancel(download);
            return;
        }
        auto* state = new DownloadState { std::move(hook), {}, {}, 0, false };
        g_object_set_data_full(G_OBJECT(download), "quill-download", state,
            [](gpointer state) { delete static_cast<DownloadState*>(state); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), state);
        g_signal_connect(download, "received-data", G_CALLBACK(download_received), state);
        g_signal_connect(download, "failed", G_CALLBACK(download_failed), state);
        g_signal_connect(download, "finished", G_CALLBACK(download_finished), state);
    }

    static gboolean decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data)
    {
        auto* state = static_cast<DownloadState*>(data);
        auto* request = webkit_download_get_request(download);
        auto* response = webkit_download_get_response(download);
        WebDownloadRequest asked { request ? webkit_uri_request_get_uri(request) : "",
            suggested_name ? suggested_name : "" };
        if (response) {
            asked.response_url = webkit_uri_response_get_uri(response);
            // The engine says 0 for an answer that announced no length.
            if (auto length = webkit_uri_response_get_content_length(response); length > 0)
                asked.announced_length = length;
        }
        if (auto const* method = request ? webkit_uri_request_get_http_method(request) : nullptr)
            asked.method = method;
        auto acceptance = state->hook(asked);
        if (!acceptance) {
            webkit_download_cancel(download);
            return TRUE;
        }
        state->finished = std::move(acceptance->finished);
        state->received_hook = std::move(acceptance->received);
        // The hook created the destination empty to hold the name; the engine writes over it.
        webkit_download_set_allow_overwrite(download, TRUE);
        if (auto* uri = g_filename_to_uri(acceptance->destination.c_str(), nullptr, nullptr)) {
            webkit_download_set_destination(download, uri);
            g_free(uri);
        }
        return TRUE;
    }

    static void download_received(WebKitDownload* download, guint64 length, gpointer data)
    {
        auto* state = static_cast<DownloadState*>(data);
        state->received += length;
        if (state->received_hook && !state->received_hook(state->received)) {
            state->received_hook = nullptr;
            webkit_download_cancel(download);
        }
    }

    static void download_failed(WebKitDownload*, GError*, gpointer data)
    {
        static_cast<DownloadState*>(data)->failed = true;
    }

    // WebKitGTK reports `finished` after `failed` as well: only a download that never failed succeeded.
    static void download_finished(WebKitDownload* download, gpointer data)
    {
        auto* state = static_cast<DownloadState*>(data);
        if (!state->finished)
            return;
        auto finished = std::move(state->finished);
        state->finished = nullptr;
        finished(!state->failed, path_of_destination(webkit_download_get_destination(download)));
    }

    static void serve_scheme(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* shell = static_cast<GtkShell*>(data);
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        if (!is_interface_url(uri)) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an interface address");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // Exact lookup of the path as written in the address, without query or fragment.
        std::string path(uri.substr(INTERFACE_ORIGIN.size()));
        if (auto cut = path.find_first_of("?#"); cut != std::string::npos)
            path.resize(cut);
        std::optional<AssetFile> file;
        if (shell->m_options.assets)
            file = shell->m_options.assets->lookup(path);
        if (!file) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no interface file %s", path.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* bytes = g_bytes_new(file->bytes.data(), file->bytes.size());
        auto* stream = g_memory_input_stream_new_from_bytes(bytes);
        auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
        std::string mime(file->mime);
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", INTERFACE_CONTENT_POLICY);
        soup_message_headers_append(headers, "Content-Type", mime.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean script_message(
        WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        auto* shell = view->shell;
        auto* context = jsc_value_get_context(value);
        auto refuse = [&](std::string const& text) {
            auto* answer = jsc_value_new_string(context, encode_bridge_answer(false, text).c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
        };
        // The message is [token, name, arguments as JSON text], as the injected script sends it.
        std::string parts[3];
        bool well_formed = jsc_value_is_array(value);
        for (unsigned index = 0; well_formed && index < 3; ++index) {
            auto* part = jsc_value_object_get_property_at_index(value, index);
            well_formed = part && jsc_value_is_string(part);
            if (well_formed) {
                char* text = jsc_value_to_string(part);
                parts[index] = text;
                g_free(text);
            }
            if (part)
                g_object_unref(part);
        }
        char const* view_url = webkit_web_view_get_uri(view->web_view);
        if (!well_formed || !view->interface || !check_bridge_call(view_url ? view_url : "", view->token, parts[0])) {
            refuse(std::string(BRIDGE_REFUSED));
            return TRUE;
        }
        if (!shell->m_bridge) {
            refuse("the shell has no command handler");
            return TRUE;
        }
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto view_id = view->id;
        auto lifeline = shell->m_lifeline;
        BridgeReply answer = [lifeline, view_id, reply, context, answered](bool ok, std::string body) {
            if (answered->exchange(true))
                return;
            std::lock_guard lock(lifeline->lock);
            auto* shell = lifeline->shell;
            if (!shell)
                return;
            auto deliver = [shell, view_id, reply, context, ok, body = std::move(body)] {
                bool alive = false;
                for (auto const& [label, candidate] : shell->m_views)
                    alive = alive || candidate->id == view_id;
                if (alive) {
                    auto* value = jsc_value_new_string(context, encode_bridge_answer(ok, body).c_str());
                    webkit_script_message_reply_return_value(reply, value);
                    g_object_unref(value);
                } else {
                    // The page is gone; completing the reply only releases it.
                    webkit_script_message_reply_return_error_message(reply, "the view has gone away");
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            };
            if (shell->is_main_thread())
                deliver();
            else
                (void)shell->post(std::move(deliver));
        };
        shell->m_bridge(CallOrigin { view->label, !view->parent.empty() }, std::move(parts[1]), std::move(parts[2]),
            std::move(answer));
        return TRUE;
    }

    static gboolean decide_policy(
        WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
            && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        std::string url = webkit_uri_request_get_uri(request);
        bool gesture = webkit_navigation_action_is_user_gesture(action);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // No page opens windows of its own. From our interface a link the user clicked opens in the browser;
            // an outside view's owner decides through its hook.
            if (!view->interface && view->new_window_hook)
                view->new_window_hook(url, gesture);
            else if (view->interface && gesture && opens_outside(url))
                view->shell->m_options.open_external(url);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (view->interface) {
            if (is_interface_url(url) || url == "about:blank" || url == "about:srcdoc")
                return FALSE;
            if (gesture && opens_outside(url))
                view->shell->m_options.open_external(url);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Outside pages never load our scheme, whatever their hook says.
        if (url.starts_with(std::string(INTERFACE_SCHEME) + ":")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // A navigation the application started for the person counts as the person's.
        if (view->app_navigation) {
            auto parsed = Url::parse(url);
            if (parsed && parsed->serialize() == *view->app_navigation)
                gesture = true;
            view->app_navigation.reset();
        }
        if (view->navigation_hook && !view->navigation_hook(url, true, gesture)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        view->navigation_allowed_at = std::chrono::steady_clock::now();
        return FALSE;
    }

    // A script's window.open: no window is made; an outside view's owner hears of it as of a link's new window.
    static GtkWidget* create_web_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        if (view->interface || !view->new_window_hook)
            return nullptr;
        auto* request = webkit_navigation_action_get_request(action);
        char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        auto hook = view->new_window_hook;
        hook(uri ? uri : "", webkit_navigation_action_is_user_gesture(action));
        return nullptr;
    }

    // Places a child view of a window's overlay at its rectangle; other overlay children keep GTK's placement.
    static gboolean child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data)
    {
        auto* window = static_cast<GtkShell::View*>(data);
        for (auto const& [label, view] : window->shell->m_views) {
            if (view->parent != window->label || GTK_WIDGET(view->web_view) != widget)
                continue;
            *allocation = child_rectangle(view->bounds);
            return TRUE;
        }
        return FALSE;
    }

    // Whole pixels within what X11 can place: a position in the 16-bit range, a size from 1 to 32,767; NaN is 0
    // for a position and 1 for a size.
    static GdkRectangle child_rectangle(ShapeRect const& bounds)
    {
        auto pixels = [](double value, double low, double high, double otherwise) {
            if (std::isnan(value))
                return static_cast<int>(otherwise);
            return static_cast<int>(std::lround(std::clamp(value, low, high)));
        };
        return GdkRectangle {
            pixels(bounds.x, -32768, 32767, 0),
            pixels(bounds.y, -32768, 32767, 0),
            pixels(bounds.width, 1, 32767, 1),
            pixels(bounds.height, 1, 32767, 1),
        };
    }

    // This API generation hands the message over wrapped in a script result.
    static void isolated_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        if (!view->isolated_message)
            return;
        char* json = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
        std::string text = json ? json : "null";
        g_free(json);
        // A copy: the receiver may close the view it belongs to.
        auto receiver = view->isolated_message;
        receiver(text);
    }

    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        auto* shell = view->shell;
        if (shell->m_window_events
            && shell->m_window_events(WindowEvent { view->label, WindowEventKind::CloseRequested })
                == CloseDecision::Keep)
            return TRUE;
        return FALSE;
    }

    static void destroyed(GtkWidget*, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        auto* shell = view->shell;
        std::string label = view->label;
        shell->forget_view(view);
        if (shell->m_window_events)
            shell->m_window_events(WindowEvent { label, WindowEventKind::Destroyed });
        shell->exit_when_no_window_left();
    }

    // A person's press on an outside view goes to its press hook and on to the page.
    static gboolean view_button_pressed(GtkWidget*, GdkEventButton* event, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        if (view->press_hook && event->type == GDK_BUTTON_PRESS) {
            auto hook = view->press_hook;
            hook(ViewPress { static_cast<int>(event->button), {} });
        }
        return FALSE;
    }

    static gboolean view_key_pressed(GtkWidget*, GdkEventKey* event, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        if (view->press_hook) {
            auto const* name = gdk_keyval_name(event->keyval);
            auto hook = view->press_hook;
            hook(ViewPress { 0, name ? name : "" });
        }
        return FALSE;
    }

    // The hook only watches: the key goes on to the page.
    static gboolean key_pressed(GtkWidget*, GdkEventKey* event, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        if (view->key_press_hook) {
            auto const* name = gdk_keyval_name(event->keyval);
            auto hook = view->key_press_hook;
            hook(name ? name : "");
        }
        return FALSE;
    }

    // The engine's answer to a snapshot; `data` is a weak hold on the view's pending callback.
    static void snapshot_ready(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* weak = static_cast<std::weak_ptr<SnapshotDone>*>(data);
        auto done = weak->lock();
        delete weak;
        GError* error = nullptr;
        auto* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!done) {
            if (error)
                g_error_free(error);
            if (surface)
                cairo_surface_destroy(surface);
            return;
        }
        std::expected<std::string, SnapshotFailure> outcome;
        if (error) {
            outcome = std::unexpected(SnapshotFailure { SnapshotFailure::Kind::Failed, error->message });
            g_error_free(error);
        } else if (!surface) {
            outcome = std::unexpected(SnapshotFailure { SnapshotFailure::Kind::NoImage });
        } else {
            std::string png;
            auto status = cairo_surface_write_to_png_stream(
                surface,
                [](void* closure, unsigned char const* bytes, unsigned length) {
                    static_cast<std::string*>(closure)->append(reinterpret_cast<char const*>(bytes), length);
                    return CAIRO_STATUS_SUCCESS;
                },
                &png);
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS)
                outcome = std::unexpected(SnapshotFailure { SnapshotFailure::Kind::Encoding });
            else
                outcome = std::move(png);
        }
        // Whatever the view does now, this answer is out of its list.
        auto callback = *done;
        *done = nullptr;
        callback(std::move(outcome));
    }

    static gboolean focus_changed(GtkWidget*, GdkEventFocus* event, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        if (view->shell->m_window_events)
            view->shell->m_window_events(
                WindowEvent { view->label, event->in ? WindowEventKind::Focused : WindowEventKind::Unfocused });
        return FALSE;
    }

    static gboolean configured(GtkWidget* widget, GdkEventConfigure* event, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        int scale = gtk_widget_get_scale_factor(widget);
        PhysicalPosition position { event->x * scale, event->y * scale };
        PhysicalSize size { static_cast<std::uint32_t>(event->width * scale),
            static_cast<std::uint32_t>(event->height * scale) };
        bool moved = position.x != view->last_position.x || position.y != view->last_position.y;
        bool resized = size.width != view->last_size.width || size.height != view->last_size.height;
        view->last_position = position;
        view->last_size = size;
        // The shape given at creation does not always survive the window's first mapping: set it again.
        if (view->shape)
            gdk_window_shape_combine_region(gtk_widget_get_window(widget), view->shape, 0, 0);
        if (!view->shell->m_window_events)
            return FALSE;
        std::string label = view->label;
        if (moved)
            view->shell->m_window_events(WindowEvent { label, WindowEventKind::Moved, position });
        if (resized)
            view->shell->m_window_events(WindowEvent { label, WindowEventKind::Resized });
        return FALSE;
    }

    static void load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data)
    {
        auto* view = static_cast<GtkShell::View*>(data);
        if (event == WEBKIT_LOAD_STARTED)
            view->navigation_allowed_at.reset();
        if (event == WEBKIT_LOAD_COMMITTED && view->page_commit_hook) {
            // A copy: the hook may close the view it belongs to.
            auto commit = view->page_commit_hook;
            auto* shell = view->shell;
            std::string label = view->label;
            auto const* uri = webkit_web_view_get_uri(web_view);
            commit(uri ? std::string(uri) : std::string());
            if (auto still = shell->find_view(label); !still || *still != view)
                return;
        }
        if (!view->page_load_hook)
            return;
        // A copy: the hook may close the view it belongs to.
        auto hook = view->page_load_hook;
        hook(event == WEBKIT_LOAD_FINISHED);
    }

    static gboolean timer_fired(gpointer data)
    {
        auto* timer = static_cast<GtkShell::Timer*>(data);
        auto* shell = timer->shell;
        auto work = std::move(timer->work);
        shell->m_timers.erase(timer->source);
        if (work)
            work();
        return G_SOURCE_REMOVE;
    }

    static gboolean drain(gpointer data)
    {
        static_cast<GtkShell*>(data)->drain_queue();
        return G_SOURCE_REMOVE;
    }
};

Result<std::unique_ptr<GtkShell>> GtkShell::create(Options options)
{
    // WebKitGTK's X11 path is the one this shell is written for; XWayland covers Wayland desktops.
    g_setenv("GDK_BACKEND", "x11", TRUE);
    if (!gtk_init_check(nullptr, nullptr))
        return fail(
            "no graphical display: cannot open the X display (DISPLAY is not set or the display is not reachable)");
    if (!options.paths)
        options.paths = &default_path_resolver();
    if (!options.open_external)
        options.open_external = open_with_desktop;
    auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(options)));
    TRY(shell->set_up_contexts());
    return shell;
}

GtkShell::GtkShell(Options options)
    : m_options(std::move(options))
    , m_main_thread(std::this_thread::get_id())
{
    m_lifeline->shell = this;
}

GtkShell::~GtkShell()
{
    {
        std::lock_guard lock(m_lifeline->lock);
        m_lifeline->shell = nullptr;
    }
    for (auto const& [accelerator, bound] : m_shortcuts)
        keybinder_unbind_all(accelerator.c_str());
    m_shortcuts.clear();
    if (m_popup_menu)
        gtk_widget_destroy(m_popup_menu);
    m_popup_menu = nullptr;
    m_trays.clear();
    {
        std::lock_guard lock(m_queue_lock);
        m_accepting = false;
        if (m_drain_source)
            g_source_remove(m_drain_source);
        m_drain_source = 0;
        m_queue.clear();
    }
    // Timers still pending would run work that refers to things going away with the shell.
    for (auto const& [source, timer] : m_timers)
        g_source_remove(source);
    m_timers.clear();
    std::vector<GtkWidget*> windows;
    for (auto const& [label, view] : m_views) {
        if (view->window)
            windows.push_back(view->window);
    }
    for (auto* window : windows)
        gtk_widget_destroy(window);
    m_views.clear();
    if (m_interface_context)
        g_object_unref(m_interface_context);
    if (m_outside_context)
        g_object_unref(m_outside_context);
    for (auto const& [id, context] : m_store_contexts)
        g_object_unref(context);
}

WebKitWebContext* GtkShell::make_context(std::string const& name) const
{
    WebKitWebsiteDataManager* manager = nullptr;
    auto data = m_options.paths->app_data_dir();
    auto cache = m_options.paths->app_cache_dir();
    if (m_options.ephemeral || !data || !cache) {
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        auto data_dir = (*data / "webview" / name).string();
        auto cache_dir = (*cache / "webview" / name).string();
        // WebKit's stores (cookies, local storage, caches) are the user's alone, made below our folders without
        // following a link on the way.
        for (auto const& [root, folder] : { std::pair { *data, data_dir }, std::pair { *cache, cache_dir } }) {
            if (auto own = ConfinedPath::in_root(root, folder))
                (void)confined_create_folders(*own, { .folder_mode = 0700, .exact_folder_mode = true });
        }
        manager = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    }
    auto* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

WebKitWebContext* GtkShell::store_context(std::string const& id)
{
    auto found = m_store_contexts.find(id);
    if (found != m_store_contexts.end())
        return found->second;
    auto* context = make_context(id);
    // A store chosen by identifier keeps its logins across restarts: WebKit holds cookies in memory unless told
    // where to keep them.
    auto* manager = webkit_web_context_get_website_data_manager(context);
    if (!webkit_website_data_manager_is_ephemeral(manager)) {
        auto cookies
            = std::filesystem::path(webkit_website_data_manager_get_base_data_directory(manager)) / "cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
            cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    g_signal_connect(context, "download-started", G_CALLBACK(GtkShellCallbacks::download_started), this);
    m_store_contexts.emplace(id, context);
    return context;
}

Result<void> GtkShell::set_up_contexts()
{
    m_interface_context = make_context("interface");
    m_outside_context = make_context("sites");
    g_signal_connect(m_outside_context, "download-started", G_CALLBACK(GtkShellCallbacks::download_started), this);
    webkit_web_context_register_uri_scheme(
        m_interface_context, std::string(INTERFACE_SCHEME).c_str(), GtkShellCallbacks::serve_scheme, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(m_interface_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(INTERFACE_SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(INTERFACE_SCHEME).c_str());
    return {};
}

void GtkShell::set_bridge_handler(BridgeHandler handler)
{
    m_bridge = std::move(handler);
}
void GtkShell::set_window_event_handler(WindowEventHandler handler)
{
    m_window_events = std::move(handler);
}

bool GtkShell::is_main_thread() const
{
    return std::this_thread::get_id() == m_main_thread;
}

void GtkShell::expect_main_thread(std::string_view call) const
{
    if (!m_options.check_main_thread || is_main_thread())
        return;
    abort_off_main_window_call("GtkShell", call);
}

std::shared_ptr<MainLoopWatch> GtkShell::main_loop_watch()
{
    // The watchdog's heartbeat period: a turn of the loop shorter than it is never looked at.
    if (!m_loop_watch)
        m_loop_watch = glib_main_loop_watch(std::chrono::milliseconds(1000));
    return m_loop_watch;
}

bool GtkShell::post(std::function<void()> work)
{
    std::lock_guard lock(m_queue_lock);
    if (!m_accepting)
        return false;
    m_queue.push_back(std::move(work));
    if (!m_drain_scheduled) {
        m_drain_scheduled = true;
        m_drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, GtkShellCallbacks::drain, this, nullptr);
    }
    return true;
}

bool GtkShell::post_after(std::chrono::milliseconds delay, std::function<void()> work)
{
    if (!is_main_thread())
        return post([this, delay, work = std::move(work)]() mutable { (void)post_after(delay, std::move(work)); });
    {
        std::lock_guard lock(m_queue_lock);
        if (!m_accepting)
            return false;
    }
    auto timer = std::make_unique<Timer>();
    timer->shell = this;
    timer->work = std::move(work);
    auto* raw = timer.get();
    raw->source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(delay.count(), 0)),
        GtkShellCallbacks::timer_fired, raw, nullptr);
    m_timers.emplace(raw->source, std::move(timer));
    return true;
}

void GtkShell::drain_queue()
{
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(m_queue_lock);
        jobs.swap(m_queue);
        m_drain_scheduled = false;
        m_drain_source = 0;
    }
    for (auto& job : jobs)
        job();
}

int GtkShell::run(std::function<void()> on_ready, RunEventHandler on_run_event)
{
    m_run_events = std::move(on_run_event);
    m_running = true;
    // A desktop log-out (SIGHUP) or a plain `kill` (SIGTERM) ends the application the normal way, so the exit
    // hooks run: the MCP servers, the database, the single-instance guard. Delivered on the main loop, not in a
    // signal handler.
    for (int signal_number : { SIGTERM, SIGHUP }) {
        g_unix_signal_add(
            signal_number,
            [](gpointer self) -> gboolean {
                std::fprintf(stderr, "[shell] 收到结束信号，应用照常退出\n");
                static_cast<GtkShell*>(self)->request_exit(0);
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    post([this, on_ready = std::move(on_ready)] {
        if (m_run_events)
            m_run_events(RunEvent { RunEventKind::Ready, std::nullopt, false });
        if (on_ready)
            on_ready();
    });
    gtk_main();
    m_running = false;
    if (m_restart) {
        // The lock and the socket of the single-instance guard are close-on-exec, so the new image starts clean.
        std::vector<char> self(4096);
        auto length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
        if (length > 0) {
            self[static_cast<std::size_t>(length)] = '\0';
            char* arguments[] = { self.data(), nullptr };
            ::execv(self.data(), arguments);
        }
        std::fprintf(stderr, "[shell] 重启失败，进程照常退出\n");
    }
    return m_exit_code;
}

void GtkShell::finish_exit(int code)
{
    if (m_exiting)
        return;
    m_exiting = true;
    m_exit_code = code;
    if (m_run_events) {
        m_run_events(RunEvent { RunEventKind::ExitRequested, code, false });
        m_run_events(RunEvent { RunEventKind::Exit, std::nullopt, false });
    }
    {
        std::lock_guard lock(m_queue_lock);
        m_accepting = false;
    }
    if (m_loop_watch)
        m_loop_watch->close();
    if (m_running)
        gtk_main_quit();
}

void GtkShell::exit_when_no_window_left()
{
    if (!m_running || m_exiting)
        return;
    for (auto const& [label, view] : m_views) {
        if (view->window)
            return;
    }
    // Nothing is left to bring the application back from (a tray would have kept the main window): it ends, as a
    // desktop application does when its last window closes.
    std::fprintf(stderr, "[shell] 最后一个窗口已关闭，应用退出\n");
    finish_exit(0);
}

void GtkShell::request_exit(int code)
{
    if (is_main_thread()) {
        finish_exit(code);
        return;
    }
    (void)post([this, code] { finish_exit(code); });
}

void GtkShell::request_restart()
{
    auto restart = [this] {
        m_restart = true;
        finish_exit(0);
    };
    if (is_main_thread())
        restart();
    else
        (void)post(restart);
}

bool GtkShell::run_until(std::function<bool()> const& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A steady tick wakes the blocking iteration so the deadline is seen; every other wake-up is real work.
    auto tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            held = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return held;
}

std::unique_ptr<GtkShell::View> GtkShell::make_view(std::string label, std::string const& url, bool interface,
    WebKitWebContext* context, std::optional<std::string> const& user_script, bool bridge,
    std::optional<IsolatedScript> isolated)
{
    auto view = std::make_unique<View>();
    view->shell = this;
    view->id = m_next_view_id++;
    view->label = std::move(label);
    view->interface = interface;
    auto* manager = webkit_user_content_manager_new();
    if (interface && bridge) {
        view->token = new_view_token();
        auto script_text = bridge_script(view->token, view->label);
        std::string allowed_pattern = std::string(INTERFACE_ORIGIN) + "/*";
        char const* allow_list[] = { allowed_pattern.c_str(), nullptr };
        auto* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, BRIDGE_CHANNEL, nullptr);
        g_signal_connect(manager, (std::string("script-message-with-reply-received::") + BRIDGE_CHANNEL).c_str(),
            G_CALLBACK(GtkShellCallbacks::script_message), view.get());
    } else if (user_script) {
        auto* script = webkit_user_script_new(user_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    if (isolated && !interface) {
        auto* script = webkit_user_script_new_for_world(isolated->source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, isolated->world.c_str(), nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
        if (!isolated->page_source.empty()) {
            auto* page_script = webkit_user_script_new(isolated->page_source.c_str(),
                WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(manager, page_script);
            webkit_user_script_unref(page_script);
        }
        // Registered in that world only: the page's own `window.webkit` never has it.
        webkit_user_content_manager_register_script_message_handler_in_world(
            manager, isolated->handler.c_str(), isolated->world.c_str());
        g_signal_connect(manager, (std::string("script-message-received::") + isolated->handler).c_str(),
            G_CALLBACK(GtkShellCallbacks::isolated_message), view.get());
        view->isolated_world = isolated->world;
        view->isolated_message = std::move(isolated->on_message);
    }
    if (!context)
        context = interface ? m_interface_context : m_outside_context;
    auto* web_view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    auto* settings = webkit_web_view_get_settings(web_view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(GtkShellCallbacks::decide_policy), view.get());
    g_signal_connect(web_view, "create", G_CALLBACK(GtkShellCallbacks::create_web_view), view.get());
    g_signal_connect(web_view, "load-changed", G_CALLBACK(GtkShellCallbacks::load_changed), view.get());
    if (!interface) {
        g_signal_connect(
            web_view, "button-press-event", G_CALLBACK(GtkShellCallbacks::view_button_pressed), view.get());
        g_signal_connect(web_view, "key-press-event", G_CALLBACK(GtkShellCallbacks::view_key_pressed), view.get());
    }
    view->web_view = web_view;
    if (!interface)
        view->app_navigation = app_navigation_text(url);
    webkit_web_view_load_uri(web_view, (interface ? interface_url(url) : url).c_str());
    return view;
}

void GtkShell::forget_view(View* view)
{
    // Child views of a destroyed window go with it.
    std::vector<std::string> gone;
    for (auto const& [label, candidate] : m_views) {
        if (candidate.get() == view || candidate->parent == view->label)
            gone.push_back(label);
    }
    for (auto const& label : gone) {
        auto found = m_views.find(label);
        if (found == m_views.end())
            continue;
        auto* web_view = found->second->web_view;
        if (((found->second->interface && !found->second->token.empty()) || found->second->isolated_message)
            && web_view) {
            auto* manager = webkit_web_view_get_user_content_manager(web_view);
            g_signal_handlers_disconnect_by_data(manager, found->second.get());
        }
        if (web_view)
            g_signal_handlers_disconnect_by_data(web_view, found->second.get());
        if (found->second->overlay)
            g_signal_handlers_disconnect_by_data(found->second->overlay, found->second.get());
        // The window is being destroyed, not yet gone: what its destruction still emits (a focus change, a key,
        // a configure) must not reach the view freed here.
        if (found->second->window)
            g_signal_handlers_disconnect_by_data(found->second->window, found->second.get());
        m_views.erase(found);
    }
}

Result<GtkShell::View*> GtkShell::find_view(std::string_view label) const
{
    auto found = m_views.find(label);
    if (found == m_views.end())
        return fail(fmt::format("window not found: {}", label));
    return found->second.get();
}

Result<GtkShell::View*> GtkShell::find_window(std::string_view label) const
{
    auto* view = TRY(find_view(label));
    if (!view->window)
        return fail(fmt::format("window not found: {}", label));
    return view;
}

Result<void> GtkShell::create_window(WindowDefinition const& definition)
{
    expect_main_thread("create_window");
    if (m_views.contains(definition.label))
        return fail(fmt::format("a window with the label `{}` already exists", definition.label));
    if (definition.data_store && !valid_data_store_id(*definition.data_store))
        return fail(fmt::format("invalid website data store `{}`", *definition.data_store));
    bool interface = !definition.data_store && !is_outside_address(definition.url);
    auto* context = definition.data_store ? store_context(*definition.data_store) : nullptr;
    auto view = make_view(definition.label, interface ? without_leading_slash(definition.url) : definition.url,
        interface, context, definition.user_script, definition.command_bridge);
    // A click-through window is left to no window manager (override-redirect): a manager's frame around it would
    // take the pointer events its own empty input shape lets through.
    auto* window = gtk_window_new(definition.click_through ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), definition.title.c_str());
    gtk_window_set_default_size(
        GTK_WINDOW(window), static_cast<int>(definition.width), static_cast<int>(definition.height));
    GdkGeometry geometry {};
    int hints = 0;
    if (definition.min_width || definition.min_height) {
        geometry.min_width = static_cast<int>(definition.min_width.value_or(0));
        geometry.min_height = static_cast<int>(definition.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (definition.max_width || definition.max_height) {
        geometry.max_width = static_cast<int>(definition.max_width.value_or(G_MAXSHORT));
        geometry.max_height = static_cast<int>(definition.max_height.value_or(G_MAXSHORT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    // GTK sizes a window it may not resize to its content's natural size (a web view asks for 200 pixels whatever
    // its page) rather than to the size asked for. A click-through window can never be taken hold of, so it keeps
    // the resizable mode, which honours the size.
    gtk_window_set_resizable(GTK_WINDOW(window), definition.resizable || definition.click_through);
    gtk_window_set_decorated(GTK_WINDOW(window), definition.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), definition.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), definition.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), definition.skip_pager);
    gtk_window_set_accept_focus(GTK_WINDOW(window), definition.focus);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), definition.focus_on_map);
    if (definition.center)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    else if (definition.x && definition.y)
        gtk_window_move(GTK_WINDOW(window), static_cast<int>(*definition.x), static_cast<int>(*definition.y));
    // A picture to paint beneath the page, when the window is to look see-through on a screen that cannot show
    // through it.
    GdkPixbuf* backdrop = nullptr;
    if (definition.transparent) {
        // Only a compositing screen can show through; elsewhere the window stays opaque.
        auto* screen = gtk_widget_get_screen(window);
        GdkRGBA clear { 0, 0, 0, 0 };
        if (gdk_screen_is_composited(screen)) {
            if (auto* visual = gdk_screen_get_rgba_visual(screen)) {
                gtk_widget_set_visual(window, visual);
                gtk_widget_set_app_paintable(window, TRUE);
                webkit_web_view_set_background_color(view->web_view, &clear);
            }
        } else if (definition.backdrop_png) {
            backdrop = pixbuf_from_png(*definition.backdrop_png);
            // GTK composes the widgets of one window itself: the page's transparent parts show the picture.
            if (backdrop)
                webkit_web_view_set_background_color(view->web_view, &clear);
        }
    }
    auto* overlay = gtk_overlay_new();
    if (backdrop) {
        gtk_container_add(GTK_CONTAINER(overlay), gtk_image_new_from_pixbuf(backdrop));
        g_object_unref(backdrop);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view->web_view));
    } else {
        gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view->web_view));
    }
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show_all(overlay);
    view->window = window;
    view->overlay = overlay;
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(GtkShellCallbacks::child_position), view.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(GtkShellCallbacks::delete_event), view.get());
    g_signal_connect(window, "destroy", G_CALLBACK(GtkShellCallbacks::destroyed), view.get());
    g_signal_connect(window, "key-press-event", G_CALLBACK(GtkShellCallbacks::key_pressed), view.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(GtkShellCallbacks::focus_changed), view.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(GtkShellCallbacks::focus_changed), view.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(GtkShellCallbacks::configured), view.get());
    if (definition.click_through) {
        // An empty input shape: the X server hands every pointer event to the window below.
        gtk_widget_realize(window);
        auto* nothing = cairo_region_create();
        gtk_widget_input_shape_combine_region(window, nothing);
        cairo_region_destroy(nothing);
    }
    if (definition.background) {
        // Under the page: what shows wherever the page draws nothing (or before it draws). The web view paints a
        // background of its own over the window's (white where nothing composites), so it gets the colour too.
        GdkRGBA colour;
        if (gdk_rgba_parse(&colour, definition.background->c_str()))
            webkit_web_view_set_background_color(view->web_view, &colour);
        auto* provider = gtk_css_provider_new();
        auto css = fmt::format("window {{ background-color: {}; }}", *definition.background);
        if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    if (!definition.shape.empty()) {
        view->shape = cairo_region_create();
        for (auto const& part : definition.shape) {
            cairo_rectangle_int_t rectangle { static_cast<int>(part.x), static_cast<int>(part.y),
                static_cast<int>(part.width), static_cast<int>(part.height) };
            cairo_region_union_rectangle(view->shape, &rectangle);
        }
        gtk_widget_realize(window);
        gtk_widget_shape_combine_region(window, view->shape);
    }
    auto label = definition.label;
    m_views.emplace(label, std::move(view));
    if (definition.visible)
        gtk_widget_show(window);
    return {};
}

bool GtkShell::has_window(std::string_view label) const
{
    expect_main_thread("has_window");
    auto found = m_views.find(label);
    return found != m_views.end() && found->second->window;
}

std::vector<std::string> GtkShell::window_labels() const
{
    expect_main_thread("window_labels");
    std::vector<std::string> out;
    for (auto const& [label, view] : m_views) {
        if (view->window)
            out.push_back(label);
    }
    return out;
}

// Linux has no application-level hiding: showing the application means nothing beyond its windows.
Result<void> GtkShell::show_application()
{
    expect_main_thread("show_application");
    return {};
}

Result<void> GtkShell::show(std::string_view label)
{
    expect_main_thread("show");
    auto* view = TRY(find_window(label));
    gtk_widget_show(view->window);
    return {};
}

Result<void> GtkShell::hide(std::string_view label)
{
    expect_main_thread("hide");
    auto* view = TRY(find_window(label));
    gtk_widget_hide(view->window);
    return {};
}

Result<void> GtkShell::minimise(std::string_view label)
{
    expect_main_thread("minimise");
    auto* view = TRY(find_window(label));
    gtk_window_iconify(GTK_WINDOW(view->window));
    return {};
}

Result<void> GtkShell::unminimise(std::string_view label)
{
    expect_main_thread("unminimise");
    auto* view = TRY(find_window(label));
    gtk_window_deiconify(GTK_WINDOW(view->window));
    return {};
}

Result<void> GtkShell::focus(std::string_view label)
{
    expect_main_thread("focus");
    auto* view = TRY(find_window(label));
    gtk_window_present(GTK_WINDOW(view->window));
    return {};
}

Result<FocusReport> GtkShell::focus_web_view(std::string_view label)
{
    expect_main_thread("focus_web_view");
    auto* view = TRY(find_window(label));
    gtk_window_present_with_time(GTK_WINDOW(view->window), gtk_get_current_event_time());
    FocusReport report;
    report.web_view_found = view->web_view != nullptr;
    if (view->web_view) {
        gtk_widget_grab_focus(GTK_WIDGET(view->web_view));
        report.has_focus = gtk_widget_has_focus(GTK_WIDGET(view->web_view));
    }
    report.active = gtk_window_is_active(GTK_WINDOW(view->window));
    return report;
}

void GtkShell::set_key_press_hook(std::string_view label, KeyPressHook hook)
{
    expect_main_thread("set_key_press_hook");
    if (auto view = find_window(label))
        (*view)->key_press_hook = std::move(hook);
}

Result<void> GtkShell::snapshot_png(std::string_view label, SnapshotDone done)
{
    expect_main_thread("snapshot_png");
    auto* view = TRY(find_view(label));
    if (!view->web_view) {
        done(std::unexpected(SnapshotFailure { SnapshotFailure::Kind::NoWebView }));
        return {};
    }
    std::erase_if(view->pending_snapshots, [](auto const& pending) { return !*pending; });
    auto pending = std::make_shared<SnapshotDone>(std::move(done));
    view->pending_snapshots.push_back(pending);
    webkit_web_view_get_snapshot(view->web_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        GtkShellCallbacks::snapshot_ready, new std::weak_ptr<SnapshotDone>(pending));
    return {};
}

Result<void> GtkShell::close(std::string_view label)
{
    expect_main_thread("close");
    auto* view = TRY(find_window(label));
    gtk_widget_destroy(view->window);
    return {};
}

// GTK sends the window a delete event as its close button would, so the window-event handler decides.
Result<void> GtkShell::request_close(std::string_view label)
{
    expect_main_thread("request_close");
    auto* view = TRY(find_window(label));
    gtk_window_close(GTK_WINDOW(view->window));
    return {};
}

Result<void> GtkShell::maximise(std::string_view label)
{
    expect_main_thread("maximise");
    auto* view = TRY(find_window(label));
    gtk_window_maximize(GTK_WINDOW(view->window));
    return {};
}

Result<void> GtkShell::unmaximise(std::string_view label)
{
    expect_main_thread("unmaximise");
    auto* view = TRY(find_window(label));
    gtk_window_unmaximize(GTK_WINDOW(view->window));
    return {};
}

Result<void> GtkShell::start_dragging(std::string_view label)
{
    expect_main_thread("start_dragging");
    auto* view = TRY(find_window(label));
    auto* display = gtk_widget_get_display(view->window);
    auto* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    auto* gdk_window = gtk_widget_get_window(view->window);
    if (!pointer || !gdk_window)
        return fail("the window cannot be dragged now");
    int x = 0, y = 0;
    GdkModifierType state {};
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &state);
    int button = 0;
    if (state & GDK_BUTTON1_MASK)
        button = 1;
    else if (state & GDK_BUTTON2_MASK)
        button = 2;
    else if (state & GDK_BUTTON3_MASK)
        button = 3;
    // A move that no held button ends would keep the pointer captured until the next click: with no button down
    // there is nothing to drag.
    if (button == 0)
        return {};
    gtk_window_begin_move_drag(GTK_WINDOW(view->window), button, x, y, GDK_CURRENT_TIME);
    return {};
}

Result<WindowState> GtkShell::window_state(std::string_view label) const
{
    expect_main_thread("window_state");
    auto* view = TRY(find_window(label));
    auto* window = GTK_WINDOW(view->window);
    WindowState state;
    if (auto const* title = gtk_window_get_title(window))
        state.title = title;
    state.visible = gtk_widget_get_visible(view->window);
    state.maximised = gtk_window_is_maximized(window);
    state.focused = gtk_window_is_active(window);
    state.decorated = gtk_window_get_decorated(window);
    state.resizable = gtk_window_get_resizable(window);
    state.closable = gtk_window_get_deletable(window);
    state.enabled = gtk_widget_get_sensitive(view->window);
    int scale = gtk_widget_get_scale_factor(view->window);
    state.scale_factor = scale;
    if (auto* gdk_window = gtk_widget_get_window(view->window)) {
        auto flags = gdk_window_get_state(gdk_window);
        state.minimised = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
        state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        state.always_on_top = (flags & GDK_WINDOW_STATE_ABOVE) != 0;
        int x = 0, y = 0;
        gdk_window_get_origin(gdk_window, &x, &y);
        state.inner_position = { x * scale, y * scale };
        GdkRectangle frame {};
        gdk_window_get_frame_extents(gdk_window, &frame);
        state.outer_position = { frame.x * scale, frame.y * scale };
        state.outer_size
            = { static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale) };
    }
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    state.inner_size = { static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale) };
    if (state.outer_size.width == 0)
        state.outer_size = state.inner_size;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    state.dark_theme = dark;
    return state;
}

Result<std::vector<MonitorInfo>> GtkShell::monitors(std::string_view label) const
{
    expect_main_thread("monitors");
    auto* display = gdk_display_get_default();
    GdkMonitor* current = nullptr;
    if (!label.empty()) {
        auto* view = TRY(find_window(label));
        display = gtk_widget_get_display(view->window);
        if (auto* gdk_window = gtk_widget_get_window(view->window))
            current = gdk_display_get_monitor_at_window(display, gdk_window);
    }
    if (!display)
        return fail("no display");
    std::vector<MonitorInfo> out;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        auto* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area {};
        gdk_monitor_get_geometry(monitor, &area);
        GdkRectangle work {};
        gdk_monitor_get_workarea(monitor, &work);
        int scale = gdk_monitor_get_scale_factor(monitor);
        MonitorInfo info;
        if (auto const* model = gdk_monitor_get_model(monitor))
            info.name = model;
        info.position = { area.x * scale, area.y * scale };
        info.size = { static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale) };
        info.scale_factor = scale;
        info.work_position = { work.x * scale, work.y * scale };
        info.work_size
            = { static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale) };
        info.primary = gdk_monitor_is_primary(monitor);
        info.current = monitor == current;
        out.push_back(std::move(info));
    }
    return out;
}

Result<PhysicalPosition> GtkShell::cursor_position() const
{
    expect_main_thread("cursor_position");
    auto* display = gdk_display_get_default();
    if (!display)
        return fail("no display");
    auto* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer)
        return fail("no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return PhysicalPosition { x, y };
}

Result<bool> GtkShell::is_visible(std::string_view label) const
{
    expect_main_thread("is_visible");
    auto* view = TRY(find_window(label));
    return static_cast<bool>(gtk_widget_get_visible(view->window));
}

Result<bool> GtkShell::is_minimised(std::string_view label) const
{
    expect_main_thread("is_minimised");
    auto* view = TRY(find_window(label));
    auto* gdk_window = gtk_widget_get_window(view->window);
    if (!gdk_window)
        return false;
    return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<PhysicalPosition> GtkShell::position(std::string_view label) const
{
    expect_main_thread("position");
    auto* view = TRY(find_window(label));
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(view->window), &x, &y);
    int scale = gtk_widget_get_scale_factor(view->window);
    return PhysicalPosition { x * scale, y * scale };
}

Result<void> GtkShell::set_position(std::string_view label, PhysicalPosition position)
{
    expect_main_thread("set_position");
    auto* view = TRY(find_window(label));
    int scale = gtk_widget_get_scale_factor(view->window);
    gtk_window_move(GTK_WINDOW(view->window), position.x / scale, position.y / scale);
    return {};
}

Result<PhysicalSize> GtkShell::size(std::string_view label) const
{
    expect_main_thread("size");
    auto* view = TRY(find_window(label));
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(view->window), &width, &height);
    int scale = gtk_widget_get_scale_factor(view->window);
    return PhysicalSize { static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale) };
}

Result<void> GtkShell::set_size(std::string_view label, PhysicalSize size)
{
    expect_main_thread("set_size");
    auto* view = TRY(find_window(label));
    int scale = gtk_widget_get_scale_factor(view->window);
    gtk_window_resize(
        GTK_WINDOW(view->window), static_cast<int>(size.width) / scale, static_cast<int>(size.height) / scale);
    return {};
}

Result<double> GtkShell::scale_factor(std::string_view label) const
{
    expect_main_thread("scale_factor");
    auto* view = TRY(find_window(label));
    return static_cast<double>(gtk_widget_get_scale_factor(view->window));
}

Result<void> GtkShell::set_title(std::string_view label, std::string_view title)
{
    expect_main_thread("set_title");
    auto* view = TRY(find_window(label));
    gtk_window_set_title(GTK_WINDOW(view->window), std::string(title).c_str());
    return {};
}

// The window manager draws the title-bar buttons on X11; there is nothing of ours to move.
Result<void> GtkShell::place_window_buttons(std::string_view label, double, double)
{
    expect_main_thread("place_window_buttons");
    TRY(find_window(label));
    return {};
}

Result<void> GtkShell::create_child_view(std::string_view parent_label, ChildViewDefinition const& definition)
{
    expect_main_thread("create_child_view");
    auto* parent = TRY(find_window(parent_label));
    if (m_views.contains(definition.label))
        return fail(fmt::format("a view with the label `{}` already exists", definition.label));
    if (!is_outside_address(definition.url))
        return fail(fmt::format("a child view shows only http or https pages, not {}", definition.url));
    auto view
        = make_view(definition.label, definition.url, false, nullptr, std::nullopt, true, definition.isolated_script);
    view->parent = std::string(parent_label);
    view->bounds = { definition.x, definition.y, definition.width, definition.height };
    auto* widget = GTK_WIDGET(view->web_view);
    gtk_overlay_add_overlay(GTK_OVERLAY(parent->overlay), widget);
    gtk_widget_show(widget);
    m_views.emplace(definition.label, std::move(view));
    return {};
}

Result<void> GtkShell::set_child_bounds(std::string_view label, double x, double y, double width, double height)
{
    expect_main_thread("set_child_bounds");
    auto* view = TRY(find_view(label));
    if (view->parent.empty())
        return fail(fmt::format("not a child view: {}", label));
    view->bounds = { x, y, width, height };
    gtk_widget_queue_resize(GTK_WIDGET(view->web_view));
    return {};
}

Result<std::vector<std::string>> GtkShell::child_view_labels(std::string_view parent_label) const
{
    expect_main_thread("child_view_labels");
    TRY(find_window(parent_label));
    std::vector<std::string> labels;
    for (auto const& [label, view] : m_views) {
        if (view->parent == parent_label)
            labels.push_back(label);
    }
    return labels;
}

Result<void> GtkShell::set_child_visible(std::string_view label, bool visible)
{
    expect_main_thread("set_child_visible");
    auto* view = TRY(find_view(label));
    if (view->parent.empty())
        return fail(fmt::format("not a child view: {}", label));
    if (visible)
        gtk_widget_show(GTK_WIDGET(view->web_view));
    else
        gtk_widget_hide(GTK_WIDGET(view->web_view));
    return {};
}

Result<void> GtkShell::close_child_view(std::string_view label)
{
    expect_main_thread("close_child_view");
    auto* view = TRY(find_view(label));
    if (view->parent.empty())
        return fail(fmt::format("not a child view: {}", label));
    auto* widget = GTK_WIDGET(view->web_view);
    forget_view(view);
    gtk_widget_destroy(widget);
    return {};
}

Result<ShapeRect> GtkShell::child_view_allocation(std::string_view label) const
{
    expect_main_thread("child_view_allocation");
    auto* view = TRY(find_view(label));
    if (view->parent.empty())
        return fail(fmt::format("not a child view: {}", label));
    auto* parent = TRY(find_window(view->parent));
    auto* widget = GTK_WIDGET(view->web_view);
    GtkAllocation allocation {};
    gtk_widget_get_allocation(widget, &allocation);
    // The overlay gives each child a window of its own; the offset within the overlay is the view's place.
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(widget, parent->overlay, 0, 0, &x, &y))
        return fail(fmt::format("the child view is not placed: {}", label));
    return ShapeRect { static_cast<double>(x), static_cast<double>(y), static_cast<double>(allocation.width),
        static_cast<double>(allocation.height) };
}

bool GtkShell::has_view(std::string_view label) const
{
    expect_main_thread("has_view");
    return m_views.contains(label);
}

Result<void> GtkShell::navigate(std::string_view label, std::string_view url)
{
    expect_main_thread("navigate");
    auto* view = TRY(find_view(label));
    std::string target = view->interface && !is_interface_url(url) ? interface_url(url) : std::string(url);
    if (!view->interface && target.starts_with(std::string(INTERFACE_SCHEME) + ":"))
        return fail("an outside view cannot show the interface");
    if (!view->interface)
        view->app_navigation = app_navigation_text(target);
    webkit_web_view_load_uri(view->web_view, target.c_str());
    return {};
}

Result<std::string> GtkShell::current_url(std::string_view label) const
{
    expect_main_thread("current_url");
    auto* view = TRY(find_view(label));
    char const* uri = webkit_web_view_get_uri(view->web_view);
    return std::string(uri ? uri : "");
}

bool GtkShell::is_loading(std::string_view label) const
{
    expect_main_thread("is_loading");
    auto view = find_view(label);
    if (!view)
        return false;
    // A navigation allowed a moment ago and not started yet. Frames' navigations never start a load of the view, so
    // the mark counts for a second only.
    auto allowed = (*view)->navigation_allowed_at;
    return webkit_web_view_is_loading((*view)->web_view)
        || (allowed && std::chrono::steady_clock::now() - *allowed < std::chrono::seconds(1));
}

Result<void> GtkShell::evaluate_script(std::string_view label, std::string_view script, ScriptResult done)
{
    expect_main_thread("evaluate_script");
    return evaluate_in_world(TRY(find_view(label)), nullptr, script, std::move(done));
}

Result<void> GtkShell::evaluate_isolated_script(
    std::string_view label, std::string_view world, std::string_view script, ScriptResult done)
{
    expect_main_thread("evaluate_isolated_script");
    auto* view = TRY(find_view(label));
    if (view->isolated_world.empty() || view->isolated_world != world)
        return fail(fmt::format("the view {} has no script world {}", label, world));
    return evaluate_in_world(view, view->isolated_world.c_str(), script, std::move(done));
}

Result<void> GtkShell::evaluate_in_world(View* view, char const* world, std::string_view script, ScriptResult done)
{
    auto* callback = new ScriptResult(std::move(done));
    webkit_web_view_evaluate_javascript(
        view->web_view, script.data(), static_cast<gssize>(script.size()), world, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ScriptResult> done(static_cast<ScriptResult*>(data));
            GError* error = nullptr;
            auto* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!*done) {
                g_clear_error(&error);
                if (value)
                    g_object_unref(value);
                return;
            }
            if (!value) {
                std::string text = error ? error->message : "script failed";
                g_clear_error(&error);
                (*done)(fail(text));
                return;
            }
            char* json = jsc_value_to_json(value, 0);
            std::string text = json ? json : "null";
            g_free(json);
            g_object_unref(value);
            (*done)(text);
        },
        callback);
    return {};
}

void GtkShell::set_navigation_hook(std::string_view label, NavigationHook hook)
{
    expect_main_thread("set_navigation_hook");
    if (auto view = find_view(label); view && !(*view)->interface)
        (*view)->navigation_hook = std::move(hook);
}

void GtkShell::set_page_load_hook(std::string_view label, PageLoadHook hook)
{
    expect_main_thread("set_page_load_hook");
    if (auto view = find_view(label))
        (*view)->page_load_hook = std::move(hook);
}

void GtkShell::set_new_window_hook(std::string_view label, NewWindowHook hook)
{
    expect_main_thread("set_new_window_hook");
    if (auto view = find_view(label); view && !(*view)->interface)
        (*view)->new_window_hook = std::move(hook);
}

void GtkShell::set_download_hook(std::string_view label, DownloadHook hook)
{
    expect_main_thread("set_download_hook");
    if (auto view = find_view(label); view && !(*view)->interface)
        (*view)->download_hook = std::move(hook);
}

void GtkShell::set_press_hook(std::string_view label, PressHook hook)
{
    expect_main_thread("set_press_hook");
    if (auto view = find_view(label); view && !(*view)->interface)
        (*view)->press_hook = std::move(hook);
}

void GtkShell::set_page_commit_hook(std::string_view label, PageCommitHook hook)
{
    expect_main_thread("set_page_commit_hook");
    if (auto view = find_view(label); view && !(*view)->interface)
        (*view)->page_commit_hook = std::move(hook);
}

void GtkShell::emit(std::optional<std::string> const& label, std::string_view event, std::string payload_json)
{
    auto deliver = [this, label, event = std::string(event), payload = std::move(payload_json)] {
        for (auto const& [view_label, view] : m_views) {
            // Pages without the bridge get no events either.
            if (!view->interface || view->token.empty() || (label && *label != view_label))
                continue;
            // Name and payload travel as arguments, never as script text.
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&builder, "{sv}", "token", g_variant_new_string(view->token.c_str()));
            g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
            g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
            webkit_web_view_call_async_javascript_function(view->web_view,
                "if (window.__QUILL_DELIVER__) window.__QUILL_DELIVER__(token, event, payload);", -1,
                g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    };
    if (is_main_thread())
        deliver();
    else
        (void)post(std::move(deliver));
}

Result<void> GtkShell::create_tray(TrayDefinition const& definition)
{
    expect_main_thread("create_tray");
    if (m_trays.contains(definition.id))
        return fail(fmt::format("a tray with the id `{}` already exists", definition.id));
    // The indicator takes an icon by file: check the image decodes, then write it where only we can read it.
    auto* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    bool decoded = gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(definition.icon_png.data()),
                       definition.icon_png.size(), &error)
        && gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader);
    g_object_unref(loader);
    if (!decoded) {
        std::string text = error ? error->message : "no image";
        if (error)
            g_error_free(error);
        return fail("菜单栏图标无法解码：" + text);
    }
    auto folder = std::filesystem::path(g_get_user_runtime_dir()) / "quillstrand";
    auto icon_name = m_next_tray_icon == 0 ? fmt::format("tray-{}", ::getpid())
                                           : fmt::format("tray-{}-{}", ::getpid(), m_next_tray_icon);
    // Our runtime folder and the icon in it are reached without following a link.
    auto icon = ConfinedPath::in_root(folder, icon_name + ".png");
    if (!icon)
        return fail(icon.error().text);
    if (auto created = confined_create_folders(*icon->parent(), { .folder_mode = 0700, .exact_folder_mode = true });
        !created)
        return fail(created.error().text);
    if (auto written = confined_replace_file(*icon, definition.icon_png, {}, { .mode = 0600, .sync = true }); !written)
        return fail(written.error().text);
    if (!tray_host_present())
        return fail("没有可显示托盘图标的宿主");

    auto tray = std::make_unique<Tray>();
    tray->id = definition.id;
    tray->handler = definition.on_menu;
    tray->secondary_id = definition.secondary_activate_id;
    tray->icon_file = folder / (icon_name + ".png");
    tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    tray->indicator = app_indicator_new_with_path(
        definition.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    if (!tray->indicator)
        return fail("the tray indicator could not be created");
    ++m_next_tray_icon;
    app_indicator_set_title(tray->indicator, definition.tooltip.c_str());
    if (!definition.label.empty())
        app_indicator_set_label(tray->indicator, definition.label.c_str(), nullptr);
    tray->install(definition.menu);
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    m_trays.emplace(definition.id, std::move(tray));
    return {};
}

bool GtkShell::has_tray(std::string_view id) const
{
    expect_main_thread("has_tray");
    return m_trays.contains(id);
}

Result<void> GtkShell::set_tray_menu(std::string_view id, std::vector<MenuItem> const& items)
{
    expect_main_thread("set_tray_menu");
    auto found = m_trays.find(id);
    if (found == m_trays.end())
        return fail(fmt::format("tray not found: {}", id));
    found->second->install(items);
    return {};
}

Result<void> GtkShell::set_tray_label(std::string_view id, std::string_view label)
{
    expect_main_thread("set_tray_label");
    auto found = m_trays.find(id);
    if (found == m_trays.end())
        return fail(fmt::format("tray not found: {}", id));
    app_indicator_set_label(found->second->indicator, std::string(label).c_str(), nullptr);
    return {};
}

void GtkShell::remove_tray(std::string_view id)
{
    expect_main_thread("remove_tray");
    auto found = m_trays.find(id);
    if (found == m_trays.end())
        return;
    // Passive first: the host drops the item at once rather than when the bus name goes.
    app_indicator_set_status(found->second->indicator, APP_INDICATOR_STATUS_PASSIVE);
    m_trays.erase(found);
}

Result<void> GtkShell::popup_menu(std::string_view label, std::vector<MenuItem> const& items, MenuHandler on_choice)
{
    expect_main_thread("popup_menu");
    auto* view = TRY(find_window(label));
    auto* gdk_window = gtk_widget_get_window(view->window);
    if (!gdk_window)
        return fail(fmt::format("window not realised: {}", label));
    // The previous menu is done by now (a menu is modal while it is up); its items' handlers go with it.
    if (m_popup_menu)
        gtk_widget_destroy(m_popup_menu);
    m_popup_menu = build_menu(items, on_choice);
    gtk_menu_attach_to_widget(GTK_MENU(m_popup_menu), view->window, nullptr);
    // The call comes from the page, not from an input event: place the menu at the pointer ourselves.
    auto* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    int x = 0, y = 0;
    gdk_window_get_device_position(gdk_window, gdk_seat_get_pointer(seat), &x, &y, nullptr);
    GdkRectangle at { x, y, 1, 1 };
    gtk_menu_popup_at_rect(
        GTK_MENU(m_popup_menu), gdk_window, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    return {};
}

Result<void> GtkShell::set_keep_above(std::string_view label, bool above)
{
    expect_main_thread("set_keep_above");
    auto* view = TRY(find_window(label));
    gtk_window_set_keep_above(GTK_WINDOW(view->window), above);
    return {};
}

Result<void> GtkShell::stick(std::string_view label)
{
    expect_main_thread("stick");
    auto* view = TRY(find_window(label));
    gtk_window_stick(GTK_WINDOW(view->window));
    return {};
}

namespace {

// "<Ctrl><Alt>K" from the modifier bits and the key; web key codes ("KeyK", "Digit1") become GDK key names.
std::string accelerator_of(Shortcut const& shortcut)
{
    std::string key = shortcut.key;
    if (key.size() == 4 && key.starts_with("Key"))
        key = key.substr(3);
    else if (key.size() == 6 && key.starts_with("Digit"))
        key = key.substr(5);
    std::string out;
    if (shortcut.modifiers & SHORTCUT_SHIFT)
        out += "<Shift>";
    if (shortcut.modifiers & SHORTCUT_CONTROL)
        out += "<Ctrl>";
    if (shortcut.modifiers & SHORTCUT_ALT)
        out += "<Alt>";
    if (shortcut.modifiers & SHORTCUT_SUPER)
        out += "<Super>";
    return out + key;
}

void shortcut_pressed(char const*, gpointer data)
{
    auto* bound = static_cast<GtkShell::BoundShortcut*>(data);
    if (bound->on_press)
        bound->on_press(bound->shortcut);
}

} // namespace

Result<void> GtkShell::register_shortcut(Shortcut const& shortcut, std::function<void(Shortcut)> on_press)
{
    expect_main_thread("register_shortcut");
    static bool initialised = false;
    if (!initialised) {
        keybinder_init();
        // Match presses by key code and modifiers as grabbed. The translated ("cooked") matching counts Shift as
        // consumed by a letter (Ctrl+Shift+A arrives as Ctrl+"A"), so no Shift combination with a letter would
        // ever fire.
        keybinder_set_use_cooked_accelerators(FALSE);
        initialised = true;
    }
    auto accelerator = accelerator_of(shortcut);
    guint key = 0;
    GdkModifierType modifiers {};
    gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
    if (key == 0)
        return fail(fmt::format("not a key: {}", shortcut.key));
    if (m_shortcuts.contains(accelerator))
        return fail(fmt::format("the shortcut {} is already registered", accelerator));
    auto bound = std::make_unique<BoundShortcut>(BoundShortcut { shortcut, std::move(on_press) });
    if (!keybinder_bind(accelerator.c_str(), shortcut_pressed, bound.get()))
        return fail(fmt::format("the shortcut {} is taken by another program", accelerator));
    m_shortcuts.emplace(accelerator, std::move(bound));
    return {};
}

Result<void> GtkShell::unregister_shortcut(Shortcut const& shortcut)
{
    expect_main_thread("unregister_shortcut");
    auto accelerator = accelerator_of(shortcut);
    auto found = m_shortcuts.find(accelerator);
    if (found == m_shortcuts.end())
        return fail(fmt::format("the shortcut {} is not registered", accelerator));
    keybinder_unbind(accelerator.c_str(), shortcut_pressed);
    m_shortcuts.erase(found);
    return {};
}

Result<void> GtkShell::unregister_all_shortcuts()
{
    expect_main_thread("unregister_all_shortcuts");
    for (auto const& [accelerator, bound] : m_shortcuts)
        keybinder_unbind(accelerator.c_str(), shortcut_pressed);
    m_shortcuts.clear();
    return {};
}

namespace {

// A display connection of its own, so a drag thread never touches GDK's.
class X11Pointer final : public PointerSource {
public:
    explicit X11Pointer(::Display* display)
        : m_display(display)
    {
    }
    ~X11Pointer() override { XCloseDisplay(m_display); }

    Result<PointerState> read() override
    {
        ::Window root = 0, child = 0;
        int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(
                m_display, DefaultRootWindow(m_display), &root, &child, &root_x, &root_y, &window_x, &window_y, &mask))
            return fail("the pointer is on another screen");
        // Buttons 4 and 5 are wheel clicks, not held buttons.
        std::uint32_t buttons
            = (mask & Button1Mask ? 1u : 0u) | (mask & Button2Mask ? 2u : 0u) | (mask & Button3Mask ? 4u : 0u);
        return PointerState { { root_x, root_y }, buttons };
    }

private:
    ::Display* m_display;
};

} // namespace

Result<std::unique_ptr<PointerSource>> GtkShell::open_pointer() const
{
    expect_main_thread("open_pointer");
    auto* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return fail("the pointer can only be read on an X11 display");
    auto* connection = XOpenDisplay(gdk_display_get_name(display));
    if (!connection)
        return fail("cannot open the X display for the pointer");
    return std::unique_ptr<PointerSource>(std::make_unique<X11Pointer>(connection));
}

} // namespace Quill::Platform
