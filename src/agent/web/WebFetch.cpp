#include "agent/web/WebFetch.h"

#include "agent/Run.h"
#include "agent/Tools.h"
#include "agent/web/GuardedPage.h"
#include "agent/web/PageText.h"
#include "agent/web/WebSearch.h"
#include "common/Unicode.h"

#include <fmt/format.h>

namespace Quill {

namespace {

constexpr unsigned MAX_PAGE_JUMPS = 2;

std::string failure_text(PageFailure const& failure, bool jump_target)
{
    switch (failure.kind) {
    case PageFailureKind::NotHttp:
        if (failure.on_redirect)
            return fmt::format("抓取失败：重定向到了不支持的地址：{}", failure.detail);
        if (jump_target)
            return fmt::format("跳转到了一个不支持的地址：{}", failure.detail);
        return "地址必须以 http:// 或 https:// 开头。";
    case PageFailureKind::NoHost:
        return failure.on_redirect ? std::string("抓取失败：重定向地址里没有主机名")
                                   : std::string("地址里没有主机名。");
    case PageFailureKind::Private:
        return std::string(WEB_PRIVATE_TEXT);
    case PageFailureKind::ClientBuild:
        return fmt::format("初始化 HTTP 客户端失败：{}", failure.detail);
    case PageFailureKind::TooManyRedirects:
        return "抓取失败：重定向次数过多";
    case PageFailureKind::Request:
        break;
    }
    return fmt::format("抓取失败：{}", failure.detail);
}

} // namespace

namespace {

// The address without "http://" or "https://" in front and without trailing "/"; none for any other scheme.
std::optional<std::string_view> bare_address(std::string_view url)
{
    auto lower = ascii_lower(url.substr(0, 8));
    if (lower.starts_with("https://"))
        url.remove_prefix(8);
    else if (lower.starts_with("http://"))
        url.remove_prefix(7);
    else
        return std::nullopt;
    while (url.ends_with('/'))
        url.remove_suffix(1);
    return url;
}

} // namespace

bool web_fetch_needs_confirm(std::string_view arguments, TurnGivenTexts const& given)
{
    auto url = arg_str(arguments, "url");
    if (!url)
        return false;
    auto address = bare_address(*url);
    if (!address || address->empty())
        return false;
    for (auto const& text : given.written) {
        if (text.find(*address) != std::string::npos)
            return false;
    }
    for (auto const& answer : given.searched) {
        for (auto const& returned : search_answer_addresses(answer)) {
            if (bare_address(returned) == address)
                return false;
        }
    }
    return true;
}

ToolOutcome run_web_fetch(DbHandle const& handle, std::string_view url)
{
    if (!agent_web_enabled(handle))
        return { std::string(WEB_SWITCH_OFF_TEXT), false };

    PageFetchOptions options {
        .user_agent = std::string(WEB_FETCH_USER_AGENT),
        .body_limit = WEB_PAGE_READ_LIMIT,
        .declared_length_limit = WEB_FETCH_DECLARED_LIMIT,
    };
    std::string address(trim_white_space(url));
    unsigned jumps = 0;
    while (true) {
        auto fetched = guarded_page_get(address, options);
        if (!fetched)
            return { failure_text(fetched.error(), jumps > 0), false };
        if (fetched->status < 200 || fetched->status > 299)
            return { fmt::format("这个地址返回了 HTTP {}。", fetched->status), false };
        if (fetched->declared_too_large)
            return { "这个页面太大了（超过 4 MB），没有抓取。", false };
        auto text = page_body_text(std::move(*fetched));
        if (!text)
            return { fmt::format("读取响应失败：{}", text.error()), false };
        if (auto target = find_page_redirect(*text)) {
            if (jumps == MAX_PAGE_JUMPS)
                return { fmt::format("连续跳转三次还没落到正文（最后一跳指向 {}），可能是个跳转环。", *target), false };
            ++jumps;
            address = std::move(*target);
            continue;
        }
        auto body = page_html_to_text(*text);
        if (trim_white_space(body).empty())
            return { "这一页没有可读的正文（可能是纯图片或纯脚本页面）。", false };
        auto count = scalar_count(body);
        if (count <= WEB_FETCH_TEXT_LIMIT)
            return { std::move(body), true };
        auto kept = body.substr(0, byte_offset_of_scalar(body, WEB_FETCH_TEXT_LIMIT));
        return { fmt::format("{}\n\n（这一页共 {} 字符，只带了前 {} 个。）", kept, count, WEB_FETCH_TEXT_LIMIT), true };
    }
}

} // namespace Quill
