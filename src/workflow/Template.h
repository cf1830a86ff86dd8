#pragma once

#include "common/Error.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace Quill {

// Variables of one step, by name in byte order (the order only shows in the missing-variable message).
using TemplateVariables = std::map<std::string, std::string, std::less<>>;

// The longest rendered text, in characters.
inline constexpr std::size_t TEMPLATE_RESULT_LIMIT = 200'000;

// Replaces every `{{name}}` placeholder with its variable; a backslash right before "{{" makes the braces literal.
// Inserted values are not scanned again. Every failure is a refused-input error, so the run engine never retries
// it; nothing partial is returned.
ErrorOr<std::string> render_template(std::string_view template_text, TemplateVariables const& variables);

} // namespace Quill
