#include "feed/FeedCatalog.h"

#include "common/Unicode.h"

#include <algorithm>

namespace Quill {

std::array<FeedCatalogEntry, FEED_CATALOG_SIZE> const FEED_CATALOG = { {
    { "sspai", "少数派", "https://sspai.com/feed", "https://sspai.com/", "科技", "数字生活与效率工具，中文长文为主" },
    { "ifanr", "爱范儿", "https://www.ifanr.com/feed", "https://www.ifanr.com/", "科技", "科技新品与行业动态" },
    { "geekpark", "极客公园", "https://www.geekpark.net/rss", "https://www.geekpark.net/", "科技",
        "科技公司与产品报道" },
    { "ithome", "IT之家", "https://www.ithome.com/rss/", "https://www.ithome.com/", "科技", "国内科技资讯，更新频繁" },
    { "tmtpost", "钛媒体", "https://www.tmtpost.com/rss.xml", "https://www.tmtpost.com/", "科技", "科技商业深度报道" },
    { "leiphone", "雷峰网", "https://www.leiphone.com/feed", "https://www.leiphone.com/", "科技", "AI 与科技产业报道" },
    { "qbitai", "量子位", "https://www.qbitai.com/feed", "https://www.qbitai.com/", "科技", "人工智能资讯与解读" },
    { "techcrunch", "TechCrunch", "https://techcrunch.com/feed/", "https://techcrunch.com/", "科技",
        "创业与科技产业新闻（英文）" },
    { "theverge", "The Verge", "https://www.theverge.com/rss/index.xml", "https://www.theverge.com/", "科技",
        "消费科技与数码评测（英文）" },
    { "arstechnica", "Ars Technica", "https://feeds.arstechnica.com/arstechnica/index", "https://arstechnica.com/",
        "科技", "技术深度报道（英文）" },
    { "wired", "WIRED", "https://www.wired.com/feed/rss", "https://www.wired.com/", "科技", "科技与文化报道（英文）" },
    { "ruanyifeng", "阮一峰的网络日志", "https://www.ruanyifeng.com/blog/atom.xml", "https://www.ruanyifeng.com/blog/",
        "开发", "技术随笔与每周科技动态" },
    { "infoq", "InfoQ 中文", "https://www.infoq.cn/feed", "https://www.infoq.cn/", "开发", "架构设计与工程实践" },
    { "juejin", "掘金", "https://juejin.cn/rss", "https://juejin.cn/", "开发", "中文开发者社区文章" },
    { "cnblogs", "博客园", "https://feed.cnblogs.com/blog/sitehome/rss", "https://www.cnblogs.com/", "开发",
        "博客园首页文章" },
    { "oschina", "开源中国", "https://www.oschina.net/news/rss", "https://www.oschina.net/", "开发",
        "开源与开发者资讯" },
    { "solidot", "Solidot 奇客资讯", "https://www.solidot.org/index.rss", "https://www.solidot.org/", "开发",
        "技术与科学资讯" },
    { "githubblog", "GitHub Blog", "https://github.blog/feed/", "https://github.blog/", "开发",
        "GitHub 官方博客（英文）" },
    { "stackoverflow", "Stack Overflow Blog", "https://stackoverflow.blog/feed/", "https://stackoverflow.blog/", "开发",
        "工程实践与问答社区动态（英文）" },
    { "jetbrains", "JetBrains Blog", "https://blog.jetbrains.com/feed/", "https://blog.jetbrains.com/", "开发",
        "IDE 与开发工具（英文）" },
    { "devblogs", "Microsoft DevBlogs", "https://devblogs.microsoft.com/feed/", "https://devblogs.microsoft.com/",
        "开发", "微软开发者博客合集（英文）" },
    { "mdn", "MDN Blog", "https://developer.mozilla.org/en-US/blog/rss.xml", "https://developer.mozilla.org/", "开发",
        "Web 平台与文档更新（英文）" },
    { "smashing", "Smashing Magazine", "https://www.smashingmagazine.com/feed/", "https://www.smashingmagazine.com/",
        "开发", "前端与设计长文（英文）" },
    { "alistapart", "A List Apart", "https://alistapart.com/main/feed/", "https://alistapart.com/", "开发",
        "Web 标准与设计（英文）" },
    { "rustblog", "Rust Blog", "https://blog.rust-lang.org/feed.xml", "https://blog.rust-lang.org/", "开发",
        "Rust 官方博客（英文）" },
    { "goblog", "Go Blog", "https://go.dev/blog/feed.atom", "https://go.dev/blog", "开发", "Go 官方博客（英文）" },
    { "pythonblog", "Python Blog", "https://blog.python.org/feeds/posts/default", "https://blog.python.org/", "开发",
        "Python 官方博客（英文）" },
    { "nodejs", "Node.js Blog", "https://nodejs.org/en/feed/blog.xml", "https://nodejs.org/en/blog", "开发",
        "Node.js 官方博客（英文）" },
    { "kubernetes", "Kubernetes Blog", "https://kubernetes.io/feed.xml", "https://kubernetes.io/blog", "开发",
        "Kubernetes 官方博客（英文）" },
    { "cloudflare", "Cloudflare Blog", "https://blog.cloudflare.com/rss/", "https://blog.cloudflare.com/", "开发",
        "网络与工程实践（英文）" },
    { "docker", "Docker Blog", "https://www.docker.com/feed/", "https://www.docker.com/blog", "开发",
        "容器与镜像工具（英文）" },
    { "postgresql", "PostgreSQL News", "https://www.postgresql.org/news.rss", "https://www.postgresql.org/", "开发",
        "PostgreSQL 官方新闻（英文）" },
    { "lobsters", "Lobsters", "https://lobste.rs/rss", "https://lobste.rs/", "开发", "技术链接社区（英文）" },
    { "freecodecamp", "freeCodeCamp", "https://www.freecodecamp.org/news/rss/", "https://www.freecodecamp.org/news",
        "开发", "编程教程与文章（英文）" },
    { "hnrss", "Hacker News 首页", "https://hnrss.org/frontpage", "https://news.ycombinator.com/", "开发",
        "HN 首页文章（英文）" },
    { "openai", "OpenAI Blog", "https://openai.com/blog/rss.xml", "https://openai.com/blog", "AI",
        "OpenAI 官方动态（英文）" },
    { "deepmind", "DeepMind Blog", "https://deepmind.google/blog/rss.xml", "https://deepmind.google/blog", "AI",
        "DeepMind 研究博客（英文）" },
    { "googleai", "Google AI Blog", "https://blog.google/innovation-and-ai/technology/ai/rss/",
        "https://blog.google/technology/ai", "AI", "Google AI 官方博客（英文）" },
    { "bair", "BAIR Berkeley", "https://bair.berkeley.edu/blog/feed.xml", "https://bair.berkeley.edu/blog", "AI",
        "伯克利 AI 研究博客（英文）" },
    { "arxiv-ai", "arXiv cs.AI", "http://rss.arxiv.org/rss/cs.AI", "https://arxiv.org/list/cs.AI/recent", "AI",
        "arXiv 人工智能新论文（英文）" },
    { "arxiv-lg", "arXiv cs.LG", "http://rss.arxiv.org/rss/cs.LG", "https://arxiv.org/list/cs.LG/recent", "AI",
        "arXiv 机器学习新论文（英文）" },
    { "nature", "Nature", "https://www.nature.com/nature.rss", "https://www.nature.com/", "科研",
        "Nature 最新内容（英文）" },
    { "sciencedaily", "ScienceDaily", "https://www.sciencedaily.com/rss/all.xml", "https://www.sciencedaily.com/",
        "科研", "综合科学新闻（英文）" },
    { "quantamagazine", "Quanta Magazine", "https://www.quantamagazine.org/feed/", "https://www.quantamagazine.org/",
        "科研", "数学与物理科普长文（英文）" },
    { "technologyreview", "MIT Technology Review", "https://www.technologyreview.com/feed/",
        "https://www.technologyreview.com/", "科研", "前沿技术评论（英文）" },
    { "wsj-markets", "WSJ Markets", "https://feeds.a.dj.com/rss/RSSMarketsMain.xml", "https://www.wsj.com/news/markets",
        "商业", "华尔街日报市场频道（英文）" },
    { "producthunt", "Product Hunt", "https://www.producthunt.com/feed", "https://www.producthunt.com/", "产品",
        "每天的新产品（英文）" },
    { "espn", "ESPN", "https://www.espn.com/espn/rss/news", "https://www.espn.com/", "体育", "ESPN 体育新闻（英文）" },
} };

namespace {

std::size_t category_rank(std::string_view category)
{
    auto found = std::find(FEED_CATALOG_CATEGORIES.begin(), FEED_CATALOG_CATEGORIES.end(), category);
    return static_cast<std::size_t>(found - FEED_CATALOG_CATEGORIES.begin());
}

// `host` is `base` itself or one of its subdomains.
bool on_or_under(std::string_view host, std::string_view base)
{
    if (host == base)
        return true;
    return host.size() > base.size() && host.ends_with(base) && host[host.size() - base.size() - 1] == '.';
}

} // namespace

std::vector<FeedCatalogEntry> feed_catalog()
{
    std::vector<FeedCatalogEntry> rows(FEED_CATALOG.begin(), FEED_CATALOG.end());
    std::stable_sort(rows.begin(), rows.end(), [](FeedCatalogEntry const& a, FeedCatalogEntry const& b) {
        return category_rank(a.category) < category_rank(b.category);
    });
    return rows;
}

Json feed_catalog_json(std::vector<FeedCatalogEntry> const& rows)
{
    Json list = Json::array();
    for (auto const& row : rows) {
        list.push_back(Json { { "id", row.id }, { "name", row.name }, { "url", row.url }, { "site", row.site },
            { "category", row.category }, { "note", row.note } });
    }
    return list;
}

std::optional<std::string> feed_site_host(std::string_view address)
{
    std::string_view rest = address;
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos)
        rest.remove_prefix(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    rest = rest.substr(0, rest.find(':'));
    auto host = to_lower_full(trim_white_space(rest));
    std::string_view key = host;
    while (key.starts_with("www."))
        key.remove_prefix(4);
    if (key.find('.') == std::string_view::npos)
        return std::nullopt;
    return std::string(key);
}

std::vector<FeedCatalogEntry> feed_catalog_matches(std::string_view address)
{
    std::vector<FeedCatalogEntry> matches;
    auto key = feed_site_host(address);
    if (!key)
        return matches;
    for (auto const& row : FEED_CATALOG) {
        auto row_key = feed_site_host(row.url);
        if (row_key && (on_or_under(*key, *row_key) || on_or_under(*row_key, *key)))
            matches.push_back(row);
    }
    return matches;
}

} // namespace Quill
