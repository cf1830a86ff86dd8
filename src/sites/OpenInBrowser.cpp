/*
 * Checks a target by its kind and passes it to the opener supplied by the caller. Web addresses
 * are parsed and limited to two schemes, while paths must exist and are made canonical first.
 * Every refusal returns before the opener is called, and the opener's own errors come back under
 * one prefix.
 */
#include "sites/OpenInBrowser.h"

#include "common/Json.h"
#include "common/Unicode.h"
#include "common/Url.h"

#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>

namespace Quill {

namespace fs = std::filesystem;

Result<void> sites_open_url_in_browser(Platform::Opener& opener, std::string const& kind, std::string const& target)
{
    auto launched = [](Result<void> result) -> Result<void> {
        if (!result)
            return fail(fmt::format("启动失败：{}", result.error()));
        return {};
    };
    if (kind == "url") {
        auto url = Url::parse(target);
        if (!url)
            return fail(fmt::format("URL 无效：{}", error_excerpt(url.error())));
        if (url->scheme() != "http" && url->scheme() != "https")
            return fail(fmt::format("只允许 http/https，收到：{}", error_excerpt(url->scheme())));
        return launched(opener.open_url(url->serialize()));
    }
    if (kind != "file" && kind != "app")
        return fail(fmt::format("未知的快捷方式类型：{}", error_excerpt(kind)));
    // Trimming serves only this blank test; the path is looked up as given, so " /tmp" keeps its
    // leading space.
    if (trim_white_space(target).empty())
        return fail("路径为空");
    struct stat info { };
    if (::stat(target.c_str(), &info) != 0)
        return fail(fmt::format("路径不存在：{}", error_excerpt(target)));
    std::error_code error;
    // The error_code overload reports a failure, such as the path vanishing after the stat,
    // instead of throwing.
    auto canonical = fs::canonical(target, error);
    if (error)
        return fail(fmt::format("启动失败：{}", error.message()));
    if (kind == "app")
        return launched(opener.open_application(canonical));
    return launched(opener.open_path(canonical));
}

} // namespace Quill
