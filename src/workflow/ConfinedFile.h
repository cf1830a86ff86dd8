#pragma once

#include "common/Error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Quill {

// Every file a workflow step names lies inside one base folder (the workflows folder). The path text comes from
// a stored step configuration, so it is outside input: it is checked as text first, then every folder on the way
// is opened by descriptor without following links, so neither a ".." nor a symbolic link (dangling or not, at any
// depth) can lead a write or a read out of the base folder, and no check is apart from the open that follows it.
// Every refusal is an `invalid` error; failures of the file system are `io` errors.

// The most bytes a step reads as text.
inline constexpr std::uint64_t FLOW_READ_LIMIT = 262'144;

// Checks the path and where it leads, and answers the joined path (the base folder as given, then the segments).
// Refuses a target that is a symbolic link or a folder. Writes nothing.
ErrorOr<std::filesystem::path> write_inside_dir(std::filesystem::path const& base, std::string_view relative_path);

enum class ExistingFile {
    // The target is replaced.
    Replace,
    // A taken name moves on to the first free "{stem} (2){extension}", "(3)" …, each claimed by a rename that
    // never replaces, so two writers of one name at once both keep their files.
    Keep,
};

// Writes the whole file atomically (a hidden temporary sibling, flushed, then renamed onto the target), creating
// the base folder and the folders on the way. Answers the path written.
ErrorOr<std::filesystem::path> confined_write(std::filesystem::path const& base, std::string_view relative_path,
    std::string_view bytes, ExistingFile existing = ExistingFile::Replace);

// Appends to the file, creating it (0666 before the process mask) and the folders on the way. Answers the joined
// path.
ErrorOr<std::filesystem::path> confined_append(
    std::filesystem::path const& base, std::string_view relative_path, std::string_view bytes);

struct ConfinedRead {
    std::filesystem::path path;
    std::string bytes;
    // The size the opened file had; `bytes` holds at most `limit` + 1 of them.
    std::uint64_t size { 0 };
};

// Opens a regular file without blocking and reads at most `limit` + 1 bytes from that same descriptor, so the
// size test and the read see one file. A missing file and a file that is not regular are `invalid` errors with
// the texts the caller gives; other troubles of the file system are `io` errors.
struct ConfinedReadTexts {
    std::string missing;
    std::string not_regular;
};
ErrorOr<ConfinedRead> confined_read(std::filesystem::path const& base, std::string_view relative_path,
    std::uint64_t limit, ConfinedReadTexts const& texts);

} // namespace Quill
