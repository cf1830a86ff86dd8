#include "common/JsonOrder.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Quill {

void sort_json_keys(Json& value)
{
    std::vector<Json*> pending { &value };
    while (!pending.empty()) {
        Json* node = pending.back();
        pending.pop_back();
        if (node->is_object()) {
            std::vector<std::pair<std::string, Json>> members;
            members.reserve(node->size());
            for (auto it = node->begin(); it != node->end(); ++it)
                members.emplace_back(it.key(), std::move(it.value()));
            // Keys of one object are unique; std::string compares as unsigned bytes, the order wanted here.
            std::sort(members.begin(), members.end(),
                [](auto const& left, auto const& right) { return left.first < right.first; });
            // Appended straight to the object's storage: its own insert searches the members one by one.
            *node = Json::object();
            auto& storage = static_cast<Json::object_t::Container&>(node->get_ref<Json::object_t&>());
            storage.reserve(members.size());
            for (auto& [key, member] : members)
                storage.emplace_back(std::move(key), std::move(member));
        }
        if (node->is_structured()) {
            for (auto& child : *node)
                pending.push_back(&child);
        }
    }
}

} // namespace Quill
