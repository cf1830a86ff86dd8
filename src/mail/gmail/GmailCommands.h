#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "lib/CommandRegistry.h"
#include "mail/gmail/GmailSignIn.h"

namespace Quill {

// The argument `req` of `gmail_authorize`: an object whose "id", "displayName", "email", "clientId" and
// "clientSecret" are strings and whose "mailbox" is a string, null or absent (other keys ignored), or an array of
// the six values in that order.
Result<Gmail::GmailAuthRequest> gmail_auth_request_from_json(Json const& value);

// `gmail_authorize` (the browser sign-in, in the blocking pool), `gmail_builtin_client` and `gmail_revoke`. Part of
// the mail commands.
void register_gmail_commands(CommandRegistry& registry, Gmail::SignInOptions options = {});

} // namespace Quill
