/*
 * Compiles a glob pattern into a list of tokens and matches whole labels against that list. Syntax
 * errors are all reported while compiling, so matching only answers true or false. A token
 * consumes one byte of the label, except the star token, which may consume none or many.
 * Comparisons use unsigned bytes, so ranges order bytes above 127 after ASCII.
 */
#include "acl/Glob.h"

#include <fmt/format.h>

namespace Quill::Acl {

Result<GlobPattern> GlobPattern::compile(std::string_view pattern)
{
    GlobPattern compiled;
    compiled.m_text = std::string(pattern);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        Token token;
        if (c == '*') {
            // Consecutive stars mean the same as one; folding them keeps matching linear in practice.
            if (!compiled.m_tokens.empty() && compiled.m_tokens.back().kind == Token::Kind::AnyRun)
                continue;
            token.kind = Token::Kind::AnyRun;
        } else if (c == '?') {
            token.kind = Token::Kind::AnyOne;
        } else if (c == '\\') {
            if (i + 1 == pattern.size())
                return fail(fmt::format("invalid glob pattern `{}`: it ends with an escape", pattern));
            // Stepping i here keeps the escaped character from being read as syntax: `\*` becomes
            // one literal star, since the token's kind stays Literal.
            token.literal = pattern[++i];
        } else if (c == '[') {
            token.kind = Token::Kind::Class;
            std::size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '!') {
                token.negated = true;
                ++j;
            }
            bool closed = false;
            // A `]` in first place, also right after `!`, is a member and not the end: `[]a]`
            // holds `]` and `a`, while `[]` counts as not closed.
            bool first = true;
            while (j < pattern.size()) {
                unsigned char low = static_cast<unsigned char>(pattern[j]);
                if (low == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                unsigned char high = low;
                // A dash forms a range only when a character other than `]` follows it, so `[a-]`
                // holds `a` and a dash. In `[a-c]`, j goes from `a` to `c` here and then on to the
                // `]`.
                if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
                    high = static_cast<unsigned char>(pattern[j + 2]);
                    if (high < low)
                        return fail(fmt::format("invalid glob pattern `{}`: the range {}-{} is reversed", pattern,
                            static_cast<char>(low), static_cast<char>(high)));
                    j += 2;
                }
                token.ranges.emplace_back(low, high);
                ++j;
            }
            if (!closed)
                return fail(fmt::format("invalid glob pattern `{}`: a character class is not closed", pattern));
            i = j;
        } else {
            token.literal = c;
        }
        compiled.m_tokens.push_back(std::move(token));
    }
    return compiled;
}

bool GlobPattern::in_class(Token const& token, unsigned char c)
{
    bool found = false;
    for (auto [low, high] : token.ranges) {
        if (c >= low && c <= high) {
            found = true;
            break;
        }
    }
    return found != token.negated;
}

bool GlobPattern::matches(std::string_view label) const
{
    // Iterative with one backtrack point for the last star: the classic linear-space wildcard match.
    std::size_t t = 0;
    std::size_t s = 0;
    std::size_t star_token = std::string::npos;
    std::size_t star_text = 0;
    while (s < label.size()) {
        if (t < m_tokens.size()) {
            auto const& token = m_tokens[t];
            auto c = static_cast<unsigned char>(label[s]);
            bool one = false;
            switch (token.kind) {
            case Token::Kind::Literal:
                one = static_cast<unsigned char>(token.literal) == c;
                break;
            case Token::Kind::AnyOne:
                one = true;
                break;
            case Token::Kind::Class:
                one = in_class(token, c);
                break;
            case Token::Kind::AnyRun:
                // The star takes nothing at first; its position and the current text position are
                // kept for a retry. A later star overwrites both, because giving an earlier one
                // more text cannot help.
                star_token = t++;
                star_text = s;
                continue;
            }
            if (one) {
                ++t;
                ++s;
                continue;
            }
        }
        if (star_token == std::string::npos)
            return false;
        // Let the star take one more byte and retry what follows it. With `a*bc` on `abbc`, `c`
        // fails at index 2, so `b` is tried again from there and the match succeeds.
        t = star_token + 1;
        s = ++star_text;
    }
    while (t < m_tokens.size() && m_tokens[t].kind == Token::Kind::AnyRun)
        ++t;
    // Tokens left over mean the label was too short. An empty pattern has no tokens and matches
    // only an empty label.
    return t == m_tokens.size();
}

} // namespace Quill::Acl
