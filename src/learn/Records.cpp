#include "learn/Records.h"

#include "common/Unicode.h"

#include <array>

namespace Quill {

namespace {

template<std::size_t N>
char const* pick_word(std::string_view text, std::array<char const*, N> const& words, char const* fallback)
{
    auto word = ascii_lower(trim_white_space(text));
    for (auto const* candidate : words) {
        if (word == candidate)
            return candidate;
    }
    return fallback;
}

} // namespace

NoteKind note_kind_from_text(std::string_view text)
{
    return ascii_lower(trim_white_space(text)) == "node" ? NoteKind::Node : NoteKind::Note;
}

char const* note_kind_text(NoteKind kind)
{
    return kind == NoteKind::Node ? "node" : "note";
}

char const* material_kind_from_text(std::string_view text)
{
    static constexpr std::array<char const*, 5> kinds = { "video", "audio", "article", "pdf", "file" };
    return pick_word(text, kinds, "article");
}

char const* material_status_from_text(std::string_view text)
{
    static constexpr std::array<char const*, 3> statuses = { "new", "doing", "done" };
    return pick_word(text, statuses, "new");
}

void to_json(Json& json, LearnTopicRow const& topic)
{
    json = Json::object();
    json["id"] = topic.id;
    json["uid"] = topic.uid;
    json["name"] = topic.name;
    json["glyph"] = topic.glyph;
    json["summary"] = topic.summary;
    json["sortOrder"] = topic.sort_order;
    json["updatedAt"] = topic.updated_at;
    json["rev"] = topic.rev;
    json["materials"] = topic.materials;
    json["notes"] = topic.notes;
    json["done"] = topic.done;
}

void to_json(Json& json, LearnNoteRow const& note)
{
    json = Json::object();
    json["id"] = note.id;
    json["uid"] = note.uid;
    json["topicId"] = note.topic_id;
    json["materialId"] = note.material_id;
    json["kind"] = note_kind_text(note.kind);
    json["parentId"] = note.parent_id;
    json["title"] = note.title;
    json["body"] = note.body;
    json["sortOrder"] = note.sort_order;
    json["updatedAt"] = note.updated_at;
    json["rev"] = note.rev;
}

namespace {

void put_material_head(Json& json, LearnMaterialHead const& material)
{
    json = Json::object();
    json["id"] = material.id;
    json["uid"] = material.uid;
    json["topicId"] = material.topic_id;
    json["title"] = material.title;
    json["kind"] = material.kind;
    json["source"] = material.source;
    json["status"] = material.status;
    json["progressSec"] = material.progress_sec;
    json["durationSec"] = material.duration_sec;
}

} // namespace

void to_json(Json& json, LearnMaterial const& material)
{
    put_material_head(json, material);
    json["transcript"] = material.transcript;
    json["createdAt"] = material.created_at;
    json["updatedAt"] = material.updated_at;
    json["rev"] = material.rev;
}

void to_json(Json& json, LearnMaterialRow const& material)
{
    put_material_head(json, material);
    json["transcriptChars"] = material.transcript_chars;
    json["noteCount"] = material.note_count;
    json["updatedAt"] = material.updated_at;
    json["rev"] = material.rev;
}

} // namespace Quill
