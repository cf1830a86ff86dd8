#include "embed/DownloadGate.h"

#include "assets/Incoming.h"
#include "common/Url.h"

#include <fmt/format.h>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace Quill::Embed {

namespace {

using Clock = std::chrono::steady_clock;

// What a view holds towards its next download: the person's last press, and the addresses the application itself
// was asked to send it to.
struct Credits {
    std::optional<Clock::time_point> press;
    std::vector<std::pair<std::string, Clock::time_point>> asked;
};

std::mutex g_credits_lock;
std::map<std::string, Credits, std::less<>> g_credits;
// The host of the top page each view last committed (none for a page without one, such as about:blank), under the
// credits' lock: a view that has committed a page is judged by it, not by the host it was opened on.
std::map<std::string, std::optional<std::string>, std::less<>> g_page_hosts;

// The host a view counts as opened on: its committed top page's, or before any the one it was opened on.
std::optional<std::string> page_host(std::string const& label, std::optional<std::string> const& start_host)
{
    std::lock_guard lock(g_credits_lock);
    if (auto found = g_page_hosts.find(label); found != g_page_hosts.end())
        return found->second;
    return start_host;
}

// Every credit of the view's press and requests, once spent or gone stale, goes; a view with none left is dropped.
void forget_stale(std::string const& label, Clock::time_point now, std::chrono::milliseconds lifetime)
{
    auto entry = g_credits.find(label);
    if (entry == g_credits.end())
        return;
    auto& credits = entry->second;
    if (credits.press && now - *credits.press > lifetime)
        credits.press.reset();
    std::erase_if(credits.asked, [&](auto const& asked) { return now - asked.second > lifetime; });
    if (!credits.press && credits.asked.empty())
        g_credits.erase(entry);
}

Clock::time_point now_of(EmbedViewOptions const& options)
{
    return options.now ? options.now() : Clock::now();
}

// An address in the parser's form, so that the application's request and the engine's report compare equal.
std::string normalised(std::string_view url)
{
    auto parsed = Url::parse(url);
    return parsed ? parsed->serialize() : std::string(url);
}

// Which credit a download of these addresses may spend.
enum class Credit {
    Press,
    Asked,
};

std::optional<Credit> find_credit(
    std::string const& label, std::vector<std::string> const& addresses, EmbedViewOptions const& options)
{
    std::lock_guard lock(g_credits_lock);
    forget_stale(label, now_of(options), options.press_lifetime);
    auto entry = g_credits.find(label);
    if (entry == g_credits.end())
        return std::nullopt;
    // The application's request for this very address first: it leaves the person's press for another download.
    for (auto const& [url, at] : entry->second.asked) {
        for (auto const& address : addresses) {
            if (!address.empty() && normalised(address) == url)
                return Credit::Asked;
        }
    }
    if (entry->second.press)
        return Credit::Press;
    return std::nullopt;
}

// Spends the credit a download was let through on: the press, or the application's request for its address.
void spend_credit(std::string const& label, Credit credit, std::vector<std::string> const& addresses)
{
    std::lock_guard lock(g_credits_lock);
    auto entry = g_credits.find(label);
    if (entry == g_credits.end())
        return;
    auto& credits = entry->second;
    if (credit == Credit::Press) {
        credits.press.reset();
    } else {
        for (auto const& address : addresses) {
            auto text = normalised(address);
            if (auto found = std::ranges::find(credits.asked, text, &std::pair<std::string, Clock::time_point>::first);
                found != credits.asked.end()) {
                credits.asked.erase(found);
                break;
            }
        }
    }
    if (!credits.press && credits.asked.empty())
        g_credits.erase(entry);
}

// The address as a log line shows it: without query, fragment and credentials, and short (a data: address carries
// the whole file).
std::string address_text(std::string_view url)
{
    constexpr std::size_t longest = 160;
    auto text = navigation_log_text(url);
    if (text.size() > longest) {
        text.resize(longest);
        text += "…";
    }
    return text;
}

void log_refusal(
    EmbedViewOptions const& options, std::string const& label, std::string_view reason, std::string_view url)
{
    options.log_line(fmt::format("{}（{}）：{}：{}", GATE_REFUSED, label, reason, address_text(url)));
}

bool is_scheme(std::string_view url, std::initializer_list<std::string_view> schemes)
{
    auto parsed = Url::parse(url);
    if (!parsed)
        return false;
    return std::ranges::find(schemes, std::string_view(parsed->scheme())) != schemes.end();
}

std::string announced_too_large(std::uint64_t length)
{
    return fmt::format("这个文件有 {} 字节，超过上限，没有下载", length);
}

std::string received_too_large(std::uint64_t cap)
{
    return fmt::format("这个文件超过 {} MB 上限，没有下载", cap / 1'048'576);
}

// Whether the engine's answer came from another address than it asked: a redirect it followed by itself.
bool was_redirected(Platform::WebDownloadRequest const& request)
{
    if (request.response_url.empty() || !is_scheme(request.url, { "http", "https" }))
        return false;
    return normalised(request.url) != normalised(request.response_url);
}

} // namespace

