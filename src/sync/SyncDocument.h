#pragma once

#include "common/Error.h"
#include "sync/SyncKeys.h"
#include "sync/SyncRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr std::uint32_t SYNC_DOCUMENT_VERSION = 2;

// The synced document: one list per section, the cached mail digest, the format version and the snapshot time.
struct Payload {
    std::uint32_t v { SYNC_DOCUMENT_VERSION };
    std::int64_t updated_at { 0 };
    std::vector<SyncRecord> mail;
    std::vector<SyncRecord> deleted_mail;
    std::vector<SyncRecord> feeds;
    std::vector<SyncRecord> notes;
    std::vector<SyncRecord> plans;
    std::vector<SyncRecord> projects;
    std::vector<SyncRecord> documents;
    std::vector<SyncRecord> ai;
    std::vector<SyncRecord> deleted_ai;
    std::vector<SyncRecord> settings;
    std::vector<SyncRecord> ledger;
    std::vector<SyncRecord> finance;
    std::vector<SyncRecord> daily_ledger;
    std::vector<SyncRecord> books;
    std::vector<SyncRecord> book_texts;
    std::vector<SyncRecord> quotes;
    std::vector<SyncRecord> reading;
    std::vector<SyncRecord> learn_topics;
    std::vector<SyncRecord> learn_materials;
    std::vector<SyncRecord> learn_notes;
    std::optional<SyncRecord> digest;

    bool operator==(Payload const& other) const = default;
};

// One list section of the document: its key, its member and the shape of its records.
struct SyncSection {
    std::string_view key;
    std::vector<SyncRecord> Payload::*member;
    SyncRecordShape const* shape;
};
// The 20 list sections in the writer's order.
std::span<SyncSection const> sync_sections();

// True when a list holds a record or a digest is present.
bool payload_has_content(Payload const& payload);

// The bytes to seal: keys in byte order at every level, compact. Members of the cloud copy (`cloud_payload_text`,
// base64 of a sealed document) that this version does not write are carried over unchanged when the copy opens
// with `dek` and reads as an object; any failure there is silent. `sync.encode` when the text cannot be written.
ErrorOr<std::string> sync_payload_to_json(
    Payload const& payload, SyncKey const& dek, std::optional<std::string_view> cloud_payload_text);

// One JSON value and nothing after it; duplicate keys refused at every level; `v` required. The error is the
// reader's text, which gives positions, field names and types, never values.
Result<Payload> sync_payload_from_json(std::string_view text);
// The same over a value already read.
Result<Payload> sync_payload_from_value(Json const& value);

} // namespace Quill
