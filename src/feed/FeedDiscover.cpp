#include "feed/FeedDiscover.h"

#include "common/Unicode.h"
#include "common/Url.h"
#include "feed/FeedParse.h"
#include "feed/FeedStore.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace Quill {

namespace {

constexpr std::string_view EMPTY_INPUT = "请先填一个网址或订阅地址。";
constexpr std::string_view ONLY_ADDRESSES = "这里只接受网址或订阅地址。想找现成的订阅，去上面的订阅库里挑一个。";
constexpr std::string_view EMPTY_FEED = "能解析，但里面一条内容都没有";

constexpr std::array<std::string_view, 6> FEED_TYPES = { "application/rss+xml", "application/atom+xml",
    "application/rdf+xml", "application/feed+json", "application/xml", "text/xml" };

// White space of an HTML tag.
bool is_tag_space(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trim_tag_space(std::string_view text)
{
    while (!text.empty() && is_tag_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_tag_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The first position from `from` where `needle` (lower case) stands, ASCII letters compared without regard to case.
std::size_t find_ignoring_ascii_case(std::string_view text, std::size_t from, std::string_view needle)
{
    if (from > text.size())
        return std::string_view::npos;
    auto const found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), needle.begin(),
        needle.end(), [](char c, char lower) { return (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) == lower; });
    return found == text.end() ? std::string_view::npos : static_cast<std::size_t>(found - text.begin());
}

// The tag's closing ">" from `from`, outside quoted runs.
std::size_t find_tag_close(std::string_view text, std::size_t from)
{
    char quote = 0;
    for (; from < text.size(); ++from) {
        char c = text[from];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return from;
        }
    }
    return std::string_view::npos;
}

struct LinkAttributes {
    std::optional<std::string_view> href;
    std::optional<std::string_view> rel;
    std::optional<std::string_view> type;
};

bool name_is(std::string_view name, std::string_view lowercase)
{
    return name.size() == lowercase.size() && equals_ignoring_ascii_case(name, lowercase);
}

// The first href, rel and type of the attributes between the tag name and its ">" (values as written).
LinkAttributes read_link_attributes(std::string_view tag)
{
    LinkAttributes found;
    std::size_t at = 0;
    auto skip_space = [&] {
        while (at < tag.size() && is_tag_space(tag[at]))
            ++at;
    };
    while (true) {
        // A ">" can stand here when the search for the tag's end read quotes that are no values (a"b >c"): it is
        // passed over like a "/", or the scan would stand still on it.
        while (at < tag.size() && (is_tag_space(tag[at]) || tag[at] == '/' || tag[at] == '>'))
            ++at;
        if (at >= tag.size())
            return found;
        auto name_start = at;
        while (at < tag.size() && !is_tag_space(tag[at]) && tag[at] != '/' && tag[at] != '=' && tag[at] != '>')
            ++at;
        auto name = tag.substr(name_start, at - name_start);
        skip_space();
        std::string_view value;
        if (at < tag.size() && tag[at] == '=') {
            ++at;
            skip_space();
            if (at < tag.size() && (tag[at] == '"' || tag[at] == '\'')) {
                char quote = tag[at++];
                auto end = std::min(tag.find(quote, at), tag.size());
                value = tag.substr(at, end - at);
                at = std::min(end + 1, tag.size());
            } else {
                auto start = at;
                while (at < tag.size() && !is_tag_space(tag[at]) && tag[at] != '>')
                    ++at;
                value = tag.substr(start, at - start);
            }
        }
        if (name.empty())
            continue;
        if (!found.href && name_is(name, "href"))
            found.href = value;
        else if (!found.rel && name_is(name, "rel"))
            found.rel = value;
        else if (!found.type && name_is(name, "type"))
            found.type = value;
    }
}

bool has_word_alternate(std::string_view rel)
{
    std::size_t at = 0;
    while (at < rel.size()) {
        while (at < rel.size() && is_tag_space(rel[at]))
            ++at;
        auto start = at;
        while (at < rel.size() && !is_tag_space(rel[at]))
            ++at;
        if (name_is(rel.substr(start, at - start), "alternate"))
            return true;
    }
    return false;
}

bool has_feed_type(std::string_view type)
{
    auto trimmed = trim_tag_space(type);
    return std::any_of(FEED_TYPES.begin(), FEED_TYPES.end(), [&](std::string_view known) {
        return trimmed.size() >= known.size() && equals_ignoring_ascii_case(trimmed.substr(0, known.size()), known);
    });
}

std::optional<std::string> resolve_against(Url const* base, std::string_view href)
{
    auto trimmed = trim_white_space(href);
    if (trimmed.empty() || !base)
        return std::nullopt;
    auto resolved = base->resolve(trimmed);
    if (!resolved || (resolved->scheme() != "http" && resolved->scheme() != "https"))
        return std::nullopt;
    return resolved->serialize();
}

bool path_piece_is_feed_word(std::string_view path)
{
    std::size_t at = 0;
    while (true) {
        auto end = path.find('/', at);
        auto piece = path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (piece == "rss" || piece == "feed" || piece == "atom" || piece == "feeds")
            return true;
        if (end == std::string_view::npos)
            return false;
        at = end + 1;
    }
}

FeedProbe failed_probe(std::string_view address, std::string_view via, std::string error)
{
    return FeedProbe { std::string(address), std::string(via), std::move(error), std::nullopt };
}

void probe_catalog_rows(std::vector<FeedProbe>& probes, std::vector<std::string> const& rows,
    std::vector<std::string> const& tried, FeedDiscoveryOptions const& options)
{
    std::size_t taken = 0;
    for (auto const& row : rows) {
        if (taken == DISCOVERY_CATALOG_ROWS_TRIED)
            break;
        if (std::any_of(tried.begin(), tried.end(), [&](auto const& link) { return feed_url_same(link, row); }))
            continue;
        probes.push_back(feed_probe(row, VIA_CATALOG, options));
        ++taken;
    }
}

std::vector<FeedProbe> run_discovery_worker(std::string const& address, FeedDiscoveryOptions const& options)
{
    std::vector<FeedProbe> probes;
    bool completed = false;
    auto body = [&] {
        // Whatever the discovery throws stays on its thread: it becomes the note below.
        try {
            probes = feed_discover_candidates(address, VIA_TYPED, options);
            completed = true;
        } catch (...) {
        }
    };
    try {
        std::thread worker(body);
        worker.join();
    } catch (std::system_error const&) {
        completed = false;
    }
    if (!completed)
        return { failed_probe(address, VIA_TYPED, std::string(DISCOVERY_ABORTED)) };
    return probes;
}

} // namespace

