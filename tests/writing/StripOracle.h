#pragma once

// The inline-mark cleaning written the slow, literal way: after every replacement the search starts again at the
// beginning of the text. The real one reads each text once; both must always agree.

#include "common/Unicode.h"

#include <string>
#include <string_view>

namespace Quill::Testing {

inline std::string strip_inline_marks_by_restarting(std::string_view input)
{
    std::string text(input);
    while (true) {
        auto start = text.find("![");
        if (start == std::string::npos)
            break;
        auto middle = text.find("](", start);
        if (middle == std::string::npos)
            break;
        auto close = text.find(')', middle + 2);
        if (close == std::string::npos)
            break;
        auto alt = trim_white_space(std::string_view(text).substr(start + 2, middle - start - 2));
        std::string replacement = alt.empty() ? std::string("[图片]") : "[图片：" + std::string(alt) + "]";
        text.replace(start, close + 1 - start, replacement);
    }
    while (true) {
        auto start = text.find('[');
        if (start == std::string::npos)
            break;
        auto middle = text.find("](", start);
        if (middle == std::string::npos)
            break;
        auto close = text.find(')', middle + 2);
        if (close == std::string::npos)
            break;
        auto label = std::string(trim_white_space(std::string_view(text).substr(start + 1, middle - start - 1)));
        text.replace(start, close + 1 - start, label);
    }
    for (std::string_view mark : { "**", "__", "~~", "`", "*", "_" }) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.erase(at, mark.size());
    }
    return std::string(trim_white_space(text));
}

} // namespace Quill::Testing
