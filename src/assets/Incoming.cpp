/*
 * Brings downloads into the asset library by two routes. A request, holding a URL or data from a
 * page, is fetched or decoded into a file in the cache folder and then landed, all on a background
 * thread. A web-view download is written by the engine to a name reserved here, and its finish
 * callback checks the file, types it and hands it to the background. Landing imports the file and
 * reports by event and, where overlays exist, by a card. Sign-in is checked before a download
 * starts and again at the import, and failures along the way discard the cache file.
 */
#include "assets/Incoming.h"

#include "assets/IncomingNaming.h"
#include "assets/Store.h"
#include "commands_decl/Gates.h"
#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/StderrLine.h"
#include "common/TemporarySweep.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "common/UserPath.h"
#include "data_scope/DataScope.h"
#include "embed/Channel.h"
#include "embed/Overlays.h"
#include "lib/Runtime.h"
#include "net/GuardedGet.h"
#include "net/HttpClientPair.h"
#include "storage/MailState.h"
#include "workbench/thumb/Thumbnail.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

constexpr char const* NO_CACHE_FOLDER = "找不到可写的缓存目录，这次下载没有开始";
constexpr char const* WEBVIEW_UNFINISHED = "下载没有完成，这次没有存入素材库";
constexpr char const* WEBVIEW_FILE_GONE = "下载的文件找不到了，这次没有存入素材库";
// Each name taken meanwhile by another download moves the free name on; this many tries is far beyond any race.
constexpr int CREATE_ATTEMPTS = 1'000;

// The overlay calls of one download, skipped where no overlays exist (no desktop shell).
class Progress {
public:
    explicit Progress(App& app)
        : m_overlays(app.state<Embed::DownloadOverlays>())
    {
    }
    // Without overlays the key is empty; callers pass it on unchecked, because the other calls
    // then do nothing.
    std::string begin(std::string const& name) { return m_overlays ? m_overlays->embed_fx_progress_begin(name) : ""; }
    void update(std::string const& key, std::uint64_t received, std::uint64_t total)
    {
        if (m_overlays)
            m_overlays->embed_fx_progress_update(key, received, total);
    }
    void end(std::string const& key)
    {
        if (m_overlays)
            m_overlays->embed_fx_progress_end(key);
    }
    // False means that no card was shown for this key, and the caller then has to end the progress
    // itself.
    bool card(std::string const& key, Embed::LandingCard const& card)
    {
        return m_overlays && m_overlays->embed_fx_landed_card(key, card);
    }

private:
    std::shared_ptr<Embed::DownloadOverlays> m_overlays;
};

// A file created for a download, closed when it goes.
struct NewFile {
    fs::path path;
    int fd { -1 };

    NewFile() = default;
    // The source is left with -1, so its destructor does not close the descriptor that the new
    // owner now holds.
    NewFile(NewFile&& other) noexcept
        : path(std::move(other.path))
        , fd(std::exchange(other.fd, -1))
    {
    }
    NewFile& operator=(NewFile&&) = delete;
    ~NewFile() { close(); }
    // The descriptor is forgotten before it is closed, so a second call, the destructor's
    // included, answers true and cannot close a number the system has since given to another file.
    // After false, errno holds the reason and has to be read before another call changes it.
    bool close()
    {
        if (fd < 0)
            return true;
        return ::close(std::exchange(fd, -1)) == 0;
    }
};

// Creates a new file under the free name for `name` in `folder`, never opening one that exists: when another
// download takes the name between the pick and the creation, the next free name is tried.
Result<NewFile> create_incoming_file(fs::path const& folder, std::string_view name)
{
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        auto path = incoming_free_path(folder, name);
        // The cache folder and ours below it are walked without following a link.
        auto target = ConfinedPath::in_root(folder.parent_path(), path);
        if (!target)
            return fail("写不进缓存目录：" + target.error().text);
        auto opened = confined_open_new_file(*target);
        if (!opened && opened.error().kind == ConfinedErrorKind::Exists)
            continue;
        if (!opened)
            return fail("写不进缓存目录：" + opened.error().text);
        NewFile file;
        file.path = std::move(path);
        file.fd = *opened;
        return file;
    }
    return fail("写不进缓存目录：" + errno_text(EEXIST));
}

