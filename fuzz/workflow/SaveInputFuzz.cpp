// A workflow to be saved is JSON from the interface or the assistant's tools: read it as the command does, then run
// the checks that come before the store in their order.
#include "common/Json.h"
#include "workflow/SaveInput.h"
#include "workflow/SortedJson.h"
#include "workflow/Steps.h"
#include "workflow/Store.h"

#include <cstddef>
#include <cstdint>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto value = Quill::parse_json_strict(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!value)
        return 0;
    auto input = Quill::save_input_from_json(*value);
    if (!input)
        return 0;
    for (auto const& step : input->steps) {
        // The stored form of a config reads back as itself.
        auto text = Quill::sorted_json_text(step.config);
        auto reread = Quill::parse_json_strict(text);
        if (!reread || Quill::sorted_json_text(*reread) != text)
            __builtin_trap();
    }
    if (!Quill::validate_flow_steps(input->steps))
        return 0;
    if (!Quill::check_flow_step_count(input->steps.size()))
        return 0;
    auto const count = input->steps.size();
    auto const edges = input->edges.size();
    if (!Quill::check_flow_graph(*input))
        return 0;
    // Accepted: same steps and edges, every edge points forward, no step has two upstreams.
    if (input->steps.size() != count || input->edges.size() != edges)
        __builtin_trap();
    std::set<std::int64_t> targets;
    for (auto const& edge : input->edges) {
        if (edge.from < 0 || edge.from >= edge.to || edge.to >= static_cast<std::int64_t>(count))
            __builtin_trap();
        if (!targets.insert(edge.to).second)
            __builtin_trap();
    }
    return 0;
}
