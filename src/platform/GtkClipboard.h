#pragma once

#include "platform/Clipboard.h"

#include <chrono>
#include <functional>

namespace Quill::Platform {

// Queues work for the main thread; false when no main loop takes work any more.
using MainThreadPost = std::function<bool(std::function<void()>)>;

// Queues work on the default GLib main context, for a program that turns that loop itself instead of running a shell
// (tests, benchmarks).
MainThreadPost default_main_context_post();

// GTK's CLIPBOARD selection, reached on the main thread through `post` from any other thread; setting it on the
// main thread itself happens at once (reading there would wait for the main loop: never read on it). A clipboard
// owner that does not answer within `wait` reads as empty; the default leaves room for a busy machine, where the
// owner and the main loop both answer late.
class GtkTextClipboard final : public Clipboard {
public:
    explicit GtkTextClipboard(MainThreadPost post, std::chrono::milliseconds wait = std::chrono::seconds(5));
    std::string read_text() override;
    // On an X display: asked of the selection's owner on the calling thread, through a connection of its own, and
    // only `max_bytes` are taken (an owner that sends more in pieces is left at that point); the main loop takes no
    // part, so a text of any size costs it nothing. Elsewhere, or when the owner offers neither UTF-8 text nor
    // STRING: read_text() cut.
    std::string read_text_prefix(std::size_t max_bytes) override;
    // Also marks the text storable, so a clipboard manager keeps it after the application exits.
    Result<void> set_text(std::string_view text) override;
    // Offers the bytes as "image/png" and marks them storable like text.
    Result<void> set_png(std::string_view bytes) override;
    // One owner for the three targets (uri-list, GNOME's copied files, UTF-8 text); refused ownership is an error.
    Result<void> set_files(std::vector<std::filesystem::path> const& paths) override;
    // On the main thread (where the exit hooks run) at once; from another thread through `post`. Waits until the
    // manager has taken the text (GTK gives up after 10 s), or returns at once when no manager runs.
    void keep_after_exit() override;

private:
    Result<void> set_on_main(std::function<Result<void>()> work);

    MainThreadPost m_post;
    std::chrono::milliseconds m_wait;
};

} // namespace Quill::Platform
