#pragma once

#include "common/Result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Quill::Acl {

// A semantic version: MAJOR.MINOR.PATCH, then an optional pre-release part after "-" and an optional build part
// after "+" (Semantic Versioning 2.0.0).
struct SemVer {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::string pre_release;
    std::string build;

    std::string to_string() const;
    bool operator==(SemVer const&) const = default;
};

Result<SemVer> parse_semver(std::string_view text);

} // namespace Quill::Acl
