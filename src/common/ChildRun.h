#pragma once

#include "common/Error.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// A program run to its end: argv without a shell, standard input the null device, its output captured up to a
// bound, in a process group of its own that is killed when the run is stopped, when this process ends (the
// parent-death signal) or when the application leaves (`kill_running_children`).
struct ChildRunOptions {
    std::string program;
    std::vector<std::string> args {};
    // Looks the program up on PATH when it names no folder.
    bool search_path { false };
    // Bytes kept of the standard output and of the standard error each; what comes beyond is read and dropped.
    // Default: 64 KiB.
    std::size_t capture_limit { 64 * 1024 };
    // Called with each line of the standard output (without its line break) as it arrives, instead of keeping the
    // output; a failure kills the run, which then fails with it. Default: none.
    std::function<ErrorOr<void>(std::string_view)> on_output_line {};
    // The run is stopped once this descriptor turns readable (a pipe or an eventfd). -1: never.
    int stop_fd { -1 };
};

struct ChildExit {
    // The wait status (WIFEXITED and the like read it).
    int status { 0 };
    // At most `capture_limit` bytes each; the output is empty when lines went to `on_output_line`.
    std::string output;
    std::string errors;
};

// Fails with an I/O error carrying the error number when the program cannot be started, with Error::stopped()
// when the stop descriptor turned readable (the group is killed and reaped first), or with the failure of
// `on_output_line`.
ErrorOr<ChildExit> run_child(ChildRunOptions const& options);

// Kills the process groups of every run still going; for the application's way out.
void kill_running_children();

} // namespace Quill
