#pragma once

#include "common/Json.h"

namespace Quill {

// Puts the members of every object in the value, at any depth, into ascending byte order of their keys, for the
// records and texts that list keys in that order. Works without recursion, so deep nesting cannot exhaust the stack.
void sort_json_keys(Json& value);

} // namespace Quill
