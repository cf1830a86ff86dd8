#include "assets/Search.h"

#include "commands_decl/Gates.h"
#include "common/JsonMember.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "lib/Runtime.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <thread>

namespace Quill {

namespace {

std::mutex g_settings_lock;
AssetSearchSettings g_settings;

constexpr char const* USER_AGENT = "velmorune/0.1 (open-asset search; +https://quillstrand.app)";

std::optional<std::string> text_member(Json const& object, std::string_view key)
{
    auto const* value = json_member(object, key);
    return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

std::optional<double> number_member(Json const& object, std::string_view key)
{
    auto const* value = json_member(object, key);
    return value && value->is_number() ? std::optional(value->get<double>()) : std::nullopt;
}

Json const* object_member(Json const& object, std::string_view key)
{
    auto const* value = json_member(object, key);
    return value && value->is_object() ? value : nullptr;
}

bool is_blank(std::string_view text)
{
    return trim_white_space(text).empty();
}

std::string after_last_slash(std::string_view text)
{
    auto slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (auto found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
        out.append(text, start, found - start);
        out.append(to);
        start = found + from.size();
    }
    out.append(text, start);
    text = std::move(out);
}

std::optional<std::string> commons_metadata(Json const& info, char const* field)
{
    auto const* metadata = object_member(info, "extmetadata");
    auto const* entry = metadata ? object_member(*metadata, field) : nullptr;
    auto value = entry ? text_member(*entry, "value") : std::nullopt;
    if (!value)
        return std::nullopt;
    auto cleaned = decode_html_entities(*value);
    if (cleaned.empty())
        return std::nullopt;
    return cleaned;
}

std::string request_url(AssetSearchSettings const& settings, std::string_view source_id, std::string const& q)
{
    if (source_id == "iconify")
        return fmt::format("{}/search?query={}&limit=32", settings.iconify_api, q);
    if (source_id == "commons")
        return fmt::format("{}/w/api.php?action=query&format=json&generator=search&gsrnamespace=6&gsrlimit=20"
                           "&gsrsearch={}&prop=imageinfo&iiprop=url%7Csize%7Cmime%7Cextmetadata&iiurlwidth=320"
                           "&iiextmetadatafilter=LicenseShortName%7CArtist",
            settings.commons_api, q);
    return fmt::format("{}/v1/images/?q={}&page_size=20", settings.openverse_api, q);
}

std::string transport_failure_text(Net::HttpError const& error)
{
    switch (error.kind) {
    case Net::HttpErrorKind::Timeout:
        return "连接超时";
    case Net::HttpErrorKind::Connect:
    case Net::HttpErrorKind::Resolve:
        return "连不上";
    default:
        return "请求失败：" + error.text;
    }
}

} // namespace

std::vector<AssetSource> const& asset_sources()
{
    static std::vector<AssetSource> const sources {
        { "iconify", "Iconify", { "svg" } },
        { "commons", "Wikimedia Commons", { "image", "video", "audio" } },
        { "openverse", "Openverse", { "image", "audio" } },
    };
    return sources;
}

void to_json(Json& json, AssetSearchHit const& hit)
{
    auto size
        = [](std::optional<double> value) { return value && std::isfinite(*value) ? Json(*value) : Json(nullptr); };
    auto text = [](std::optional<std::string> const& value) { return value ? Json(*value) : Json(nullptr); };
    json = Json { { "sourceId", hit.source_id }, { "source", hit.source }, { "kind", hit.kind }, { "title", hit.title },
        { "thumb", text(hit.thumb) }, { "pageUrl", hit.page_url }, { "fileUrl", text(hit.file_url) },
        { "license", text(hit.license) }, { "author", text(hit.author) }, { "width", size(hit.width) },
        { "height", size(hit.height) } };
}

void to_json(Json& json, AssetSourceStatus const& status)
{
    json = Json { { "sourceId", status.source_id }, { "source", status.source }, { "ok", status.ok },
        { "hits", status.hits }, { "note", status.note ? Json(*status.note) : Json(nullptr) } };
}

void to_json(Json& json, AssetSearchResult const& result)
{
    json = Json { { "hits", result.hits }, { "sources", result.sources } };
}

AssetSearchSettings asset_search_settings()
{
    std::lock_guard lock(g_settings_lock);
    return g_settings;
}

void set_asset_search_settings(AssetSearchSettings settings)
{
    std::lock_guard lock(g_settings_lock);
    g_settings = std::move(settings);
}

std::string decode_html_entities(std::string_view text)
{
    std::string stripped;
    stripped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size()) {
            char next = text[i + 1];
            bool opens_tag = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '!' || next == '/'
                || next == '?';
            auto close = text.find('>', i + 1);
            if (opens_tag && close != std::string_view::npos) {
                i = close;
                continue;
            }
        }
        stripped += text[i];
    }
    replace_all(stripped, "&nbsp;", " ");
    replace_all(stripped, "&amp;", "&");
    replace_all(stripped, "&quot;", "\"");
    replace_all(stripped, "&#39;", "'");
    replace_all(stripped, "&lt;", "<");
    replace_all(stripped, "&gt;", ">");
    return std::string(trim_white_space(stripped));
}

