#pragma once

#include "common/Result.h"
#include "platform/Paths.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// Background images larger than this are refused before they are read.
inline constexpr std::uint64_t MAX_SKIN_IMAGE_BYTES = 64ull << 20;

// Reads a picked file whole. Only a regular file (checked before opening, so a FIFO or a device never blocks) of at
// most `limit` bytes is read; anything else fails with the "reading.not_found" error for `shown_path`.
Result<std::string> read_picked_file(
    std::filesystem::path const& path, std::uint64_t limit, std::filesystem::path const& shown_path);

// 16 lower-case hex digits of the first 8 bytes of the SHA-256 of the bytes.
std::string content_digest(std::string_view bytes);

// "books" in the account data folder, created when missing.
Result<std::filesystem::path> books_dir(Platform::PathResolver const& paths);

// Writes a content-addressed file unless a regular file of that name exists. The bytes go through a temporary
// sibling and a rename, so a torn write never leaves a file of the final name behind. The error text is the
// operating system's.
// The path lies below the data root and is reached without following a link (see data_root_path).
Result<void> write_content_copy(
    Platform::PathResolver const& paths, std::filesystem::path const& path, std::string_view bytes);

struct ShelfCopy {
    std::string path;
    std::string format;
    std::string digest;
};

// The picked file's bytes as the shelf copy "<digest>.<extension>" in the books folder. `digest`, when given, is
// the bytes' content digest computed already (a large book is hashed once).
Result<ShelfCopy> book_copy_to_shelf(Platform::PathResolver const& paths, std::filesystem::path const& picked,
    std::string_view bytes, std::optional<std::string> digest = std::nullopt);

// A title as a file-name stem: forbidden and control characters dropped, blanks and dots trimmed, 40 characters.
std::string title_file_stem(std::string_view title);

// Where a book's file goes for a new title: the same folder, "<stem>-<tag>.<extension>".
std::filesystem::path renamed_book_path(
    std::filesystem::path const& current, std::string_view digest, std::string_view trimmed_title);

// The stored background value for a picked image: its copy in "reading-skins" of the account data folder.
Result<std::string> copy_skin_image(Platform::PathResolver const& paths, std::string_view picked);

} // namespace Quill