bool embed_gate_counts_press(Platform::ViewPress const& press)
{
    if (press.button > 0)
        return true;
    return press.key == "Return" || press.key == "KP_Enter" || press.key == "ISO_Enter" || press.key == "space";
}

void embed_gate_press(App& app, std::string const& label, Platform::ViewPress const& press)
{
    if (!embed_gate_counts_press(press))
        return;
    auto options = embed_view_options(app);
    std::lock_guard lock(g_credits_lock);
    g_credits[label].press = now_of(options);
}

void embed_gate_app_request(App& app, std::string const& label, std::string_view url)
{
    auto options = embed_view_options(app);
    auto now = now_of(options);
    std::lock_guard lock(g_credits_lock);
    forget_stale(label, now, options.press_lifetime);
    g_credits[label].asked.emplace_back(normalised(url), now);
}

void embed_gate_page_download(
    App& app, std::string const& label, std::optional<std::string> const& opened_on, IncomingRequest request)
{
    auto options = embed_view_options(app);
    auto start_host = page_host(label, opened_on);
    if (std::holds_alternative<IncomingRequest::Fail>(request.form)) {
        (void)embed_try_page_download(app, std::move(request), start_host, options.start_download, label);
        return;
    }
    std::vector<std::string> addresses;
    std::string shown = "data:";
    if (auto const* form = std::get_if<IncomingRequest::Url>(&request.form)) {
        addresses.push_back(form->url);
        shown = form->url;
    }
    auto credit = find_credit(label, addresses, options);
    if (!credit) {
        log_refusal(options, label, GATE_NO_PRESS, shown);
        return;
    }
    if (auto refused = embed_try_page_download(app, std::move(request), start_host, options.start_download, label)) {
        log_refusal(options, label, *refused, shown);
        return;
    }
    spend_credit(label, *credit, addresses);
}

