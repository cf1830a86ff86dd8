#pragma once

#include "common/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The learning centre's records as the interface and the assistant's learning tools see them. Kinds and statuses
// are read leniently: a text outside the set takes the default, so no stored or sent word fails a read or a write.

// A topic with its three counts, in list order.
struct LearnTopicRow {
    std::int64_t id { 0 };
    std::string uid;
    std::string name;
    std::string glyph;
    std::string summary;
    std::int64_t sort_order { 0 };
    std::int64_t updated_at { 0 };
    std::int64_t rev { 0 };
    // Live materials of the topic.
    std::int64_t materials { 0 };
    // Live notes of the topic bound to no material; nodes of the outline do not count.
    std::int64_t notes { 0 };
    // Live materials of the topic whose status is "done".
    std::int64_t done { 0 };
};

// A free note, a note taken on one material, or a node of the topic's knowledge tree.
enum class NoteKind {
    Note,
    Node,
};

// "node" (white space trimmed, ASCII case ignored) is a node; any other text, the empty one included, a note.
NoteKind note_kind_from_text(std::string_view text);
char const* note_kind_text(NoteKind kind);

struct LearnNoteRow {
    std::int64_t id { 0 };
    std::string uid;
    std::int64_t topic_id { 0 };
    std::optional<std::int64_t> material_id;
    NoteKind kind { NoteKind::Note };
    std::optional<std::int64_t> parent_id;
    // The display title: the stored title, else the body's first line (title_or_first_line).
    std::string title;
    std::string body;
    std::int64_t sort_order { 0 };
    std::int64_t updated_at { 0 };
    std::int64_t rev { 0 };
};

// "video", "audio", "article", "pdf" or "file": the trimmed, ASCII-lower-cased text when it is one of them, else
// "article".
char const* material_kind_from_text(std::string_view text);
// "new", "doing" or "done" the same way, else "new".
char const* material_status_from_text(std::string_view text);

// What a material shows in the list and in full alike.
struct LearnMaterialHead {
    std::int64_t id { 0 };
    std::string uid;
    std::int64_t topic_id { 0 };
    // The display title: the stored title, else the name the source gives.
    std::string title;
    std::string kind;
    std::string source;
    std::string status;
    std::int64_t progress_sec { 0 };
    std::int64_t duration_sec { 0 };
};

// One material whole, transcript included.
struct LearnMaterial : LearnMaterialHead {
    std::string transcript;
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
    std::int64_t rev { 0 };
};

// One material in a topic's list: the transcript only as its length in characters, and the count of its notes.
struct LearnMaterialRow : LearnMaterialHead {
    std::int64_t transcript_chars { 0 };
    std::int64_t note_count { 0 };
    std::int64_t updated_at { 0 };
    std::int64_t rev { 0 };
};

void to_json(Json& json, LearnTopicRow const& topic);
void to_json(Json& json, LearnNoteRow const& note);
void to_json(Json& json, LearnMaterial const& material);
void to_json(Json& json, LearnMaterialRow const& material);

} // namespace Quill
