#pragma once

// The one gate every download of an embedded view or a site window passes before its first byte is written, by
// whatever route it comes: the hook's hand-over, a navigation or new window taken over, or a download the engine
// starts by itself (an attachment answered to a navigation, a frame, a popup, blob: and data: links, a form). It
// asks, in this order:
//   1. a person's press that the application itself saw in that view (a pointer button, or Return or space), no
//      older than `press_lifetime`, or the application's own request for that very address; the first download the
//      gate lets through spends it, so one press brings one download whatever the page does with it;
//   2. the address rules: a view opened on an outside host downloads nothing from this machine or its network, by
//      the download's address and the address its answer came from; its navigations do not go there either (the
//      engine asks before every hop of a redirect), and a hand-over is fetched through the public-host guard;
//   3. the size cap, on the announced length and on the running count (the engine's download is cancelled and its
//      file discarded past it);
//   4. PAGE_DOWNLOADS_AT_ONCE running at once per view or window, counted from start to end.
// A refused download writes nothing, opens no progress bar, and leaves one log line; the page goes on.

#include "embed/Channel.h"
#include "embed/Views.h"
#include "lib/App.h"
#include "platform/Shell.h"

#include <optional>
#include <string>
#include <string_view>

namespace Quill::Embed {

// The log line's start of every download the gate refuses; the reason and the address (as the navigation log shows
// it) follow.
inline constexpr std::string_view GATE_REFUSED = "[download] 下载已拦下";
// The reasons of the gate's own refusals.
inline constexpr std::string_view GATE_NO_PRESS = "这个视图里没有人按过";
inline constexpr std::string_view GATE_NOT_WEB = "不是网页地址";
inline constexpr std::string_view GATE_CANNOT_REFETCH = "重定向过的表单提交没法重新获取";
// The log line of a navigation of an outside page to this machine or its network, refused.
inline constexpr std::string_view GATE_LOCAL_NAVIGATION = "[download] 页面要去本机或内网的地址，已拦下：";

// Whether a press counts as a person's request: any pointer button; of the keys, those that activate a link or a
// button (Return, KP_Enter, ISO_Enter, space).
bool embed_gate_counts_press(Platform::ViewPress const& press);

// A press a person made in the view `label`; one that counts replaces any earlier one (one press, one download).
void embed_gate_press(App& app, std::string const& label, Platform::ViewPress const& press);
// The application itself sends the view `label` to `url` on a person's request through its interface (opening a
// view, navigating it): a download of exactly that address counts as asked for, once, within the press lifetime.
void embed_gate_app_request(App& app, std::string const& label, std::string_view url);

// A download a page hands over (the hook's post, a navigation or new window taken over) in the view `label` opened
// on `start_host`. A Fail request is no download and passes unjudged; any other needs the press, then
// `embed_try_page_download` judges the address and the count.
void embed_gate_page_download(
    App& app, std::string const& label, std::optional<std::string> const& start_host, IncomingRequest request);

// A download the engine of the view `label` (opened on `start_host`) started by itself: an acceptance lets it go on
// into the library, none cancels it. An outside view's download whose answer came from another address than was
// asked (a redirect the gate saw no hop of) is cancelled and, when it was a plain GET, handed over to the guarded
// fetch of the address asked for.
std::optional<Platform::WebDownloadAcceptance> embed_gate_engine_download(App& app, std::string const& label,
    std::optional<std::string> const& start_host, Platform::WebDownloadRequest const& request);

// Whether a navigation of the view `label` (opened on `start_host`) may go to `url` by the address rules: not to this
// machine or its network from a view opened elsewhere. A refusal leaves one log line.
bool embed_gate_navigation_allowed(
    App& app, std::string const& label, std::optional<std::string> const& start_host, std::string const& url);

// The top frame of the view `label` committed a new page at `url`: the press and the application's requests made
// towards the page before buy nothing on it, and the view counts as opened on that page's host from now on.
void embed_gate_page_committed(std::string const& label, std::string_view url);
// The view `label` is gone, or a new one takes its label: nothing the old one held carries over.
void embed_gate_forget(std::string const& label);

// Attaches the gate to a new view or window (forgetting what an earlier one of that label held): its presses, its
// new pages and the engine's downloads.
void embed_gate_attach(
    App& app, Platform::ShellHost& shell, std::string const& label, std::optional<std::string> const& start_host);

} // namespace Quill::Embed