// Renames within the cache folder to the free name for `name`, never over another file; the old path when that
// fails (a failed rename is not a failure of the download).
fs::path rename_to_free_name(fs::path const& current, std::string_view name)
{
    auto folder = current.parent_path();
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        auto target = incoming_free_path(folder, name);
        if (target == current)
            return current;
        auto from = ConfinedPath::in_root(folder.parent_path(), current);
        auto to = ConfinedPath::in_root(folder.parent_path(), target);
        if (!from || !to)
            return current;
        auto renamed = confined_rename(*from, *to);
        if (renamed)
            return target;
        // Only a taken name is worth another try. Any other error leaves the file where it is, so
        // callers have to go on with the returned path and not with the name they asked for.
        if (renamed.error().kind != ConfinedErrorKind::Exists)
            return current;
    }
    return current;
}

bool kind_is_other(std::string_view name)
{
    return asset_kind_from_extension(name) == "other";
}

// The name with `extension` put in place of an extension that gives no kind, or added when it has none.
std::string with_known_extension(std::string const& name, std::string_view extension)
{
    // With the extension `png`, both `photo` and `photo.php` become `photo.png`.
    return fmt::format("{}.{}", split_file_ext(name).stem, extension);
}

std::chrono::steady_clock::time_point monotonic_now(IncomingEnv const& env)
{
    // A steady clock does not jump when the system time is set, which the progress interval relies
    // on; env.now takes its place when given.
    return env.now ? env.now() : std::chrono::steady_clock::now();
}

// What a URL download received, ready to land.
struct FetchedFile {
    fs::path path;
    std::string title;
};

// The streamed body of one URL download: the target file, the count, the first bytes and the throttled progress.
class BodyWriter {
public:
    // The progress and the env are kept by reference, so both have to outlive the writer.
    BodyWriter(Progress& progress, std::string key, IncomingEnv const& env)
        : m_progress(progress)
        , m_key(std::move(key))
        , m_env(env)
    {
    }

    // Status, length and the file, before any body byte; false (with the failure kept) stops the transfer.
    bool start(Net::HttpResponse const& head, std::optional<std::uint64_t> announced, fs::path const& folder,
        std::string const& display_name)
    {
        // Copied, since better_name reads the headers again when the transfer is over.
        m_head = head;
        if (head.status < 200 || head.status > 299)
            return stop(fmt::format("下载失败：对方返回 {}", head.status));
        // A length that was not announced counts as 0 and passes here; write() then keeps the
        // limit by counting. Status and length are checked before the file is created, so an
        // answer refused for either leaves nothing on disk.
        m_total = announced.value_or(0);
        if (m_total > INCOMING_URL_LIMIT)
            return stop(fmt::format("这个文件有 {} 字节，超过上限，没有下载", m_total));
        auto file = create_incoming_file(folder, display_name);
        if (!file)
            return stop(file.error());
        m_file.emplace(std::move(*file));
        m_last_update = monotonic_now(m_env);
        return true;
    }

    bool write(std::string_view chunk)
    {
        // The chunk is counted before it is written, so the one that crosses the limit never
        // reaches the file. A body of exactly the limit passes.
        m_count += chunk.size();
        if (m_count > INCOMING_URL_LIMIT)
            return stop(fmt::format("这个文件超过 {} MB 上限，没有下载", INCOMING_URL_LIMIT / 1'048'576));
        // Only the part still lacking is taken: were the sniff length 512 with 500 bytes kept, a
        // chunk of 4096 would add 12.
        if (m_first_bytes.size() < INCOMING_SNIFF_BYTES)
            m_first_bytes.append(chunk.substr(0, INCOMING_SNIFF_BYTES - m_first_bytes.size()));
        if (auto written = write_all_to_fd(m_file->fd, chunk); !written)
            return stop("写入失败：" + written.error());
        auto now = monotonic_now(m_env);
        // Updates come no closer together than the interval, measured from start(). A download
        // shorter than that gets its single update from finish().
        if (now - m_last_update >= INCOMING_PROGRESS_INTERVAL) {
            m_progress.update(m_key, m_count, m_total);
            m_last_update = now;
        }
        return true;
    }

