#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Css {

// CSS read the way browsers read it (the tokenizer and the declaration-list parser of CSS Syntax Level 3): comments
// dropped, escapes ("\75", "\000075 ", "\(") resolved in names, strings and addresses, "url(" recognised however it
// is spelled. Nothing here knows what a property means.

enum class TokenType {
    Ident,
    Function, // the name without its "("
    AtKeyword,
    Hash,
    String,
    BadString, // a string cut by a line break: it makes its declaration invalid
    Url, // an unquoted url(…); a quoted one is a Function "url" followed by a String
    BadUrl, // an unquoted url(…) broken by white space, a quote, a "(" or a bad escape
    Delim,
    Number,
    Percentage,
    Dimension,
    Whitespace,
    Cdo,
    Cdc,
    Colon,
    Semicolon,
    Comma,
    OpenSquare,
    CloseSquare,
    OpenParen,
    CloseParen,
    OpenCurly,
    CloseCurly,
};

struct Token {
    TokenType type;
    // Ident, Function, AtKeyword, Hash: the name; String and Url: the value; Delim: the character (one scalar);
    // Number, Percentage, Dimension: the number as written, and a Dimension's unit in `unit`. Escapes resolved.
    std::string value;
    std::string unit;
};

// Every token of the text, in order (no end-of-file token).
std::vector<Token> tokenize(std::string_view text);

struct Declaration {
    std::string name; // ASCII lower case, escapes resolved
    std::vector<Token> value; // without the leading and trailing white space and without "!important"
    bool important { false };
};

// The declarations of a style attribute (or of a rule's block), in order. What is not a declaration (a stray
// token before a name, a name without a colon) is skipped up to the next top-level ";", as browsers do; blocks in
// a value are kept as their tokens. Whether a value suits its property is the caller's question.
std::vector<Declaration> parse_declaration_list(std::string_view text);

} // namespace Quill::Css
