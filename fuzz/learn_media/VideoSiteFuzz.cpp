// The material's link is typed by the user and the site's answers come from the network: reading either must never
// crash, and what comes out must keep the promised shape (an id of "BV" and ten ASCII letters or digits found in
// the text, a part of at least 1, a stream address with an http(s) prefix).
#include "learn/media/VideoSite.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

static void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

static bool is_id_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto id = Quill::bv_id_from_source(text)) {
        require(id->size() == 12 && id->starts_with("BV"));
        for (std::size_t at = 2; at < id->size(); ++at)
            require(is_id_char((*id)[at]));
        require(text.find(id->substr(2)) != std::string_view::npos);
    }
    require(Quill::page_from_source(text) >= 1);

    auto answer = Quill::parse_json_strict(text, { .refuse_duplicate_keys = false });
    if (!answer)
        return 0;
    auto code = Quill::video_site_code(*answer);
    require(Quill::video_site_check_code(*answer, "视频信息").has_value() == (code == 0));
    for (std::uint32_t part : { 1u, 2u, 4294967295u })
        (void)Quill::video_site_cid(*answer, part);
    if (auto address = Quill::pick_dash_audio_url(*answer))
        require(address->starts_with("https://") || address->starts_with("http://"));
    return 0;
}
