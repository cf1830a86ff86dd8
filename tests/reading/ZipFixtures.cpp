/*
 * Builds ZIP archives byte by byte in memory, so a caller can set each entry's checksum, sizes,
 * method and flags independently of its payload. Raw Deflate and CRC-32 come from zlib and feed a
 * correct entry, which a test may then alter before the archive is assembled. A finished archive
 * can also be handed to the external unzip tool for a second opinion.
 */
#include "ZipFixtures.h"

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <zlib.h>

namespace Quill::Testing {

namespace {

// ZIP numbers are little-endian: 0x04034b50 goes out through put32 as 50 4B 03 04.
void put16(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

} // namespace

std::uint32_t crc32_of(std::string_view data)
{
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<Bytef const*>(data.data()), static_cast<uInt>(data.size())));
}

std::string raw_deflate(std::string_view data)
{
    z_stream stream {};
    // Negative window bits select a bare Deflate stream without zlib header or trailer, which is
    // the form ZIP stores.
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // The deflateBound size lets one Z_FINISH call hold the whole result; the resize below cuts it
    // to the bytes written.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

RawZipEntry raw_entry(std::string name, std::string_view data, std::uint16_t method)
{
    return { std::move(name), method, method == 8 ? raw_deflate(data) : std::string(data), crc32_of(data),
        data.size() };
}

std::string build_raw_zip(std::vector<RawZipEntry> const& entries)
{
    std::string body;
    std::string directory;
    for (auto const& entry : entries) {
        // Both headers share this 26-byte run, so an entry's local and central copies agree even
        // when its values are wrong.
        auto fields = [&](std::string& out) {
            put16(out, 20);
            put16(out, entry.flags);
            put16(out, entry.method);
            put16(out, 0);
            put16(out, 0x21);
            put32(out, entry.crc32);
            put32(out, static_cast<std::uint32_t>(entry.payload.size()));
            put32(out, static_cast<std::uint32_t>(entry.uncompressed_size));
            put16(out, static_cast<std::uint32_t>(entry.name.size()));
            put16(out, 0);
        };
        // Taken before the local header is appended, since the directory must point at that
        // header's first byte.
        auto offset = static_cast<std::uint32_t>(body.size());
        put32(body, 0x04034b50);
        fields(body);
        body += entry.name;
        body += entry.payload;
        put32(directory, 0x02014b50);
        put16(directory, 20);
        fields(directory);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, offset);
        directory += entry.name;
    }
    // The body comes first, so its size doubles as the directory's offset in the end record.
    std::string out = body + directory;
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, static_cast<std::uint32_t>(body.size()));
    put16(out, 0);
    return out;
}

std::string unzip_test_failure(std::filesystem::path const& archive)
{
    std::string command = "unzip -tq '" + archive.string() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return "unzip could not be started";
    std::string output;
    std::array<char, 4096> buffer;
    while (auto got = fread(buffer.data(), 1, buffer.size(), pipe.get()))
        output.append(buffer.data(), got);
    // release() gives up ownership first, so the deleter does not close the pipe a second time.
    int status = pclose(pipe.release());
    if (status == 0 && output.find("No errors detected") != std::string::npos)
        return {};
    return output.empty() ? "unzip failed" : output;
}

} // namespace Quill::Testing