    // Closes the file and gives the last progress update, however the stream ended.
    Result<void> finish()
    {
        // There is no file when start() refused the answer or was never reached, and so nothing to
        // close or report.
        if (!m_file)
            return {};
        bool closed = m_file->close();
        // Saved at once, because the progress update below may change errno.
        int close_error = errno;
        m_progress.update(m_key, m_count, m_total);
        // A close can bring up a write error that the writes did not show, so it fails the
        // download, unless an earlier failure already explains it.
        if (!closed && !m_failure)
            return fail("写入失败：" + errno_text(close_error));
        return {};
    }

    std::optional<std::string> const& failure() const { return m_failure; }
    std::optional<fs::path> file_path() const { return m_file ? std::optional(m_file->path) : std::nullopt; }
    Net::HttpResponse const& head() const { return m_head; }
    std::uint64_t count() const { return m_count; }
    std::string const& first_bytes() const { return m_first_bytes; }

private:
    bool stop(std::string text)
    {
        m_failure = std::move(text);
        return false;
    }

    Progress& m_progress;
    std::string m_key;
    IncomingEnv const& m_env;
    Net::HttpResponse m_head;
    std::optional<NewFile> m_file;
    std::optional<std::string> m_failure;
    std::uint64_t m_total { 0 };
    std::uint64_t m_count { 0 };
    std::string m_first_bytes;
    std::chrono::steady_clock::time_point m_last_update;
};

// The better name of a file whose name gives no kind: from Content-Type or the first bytes, and from
// Content-Disposition.
std::optional<std::string> better_name(
    std::string const& current, Net::HttpResponse const& head, std::string_view first)
{
    // A name that already gives a kind is kept, whatever the headers say; an empty name or one
    // that is not valid UTF-8 is left alone too.
    if (current.empty() || !is_valid_utf8(current) || !kind_is_other(current))
        return std::nullopt;
    std::optional<std::string_view> extension;
    if (auto type = incoming_header_text(head, "Content-Type"))
        extension = incoming_ext_from_mime(*type);
    // The bytes are asked only when Content-Type gives no extension.
    if (!extension)
        extension = sniff_incoming_type(first);
    std::string name;
    auto disposition = incoming_header_text(head, "Content-Disposition");
    // The server's file name outranks the current one, and its extension is replaced only when it
    // gives no kind. With `png` found and the current name `get.php`, a given `photo` leads to
    // `photo.png`, a given `photo.jpg` stays as it is, and no given name leads to `get.png`.
    if (auto given = disposition ? content_disposition_file_name(*disposition) : std::nullopt) {
        name = *given;
        if (extension && kind_is_other(name))
            name = with_known_extension(name, *extension);
    } else if (extension) {
        name = with_known_extension(current, *extension);
    }
    // An unchanged name counts as none, which spares the caller a rename.
    if (name.empty() || name == current)
        return std::nullopt;
    return name;
}

// The title from the URL wins unless it is generic; then the stem of the final file name is used,
// unless that is empty or generic too, in which case the URL's title stands after all. The path
// has to be the one after any rename.
std::string title_for(std::string_view url, fs::path const& final_path)
{
    auto title = incoming_title_from_url(url);
    if (!is_generic_download_name(title))
        return title;
    auto stem = split_file_ext(path_text(final_path.filename())).stem;
    if (!stem.empty() && !is_generic_download_name(stem))
        return stem;
    return title;
}

// Why a page's download was not fetched, for the hops the public-host guard stopped.
std::string guarded_failure_text(Net::GuardedGetFailure const& failure)
{
    using Kind = Net::GuardedGetFailure::Kind;
    switch (failure.kind) {
    case Kind::NotWeb:
        return "只支持 http / https 的下载地址";
    case Kind::Refused:
        if (failure.refusal && failure.refusal->kind == Net::HostRefusalKind::ResolveFailed)
            return fmt::format("下载失败：无法解析主机 {}：{}", failure.host, failure.refusal->detail);
        if (failure.refusal && failure.refusal->kind == Net::HostRefusalKind::NoAddress)
            return fmt::format("下载失败：主机 {} 没有解析到任何地址", failure.host);
        // Any refusal other than the two failures to resolve the host, or one without details,
        // gets this fixed text.
        return std::string(Embed::LOCAL_DOWNLOAD_REFUSED);
    case Kind::BadRedirect:
        return fmt::format("下载失败：重定向地址无效（{}）", failure.detail);
    case Kind::TooManyRedirects:
        return "下载失败：重定向次数过多";
    case Kind::ClientBuild:
    case Kind::Request:
        break;
    }
    return "下载失败：" + (failure.error ? Net::error_chain_text(*failure.error) : std::string());
}

