#include "launcher/Icons.h"

#include "common/ChildProcess.h"
#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/TemporarySweep.h"
#include "launcher/Apps.h"
#include "platform/Paths.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

namespace Quill {

namespace fs = std::filesystem;

std::string launcher_icon_key(std::string_view application_path)
{
    return fmt::format("v3-{:016x}", fnv1a_64(application_path));
}

namespace {

constexpr std::string_view PNG_SIGNATURE { "\x89PNG\r\n\x1a\n", 8 };
constexpr std::string_view DATA_URL_PREFIX = "data:image/png;base64,";
// Any cached icon is far below this; a larger file is no icon of ours.
constexpr std::uint64_t CACHED_ICON_MAX_BYTES = 16 * 1024 * 1024;

std::optional<ConfinedPath> in_icons(fs::path const& path);

std::optional<std::string> valid_png(fs::path const& path)
{
    // Read through the owner: a link, FIFO or device put in the cache is refused, never followed or waited on.
    auto confined = in_icons(path);
    if (!confined)
        return std::nullopt;
    auto bytes = confined_read_file(*confined, CACHED_ICON_MAX_BYTES);
    if (!bytes || bytes->size() < PNG_SIGNATURE.size() || !bytes->starts_with(PNG_SIGNATURE))
        return std::nullopt;
    return std::move(*bytes);
}

std::string data_url(std::string const& png)
{
    return std::string(DATA_URL_PREFIX) + base64_encode(png);
}

// A name in the icon cache folder, which is ours: neither it nor the folder is followed through a link.
std::optional<ConfinedPath> in_icons(fs::path const& path)
{
    auto confined = ConfinedPath::in_root(path.parent_path(), path.filename());
    if (!confined)
        return std::nullopt;
    return std::move(*confined);
}

void remove_quietly(fs::path const& path)
{
    if (auto confined = in_icons(path))
        (void)confined_remove_file(*confined);
}

// Renames over the cache file; the error of a refusal or a failure, none on success.
std::error_code rename_into_cache(fs::path const& from, fs::path const& to)
{
    auto source = in_icons(from);
    auto target = in_icons(to);
    if (!source || !target)
        return std::make_error_code(std::errc::cross_device_link);
    auto renamed = confined_rename(*source, *target, true);
    if (!renamed)
        return std::error_code(renamed.error().code, std::generic_category());
    return {};
}

bool exists_without_following(fs::path const& path)
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// The owner's temporary form (".<key>.png.<12 hex>.tmp"), so that what a crash leaves is known as ours and swept.
fs::path temporary_name(fs::path const& icons_dir, std::string const& key)
{
    if (auto named = temporary_sibling_name(key + ".png"))
        return icons_dir / *named;
    static std::atomic<std::uint64_t> counter { 0 };
    return icons_dir / fmt::format("{}.{}-{}.tmp", key, ::getpid(), counter.fetch_add(1));
}

// The renders a crash cut short, once per folder and process: only those older than this process, so a render
// running meanwhile keeps its own.
void sweep_crashed_renders(fs::path const& icons_dir)
{
    static std::mutex lock;
    static std::set<std::string> swept;
    {
        std::lock_guard guard(lock);
        if (!swept.insert(icons_dir.native()).second)
            return;
    }
    if (auto own = ConfinedPath::in_root(icons_dir, icons_dir))
        (void)sweep_temporary_files(*own, 0, process_started_at());
}

// One lock per icon key, alive only while some call uses it.
class KeyLocks {
public:
    struct Entry {
        std::mutex mutex;
        int users { 0 };
    };

    std::shared_ptr<Entry> acquire(std::string const& key)
    {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(m_table_lock);
            auto& slot = m_table[key];
            if (!slot)
                slot = std::make_shared<Entry>();
            ++slot->users;
            entry = slot;
        }
        entry->mutex.lock();
        return entry;
    }

