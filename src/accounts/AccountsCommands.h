#pragma once

#include "lib/Dispatcher.h"

namespace Quill {

// accounts_session_load, accounts_session_save, accounts_session_clear, accounts_request.
void register_accounts_commands(CommandRegistry& registry);

} // namespace Quill
