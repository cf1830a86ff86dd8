#include "platform/GtkClipboard.h"

#include "common/Unicode.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace Quill::Platform {

namespace {

// The answer of one piece of main-thread work, waited for by the calling worker.
template<typename T>
struct Pending {
    std::mutex lock;
    std::condition_variable done;
    std::optional<T> value;

    void finish(T answer)
    {
        std::lock_guard guard(lock);
        value = std::move(answer);
        done.notify_all();
    }
    std::optional<T> wait_for(std::chrono::milliseconds limit)
    {
        std::unique_lock guard(lock);
        done.wait_for(guard, limit, [&] { return value.has_value(); });
        return value;
    }
};

using PendingText = Pending<std::string>;

void on_text(::GtkClipboard*, gchar const* text, gpointer data)
{
    auto* pending = static_cast<std::shared_ptr<PendingText>*>(data);
    (*pending)->finish(text ? std::string(text) : std::string());
    delete pending;
}

} // namespace

MainThreadPost default_main_context_post()
{
    return [](std::function<void()> work) {
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        return true;
    };
}

GtkTextClipboard::GtkTextClipboard(MainThreadPost post, std::chrono::milliseconds wait)
    : m_post(std::move(post))
    , m_wait(wait)
{
}

std::string GtkTextClipboard::read_text()
{
    auto pending = std::make_shared<PendingText>();
    bool queued = m_post && m_post([pending] {
        if (!gdk_display_get_default()) {
            pending->finish({});
            return;
        }
        auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_request_text(clipboard, on_text, new std::shared_ptr<PendingText>(pending));
    });
    if (!queued)
        return {};
    return pending->wait_for(m_wait).value_or(std::string());
}

namespace {

// Reads the CLIPBOARD selection as UTF-8 (UTF8_STRING, text/plain;charset=utf-8, or STRING converted from Latin-1)
// over a private X connection; nothing when there is no X display or the owner offers none of these (the caller then
// asks GTK). An empty text when nobody owns the selection or the owner did not answer in time.
std::optional<std::string> read_x_selection(std::size_t max_bytes, std::chrono::milliseconds wait)
{
    ::Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    auto const deadline = std::chrono::steady_clock::now() + wait;
    ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    Atom const clipboard = XInternAtom(display, "CLIPBOARD", False);
    Atom const utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom const incremental = XInternAtom(display, "INCR", False);
    Atom const property = XInternAtom(display, "QUILL_CLIPBOARD_TEXT", False);
    auto close = [&] {
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    };

    // The next event of the wanted type for our window, waiting no later than the deadline.
    auto next_event = [&](int type, XEvent& event) {
        while (true) {
            while (XPending(display) > 0) {
                XNextEvent(display, &event);
                if (event.type == type && event.xany.window == window)
                    return true;
            }
            auto const left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::milliseconds::zero())
                return false;
            pollfd readable { .fd = ConnectionNumber(display), .events = POLLIN, .revents = 0 };
            auto const ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            if (::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(ms, 1000))) < 0 && errno != EINTR)
                return false;
        }
    };
    // Takes the property's bytes (deleting it, which asks an incremental sender for its next piece), at most what
    // is still wanted; its type (None when it could not be read) and the size of the whole piece in bytes.
    auto take = [&](std::string& text) -> std::pair<Atom, std::uint64_t> {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        long const wanted = static_cast<long>((max_bytes - std::min(max_bytes, text.size()) + 3) / 4);
        if (XGetWindowProperty(
                display, window, property, 0, wanted, True, AnyPropertyType, &type, &format, &count, &after, &data)
            != Success)
            return { None, 0 };
        if (data && format == 8 && type != incremental)
            text.append(reinterpret_cast<char const*>(data), std::min<std::size_t>(count, max_bytes - text.size()));
        if (data)
            XFree(data);
        // With bytes left over the server keeps the property: deleting it is what the sender waits for.
        if (after > 0)
            XDeleteProperty(display, window, property);
        return { type, std::uint64_t(count) * std::uint64_t(std::max(format, 8) / 8) + after };
    };

    // Asks the owner for the text as `target`; none when the owner refuses that target, an empty text when it did
    // not answer in time.
    auto read_target = [&](Atom target) -> std::optional<std::string> {
        XConvertSelection(display, clipboard, target, property, window, CurrentTime);
        XFlush(display);
        XEvent event {};
        if (!next_event(SelectionNotify, event))
            return std::string();
        if (event.xselection.property == None)
            return std::nullopt;
        std::string text;
        if (take(text).first == incremental) {
            // Pieces follow, each announced by a new value of the property; an empty piece ends the text. Once
            // enough is kept the rest is still taken, and dropped: a sender left halfway would keep other programs
            // waiting.
            while (true) {
                if (!next_event(PropertyNotify, event))
                    break;
                if (event.xproperty.atom != property || event.xproperty.state != PropertyNewValue)
                    continue;
                if (take(text).second == 0)
                    break;
            }
        }
        return text;
    };

    // The UTF-8 targets first; then STRING, which is Latin-1: an owner offering only that would otherwise be read
    // whole by GTK on the main loop.
    for (Atom target : { utf8, XInternAtom(display, "text/plain;charset=utf-8", False), Atom(XA_STRING) }) {
        auto text = read_target(target);
        if (!text)
            continue;
        close();
        if (target != XA_STRING)
            return text;
        std::string converted;
        for (unsigned char byte : *text)
            append_utf8(converted, byte);
        return std::string(utf8_prefix_within(converted, max_bytes));
    }
    // No owner at all reads as empty; an owner without such text is left to GTK's other targets.
    bool const owned = XGetSelectionOwner(display, clipboard) != None;
    close();
    return owned ? std::nullopt : std::optional<std::string>(std::string());
}

} // namespace

