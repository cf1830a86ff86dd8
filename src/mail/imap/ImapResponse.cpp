#include "mail/imap/ImapResponse.h"

#include "common/Text.h"
#include "common/Unicode.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace Quill::Imap {

bool Response::is_status() const
{
    return keyword == "OK" || keyword == "NO" || keyword == "BAD" || keyword == "BYE" || keyword == "PREAUTH";
}

namespace {

constexpr std::size_t LITERAL_READ_BYTES = 256 * 1024;

std::string ascii_upper(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// A literal announcement at the end of a line segment: "{123}" or the non-synchronising "{123+}".
std::optional<std::size_t> literal_size_at_end(std::string_view segment)
{
    if (segment.empty() || segment.back() != '}')
        return std::nullopt;
    auto open = segment.rfind('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    auto digits = segment.substr(open + 1, segment.size() - open - 2);
    if (!digits.empty() && digits.back() == '+')
        digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 12)
        return std::nullopt;
    std::size_t size = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    return size;
}

class Parser {
public:
    explicit Parser(std::string_view input)
        : m_input(input)
    {
    }

    bool at_end() const { return m_position >= m_input.size(); }
    char peek() const { return m_input[m_position]; }

    void skip_spaces()
    {
        while (!at_end() && peek() == ' ')
            ++m_position;
    }

    // A run of characters up to a space (or the end).
    std::string_view word()
    {
        auto start = m_position;
        while (!at_end() && peek() != ' ')
            ++m_position;
        return m_input.substr(start, m_position - start);
    }

    std::string_view rest()
    {
        auto text = m_input.substr(std::min(m_position, m_input.size()));
        m_position = m_input.size();
        return text;
    }

    Result<Value> value(std::size_t depth)
    {
        if (at_end())
            return fail("响应意外结束");
        char c = peek();
        if (c == '(')
            return list(depth);
        if (c == '"')
            return quoted();
        if (c == '{')
            return literal();
        return atom();
    }

    Result<std::vector<Value>> values_to_end()
    {
        std::vector<Value> values;
        skip_spaces();
        while (!at_end()) {
            values.push_back(TRY(value(0)));
            skip_spaces();
        }
        return values;
    }

private:
    Result<Value> list(std::size_t depth)
    {
        if (depth >= MAX_LIST_DEPTH)
            return fail(fmt::format("列表嵌套超过 {} 层", MAX_LIST_DEPTH));
        ++m_position; // "("
        Value result { Value::Kind::List, {}, {} };
        while (true) {
            skip_spaces();
            if (at_end())
                return fail("列表缺少右括号");
            if (peek() == ')') {
                ++m_position;
                return result;
            }
            result.items.push_back(TRY(value(depth + 1)));
        }
    }

    Result<Value> quoted()
    {
        ++m_position;
        std::string text;
        while (!at_end()) {
            char c = m_input[m_position++];
            if (c == '"')
                return Value { Value::Kind::String, std::move(text), {} };
            if (c == '\\') {
                if (at_end())
                    break;
                c = m_input[m_position++];
            }
            text.push_back(c);
        }
        return fail("引号字符串没有结束");
    }

    Result<Value> literal()
    {
        auto close = m_input.find('}', m_position);
        if (close == std::string_view::npos)
            return fail("字面量长度没有结束");
        auto size = literal_size_at_end(m_input.substr(m_position, close + 1 - m_position));
        if (!size)
            return fail("字面量长度不是数字");
        auto start = close + 1;
        if (m_input.substr(start, 2) != "\r\n")
            return fail("字面量长度后缺少换行");
        start += 2;
        if (*size > m_input.size() - start)
            return fail("字面量比声明的短");
        m_position = start + *size;
        return Value { Value::Kind::String, std::string(m_input.substr(start, *size)), {} };
    }

    // An atom; a "[" inside it runs to the matching "]" with blanks and parentheses kept, so that a section name
    // such as BODY[HEADER.FIELDS (FROM TO)] stays one atom.
    Result<Value> atom()
    {
        auto start = m_position;
        std::size_t brackets = 0;
        while (!at_end()) {
            char c = peek();
            if (c == '[')
                ++brackets;
            else if (c == ']' && brackets > 0)
                --brackets;
            else if (brackets == 0 && (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{'))
                break;
            else if (c == '\r' || c == '\n')
                break;
            ++m_position;
        }
        if (brackets > 0)
            return fail("方括号没有闭合");
        if (m_position == start)
            return fail(fmt::format("无法识别的字符 0x{:02x}", static_cast<unsigned char>(peek())));
        auto text = m_input.substr(start, m_position - start);
        if (text.size() == 3 && equals_ignoring_ascii_case(text, "nil"))
            return Value { Value::Kind::Nil, {}, {} };
        return Value { Value::Kind::Atom, std::string(text), {} };
    }

    std::string_view m_input;
    std::size_t m_position { 0 };
};

// The status part after OK/NO/BAD/BYE/PREAUTH: an optional "[code]" and a text.
void read_status(Response& response, std::string_view rest)
{
    response.text = std::string(rest);
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close != std::string_view::npos)
            response.code = std::string(rest.substr(1, close - 1));
    }
}

} // namespace

std::optional<std::uint32_t> parse_imap_number(std::string_view text)
{
    // IMAP numbers are bare digits; the shared reader also takes a leading "+".
    if (text.starts_with('+'))
        return std::nullopt;
    return parse_decimal_u32(text);
}

Result<Response> parse_response(std::string_view raw)
{
    Parser parser(raw);
    Response response;
    auto first = parser.word();
    if (first == "+") {
        response.kind = Response::Kind::Continuation;
        parser.skip_spaces();
        response.text = std::string(parser.rest());
        return response;
    }
    if (first.empty())
        return fail("空响应行");
    if (first == "*") {
        response.kind = Response::Kind::Untagged;
    } else {
        response.kind = Response::Kind::Tagged;
        response.tag = std::string(first);
    }
    parser.skip_spaces();
    auto keyword = parser.word();
    if (keyword.empty())
        return fail("响应缺少关键字");
    if (response.kind == Response::Kind::Untagged) {
        if (auto number = parse_imap_number(keyword)) {
            response.number = number;
            parser.skip_spaces();
            keyword = parser.word();
            if (keyword.empty())
                return fail("编号后缺少关键字");
        }
    }
    response.keyword = ascii_upper(keyword);
    if (response.number && response.is_status())
        return fail("状态响应不应带编号");
    if (response.kind == Response::Kind::Tagged && response.keyword != "OK" && response.keyword != "NO"
        && response.keyword != "BAD")
        return fail(fmt::format("带标签的响应状态无法识别：{}", response.keyword));
    if (response.is_status()) {
        parser.skip_spaces();
        read_status(response, parser.rest());
        return response;
    }
    response.data = TRY(parser.values_to_end());
    return response;
}

std::vector<std::pair<std::string, Value const*>> fetch_items(Response const& response)
{
    std::vector<std::pair<std::string, Value const*>> items;
    if (response.keyword != "FETCH" || response.data.empty() || !response.data.front().is_list())
        return items;
    auto const& list = response.data.front().items;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        if (!list[i].is_atom())
            continue;
        items.emplace_back(ascii_upper(list[i].text), &list[i + 1]);
    }
    return items;
}

Value const* fetch_item(Response const& response, std::string_view name)
{
    for (auto const& [item_name, value] : fetch_items(response)) {
        if (item_name == name)
            return value;
    }
    return nullptr;
}

std::optional<std::uint32_t> fetch_uid(Response const& response)
{
    auto const* value = fetch_item(response, "UID");
    if (!value || !value->is_atom())
        return std::nullopt;
    return parse_imap_number(value->text);
}

std::vector<std::string> capability_list(Response const& response)
{
    std::vector<std::string> names;
    if (response.is_status()) {
        std::string_view code = response.code;
        auto words = code;
        std::size_t start = 0;
        while (start < words.size()) {
            auto end = words.find(' ', start);
            if (end == std::string_view::npos)
                end = words.size();
            if (end > start)
                names.push_back(ascii_upper(words.substr(start, end - start)));
            start = end + 1;
        }
        if (names.empty() || names.front() != "CAPABILITY")
            return {};
        names.erase(names.begin());
        return names;
    }
    for (auto const& value : response.data) {
        if (value.is_atom())
            names.push_back(ascii_upper(value.text));
    }
    return names;
}

Result<void> ResponseReader::fill()
{
    if (m_start == m_end)
        m_start = m_end = 0;
    auto received = TRY(m_stream->read_some(m_buffer + m_end, BUFFER_BYTES - m_end));
    if (received == 0)
        return fail(std::string(CONNECTION_LOST));
    m_end += received;
    return {};
}

Result<std::string> ResponseReader::read_raw()
{
    std::string raw;
    std::size_t line_bytes = 0;
    while (true) {
        // One line segment, up to LF.
        std::size_t segment_start = raw.size();
        while (true) {
            if (m_start == m_end)
                TRY(fill());
            auto const* begin = m_buffer + m_start;
            auto const* newline = static_cast<char const*>(std::memchr(begin, '\n', m_end - m_start));
            std::size_t take = newline ? static_cast<std::size_t>(newline - begin) + 1 : m_end - m_start;
            if (line_bytes + take > MAX_LINE_BYTES + 2)
                return fail(fmt::format("服务器的响应行超过 {} MiB 上限", MAX_LINE_BYTES / (1024 * 1024)));
            raw.append(begin, take);
            line_bytes += take;
            m_start += take;
            if (newline)
                break;
        }
        // Drop the line end; a literal announcement keeps its CR LF inside the response.
        // Only this segment's own bytes: a literal just before a bare LF keeps its last byte.
        raw.pop_back();
        if (raw.size() > segment_start && raw.back() == '\r')
            raw.pop_back();
        auto size = literal_size_at_end(std::string_view(raw).substr(segment_start));
        if (!size)
            return raw;
        if (*size > MAX_LITERAL_BYTES)
            return fail(
                fmt::format("服务器的字面量（{} 字节）超过 {} MiB 上限", *size, MAX_LITERAL_BYTES / (1024 * 1024)));
        raw += "\r\n";
        // The literal's bytes, appended as they arrive: the announced size is never allocated up front.
        std::size_t remaining = *size;
        while (remaining > 0) {
            if (m_start == m_end && remaining >= BUFFER_BYTES) {
                // A large literal is read straight into the response, in pieces that grow only as bytes arrive.
                auto old_size = raw.size();
                auto chunk = std::min(remaining, LITERAL_READ_BYTES);
                Result<std::size_t> received = 0;
                raw.resize_and_overwrite(old_size + chunk, [&](char* data, std::size_t) {
                    received = m_stream->read_some(data + old_size, chunk);
                    return old_size + (received ? *received : 0);
                });
                if (!received)
                    return fail(received.error());
                if (*received == 0)
                    return fail(std::string(CONNECTION_LOST));
                remaining -= *received;
                continue;
            }
            if (m_start == m_end)
                TRY(fill());
            std::size_t take = std::min(remaining, m_end - m_start);
            raw.append(m_buffer + m_start, take);
            m_start += take;
            remaining -= take;
        }
    }
}

Result<Response> ResponseReader::read()
{
    auto raw = TRY(read_raw());
    return parse_response(raw);
}

namespace {

class BytesStream final : public Stream {
public:
    explicit BytesStream(std::string_view bytes)
        : m_bytes(bytes)
    {
    }
    Result<std::size_t> read_some(char* buffer, std::size_t size) override
    {
        // Small, uneven pieces, so that responses split across reads are exercised too.
        std::size_t take = std::min({ size, m_bytes.size(), std::size_t { 4093 } });
        std::memcpy(buffer, m_bytes.data(), take);
        m_bytes.remove_prefix(take);
        return take;
    }
    Result<void> write_all(std::string_view) override { return {}; }

private:
    std::string_view m_bytes;
};

} // namespace

std::vector<Result<Response>> read_all_responses(std::string_view bytes)
{
    BytesStream stream(bytes);
    ResponseReader reader(stream);
    std::vector<Result<Response>> responses;
    while (true) {
        auto raw = reader.read_raw();
        if (!raw) {
            if (raw.error() != CONNECTION_LOST)
                responses.push_back(fail(raw.error()));
            return responses;
        }
        responses.push_back(parse_response(*raw));
    }
}

} // namespace Quill::Imap
