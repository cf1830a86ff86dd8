#include "workflow/Template.h"

#include "common/Text.h"
#include "common/Unicode.h"

#include <fmt/format.h>

namespace Quill {

namespace {

bool is_valid_variable_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '.' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

// Builds the output while counting characters. Once the limit is passed it drops what it holds and keeps nothing
// more, so a large value inserted many times cannot grow memory without bound. The caller still scans the rest of
// the template, so a bad placeholder further on is reported exactly as if the whole text had been built.
class LimitedOutput {
public:
    void append(std::string_view piece)
    {
        if (m_over_limit)
            return;
        std::size_t const room = TEMPLATE_RESULT_LIMIT - m_characters;
        std::size_t characters = 0;
        for (unsigned char byte : piece) {
            // Same counting as scalar_count(), stopped as soon as the piece cannot fit.
            if ((byte & 0xC0) != 0x80 && ++characters > room) {
                m_over_limit = true;
                m_text.clear();
                m_text.shrink_to_fit();
                return;
            }
        }
        m_characters += characters;
        m_text.append(piece);
    }

    bool over_limit() const { return m_over_limit; }
    std::string take() { return std::move(m_text); }

private:
    std::string m_text;
    std::size_t m_characters { 0 };
    bool m_over_limit { false };
};

std::string variable_names(TemplateVariables const& variables)
{
    if (variables.empty())
        return "（当前没有任何变量）";
    std::string names;
    for (auto const& [name, value] : variables) {
        if (!names.empty())
            names += "、";
        names += name;
    }
    return names;
}

} // namespace

ErrorOr<std::string> render_template(std::string_view template_text, TemplateVariables const& variables)
{
    LimitedOutput output;
    std::size_t position = 0;
    while (true) {
        auto const open = template_text.find("{{", position);
        if (open == std::string_view::npos) {
            output.append(template_text.substr(position));
            break;
        }
        if (open > position && template_text[open - 1] == '\\') {
            output.append(template_text.substr(position, open - 1 - position));
            output.append("{{");
            position = open + 2;
            continue;
        }
        output.append(template_text.substr(position, open - position));
        auto const close = template_text.find("}}", open + 2);
        if (close == std::string_view::npos)
            return std::unexpected(Error::invalid(
                fmt::format("模板里有一个 `{{{{` 没有闭合：……{}", first_scalars(template_text.substr(open + 2), 30))));
        auto const name = trim_white_space(template_text.substr(open + 2, close - open - 2));
        if (!is_valid_variable_name(name))
            return std::unexpected(Error::invalid(
                fmt::format("模板里的变量名不合法：`{}`。变量名只能用字母、数字、`_`、`.`、`-`。", name)));
        auto const found = variables.find(name);
        if (found == variables.end())
            return std::unexpected(Error::invalid(fmt::format(
                "模板用到了变量 `{}`，但这一步拿不到它。可用的变量：{}。", name, variable_names(variables))));
        output.append(found->second);
        position = close + 2;
    }
    if (output.over_limit())
        return std::unexpected(Error::invalid(
            fmt::format("模板渲染结果超过 {} 个字符，已中止。请缩短模板或减少上一步的输出。", TEMPLATE_RESULT_LIMIT)));
    return output.take();
}

} // namespace Quill