// Steps 2 to 12 of a URL download; the file it made (even half-written) is named in `cache_file` for the discard.
Result<FetchedFile> fetch_url(App& app, IncomingRequest::Url const& form, std::string const& display_name,
    Progress& progress, std::string const& key, IncomingEnv const& env, std::optional<fs::path>& cache_file)
{
    TRY(require_signed_in_scope());
    auto parsed = Url::parse(form.url);
    if (!parsed)
        return fail("下载地址无效：" + parsed.error());
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return fail("只支持 http / https 的下载地址");
    auto folder = incoming_cache_dir(app);
    if (!folder)
        return fail(NO_CACHE_FOLDER);
    auto clients = Net::build_asset_http_clients();
    if (!clients)
        return fail("建不了 HTTP 客户端：" + Net::error_chain_text(clients.error()));

    // The sink's callbacks refer to this writer and to other locals here, so they must not be
    // called after this function has returned.
    BodyWriter writer(progress, key, env);
    Net::HttpBodySink sink {
        .on_head
        = [&](Net::HttpResponse const& head,
              std::optional<std::uint64_t> announced) { return writer.start(head, announced, *folder, display_name); },
        .on_chunk = [&](std::string_view chunk) { return writer.write(chunk); },
    };
    std::optional<Net::HttpError> client_error;
    std::optional<std::string> guard_failure;
    if (form.public_hosts_only) {
        // The client's body limit lies one read above the writer's own, which leaves it to write()
        // to stop a body that is too long and to name the limit in its message. The other branch
        // does the same.
        Net::GuardedGetOptions options { .config = Net::asset_client_config(),
            .body_limit = Net::BodyLimit { INCOMING_URL_LIMIT + Net::STREAMED_READ_SIZE },
            .max_redirects = 10,
            .prepare = {} };
        auto answer = Net::guarded_streamed_get(*parsed, options, sink);
        if (!answer) {
            // A failure that carries a client error joins the path of the unguarded branch, so
            // both get the same wording below; the rest are worded by kind.
            if (answer.error().error)
                client_error = std::move(answer.error().error);
            else
                guard_failure = guarded_failure_text(answer.error());
        }
    } else {
        auto answer = Net::get_streamed_with_proxy_fallback(
            *clients, form.url, Net::BodyLimit { INCOMING_URL_LIMIT + Net::STREAMED_READ_SIZE }, sink);
        if (!answer)
            client_error = std::move(answer.error());
    }
    // Set before the first return that follows the transfer, so the caller can discard a
    // half-written file whatever failure is told.
    cache_file = writer.file_path();
    auto finished = writer.finish();
    // The order of these checks decides which reason is shown. When the writer stops a transfer
    // the client may report an error as well, and the writer's reason is the precise one, so it
    // goes first. A failed close comes last, since it matters only when the transfer itself went
    // well.
    if (writer.failure())
        return fail(*writer.failure());
    if (guard_failure)
        return fail(*guard_failure);
    if (client_error) {
        auto text = Net::error_chain_text(*client_error);
        // An error after body bytes had arrived is told as an interrupted download, one before
        // that as a failed download.
        return fail(client_error->after_response_bytes ? "下载中断：" + text : "下载失败：" + text);
    }
    TRY(finished);
    if (!cache_file)
        return fail("下载失败：对方返回了空内容");
    if (writer.count() == 0)
        return fail("下载失败：对方返回了空内容");
    // Bytes of a recognised type pass even if they also look like HTML; only an unrecognised body
    // that looks like a page is refused.
    if (!sniff_incoming_type(writer.first_bytes()) && incoming_looks_like_html(writer.first_bytes()))
        return fail("这个地址给的是一个网页，不是文件，没有存入素材库");

    auto path = *cache_file;
    // The rename comes before the title, which may be taken from the file name, and cache_file
    // follows it so that it still names the file on disk.
    if (auto name = better_name(path_text(path.filename()), writer.head(), writer.first_bytes())) {
        path = rename_to_free_name(path, *name);
        cache_file = path;
    }
    return FetchedFile { path, title_for(form.url, path) };
}

