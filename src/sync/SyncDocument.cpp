#include "sync/SyncDocument.h"

#include "common/Crypto.h"
#include "common/JsonOrder.h"
#include "common/Unicode.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <unordered_set>

namespace Quill {

namespace {

constexpr SyncSection SECTIONS[] = {
    { "mail", &Payload::mail, &SYNC_MAIL_ENTRY },
    { "deleted_mail", &Payload::deleted_mail, &SYNC_DELETED_MAIL },
    { "feeds", &Payload::feeds, &SYNC_FEED_ENTRY },
    { "notes", &Payload::notes, &SYNC_NOTE_REC },
    { "plans", &Payload::plans, &SYNC_PLAN_REC },
    { "projects", &Payload::projects, &SYNC_PROJECT_REC },
    { "documents", &Payload::documents, &SYNC_DOC_REC },
    { "ai", &Payload::ai, &SYNC_AI_ENTRY },
    { "deleted_ai", &Payload::deleted_ai, &SYNC_AI_GRAVE },
    { "settings", &Payload::settings, &SYNC_SETTING_REC },
    { "ledger", &Payload::ledger, &SYNC_LEDGER_REC },
    { "finance", &Payload::finance, &SYNC_FINANCE_REC },
    { "daily_ledger", &Payload::daily_ledger, &SYNC_DAILY_LEDGER_REC },
    { "books", &Payload::books, &SYNC_BOOK_REC },
    { "book_texts", &Payload::book_texts, &SYNC_BOOK_TEXT_REC },
    { "quotes", &Payload::quotes, &SYNC_QUOTE_REC },
    { "reading", &Payload::reading, &SYNC_READING_REC },
    { "learn_topics", &Payload::learn_topics, &SYNC_LEARN_TOPIC_REC },
    { "learn_materials", &Payload::learn_materials, &SYNC_LEARN_MATERIAL_REC },
    { "learn_notes", &Payload::learn_notes, &SYNC_LEARN_NOTE_REC },
};

// The members of the document in the writer's order; an array-form document lists its values in this order.
enum class Member { V, UpdatedAt, Section, Digest };
struct MemberSlot {
    std::string_view key;
    Member kind;
    SyncSection const* section;
};

std::vector<MemberSlot> const& member_slots()
{
    static std::vector<MemberSlot> const slots = [] {
        std::vector<MemberSlot> list { { "v", Member::V, nullptr }, { "updated_at", Member::UpdatedAt, nullptr } };
        for (auto const& section : SECTIONS)
            list.push_back({ section.key, Member::Section, &section });
        list.push_back({ "digest", Member::Digest, nullptr });
        return list;
    }();
    return slots;
}

Result<void> read_member(Payload& payload, MemberSlot const& slot, Json const& value)
{
    switch (slot.kind) {
    case Member::V:
        if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
            || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return fail(fmt::format("`v`: invalid {}, expected u32", json_type_name(value)));
        payload.v = std::uint32_t(value.get<std::uint64_t>());
        return {};
    case Member::UpdatedAt:
        if (!value.is_number_integer()
            || (value.is_number_unsigned()
                && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())))
            return fail(fmt::format("`updated_at`: invalid {}, expected i64", json_type_name(value)));
        payload.updated_at = value.get<std::int64_t>();
        return {};
    case Member::Digest:
        if (value.is_null()) {
            payload.digest.reset();
            return {};
        }
        payload.digest = TRY(sync_record_from_json(SYNC_DIGEST_REC, value));
        return {};
    case Member::Section: {
        auto& list = payload.*(slot.section->member);
        if (slot.section->member == &Payload::ai) {
            auto services = sync_read_ai_section(value);
            if (!services)
                return fail(fmt::format("`ai`: {}", services.error()));
            list = std::move(*services);
            return {};
        }
        if (!value.is_array())
            return fail(fmt::format("`{}`: invalid type: {}, expected a sequence", slot.key, json_type_name(value)));
        list.clear();
        list.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto record = sync_record_from_json(*slot.section->shape, value[i]);
            if (!record)
                return fail(fmt::format("`{}`[{}]: {}", slot.key, i, record.error()));
            list.push_back(std::move(*record));
        }
        return {};
    }
    }
    return {};
}

