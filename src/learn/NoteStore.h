#pragma once

#include "learn/Records.h"
#include "storage/Database.h"
#include "storage/Revision.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

// Learning notes and the nodes of a topic's knowledge tree, one table told apart by kind. parent_id has no foreign
// key: a wrong parent is absorbed when the tree is read (orphan_depth), and saves refuse only what they can see.

inline constexpr std::int64_t LEARN_LIST_LIMIT = 500;

// The columns learn_note_from_row reads, in its order.
inline constexpr char const* LEARN_NOTE_COLUMNS
    = "id, uid, topic_id, material_id, kind, parent_id, title, body, sort_order, updated_at, rev";
DbResult<LearnNoteRow> learn_note_from_row(Statement const& row);

// At most 500 live rows of one kind: of a topic, of a material, of both, or of all topics. Nodes come in sort order
// (then newest first), notes newest first. `scope` "material" keeps notes bound to a material, "standalone" the
// others; any other text (compared byte for byte: "Material" too) keeps all.
DbResult<std::vector<LearnNoteRow>> learn_notes_query(Connection const& connection,
    std::optional<std::int64_t> topic_id, std::optional<std::int64_t> material_id, std::string_view kind,
    std::string_view scope);

// (id, parent id) of the live nodes of a topic, in no particular order.
using NodeParent = std::pair<std::int64_t, std::optional<std::int64_t>>;
DbResult<std::vector<NodeParent>> learn_node_parents(Connection const& connection, std::int64_t topic_id);

// Saves a note or node.
// Update (with an id): `rev` is required before anything is read; only the title (trimmed), body and, for a stored
// node, the parent change; the sent topic, material and kind are ignored. A parent that would make the node its own
// ancestor is refused; a parent outside the topic's live nodes is stored as sent.
// Insert: a node takes no material and its parent must be a live node of the topic; a note takes no parent. The
// sort order is the next of the topic and kind; the uid "learn-note:" and a UUID. A `rev` sent along is ignored.
DbResult<SaveResult> save_learn_note(Connection const& connection, std::optional<std::int64_t> id,
    std::optional<std::int64_t> rev, std::int64_t topic_id, std::optional<std::int64_t> material_id,
    std::string_view kind, std::optional<std::int64_t> parent_id, std::string_view title, std::string_view body,
    std::int64_t now);

// Soft-deletes one row; children of a deleted node stay live. Answers the rows changed (1 or 0).
DbResult<int> delete_learn_note(Connection const& connection, std::int64_t id, std::int64_t now);

// The deepest level the outline shows: nodes with nine or more ancestors, and nodes in or under a cycle, stand here.
inline constexpr int OUTLINE_DEPTH_CAP = 9;
// The excerpt of a node's body behind its title, in characters.
inline constexpr std::size_t OUTLINE_EXCERPT_CHARS = 80;

// The depth of `node` among `nodes`, from 0 to 9. A parent missing from the list (deleted, of another topic, past
// the listed 500) counts as one level and ends the walk.
int orphan_depth(std::vector<LearnNoteRow> const& nodes, LearnNoteRow const& node);

// The topic's knowledge tree as text: one line per live node in list order, "  " per level, "- ", the title and,
// when the body gives one, "：" and its excerpt. "" for a topic without nodes.
DbResult<std::string> learn_outline_text(Connection const& connection, std::int64_t topic_id);

} // namespace Quill
