#pragma once

#include "common/Json.h"
#include "common/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr std::size_t MAX_DRAFT_STEPS = 6;
inline constexpr std::int64_t MAX_DRAFT_RETRIES = 3;

struct FlowDraftStep {
    std::string kind; // one of the implemented kinds
    std::string label; // at most 40 characters, never empty
    Json config = Json::object(); // keys in byte order (no braces: they would make an array)
    std::int64_t risk_level { 0 }; // always the kind's minimum
    std::int64_t max_retries { 0 }; // 0..3
};

struct FlowDraftSchedule {
    std::string type; // "daily" or "weekly"
    std::uint8_t hour { 0 };
    std::uint8_t minute { 0 };
    std::uint8_t weekday { 0 }; // 0 = Sunday; 0 for "daily"
};

struct FlowDraftTrigger {
    std::string type; // "launch" or "date_change"
    std::string launch_mode; // "once_per_day" or "every_launch"
};

// A workflow proposed by the AI, checked and repaired, with what the user should know about it.
struct FlowDraft {
    std::string name;
    std::string description;
    std::vector<FlowDraftStep> steps;
    std::optional<FlowDraftSchedule> schedule;
    std::optional<FlowDraftTrigger> trigger;
    std::vector<std::string> warnings;
    std::string model; // left empty here; the drafting run names the model that answered
};

void to_json(Json& json, FlowDraftStep const& step);
void to_json(Json& json, FlowDraftSchedule const& schedule);
void to_json(Json& json, FlowDraftTrigger const& trigger);
void to_json(Json& json, FlowDraft const& draft);

// Finds the JSON object in an AI reply and checks it. What cannot be used is the one problem text returned (the
// caller may ask the model again); what can be repaired is repaired and reported in the draft's warnings.
Result<FlowDraft> read_flow_draft(std::string_view reply);

} // namespace Quill
