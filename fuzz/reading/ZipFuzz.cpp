// The ZIP reader opens books and office files from anywhere; the writer must produce what the reader reads back.
#include "common/Zip.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string bytes(reinterpret_cast<char const*>(data), size);
    // Small limits keep each run quick; the checks are the same at any size.
    Quill::ZipLimits const limits { .max_entry_size = 1 << 20, .max_total_size = 4 << 20 };
    if (auto reader = Quill::ZipReader::from_bytes(bytes, limits)) {
        for (std::size_t index = 0; index < reader->entry_count(); ++index) {
            if (auto entry = reader->entry_at(index)) {
                auto content = reader->read(*entry);
                if (content && content->size() != entry->uncompressed_size)
                    std::abort();
            }
        }
        if (reader->bytes_produced() > limits.max_total_size)
            std::abort();
    }

    // Round trip: the input split into a name and a body, under each method.
    if (size == 0)
        return 0;
    std::size_t split = data[0] % size;
    std::string name = bytes.substr(1, split);
    std::string body = bytes.substr(split);
    Quill::ZipWriter writer(0);
    for (auto method : { Quill::ZipMethod::Stored, Quill::ZipMethod::Deflate, Quill::ZipMethod::Zstd }) {
        if (!writer.add(name, body, method))
            std::abort();
    }
    auto archive = writer.finish();
    if (!archive)
        std::abort();
    auto reader = Quill::ZipReader::from_bytes(std::move(*archive));
    if (!reader || reader->entry_count() != 3)
        std::abort();
    for (std::size_t index = 0; index < 3; ++index) {
        auto entry = reader->entry_at(index);
        if (!entry || entry->name != name || reader->read(*entry) != body)
            std::abort();
    }
    return 0;
}
