#pragma once

#include "common/Spawn.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The icon cache key of an application path: "v3-" and the FNV-1a 64-bit hash of the path's bytes as 16 lower-case
// hexadecimal digits. The digit after "v" is the cache scheme's version.
std::string launcher_icon_key(std::string_view application_path);

// Writes a PNG of the application's icon to `output`; true on success.
using IconRenderer = std::function<bool(std::string const& application_path, std::filesystem::path const& output)>;

// The icon as "data:image/png;base64,…" from the cache in `icons_dir`, rendered once per path and cached (or marked
// ".none" when rendering failed, after which the path gets no icon and no new attempt). At most one call works on
// one key at a time; a cached hit takes no lock. Runs on any thread; with the real renderer it waits for the
// rendering child (at most ICON_RENDER_DEADLINE per rendering), so it belongs on a worker, not the main thread.
std::optional<std::string> launcher_icon_extract(
    std::string const& application_path, std::filesystem::path const& icons_dir, IconRenderer const& render = {});

// Icon image files larger than this count as a failed rendering.
inline constexpr std::uint64_t ICON_SOURCE_MAX_BYTES = 4 * 1024 * 1024;
// Longest side of a rendered icon, in pixels.
inline constexpr int ICON_SIZE = 128;

// The real renderer: creates `output` exclusively through the owner of our folders, runs the icon helper
// (`launcher_icon_helper_program`) with the application path and "-" and that file as its standard output through
// run_with_deadline, and succeeds when it ended with status 0 (the file is removed otherwise). A picture
// that takes the decoder minutes, or a file that never ends, costs the helper its life at the deadline, not us.
bool launcher_icon_render(std::string const& application_path, std::filesystem::path const& output);

// What the icon helper does, in its own process: a desktop entry's Icon (an absolute file, or a name looked up in
// the icon theme at 128 px), or for any other path the icon of its content type; written as a PNG of at most 128 px
// on its longer side. True on success. Never call it in the application: decoding a hostile picture has no bound
// on time.
bool launcher_icon_render_here(std::string const& application_path, std::filesystem::path const& output);
// The same rendering, the PNG written to the descriptor `output` (the helper's standard output); true on success.
bool launcher_icon_render_to(std::string const& application_path, int output);

// `quillstrand-icon` beside the running executable, unless set_launcher_icon_helper_program chose another.
std::filesystem::path launcher_icon_helper_program();
// Chooses the icon helper for the rest of the process (tests run from a folder without it).
void set_launcher_icon_helper_program(std::filesystem::path program);

// How long an icon rendering may take before its child is killed.
inline constexpr std::chrono::milliseconds ICON_RENDER_DEADLINE { 3000 };

enum class DeadlineOutcome {
    // The child exited with status 0.
    Succeeded,
    // The child ended otherwise (another status, or a signal of its own).
    Failed,
    // The child could not be started or waited for, or was killed at the deadline.
    NotFinished,
};

// Starts `command` with its standard input and error on the null device (whatever the options say) and its
// output where `command.output` says (the null device by default), waits for it up to
// `deadline` on the monotonic clock, then kills it with SIGKILL and reaps it. The child is killed with us too.
DeadlineOutcome run_with_deadline(SpawnOptions command, std::chrono::milliseconds deadline = ICON_RENDER_DEADLINE);

} // namespace Quill
