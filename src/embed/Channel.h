#pragma once

// The download channel between the hook in an embedded page and the core, and the rules that decide which
// addresses a page may have the core fetch: all pure text work, so the hook's messages, the navigation handler and
// the new-window handlers read addresses the same way.

#include "assets/Incoming.h"
#include "lib/App.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Quill::Embed {

// The channel's host. It lies under the reserved top-level domain "invalid", so an address on it never resolves
// and a navigation to it never leaves the machine.
inline constexpr std::string_view DOWNLOAD_CHANNEL_HOST = "download.quillstrand.invalid";
// "https://" + the host + "/download": the channel address the hook script is written with.
inline constexpr std::string_view DOWNLOAD_CHANNEL_URL = "https://download.quillstrand.invalid/download";

// Whether an address is the channel: scheme https exactly, the channel host (ASCII case ignored) and the path
// "/download" exactly. Any query or fragment may follow.
bool is_download_channel(std::string_view url);

// The request a channel address carries, read by `parse_download_channel_query`; none for any other address.
std::optional<IncomingRequest> parse_download_channel(std::string_view url);

// The request of a channel query (the text after "?", without it). Pairs are form-decoded ("+" a blank, "%XX" a
// byte); a key met twice keeps its last value; keys other than url, name, data, mime and fail are ignored. `fail`
// gives a Fail, else `url` a Url (with `name`), else `data` a Data (with `mime` and `name`); none of the three:
// unreadable.
std::optional<IncomingRequest> parse_download_channel_query(std::string_view query);

// Whether a navigation or new-window target is a file rather than a page; a Url request with the address's full
// (normalised) text and an empty name, else none. Only http and https count. A download when a path segment is
// "download" (the path "/download", or "/download/" and more; "/downloads/" and "/download-center" are pages), or
// the query has a key "dl", "download" or "force" with a value other than empty, "0" and "false". Otherwise, with a
// page host given, a path ending in one of the 14 media extensions on another host (ASCII case ignored) is a download.
std::optional<IncomingRequest> embed_looks_like_download(
    std::string_view url, std::optional<std::string_view> page_host);

// Hands a download over to the library; the default (an empty function) is `start_incoming_download`.
using IncomingStarter = std::function<void(App& app, IncomingRequest request)>;

// The message of a page's download refused because it points into this machine or its network.
inline constexpr std::string_view LOCAL_DOWNLOAD_REFUSED = "页面要求下载的地址在本机或内网，没有下载";

// Downloads one view or window may have running at once; more are refused until one ends.
inline constexpr int PAGE_DOWNLOADS_AT_ONCE = 3;
// The message of a page's download refused because the view already has that many running.
inline constexpr std::string_view TOO_MANY_PAGE_DOWNLOADS = "这个页面同时在下载的文件太多了（最多 3 个），这次没有下载";

// Starts a download that a page asked for (the hook's post, a navigation or new window taken over). A Url request
// whose address lies on this machine or the local network is refused with "asset://download-failed" unless the
// view or window itself was opened on such a host (`start_host`, the host of the address it was opened with); the
// address handed on is the normalised one, so the host that was judged is the host that is fetched, and a page of
// an outside host has every hop of the fetch (redirects, the names' addresses) checked by the public-host guard.
// The view or window `view` (its label) may have PAGE_DOWNLOADS_AT_ONCE downloads running; one more is refused
// with "asset://download-failed" too.
void embed_start_page_download(App& app, IncomingRequest request, std::optional<std::string> const& start_host,
    IncomingStarter const& start = {}, std::string const& view = {});

// The same, answering why it did not start (the text of its failure event), or none when it started.
std::optional<std::string_view> embed_try_page_download(App& app, IncomingRequest request,
    std::optional<std::string> const& start_host, IncomingStarter const& start = {}, std::string const& view = {});

// One of the PAGE_DOWNLOADS_AT_ONCE places of the view `view`, held until the value goes; none when all are taken.
std::shared_ptr<void const> embed_take_download_slot(std::string const& view);

// Whether an address lies on this machine or its network, by the one set of address rules.
bool embed_is_local_address(std::string_view url);
// Whether a view or window opened on `start_host` (the host of the address it was opened with) was opened on this
// machine or its network: its pages may then reach local addresses.
bool embed_opened_locally(std::optional<std::string> const& start_host);

// How many page downloads of the view `view` are running now.
int embed_running_page_downloads(std::string const& view);

// An address as the navigation log shows it: without query, fragment and user name or password, which may hold
// sign-in tokens. Text that does not parse as an absolute address is cut at its first "?" or "#" and loses anything
// up to an "@" in its authority.
std::string navigation_log_text(std::string_view url);

} // namespace Quill::Embed
