/*
 * Guards account data: the database gate demands a signed-in scope first and fails before asking
 * for the handle.
 */
#include "commands_decl/Gates.h"

#include "data_scope/DataScope.h"

namespace Quill {

Result<std::string> require_signed_in_scope()
{
    if (auto id = scoped_account_id())
        return *id;
    return fail(NOT_SIGNED_IN);
}

Result<DbHandleRef> require_signed_in_db(MailState const& state)
{
    TRY(require_signed_in_scope());
    return app_db_handle(state);
}
}
