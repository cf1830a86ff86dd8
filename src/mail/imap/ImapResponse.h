#pragma once

// Reading what an IMAP server sends: one response at a time (a line, with any literals it announces read in
// place), then parsed into its status or data. Everything here reads outside input, so every size the peer
// announces is capped and every shape of input ends in a value or a failure text, never a crash.

#include "common/Result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Imap {

// One literal may hold a whole message; anything larger is refused before it is stored.
inline constexpr std::size_t MAX_LITERAL_BYTES = 64 * 1024 * 1024;
// All the literals of one response together: a FETCH answer may carry several parts, never without bound.
inline constexpr std::size_t MAX_RESPONSE_LITERAL_BYTES = 256 * 1024 * 1024;
// Bytes of one response outside its literals.
inline constexpr std::size_t MAX_LINE_BYTES = 16 * 1024 * 1024;
// Parenthesised lists nest at most this deep (servers send three or four levels).
inline constexpr std::size_t MAX_LIST_DEPTH = 64;
// What the values parsed from one response may take in memory besides its literals' bytes: each value's record
// and the text of its atoms and quoted strings. A line of one-letter atoms costs some thirty times its bytes once
// parsed, so the line's own cap does not bound it.
inline constexpr std::size_t MAX_RESPONSE_VALUE_BYTES = 32 * 1024 * 1024;

inline constexpr std::size_t BUFFER_BYTES = 8 * 1024;

// One value of a response's data: an atom (numbers and section names included), a quoted or literal string, NIL
// or a parenthesised list.
struct Value {
    enum class Kind {
        Atom,
        String,
        Nil,
        List,
    };
    Kind kind { Kind::Atom };
    std::string text;
    std::vector<Value> items;

    bool is_atom() const { return kind == Kind::Atom; }
    bool is_list() const { return kind == Kind::List; }
    // The text of an atom or string; empty for NIL and lists.
    std::string_view string() const { return kind == Kind::Atom || kind == Kind::String ? text : std::string_view {}; }
};

struct Response {
    enum class Kind {
        Tagged,
        Untagged,
        Continuation,
    };
    Kind kind { Kind::Untagged };
    std::string tag; // tagged responses only
    // In upper case: OK, NO, BAD, BYE or PREAUTH for status responses; else the data's keyword (EXISTS, FETCH,
    // SEARCH, CAPABILITY, FLAGS, ...).
    std::string keyword;
    std::optional<std::uint32_t> number; // "* 5 EXISTS", "* 3 FETCH (...)"
    std::string code; // a status response's bracketed code without the brackets ("UIDVALIDITY 1700000000")
    std::string text; // a status response's text after its keyword, the bracketed code kept
    std::vector<Value> data; // the values after the keyword of a data response
    // A SEARCH response of numbers only: the numbers, read straight from the line (`data` then stays empty). A
    // SEARCH with anything else in it keeps all its values in `data`.
    std::vector<std::uint32_t> numbers;
    // Bytes the response took on the wire, literals included (0 for one built by hand).
    std::size_t wire_bytes { 0 };
    // Memory of the parsed values and numbers besides the literals' bytes (see MAX_RESPONSE_VALUE_BYTES).
    std::size_t value_bytes { 0 };

    bool is_status() const;
    // What keeping the response costs in memory, about: its wire bytes, what was built from them, and the record.
    std::size_t footprint() const { return sizeof(Response) + wire_bytes + value_bytes; }
};

// An unsigned 32-bit number written as bare digits.
std::optional<std::uint32_t> parse_imap_number(std::string_view text);

// Parses one response as read from the wire, without its final CR LF; literals appear as "{n}" CR LF and n bytes.
Result<Response> parse_response(std::string_view raw);

// One response as the reader takes it in: the text of its lines without their final CR LF, each literal
// announcement "{n}" followed by CR LF and then the next line's text, and the literals' bytes in their own strings,
// in order. A literal is read into its own string and moved into its value when parsed.
struct RawResponse {
    std::string line;
    std::vector<std::string> literals;

    // The response as it came over the wire, literals in place.
    std::string joined() const;
};
// As above; every literal must be taken by a value.
Result<Response> parse_response(RawResponse raw);

// The items of a FETCH response as (name in upper case, value) pairs, in response order.
std::vector<std::pair<std::string, Value const*>> fetch_items(Response const& response);
// The value of a FETCH item ("UID", "FLAGS", ...), or nothing.
Value const* fetch_item(Response const& response, std::string_view name);
// As above, for taking the value out of the response.
Value* fetch_item(Response& response, std::string_view name);
std::optional<std::uint32_t> fetch_uid(Response const& response);

// The atoms of a bracketed code or a CAPABILITY response's data, in upper case.
std::vector<std::string> capability_list(Response const& response);

// A byte stream under the reader: a socket or a TLS channel.
class Stream {
public:
    virtual ~Stream() = default;
    // Reads at least one byte; 0 means the peer closed the connection.
    virtual Result<std::size_t> read_some(char* buffer, std::size_t size) = 0;
    virtual Result<void> write_all(std::string_view bytes) = 0;
};

// The text a closed connection mid-response reads as.
inline constexpr std::string_view CONNECTION_LOST = "Connection Lost";

// Reads whole responses through an 8 KiB buffer.
class ResponseReader {
public:
    explicit ResponseReader(Stream& stream)
        : m_stream(&stream)
    {
    }
    void set_stream(Stream& stream) { m_stream = &stream; }
    // Runs before every read from the stream; its failure is the read's (a session out of time, say).
    void set_before_read(std::function<Result<void>()> before_read) { m_before_read = std::move(before_read); }
    // Bytes already read from the stream that no response has taken yet.
    std::size_t buffered() const { return m_end - m_start; }

    // One response with its literals apart; past a cap the text names the limit.
    Result<RawResponse> read_parts();
    // One response as it came over the wire (see parse_response).
    Result<std::string> read_raw();
    Result<Response> read();

private:
    Result<void> fill();
    Result<std::string> read_literal(std::size_t size);

    Result<std::size_t> read_stream(char* buffer, std::size_t size);

    Stream* m_stream;
    std::function<Result<void>()> m_before_read;
    char m_buffer[BUFFER_BYTES];
    std::size_t m_start { 0 };
    std::size_t m_end { 0 };
};

// Reads one response from a complete byte string: for the fuzz target and the transcripts of tests. Each entry
// is one response or the reader's failure text.
std::vector<Result<Response>> read_all_responses(std::string_view bytes);

} // namespace Quill::Imap
