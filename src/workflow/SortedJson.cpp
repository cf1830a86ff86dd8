#include "workflow/SortedJson.h"

#include "common/JsonOrder.h"

#include <vector>

namespace Quill {

// Walks without recursion, so a deeply nested value cannot exhaust the stack.
static bool keys_in_order(Json const& value)
{
    std::vector<Json const*> pending { &value };
    while (!pending.empty()) {
        Json const* node = pending.back();
        pending.pop_back();
        if (!node->is_structured())
            continue;
        if (node->is_object()) {
            std::string const* previous = nullptr;
            for (auto it = node->begin(); it != node->end(); ++it) {
                // Keys of one object are unique; std::string compares as unsigned bytes.
                if (previous && !(*previous < it.key()))
                    return false;
                previous = &it.key();
            }
        }
        for (auto const& child : *node)
            pending.push_back(&child);
    }
    return true;
}

void sort_flow_json(Json& value)
{
    // Stored configs and the values the steps build are nearly always in order already; checking is far cheaper
    // than rebuilding every object.
    if (!keys_in_order(value))
        sort_json_keys(value);
}

std::string sorted_json_text(Json value)
{
    sort_flow_json(value);
    return json_compact(value);
}

} // namespace Quill
