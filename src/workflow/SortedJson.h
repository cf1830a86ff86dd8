#pragma once

#include "common/Json.h"

#include <string>

namespace Quill {

// The one form in which workflows write JSON values: every object, at any depth, lists its keys in ascending byte
// order. A step's config is stored and answered this way, and the run engine and the json steps write their values
// through these too, so the same value always gives the same text.

// Reorders the value in place; a value already in order is left untouched (no copy, no allocation).
void sort_flow_json(Json& value);

// Compact text of the value with its keys in order.
std::string sorted_json_text(Json value);

} // namespace Quill
