#pragma once

#include "lib/Answer.h"

#include <string>

namespace Quill {

// Who made a call, as the desktop shell vouches for it.
struct Caller {
    std::string window_label { "main" };
    // The calling view shows our own interface and carried its token.
    bool is_local { true };
    // The calling view is a child embedded in another window.
    bool is_child_view { false };
};

// One call of a named command from the interface.
struct Invocation {
    std::string name;
    // One JSON object, parsed only where the command's parameters are taken.
    std::string arguments { "{}" };
    Caller caller;
    AnswerChannel answer;
};

}
