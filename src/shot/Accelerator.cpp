#include "shot/Shot.h"

#include <array>
#include <fmt/format.h>
#include <utility>

namespace Quill {

namespace {

std::string upper_ascii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::optional<std::uint32_t> modifier_of(std::string const& name)
{
    if (name == "SHIFT")
        return Platform::SHORTCUT_SHIFT;
    if (name == "ALT" || name == "OPTION")
        return Platform::SHORTCUT_ALT;
    if (name == "CTRL" || name == "CONTROL" || name == "CMDORCTRL" || name == "CMDORCONTROL" || name == "COMMANDORCTRL"
        || name == "COMMANDORCONTROL")
        return Platform::SHORTCUT_CONTROL;
    if (name == "CMD" || name == "COMMAND" || name == "SUPER")
        return Platform::SHORTCUT_SUPER;
    return std::nullopt;
}

constexpr std::array<std::pair<char const*, char const*>, 52> NAMED_KEYS { {
    { "ESCAPE", "Escape" },
    { "ESC", "Escape" },
    { "SPACE", "space" },
    { "ENTER", "Return" },
    { "RETURN", "Return" },
    { "TAB", "Tab" },
    { "BACKSPACE", "BackSpace" },
    { "DELETE", "Delete" },
    { "DEL", "Delete" },
    { "INSERT", "Insert" },
    { "HOME", "Home" },
    { "END", "End" },
    { "PAGEUP", "Page_Up" },
    { "PAGEDOWN", "Page_Down" },
    { "UP", "Up" },
    { "DOWN", "Down" },
    { "LEFT", "Left" },
    { "RIGHT", "Right" },
    { "ARROWUP", "Up" },
    { "ARROWDOWN", "Down" },
    { "ARROWLEFT", "Left" },
    { "ARROWRIGHT", "Right" },
    { "PRINTSCREEN", "Print" },
    { "PLUS", "plus" },
    { "MINUS", "minus" },
    { "-", "minus" },
    { "=", "equal" },
    { ",", "comma" },
    { ".", "period" },
    { "/", "slash" },
    { ";", "semicolon" },
    { "'", "apostrophe" },
    { "[", "bracketleft" },
    { "]", "bracketright" },
    { "\\", "backslash" },
    { "`", "grave" },
    { "NUMADD", "KP_Add" },
    { "NUMSUB", "KP_Subtract" },
    { "NUMSUBTRACT", "KP_Subtract" },
    { "NUMMULT", "KP_Multiply" },
    { "NUMMULTIPLY", "KP_Multiply" },
    { "NUMDIV", "KP_Divide" },
    { "NUMDIVIDE", "KP_Divide" },
    { "NUMDEC", "KP_Decimal" },
    { "NUMDECIMAL", "KP_Decimal" },
    { "NUMENTER", "KP_Enter" },
    { "CAPSLOCK", "Caps_Lock" },
    { "NUMLOCK", "Num_Lock" },
    { "SCROLLLOCK", "Scroll_Lock" },
    { "PAUSE", "Pause" },
    { "MEDIAPLAYPAUSE", "XF86AudioPlay" },
    { "VOLUMEMUTE", "XF86AudioMute" },
} };

std::optional<std::string> key_of(std::string const& name)
{
    if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= '0' && name[0] <= '9')))
        return name;
    if (name.size() >= 2 && name[0] == 'F') {
        auto digits = name.substr(1);
        if (digits.size() <= 2 && digits.find_first_not_of("0123456789") == std::string::npos && digits[0] != '0') {
            int number = std::stoi(digits);
            if (number >= 1 && number <= 24)
                return "F" + digits;
        }
    }
    if (name.size() == 4 && name.starts_with("NUM") && name[3] >= '0' && name[3] <= '9')
        return std::string("KP_") + name[3];
    for (auto const& [spelling, key] : NAMED_KEYS) {
        if (name == spelling)
            return std::string(key);
    }
    return std::nullopt;
}

} // namespace

Result<Platform::Shortcut> parse_accelerator(std::string_view text)
{
    if (text.empty())
        return fail("the shortcut is empty");
    Platform::Shortcut shortcut;
    std::optional<std::string> key;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('+', start);
        auto token = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (token.empty())
            return fail("an empty part between the \"+\" signs");
        auto name = upper_ascii(token);
        if (key)
            return fail(fmt::format("\"{}\" comes after the key; there is one key, last", token));
        if (auto modifier = modifier_of(name)) {
            if (shortcut.modifiers & *modifier)
                return fail(fmt::format("the modifier \"{}\" is repeated", token));
            shortcut.modifiers |= *modifier;
        } else if (auto found = key_of(name)) {
            key = *found;
        } else {
            return fail(fmt::format("unknown key \"{}\"", token));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (!key)
        return fail("no key after the modifiers");
    shortcut.key = *key;
    return shortcut;
}

Platform::Shortcut escape_shortcut()
{
    return Platform::Shortcut { 0, "Escape" };
}

} // namespace Quill
