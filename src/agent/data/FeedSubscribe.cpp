/*
 * Subscribes the user to a feed on the model's behalf and answers in text that tells the model
 * what to say next. A preset or an address becomes one checked address; a page that does not look
 * like a feed address is searched for links, and anything but exactly one link ends the call
 * before the database is touched. That link is stored or matched to an existing subscription,
 * synchronised once, and read back on a second connection for the summary. The order matters: the
 * address is checked before the page is fetched, and the link again before it is stored.
 */
#include "agent/Tools.h"
#include "agent/data/DataTools.h"
#include "agent/data/ToolText.h"
#include "agent/tools/Labels.h"
#include "common/TextShape.h"
#include "feed/FeedDiscover.h"
#include "feed/FeedFetch.h"
#include "feed/FeedStore.h"
#include "feed/FeedSync.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill {

namespace {

// Caps the lines but not the count in the heading: a page with 12 links is announced as 12 and the
// first 8 are listed.
constexpr std::size_t CANDIDATES_LISTED = 8;
constexpr std::int64_t NEWEST_SHOWN = 3;

// Answers a call that has neither preset nor url. The presets are built anew on each call, so the
// addresses follow the hosts in force at that moment.
std::string preset_catalogue()
{
    auto text = fmt::format("内置的国际财经订阅源（都是 {} 实测返回条目的，条数即当天实测）：\n", FEED_PRESET_TESTED);
    std::size_t number = 0;
    for (auto const& preset : feed_presets()) {
        text += fmt::format(
            "{}. {} — {}（{}，{}）\n   {}\n", ++number, preset.key, preset.name, preset.lang, preset.note, preset.url);
    }
    text += "\n挑一条再调用一次本工具：feed_subscribe(preset=\"键\")，键就是上面每行编号后面那个。**不要**"
            "把这张表交给用户、"
            "让他自己去订阅面板里一条条填——他来问就是不想自己动手。用户没说偏好时，英文财经推荐 cnbc-markets，"
            "中文的国际财经快讯推荐 wallstreetcn；订阅之前用一句话说明选了哪一条、为什么。";
    return text;
}

std::string unknown_preset_text(std::string_view preset)
{
    std::string keys;
    for (auto const& entry : feed_presets()) {
        if (!keys.empty())
            keys += "、";
        keys += fmt::format("\"{}\"", entry.key);
    }
    return fmt::format("没有叫「{}」的内置源。可用的 preset：{}（也都接受中文名，例如「彭博」「华尔街见闻」）。\n不带 "
                       "preset、不带 url 调用一次本工具，会把目录连地址一起列出来。",
        preset, keys);
}

// The subscription's connector id: a new one, or the one that already has this address.
ErrorOr<std::string> subscribe_or_reuse(
    DbHandle const& handle, std::string_view address, std::string_view title, std::optional<std::string_view> group)
{
    // Local to this function, so that the caller has no connection of its own open during the
    // network fetch.
    auto connection = TRY(open_tool_writer(handle));
    auto subscribed = subscribe_feed_url(connection, address, title, group);
    if (subscribed)
        return subscribed;
    // The store refuses an address it already has; that subscription is the one the user asked for.
    auto rows = feed_subscription_rows(connection);
    if (rows) {
        if (auto existing = feed_find_row_by_url(std::move(*rows), address))
            return existing->id;
    }
    // The caller sees the error of the subscription attempt, even when the lookup of existing rows
    // failed as well.
    return std::unexpected(std::move(subscribed).error());
}

ToolOutcome feed_subscribe(DbHandle const& handle, std::string_view arguments, DataToolOptions const& options)
{
    std::optional<FeedPreset> preset;
    // A preset that matches nothing ends the call even when a url is also given. With both valid,
    // the url decides the address and the preset still supplies the default title.
    if (auto named = arg_str(arguments, "preset")) {
        preset = find_feed_preset(*named);
        if (!preset)
            return ToolOutcome::failed(unknown_preset_text(*named));
    }
    auto url = arg_str(arguments, "url");
    std::string address;
    if (url)
        address = *url;
    else if (preset)
        address = preset->url;
    else
        return { preset_catalogue(), true };
    auto title = arg_str(arguments, "title").value_or(preset ? std::string(preset->name) : std::string());
    // The group as given, blank included; an absent one is left to the store, which then files it ungrouped.
    auto group = arg_str(arguments, "group", BlankArgument::Allowed);
    std::optional<std::string_view> given_group;
    if (group)
        given_group = *group;

    auto checked = feed_url_require_public(address);
    if (!checked)
        return ToolOutcome::failed(fmt::format("这个订阅地址不能用：{}", checked.error().to_string()));
    address = std::move(*checked);

    std::vector<std::string> candidates;
    // An address that already looks like a feed becomes the sole candidate without a page fetch.
    // Other addresses are opened as pages, and their links are kept in the order found, each one
    // once.
    if (feed_url_plausible(address)) {
        candidates.push_back(address);
    } else {
        auto page = feed_discover_page(address, options.discovery);
        if (!page)
            return ToolOutcome::failed(fmt::format("这个地址打不开：{}", page.error().error.to_string()));
        for (auto& link : feed_discover_links(page->text, page->final_url)) {
            if (std::find(candidates.begin(), candidates.end(), link) == candidates.end())
                candidates.push_back(std::move(link));
        }
    }
    if (candidates.empty())
        return ToolOutcome::failed(
            fmt::format("「{}」这个页面里没有订阅入口（既没有 rel=alternate 的 <link>，也没有 rss / atom / feed "
                        "的链接）。\n两条路：① "
                        "直接把订阅地址给我（通常以 .rss / .xml / /feed 结尾）；② 打开联网后用 web_search 搜「站点名 "
                        "RSS」，把搜到的地址交回来。不要自己拼一个地址猜——猜出来的地址可能返回一个空源。",
                address));
    // The choice belongs to the user, so this is a normal answer and not a failure; nothing has
    // been stored yet.
    if (candidates.size() > 1) {
        auto text = fmt::format("「{}」里有 {} 个订阅入口，需要用户选一个：\n", address, candidates.size());
        for (std::size_t index = 0; index < std::min(candidates.size(), CANDIDATES_LISTED); ++index)
            text += fmt::format("{}. {}\n", index + 1, candidates[index]);
        text
            += "把这几个列给用户问「订哪个」，再用他选中的那一条调用一次本工具。**不要替他挑**：多个入口常常是「全部 / "
               "只要快讯 / 某个栏目」，选错了用户会收到一堆不想要的东西。";
        return { std::move(text), true };
    }
    // A page on a public host may still point at a feed on the user's network.
    auto candidate_checked = feed_url_require_public(candidates.front());
    if (!candidate_checked)
        return ToolOutcome::failed(fmt::format("这个订阅地址不能用：{}", candidate_checked.error().to_string()));
    auto const& candidate = *candidate_checked;

    auto id = subscribe_or_reuse(handle, candidate, title, given_group);
    if (!id)
        return ToolOutcome::failed(fmt::format("没能加进订阅：{}", id.error().to_string()));
    // No connection is held while the feed is fetched.
    auto synced = feed_sync_one(handle, *id, options.sync);

    auto connection = open_tool_writer(handle);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    // Stays empty when the list cannot be read or lacks the id; the answer then shows the address
    // as title and leaves out the totals.
    std::optional<FeedSubscriptionRow> row;
    if (auto rows = feed_subscription_rows(*connection)) {
        auto found = std::find_if(rows->begin(), rows->end(), [&](auto const& each) { return each.id == *id; });
        if (found != rows->end())
            row = std::move(*found);
    }
    auto newest = feed_entries_of(*connection, *id, NEWEST_SHOWN).value_or(std::vector<FeedEntryRow> {});

    auto text
        = fmt::format("已把《{}》加进订阅（编号 {}）。\n地址：{}\n", row ? row->title : candidate, *id, candidate);
    // There are two ways to fail: the call itself returned an error, or it ran and reported ok as
    // false. A report without a message gives an empty string, which still counts as a failure
    // because the optional holds a value.
    auto failure = !synced ? std::optional(synced.error().to_string())
        : !synced->ok      ? std::optional(synced->error.value_or(std::string()))
                           : std::nullopt;
    // Past this block synced holds a successful result, which the dereferences below rely on.
    if (failure) {
        text += fmt::format(
            "但它这次**没有抓到内容**：{}\n订阅本身已经在列表里了（面板会显示连续 1 "
            "次失败）。请照实说：「加进去了，但这次没抓到，原因是……」——不要说他订阅失败了，也不要说里面已经有文章。",
            *failure);
        return { std::move(text), true };
    }
    if (synced->not_modified)
        text += "立刻同步了一次：服务器回 304，内容没有变化。\n";
    else
        text += fmt::format("立刻同步了一次：新增 {} 条，跳过 {} 条（已存在），更新 {} 条。\n", synced->inserted,
            synced->skipped, synced->updated);
    if (row)
        text += fmt::format("现在这个源共 {} 条，其中未读 {} 条。\n", row->entry_count, row->unread_count);
    if (newest.empty()) {
        text
            += "不过这次一条都没抓到——源可能是空的（比如某个频道已经停更）。请如实告诉用户「加上去了但目前没有内容」。";
        return { std::move(text), true };
    }
    text += "最新的几条：\n";
    std::size_t number = 0;
    for (auto const& entry : newest) {
        // A publication time below 1 counts as unknown and gets no date.
        text += fmt::format("{}. 《{}》{}\n", ++number, truncate_chars_ellipsis(entry.title, 80),
            entry.published_ms >= 1 ? fmt::format("（{}）", time_label(entry.published_ms)) : std::string());
    }
    text += "把这些标题告诉用户（他有哪条想看，用 feed_read 读正文）。以后问「这个源有什么新的」用 feed_overview。";
    return { std::move(text), true };
}

} // namespace

// The lambda copies the options because the tool is called after this function has returned.
void register_feed_subscribe_tool(DataToolOptions const& options)
{
    register_agent_tool("feed_subscribe", [options](DbHandle const& handle, std::string_view arguments) {
        return feed_subscribe(handle, arguments, options);
    });
}

} // namespace Quill
