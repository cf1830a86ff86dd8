#pragma once

#include "common/Json.h"
#include "common/Result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Quill {

// How a field of a synced record is written and read.
enum class SyncFieldType : std::uint8_t {
    Text, // a JSON string; null is refused
    Integer, // a JSON integer in the signed 64-bit range
    OptionalInteger, // an integer or null (none)
    Port, // an integer from 0 to 65535
    LenientBool, // read as a Wire value, true when it counts as non-zero; written as a boolean
    LenientInteger, // read as a Wire value turned into an integer; written as an integer
    Number, // any JSON number
    DeletedAt, // the deletion time: live unless the Wire value counts as an integer above 0
    Chapters, // an array of chapter records
};

struct SyncField {
    std::string_view key;
    SyncFieldType type;
    bool required { false };
    // The default of a LenientBool field when its key is absent.
    bool default_true { false };
};

struct SyncRecordShape {
    std::string_view name;
    std::span<SyncField const> fields;
};

// The record families, each field table in the writer's order (the order an array-form record lists its values).
extern SyncRecordShape const SYNC_MAIL_ENTRY;
extern SyncRecordShape const SYNC_DELETED_MAIL;
extern SyncRecordShape const SYNC_FEED_ENTRY;
extern SyncRecordShape const SYNC_NOTE_REC;
extern SyncRecordShape const SYNC_PLAN_REC;
extern SyncRecordShape const SYNC_PROJECT_REC;
extern SyncRecordShape const SYNC_DOC_REC;
extern SyncRecordShape const SYNC_AI_ENTRY;
extern SyncRecordShape const SYNC_AI_GRAVE;
extern SyncRecordShape const SYNC_SETTING_REC;
extern SyncRecordShape const SYNC_LEDGER_REC;
extern SyncRecordShape const SYNC_FINANCE_REC;
extern SyncRecordShape const SYNC_DAILY_LEDGER_REC;
extern SyncRecordShape const SYNC_BOOK_REC;
extern SyncRecordShape const SYNC_BOOK_TEXT_REC;
extern SyncRecordShape const SYNC_BOOK_CHAPTER_TEXT_REC;
extern SyncRecordShape const SYNC_QUOTE_REC;
extern SyncRecordShape const SYNC_READING_REC;
extern SyncRecordShape const SYNC_LEARN_TOPIC_REC;
extern SyncRecordShape const SYNC_LEARN_MATERIAL_REC;
extern SyncRecordShape const SYNC_LEARN_NOTE_REC;
extern SyncRecordShape const SYNC_DIGEST_REC;

struct SyncRecord;
// null (an optional integer or deletion time that is absent), an integer, a boolean, a number, a text, or the
// chapters of a book text.
using SyncValue = std::variant<std::monostate, std::int64_t, bool, double, std::string, std::vector<SyncRecord>>;

// One record of a synced section: its shape and one value per field, in the shape's order. The accessors name the
// field by key; asking for a key the shape lacks, or with the wrong type, is a programming fault.
struct SyncRecord {
    SyncRecordShape const* shape { nullptr };
    std::vector<SyncValue> values;

    std::string const& text(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    std::optional<std::int64_t> optional_integer(std::string_view key) const;
    bool flag(std::string_view key) const;
    double number(std::string_view key) const;
    std::vector<SyncRecord> const& records(std::string_view key) const;

    void set(std::string_view key, SyncValue value);
    bool operator==(SyncRecord const& other) const;
};

// A record of the shape with every field at its default.
SyncRecord make_sync_record(SyncRecordShape const& shape);

// The lenient value: an integer, a boolean, a number with a fraction, or a text.
using Wire = std::variant<std::int64_t, bool, double, std::string>;
inline constexpr char const* WIRE_MISMATCH = "data did not match any variant of untagged enum Wire";
Result<Wire> wire_from_json(Json const& value);
// An integer is itself; true 1, false 0; a fraction 1 unless zero; a text 1 for "1", "yes" or "true" after
// trimming and ASCII lower-casing, else 0.
std::int64_t wire_as_i64(Wire const& value);
// The deletion time of a `deleted_at` value: none for null, and for anything that does not count above 0.
Result<std::optional<std::int64_t>> sync_read_deleted_at(Json const& value);

// A record from its object or array form. Error texts name fields and types, never values.
Result<SyncRecord> sync_record_from_json(SyncRecordShape const& shape, Json const& value);
// The record as an object in field order.
Json sync_record_to_json(SyncRecord const& record);
// The record as compact JSON text with its keys in byte order; fails on a text that is not UTF-8.
Result<void> append_sync_record(std::string& out, SyncRecord const& record);

// The `ai` section: null, an array of services, or the older single service (object or array of up to four
// texts, `api_key` another name for `secret`) as one active service without a name.
Result<std::vector<SyncRecord>> sync_read_ai_section(Json const& value);

} // namespace Quill
