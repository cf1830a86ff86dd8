#pragma once

// Packages written by the tests with the shared ZIP writer from hand-written parts.

#include "common/Zip.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Quill::Testing {

using Parts = std::vector<std::pair<std::string, std::string>>;

inline std::string office_package(Parts const& parts)
{
    ZipWriter writer(0);
    for (auto const& [name, text] : parts)
        (void)writer.add(name, text);
    return *writer.finish();
}

// The package with a 32-bit field of one entry rewritten in its central record and its local header.
inline std::string with_entry_field(
    std::string package, std::string const& entry, std::size_t central_at, std::size_t local_at, std::uint32_t value)
{
    auto get = [&](std::size_t at, int bytes) {
        std::uint32_t value = 0;
        for (int index = bytes - 1; index >= 0; --index)
            value = (value << 8) | static_cast<unsigned char>(package[at + index]);
        return value;
    };
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int index = 0; index < 4; ++index)
            package[at + index] = static_cast<char>((value >> (8 * index)) & 0xff);
    };
    for (auto at = package.find("PK\x01\x02"); at != std::string::npos; at = package.find("PK\x01\x02", at + 4)) {
        auto name_length = get(at + 28, 2);
        if (package.compare(at + 46, name_length, entry) != 0)
            continue;
        put(at + central_at, value);
        put(get(at + 42, 4) + local_at, value);
    }
    return package;
}

// The uncompressed size one entry declares.
inline std::string with_declared_size(std::string package, std::string const& entry, std::uint32_t size)
{
    return with_entry_field(std::move(package), entry, 24, 22, size);
}

// A checksum that does not match the entry's data.
inline std::string with_bad_crc(std::string package, std::string const& entry)
{
    return with_entry_field(std::move(package), entry, 16, 14, 0x12345678u);
}

inline std::string word_document(std::string const& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<w:document "
           "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
        + body + "</w:body></w:document>";
}

inline std::string worksheet(std::string const& rows)
{
    return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + rows
        + "</sheetData></worksheet>";
}

} // namespace Quill::Testing
