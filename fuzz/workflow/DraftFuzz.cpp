// Drafts are the free text of an AI reply.
#include "common/Json.h"
#include "common/Unicode.h"
#include "workflow/Draft.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view reply(reinterpret_cast<char const*>(data), size);
    auto draft = Quill::read_flow_draft(reply);
    if (!draft)
        return 0;
    auto const& value = *draft;
    if (value.name.empty() || Quill::scalar_count(value.name) > 80 || Quill::scalar_count(value.description) > 200)
        __builtin_trap();
    if (value.steps.empty() || value.steps.size() > Quill::MAX_DRAFT_STEPS)
        __builtin_trap();
    for (auto const& step : value.steps) {
        if (step.label.empty() || Quill::scalar_count(step.label) > 40 || !step.config.is_object())
            __builtin_trap();
        if (step.max_retries < 0 || step.max_retries > Quill::MAX_DRAFT_RETRIES || step.risk_level > 2)
            __builtin_trap();
    }
    if (value.schedule && (value.schedule->hour > 23 || value.schedule->minute > 59 || value.schedule->weekday > 6))
        __builtin_trap();
    Quill::Json answer = value;
    (void)Quill::json_compact(answer);
    return 0;
}