// The members of the cloud copy this version does not write, or nothing when the copy cannot be used.
std::optional<Json> cloud_members(SyncKey const& dek, std::string_view cloud_payload_text)
{
    auto trimmed = trim_white_space(cloud_payload_text);
    if (trimmed.empty())
        return std::nullopt;
    auto sealed = base64_decode_strict(trimmed);
    if (!sealed)
        return std::nullopt;
    auto opened = sync_open(dek, *sealed);
    if (!opened)
        return std::nullopt;
    auto value = parse_json_strict(*opened);
    sync_wipe(*opened);
    if (!value || !value->is_object())
        return std::nullopt;
    return std::move(*value);
}

} // namespace

std::span<SyncSection const> sync_sections()
{
    return SECTIONS;
}

bool payload_has_content(Payload const& payload)
{
    if (payload.digest)
        return true;
    for (auto const& section : SECTIONS) {
        if (!(payload.*(section.member)).empty())
            return true;
    }
    return false;
}

ErrorOr<std::string> sync_payload_to_json(
    Payload const& payload, SyncKey const& dek, std::optional<std::string_view> cloud_payload_text)
{
    // The text is written straight from the records, members in byte order of their keys at every level: the same
    // bytes as building the JSON value, sorting its keys and writing it compactly, without the copy of the whole
    // document that the value would be.
    struct TopMember {
        std::string_view key;
        MemberSlot const* slot;
        Json const* carried;
    };
    std::vector<TopMember> members;
    for (auto const& slot : member_slots())
        members.push_back({ slot.key, &slot, nullptr });
    std::optional<Json> cloud;
    if (cloud_payload_text)
        cloud = cloud_members(dek, *cloud_payload_text);
    if (cloud) {
        for (auto& [key, value] : cloud->items()) {
            // "docs" is the older name of "documents": carried beside it, the next reader would find the member twice.
            bool written = key == "docs";
            for (auto const& slot : member_slots())
                written = written || slot.key == key;
            if (!written) {
                sort_json_keys(value);
                members.push_back({ key, nullptr, &value });
            }
        }
    }
    std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.key < b.key; });

    std::string out;
    auto written = [&]() -> Result<void> {
        out += '{';
        bool first = true;
        for (auto const& member : members) {
            if (!first)
                out += ',';
            first = false;
            TRY(append_json_string(out, member.key));
            out += ':';
            if (member.carried) {
                out += member.carried->dump();
                continue;
            }
            switch (member.slot->kind) {
            case Member::V:
                append_json_number(out, std::int64_t(payload.v));
                break;
            case Member::UpdatedAt:
                append_json_number(out, payload.updated_at);
                break;
            case Member::Digest:
                if (payload.digest)
                    TRY(append_sync_record(out, *payload.digest));
                else
                    out += "null";
                break;
            case Member::Section: {
                out += '[';
                bool first_record = true;
                for (auto const& record : payload.*(member.slot->section->member)) {
                    if (!first_record)
                        out += ',';
                    first_record = false;
                    TRY(append_sync_record(out, record));
                }
                out += ']';
                break;
            }
            }
        }
        out += '}';
        return {};
    }();
    if (!written) {
        sync_wipe(out);
        return std::unexpected(Error::invalid(
            ui_error_string("sync.encode", { written.error() }, fmt::format("序列化失败：{}", written.error()))));
    }
    return out;
}

Result<Payload> sync_payload_from_value(Json const& value)
{
    Payload payload;
    auto const& slots = member_slots();
    bool has_version = false;
    if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
            std::string_view name = key == "docs" ? std::string_view("documents") : std::string_view(key);
            for (auto const& slot : slots) {
                if (slot.key != name)
                    continue;
                TRY(read_member(payload, slot, member));
                has_version = has_version || slot.kind == Member::V;
                break;
            }
        }
        if (value.contains("docs") && value.contains("documents"))
            return fail("duplicate field `documents`");
    } else if (value.is_array()) {
        if (value.size() > slots.size())
            return fail(fmt::format("invalid length {}, expected at most {} elements", value.size(), slots.size()));
        for (std::size_t i = 0; i < value.size(); ++i)
            TRY(read_member(payload, slots[i], value[i]));
        has_version = !value.empty();
    } else {
        return fail(fmt::format("invalid type: {}, expected struct Payload", json_type_name(value)));
    }
    if (!has_version)
        return fail("missing field `v`");
    return payload;
}

Result<Payload> sync_payload_from_json(std::string_view text)
{
    auto value = TRY(parse_json_strict(text));
    return sync_payload_from_value(value);
}

} // namespace Quill
