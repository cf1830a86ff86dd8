/*
 * Splits an absolute URL into its parts and joins them again. parse_url checks the characters and
 * the scheme itself; a web scheme then goes through the shared Quill::Url parser, while any other
 * scheme is only cut at "#" and "?". A missing query or fragment and an empty one are both stored
 * as an empty string, so to_string drops a bare "?" or "#".
 */
#include "acl/Url.h"

#include "common/Url.h"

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

bool is_web_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

} // namespace

Result<Url> parse_url(std::string_view text)
{
    for (char c : text) {
        // Where char is signed, bytes of UTF-8 text from 0x80 up are negative and would count as
        // control characters without this cast.
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return fail(fmt::format("invalid URL `{}`: white space or a control character", text));
    }
    auto colon = text.find(':');
    // text[0] is read only once a colon has been found, so empty text does not reach it.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
        return fail(fmt::format("invalid URL `{}`: no scheme", text));
    Url url;
    for (char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return fail(fmt::format("invalid URL `{}`: no scheme", text));
        url.scheme.push_back(lower(c));
    }
    auto rest = text.substr(colon + 1);
    // The fragment is cut before the query because a "?" after "#" belongs to the fragment:
    // "x:a?b#c?d" gives path "a", query "b" and fragment "c?d".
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
    if (!is_web_scheme(url.scheme)) {
        url.path = std::string(rest);
        return url;
    }
    // The checks of this configuration's stricter form; the rest is then read as browsers read it.
    if (!rest.starts_with("//"))
        return fail(fmt::format("invalid URL `{}`: `{}` needs `//` and a host", text, url.scheme));
    if (rest.substr(2, rest.find('/', 2) - 2).find('@') != std::string_view::npos)
        return fail(fmt::format("invalid URL `{}`: user information is not accepted", text));
    // Parses the whole text again, not rest, and its query and fragment replace the ones cut out
    // above.
    auto parsed = Quill::Url::parse(text);
    if (!parsed)
        return fail(fmt::format("invalid URL `{}`: {}", text, parsed.error()));
    url.host = parsed->host();
    url.port = parsed->port();
    url.path = parsed->path();
    url.query = parsed->query().value_or("");
    url.fragment = parsed->fragment().value_or("");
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