void receive_url(App& app, IncomingRequest::Url const& form, IncomingEnv const& env)
{
    Progress progress(app);
    auto display_name = incoming_display_name(form.url, form.name);
    // The progress begins before the address is checked, so even an invalid URL has a key that
    // must be ended.
    auto key = progress.begin(display_name);
    std::optional<fs::path> cache_file;
    auto fetched = fetch_url(app, form, display_name, progress, key, env, cache_file);
    if (!fetched) {
        // cache_file is empty when the download failed before a file was created.
        if (cache_file)
            incoming_discard(*cache_file);
        progress.end(key);
        emit_download_failed(app, fetched.error());
        return;
    }
    auto land = env.land ? env.land : IncomingLanding(land_incoming_asset);
    // True means that the landing showed a card for this key, whether or not the import worked.
    // Only without a card is the progress ended here.
    if (!land(app, fetched->path, fetched->title, form.url, key))
        progress.end(key);
}

// The Data form up to its file in the cache folder: the path and the name that is its title.
Result<std::pair<fs::path, std::string>> store_page_data(App& app, IncomingRequest::Data const& form)
{
    TRY(require_signed_in_scope());
    auto bytes = base64url_decode(form.data, false);
    // The text is tried as base64url first and as plain base64 second; when neither works, the
    // message carries the second error.
    if (!bytes) {
        bytes = base64_decode_unpadded(form.data);
        if (!bytes)
            return fail("页面传来的一段数据解不开：" + bytes.error());
    }
    if (bytes->empty())
        return fail("页面传来的数据是空的");
    // The limit applies to the decoded bytes, not to the longer text the page sent.
    if (bytes->size() > INCOMING_DATA_LIMIT)
        return fail(fmt::format("页面里这段数据有 {} MB，超过上限，没有存入素材库", bytes->size() / 1'048'576));
    auto folder = incoming_cache_dir(app);
    if (!folder)
        return fail(NO_CACHE_FOLDER);
    auto name = sanitize_file_name(form.name);
    if (name.empty())
        name = "download";
    // The bytes outrank the type the page states, the reverse of better_name, where the header is
    // asked first.
    auto extension = sniff_incoming_type(*bytes);
    if (!extension)
        extension = incoming_ext_from_mime(form.mime);
    // The extension is added here and does not replace one: `photo.php` with `png` becomes
    // `photo.php.png`.
    if (extension && kind_is_other(name))
        name = fmt::format("{}.{}", name, *extension);
    auto file = TRY(create_incoming_file(*folder, name));
    auto written = write_all_to_fd(file.fd, *bytes);
    bool closed = file.close();
    // A failed close counts as a failed write. Its errno is read first thing in the branch, before
    // the discard can change it.
    if (!written || !closed) {
        auto text = written ? errno_text(errno) : written.error();
        incoming_discard(file.path);
        return fail("写不进缓存目录：" + text);
    }
    // The name returned is the one asked for, not the free name the file may have got, so the
    // title carries no mark of a clash.
    return std::pair { file.path, name };
}

Json asset_event(AssetRecord const& asset, std::string const& thumb)
{
    return Json { { "id", asset.id }, { "kind", asset.kind }, { "title", asset.title }, { "bytes", asset.bytes },
        { "thumb", thumb } };
}

// A thumbnail that cannot be made gives an empty text; the asset lands all the same.
std::string thumbnail_of(App& app, std::string const& path)
{
    auto data = account_data_dir(app.paths());
    if (!data)
        return {};
    auto thumbnail = make_thumbnail(*data / "thumbs", path, INCOMING_THUMB_SIZE);
    return thumbnail ? thumbnail->data_url : std::string();
}

ErrorOr<AssetImportResult> import_incoming(
    App& app, fs::path const& path, std::string const& title, std::string const& origin)
{
    // Asked again because the sign-in may have ended while the download was running. The import
    // then works on a connection of its own, opened for this one call.
    TRY(require_signed_in_scope());
    auto state = app.state<MailState>();
    if (!state)
        return std::unexpected(Error::message(DB_NOT_INITIALISED));
    auto handle = TRY(app_db_handle(*state));
    auto connection = TRY(open_db(*handle, OPEN_READ_WRITE, true));
    // Filled by position, so the order has to match the fields of AssetImport; the last four are
    // left empty.
    AssetImport request { path_text(path), title, "copy", origin, "", "", "", "" };
    return import_into(connection, asset_library_root(), request);
}

