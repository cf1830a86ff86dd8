#include "lib/CallContext.h"

#include <fmt/format.h>

namespace Quill {

Result<void> CallContext::check_arguments()
{
    if (!m_arguments) {
        auto parsed = parse_json_strict(m_invocation.arguments);
        if (!parsed)
            return fail(fmt::format("invalid args for command `{}`: {}", command(), parsed.error()));
        if (!parsed->is_object())
            return fail(fmt::format("invalid args for command `{}`: the arguments are not a JSON object", command()));
        m_arguments = std::move(*parsed);
    }
    return {};
}

Result<Json const*> CallContext::argument(std::string_view key)
{
    TRY(check_arguments());
    auto found = m_arguments->find(key);
    if (found == m_arguments->end())
        return nullptr;
    return &*found;
}

} // namespace Quill
