/*
 * Fetches a web address and stores it as a new file in the application's folder inside the user's
 * downloads folder. download_asset leads the way: it checks the scheme, makes sure the folder
 * exists, collects the body in memory under the size limit, picks a name and hands both to
 * save_download. The body is first written to a temporary file and then renamed. No lock is held;
 * two downloads of one name are kept apart by a rename that refuses to replace. Start-up also uses
 * ensure_downloads_dir, so it has to cope with being called again and again.
 */
#include "assets/Downloads.h"

#include "commands_decl/Gates.h"
#include "common/Confined.h"
#include "common/Files.h"
#include "common/StderrLine.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "lib/Runtime.h"
#include "net/HttpClientPair.h"
#include "workbench/files/FileOps.h"
#include "workbench/files/Listing.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

constexpr char const* FOLDER_NAME = "velmorune";
constexpr char const* FORMER_FOLDER_NAME = "Personal Quillstrand OS";
// Each name taken meanwhile by another download moves the free name on; this many tries is far beyond any race.
constexpr int CREATE_ATTEMPTS = 1'000;

// Expects the text after the dot, without the dot. "png" and "jpeg2" pass, while "c" is too short
// and "sqlite" too long. The ranges are compared directly, so the result does not depend on the
// locale.
bool is_short_alphanumeric_extension(std::string_view text)
{
    if (text.size() < 2 || text.size() > 5)
        return false;
    return std::all_of(text.begin(), text.end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Only the ends are trimmed: "..photo.v2.png." becomes "photo.v2.png". Without its leading dots
// the saved file is not hidden from the user.
std::string_view trim_dots(std::string_view text)
{
    while (!text.empty() && text.front() == '.')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    return text;
}

// Looks at the entry itself and does not follow it, so a link whose target is gone still counts as
// present and its name as taken.
bool path_exists(fs::path const& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) == 0;
}

Result<std::string> fetch_whole(std::string const& url)
{
    auto clients = Net::build_http_clients(Net::HttpClientConfig {
        .user_agent = "velmorune/1.0 (open-source asset download)",
        .connect_timeout = std::chrono::seconds(10),
        .timeout = std::chrono::seconds(120),
    });
    if (!clients)
        return fail("建不了 HTTP 客户端：" + Net::error_chain_text(clients.error()));
    std::string body;
    std::optional<std::string> failure;
    // Both callbacks write to `body` and `failure` above, which outlive the transfer. Returning
    // false stops it, and the reason is left in `failure` for the code after the call.
    Net::HttpBodySink sink {
        .on_head =
            [&](Net::HttpResponse const& head, std::optional<std::uint64_t> announced) {
                if (head.status < 200 || head.status > 299) {
                    failure = fmt::format("下载失败：对方返回 {}", head.status);
                    return false;
                }
                // Refuses by the announced length before any of the body is kept. A file of
                // exactly 134217728 bytes is still accepted, one byte more is not.
                if (announced && *announced > DOWNLOAD_LIMIT) {
                    failure = fmt::format("这个文件有 {} 字节，超过上限，没有下载", *announced);
                    return false;
                }
                // One allocation for a body whose length is known, instead of doubling past it.
                if (announced)
                    body.reserve(static_cast<std::size_t>(*announced));
                return true;
            },
        .on_chunk =
            [&](std::string_view chunk) {
                // Needed besides the test in on_head, because a server may announce no length or
                // send more than it announced. The sum is tested before appending, so the body
                // does not grow past the limit.
                if (body.size() + chunk.size() > DOWNLOAD_LIMIT) {
                    failure = fmt::format("这个文件超过 {} 字节上限，没有下载", DOWNLOAD_LIMIT);
                    return false;
                }
                body.append(chunk);
                return true;
            },
    };
    // The transport's limit lies one read above ours, which leaves room for the chunk that crosses
    // our limit to reach on_chunk and get the message written there.
    auto answer = Net::get_streamed_with_proxy_fallback(
        *clients, url, Net::BodyLimit { DOWNLOAD_LIMIT + Net::STREAMED_READ_SIZE }, sink);
    // Tested before the answer: when a callback stopped the transfer, its reason is the precise
    // one, whatever the transport reports about the stop.
    if (failure)
        return fail(*failure);
    if (!answer) {
        auto text = Net::error_chain_text(answer.error());
        // The wording depends on whether response bytes had arrived: a broken transfer reads as
        // interrupted, a connection that gave nothing as failed.
        return fail(answer.error().after_response_bytes ? "下载中断：" + text : "下载失败：" + text);
    }
    if (body.empty())
        return fail("下载失败：对方返回了空内容");
    return body;
}

// Writes the whole body into a hidden temporary of the folder (".<name>.<12 hex>.tmp"), flushed, then gives it the
// free name for `name` without replacing anything: a crash never leaves a partial file under a name the person sees,
// and the start-up sweep removes a temporary it left. The folder is walked from the user's downloads folder without
// following a link: ours replaced by one is refused.
Result<fs::path> save_new_file(fs::path const& folder, std::string const& name, std::string_view body)
{
    // The temporary lies in the destination folder itself, so the later rename stays on one file
    // system and needs no copying.
    auto temporary_name = TRY(temporary_sibling_name(name));
    auto temporary = ConfinedPath::in_root(folder, temporary_name);
    if (!temporary)
        return fail("写不进「下载」文件夹：" + temporary.error().text);
    auto opened = confined_open_new_file(*temporary, 0666);
    if (!opened)
        return fail("写不进「下载」文件夹：" + opened.error().text);
    int fd = *opened;
    auto written = write_all_to_fd(fd, body);
    // errno is saved at once, since close may overwrite it. After a failed write there is nothing
    // worth flushing, but the descriptor is closed all the same.
    int flush_error = written && ::fsync(fd) != 0 ? errno : 0;
    int close_error = ::close(fd) == 0 ? 0 : errno;
    // A failing close counts as a failed write, because some file systems report a write error
    // only there. The message names the first step that failed: write, then flush, then close.
    if (!written || flush_error != 0 || close_error != 0) {
        (void)confined_remove_file(*temporary);
        return fail(
            "写入失败：" + (written ? errno_text(flush_error != 0 ? flush_error : close_error) : written.error()));
    }
    // Another download can take the free name between the moment it is chosen and the rename. The
    // rename then fails with Exists and the loop asks for a free name again; the body is not
    // written a second time.
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        auto path = files_free_dest_path(folder, name);
        auto target = ConfinedPath::in_root(folder, path.filename());
        if (!target)
            break;
        auto renamed = confined_rename(*temporary, *target, false);
        if (renamed)
            return path;
        // Another name would not cure any other error, so the temporary is removed and the loop
        // ends at once.
        if (renamed.error().kind != ConfinedErrorKind::Exists) {
            (void)confined_remove_file(*temporary);
            return fail("写不进「下载」文件夹：" + renamed.error().text);
        }
    }
    (void)confined_remove_file(*temporary);
    return fail("写不进「下载」文件夹：" + errno_text(EEXIST));
}

} // namespace