// The end of a web-view download, on the main thread: find the file, give it its type, land it in the background.
void finish_webview_download(App& app, std::string const& url, fs::path const& reserved, std::string const& key,
    bool success, fs::path const& written)
{
    Progress progress(app);
    // The key was begun when the download was accepted. Each early return here has to end it, or
    // the progress would stay on screen.
    if (!success) {
        incoming_discard(reserved);
        progress.end(key);
        emit_download_failed(app, WEBVIEW_UNFINISHED);
        return;
    }
    // Only a file in the cache folder lands: the engine was told to write there.
    auto path = written.empty() ? reserved : written;
    // lstat looks at the name itself, so a symbolic link is refused along with folders and
    // devices. Only the reserved file is discarded in that case; a path elsewhere is left
    // untouched.
    struct stat status { };
    if (path.parent_path() != reserved.parent_path() || ::lstat(path.c_str(), &status) != 0
        || !S_ISREG(status.st_mode)) {
        incoming_discard(reserved);
        progress.end(key);
        emit_download_failed(app, WEBVIEW_FILE_GONE);
        return;
    }
    // The engine wrote under another name, which leaves the reserved placeholder behind.
    if (path != reserved)
        incoming_discard(reserved);
    // No response headers are at hand on this route, so the first bytes alone can supply an
    // extension. If they cannot be read or are not recognised, the name stays.
    if (kind_is_other(path_text(path.filename()))) {
        if (auto bytes = read_file_prefix(path, INCOMING_SNIFF_BYTES)) {
            if (auto type = sniff_incoming_type(*bytes))
                path = rename_to_free_name(path, with_known_extension(path_text(path.filename()), *type));
        }
    }
    (void)Runtime::shared().spawn_blocking([&app, path, url, key] {
        // The task makes its own Progress, since the outer one is a local that may be gone by now.
        // The app is held by reference and has to outlive the task.
        Progress progress(app);
        if (!land_incoming_asset(app, path, incoming_title_from_url(url), url, key))
            progress.end(key);
    });
}

} // namespace

Result<fs::path> incoming_cache_dir(App& app)
{
    auto cache = TRY(app.paths().app_cache_dir());
    auto folder = cache / "asset-incoming";
    auto own = ConfinedPath::in_root(cache, "asset-incoming");
    if (!own)
        return fail(own.error().text);
    // Made on demand at each call. Mode 0700 leaves the folder to its owner alone.
    if (auto created
        = confined_create_folders(*own, { .create_parents = true, .folder_mode = 0700, .exact_folder_mode = true });
        !created)
        return fail(created.error().text);
    return folder;
}

void sweep_incoming_leftovers(fs::path const& folder)
{
    auto own = ConfinedPath::in_root(folder.parent_path(), folder);
    if (!own)
        return;
    // The folder is the application's own: every name in it is a download's.
    auto swept = sweep_temporary_files(*own, 0, process_started_at(), [](std::string_view) { return true; });
    // A failed sweep is passed over in silence, as is one that removed nothing.
    if (swept && *swept > 0)
        write_stderr_line(fmt::format("[assets] 清掉了下载缓存里 {} 个中断留下的文件", *swept));
}

// The root is taken two levels up: for `cache/asset-incoming/a.png` it is `cache`. A path
// therefore has to lie directly in the incoming folder. A failed removal is ignored, so callers
// cannot count on the file being gone.
void incoming_discard(fs::path const& path)
{
    // Only a file of ours in the cache folder: a link on the way is refused, a link at the name removed itself.
    if (auto target = ConfinedPath::in_root(path.parent_path().parent_path(), path))
        (void)confined_remove_file(*target);
}

void emit_download_failed(App& app, std::string_view message)
{
    app.emit("asset://download-failed", Json(std::string(message)));
}

