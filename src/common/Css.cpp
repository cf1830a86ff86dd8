#include "common/Css.h"

#include "common/Unicode.h"

#include <optional>

namespace Quill::Css {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_whitespace(char c)
{
    return c == '\n' || c == '\t' || c == ' ';
}

bool is_name_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_name(char c)
{
    return is_name_start(c) || is_digit(c) || c == '-';
}

bool is_non_printable(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1F) || byte == 0x7F;
}

// Line breaks become one line feed and NUL becomes U+FFFD before anything is read.
std::string preprocess(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\f') {
            out += '\n';
        } else if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out += c;
        }
    }
    return out;
}

class Tokenizer {
public:
    explicit Tokenizer(std::string_view text)
        : m_text(preprocess(text))
    {
    }

    std::vector<Token> run()
    {
        std::vector<Token> tokens;
        while (true) {
            skip_comments();
            if (at_end())
                break;
            tokens.push_back(next_token());
        }
        return tokens;
    }

private:
    bool at_end() const { return m_at >= m_text.size(); }
    // The character `ahead` places on, or NUL past the end (NUL never occurs after preprocessing).
    char peek(std::size_t ahead = 0) const { return m_at + ahead < m_text.size() ? m_text[m_at + ahead] : '\0'; }

    bool valid_escape(std::size_t ahead = 0) const { return peek(ahead) == '\\' && peek(ahead + 1) != '\n'; }

    bool starts_identifier(std::size_t ahead = 0) const
    {
        char first = peek(ahead);
        if (first == '-')
            return is_name_start(peek(ahead + 1)) || peek(ahead + 1) == '-' || valid_escape(ahead + 1);
        if (first == '\\')
            return valid_escape(ahead);
        return first != '\0' && is_name_start(first);
    }

    bool starts_number() const
    {
        char first = peek();
        if (first == '+' || first == '-')
            return is_digit(peek(1)) || (peek(1) == '.' && is_digit(peek(2)));
        if (first == '.')
            return is_digit(peek(1));
        return is_digit(first);
    }

    void skip_comments()
    {
        while (peek() == '/' && peek(1) == '*') {
            auto end = m_text.find("*/", m_at + 2);
            m_at = end == std::string::npos ? m_text.size() : end + 2;
        }
    }

    // After the backslash: up to six hex digits and one white space after them, or the escaped character itself.
    void consume_escape(std::string& out)
    {
        if (at_end()) {
            append_utf8(out, 0xFFFD);
            return;
        }
        if (is_hex_digit(peek())) {
            char32_t value = 0;
            for (int digits = 0; digits < 6 && is_hex_digit(peek()); ++digits) {
                char c = m_text[m_at++];
                value = value * 16 + static_cast<char32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
            }
            if (is_whitespace(peek()))
                ++m_at;
            if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
                value = 0xFFFD;
            append_utf8(out, value);
            return;
        }
        append_scalar(out);
    }

    void append_scalar(std::string& out)
    {
        std::size_t start = m_at;
        (void)next_scalar(m_text, m_at);
        out.append(m_text, start, m_at - start);
    }

    std::string consume_name()
    {
        std::string name;
        while (!at_end()) {
            if (is_name(peek())) {
                name += m_text[m_at++];
            } else if (valid_escape()) {
                ++m_at;
                consume_escape(name);
            } else {
                break;
            }
        }
        return name;
    }

    Token consume_string(char quote)
    {
        Token token { TokenType::String, {}, {} };
        while (!at_end()) {
            char c = peek();
            if (c == quote) {
                ++m_at;
                return token;
            }
            if (c == '\n') {
                token.type = TokenType::BadString;
                return token;
            }
            if (c == '\\') {
                ++m_at;
                if (at_end())
                    break;
                if (peek() == '\n')
                    ++m_at;
                else
                    consume_escape(token.value);
                continue;
            }
            append_scalar(token.value);
        }
        return token;
    }

    void consume_bad_url_remnants()
    {
        while (!at_end()) {
            if (peek() == ')') {
                ++m_at;
                return;
            }
            if (valid_escape()) {
                ++m_at;
                std::string ignored;
                consume_escape(ignored);
            } else {
                ++m_at;
            }
        }
    }

