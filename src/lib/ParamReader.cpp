#include "lib/ParamReader.h"

#include <fmt/format.h>

namespace Quill::Detail {

std::string missing_key_text(std::string_view command, std::string_view key)
{
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key);
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_state_text(std::string_view command, std::string_view key)
{
    return fmt::format("state not managed for field `{}` on command `{}`; it must be registered at start-up", key, command);
}

std::string child_view_text(std::string_view command)
{
    return fmt::format("command `{}` needs a window's own web view; the calling web view is embedded in another window", command);
}

}
