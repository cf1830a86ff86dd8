#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Quill {

// The application identifier: it names the per-user data, config and cache folders.
inline constexpr char const* APP_IDENTIFIER = "com.brackenfel.quillstrand";

// HOME, else USERPROFILE, else the working folder, else "/". An empty HOME gives the empty path.
std::filesystem::path home_dir();

// Wall-clock Unix milliseconds; 0 for a clock set before 1970.
std::int64_t now_ms();

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(char const* name);

// Makes the allocator keep freed memory for reuse: blocks under 32 MiB come from the heap, and a heap gives memory
// back to the system only when 64 MiB lie free at its top. glibc's adaptive rule reaches these values by itself once
// a block that large has been freed; until then it trims the heap whenever 128 KiB lie free, so work that frees and
// allocates a few hundred kilobytes in turn (a workflow step's texts and JSON, then the database write that records
// it) pays a trim and a page fault on every page of the next growth. Call first thing in main, before any thread.
void keep_freed_memory_for_reuse();

} // namespace Quill