    Token consume_url()
    {
        Token token { TokenType::Url, {}, {} };
        while (is_whitespace(peek()))
            ++m_at;
        while (!at_end()) {
            char c = peek();
            if (c == ')') {
                ++m_at;
                return token;
            }
            if (is_whitespace(c)) {
                while (is_whitespace(peek()))
                    ++m_at;
                if (at_end() || peek() == ')') {
                    if (!at_end())
                        ++m_at;
                    return token;
                }
                consume_bad_url_remnants();
                return { TokenType::BadUrl, {}, {} };
            }
            if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) {
                consume_bad_url_remnants();
                return { TokenType::BadUrl, {}, {} };
            }
            if (c == '\\') {
                if (!valid_escape()) {
                    consume_bad_url_remnants();
                    return { TokenType::BadUrl, {}, {} };
                }
                ++m_at;
                consume_escape(token.value);
                continue;
            }
            append_scalar(token.value);
        }
        return token;
    }

    Token consume_ident_like()
    {
        auto name = consume_name();
        if (equals_ignoring_ascii_case(name, "url") && peek() == '(') {
            ++m_at;
            while (is_whitespace(peek()) && is_whitespace(peek(1)))
                ++m_at;
            char next = peek();
            if (next == '"' || next == '\'' || (is_whitespace(next) && (peek(1) == '"' || peek(1) == '\'')))
                return { TokenType::Function, std::move(name), {} };
            return consume_url();
        }
        if (peek() == '(') {
            ++m_at;
            return { TokenType::Function, std::move(name), {} };
        }
        return { TokenType::Ident, std::move(name), {} };
    }

    Token consume_numeric()
    {
        std::size_t start = m_at;
        if (peek() == '+' || peek() == '-')
            ++m_at;
        while (is_digit(peek()))
            ++m_at;
        if (peek() == '.' && is_digit(peek(1))) {
            ++m_at;
            while (is_digit(peek()))
                ++m_at;
        }
        if ((peek() == 'e' || peek() == 'E')
            && (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
            m_at += 2;
            while (is_digit(peek()))
                ++m_at;
        }
        std::string number = m_text.substr(start, m_at - start);
        if (starts_identifier())
            return { TokenType::Dimension, std::move(number), consume_name() };
        if (peek() == '%') {
            ++m_at;
            return { TokenType::Percentage, std::move(number), {} };
        }
        return { TokenType::Number, std::move(number), {} };
    }

    Token delim()
    {
        Token token { TokenType::Delim, {}, {} };
        append_scalar(token.value);
        return token;
    }

    Token next_token()
    {
        char c = peek();
        if (is_whitespace(c)) {
            while (is_whitespace(peek()))
                ++m_at;
            return { TokenType::Whitespace, {}, {} };
        }
        switch (c) {
        case '"':
        case '\'':
            ++m_at;
            return consume_string(c);
        case '#':
            if (is_name(peek(1)) || valid_escape(1)) {
                ++m_at;
                return { TokenType::Hash, consume_name(), {} };
            }
            return delim();
        case '(':
            ++m_at;
            return { TokenType::OpenParen, {}, {} };
        case ')':
            ++m_at;
            return { TokenType::CloseParen, {}, {} };
        case '[':
            ++m_at;
            return { TokenType::OpenSquare, {}, {} };
        case ']':
            ++m_at;
            return { TokenType::CloseSquare, {}, {} };
        case '{':
            ++m_at;
            return { TokenType::OpenCurly, {}, {} };
        case '}':
            ++m_at;
            return { TokenType::CloseCurly, {}, {} };
        case ',':
            ++m_at;
            return { TokenType::Comma, {}, {} };
        case ':':
            ++m_at;
            return { TokenType::Colon, {}, {} };
        case ';':
            ++m_at;
            return { TokenType::Semicolon, {}, {} };
        case '+':
        case '.':
            return starts_number() ? consume_numeric() : delim();
        case '-':
            if (starts_number())
                return consume_numeric();
            if (peek(1) == '-' && peek(2) == '>') {
                m_at += 3;
                return { TokenType::Cdc, {}, {} };
            }
            return starts_identifier() ? consume_ident_like() : delim();
        case '<':
            if (peek(1) == '!' && peek(2) == '-' && peek(3) == '-') {
                m_at += 4;
                return { TokenType::Cdo, {}, {} };
            }
            return delim();
        case '@':
            if (starts_identifier(1)) {
                ++m_at;
                return { TokenType::AtKeyword, consume_name(), {} };
            }
            return delim();
        case '\\':
            return valid_escape() ? consume_ident_like() : delim();
        default:
            break;
        }
        if (is_digit(c))
            return consume_numeric();
        if (is_name_start(c))
            return consume_ident_like();
        return delim();
    }

    std::string m_text;
    std::size_t m_at { 0 };
};

