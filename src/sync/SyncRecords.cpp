#include "sync/SyncRecords.h"

#include "common/Unicode.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <fmt/format.h>
#include <limits>

namespace Quill {

namespace {

using T = SyncFieldType;

constexpr SyncField MAIL_ENTRY_FIELDS[] = {
    { "address", T::Text, true },
    { "display_name", T::Text },
    { "backend", T::Text, true },
    { "host", T::Text, true },
    { "port", T::Port, true },
    { "tls", T::LenientBool },
    { "mailbox", T::Text, true },
    { "secret", T::Text, true },
};
constexpr SyncField DELETED_MAIL_FIELDS[] = {
    { "address", T::Text, true },
    { "host", T::Text },
    { "deleted_at", T::Integer },
    { "alive_at", T::Integer },
};
constexpr SyncField FEED_ENTRY_FIELDS[] = {
    { "url", T::Text, true },
    { "title", T::Text },
    { "group", T::Text },
    { "enabled", T::LenientBool, false, true },
};
constexpr SyncField NOTE_FIELDS[] = {
    { "uid", T::Text, true },
    { "title", T::Text },
    { "body", T::Text },
    { "pinned", T::LenientInteger },
    { "workspace_id", T::Text },
    { "created_at", T::Integer },
    { "updated_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField PLAN_FIELDS[] = {
    { "uid", T::Text, true },
    { "title", T::Text },
    { "note", T::Text },
    { "due_at", T::OptionalInteger },
    { "progress", T::Integer },
    { "status", T::Text },
    { "project_uid", T::Text },
    { "completed_at", T::OptionalInteger },
    { "workspace_id", T::Text },
    { "created_at", T::Integer },
    { "updated_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField PROJECT_FIELDS[] = {
    { "uid", T::Text, true },
    { "name", T::Text },
    { "summary", T::Text },
    { "status", T::Text },
    { "workspace_id", T::Text },
    { "created_at", T::Integer },
    { "updated_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField DOC_FIELDS[] = {
    { "uid", T::Text, true },
    { "title", T::Text },
    { "body", T::Text },
    { "folder", T::Text },
    { "format", T::Text },
    { "project_uid", T::Text },
    { "workspace_id", T::Text },
    { "created_at", T::Integer },
    { "updated_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField AI_ENTRY_FIELDS[] = {
    { "kind", T::Text },
    { "name", T::Text },
    { "base_url", T::Text },
    { "model", T::Text },
    { "secret", T::Text },
    { "active", T::LenientBool },
};
constexpr SyncField AI_GRAVE_FIELDS[] = {
    { "kind", T::Text, true },
    { "base_url", T::Text, true },
    { "model", T::Text, true },
    { "deleted_at", T::Integer, true },
    { "alive_at", T::Integer, true },
};
constexpr SyncField SETTING_FIELDS[] = {
    { "key", T::Text, true },
    { "value", T::Text },
    { "updated_at", T::Integer },
};
constexpr SyncField LEDGER_FIELDS[] = {
    { "uid", T::Text, true },
    { "project_uid", T::Text },
    { "kind", T::Text },
    { "amount_cents", T::Integer },
    { "label", T::Text },
    { "happened_on", T::Text },
    { "updated_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField FINANCE_FIELDS[] = {
    { "uid", T::Text, true },
    { "kind", T::Text },
    { "amount_cents", T::Integer },
    { "category", T::Text },
    { "note", T::Text },
    { "happened_on", T::Text },
    { "updated_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField DAILY_LEDGER_FIELDS[] = {
    { "uid", T::Text, true },
    { "kind", T::Text },
    { "amount_cents", T::Integer },
    { "label", T::Text },
    { "happened_on", T::Text },
    { "created_at", T::Integer },
    { "updated_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField BOOK_FIELDS[] = {
    { "id", T::Text, true },
    { "title", T::Text },
    { "author", T::Text },
    { "format", T::Text },
    { "chars", T::Integer },
    { "created_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField BOOK_TEXT_FIELDS[] = {
    { "id", T::Text },
    { "rev", T::Integer },
    { "chapters", T::Chapters },
};
constexpr SyncField BOOK_CHAPTER_TEXT_FIELDS[] = {
    { "idx", T::Integer },
    { "title", T::Text },
    { "text", T::Text },
};
constexpr SyncField QUOTE_FIELDS[] = {
    { "id", T::Text, true },
    { "book_id", T::Text },
    { "chapter", T::Integer },
    { "char_start", T::Integer },
    { "char_end", T::Integer },
    { "text", T::Text },
    { "note", T::Text },
    { "color", T::Text },
    { "created_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField READING_FIELDS[] = {
    { "book_id", T::Text, true },
    { "chapter", T::Integer },
    { "char_off", T::Integer },
    { "percent", T::Number },
    { "updated_at", T::Integer },
};
constexpr SyncField LEARN_TOPIC_FIELDS[] = {
    { "uid", T::Text, true },
    { "name", T::Text },
    { "glyph", T::Text },
    { "summary", T::Text },
    { "sort_order", T::Integer },
    { "created_at", T::Integer },
    { "updated_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField LEARN_MATERIAL_FIELDS[] = {
    { "uid", T::Text, true },
    { "topic_uid", T::Text },
    { "title", T::Text },
    { "kind", T::Text },
    { "status", T::Text },
    { "progress_sec", T::Integer },
    { "duration_sec", T::Integer },
    { "transcript", T::Text },
    { "created_at", T::Integer },
    { "updated_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField LEARN_NOTE_FIELDS[] = {
    { "uid", T::Text, true },
    { "topic_uid", T::Text },
    { "material_uid", T::Text },
    { "parent_uid", T::Text },
    { "kind", T::Text },
    { "title", T::Text },
    { "body", T::Text },
    { "sort_order", T::Integer },
    { "created_at", T::Integer },
    { "updated_at", T::Integer },
    { "rev", T::Integer },
    { "deleted_at", T::DeletedAt },
};
constexpr SyncField DIGEST_FIELDS[] = {
    { "fingerprint", T::Text },
    { "lang", T::Text },
    { "payload", T::Text },
    { "created_at", T::Integer },
};
// The older single-service form of the `ai` section.
constexpr SyncField ONE_AI_FIELDS[] = {
    { "kind", T::Text },
    { "base_url", T::Text },
    { "model", T::Text },
    { "secret", T::Text },
};
SyncRecordShape const ONE_AI { "OneAi", ONE_AI_FIELDS };

std::size_t field_index(SyncRecordShape const& shape, std::string_view key)
{
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i].key == key)
            return i;
    }
    assert(false && "no such field");
    return 0;
}

SyncValue default_value(SyncField const& field)
{
    switch (field.type) {
    case T::Text:
        return std::string();
    case T::Integer:
    case T::Port:
    case T::LenientInteger:
        return std::int64_t(0);
    case T::OptionalInteger:
    case T::DeletedAt:
        return std::monostate();
    case T::LenientBool:
        return field.default_true;
    case T::Number:
        return 0.0;
    case T::Chapters:
        return std::vector<SyncRecord>();
    }
    return std::monostate();
}

Unexpected wrong_type(SyncField const& field, Json const& value, std::string_view expected)
{
    return fail(fmt::format("`{}`: invalid type: {}, expected {}", field.key, json_type_name(value), expected));
}

Result<std::int64_t> strict_integer(SyncField const& field, Json const& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("`{}`: integer out of range for i64", field.key));
        return std::int64_t(number);
    }
    return wrong_type(field, value, "i64");
}

Result<SyncValue> read_field(SyncField const& field, Json const& value)
{
    switch (field.type) {
    case T::Text:
        if (!value.is_string())
            return wrong_type(field, value, "a string");
        return SyncValue(value.get<std::string>());
    case T::Integer:
        return SyncValue(TRY(strict_integer(field, value)));
    case T::OptionalInteger:
        if (value.is_null())
            return SyncValue(std::monostate());
        return SyncValue(TRY(strict_integer(field, value)));
    case T::Port: {
        auto port = TRY(strict_integer(field, value));
        if (port < 0 || port > 65535)
            return fail(fmt::format("`{}`: integer out of range for u16", field.key));
        return SyncValue(port);
    }
    case T::LenientBool:
    case T::LenientInteger: {
        std::int64_t number = 0;
        if (!value.is_null()) {
            auto wire = wire_from_json(value);
            if (!wire)
                return fail(fmt::format("`{}`: {}", field.key, wire.error()));
            number = wire_as_i64(*wire);
        }
        if (field.type == T::LenientBool)
            return SyncValue(number != 0);
        return SyncValue(number);
    }
    case T::Number:
        if (!value.is_number())
            return wrong_type(field, value, "f64");
        return SyncValue(value.get<double>());
    case T::DeletedAt: {
        auto deleted = sync_read_deleted_at(value);
        if (!deleted)
            return fail(fmt::format("`{}`: {}", field.key, deleted.error()));
        if (*deleted)
            return SyncValue(**deleted);
        return SyncValue(std::monostate());
    }
    case T::Chapters: {
        if (!value.is_array())
            return wrong_type(field, value, "a sequence");
        std::vector<SyncRecord> chapters;
        chapters.reserve(value.size());
        for (auto const& element : value)
            chapters.push_back(TRY(sync_record_from_json(SYNC_BOOK_CHAPTER_TEXT_REC, element)));
        return SyncValue(std::move(chapters));
    }
    }
    return fail("unknown field type");
}

Json value_to_json(SyncValue const& value)
{
    return std::visit(
        [](auto const& held) -> Json {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::monostate>)
                return nullptr;
            else if constexpr (std::is_same_v<Held, std::vector<SyncRecord>>) {
                Json array = Json::array();
                for (auto const& record : held)
                    array.push_back(sync_record_to_json(record));
                return array;
            } else
                return held;
        },
        value);
}

} // namespace

SyncRecordShape const SYNC_MAIL_ENTRY { "MailEntry", MAIL_ENTRY_FIELDS };
SyncRecordShape const SYNC_DELETED_MAIL { "DeletedMail", DELETED_MAIL_FIELDS };
SyncRecordShape const SYNC_FEED_ENTRY { "FeedEntry", FEED_ENTRY_FIELDS };
SyncRecordShape const SYNC_NOTE_REC { "NoteRec", NOTE_FIELDS };
SyncRecordShape const SYNC_PLAN_REC { "PlanRec", PLAN_FIELDS };
SyncRecordShape const SYNC_PROJECT_REC { "ProjectRec", PROJECT_FIELDS };
SyncRecordShape const SYNC_DOC_REC { "DocRec", DOC_FIELDS };
SyncRecordShape const SYNC_AI_ENTRY { "AiEntry", AI_ENTRY_FIELDS };
SyncRecordShape const SYNC_AI_GRAVE { "AiGrave", AI_GRAVE_FIELDS };
SyncRecordShape const SYNC_SETTING_REC { "SettingRec", SETTING_FIELDS };
SyncRecordShape const SYNC_LEDGER_REC { "LedgerRec", LEDGER_FIELDS };
SyncRecordShape const SYNC_FINANCE_REC { "FinanceRec", FINANCE_FIELDS };
SyncRecordShape const SYNC_DAILY_LEDGER_REC { "DailyLedgerRec", DAILY_LEDGER_FIELDS };
SyncRecordShape const SYNC_BOOK_REC { "BookRec", BOOK_FIELDS };
SyncRecordShape const SYNC_BOOK_TEXT_REC { "BookTextRec", BOOK_TEXT_FIELDS };
SyncRecordShape const SYNC_BOOK_CHAPTER_TEXT_REC { "BookChapterTextRec", BOOK_CHAPTER_TEXT_FIELDS };
SyncRecordShape const SYNC_QUOTE_REC { "QuoteRec", QUOTE_FIELDS };
SyncRecordShape const SYNC_READING_REC { "ReadingRec", READING_FIELDS };
SyncRecordShape const SYNC_LEARN_TOPIC_REC { "LearnTopicRec", LEARN_TOPIC_FIELDS };
SyncRecordShape const SYNC_LEARN_MATERIAL_REC { "LearnMaterialRec", LEARN_MATERIAL_FIELDS };
SyncRecordShape const SYNC_LEARN_NOTE_REC { "LearnNoteRec", LEARN_NOTE_FIELDS };
SyncRecordShape const SYNC_DIGEST_REC { "DigestRec", DIGEST_FIELDS };

std::string const& SyncRecord::text(std::string_view key) const
{
    return std::get<std::string>(values[field_index(*shape, key)]);
}

std::int64_t SyncRecord::integer(std::string_view key) const
{
    return std::get<std::int64_t>(values[field_index(*shape, key)]);
}

std::optional<std::int64_t> SyncRecord::optional_integer(std::string_view key) const
{
    auto const& value = values[field_index(*shape, key)];
    if (auto const* number = std::get_if<std::int64_t>(&value))
        return *number;
    return std::nullopt;
}

bool SyncRecord::flag(std::string_view key) const
{
    return std::get<bool>(values[field_index(*shape, key)]);
}

double SyncRecord::number(std::string_view key) const
{
    return std::get<double>(values[field_index(*shape, key)]);
}

std::vector<SyncRecord> const& SyncRecord::records(std::string_view key) const
{
    return std::get<std::vector<SyncRecord>>(values[field_index(*shape, key)]);
}

void SyncRecord::set(std::string_view key, SyncValue value)
{
    values[field_index(*shape, key)] = std::move(value);
}

bool SyncRecord::operator==(SyncRecord const& other) const
{
    return shape == other.shape && values == other.values;
}

SyncRecord make_sync_record(SyncRecordShape const& shape)
{
    SyncRecord record { &shape, {} };
    record.values.reserve(shape.fields.size());
    for (auto const& field : shape.fields)
        record.values.push_back(default_value(field));
    return record;
}

Result<Wire> wire_from_json(Json const& value)
{
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()
            && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return Wire(value.get<double>());
        return Wire(value.get<std::int64_t>());
    }
    if (value.is_boolean())
        return Wire(value.get<bool>());
    if (value.is_number_float())
        return Wire(value.get<double>());
    if (value.is_string())
        return Wire(value.get<std::string>());
    return fail(WIRE_MISMATCH);
}

std::int64_t wire_as_i64(Wire const& value)
{
    if (auto const* number = std::get_if<std::int64_t>(&value))
        return *number;
    if (auto const* flag = std::get_if<bool>(&value))
        return *flag ? 1 : 0;
    if (auto const* fraction = std::get_if<double>(&value))
        return *fraction != 0.0 ? 1 : 0;
    auto word = ascii_lower(trim_white_space(std::get<std::string>(value)));
    return word == "1" || word == "yes" || word == "true" ? 1 : 0;
}

Result<std::optional<std::int64_t>> sync_read_deleted_at(Json const& value)
{
    if (value.is_null())
        return std::optional<std::int64_t> {};
    auto number = wire_as_i64(TRY(wire_from_json(value)));
    if (number > 0)
        return std::optional<std::int64_t>(number);
    return std::optional<std::int64_t> {};
}

Result<SyncRecord> sync_record_from_json(SyncRecordShape const& shape, Json const& value)
{
    SyncRecord record { &shape, {} };
    record.values.resize(shape.fields.size());
    std::vector<bool> seen(shape.fields.size(), false);
    if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
            for (std::size_t i = 0; i < shape.fields.size(); ++i) {
                if (shape.fields[i].key != key)
                    continue;
                // The strict reader already refuses repeated keys; this guards values built in memory.
                if (seen[i])
                    return fail(fmt::format("{}: duplicate field `{}`", shape.name, shape.fields[i].key));
                auto read = read_field(shape.fields[i], member);
                if (!read)
                    return fail(fmt::format("{}: {}", shape.name, read.error()));
                record.values[i] = std::move(*read);
                seen[i] = true;
                break;
            }
        }
    } else if (value.is_array()) {
        if (value.size() > shape.fields.size())
            return fail(fmt::format(
                "{}: invalid length {}, expected at most {} elements", shape.name, value.size(), shape.fields.size()));
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto read = read_field(shape.fields[i], value[i]);
            if (!read)
                return fail(fmt::format("{}: {}", shape.name, read.error()));
            record.values[i] = std::move(*read);
            seen[i] = true;
        }
    } else {
        return fail(
            fmt::format("{}: invalid type: {}, expected struct {}", shape.name, json_type_name(value), shape.name));
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (seen[i])
            continue;
        if (shape.fields[i].required)
            return fail(fmt::format("{}: missing field `{}`", shape.name, shape.fields[i].key));
        record.values[i] = default_value(shape.fields[i]);
    }
    return record;
}

Json sync_record_to_json(SyncRecord const& record)
{
    Json object = Json::object();
    for (std::size_t i = 0; i < record.shape->fields.size(); ++i)
        object[std::string(record.shape->fields[i].key)] = value_to_json(record.values[i]);
    return object;
}

Result<void> append_sync_record(std::string& out, SyncRecord const& record)
{
    auto const& fields = record.shape->fields;
    // Field tables are short (at most 13): sorting the indices per record costs less than writing the values.
    std::array<std::uint8_t, 16> order {};
    for (std::size_t i = 0; i < fields.size(); ++i)
        order[i] = std::uint8_t(i);
    std::sort(order.begin(), order.begin() + std::ptrdiff_t(fields.size()),
        [&](auto a, auto b) { return fields[a].key < fields[b].key; });
    out += '{';
    for (std::size_t n = 0; n < fields.size(); ++n) {
        auto i = order[n];
        if (n > 0)
            out += ',';
        TRY(append_json_string(out, fields[i].key));
        out += ':';
        auto const& value = record.values[i];
        if (auto const* text = std::get_if<std::string>(&value)) {
            TRY(append_json_string(out, *text));
        } else if (auto const* number = std::get_if<std::int64_t>(&value)) {
            append_json_number(out, *number);
        } else if (auto const* flag = std::get_if<bool>(&value)) {
            out += *flag ? "true" : "false";
        } else if (auto const* fraction = std::get_if<double>(&value)) {
            append_json_number(out, *fraction);
        } else if (auto const* children = std::get_if<std::vector<SyncRecord>>(&value)) {
            out += '[';
            for (std::size_t c = 0; c < children->size(); ++c) {
                if (c > 0)
                    out += ',';
                TRY(append_sync_record(out, (*children)[c]));
            }
            out += ']';
        } else {
            out += "null";
        }
    }
    out += '}';
    return {};
}

Result<std::vector<SyncRecord>> sync_read_ai_section(Json const& value)
{
    std::vector<SyncRecord> services;
    if (value.is_null())
        return services;
    if (value.is_array()) {
        bool all_read = true;
        services.reserve(value.size());
        for (auto const& element : value) {
            auto service = sync_record_from_json(SYNC_AI_ENTRY, element);
            if (!service) {
                all_read = false;
                break;
            }
            services.push_back(std::move(*service));
        }
        if (all_read)
            return services;
        services.clear();
    }
    Json legacy = value;
    if (legacy.is_object() && legacy.contains("api_key")) {
        // The older writer named the key `api_key`; both names at once is the same field twice.
        if (legacy.contains("secret"))
            return fail(WIRE_MISMATCH);
        legacy["secret"] = legacy["api_key"];
        legacy.erase("api_key");
    }
    auto one = sync_record_from_json(ONE_AI, legacy);
    if (!one)
        return fail(WIRE_MISMATCH);
    auto service = make_sync_record(SYNC_AI_ENTRY);
    for (auto key : { "kind", "base_url", "model", "secret" })
        service.set(key, one->text(key));
    service.set("active", true);
    services.push_back(std::move(service));
    return services;
}

} // namespace Quill
