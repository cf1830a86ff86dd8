#pragma once

namespace Quill {

// SIGPIPE ignored process-wide: a write to a closed pipe or socket (a dead MCP server, a dropped IMAP connection)
// then fails with EPIPE instead of ending the process. Idempotent; start-up calls it first.
void ignore_broken_pipe_signal();

} // namespace Quill
