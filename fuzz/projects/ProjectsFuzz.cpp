// Project names and document folders are any text (typed, or carried by synced rows): the slug must always be a
// harmless single folder name and every folder text must map onto a zone. The migration log may hold anything.
#include "common/Json.h"
#include "common/Unicode.h"
#include "projects/Store.h"
#include "projects/ZoneMigration.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace Quill;

static void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string text(reinterpret_cast<char const*>(data), size);

    auto slug = project_slug(text);
    require(!slug.empty() && slug.size() <= 255 - 4); // room for "-999"
    require(slug.find('/') == std::string::npos && slug.find('\0') == std::string::npos);
    require(slug.front() != '.');
    require(is_valid_utf8(slug));

    auto zone = normalize_zone(text);
    bool known = false;
    for (auto const& entry : ZONES)
        known = known || zone == entry.id;
    require(known);

    auto log
        = zone_log_text(text, { { "01-概览", "01-立项", "rename", {} }, { "04-素材", "03-执行", "merge", { text } } },
            "2026-11-22T09:30:05+08:00");
    auto parsed = parse_json_strict(log);
    require(parsed && parsed->is_array() && parsed->size() >= 2);
    require(log.empty() || log.back() != '\n');
    return 0;
}
