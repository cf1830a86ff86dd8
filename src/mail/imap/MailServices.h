#pragma once

#include <array>
#include <string_view>

namespace Quill::Imap {

// Facts about outside mail services that the login explanations rely on.

// Google's consumer mail domains: the main one and the older alias.
inline constexpr std::array<std::string_view, 2> GMAIL_CONSUMER_DOMAINS { "gmail.com", "googlemail.com" };
// Where a Google account makes an app password.
inline constexpr std::string_view GOOGLE_APP_PASSWORD_PAGE = "https://myaccount.google.com/apppasswords";
// The complete address shown when a login name is not one.
inline constexpr std::string_view EXAMPLE_MAIL_ADDRESS = "zhangsan@example.com";

} // namespace Quill::Imap