std::optional<AssetSearchHit> search_iconify(std::string_view name, Json const& collections)
{
    auto colon = name.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size())
        return std::nullopt;
    auto prefix = std::string(name.substr(0, colon));
    auto icon = std::string(name.substr(colon + 1));
    auto const* collection = object_member(collections, prefix);
    auto settings = asset_search_settings();
    AssetSearchHit hit;
    hit.source_id = "iconify";
    hit.source = "Iconify";
    hit.kind = "svg";
    auto set_name = collection ? text_member(*collection, "name") : std::nullopt;
    hit.title = set_name ? fmt::format("{} · {}", icon, *set_name) : icon;
    auto file = fmt::format("{}/{}/{}.svg", settings.iconify_api, prefix, icon);
    hit.thumb = file;
    hit.file_url = file;
    hit.page_url = fmt::format("{}/{}/{}/", settings.iconify_browser, prefix, icon);
    if (auto const* license = collection ? object_member(*collection, "license") : nullptr) {
        auto spdx = text_member(*license, "spdx");
        if (spdx && !is_blank(*spdx))
            hit.license = std::string(trim_white_space(*spdx));
        else if (auto title = text_member(*license, "title"))
            hit.license = std::string(trim_white_space(*title));
    }
    if (auto const* author = collection ? object_member(*collection, "author") : nullptr)
        hit.author = text_member(*author, "name");
    if (auto height = collection ? number_member(*collection, "height") : std::nullopt; height && *height > 0)
        hit.height = height;
    return hit;
}

std::optional<AssetSearchHit> search_commons(Json const& page)
{
    if (!page.is_object())
        return std::nullopt;
    auto found = page.find("imageinfo");
    if (found == page.end() || !found->is_array() || found->empty() || !(*found)[0].is_object())
        return std::nullopt;
    auto const& info = (*found)[0];
    auto description = text_member(info, "descriptionurl");
    if (!description)
        return std::nullopt;
    AssetSearchHit hit;
    hit.source_id = "commons";
    hit.source = "Wikimedia Commons";
    hit.page_url = *description;
    auto title = text_member(page, "title").value_or("");
    if (title.starts_with("File:"))
        title.erase(0, 5);
    if (title.empty())
        title = after_last_slash(hit.page_url);
    std::replace(title.begin(), title.end(), '_', ' ');
    hit.title = std::move(title);
    auto mime = ascii_lower(trim_white_space(text_member(info, "mime").value_or("")));
    if (mime.starts_with("image/svg"))
        hit.kind = "svg";
    else if (mime.starts_with("image/"))
        hit.kind = "image";
    else if (mime.starts_with("video/"))
        hit.kind = "video";
    else if (mime.starts_with("audio/"))
        hit.kind = "audio";
    else
        hit.kind = "other";
    auto url = text_member(info, "url");
    hit.thumb = text_member(info, "thumburl");
    if (!hit.thumb)
        hit.thumb = url;
    hit.file_url = url;
    hit.license = commons_metadata(info, "LicenseShortName");
    hit.author = commons_metadata(info, "Artist");
    hit.width = number_member(info, "width");
    hit.height = number_member(info, "height");
    return hit;
}

std::optional<AssetSearchHit> search_openverse(Json const& result)
{
    auto landing = text_member(result, "foreign_landing_url");
    if (!landing)
        return std::nullopt;
    AssetSearchHit hit;
    hit.source_id = "openverse";
    hit.source = "Openverse";
    hit.kind = "image";
    hit.page_url = *landing;
    auto title = text_member(result, "title");
    hit.title = title && !is_blank(*title) ? std::string(trim_white_space(*title)) : after_last_slash(hit.page_url);
    if (auto license = text_member(result, "license"); license && !is_blank(*license)) {
        auto version = text_member(result, "license_version");
        hit.license = version && !version->empty() ? fmt::format("{} {}", *license, *version) : *license;
    }
    hit.thumb = text_member(result, "thumbnail");
    hit.file_url = text_member(result, "url");
    if (auto creator = text_member(result, "creator"); creator && !is_blank(*creator))
        hit.author = creator;
    hit.width = number_member(result, "width");
    hit.height = number_member(result, "height");
    return hit;
}

std::vector<AssetSearchHit> commons_pages_to_hits(Json const& body)
{
    std::vector<AssetSearchHit> hits;
    auto const* query = object_member(body, "query");
    auto const* pages = query ? object_member(*query, "pages") : nullptr;
    if (!pages)
        return hits;
    for (auto const& [key, page] : pages->items()) {
        if (auto hit = search_commons(page))
            hits.push_back(std::move(*hit));
    }
    std::stable_sort(hits.begin(), hits.end(),
        [](AssetSearchHit const& a, AssetSearchHit const& b) { return a.page_url < b.page_url; });
    return hits;
}

