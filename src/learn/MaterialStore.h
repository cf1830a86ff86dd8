#pragma once

#include "learn/Records.h"
#include "storage/Database.h"
#include "storage/Revision.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// Learning materials: what the user studies (a video, audio, an article, a PDF, a file) with where it lives, how
// far the user has got, the user's verdict and its spoken text. Only the save of an existing material compares
// and raises `rev`; status, progress and transcript writes are last-writer-wins and leave it alone. No write sets
// the sync-dirty flag.

inline constexpr std::int64_t MATERIAL_LIST_LIMIT = 500;
inline constexpr std::size_t SOURCE_TITLE_CHARS = 80;
inline constexpr char const* UNNAMED_MATERIAL = "未命名材料";
// How much of a long text the assistant reads at once, in characters.
inline constexpr std::size_t LEARN_TEXT_CLIP_CHARS = 8000;

// A name for a material from its source: the last path segment of an http(s) address (without query, fragment or
// a short extension) or its host; the last piece of a file path without a short extension; "未命名材料" when
// nothing is left. Never empty, at most 80 characters, valid UTF-8.
std::string title_from_source(std::string_view source);

// The live material whole, or "这份学习材料已不存在（id=…）".
DbResult<LearnMaterial> learn_material_by_id(Connection const& connection, std::int64_t id);

// At most 500 live materials of a topic: in progress first, then new, then done, each group most recently changed
// first. The topic itself is not looked at.
DbResult<std::vector<LearnMaterialRow>> learn_materials_query(Connection const& connection, std::int64_t topic_id);

// Saves a material. With an id, `rev` must be the stored revision (refused before anything is read when missing);
// title, kind and source change, the topic never. Without an id the topic must be live; the new material starts
// "new" with a "material:" uid, and a `rev` sent along is ignored. The source is trimmed; an empty title becomes the
// name of the source.
DbResult<SaveResult> save_learn_material(Connection const& connection, std::optional<std::int64_t> id,
    std::optional<std::int64_t> rev, std::int64_t topic_id, std::string_view title, std::string_view kind,
    std::string_view source, std::int64_t now);

// The user's verdict; any other word reads as "new". Moves updated_at, not rev.
DbResult<void> set_learn_material_status(
    Connection const& connection, std::int64_t id, std::string_view status, std::int64_t now);

// The player's position and the length, in whole seconds: values below 1 are 0, and a known length caps the
// position. Neither updated_at nor rev moves, so playing does not reorder the list.
DbResult<void> set_learn_material_progress(
    Connection const& connection, std::int64_t id, std::int64_t progress_sec, std::int64_t duration_sec);

// Stores the text exactly as given. Moves updated_at, not rev.
DbResult<void> save_material_transcript(
    Connection const& connection, std::int64_t id, std::string_view text, std::int64_t now);

// Soft-deletes the material and, in the same transaction, unbinds its live notes (they stay in the topic, with
// updated_at and rev moved). Answers 1, or 0 when no live material had the id.
DbResult<int> delete_learn_material(Connection const& connection, std::int64_t id, std::int64_t now);

// A text as the assistant may read it: unchanged up to 8000 characters, else a header naming the length and the
// first 8000 characters.
std::string learn_text_clip(std::string_view text);

} // namespace Quill
