#pragma once

#include "common/Result.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Quill {

// The compression methods we read and write: stored, Deflate (zlib) and Zstandard (libzstd; 20 is the method
// number older writers used for it, 93 the current one).
enum class ZipMethod : std::uint16_t {
    Stored = 0,
    Deflate = 8,
    ZstdLegacy = 20,
    Zstd = 93,
};

// Books and office files come from anywhere: a few kilobytes of Deflate can claim gigabytes. Every entry is
// refused above `max_entry_size` and an archive stops reading once `max_total_size` bytes have been produced,
// both before allocating and while decompressing.
struct ZipLimits {
    std::uint64_t max_entry_size { 64ull << 20 };
    std::uint64_t max_total_size { 512ull << 20 };
};

// One entry of the central directory, with the position of its data once its local header has been checked.
struct ZipEntry {
    std::string name;
    std::uint16_t method { 0 };
    std::uint16_t flags { 0 };
    std::uint32_t crc32 { 0 };
    std::uint64_t compressed_size { 0 };
    std::uint64_t uncompressed_size { 0 };
    std::uint64_t local_header_offset { 0 };
    std::uint64_t data_offset { 0 };
};

// A ZIP archive read through its central directory. Error texts are short Chinese phrases meant to be shown
// inside a caller's own message. Not thread-safe; open one reader per thread.
class ZipReader {
public:
    // Takes ownership of an open, readable file descriptor (closed also when opening fails).
    static Result<ZipReader> from_fd(int fd, ZipLimits limits = {});
    // An archive held in memory.
    static Result<ZipReader> from_bytes(std::string bytes, ZipLimits limits = {});

    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    std::size_t entry_count() const { return m_entries.size(); }
    // All names in archive order.
    std::vector<std::string> entry_names() const;

    // Whether the central directory lists an entry of exactly this name, readable or not.
    bool contains(std::string_view name) const { return m_index.contains(std::string(name)); }
    // The entry with exactly this name (the first one when a name repeats), with its local header checked.
    Result<ZipEntry> entry(std::string_view name) const;
    Result<ZipEntry> entry_at(std::size_t index) const;

    // The whole uncompressed data, with the CRC-32 and the declared size checked and the limits applied.
    Result<std::string> read(ZipEntry const& entry);
    Result<std::string> read(std::string_view name);

    // Refuses at once, for the limits, reads whose sizes as declared in the central directory would pass them
    // (one name may stand for several reads of its entry; names of no entry count nothing), so that a caller that
    // knows what it will read does not unpack the first entries only to be refused at a later one.
    Result<void> check_declared(std::span<std::string const> names);

    // Uncompressed bytes handed out so far; counts against `max_total_size`.
    std::uint64_t bytes_produced() const { return m_bytes_produced; }
    // True once a read was refused for the limits, so callers can tell a hostile archive from a damaged entry.
    bool limit_reached() const { return m_tripped_limit != 0; }
    // The limit that refused, in bytes: `max_entry_size` or `max_total_size`; 0 while none has.
    std::uint64_t tripped_limit() const { return m_tripped_limit; }

private:
    struct Source;
    ZipReader(std::unique_ptr<Source>, ZipLimits);
    Result<void> load_central_directory();
    Result<std::string> read_stored(ZipEntry const&);
    Result<std::string> read_deflate(ZipEntry const&);
    Result<std::string> read_zstd(ZipEntry const&);
    Unexpected refuse_entry_size();
    Unexpected refuse_total_size();

    std::unique_ptr<Source> m_source;
    ZipLimits m_limits;
    std::uint64_t m_central_directory_offset { 0 };
    std::vector<ZipEntry> m_entries;
    std::unordered_map<std::string, std::size_t> m_index;
    std::uint64_t m_bytes_produced { 0 };
    std::uint64_t m_tripped_limit { 0 };
};

// Builds an archive in memory. Entries get the writer's time stamp (local time, by default the time the writer
// was made); Deflate uses zlib's default level.
class ZipWriter {
public:
    explicit ZipWriter(std::optional<std::time_t> time_stamp = std::nullopt);

    Result<void> add(std::string_view name, std::string_view data, ZipMethod method = ZipMethod::Deflate);
    // The archive's bytes; the writer is empty afterwards.
    Result<std::string> finish();

private:
    std::string m_body;
    std::string m_central_directory;
    std::size_t m_count { 0 };
    std::uint16_t m_dos_time { 0 };
    std::uint16_t m_dos_date { 0 };
};

} // namespace Quill
