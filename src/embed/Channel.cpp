/*
 * Decides which addresses from an embedded page mean a download, and whether that download may
 * start. A channel address is unpacked from its query, while any other web address is judged by
 * path, query and extension; both ways yield an IncomingRequest. embed_try_page_download then
 * judges the request's address against the host the view was opened on, takes one of the view's
 * download places and hands the request on with that place inside it. The running counts per view
 * are the only mutable state here and sit behind one mutex; the address checks work on text alone.
 */
#include "embed/Channel.h"

#include "common/Unicode.h"
#include "common/Url.h"
#include "net/HttpClientPair.h"
#include "net/PublicHost.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace Quill::Embed {

namespace {

// Entries are lower case and keep their dot, because they are compared with the end of a
// lower-cased path.
constexpr std::array<std::string_view, 14> MEDIA_EXTENSIONS {
    ".jpg",
    ".jpeg",
    ".png",
    ".webp",
    ".gif",
    ".avif",
    ".svg",
    ".mp4",
    ".webm",
    ".mov",
    ".m4v",
    ".mp3",
    ".wav",
    ".flac",
};

bool is_web_scheme(Url const& url)
{
    return url.scheme() == "http" || url.scheme() == "https";
}

bool is_channel(Url const& url)
{
    return url.scheme() == "https" && equals_ignoring_ascii_case(url.host(), DOWNLOAD_CHANNEL_HOST)
        && url.path() == "/download";
}

// "/download" as a whole segment of a lower-cased path.
bool has_download_segment(std::string_view path)
{
    constexpr std::string_view segment = "/download";
    // A hit inside a longer word does not end the search. In "/downloads/download" the hit at 0 is
    // followed by "s", so the search goes on from 1 and accepts the hit at 10, which ends the
    // path.
    for (auto at = path.find(segment); at != std::string_view::npos; at = path.find(segment, at + 1)) {
        auto end = at + segment.size();
        if (end == path.size() || path[end] == '/')
            return true;
    }
    return false;
}

// A query pair "dl", "download" or "force" whose value asks for a download. The query is lower-cased and split as
// it stands, without decoding.
bool query_asks_download(std::string_view query)
{
    auto lowered = ascii_lower(query);
    // The pieces below are views into `lowered`, so that string has to outlive the loop.
    std::string_view rest = lowered;
    while (true) {
        auto amp = rest.find('&');
        auto piece = rest.substr(0, amp);
        auto equals = piece.find('=');
        auto key = piece.substr(0, equals);
        // A key without "=" gets an empty value and so does not count: "?download" stays a page,
        // "?download=1" is a download.
        auto value = equals == std::string_view::npos ? std::string_view {} : piece.substr(equals + 1);
        if ((key == "dl" || key == "download" || key == "force") && !value.empty() && value != "0" && value != "false")
            return true;
        // Tested after the piece is judged, so that the last pair, which no "&" follows, counts
        // too.
        if (amp == std::string_view::npos)
            return false;
        rest.remove_prefix(amp + 1);
    }
}

bool ends_with_media_extension(std::string_view lowered_path)
{
    for (auto extension : MEDIA_EXTENSIONS) {
        if (lowered_path.ends_with(extension))
            return true;
    }
    return false;
}

// An address on this machine or the local network, by the one set of address rules the network layer and its
// public-host guard share.
bool is_local_address(std::string_view url)
{
    return Net::is_local_host(url);
}

// Guards g_running, which maps a view's label to its running downloads. A label without an entry
// has none running.
std::mutex g_running_lock;
std::map<std::string, int, std::less<>> g_running;

// One running download of a view; the count goes down when the download lets go of it.
struct RunningDownload {
    std::string view;
    // Takes the lock itself, so a slot must not be let go by code that already holds
    // g_running_lock.
    ~RunningDownload()
    {
        std::lock_guard lock(g_running_lock);
        if (auto entry = g_running.find(view); entry != g_running.end() && --entry->second <= 0)
            g_running.erase(entry);
    }
};

} // namespace

// The limit is tested and the count raised under one lock, so two threads cannot both get the last
// place. The caller sees only a pointer to void, yet the shared pointer still runs
// RunningDownload's destructor when its last copy goes.
std::shared_ptr<void const> embed_take_download_slot(std::string const& view)
{
    std::lock_guard lock(g_running_lock);
    auto& count = g_running[view];
    if (count >= PAGE_DOWNLOADS_AT_ONCE)
        return nullptr;
    ++count;
    auto slot = std::make_shared<RunningDownload>();
    slot->view = view;
    return slot;
}

bool embed_is_local_address(std::string_view url)
{
    return is_local_address(url);
}

bool embed_opened_locally(std::optional<std::string> const& start_host)
{
    // The address rules read a whole address, so the bare host is wrapped in one. A view without a
    // start host counts as not local, which is the stricter answer.
    return start_host && is_local_address("http://" + *start_host + "/");
}

int embed_running_page_downloads(std::string const& view)
{
    std::lock_guard lock(g_running_lock);
    auto entry = g_running.find(view);
    return entry == g_running.end() ? 0 : entry->second;
}

