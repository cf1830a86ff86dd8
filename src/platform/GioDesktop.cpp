#include "platform/Opener.h"
#include "platform/Trash.h"

#include "common/System.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>
#include <sys/stat.h>

namespace Quill::Platform {

namespace {

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorHolder = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

std::string take_error_text(GError* error)
{
    ErrorHolder holder(error);
    return error ? std::string(error->message) : std::string("unknown GIO failure");
}

Result<std::string> file_uri(std::filesystem::path const& path)
{
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri)
        return fail(take_error_text(error));
    std::string text(uri);
    g_free(uri);
    return text;
}

Result<void> launch_default(std::string const& uri)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return fail(take_error_text(error));
    return {};
}

// A session bus we may talk to without starting one: GIO would otherwise launch a bus of its own through X11.
bool session_bus_configured()
{
    if (auto address = env_text("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty())
        return true;
    if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        struct stat info { };
        return ::stat((*runtime + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    }
    return false;
}

Result<void> show_items(std::string const& uri)
{
    if (!session_bus_configured())
        return fail("no session bus");
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus)
        return fail(take_error_text(error));
    char const* uris[] = { uri.c_str(), nullptr };
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1",
        "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply)
        return fail(take_error_text(error));
    g_variant_unref(reply);
    return {};
}

} // namespace

Result<void> GioTrash::trash(std::filesystem::path const& path)
{
    std::unique_ptr<GFile, ObjectUnref> file(g_file_new_for_path(path.c_str()));
    GError* error = nullptr;
    if (!g_file_trash(file.get(), nullptr, &error))
        return fail(take_error_text(error));
    return {};
}

Trash& default_trash()
{
    static GioTrash trash;
    return trash;
}

Result<void> GioOpener::open_path(std::filesystem::path const& path)
{
    return launch_default(TRY(file_uri(path)));
}

Result<void> GioOpener::open_url(std::string const& url)
{
    return launch_default(url);
}

Result<void> GioOpener::reveal(std::filesystem::path const& path)
{
    auto uri = TRY(file_uri(path));
    if (show_items(uri))
        return {};
    auto parent = path.parent_path();
    return open_path(parent.empty() ? path : parent);
}

Result<void> GioOpener::open_application(std::filesystem::path const& path)
{
    std::unique_ptr<GDesktopAppInfo, ObjectUnref> application(g_desktop_app_info_new_from_filename(path.c_str()));
    if (!application)
        return open_path(path);
    GError* error = nullptr;
    if (!g_app_info_launch(G_APP_INFO(application.get()), nullptr, nullptr, &error))
        return fail(take_error_text(error));
    return {};
}

Opener& default_opener()
{
    static GioOpener opener;
    return opener;
}

} // namespace Quill::Platform
