/*
 * Wraps a task's failure text in a coded mail error for the interface, passing on unchanged one
 * that already starts with UI_ERROR_MARK.
 */
#include "mail/TaskFailure.h"

#include "common/Error.h"

namespace Quill {

std::string task_failure_error(std::string_view code_suffix, std::string_view fixed_text, std::string failure)
{
    // front() needs a non-empty string; an empty failure is wrapped like any other.
    if (!failure.empty() && failure.front() == UI_ERROR_MARK)
        return failure;
    std::string code = "mail.";
    code += code_suffix;
    std::string text(fixed_text);
    text += "：";
    text += failure;
    return ui_error_string(code, { failure }, std::move(text));
}

} // namespace Quill
