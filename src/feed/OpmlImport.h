#pragma once

// Subscribing every feed of an OPML subscription list. The whole file is read before the database is touched; each
// new subscription is then its own transaction, so an import that breaks off keeps what it added.

#include "common/Error.h"
#include "common/Json.h"
#include "storage/Database.h"

#include <cstdint>
#include <string_view>

namespace Quill {

struct OpmlImportResult {
    std::uint64_t added { 0 };
    std::uint64_t duplicates { 0 }; // already subscribed by the exact address, or repeated within the file
    std::uint64_t invalid { 0 }; // not an http(s) address, or an address attribute that cannot be read
    std::uint64_t truncated { 0 }; // feed outlines beyond the first 1000, not looked at
    std::uint64_t new_groups { 0 }; // group names of added feeds that no subscription had before
};

Json opml_import_result_json(OpmlImportResult const& result);

// Refusals of the file (not a list, malformed, empty, cut short) write nothing. The sync-dirty flag is set whenever
// something was added, also when a failure ended the import part way.
ErrorOr<OpmlImportResult> feed_import_opml(DbHandle const& handle, std::string_view bytes);

} // namespace Quill