std::optional<fs::path> downloads_app_dir()
{
    for (auto const& place : user_places()) {
        if (place.id == "downloads")
            return fs::path(place.path) / FOLDER_NAME;
    }
    return std::nullopt;
}

// Works in two steps, the rename of the former folder and the creation of the current one. A
// failed rename is reported but does not stop the second step; once the new folder exists, later
// calls leave the former one alone.
std::optional<fs::path> ensure_downloads_dir()
{
    if (auto target = downloads_app_dir(); target && target->has_parent_path()) {
        auto former = target->parent_path() / FORMER_FOLDER_NAME;
        // When both folders exist nothing is moved or merged, so files of the same name cannot
        // collide.
        if (path_exists(former) && !path_exists(*target)) {
            // Both names are ours below the user's downloads folder: a link at either is refused, not followed.
            auto from = ConfinedPath::in_root(former, "");
            auto to = ConfinedPath::in_root(*target, "");
            // Folds three possible failures into one result, so that a refused path on either side
            // is reported by the same line as a failed rename.
            auto renamed = from && to ? confined_rename(*from, *to)
                                      : Confined<void>(std::unexpected(from ? to.error() : from.error()));
            if (renamed)
                write_stderr_line(fmt::format("[downloads] 已改名迁移 {} → {}", path_text(former), path_text(*target)));
            else
                write_stderr_line(fmt::format("[downloads] 改不动旧目录 {}：{}（下次下载会落到新目录）",
                    path_text(former), renamed.error().text));
        }
    }
    auto folder = downloads_app_dir();
    if (!folder)
        return std::nullopt;
    // The user's downloads folder may be a link they chose; ours below it may not.
    auto own = ConfinedPath::in_root(*folder, "");
    auto created = own ? confined_create_folders(*own) : Confined<void>(std::unexpected(own.error()));
    if (!created) {
        write_stderr_line(fmt::format("[downloads] 建不了素材目录 {}：{}", path_text(*folder), created.error().text));
        return std::nullopt;
    }
    return folder;
}

