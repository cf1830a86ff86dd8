/*
 * Turns the bytes an IMAP server sends into parsed responses. The reader's read_parts gathers one
 * response as line text with its literals kept apart, and parse_response runs a Parser over the
 * two and moves the literals into the values it builds. The fetch and capability helpers then look
 * things up in the finished response. Line and literal reading share one buffer, so bytes received
 * past one part begin the next. After a failed read the position within the response is lost,
 * whereas a response that fails to parse has already been consumed whole.
 */
#include "mail/imap/ImapResponse.h"

#include "common/Text.h"
#include "common/Unicode.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <utility>

namespace Quill::Imap {

// The comparison is exact, so it relies on parse_with storing the keyword in upper case before
// asking.
bool Response::is_status() const
{
    return keyword == "OK" || keyword == "NO" || keyword == "BAD" || keyword == "BYE" || keyword == "PREAUTH";
}

namespace {

// The most bytes requested from the stream in one direct read of a literal; it also sets how far
// the literal's room grows ahead of the data.
constexpr std::size_t LITERAL_READ_BYTES = 256 * 1024;

// Changes the bytes a to z and nothing else, whatever the locale, so UTF-8 text passes through
// intact.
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
    // For "{123+}" the brace is at 0 and the size is 6, so four characters, "123+", are taken;
    // dropping the plus leaves 123.
    auto digits = segment.substr(open + 1, segment.size() - open - 2);
    if (!digits.empty() && digits.back() == '+')
        digits.remove_suffix(1);
    // Twelve digits stay far below the limit of a 64-bit size, so the sum below cannot wrap before
    // the caller compares it with its own cap.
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

// A cursor over one response, moving forward through `input`, which must outlive the parser
// because it is held as a view. Callers take the tag and keyword with word(), then finish with
// rest(), numbers_to_end() or values_to_end(). After a failure the position is wherever parsing
// stopped, so the parser is not usable for a second try.
class Parser {
public:
    // Without `literals` a literal's bytes follow its announcement in `input`; with them they are taken from there,
    // in order.
    explicit Parser(std::string_view input, std::vector<std::string>* literals = nullptr)
        : m_input(input)
        , m_literals(literals)
    {
    }

    // True as well when the literals are in place in the input, since then there is no list to use
    // up.
    bool literals_used_up() const { return !m_literals || m_next_literal == m_literals->size(); }
    std::size_t built_bytes() const { return m_built; }

    bool at_end() const { return m_position >= m_input.size(); }
    // Reads without a bounds check, so at_end() must have been ruled out first.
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

    // Picks the reader from the first character, which each reader expects to find still
    // unconsumed. `depth` is the number of lists already open around this value: 0 at the top
    // level, one more inside each list.
    Result<Value> value(std::size_t depth)
    {
        if (at_end())
            return fail("响应意外结束");
        char c = peek();
        Value result;
        if (c == '(')
            result = TRY(list(depth));
        else if (c == '"')
            result = TRY(quoted());
        else if (c == '{')
            result = TRY(literal());
        else
            result = TRY(atom());
        // A literal's bytes are counted with the wire bytes; any other text, and every record, here.
        TRY(charge(sizeof(Value) + (c == '{' ? 0 : result.text.size())));
        return result;
    }