Json feed_find_result_json(FeedFindResult const& result)
{
    Json candidates = Json::array();
    for (auto const& candidate : result.candidates) {
        candidates.push_back(Json { { "url", candidate.url }, { "title", candidate.found.title },
            { "entries", candidate.found.entries }, { "latestMs", candidate.found.latest_ms },
            { "sample", candidate.found.sample }, { "via", candidate.via }, { "already", candidate.already } });
    }
    return Json { { "candidates", std::move(candidates) }, { "notes", result.notes }, { "query", nullptr } };
}

bool feed_url_plausible(std::string_view address)
{
    std::string path;
    if (auto parsed = Url::parse(address))
        path = ascii_lower(parsed->path());
    else
        path = ascii_lower(address.substr(0, address.find_first_of("?#")));
    auto slash = path.rfind('/');
    std::string_view last
        = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (last.ends_with(".xml") || last.ends_with(".rss") || last.ends_with(".atom"))
        return path.find("sitemap") == std::string::npos;
    return path_piece_is_feed_word(path);
}

std::optional<std::string> resolve_feed_link(std::string_view base, std::string_view href)
{
    if (trim_white_space(href).empty())
        return std::nullopt;
    auto parsed = Url::parse(base);
    if (!parsed)
        return std::nullopt;
    return resolve_against(&*parsed, href);
}