// With the name "photo" and an address ending in "/a/pic.JPG?w=200" the query is cut off, the last
// segment is "pic.JPG", and the result is "photo.jpg". A name such as "report.pdf" already has a
// usable extension and the address is not consulted.
std::string download_file_name(std::string_view file_name, std::string_view url)
{
    auto checked = files_check_name(file_name);
    std::string base = checked ? *checked : std::string("asset");
    // Trimming can leave nothing, for instance of a name made of dots and spaces, hence the second
    // fallback below.
    base = std::string(trim_dots(trim_white_space(base)));
    if (base.empty())
        base = "asset";
    if (auto dot = base.rfind('.'); dot != std::string::npos && is_short_alphanumeric_extension(base.substr(dot + 1)))
        return base;
    // Cut before the last slash is searched for, since a query or fragment may contain slashes and
    // dots of its own.
    auto address = url.substr(0, url.find_first_of("?#"));
    auto segment = address.substr(address.rfind('/') == std::string_view::npos ? 0 : address.rfind('/') + 1);
    auto dot = segment.rfind('.');
    if (dot == std::string_view::npos)
        return base;
    auto extension = ascii_lower(segment.substr(dot + 1));
    if (!is_short_alphanumeric_extension(extension))
        return base;
    // The base may already be 255 bytes: the extension is kept and the base shortened.
    return fit_file_name(base, "." + extension);
}

Result<std::string> download_asset(std::string_view url, std::string_view file_name)
{
    auto trimmed = std::string(trim_white_space(url));
    if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://"))
        return fail("这个地址不能下载（只认 http / https）：" + trimmed);
    // Asked before the fetch, so that no large body is loaded when there is nowhere to put it. The
    // folder itself is not kept, because save_download asks for it again.
    if (!ensure_downloads_dir())
        return fail("找不到「下载」文件夹，下载不了");
    auto body = TRY(fetch_whole(trimmed));
    return save_download(download_file_name(file_name, trimmed), body);
}

// Looks up the folder itself so that a caller which already holds a body can use it alone. The
// name is used as given; download_asset passes one made by download_file_name.
Result<std::string> save_download(std::string const& name, std::string_view body)
{
    auto folder = ensure_downloads_dir();
    if (!folder)
        return fail("找不到「下载」文件夹，下载不了");
    auto saved = TRY(save_new_file(*folder, name, body));
    return path_text(saved);
}

void register_download_commands(CommandRegistry& registry)
{
    registry.add_async(
        "asset_download", { "url", "fileName" }, [](std::string url, std::string file_name) -> Result<std::string> {
            TRY(require_signed_in_scope());
            // The answer is nested: the outer error means the task ended abnormally, the inner
            // result is the download's own. The lambda may borrow the handler's strings because
            // block_on waits for it.
            auto outcome
                = Runtime::shared().block_on([&] { return download_asset(url, file_name); }, "下载失败：任务异常结束");
            if (!outcome)
                return fail(outcome.error());
            return std::move(*outcome);
        });
}

} // namespace Quill