std::optional<TokenType> closer_of(TokenType type)
{
    switch (type) {
    case TokenType::Function:
    case TokenType::OpenParen:
        return TokenType::CloseParen;
    case TokenType::OpenSquare:
        return TokenType::CloseSquare;
    case TokenType::OpenCurly:
        return TokenType::CloseCurly;
    default:
        return std::nullopt;
    }
}

// Past one component value: a single token, or a block or function with everything up to its matching closer.
std::size_t skip_component_value(std::vector<Token> const& tokens, std::size_t at)
{
    std::vector<TokenType> closers;
    do {
        auto type = tokens[at++].type;
        if (!closers.empty() && type == closers.back())
            closers.pop_back();
        else if (auto closer = closer_of(type))
            closers.push_back(*closer);
    } while (!closers.empty() && at < tokens.size());
    return at;
}

void trim_whitespace_tokens(std::vector<Token>& tokens)
{
    while (!tokens.empty() && tokens.back().type == TokenType::Whitespace)
        tokens.pop_back();
    std::size_t leading = 0;
    while (leading < tokens.size() && tokens[leading].type == TokenType::Whitespace)
        ++leading;
    tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(leading));
}

std::optional<Declaration> make_declaration(std::vector<Token> const& tokens, std::size_t from, std::size_t to)
{
    Declaration declaration { ascii_lower(tokens[from].value), {}, false };
    std::size_t at = from + 1;
    while (at < to && tokens[at].type == TokenType::Whitespace)
        ++at;
    if (at >= to || tokens[at].type != TokenType::Colon)
        return std::nullopt;
    declaration.value.assign(
        tokens.begin() + static_cast<std::ptrdiff_t>(at + 1), tokens.begin() + static_cast<std::ptrdiff_t>(to));
    trim_whitespace_tokens(declaration.value);
    auto& value = declaration.value;
    if (!value.empty() && value.back().type == TokenType::Ident
        && equals_ignoring_ascii_case(value.back().value, "important")) {
        auto bang = value.size() - 1;
        while (bang > 0 && value[bang - 1].type == TokenType::Whitespace)
            --bang;
        if (bang > 0 && value[bang - 1].type == TokenType::Delim && value[bang - 1].value == "!") {
            value.resize(bang - 1);
            trim_whitespace_tokens(value);
            declaration.important = true;
        }
    }
    return declaration;
}

} // namespace

std::vector<Token> tokenize(std::string_view text)
{
    return Tokenizer(text).run();
}

std::vector<Declaration> parse_declaration_list(std::string_view text)
{
    auto tokens = tokenize(text);
    std::vector<Declaration> declarations;
    auto to_semicolon = [&](std::size_t at) {
        while (at < tokens.size() && tokens[at].type != TokenType::Semicolon)
            at = skip_component_value(tokens, at);
        return at;
    };
    std::size_t at = 0;
    while (at < tokens.size()) {
        auto type = tokens[at].type;
        if (type == TokenType::Whitespace || type == TokenType::Semicolon) {
            ++at;
            continue;
        }
        if (type == TokenType::AtKeyword) {
            // An at-rule ends at its ";" or with its block.
            ++at;
            while (at < tokens.size() && tokens[at].type != TokenType::Semicolon) {
                bool block = tokens[at].type == TokenType::OpenCurly;
                at = skip_component_value(tokens, at);
                if (block)
                    break;
            }
            continue;
        }
        auto end = to_semicolon(type == TokenType::Ident ? at + 1 : at);
        if (type == TokenType::Ident) {
            if (auto declaration = make_declaration(tokens, at, end))
                declarations.push_back(std::move(*declaration));
        }
        at = end;
    }
    return declarations;
}

} // namespace Quill::Css
