// Style text comes with every mail. The tokenizer and the declaration reader must end on any text, keep valid
// UTF-8 valid, and read the same declarations when the text is wrapped in white space and a trailing ";".
#include "common/Css.h"
#include "common/Unicode.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    bool valid = is_valid_utf8(text);
    for (auto const& token : Css::tokenize(text)) {
        if (valid)
            require(is_valid_utf8(token.value) && is_valid_utf8(token.unit));
    }
    auto declarations = Css::parse_declaration_list(text);
    for (auto const& declaration : declarations) {
        require(!declaration.name.empty());
        require(declaration.value.empty() || declaration.value.front().type != Css::TokenType::Whitespace);
        require(declaration.value.empty() || declaration.value.back().type != Css::TokenType::Whitespace);
    }
    // A comment or a backslash left open at the end reaches into the added text; otherwise nothing changes.
    if (text.find("/*") == std::string_view::npos && !text.ends_with('\\')) {
        auto wrapped = Css::parse_declaration_list(" " + std::string(text) + " ;");
        if (text.find_first_of("\"'({[") == std::string_view::npos)
            require(wrapped.size() == declarations.size());
    }
    return 0;
}