std::vector<std::string> feed_discover_links(std::string_view page_text, std::string_view base)
{
    std::vector<std::string> links;
    if (page_text.size() < 5)
        return links;
    auto parsed_base = Url::parse(base);
    Url const* base_url = parsed_base ? &*parsed_base : nullptr;
    std::unordered_set<std::string> keys;
    std::size_t from = 0;
    while (true) {
        auto open = find_ignoring_ascii_case(page_text, from, "<link");
        if (open == std::string_view::npos)
            return links;
        auto after_name = open + 5;
        if (after_name >= page_text.size())
            return links;
        char next = page_text[after_name];
        if (!is_tag_space(next) && next != '/' && next != '>') {
            from = after_name;
            continue;
        }
        auto close = find_tag_close(page_text, after_name);
        if (close == std::string_view::npos)
            return links;
        from = close + 1;
        // Only a tag whose rel holds the word "alternate" declares a feed: one without those letters anywhere
        // (stylesheets, icons, preloads) is passed over before its attributes are read.
        auto tag_text = page_text.substr(after_name, close - after_name);
        if (find_ignoring_ascii_case(tag_text, 0, "alternate") == std::string_view::npos)
            continue;
        auto tag = read_link_attributes(tag_text);
        if (!tag.href || !tag.rel || !has_word_alternate(*tag.rel)
            || find_ignoring_ascii_case(*tag.href, 0, "sitemap") != std::string_view::npos)
            continue;
        if (!(tag.type && has_feed_type(*tag.type)) && !feed_url_plausible(*tag.href))
            continue;
        auto resolved = resolve_against(base_url, *tag.href);
        if (!resolved || !keys.insert(feed_url_key(*resolved)).second)
            continue;
        links.push_back(std::move(*resolved));
    }
}

std::expected<DiscoveredPage, FetchFailure> fetch_discovery_page(
    std::string_view address, FeedDiscoveryOptions const& options)
{
    GuardedGet request {
        .url = std::string(address),
        .accept = std::string(DISCOVERY_PAGE_ACCEPT),
        .timeout = options.page_timeout,
        .max_redirects = DISCOVERY_PAGE_REDIRECTS,
        .body_limit = DISCOVERY_PAGE_LIMIT,
    };
    auto response = feed_guarded_get(request);
    if (!response)
        return std::unexpected(std::move(response).error());
    if (response->status != 200)
        return std::unexpected(
            FetchFailure { Error::remote(fmt::format("取页面失败（{}）：HTTP {}", address, response->status)), false });
    if (response->body_error)
        return std::unexpected(FetchFailure {
            Error::remote(fmt::format("读取页面失败（{}）：{}", address, *response->body_error)), true });
    if (response->body.size() > DISCOVERY_PAGE_LIMIT)
        response->body.resize(DISCOVERY_PAGE_LIMIT);
    auto charset = content_type_charset(header_text(response->headers, "content-type"));
    return DiscoveredPage { std::move(response->final_url), decode_feed_text(response->body, charset) };
}

std::expected<DiscoveredPage, FetchFailure> feed_discover_page(
    std::string_view address, FeedDiscoveryOptions const& options)
{
    auto first = fetch_discovery_page(address, options);
    if (first || !first.error().transient)
        return first;
    return fetch_discovery_page(address, options);
}

FeedProbe feed_probe(std::string_view address, std::string_view via, FeedDiscoveryOptions const& options)
{
    auto fetched = feed_fetch(address, std::nullopt, std::nullopt, options.probe_timeout);
    if (!fetched)
        return failed_probe(address, via, fetched.error().to_string());
    std::optional<std::string_view> charset;
    if (fetched->charset)
        charset = *fetched->charset;
    auto parsed = parse_feed(fetched->body, charset);
    if (!parsed)
        return failed_probe(address, via, parsed.error().to_string());
    if (parsed->entries.empty())
        return failed_probe(address, via, std::string(EMPTY_FEED));

    FeedFound found;
    found.title = std::string(trim_white_space(parsed->title));
    if (found.title.empty()) {
        auto final_url = Url::parse(fetched->final_url);
        found.title = final_url && final_url->has_host() ? final_url->host() : fetched->final_url;
    }
    found.entries = parsed->entries.size();
    found.latest_ms = parsed->entries.front().published_ms;
    for (auto const& entry : parsed->entries)
        found.latest_ms = std::max(found.latest_ms, entry.published_ms);
    for (std::size_t i = 0; i < std::min(parsed->entries.size(), DISCOVERY_SAMPLE_TITLES); ++i)
        found.sample.push_back(parsed->entries[i].title);
    return FeedProbe { std::string(address), std::string(via), {}, std::move(found) };
}

