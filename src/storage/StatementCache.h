#pragma once

#include "storage/Database.h"

namespace Quill {

// From now on, the connection keeps the statements it prepares for reuse instead of compiling the same text again:
// for a connection that runs the same few statements many times (the folder scan stores each message in its own
// transaction). Off by default; the cache goes when the connection closes. An idle statement is reset, so it holds
// no lock and pins no snapshot.
void enable_statement_cache(Connection const& connection);

} // namespace Quill
