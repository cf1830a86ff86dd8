#pragma once

#include "common/Result.h"

#include <string>
#include <string_view>

namespace Quill::Platform {

// Our interface is served on its own scheme, only in interface web views: outside content never sees it.
inline constexpr std::string_view INTERFACE_SCHEME = "quill";
inline constexpr std::string_view INTERFACE_ORIGIN = "quill://localhost";
// The name of the page-side message channel of interface views.
inline constexpr char const* BRIDGE_CHANNEL = "quill";

// "index.html" or "/index.html" -> "quill://localhost/index.html".
std::string interface_url(std::string_view app_path);
// Whether a URL is on our interface origin (exactly, case-sensitive).
bool is_interface_url(std::string_view url);
// Whether a window address names an outside page (http or https) rather than an application path.
bool is_outside_address(std::string_view url);

// The content policy every interface file is served with: code, styles and connections from our scheme only (no
// inline script, no eval), frames of our scheme or about:, no plugins, and no insecure subresource at all. Should
// a page ever pull in outside text, it still cannot run code that reaches the bridge.
inline constexpr char const* INTERFACE_CONTENT_POLICY
    = "default-src 'none'; script-src 'self' quill://localhost; style-src 'self' quill://localhost; "
      "img-src 'self' quill://localhost data: blob:; font-src 'self' quill://localhost data:; "
      "media-src 'self' quill://localhost blob:; connect-src 'self' quill://localhost; "
      "frame-src 'self' quill://localhost about:; child-src 'self' quill://localhost about:; "
      "worker-src 'self' quill://localhost; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'self'; block-all-mixed-content";

// A fresh secret for one view: 32 hexadecimal digits from the system's random source.
std::string new_view_token();

// The refusal every call gets that does not come from one of our interface pages with its token.
inline constexpr std::string_view BRIDGE_REFUSED
    = "command refused: the calling page is not this application's interface";

// Accepts a call only when the view shows our interface and the call carries that view's token.
Result<void> check_bridge_call(
    std::string_view view_url, std::string_view view_token, std::string_view presented_token);

// The script injected into the top frame of interface pages. `window.__QUILL__` answers only the top document's
// own scripts while they run (a page keeps it: `const bridge = window.__QUILL__;`), with `invoke(name, args)` (a
// promise of the answer, rejected with the error string) and `listen(event, handler)` (returns the function that
// stops listening) and `label`, the label of the page's window (pages shown in several windows tell them apart by
// it). `window.__QUILL_DELIVER__(token, event, payload)` is how the shell hands over an event (the payload as JSON
// text); without the view's token it does nothing.
std::string bridge_script(std::string_view token, std::string_view label = {});

// An answer as it travels back to the page: "1" and the JSON text, or "0" and the error string.
std::string encode_bridge_answer(bool ok, std::string_view body);

} // namespace Quill::Platform
