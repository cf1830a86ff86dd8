/*
 * Supplies the built-in list of feed presets and finds one of them from free text. The host part
 * of the addresses sits in one shared value that can be replaced while the program runs. The list
 * is built afresh from a copy of that value on each call, so a replacement shows in the next
 * lookup but not in presets already handed out.
 */
#include "agent/data/DataTools.h"
#include "common/Unicode.h"

#include <mutex>

namespace Quill {

namespace {

// Held for every read and write of g_hosts in these functions.
std::mutex g_hosts_lock;
FeedPresetHosts g_hosts;

} // namespace

// Returns a copy made under the lock; a reference would let the caller read the strings while
// another thread replaces them.
FeedPresetHosts feed_preset_hosts()
{
    std::lock_guard guard(g_hosts_lock);
    return g_hosts;
}

void set_feed_preset_hosts(FeedPresetHosts hosts)
{
    std::lock_guard guard(g_hosts_lock);
    g_hosts = std::move(hosts);
}

std::vector<FeedPreset> feed_presets()
{
    // One snapshot serves the whole list, so its addresses cannot mix old and new hosts. The paths
    // start with a slash, so a host should end without one.
    auto const hosts = feed_preset_hosts();
    // Order matters, since a lookup takes the first match. Keys must be lower case, because
    // find_feed_preset compares them as they are with lowered text.
    return {
        { "cnbc-markets", "CNBC · 市场", hosts.cnbc + "/id/10000664/device/rss/rss.html", "英",
            "30 条，纯市场/财经，更新最勤，正文有摘要", { "cnbc", "cnbc市场", "美国财经" } },
        { "bloomberg-markets", "彭博 · 市场", hosts.bloomberg + "/markets/news.rss", "英",
            "20 条，全球市场与宏观，只有标题+短摘要（正文在付费墙后）", { "bloomberg", "彭博", "彭博社" } },
        { "bloomberg-tech", "彭博 · 科技", hosts.bloomberg + "/technology/news.rss", "英",
            "20 条，科技公司与产业，只有标题+短摘要", { "彭博科技", "bloomberg technology" } },
        { "bloomberg-politics", "彭博 · 政治", hosts.bloomberg + "/politics/news.rss", "英",
            "20 条，政策与政经，只有标题+短摘要", { "彭博政治" } },
        { "wsj-markets", "华尔街日报 · 市场", hosts.wsj + "/rss/RSSMarketsMain.xml", "英",
            "20 条，美股与市场，标题+摘要（全文在付费墙后）", { "wsj", "华尔街日报", "道琼斯" } },
        { "ft", "金融时报 · 首页", hosts.ft + "/rss/home", "英", "10 余条，全球财经头条；摘要常被截断，正文要订阅",
            { "financial times", "金融时报" } },
        { "bbc-business", "BBC · 商业", hosts.bbc + "/news/business/rss.xml", "英",
            "50 余条，宏观与商业，标题+摘要齐全", { "bbc", "bbc商业", "bbc business" } },
        { "nikkei-asia", "日经亚洲", hosts.nikkei + "/rss/feed/nar", "英", "50 条，亚洲视角的产业与财经，标题+摘要",
            { "nikkei", "日经", "日经亚洲" } },
        { "marketwatch-top", "MarketWatch · 头条", hosts.marketwatch + "/rss/topstories", "英",
            "10 条，美股盘面与个股，条目偏少", { "marketwatch", "mw" } },
        { "scmp-business", "南华早报 · 商业", hosts.scmp + "/rss/92/feed", "英", "50 条，亚洲/中国商业，英文",
            { "scmp", "南华早报" } },
        { "wallstreetcn", "华尔街见闻", hosts.wallstreetcn + "/rss.xml", "中",
            "60 条，中文的国际财经与市场快讯，更新很勤", { "华尔街见闻", "见闻", "wscn" } },
    };
}

std::optional<FeedPreset> find_feed_preset(std::string_view text)
{
    auto const wanted = to_lower_full(trim_white_space(text));
    // Without this, blank input would reach the substring search, where an empty text matches the
    // first preset.
    if (wanted.empty())
        return std::nullopt;
    auto presets = feed_presets();
    // Moves the match out of the local list, which is fine because each hit is returned at once.
    auto first = [&](auto const& matches) -> std::optional<FeedPreset> {
        for (auto& preset : presets) {
            if (matches(preset))
                return std::move(preset);
        }
        return std::nullopt;
    };
    // Four passes from strict to loose: whole key, whole alias, part of a name, part of a key. For
    // example \"科技\" is no key or alias but is part of one name, giving bloomberg-tech, while
    // \"tech\" gets there only in the last pass.
    if (auto found = first([&](FeedPreset const& preset) { return preset.key == wanted; }))
        return found;
    if (auto found = first([&](FeedPreset const& preset) {
            for (auto alias : preset.aliases) {
                if (to_lower_full(alias) == wanted)
                    return true;
            }
            return false;
        }))
        return found;
    if (auto found
        = first([&](FeedPreset const& preset) { return to_lower_full(preset.name).find(wanted) != std::string::npos; }))
        return found;
    return first([&](FeedPreset const& preset) { return preset.key.find(wanted) != std::string_view::npos; });
}

} // namespace Quill
