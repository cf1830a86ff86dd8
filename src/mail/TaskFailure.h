#pragma once

#include "common/Error.h"
#include "lib/Runtime.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Quill {

// The answer of a mail command whose blocking task did not complete (it panicked or was cancelled). A failure text
// that already carries a code passes on unchanged; any other becomes "mail.<code_suffix>" with the text as its one
// parameter, read as "<fixed_text>：<failure>".
std::string task_failure_error(std::string_view code_suffix, std::string_view fixed_text, std::string failure);

// Runs a mail command's network and database work in the blocking pool when called from a command task (elsewhere
// where it is); a task that does not complete answers `on_abort` of the runtime's text.
template<typename Work, typename OnAbort>
auto run_blocking(Work work, OnAbort on_abort) -> std::invoke_result_t<Work&>
{
    return Runtime::block_on_if_task(std::move(work), std::move(on_abort));
}

// run_blocking answering task_failure_error with the suffix and text given.
template<typename Work>
auto in_blocking_pool(std::string_view code_suffix, std::string_view fixed_text, Work work)
    -> std::invoke_result_t<Work&>
{
    return run_blocking(std::move(work), [&](std::string failure) {
        return Error::message(task_failure_error(code_suffix, fixed_text, std::move(failure)));
    });
}

} // namespace Quill