// Runs the whole download on the calling thread and answers only through events and cards;
// start_incoming_download is the way to run it in the background.
void receive_incoming_download(App& app, IncomingRequest const& request, IncomingEnv const& env)
{
    if (auto const* failed = std::get_if<IncomingRequest::Fail>(&request.form)) {
        emit_download_failed(app, failed->message);
        return;
    }
    if (auto const* data = std::get_if<IncomingRequest::Data>(&request.form)) {
        auto stored = store_page_data(app, *data);
        if (!stored) {
            emit_download_failed(app, stored.error());
            return;
        }
        // Page data has no address and no progress, so origin and key are empty and the answer
        // about a card can be dropped.
        auto land = env.land ? env.land : IncomingLanding(land_incoming_asset);
        (void)land(app, stored->first, stored->second, "", "");
        return;
    }
    // std::get throws if the request holds another form, so a new form needs its own branch above.
    receive_url(app, std::get<IncomingRequest::Url>(request.form), env);
}

// Returns at once and drops the task's handle. The request moves into the task, while the app is
// only referred to and has to live until the task ends.
void start_incoming_download(App& app, IncomingRequest request)
{
    (void)Runtime::shared().spawn_blocking(
        [&app, request = std::move(request)] { receive_incoming_download(app, request); });
}

// The answer tells whether a card was shown, not whether the import worked: a failed import with a
// card gives true. The file is discarded here after a failure or a duplicate, so callers must not
// use the path afterwards.
bool land_incoming_asset(App& app, fs::path const& path, std::string const& title, std::string const& origin,
    std::string const& progress_key)
{
    Progress progress(app);
    auto imported = import_incoming(app, path, title, origin);
    if (!imported) {
        incoming_discard(path);
        auto text = imported.error().to_string();
        emit_download_failed(app, text);
        return progress.card(progress_key, { "other", title, "入库失败", "", "fail" });
    }
    auto const& asset = imported->asset;
    auto thumb = thumbnail_of(app, asset.path);
    // The asset here is the one the library already held, so the skipped event and the card show
    // its title and kind, not those of the new file.
    if (imported->deduped) {
        incoming_discard(path);
        app.emit(
            "asset://download-skipped", Json { { "title", asset.title }, { "kind", asset.kind }, { "id", asset.id } });
        return progress.card(progress_key, { asset.kind, asset.title, "已在素材库里", thumb, "dup" });
    }
    app.emit("asset://landed", asset_event(asset, thumb));
    return progress.card(progress_key, { asset.kind, asset.title, "已存入素材库", thumb, "ok" });
}

std::optional<Platform::WebDownloadAcceptance> land_webview_download(
    App& app, Platform::WebDownloadRequest const& request)
{
    // Every refusal emits its reason and returns no acceptance; the progress begins only after the
    // last of them, so none of these returns has a key to end.
    if (auto signed_in = require_signed_in_scope(); !signed_in) {
        emit_download_failed(app, signed_in.error());
        return std::nullopt;
    }
    auto folder = incoming_cache_dir(app);
    if (!folder) {
        emit_download_failed(app, NO_CACHE_FOLDER);
        return std::nullopt;
    }
    auto name = incoming_name_from_url(request.url);
    auto reserved = create_incoming_file(*folder, name);
    if (!reserved) {
        emit_download_failed(app, reserved.error());
        return std::nullopt;
    }
    // The empty file stays to hold the name, so that another download started meanwhile picks a
    // different one; only our descriptor is closed before the engine writes there.
    reserved->close();
    Progress progress(app);
    auto key = progress.begin(name);
    auto destination = reserved->path;
    // The callback owns copies of the URL, the path and the key, because the request and the
    // locals are gone when it runs; the app has to outlive it.
    return Platform::WebDownloadAcceptance {
        .destination = destination,
        .finished
        = [&app, url = request.url, destination, key](bool success,
              fs::path const& written) { finish_webview_download(app, url, destination, key, success, written); },
    };
}

std::optional<Platform::WebDownloadAcceptance> embed_on_download(App& app, Platform::WebDownloadRequest const& request)
{
    return land_webview_download(app, request);
}

void register_incoming_commands(CommandRegistry& registry)
{
    registry.add_async("asset_fetch_url", { "url" }, [](std::string url, App& app) -> Result<void> {
        TRY(require_signed_in_scope());
        auto trimmed = std::string(trim_white_space(url));
        if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://"))
            return fail("只支持 http / https 链接；图片地址请右键「拷贝图片地址」后再粘进来");
        // Success means only that the download has started. How it ends is told by the events and
        // the card.
        start_incoming_download(app, IncomingRequest { IncomingRequest::Url { trimmed, "" } });
        return {};
    });
}

} // namespace Quill
