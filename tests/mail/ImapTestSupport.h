#pragma once

#include "common/Error.h"

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Testing {

// As the application does at start-up: a closed peer fails a write instead of ending the process.
inline int const ignore_sigpipe = (std::signal(SIGPIPE, SIG_IGN), 0);

// A UI error string taken apart: code, parameters and text.
struct UiError {
    std::string code;
    std::vector<std::string> params;
    std::string text;
};

inline UiError split_ui_error(std::string_view value)
{
    UiError result;
    if (value.size() < 2 || value.front() != UI_ERROR_MARK) {
        result.text = std::string(value);
        return result;
    }
    auto close = value.find(UI_ERROR_MARK, 1);
    auto head = value.substr(1, close - 1);
    result.text = std::string(value.substr(close + 1));
    auto bar = head.find('|');
    result.code = std::string(head.substr(0, bar));
    while (bar != std::string_view::npos) {
        head.remove_prefix(bar + 1);
        bar = head.find('|');
        result.params.emplace_back(head.substr(0, bar));
    }
    return result;
}

} // namespace Quill::Testing