std::string GtkTextClipboard::read_text_prefix(std::size_t max_bytes)
{
    if (auto text = read_x_selection(max_bytes, m_wait))
        return std::move(*text);
    auto text = read_text();
    if (text.size() > max_bytes)
        text.resize(max_bytes);
    return text;
}

Result<void> GtkTextClipboard::set_on_main(std::function<Result<void>()> work)
{
    auto guarded = [work = std::move(work)]() -> Result<void> {
        if (!gdk_display_get_default())
            return fail("no display to hold the clipboard");
        return work();
    };
    if (g_main_context_is_owner(g_main_context_default()))
        return guarded();
    auto pending = std::make_shared<Pending<Result<void>>>();
    bool queued = m_post && m_post([pending, guarded] { pending->finish(guarded()); });
    if (!queued)
        return fail("the main thread no longer takes work");
    auto answer = pending->wait_for(m_wait);
    if (!answer)
        return fail("the main thread did not answer in time");
    return *answer;
}

Result<void> GtkTextClipboard::set_text(std::string_view text)
{
    return set_on_main([copy = std::string(text)]() -> Result<void> {
        auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, copy.data(), static_cast<gint>(copy.size()));
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        return {};
    });
}

namespace {

void offer_png(::GtkClipboard*, GtkSelectionData* selection, guint, gpointer data)
{
    auto const* bytes = static_cast<std::string const*>(data);
    gtk_selection_data_set(selection, gdk_atom_intern_static_string("image/png"), 8,
        reinterpret_cast<guchar const*>(bytes->data()), static_cast<gint>(bytes->size()));
}

void drop_png(::GtkClipboard*, gpointer data)
{
    delete static_cast<std::string*>(data);
}

} // namespace

Result<void> GtkTextClipboard::set_png(std::string_view bytes)
{
    return set_on_main([copy = std::string(bytes)]() -> Result<void> {
        auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        GtkTargetEntry target { const_cast<gchar*>("image/png"), 0, 0 };
        auto* owned = new std::string(copy);
        if (!gtk_clipboard_set_with_data(clipboard, &target, 1, offer_png, drop_png, owned)) {
            delete owned;
            return fail("the display refused the clipboard");
        }
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        return {};
    });
}

namespace {

enum FileTarget : guint {
    UriList,
    GnomeCopiedFiles,
    Text,
};

// What the three targets answer, made once when the files are set.
struct FileOffer {
    std::string uri_list;
    std::string gnome_copied;
    std::string text;
};

void offer_files(::GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data)
{
    auto const* offer = static_cast<FileOffer const*>(data);
    auto set_bytes = [&](std::string const& bytes) {
        gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
            reinterpret_cast<guchar const*>(bytes.data()), static_cast<gint>(bytes.size()));
    };
    if (info == UriList)
        set_bytes(offer->uri_list);
    else if (info == GnomeCopiedFiles)
        set_bytes(offer->gnome_copied);
    else
        gtk_selection_data_set_text(selection, offer->text.data(), static_cast<gint>(offer->text.size()));
}

void drop_files(::GtkClipboard*, gpointer data)
{
    delete static_cast<FileOffer*>(data);
}

} // namespace

Result<void> GtkTextClipboard::set_files(std::vector<std::filesystem::path> const& paths)
{
    auto offer = std::make_shared<FileOffer>();
    offer->gnome_copied = "copy";
    for (auto const& path : paths) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!uri)
            return fail("a path that is no absolute file name cannot go on the clipboard");
        offer->uri_list += std::string(uri) + "\r\n";
        offer->gnome_copied += "\n" + std::string(uri);
        g_free(uri);
        if (!offer->text.empty())
            offer->text += '\n';
        offer->text += path.native();
    }
    return set_on_main([offer]() -> Result<void> {
        auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        auto* targets = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, UriList);
        gtk_target_list_add(
            targets, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0, GnomeCopiedFiles);
        gtk_target_list_add_text_targets(targets, Text);
        gint count = 0;
        auto* table = gtk_target_table_new_from_list(targets, &count);
        auto* owned = new FileOffer(*offer);
        bool taken
            = gtk_clipboard_set_with_data(clipboard, table, static_cast<guint>(count), offer_files, drop_files, owned);
        gtk_target_table_free(table, count);
        gtk_target_list_unref(targets);
        if (!taken) {
            delete owned;
            return fail("the display refused the clipboard");
        }
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        return {};
    });
}

void GtkTextClipboard::keep_after_exit()
{
    auto store = [] {
        if (gdk_display_get_default())
            gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    };
    // The thread that runs the main loop owns its context.
    if (g_main_context_is_owner(g_main_context_default())) {
        store();
        return;
    }
    auto pending = std::make_shared<Pending<bool>>();
    if (m_post && m_post([pending, store] {
            store();
            pending->finish(true);
        }))
        (void)pending->wait_for(std::chrono::seconds(12));
}

} // namespace Quill::Platform
