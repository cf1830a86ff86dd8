// The history sent to the model, over random rows: it never fails, and every call of an assistant message that does
// not wait for confirmation is answered before the next user or assistant message, as both request formats demand.
#include "agent/Vision.h"

#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace Quill;

namespace {

std::string small_id(FuzzedDataProvider& input)
{
    return std::string(1, static_cast<char>('a' + input.ConsumeIntegralInRange<int>(0, 5)));
}

std::string text(FuzzedDataProvider& input)
{
    // Mostly short texts, now and then long ones, so the budget cut and the clamp are both reached.
    auto length = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(0, 40)
                                      : input.ConsumeIntegralInRange<std::size_t>(0, 9000);
    return std::string(length, static_cast<char>('x' + input.ConsumeIntegralInRange<int>(0, 2)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::vector<AgentMessageRow> rows;
    std::set<std::string> pending_ids;
    auto count = input.ConsumeIntegralInRange<int>(0, 40);
    for (int i = 0; i < count; ++i) {
        AgentMessageRow row;
        row.id = i + 1;
        switch (input.ConsumeIntegralInRange<int>(0, 6)) {
        case 0:
        case 1:
            row.role = "user";
            break;
        case 2:
        case 3: {
            row.role = "assistant";
            auto calls = input.ConsumeIntegralInRange<int>(0, 3);
            for (int c = 0; c < calls; ++c)
                row.calls.push_back({ small_id(input), "tool", "{}" });
            if (input.ConsumeBool())
                row.reasoning = text(input);
            break;
        }
        case 4:
        case 5: {
            row.role = "tool";
            if (input.ConsumeIntegralInRange<int>(0, 9) > 0)
                row.call_id = small_id(input);
            static char const* const statuses[] = { "ok", "error", "denied", "pending" };
            row.tool_status = statuses[input.ConsumeIntegralInRange<int>(0, 3)];
            if (*row.tool_status == std::string("pending") && row.call_id)
                pending_ids.insert(*row.call_id);
            if (input.ConsumeBool())
                row.tool_args = text(input);
            break;
        }
        default:
            row.role = "system";
            break;
        }
        row.content = text(input);
        rows.push_back(std::move(row));
    }

    auto sent = to_wire_budget(rows, input.ConsumeBool());
    // Rows of unknown roles and pending tool rows may leave nothing to send; no rows never send anything.
    if (rows.empty() && !sent.empty())
        __builtin_trap();

    std::map<std::string, int> open;
    auto close = [&] {
        for (auto const& [id, missing] : open) {
            if (missing > 0 && !pending_ids.contains(id))
                __builtin_trap();
        }
        open.clear();
    };
    for (auto const& message : sent) {
        if (auto const* tool = std::get_if<Wire::Tool>(&message.message)) {
            --open[tool->call_id];
            continue;
        }
        close();
        if (auto const* assistant = std::get_if<Wire::Assistant>(&message.message)) {
            for (auto const& call : assistant->tool_calls)
                ++open[call.id];
        }
    }
    close();
    return 0;
}