std::optional<Platform::WebDownloadAcceptance> embed_gate_engine_download(App& app, std::string const& label,
    std::optional<std::string> const& opened_on, Platform::WebDownloadRequest const& request)
{
    auto options = embed_view_options(app);
    auto start_host = page_host(label, opened_on);
    std::vector<std::string> addresses { request.url, request.response_url };
    auto credit = find_credit(label, addresses, options);
    if (!credit) {
        log_refusal(options, label, GATE_NO_PRESS, request.url);
        return std::nullopt;
    }
    // The page's own bytes (blob:, data:) reach no host; anything else but the web is no page's download.
    if (!is_scheme(request.url, { "http", "https", "blob", "data" })
        || (!request.response_url.empty() && !is_scheme(request.response_url, { "http", "https", "blob", "data" }))) {
        log_refusal(options, label, GATE_NOT_WEB, request.url);
        return std::nullopt;
    }
    if (!embed_opened_locally(start_host)) {
        for (auto const& address : addresses) {
            if (!address.empty() && embed_is_local_address(address)) {
                emit_download_failed(app, LOCAL_DOWNLOAD_REFUSED);
                log_refusal(options, label, LOCAL_DOWNLOAD_REFUSED, address);
                return std::nullopt;
            }
        }
        // The engine followed redirects the gate saw no hop of: the address asked for is fetched again through
        // the public-host guard, which judges every hop, and the engine's download goes.
        if (was_redirected(request)) {
            if (!request.method.empty() && request.method != "GET") {
                log_refusal(options, label, GATE_CANNOT_REFETCH, request.url);
                return std::nullopt;
            }
            IncomingRequest again { IncomingRequest::Url { request.url, request.suggested_name } };
            if (auto refused
                = embed_try_page_download(app, std::move(again), start_host, options.start_download, label)) {
                log_refusal(options, label, *refused, request.url);
                return std::nullopt;
            }
            spend_credit(label, *credit, addresses);
            return std::nullopt;
        }
    }
    auto cap = options.download_size_cap;
    if (request.announced_length && *request.announced_length > cap) {
        auto text = announced_too_large(*request.announced_length);
        emit_download_failed(app, text);
        log_refusal(options, label, text, request.url);
        return std::nullopt;
    }
    auto slot = embed_take_download_slot(label);
    if (!slot) {
        emit_download_failed(app, TOO_MANY_PAGE_DOWNLOADS);
        log_refusal(options, label, TOO_MANY_PAGE_DOWNLOADS, request.url);
        return std::nullopt;
    }
    auto acceptance = embed_on_download(app, request);
    if (!acceptance)
        return acceptance;
    spend_credit(label, *credit, addresses);
    // The engine keeps the acceptance until the download has ended; the place among the three goes with it.
    acceptance->finished = [finished = std::move(acceptance->finished), slot = std::move(slot)](
                               bool success, std::filesystem::path const& written) { finished(success, written); };
    acceptance->received = [&app, label, url = request.url, cap, log_line = options.log_line](std::uint64_t received) {
        if (received <= cap)
            return true;
        auto text = received_too_large(cap);
        emit_download_failed(app, text);
        log_line(fmt::format("{}（{}）：{}：{}", GATE_REFUSED, label, text, address_text(url)));
        return false;
    };
    return acceptance;
}

bool embed_gate_navigation_allowed(
    App& app, std::string const& label, std::optional<std::string> const& opened_on, std::string const& url)
{
    if (embed_opened_locally(page_host(label, opened_on)) || !is_scheme(url, { "http", "https" })
        || !embed_is_local_address(url))
        return true;
    embed_view_options(app).log_line(fmt::format("{}{}（{}）", GATE_LOCAL_NAVIGATION, address_text(url), label));
    return false;
}

void embed_gate_page_committed(std::string const& label, std::string_view url)
{
    auto parsed = Url::parse(url);
    std::optional<std::string> host;
    if (parsed && !parsed->host().empty())
        host = parsed->host();
    std::lock_guard lock(g_credits_lock);
    g_credits.erase(label);
    g_page_hosts[label] = std::move(host);
}

void embed_gate_forget(std::string const& label)
{
    std::lock_guard lock(g_credits_lock);
    g_credits.erase(label);
    g_page_hosts.erase(label);
}

void embed_gate_attach(
    App& app, Platform::ShellHost& shell, std::string const& label, std::optional<std::string> const& start_host)
{
    embed_gate_forget(label);
    shell.set_page_commit_hook(label, [label](std::string const& url) { embed_gate_page_committed(label, url); });
    shell.set_press_hook(
        label, [&app, label](Platform::ViewPress const& press) { embed_gate_press(app, label, press); });
    shell.set_download_hook(label, [&app, label, start_host](Platform::WebDownloadRequest const& request) {
        return embed_gate_engine_download(app, label, start_host, request);
    });
}

} // namespace Quill::Embed