std::vector<AssetSearchHit> read_source_answer(std::string_view source_id, Json const& body)
{
    std::vector<AssetSearchHit> hits;
    if (source_id == "commons")
        return commons_pages_to_hits(body);
    auto list_key = source_id == "iconify" ? "icons" : "results";
    if (!body.is_object() || !body.contains(list_key) || !body[list_key].is_array())
        return hits;
    static Json const none;
    auto collections = body.find("collections");
    Json const& sets = collections != body.end() ? *collections : none;
    for (auto const& item : body[list_key]) {
        std::optional<AssetSearchHit> hit;
        if (source_id == "iconify")
            hit = item.is_string() ? search_iconify(item.get<std::string>(), sets) : std::nullopt;
        else
            hit = search_openverse(item);
        if (hit)
            hits.push_back(std::move(*hit));
    }
    return hits;
}

Result<std::vector<AssetSearchHit>> search_source(
    Net::HttpClientPair const& clients, AssetSource const& source, std::string_view query)
{
    auto url = request_url(asset_search_settings(), source.id, percent_encode_unreserved(query));
    auto answer = Net::get_with_proxy_fallback(clients, url, Net::BodyLimit { ASSET_SEARCH_ANSWER_BYTES });
    if (!answer)
        return fail(transport_failure_text(answer.error()));
    if (answer->body_limit_reached)
        return fail(fmt::format("返回超过 {} 字节", ASSET_SEARCH_ANSWER_BYTES));
    if (answer->status < 200 || answer->status > 299)
        return fail(fmt::format("返回 HTTP {}", answer->status));
    auto body = parse_json_strict(answer->body, { .refuse_duplicate_keys = false });
    if (!body)
        return fail("返回的不是 JSON");
    return read_source_answer(source.id, *body);
}

std::vector<AssetSearchHit> merge_search_hits(std::vector<std::vector<AssetSearchHit>> const& lists)
{
    std::vector<AssetSearchHit> merged;
    std::set<std::string> keys;
    for (std::size_t pass = 0;; ++pass) {
        bool any = false;
        for (auto const& list : lists) {
            if (pass >= list.size())
                continue;
            any = true;
            auto const& hit = list[pass];
            if (keys.insert(std::string(trim_white_space(hit.page_url))).second)
                merged.push_back(hit);
            if (merged.size() == ASSET_SEARCH_MAX_HITS)
                return merged;
        }
        if (!any)
            return merged;
    }
}

AssetSearchResult search_open_assets(std::string_view query, std::optional<std::string> const& kind)
{
    AssetSearchResult result;
    auto trimmed = std::string(trim_white_space(query));
    if (trimmed.empty())
        return result;
    std::vector<AssetSource> chosen;
    for (auto const& source : asset_sources()) {
        if (!kind || std::find(source.kinds.begin(), source.kinds.end(), *kind) != source.kinds.end())
            chosen.push_back(source);
    }
    if (chosen.empty())
        return result;
    auto settings = asset_search_settings();
    auto clients = Net::build_http_clients(Net::HttpClientConfig {
        .user_agent = USER_AGENT,
        .connect_timeout = settings.connect_timeout,
        .timeout = settings.timeout,
    });
    std::vector<Result<std::vector<AssetSearchHit>>> outcomes(chosen.size(), fail("建不了 HTTP 客户端"));
    if (clients) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            threads.emplace_back([&, i] {
                // A source that ends abnormally is only that source's failure; nothing crosses the thread's end.
                try {
                    if (settings.before_source)
                        settings.before_source(chosen[i].id);
                    outcomes[i] = search_source(*clients, chosen[i], trimmed);
                } catch (...) {
                    outcomes[i] = fail("这一路崩了");
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    std::vector<std::vector<AssetSearchHit>> lists;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        auto& outcome = outcomes[i];
        result.sources.push_back({ std::string(chosen[i].id), std::string(chosen[i].label), outcome.has_value(),
            outcome ? static_cast<std::int64_t>(outcome->size()) : 0,
            outcome ? std::nullopt : std::optional(outcome.error()) });
        lists.push_back(outcome ? std::move(*outcome) : std::vector<AssetSearchHit> {});
    }
    result.hits = merge_search_hits(lists);
    return result;
}

void register_open_search_commands(CommandRegistry& registry)
{
    registry.add_async("asset_search", { "q", "kind" },
        [](std::string q, std::optional<std::string> kind) -> Result<AssetSearchResult> {
            TRY(require_signed_in_scope());
            auto outcome
                = Runtime::shared().block_on([&] { return search_open_assets(q, kind); }, "搜索失败：任务异常结束");
            if (!outcome)
                return fail(outcome.error());
            return std::move(*outcome);
        });
}

} // namespace Quill
