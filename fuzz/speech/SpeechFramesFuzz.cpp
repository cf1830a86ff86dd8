// Frames cut at arbitrary points, through both readers: the helper's reader of requests and the application's
// reader of answers. The first byte picks the chunk size.

#include "speech/Protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill::Speech;
    if (size == 0)
        return 0;
    std::size_t chunk = data[0] % 16 + 1;
    std::string_view bytes(reinterpret_cast<char const*>(data + 1), size - 1);
    // A small limit keeps the fuzzer's memory low; the real limit only changes the number.
    FrameReader reader(1 << 20);
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
        if (!reader.feed(bytes.substr(offset, chunk)))
            break;
        while (auto frame = reader.next()) {
            (void)decode_engine_config(frame->payload);
            (void)decode_generation(frame->payload);
        }
    }
    auto source = [&](std::span<char> buffer) -> Quill::Result<std::size_t> {
        auto count = std::min({ chunk, buffer.size(), bytes.size() });
        std::memcpy(buffer.data(), bytes.data(), count);
        bytes.remove_prefix(count);
        return count;
    };
    while (read_answer(source, 1 << 20)) { }
    return 0;
}
