#pragma once

#include <string>

namespace Quill {

// A random (version 4) UUID in lower-case hyphenated form, from the operating system's random source.
std::string uuid_v4();

}
