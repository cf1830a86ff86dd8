#include "acl/Url.h"

#include <fmt/format.h>

namespace Quill::Acl {

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    return std::nullopt;
}

} // namespace

Result<Url> parse_url(std::string_view text)
{
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return fail(fmt::format("invalid URL `{}`: white space or a control character", text));
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
        return fail(fmt::format("invalid URL `{}`: no scheme", text));
    Url url;
    for (char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return fail(fmt::format("invalid URL `{}`: no scheme", text));
        url.scheme.push_back(lower(c));
    }
    auto rest = text.substr(colon + 1);
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    auto port_default = default_port(url.scheme);
    if (!port_default) {
        url.path = std::string(rest);
        return url;
    }
    if (!rest.starts_with("//"))
        return fail(fmt::format("invalid URL `{}`: `{}` needs `//` and a host", text, url.scheme));
    rest.remove_prefix(2);
    auto authority_end = rest.find('/');
    auto authority = rest.substr(0, authority_end);
    url.path = authority_end == std::string_view::npos ? std::string("/") : std::string(rest.substr(authority_end));
    if (authority.find('@') != std::string_view::npos)
        return fail(fmt::format("invalid URL `{}`: user information is not accepted", text));
    std::string_view host = authority;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return fail(fmt::format("invalid URL `{}`: an IPv6 host is not closed", text));
        host = authority.substr(0, close + 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority[0] != ':')
            return fail(fmt::format("invalid URL `{}`: unexpected text after the host", text));
    } else {
        auto port_colon = authority.find(':');
        host = authority.substr(0, port_colon);
        authority = port_colon == std::string_view::npos ? std::string_view() : authority.substr(port_colon);
    }
    if (host.empty())
        return fail(fmt::format("invalid URL `{}`: the host is empty", text));
    for (char c : host)
        url.host.push_back(lower(c));
    if (!authority.empty()) {
        auto digits = authority.substr(1);
        if (digits.size() > 5)
            return fail(fmt::format("invalid URL `{}`: the port is out of range", text));
        std::uint32_t port = 0;
        for (char c : digits) {
            if (!is_digit(c))
                return fail(fmt::format("invalid URL `{}`: the port is not a number", text));
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (port > 65535)
            return fail(fmt::format("invalid URL `{}`: the port is out of range", text));
        if (!digits.empty() && port != *port_default)
            url.port = static_cast<std::uint16_t>(port);
    }
    return url;
}

std::string Url::to_string() const
{
    std::string text = scheme + ":";
    if (has_authority()) {
        text += "//" + host;
        if (port)
            text += fmt::format(":{}", *port);
    }
    text += path;
    if (!query.empty())
        text += "?" + query;
    if (!fragment.empty())
        text += "#" + fragment;
    return text;
}

} // namespace Quill::Acl