    // The rest of the input when it holds nothing but numbers between blanks; otherwise none, nothing consumed.
    std::optional<std::vector<std::uint32_t>> numbers_to_end()
    {
        auto const* position = m_input.data() + m_position;
        auto const* end = m_input.data() + m_input.size();
        std::vector<std::uint32_t> numbers;
        // After the keyword each number normally has one blank before it, so " 4 8 15" reserves
        // room for exactly three.
        numbers.reserve(static_cast<std::size_t>(std::count(position, end, ' ')));
        while (true) {
            while (position < end && *position == ' ')
                ++position;
            if (position == end)
                break;
            // Bare digits as parse_imap_number reads them: no sign, at most 2^32 - 1.
            std::uint32_t number = 0;
            auto [next, error] = std::from_chars(position, end, number);
            // A number must end at a blank or at the end of the input, so "12a" is refused, as is
            // 4294967296, which does not fit. The position has not moved yet, so the caller can
            // read the same text again as ordinary values.
            if (error != std::errc() || (next != end && *next != ' '))
                return std::nullopt;
            numbers.push_back(number);
            position = next;
        }
        m_position = m_input.size();
        // Counts the room reserved rather than the numbers stored, as that is the memory the
        // response holds.
        m_built += numbers.capacity() * sizeof(std::uint32_t);
        return numbers;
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
        // list() and value() call each other, so this limit is what keeps nested parentheses from
        // a server from exhausting the stack.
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
            // A failure in any item fails the whole list; no partial list is returned.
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
            // A backslash makes the next character plain text, so "a\"b" reads as a"b without
            // ending the string. A backslash as the last character of the input leaves the string
            // unterminated.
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
        if (m_literals) {
            // The line and the literals were gathered together, so the next unused literal must
            // have exactly the announced size. A mismatch means the two have come apart, and bytes
            // would land in the wrong value.
            if (m_next_literal >= m_literals->size() || (*m_literals)[m_next_literal].size() != *size)
                return fail("字面量与声明的长度不符");
            m_position = start;
            // Moves the bytes out, leaving the caller's entry spent; a large literal is thus not
            // held twice.
            return Value { Value::Kind::String, std::move((*m_literals)[m_next_literal++]), {} };
        }
        // The CR LF check above guarantees that `start` is within the input, so the subtraction
        // cannot wrap.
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
        // Nothing was consumed, for instance at a stray ")" outside a list. Failing here also
        // keeps values_to_end from looping forever on the same character. The peek is valid
        // because value() has ruled out the end.
        if (m_position == start)
            return fail(fmt::format("无法识别的字符 0x{:02x}", static_cast<unsigned char>(peek())));
        auto text = m_input.substr(start, m_position - start);
        // Just the bare atom becomes Nil, in any letter case; a quoted "NIL" remains a string.
        if (text.size() == 3 && equals_ignoring_ascii_case(text, "nil"))
            return Value { Value::Kind::Nil, {}, {} };
        return Value { Value::Kind::Atom, std::string(text), {} };
    }

    // Small wire text can build much larger records, as "()" costs two bytes but a whole Value, so
    // the built size has its own cap, checked as each value is finished.
    Result<void> charge(std::size_t bytes)
    {
        m_built += bytes;
        if (m_built > MAX_RESPONSE_VALUE_BYTES)
            return fail(
                fmt::format("服务器的一条响应解析后超过 {} MiB 上限", MAX_RESPONSE_VALUE_BYTES / (1024 * 1024)));
        return {};
    }

