// The view description the interface sends: any JSON the strict reader accepts either reads as a request or is
// refused with a text, and a request read writes back as JSON the reader takes again.
#include "common/Json.h"
#include "context/Context.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto json = Quill::parse_json_strict(text);
    if (!json)
        return 0;
    auto request = Quill::read_context_request(*json);
    if (!request) {
        if (request.error().empty())
            __builtin_trap();
        return 0;
    }
    if (request->active_view) {
        Quill::Json view = *request->active_view;
        auto again = Quill::read_ui_view_context(view);
        if (!again || again->panel_id != request->active_view->panel_id
            || again->selected_refs.size() != request->active_view->selected_refs.size())
            __builtin_trap();
    }
    for (auto const& ref : request->selected_refs) {
        Quill::Json written = ref;
        auto again = Quill::read_resource_ref(written);
        if (!again || again->kind != ref.kind || again->id != ref.id || again->revision != ref.revision)
            __builtin_trap();
    }
    return 0;
}
