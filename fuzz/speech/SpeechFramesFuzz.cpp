// The frames a speech helper sends back, cut at arbitrary points: the first byte picks the chunk size.

#include "speech/Protocol.h"

#include <cstddef>
#include <cstdint>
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
            (void)decode_audio(frame->payload);
            (void)decode_engine_config(frame->payload);
            (void)decode_generation(frame->payload);
        }
    }
    return 0;
}