    std::string_view m_input;
    std::size_t m_position { 0 };
    std::vector<std::string>* m_literals { nullptr };
    // Index of the next literal to hand out; it must equal the number of literals once the values
    // are read.
    std::size_t m_next_literal { 0 };
    std::size_t m_built { 0 };
};

// The status part after OK/NO/BAD/BYE/PREAUTH: an optional "[code]" and a text.
void read_status(Response& response, std::string_view rest)
{
    // The text keeps the bracketed code as well: "[UIDNEXT 5] ok" is stored whole, with "UIDNEXT
    // 5" copied to `code`. Without a closing bracket there is no code.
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

namespace {

// `whole` is the response the parser reads with its literals apart, or null when they are in place.
Result<Response> parse_with(Parser& parser, RawResponse const* whole)
{
    // A status or continuation text keeps any literal in it as it came.
    auto literals_apart = [&] { return whole && !whole->literals.empty(); };
    Response response;
    auto first = parser.word();
    if (first == "+") {
        // Joining has to happen before any value is read, since reading values moves literals out
        // of `whole`. The second parse gets no separate literals, so it cannot come back here.
        if (literals_apart())
            return parse_response(std::string_view(whole->joined()));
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
            // "* 12 FETCH (...)" gives number 12 and keyword FETCH. The number is optional, so "*
            // 0 EXISTS" stays distinct from a response that has none.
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
    // A tagged reply completes a command, so BYE and PREAUTH, valid in untagged form, are refused
    // here.
    if (response.kind == Response::Kind::Tagged && response.keyword != "OK" && response.keyword != "NO"
        && response.keyword != "BAD")
        return fail(fmt::format("带标签的响应状态无法识别：{}", response.keyword));
    if (response.is_status()) {
        if (literals_apart())
            return parse_response(std::string_view(whole->joined()));
        parser.skip_spaces();
        read_status(response, parser.rest());
        return response;
    }
    if (response.keyword == "SEARCH") {
        // A folder's UID list can run to hundreds of thousands of numbers: read without a value per number.
        if (auto numbers = parser.numbers_to_end()) {
            // The numbers go here and `data` stays empty. A line such as "5 9 (MODSEQ 7)" falls
            // through instead and ends up wholly in `data`.
            response.numbers = std::move(*numbers);
            return response;
        }
    }
    response.data = TRY(parser.values_to_end());
    // An announcement swallowed by the keyword, as in "* {3}", is not read as a literal value, so
    // its bytes would otherwise vanish unnoticed.
    if (!parser.literals_used_up())
        return fail("字面量不在值的位置");
    return response;
}

} // namespace

Result<Response> parse_response(std::string_view raw)
{
    Parser parser(raw);
    auto response = TRY(parse_with(parser, nullptr));
    response.value_bytes = parser.built_bytes();
    return response;
}

Result<Response> parse_response(RawResponse raw)
{
    // Summed before parsing, because parsing moves the literals out of `raw`.
    auto wire_bytes = raw.line.size();
    for (auto const& literal : raw.literals)
        wire_bytes += literal.size();
    Parser parser(raw.line, &raw.literals);
    auto response = TRY(parse_with(parser, &raw));
    response.wire_bytes = wire_bytes;
    response.value_bytes = parser.built_bytes();
    return response;
}

std::string RawResponse::joined() const
{
    // A line's text never holds LF: each CR LF in it is a literal's announcement, the literal follows.
    std::string bytes;
    std::size_t start = 0;
    for (auto const& literal : literals) {
        auto end = line.find("\r\n", start);
        if (end == std::string::npos)
            break;
        // Copies up to and including the announcement's CR LF, then the literal: the line "A {3}",
        // CR LF, " B" with the literal "xyz" becomes "A {3}", CR LF, "xyz B".
        bytes.append(line, start, end + 2 - start);
        bytes += literal;
        start = end + 2;
    }
    bytes.append(line, std::min(start, line.size()));
    return bytes;
}

// Pairs each item name, in upper case, with a pointer to its value inside `response`, so the
// pointers last only while that response stays alive and its data unchanged. Order and duplicates
// are kept.
std::vector<std::pair<std::string, Value const*>> fetch_items(Response const& response)
{
    std::vector<std::pair<std::string, Value const*>> items;
    if (response.keyword != "FETCH" || response.data.empty() || !response.data.front().is_list())
        return items;
    auto const& list = response.data.front().items;
    // Names and values alternate, so the step is two; a last name without a value is left out.
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        if (!list[i].is_atom())
            continue;
        items.emplace_back(ascii_upper(list[i].text), &list[i + 1]);
    }
    return items;
}

// `name` must be given in upper case, as the stored names are. The first match wins, and the
// result points into `response`, not into the temporary list.
Value const* fetch_item(Response const& response, std::string_view name)
{
    for (auto const& [item_name, value] : fetch_items(response)) {
        if (item_name == name)
            return value;
    }
    return nullptr;
}

Value* fetch_item(Response& response, std::string_view name)
{
    // Casting const away is valid because the caller passed a response it may modify.
    return const_cast<Value*>(fetch_item(std::as_const(response), name));
}

std::optional<std::uint32_t> fetch_uid(Response const& response)
{
    auto const* value = fetch_item(response, "UID");
    if (!value || !value->is_atom())
        return std::nullopt;
    return parse_imap_number(value->text);
}

// Accepts both places a server lists capabilities: the code of a status response, "[CAPABILITY
// IMAP4rev1 IDLE]", and the data of an untagged one. Names come back in upper case without the
// word CAPABILITY. For a non-status response the keyword is not checked, so the caller must pass
// the right one.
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

Result<std::size_t> ResponseReader::read_stream(char* buffer, std::size_t size)
{
    // The hook runs before each read of the stream, and its failure is returned without touching
    // the stream.
    if (m_before_read)
        TRY(m_before_read());
    return m_stream->read_some(buffer, size);
}

// Call this with the buffer drained. Otherwise a full buffer would leave a read of zero bytes,
// which is indistinguishable from a closed connection.
Result<void> ResponseReader::fill()
{
    if (m_start == m_end)
        m_start = m_end = 0;
    auto received = TRY(read_stream(m_buffer + m_end, BUFFER_BYTES - m_end));
    if (received == 0)
        return fail(std::string(CONNECTION_LOST));
    m_end += received;
    return {};
}

Result<RawResponse> ResponseReader::read_parts()
{
    RawResponse raw;
    auto& line = raw.line;
    std::size_t line_bytes = 0;
    std::size_t literal_bytes = 0;
    while (true) {
        // One line segment, up to LF.
        std::size_t segment_start = line.size();
        while (true) {
            if (m_start == m_end)
                TRY(fill());
            auto const* begin = m_buffer + m_start;
            auto const* newline = static_cast<char const*>(std::memchr(begin, '\n', m_end - m_start));
            std::size_t take = newline ? static_cast<std::size_t>(newline - begin) + 1 : m_end - m_start;
            // The count runs over all segments of the response, line ends included, so splitting a
            // line with many literals does not escape the cap. The extra 2 leaves room for a final
            // CR LF.
            if (line_bytes + take > MAX_LINE_BYTES + 2)
                return fail(fmt::format("服务器的响应行超过 {} MiB 上限", MAX_LINE_BYTES / (1024 * 1024)));
            line.append(begin, take);
            line_bytes += take;
            m_start += take;
            if (newline)
                break;
        }
        // Drop the line end, of this segment only; a literal announcement is followed by CR LF in the text.
        line.pop_back();
        // A bare LF is accepted as a line end too. The size check keeps back() away from an empty
        // string when the line was nothing but LF.
        if (line.size() > segment_start && line.back() == '\r')
            line.pop_back();
        // Looks at the current segment alone. No announcement at its end means the response is
        // complete; otherwise the literal follows, and after it the line goes on.
        auto size = literal_size_at_end(std::string_view(line).substr(segment_start));
        if (!size)
            return raw;
        if (*size > MAX_LITERAL_BYTES)
            return fail(
                fmt::format("服务器的字面量（{} 字节）超过 {} MiB 上限", *size, MAX_LITERAL_BYTES / (1024 * 1024)));
        // Both caps are checked before a byte of the literal is read, and since each addend is
        // capped the total cannot wrap.
        literal_bytes += *size;
        if (literal_bytes > MAX_RESPONSE_LITERAL_BYTES)
            return fail(fmt::format(
                "服务器一条响应里的字面量合计超过 {} MiB 上限", MAX_RESPONSE_LITERAL_BYTES / (1024 * 1024)));
        line += "\r\n";
        raw.literals.push_back(TRY(read_literal(*size)));
    }
}

Result<std::string> ResponseReader::read_literal(std::size_t size)
{
    // The room grows with what was received, at most twice that and never past the announced size, so a peer that
    // announces a large literal and sends little gets little memory. Past the buffer the bytes are read straight
    // into the literal.
    std::string literal;
    while (literal.size() < size) {
        auto remaining = size - literal.size();
        if (m_start == m_end && remaining >= BUFFER_BYTES) {
            auto chunk = std::min(remaining, LITERAL_READ_BYTES);
            auto offset = literal.size();
            // A 1 MiB literal whose reads all fill their chunks grows to about 256 KiB, 512 KiB
            // and then 1 MiB, so it is copied a few times instead of once per chunk.
            if (literal.capacity() < offset + chunk)
                literal.reserve(std::min(size, std::max(offset + chunk, 2 * literal.capacity())));
            Result<std::size_t> count = 0;
            // Reads into the string without zeroing the new room first. The callback can return
            // nothing but a length, so the read's result leaves through `count`; on failure the
            // length stays at `offset`.
            literal.resize_and_overwrite(offset + chunk, [&](char* data, std::size_t) {
                count = read_stream(data + offset, chunk);
                return offset + (count ? *count : 0);
            });
            if (TRY(count) == 0)
                return fail(std::string(CONNECTION_LOST));
            continue;
        }
        if (m_start == m_end)
            TRY(fill());
        // The tail goes through the buffer, which may receive more than the literal: with 100
        // bytes remaining and 300 buffered, 200 stay for the next line segment.
        auto take = std::min(remaining, m_end - m_start);
        literal.append(m_buffer + m_start, take);
        m_start += take;
    }
    return literal;
}

Result<std::string> ResponseReader::read_raw()
{
    return TRY(read_parts()).joined();
}

Result<Response> ResponseReader::read()
{
    return parse_response(TRY(read_parts()));
}

namespace {

// Serves a block of bytes held as a view, so they must outlive the stream. At the end it returns
// 0, which fill() reports as a lost connection; writes are accepted and dropped.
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
        auto raw = reader.read_parts();
        if (!raw) {
            // Running out of bytes is the normal end and adds no entry, even when it cuts a
            // response short. Another read error is recorded last, since the start of the next
            // response is then unknown.
            if (raw.error() != CONNECTION_LOST)
                responses.push_back(fail(raw.error()));
            return responses;
        }
        // A response that does not parse becomes an error entry and the loop goes on, as its bytes
        // are already consumed.
        responses.push_back(parse_response(std::move(*raw)));
    }
}

} // namespace Quill::Imap
