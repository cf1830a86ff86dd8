#pragma once

#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace Quill {

// A fatal error ends the thread (or task) it happens in, never the process. Each boundary catches it and reports
// it here: a "PANIC" line in record-trace.log once the trace is installed, and a line on standard error.

// Installs the trace file that panic lines go to (setup does this once it knows the path), and a terminate
// handler that reports before aborting.
void install_panic_trace(std::filesystem::path trace_file);
void install_terminate_handler();

// Location "file:line", or empty for "（位置未知）".
void report_panic(std::string_view location, std::string_view payload);

// Text of the exception being handled, or "（panic 内容不是字符串）".
std::string current_exception_text();

// Runs `body`, turning any exception into a reported panic. Returns false when it panicked.
bool run_guarded(std::function<void()> const& body, std::string_view what = {});

// Starts a detached thread whose exceptions are reported as panics; false when the thread cannot be created.
bool spawn_detached_thread(std::string name, std::function<void()> body);

}
