#pragma once

#include "common/Result.h"
#include "lib/Dispatcher.h"
#include "lib/Runtime.h"
#include "storage/Database.h"
#include "storage/MailState.h"

#include <string>
#include <string_view>
#include <type_traits>

namespace Quill {

// The common shape of a database command: take the active database handle, run the work on a fresh connection in
// the blocking pool, and answer the work's result or its error's display text. When the blocking work itself ends
// abnormally the answer is `abnormal_prefix` followed by the runtime's text.
template<typename Work>
auto run_db_work(DbHandleRef handle, std::string_view abnormal_prefix, Work work, int flags = OPEN_READ_WRITE, bool guarded = true)
    -> Result<typename std::invoke_result_t<Work, Connection&>::value_type>
{
    using Value = typename std::invoke_result_t<Work, Connection&>::value_type;
    auto outcome = Runtime::shared().block_on([handle = std::move(handle), work = std::move(work), flags, guarded]() -> DbResult<Value> {
        auto connection = TRY(open_db(*handle, flags, guarded));
        return work(connection);
    });
    if (!outcome)
        return fail(std::string(abnormal_prefix) + outcome.error());
    if (!*outcome)
        return fail(outcome->error().to_string());
    if constexpr (std::is_void_v<Value>)
        return {};
    else
        return std::move(**outcome);
}

template<typename Work>
auto run_db_work(State<MailState> const& state, std::string_view abnormal_prefix, Work work, int flags = OPEN_READ_WRITE, bool guarded = true)
    -> Result<typename std::invoke_result_t<Work, Connection&>::value_type>
{
    auto handle = TRY(app_db_handle(*state));
    return run_db_work(std::move(handle), abnormal_prefix, std::move(work), flags, guarded);
}

}
