#pragma once

#include "common/Error.h"

#include <string>

namespace Quill {

// The storage error: the general error with its seven kinds (SQLite, I/O, invalid input, message, remote failure,
// conflict, stopped). Stores answer DbResult; the dispatcher turns the error into the interface's text.
using DbError = Error;

template<typename T>
using DbResult = ErrorOr<T>;

std::string error_to_string(DbError const& error);
}
