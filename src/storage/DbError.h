#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace Quill {

// The one storage error type. Its display text is what a command answers; the four text variants display their
// text unchanged, so an already coded UI error string passes through.
class DbError {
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

    static DbError sqlite(int code, std::string message) { return DbError(Kind::Sqlite, std::move(message), code); }
    static DbError io(std::error_code error) { return DbError(Kind::Io, error.message(), error.value()); }
    static DbError io(std::string text) { return DbError(Kind::Io, std::move(text)); }
    static DbError invalid(std::string text) { return DbError(Kind::Invalid, std::move(text)); }
    static DbError message(std::string text) { return DbError(Kind::Message, std::move(text)); }
    static DbError remote(std::string text) { return DbError(Kind::Remote, std::move(text)); }
    static DbError conflict(std::string text) { return DbError(Kind::Conflict, std::move(text)); }
    static DbError stopped() { return DbError(Kind::Stopped, {}); }

    // An I/O error converts implicitly, as SQLite errors do through the connection layer.
    DbError(std::error_code error)
        : DbError(io(error))
    {
    }

    Kind kind() const { return m_kind; }
    // SQLite's primary result code (or -1 for a failure of the access layer); the errno value for Io.
    int code() const { return m_code; }
    // The payload text without the variant's prefix.
    std::string const& text() const { return m_text; }

    // Invalid and Conflict cannot succeed on a retry.
    bool is_final() const { return m_kind == Kind::Invalid || m_kind == Kind::Conflict; }

    std::string to_string() const;
    // Lets TRY carry a DbError into a function that fails with text.
    operator std::string() const { return to_string(); }

private:
    DbError(Kind kind, std::string text, int code = 0)
        : m_kind(kind)
        , m_code(code)
        , m_text(std::move(text))
    {
    }

    Kind m_kind;
    int m_code;
    std::string m_text;
};

template<typename T>
using DbResult = std::expected<T, DbError>;

std::string error_to_string(DbError error);

inline constexpr char UI_ERROR_MARK = '\x01';

// U+0001, the code, "|" and each parameter (with "|" and U+0001 removed), U+0001, the readable text.
std::string ui_error_string(std::string_view code, std::initializer_list<std::string_view> params, std::string text);
std::string ui_error_string_of(std::string_view code, std::initializer_list<std::string_view> params,
    std::string_view const* more_params, std::size_t more_count, std::string text);

bool is_coded_error(std::string_view text);

// Wraps an arbitrary error text in a code and a prefix phrase, unless it already carries a code (then the
// innermost code survives unchanged).
std::string ui_error_wrap(std::string_view code, std::initializer_list<std::string_view> params, std::string_view prefix,
    std::string text);

}
