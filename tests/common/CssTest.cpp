/*
 * Checks the CSS tokenizer and the declaration reader against literal texts. A helper turns tokens
 * into short labelled strings, so that a table row can hold a text beside the exact token list
 * expected from it. Declarations are judged by name, important mark and a few values. The last
 * test feeds both readers broken or deeply nested text, which they must get through without
 * growing token values past a bound.
 */
#include "common/Css.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Quill;
using Css::TokenType;

namespace {

// The tokens of a text without its white space, each as "type:value".
std::vector<std::string> shown(std::string_view text)
{
    std::vector<std::string> out;
    for (auto const& token : Css::tokenize(text)) {
        switch (token.type) {
        case TokenType::Whitespace:
            break;
        case TokenType::Ident:
            out.push_back("ident:" + token.value);
            break;
        case TokenType::Function:
            out.push_back("function:" + token.value);
            break;
        case TokenType::String:
            out.push_back("string:" + token.value);
            break;
        case TokenType::BadString:
            out.push_back("bad-string");
            break;
        case TokenType::Url:
            out.push_back("url:" + token.value);
            break;
        case TokenType::BadUrl:
            out.push_back("bad-url");
            break;
        case TokenType::Dimension:
            out.push_back("dimension:" + token.value + token.unit);
            break;
        case TokenType::Hash:
            out.push_back("hash:" + token.value);
            break;
        case TokenType::Delim:
            out.push_back("delim:" + token.value);
            break;
        case TokenType::CloseParen:
            out.push_back(")");
            break;
        // Types without a label of their own fall together here. No expected list holds "other",
        // so a case that yields such a token fails.
        default:
            out.push_back("other");
            break;
        }
    }
    return out;
}

using Tokens = std::vector<std::string>;

TEST(Css, EscapesAreResolvedWhereverAUrlCanBeSpelled)
{
    struct Case {
        char const* text;
        Tokens expected;
    };
    // An unquoted address is one Url token that takes in its closing parenthesis. In `\75 rl(` hex
    // 75 is the letter u and the blank only ends the escape, so the name reads url. A raw line
    // break turns the quoted string bad, b.png becomes plain tokens, and the second quote opens a
    // new string holding just the parenthesis. `\31 0` is an ident, not a number, because it
    // starts with an escape.
    Case const cases[] = {
        { "url(http://a.example/x.png)", { "url:http://a.example/x.png" } },
        { "URL(  http://a.example/x.png  )", { "url:http://a.example/x.png" } },
        { "\\75 rl(http://a.example/x.png)", { "url:http://a.example/x.png" } },
        { "\\000075 rl(http://a.example/x.png)", { "url:http://a.example/x.png" } },
        { "\\75\trl(http://a.example/x.png)", { "url:http://a.example/x.png" } },
        { "u\\72 l(http://a.example/x.png)", { "url:http://a.example/x.png" } },
        { "\\55\\52\\4c(//a.example/x.png)", { "url://a.example/x.png" } },
        { "url(\"http://a.example/\\78 .png\")", { "function:url", "string:http://a.example/x.png", ")" } },
        { "url( 'http://a.example/x.png' )", { "function:url", "string:http://a.example/x.png", ")" } },
        { "url(http://a.example/\\(x\\).png)", { "url:http://a.example/(x).png" } },
        { "url(http://a.example/a b.png)", { "bad-url" } },
        { "url(http://a.example/a\"b.png)", { "bad-url" } },
        { "url(http://a.example/a(b.png)", { "bad-url" } },
        { "url(\"http://a.example/a\nb.png\")",
            { "function:url", "bad-string", "ident:b", "delim:.", "ident:png", "string:)" } },
        { "/* url(http://a.example/x.png) */ red", { "ident:red" } },
        { "#f0f 10px -moz-binding \\31 0", { "hash:f0f", "dimension:10px", "ident:-moz-binding", "ident:10" } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(shown(entry.text), entry.expected);
    }
}

TEST(Css, DeclarationListsReadAsBrowsersReadStyleAttributes)
{
    // `\4f ` is the letter O, and names come back in lower case. The @media rule ends with its
    // block, so width is read though no semicolon stands before it.
    auto declarations
        = Css::parse_declaration_list("color:red; BACKGR\\4f UND : url(x) !IMPORTANT ;; 5px; }; @media x { a: b } "
                                      "width: 1px; stray; font: { 12px }; content:'a;b'; border:1px solid");
    std::vector<std::pair<std::string, bool>> names;
    for (auto const& declaration : declarations)
        names.emplace_back(declaration.name, declaration.important);
    EXPECT_EQ(names,
        (std::vector<std::pair<std::string, bool>> { { "color", false }, { "background", true }, { "width", false },
            { "font", false }, { "content", false }, { "border", false } }));
    // Neither the blanks around the value nor the !IMPORTANT mark are kept in it, which leaves the
    // address alone.
    ASSERT_EQ(declarations[1].value.size(), 1u);
    EXPECT_EQ(declarations[1].value[0].type, TokenType::Url);
    EXPECT_EQ(declarations[4].value[0].value, "a;b");
    // A block keeps the rest of the text inside the declaration that opened it.
    auto swallowed = Css::parse_declaration_list("color:red} .x{background:url(http://a.example/x.png); width:1px");
    // The stray closing brace does not end color, and the semicolon after the address lies inside
    // the block, so width never becomes a declaration.
    ASSERT_EQ(swallowed.size(), 1u);
    EXPECT_EQ(swallowed[0].name, "color");
}

TEST(Css, HostileTextEndsAndKeepsUtf8)
{
    for (std::string text : { std::string("\\"), std::string("url("), std::string("url(\\"), std::string("'\\"),
             std::string("/*"), std::string("\\110000 \\D800 \\0 x"), std::string("a\0b", 3),
             std::string("{{{{[[[(((") + std::string(10'000, '('), std::string("\xFF\xFE url(\xC3)") }) {
        auto tokens = Css::tokenize(text);
        (void)Css::parse_declaration_list(text);
        // A replacement character takes three bytes in UTF-8, hence the factor.
        for (auto const& token : tokens)
            EXPECT_LE(token.value.size(), text.size() * 3);
    }
    auto replaced = Css::tokenize("\\110000 \\D800 \\0 x");
    ASSERT_FALSE(replaced.empty());
    // Out of range, a surrogate and zero: each one replacement character, the white space after each escape taken.
    EXPECT_EQ(replaced[0].value, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");
}

} // namespace
