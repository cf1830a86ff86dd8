#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Testing {

// An archive entry written field by field, so a test can state a wrong checksum, size or method on purpose.
struct RawZipEntry {
    std::string name;
    std::uint16_t method { 0 };
    std::string payload; // the bytes stored as the entry's data, already compressed
    std::uint32_t crc32 { 0 };
    std::uint64_t uncompressed_size { 0 };
    std::uint16_t flags { 0 };
};

// An entry whose fields are all correct for `data` (method 0 stores it, 8 deflates it).
RawZipEntry raw_entry(std::string name, std::string_view data, std::uint16_t method);
std::string build_raw_zip(std::vector<RawZipEntry> const& entries);

std::string raw_deflate(std::string_view data);
std::uint32_t crc32_of(std::string_view data);

// Runs `unzip -t` on the archive; the output when it reports a problem, else empty.
std::string unzip_test_failure(std::filesystem::path const& archive);

} // namespace Quill::Testing