    void release(std::string const& key, std::shared_ptr<Entry> const& entry)
    {
        entry->mutex.unlock();
        std::lock_guard lock(m_table_lock);
        --entry->users;
        auto found = m_table.find(key);
        if (found != m_table.end() && found->second == entry && entry->users == 0)
            m_table.erase(found);
    }

private:
    std::mutex m_table_lock;
    std::unordered_map<std::string, std::shared_ptr<Entry>> m_table;
};

KeyLocks& key_locks()
{
    static KeyLocks locks;
    return locks;
}

// Renders into `temporary` and answers the PNG bytes when that gave a valid PNG.
std::optional<std::string> render_into(
    IconRenderer const& render, std::string const& application_path, fs::path const& temporary)
{
    if (!render(application_path, temporary))
        return std::nullopt;
    return valid_png(temporary);
}

// Steps under the key's lock: the cache may have been filled or damaged meanwhile.
std::optional<std::string> extract_locked(
    std::string const& application_path, fs::path const& icons_dir, std::string const& key, IconRenderer const& render)
{
    auto png_path = icons_dir / (key + ".png");
    auto marker_path = icons_dir / (key + ".none");
    if (auto cached = valid_png(png_path)) {
        remove_quietly(marker_path);
        return data_url(*cached);
    }
    if (exists_without_following(png_path))
        remove_quietly(png_path);
    if (exists_without_following(marker_path))
        return std::nullopt;

    auto temporary = temporary_name(icons_dir, key);
    std::optional<std::string> answer;
    if (auto rendered = render_into(render, application_path, temporary)) {
        auto renamed = rename_into_cache(temporary, png_path);
        if (!renamed) {
            answer = std::move(*rendered);
        } else {
            remove_quietly(temporary);
            if (auto cached = valid_png(png_path)) {
                std::fprintf(stderr, "[launcher] rename 失败（%s），但缓存里已有一份合法 PNG，直接用它：%s\n",
                    renamed.message().c_str(), png_path.c_str());
                answer = std::move(*cached);
            } else {
                std::fprintf(stderr, "[launcher] rename 失败（%s）且缓存文件不可用，删掉后重试一次：%s\n",
                    renamed.message().c_str(), png_path.c_str());
                remove_quietly(png_path);
                temporary = temporary_name(icons_dir, key);
                remove_quietly(temporary);
                if (auto again = render_into(render, application_path, temporary)) {
                    auto second = rename_into_cache(temporary, png_path);
                    if (second)
                        remove_quietly(temporary);
                    answer = std::move(*again);
                }
            }
        }
    }
    if (answer) {
        remove_quietly(marker_path);
        return data_url(*answer);
    }
    remove_quietly(temporary);
    if (auto marker = in_icons(marker_path))
        (void)confined_replace_file(*marker, "");
    return std::nullopt;
}

} // namespace

std::optional<std::string> launcher_icon_extract(
    std::string const& application_path, fs::path const& icons_dir, IconRenderer const& render)
{
    auto own = ConfinedPath::in_root(icons_dir, "");
    if (!own || !confined_create_folders(*own))
        return std::nullopt;
    sweep_crashed_renders(icons_dir);
    auto key = launcher_icon_key(application_path);
    if (auto cached = valid_png(icons_dir / (key + ".png")))
        return data_url(*cached);

    auto& locks = key_locks();
    auto entry = locks.acquire(key);
    auto answer
        = extract_locked(application_path, icons_dir, key, render ? render : IconRenderer(launcher_icon_render));
    locks.release(key, entry);
    return answer;
}

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template<typename T>
using GObjectHolder = std::unique_ptr<T, ObjectUnref>;

struct GFree {
    void operator()(gpointer pointer) const { g_free(pointer); }
};
using GText = std::unique_ptr<char, GFree>;

// Image files with more pixels than this on a side are refused before decoding: a small file can declare a huge
// image.
constexpr int SOURCE_MAX_SIDE = 8192;

GObjectHolder<GdkPixbuf> load_image_file(char const* file)
{
    std::error_code error;
    auto status = fs::status(file, error);
    if (error || !fs::is_regular_file(status))
        return nullptr;
    auto size = fs::file_size(file, error);
    if (error || size > ICON_SOURCE_MAX_BYTES)
        return nullptr;
    int width = 0;
    int height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file, &width, &height);
    if (!format || width <= 0 || height <= 0 || width > SOURCE_MAX_SIDE || height > SOURCE_MAX_SIDE)
        return nullptr;
    GError* failure = nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_format_is_scalable(format) || width > ICON_SIZE || height > ICON_SIZE)
        pixbuf = gdk_pixbuf_new_from_file_at_scale(file, ICON_SIZE, ICON_SIZE, TRUE, &failure);
    else
        pixbuf = gdk_pixbuf_new_from_file(file, &failure);
    if (failure)
        g_error_free(failure);
    return GObjectHolder<GdkPixbuf>(pixbuf);
}

// A new theme object each time: the default one keeps the search path of its first use.
GObjectHolder<GdkPixbuf> load_theme_file(GtkIconInfo* info)
{
    if (!info)
        return nullptr;
    GObjectHolder<GtkIconInfo> holder(info);
    char const* file = gtk_icon_info_get_filename(info);
    if (!file)
        return nullptr;
    return load_image_file(file);
}

GObjectHolder<GdkPixbuf> load_named_icon(std::string const& name)
{
    GObjectHolder<GtkIconTheme> theme(gtk_icon_theme_new());
    return load_theme_file(gtk_icon_theme_lookup_icon(theme.get(), name.c_str(), ICON_SIZE, GtkIconLookupFlags(0)));
}