std::vector<FeedProbe> feed_discover_candidates(
    std::string_view address, std::string_view via, FeedDiscoveryOptions const& options)
{
    if (feed_url_plausible(address))
        return { feed_probe(address, via, options) };
    std::vector<FeedProbe> probes;
    auto page = feed_discover_page(address, options);
    if (!page) {
        probes.push_back(failed_probe(address, via, page.error().error.to_string()));
        probe_catalog_rows(probes, options.catalog_matches(address), {}, options);
        return probes;
    }
    auto links = feed_discover_links(page->text, page->final_url);
    if (links.size() > DISCOVERY_LINKS_TRIED)
        links.resize(DISCOVERY_LINKS_TRIED);
    for (auto const& link : links)
        probes.push_back(feed_probe(link, VIA_PAGE, options));
    if (std::any_of(probes.begin(), probes.end(), [](FeedProbe const& probe) { return probe.found.has_value(); }))
        return probes;
    probe_catalog_rows(probes, options.catalog_matches(page->final_url), links, options);
    return probes;
}

ErrorOr<std::string> feed_find_address(std::string_view trimmed)
{
    std::size_t offset = 0;
    while (offset < trimmed.size()) {
        if (is_white_space(next_scalar(trimmed, offset)))
            return std::unexpected(Error::invalid(std::string(ONLY_ADDRESSES)));
    }
    auto lowercase = ascii_lower(trimmed);
    if (!lowercase.starts_with("http://") && !lowercase.starts_with("https://") && !lowercase.starts_with("feed://")) {
        std::string_view head = lowercase;
        head = head.substr(0, head.find('/'));
        if (head.find('.') == std::string_view::npos || head.starts_with('.') || head.ends_with('.'))
            return std::unexpected(Error::invalid(std::string(ONLY_ADDRESSES)));
    }
    if (auto address = feed_url_require_http(trimmed))
        return address;
    return feed_url_require_http(fmt::format("https://{}", trimmed));
}

ErrorOr<FeedFindResult> feed_find(DbHandle const& handle, std::string_view input, FeedDiscoveryOptions const& options)
{
    auto trimmed = trim_white_space(input);
    if (trimmed.empty())
        return std::unexpected(Error::invalid(std::string(EMPTY_INPUT)));
    std::vector<std::string> subscribed;
    {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        for (auto& row : TRY(feed_subscription_rows(connection)))
            subscribed.push_back(std::move(row.url));
    }
    auto address = TRY(feed_find_address(trimmed));
    auto probes = run_discovery_worker(address, options);

    FeedFindResult result;
    for (auto& probe : probes) {
        if (!probe.found) {
            if (result.notes.size() < DISCOVERY_MAX_NOTES)
                result.notes.push_back(fmt::format("{}（{}）：{}", probe.url, probe.via, probe.error));
            continue;
        }
        auto same_url = [&](std::string const& other) { return feed_url_same(probe.url, other); };
        if (std::any_of(result.candidates.begin(), result.candidates.end(),
                [&](FeedCandidate const& taken) { return same_url(taken.url); }))
            continue;
        bool already = std::any_of(subscribed.begin(), subscribed.end(), same_url);
        result.candidates.push_back(FeedCandidate { probe.url, std::move(*probe.found), probe.via, already });
    }
    std::stable_sort(result.candidates.begin(), result.candidates.end(),
        [](FeedCandidate const& a, FeedCandidate const& b) { return a.found.entries > b.found.entries; });
    return result;
}

} // namespace Quill
