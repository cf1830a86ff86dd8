/*
 * Fetches a web address one hop at a time and passes only the final response to the caller's sink.
 * Each pass of the loop checks the scheme and the host, builds clients for that hop, pins the
 * request to the addresses the host check returned, and sends it. The wrapped sink notices a
 * redirect at its head, and the Location then becomes the next pass's address, so it meets the
 * same checks.
 */
#include "net/GuardedGet.h"

#include "net/HttpClientPair.h"

namespace Quill::Net {

namespace {

// A 3xx without a Location, such as a plain 304, counts as a final response and reaches the sink.
bool is_redirect_with_location(HttpResponse const& head)
{
    return head.status >= 300 && head.status <= 399 && head.header("Location").has_value();
}

} // namespace

std::expected<HttpResponse, GuardedGetFailure> guarded_streamed_get(
    Url url, GuardedGetOptions const& options, HttpBodySink const& sink)
{
    using Kind = GuardedGetFailure::Kind;
    Url current = std::move(url);
    for (unsigned hop = 0;; ++hop) {
        bool on_redirect = hop > 0;
        if (current.scheme() != "http" && current.scheme() != "https")
            return std::unexpected(GuardedGetFailure { Kind::NotWeb, {}, {}, current.host(), {}, on_redirect });
        auto verdict = check_public_host(current);
        if (!verdict)
            return std::unexpected(
                GuardedGetFailure { Kind::Refused, verdict.error(), {}, current.host(), {}, on_redirect });
        auto config = options.config;
        // Each redirect is judged before it is followed.
        config.max_redirects = 0;
        auto pair = build_http_clients(config);
        if (!pair)
            return std::unexpected(
                GuardedGetFailure { Kind::ClientBuild, {}, pair.error(), current.host(), {}, on_redirect });

        HttpRequest request(options.body_limit);
        request.url = current.serialize(true);
        if (options.prepare)
            options.prepare(request);
        // Set after prepare has run, so the callback cannot replace the pin.
        request.pinned = std::move(verdict->pinned);
        bool redirected = false;
        HttpBodySink hop_sink {
            .on_head =
                [&](HttpResponse const& head, std::optional<std::uint64_t> announced) {
                    if (is_redirect_with_location(head)) {
                        redirected = true;
                        // Stopping here makes the client return the response rather than an error,
                        // so its Location can still be read below.
                        return false;
                    }
                    return sink.on_head ? sink.on_head(head, announced) : true;
                },
            .on_chunk = [&](std::string_view chunk) { return sink.on_chunk ? sink.on_chunk(chunk) : true; },
        };
        auto response = send_streamed_with_proxy_fallback(*pair, request, hop_sink);
        if (!response)
            return std::unexpected(
                GuardedGetFailure { Kind::Request, {}, response.error(), current.host(), {}, on_redirect });
        if (!redirected)
            return std::move(*response);
        // With a limit of 10, hops 0 to 10 are sent, and a redirect answered to hop 10 fails; with
        // 0 the first redirect does.
        if (hop == options.max_redirects)
            return std::unexpected(
                GuardedGetFailure { Kind::TooManyRedirects, {}, {}, current.host(), {}, on_redirect });
        // Resolving against the current address lets Location be relative; the header is present
        // because redirected is set only when it is.
        auto next = current.resolve(*response->header("Location"));
        if (!next)
            return std::unexpected(
                GuardedGetFailure { Kind::BadRedirect, {}, {}, current.host(), next.error(), on_redirect });
        current = std::move(*next);
    }
}

} // namespace Quill::Net
