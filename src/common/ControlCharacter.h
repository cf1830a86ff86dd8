#pragma once

namespace Quill {

// The C0 controls, DEL and the C1 controls (U+0000–U+001F, U+007F–U+009F).
inline bool is_control_character(char32_t code_point)
{
    return code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
}

} // namespace Quill
