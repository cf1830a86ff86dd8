/*
 * Turns typed addresses and site ids into the forms windows use: a normalised URL, a window label
 * and a data store id. The address checks run from blank text through parsing and scheme to host,
 * and the first failure is returned as a coded UI error. The label and the store id depend on
 * their argument alone.
 */
#include "sites/SiteAddress.h"

#include "common/Error.h"
#include "common/Unicode.h"
#include "common/Url.h"

#include <fmt/format.h>

namespace Quill {

namespace {

std::string bad_url(std::string const& description)
{
    return ui_error_string("sites.badUrl", { description }, fmt::format("网址无效：{}", description));
}

} // namespace

Result<std::string> sites_validate_url(std::string_view text)
{
    auto trimmed = trim_white_space(text);
    if (trimmed.empty())
        return fail(ui_error_string("sites.emptyUrl", {}, "网址不能为空"));
    // Without the prefix, "localhost:3000" would parse with "localhost" as its scheme and be
    // refused below.
    auto candidate
        = trimmed.find("://") == std::string_view::npos ? fmt::format("https://{}", trimmed) : std::string(trimmed);
    auto url = Url::parse(candidate);
    if (!url)
        return fail(bad_url(url.error()));
    if (url->scheme() != "http" && url->scheme() != "https")
        return fail(ui_error_string(
            "sites.scheme", { url->scheme() }, fmt::format("只允许 http/https，收到：{}", url->scheme())));
    if (!url->has_host() || url->host().empty())
        return fail(ui_error_string("sites.noHost", {}, "网址缺少主机名"));
    return url->serialize();
}

Result<Url> sites_checked_url(std::string_view text)
{
    auto normalised = TRY(sites_validate_url(text));
    auto url = Url::parse(normalised);
    if (!url)
        return fail(bad_url(url.error()));
    return std::move(*url);
}

std::string site_window_label(std::string_view id)
{
    std::string label = "site-";
    for (char c : id) {
        // Bytes of multi-byte characters are never ASCII, so such a character is dropped whole.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            label += c;
    }
    // Five is the length of "site-", so no character of the id was kept.
    if (label.size() == 5)
        label += "unnamed";
    return label;
}

std::string site_slot_store(std::uint8_t slot)
{
    // Slot 9 gives "0a" and slot 254 gives "ff", the last that fits two digits.
    auto byte = fmt::format("{:02x}", static_cast<unsigned>(slot) + 1);
    std::string id;
    for (int index = 0; index < 16; ++index) {
        // Hyphens before bytes 4, 6, 8 and 10 make the 8-4-4-4-12 digit groups of a UUID.
        if (index == 4 || index == 6 || index == 8 || index == 10)
            id += '-';
        id += byte;
    }
    return id;
}

} // namespace Quill
