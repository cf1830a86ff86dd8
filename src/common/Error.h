#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace Quill {

// The one error type below the command layer: a kind, an optional number (SQLite's result code or an errno value)
// and a text. It never turns into text by itself: `to_string` makes its display text, and the dispatcher calls it
// where a command answers. The four text kinds display their text unchanged, so an already coded UI error string
// passes through.
class Error {
public:
    enum class Kind {
        Sqlite,
        Io,
        Invalid,
        Message,
        Remote,
        Conflict,
        Stopped,
    };

    static Error sqlite(int code, std::string message) { return Error(Kind::Sqlite, std::move(message), code); }
    static Error io(std::error_code error) { return Error(Kind::Io, error.message(), error.value()); }
    static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
    static Error invalid(std::string text) { return Error(Kind::Invalid, std::move(text)); }
    static Error message(std::string text) { return Error(Kind::Message, std::move(text)); }
    static Error remote(std::string text) { return Error(Kind::Remote, std::move(text)); }
    static Error conflict(std::string text) { return Error(Kind::Conflict, std::move(text)); }
    static Error stopped() { return Error(Kind::Stopped, {}); }

    // An I/O error converts implicitly, as SQLite errors do through the connection layer.
    Error(std::error_code error)
        : Error(io(error))
    {
    }
    // A ready text (the error of a Result<T>) is a message: TRY carries it into a function that fails with Error,
    // and its display text stays the same.
    Error(std::string text)
        : Error(Kind::Message, std::move(text))
    {
    }

    Kind kind() const { return m_kind; }
    // SQLite's primary result code (-1 for a failure of the access layer) or the errno value of an I/O error.
    std::optional<int> code() const { return m_code; }
    // The payload text without the kind's prefix.
    std::string const& text() const { return m_text; }

    // Invalid and Conflict cannot succeed on a retry.
    bool is_final() const { return m_kind == Kind::Invalid || m_kind == Kind::Conflict; }

    // The display text: "数据库错误：…" for SQLite, "文件错误：…" for I/O, "已停止。" when stopped, the text otherwise.
    std::string to_string() const;

private:
    Error(Kind kind, std::string text, std::optional<int> code = std::nullopt)
        : m_kind(kind)
        , m_code(code)
        , m_text(std::move(text))
    {
    }

    Kind m_kind;
    std::optional<int> m_code;
    std::string m_text;
};

template<typename T>
using ErrorOr = std::expected<T, Error>;

inline constexpr char UI_ERROR_MARK = '\x01';

// U+0001, the code, "|" and each parameter (with "|" and U+0001 removed), U+0001, the readable text.
std::string ui_error_string(std::string_view code, std::initializer_list<std::string_view> params, std::string text);
std::string ui_error_string_of(std::string_view code, std::initializer_list<std::string_view> params,
    std::string_view const* more_params, std::size_t more_count, std::string text);

bool is_coded_error(std::string_view text);

// Wraps an arbitrary error text in a code and a prefix phrase, unless it already carries a code (then the
// innermost code survives unchanged).
std::string ui_error_wrap(
    std::string_view code, std::initializer_list<std::string_view> params, std::string_view prefix, std::string text);

} // namespace Quill
