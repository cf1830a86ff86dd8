/*
 * Obtains a single position from GeoClue2 over the system bus. A request first asks the bus
 * whether the service is running or can be started, then begins an asynchronous call and hands
 * back a function that cancels it. The answer arrives in on_simple_ready, which sends the outcome
 * and frees what the request kept. That callback needs the main context the request was started
 * from to keep running.
 */
#include "metrics/GeoClueLocation.h"

#include "common/System.h"

#include <geoclue.h>
#include <gio/gio.h>

namespace Quill {

namespace {

constexpr char const* GEOCLUE_NAME = "org.freedesktop.GeoClue2";

// One question to the bus daemon answering a boolean or a list of names.
GVariant* ask_bus(GDBusConnection* bus, char const* method, GVariant* parameters, char const* reply_type, int timeout)
{
    // No error is collected, so every failure comes back as null. The call takes over a floating
    // parameters value, and the caller must unref the reply.
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        method, parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, nullptr);
}

// Blocks the calling thread; each of the two questions may wait for the full timeout.
bool geoclue_on_bus(int timeout)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    bool found = false;
    if (GVariant* owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", GEOCLUE_NAME), "(b)", timeout)) {
        gboolean has_owner = FALSE;
        g_variant_get(owned, "(b)", &has_owner);
        found = has_owner;
        g_variant_unref(owned);
    }
    // A service that is not running may still be one the bus can start on demand, so a missing
    // owner does not settle the answer.
    if (!found) {
        if (GVariant* names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)", timeout)) {
            GVariantIter* iterator = nullptr;
            char const* name = nullptr;
            g_variant_get(names, "(as)", &iterator);
            // "&s" lends a pointer into the reply instead of copying, so names must not be
            // released before the loop ends.
            while (!found && g_variant_iter_next(iterator, "&s", &name))
                found = g_strcmp0(name, GEOCLUE_NAME) == 0;
            g_variant_iter_free(iterator);
            g_variant_unref(names);
        }
    }
    g_object_unref(bus);
    return found;
}

bool is_access_denied(GError* error)
{
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
        return true;
    if (!g_dbus_error_is_remote_error(error))
        return false;
    gchar* remote = g_dbus_error_get_remote_error(error);
    bool denied = g_strcmp0(remote, "org.freedesktop.DBus.Error.AccessDenied") == 0;
    g_free(remote);
    return denied;
}

// What one request keeps until GeoClue answers: the sender and the means to cancel.
struct PendingFix {
    LocationSender sender;
    GCancellable* cancellable;
};

void on_simple_ready(GObject*, GAsyncResult* result, gpointer data)
{
    auto* pending = static_cast<PendingFix*>(data);
    GError* error = nullptr;
    GClueSimple* simple = gclue_simple_new_finish(result, &error);
    if (!simple) {
        // A cancelled request sends nothing, but its memory is still released below.
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            if (is_access_denied(error)) {
                pending->sender.send(LocationDenied {});
            } else {
                // Removes the D-Bus error name that GLib puts in front of the message, leaving the
                // readable part.
                g_dbus_error_strip_remote_error(error);
                pending->sender.send(LocationFailed { error && error->message ? error->message : "GeoClue2" });
            }
        }
        g_clear_error(&error);
    } else {
        if (GClueLocation* location = gclue_simple_get_location(simple))
            pending->sender.send(
                Located { gclue_location_get_latitude(location), gclue_location_get_longitude(location) });
        else
            pending->sender.send(LocationFailed { "GeoClue2 没有给出位置" });
        // The client is released with the request: no updates are wanted after the one fix.
        g_object_unref(simple);
    }
    g_object_unref(pending->cancellable);
    delete pending;
}

} // namespace

GeoClueLocationProvider::GeoClueLocationProvider(GeoClueOptions options)
    : m_options(std::move(options))
{
    // GeoClue knows its clients by desktop id, so an empty one is replaced by the application's
    // own identifier.
    if (m_options.desktop_id.empty())
        m_options.desktop_id = APP_IDENTIFIER;
}

// "authorized" says only that the service can be reached; a refusal shows up later, as
// LocationDenied from a request.
std::string GeoClueLocationProvider::status_text()
{
    return geoclue_on_bus(static_cast<int>(m_options.bus_timeout.count())) ? "authorized" : "notDetermined";
}

std::function<void()> GeoClueLocationProvider::start_on_main(LocationSender sender)
{
    if (!geoclue_on_bus(static_cast<int>(m_options.bus_timeout.count()))) {
        sender.send(LocationFailed { NO_GEOCLUE_TEXT });
        return {};
    }
    auto* cancellable = g_cancellable_new();
    // The request and the returned function each hold a reference, so cancelling after the answer
    // has arrived still finds a live object.
    auto* pending = new PendingFix { std::move(sender), G_CANCELLABLE(g_object_ref(cancellable)) };
    gclue_simple_new(m_options.desktop_id.c_str(), GCLUE_ACCURACY_LEVEL_CITY, cancellable, on_simple_ready, pending);
    // Gives up its reference when it runs, so it must be called at most once.
    return [cancellable] {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
    };
}

void GeoClueLocationProvider::reverse_geocode(double, double, bool, LocationSender) { }

} // namespace Quill