GObjectHolder<GdkPixbuf> load_content_type_icon(std::string const& path)
{
    GObjectHolder<GFile> file(g_file_new_for_path(path.c_str()));
    GObjectHolder<GFileInfo> info(
        g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (!info)
        return nullptr;
    GIcon* icon = g_file_info_get_icon(info.get());
    if (!icon)
        return nullptr;
    GObjectHolder<GtkIconTheme> theme(gtk_icon_theme_new());
    return load_theme_file(gtk_icon_theme_lookup_by_gicon(theme.get(), icon, ICON_SIZE, GtkIconLookupFlags(0)));
}

} // namespace

namespace {

std::optional<std::string> render_png(std::string const& application_path)
{
    GObjectHolder<GdkPixbuf> pixbuf;
    if (auto entry = read_desktop_entry(application_path)) {
        if (!entry->icon)
            return std::nullopt;
        if (entry->icon->starts_with('/'))
            pixbuf = load_image_file(entry->icon->c_str());
        else
            pixbuf = load_named_icon(*entry->icon);
    } else {
        pixbuf = load_content_type_icon(application_path);
    }
    if (!pixbuf)
        return std::nullopt;
    GError* failure = nullptr;
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &failure, nullptr)) {
        if (failure)
            g_error_free(failure);
        return std::nullopt;
    }
    std::string png(buffer, size);
    g_free(buffer);
    return png;
}

} // namespace

bool launcher_icon_render_to(std::string const& application_path, int output)
{
    auto png = render_png(application_path);
    return png && write_all_to_fd(output, *png);
}

bool launcher_icon_render_here(std::string const& application_path, fs::path const& output)
{
    auto png = render_png(application_path);
    if (!png)
        return false;
    // The temporary name is known in advance (the key is a hash of the path): it is created exclusively through the
    // owner of our folders, so a link or file put there first is refused, never written through.
    auto target = in_icons(output);
    return target && confined_create_new_file(*target, *png, 0644);
}

namespace {

std::mutex g_helper_lock;
std::optional<fs::path> g_helper_program;

} // namespace

fs::path launcher_icon_helper_program()
{
    {
        std::lock_guard lock(g_helper_lock);
        if (g_helper_program)
            return *g_helper_program;
    }
    return Platform::executable_dir().value_or(fs::path(".")) / "quillstrand-icon";
}

void set_launcher_icon_helper_program(fs::path program)
{
    std::lock_guard lock(g_helper_lock);
    g_helper_program = std::move(program);
}

DeadlineOutcome run_with_deadline(SpawnOptions command, std::chrono::milliseconds deadline)
{
    command.input = -1;
    command.error = -1;
    // A child left behind by a killed application would go on decoding for minutes.
    command.parent_death_signal = SIGKILL;
    auto child = ChildProcess::start(command);
    if (!child)
        return DeadlineOutcome::NotFinished;
    auto const end = std::chrono::steady_clock::now() + deadline;
    auto kill_and_reap = [&] {
        (void)child->send_signal(SIGKILL);
        (void)child->wait();
        return DeadlineOutcome::NotFinished;
    };
    // The pidfd turns readable when the child ends: no polling in steps, and no wait beyond the deadline.
    while (true) {
        auto const now = std::chrono::steady_clock::now();
        if (now >= end)
            return kill_and_reap();
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        pollfd ended { .fd = child->pidfd(), .events = POLLIN, .revents = 0 };
        int ready = ::poll(&ended, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return kill_and_reap();
        if (ready > 0)
            break;
    }
    auto exit = child->wait();
    if (!exit)
        return DeadlineOutcome::NotFinished;
    return exit->success() ? DeadlineOutcome::Succeeded : DeadlineOutcome::Failed;
}

bool launcher_icon_render(std::string const& application_path, fs::path const& output)
{
    // The helper never gets a path of ours to write: the temporary is created here, exclusively through the owner
    // of our folders (anything already at the name is refused, never written through), and the helper writes the
    // PNG to it as its standard output.
    auto target = in_icons(output);
    if (!target)
        return false;
    auto created = confined_open_new_file(*target, 0644);
    if (!created)
        return false;
    SpawnOptions command { .program = launcher_icon_helper_program().string(),
        .args = { application_path, "-" },
        .environment = current_environment(),
        .output = *created };
    auto outcome = run_with_deadline(std::move(command));
    ::close(*created);
    if (outcome != DeadlineOutcome::Succeeded) {
        (void)confined_remove_file(*target);
        return false;
    }
    return true;
}

} // namespace Quill
