#pragma once

#include "common/Result.h"

#include <string>
#include <string_view>
#include <vector>

namespace Quill::Acl {

// A glob over window or web view labels: "*" matches any run of characters, "?" one character, "[abc]",
// "[a-z]" and "[!abc]" one character of (or not of) a class, "\" takes the next character literally. Every other
// character matches itself, byte for byte and case-sensitively. A pattern matches the whole label, never a part.
class GlobPattern {
public:
    static Result<GlobPattern> compile(std::string_view pattern);

    bool matches(std::string_view label) const;
    std::string const& text() const { return m_text; }

    bool operator==(GlobPattern const& other) const { return m_text == other.m_text; }

private:
    struct Token {
        enum class Kind {
            Literal,
            AnyOne,
            AnyRun,
            Class,
        };
        Kind kind { Kind::Literal };
        char literal { 0 };
        bool negated { false };
        std::vector<std::pair<unsigned char, unsigned char>> ranges;
    };

    static bool in_class(Token const& token, unsigned char c);

    std::string m_text;
    std::vector<Token> m_tokens;
};

} // namespace Quill::Acl