bool is_download_channel(std::string_view url)
{
    auto parsed = Url::parse(url);
    return parsed && is_channel(*parsed);
}

std::optional<IncomingRequest> parse_download_channel(std::string_view url)
{
    auto parsed = Url::parse(url);
    if (!parsed || !is_channel(*parsed))
        return std::nullopt;
    return parse_download_channel_query(parsed->query().value_or(""));
}

std::optional<IncomingRequest> parse_download_channel_query(std::string_view query)
{
    // Being present decides, not being filled: "url=&data=abc" gives a Url request with empty
    // text, not a Data request.
    std::optional<std::string> url, name, data, mime, fail;
    for (auto& [key, value] : form_urldecode_pairs(query)) {
        if (key == "url")
            url = std::move(value);
        else if (key == "name")
            name = std::move(value);
        else if (key == "data")
            data = std::move(value);
        else if (key == "mime")
            mime = std::move(value);
        else if (key == "fail")
            fail = std::move(value);
    }
    if (fail)
        return IncomingRequest { IncomingRequest::Fail { std::move(*fail) } };
    if (url)
        return IncomingRequest { IncomingRequest::Url { std::move(*url), name.value_or("") } };
    if (data)
        return IncomingRequest { IncomingRequest::Data { std::move(*data), mime.value_or(""), name.value_or("") } };
    return std::nullopt;
}

std::optional<IncomingRequest> embed_looks_like_download(
    std::string_view url, std::optional<std::string_view> page_host)
{
    auto parsed = Url::parse(url);
    if (!parsed || !is_web_scheme(*parsed))
        return std::nullopt;
    auto request = IncomingRequest { IncomingRequest::Url { parsed->serialize(), "" } };
    auto path = ascii_lower(parsed->path());
    if (has_download_segment(path))
        return request;
    if (parsed->query() && query_asks_download(*parsed->query()))
        return request;
    // Whole hosts are compared, so for a page on example.com a picture on img.example.com is on
    // another host and counts as a download. Without a page host this rule is off.
    if (page_host && !parsed->host().empty() && !equals_ignoring_ascii_case(*page_host, parsed->host())
        && ends_with_media_extension(path))
        return request;
    return std::nullopt;
}

// The address is judged before a place is taken, so a refused address uses none up. The text
// returned is one of the header's constants and stays valid after the call.
std::optional<std::string_view> embed_try_page_download(App& app, IncomingRequest request,
    std::optional<std::string> const& start_host, IncomingStarter const& start, std::string const& view)
{
    if (auto* form = std::get_if<IncomingRequest::Url>(&request.form)) {
        // Judge and fetch one and the same text: the parser's form, not what the page wrote.
        if (auto parsed = Url::parse(form->url))
            form->url = parsed->serialize();
        bool opened_locally = embed_opened_locally(start_host);
        if (is_local_address(form->url) && !opened_locally) {
            emit_download_failed(app, LOCAL_DOWNLOAD_REFUSED);
            return LOCAL_DOWNLOAD_REFUSED;
        }
        // A page of an outside host names addresses whose names, and whose redirects, may lead anywhere.
        form->public_hosts_only = !opened_locally;
    }
    // A Fail only reports an error and transfers nothing, so it needs no place and gets through
    // even when all are taken.
    if (!std::holds_alternative<IncomingRequest::Fail>(request.form)) {
        auto slot = embed_take_download_slot(view);
        if (!slot) {
            emit_download_failed(app, TOO_MANY_PAGE_DOWNLOADS);
            return TOO_MANY_PAGE_DOWNLOADS;
        }
        // The place travels inside the request and is given back when the last holder of it goes.
        request.running = std::move(slot);
    }
    // Calling an empty std::function would throw, hence the test.
    if (start)
        start(app, std::move(request));
    else
        start_incoming_download(app, std::move(request));
    return std::nullopt;
}

void embed_start_page_download(App& app, IncomingRequest request, std::optional<std::string> const& start_host,
    IncomingStarter const& start, std::string const& view)
{
    (void)embed_try_page_download(app, std::move(request), start_host, start, view);
}

std::string navigation_log_text(std::string_view url)
{
    if (auto parsed = Url::parse(url)) {
        if (parsed->has_opaque_path())
            return parsed->scheme() + ":" + parsed->path();
        auto text = parsed->scheme() + ":";
        if (parsed->has_host()) {
            text += "//" + parsed->host();
            if (parsed->port())
                text += ":" + std::to_string(*parsed->port());
        }
        return text + parsed->path();
    }
    // Cut first, so that an "@" or "/" in the query cannot be mistaken for part of the authority.
    auto text = url.substr(0, url.find_first_of("?#"));
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(text);
    auto authority_start = scheme_end + 3;
    auto authority_end = text.find('/', authority_start);
    // Without a "/" the end is npos; the length is then larger than what is left, and substr stops
    // at the end of the text.
    auto authority = text.substr(authority_start, authority_end - authority_start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(text);
    return std::string(text.substr(0, authority_start)) + std::string(text.substr(authority_start + at + 1));
}

} // namespace Quill::Embed
