// Channel addresses and navigation targets come from any page. Whatever the text: a channel request comes only from
// a channel address, a download-looking address is an http(s) one handed on in the parser's form, and the log text
// of an address never keeps its query, fragment or password.
#include "common/Url.h"
#include "embed/Channel.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace Quill;
using namespace Quill::Embed;

void check(std::string_view text)
{
    auto channel = is_download_channel(text);
    auto request = parse_download_channel(text);
    if (request && !channel)
        __builtin_trap();
    (void)parse_download_channel_query(text);

    for (std::optional<std::string_view> host :
        { std::optional<std::string_view> {}, std::optional<std::string_view> { "example.test" } }) {
        auto download = embed_looks_like_download(text, host);
        if (!download)
            continue;
        auto const* form = std::get_if<IncomingRequest::Url>(&download->form);
        if (!form || !form->name.empty())
            __builtin_trap();
        auto parsed = Url::parse(form->url);
        if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->serialize() != form->url)
            __builtin_trap();
    }

    auto logged = navigation_log_text(text);
    if (auto parsed = Url::parse(text)) {
        if (logged.find('#') != std::string::npos || logged.find('?') != std::string::npos)
            __builtin_trap();
        // The authority is the host alone: a user name or password never reaches the log.
        auto head = parsed->scheme() + (parsed->has_host() ? "://" + parsed->host() : ":");
        if (!logged.starts_with(head))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    check(std::string_view(reinterpret_cast<char const*>(data), size));
    return 0;
}
