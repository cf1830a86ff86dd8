#pragma once

#include "common/Json.h"
#include "storage/Database.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// One search over plans, notes and documents. Each table has an FTS5 trigram index that its triggers keep in step
// with the live rows; terms of three or more characters are looked up there, while a query holding a shorter term
// (the common two-character Chinese word) scans the live rows with LIKE instead. User text never becomes syntax:
// every index term is one quoted phrase, every scan term an escaped LIKE pattern bound as a parameter.

inline constexpr std::size_t SEARCH_TITLE_CHARS = 80;
// A term this short cannot be found in a trigram index.
inline constexpr std::size_t SEARCH_SCAN_TERM_CHARS = 2;
// The longest query, in characters, and the most terms one query may hold. Every term costs a pass over every row
// (a LIKE pattern or an index phrase), and SQLite refuses an expression deeper than 1000 levels, so a pasted page of
// text is refused with a plain sentence instead of running for minutes or failing with SQLite's words.
inline constexpr std::size_t SEARCH_QUERY_MAX_CHARS = 200;
inline constexpr std::size_t SEARCH_QUERY_MAX_TERMS = 16;

struct SearchHit {
    std::string kind;
    std::int64_t id { 0 };
    std::string uid;
    std::string title;
    std::string snippet;
    std::int64_t updated_at { 0 };
};

void to_json(Json& json, SearchHit const& hit);

// The words of the text (split at Unicode white space) joined with one blank: no leading or trailing blank, line
// breaks become blanks.
std::string normalize_spaces(std::string_view text);

// At most `limit` hits for the query: in index mode best bm25 score first, in scan mode newest first; equal places
// keep plans before notes before documents. A limit of 0 or a query without terms runs no statement. A query of
// more than SEARCH_QUERY_MAX_CHARS characters or SEARCH_QUERY_MAX_TERMS terms fails as invalid before any
// statement ("检索词太长…" or "检索词太多…"). Fails with the first SQLite error met.
DbResult<std::vector<SearchHit>> run_search(Connection const& connection, std::string_view query, std::uint64_t limit);

// The parts of run_search, for its tests and fuzzing.

// The query's terms: split at Unicode white space, and also at NUL, since SQLite reads both an FTS5 query and a
// LIKE pattern only up to a NUL (a term running on past it would end the quoted phrase early, or cut the pattern).
std::vector<std::string_view> search_terms(std::string_view query);

// Every term as one FTS5 phrase (double quotes doubled), joined with blanks.
std::string fts_match_expression(std::vector<std::string_view> const& terms);
// "%", the term with "%", "_" and "\" escaped by "\", "%".
std::string like_pattern(std::string_view term);
// The hit's one-line title from a title column (and, for a note without one, its body): white space normalised,
// more than 80 characters cut to 80 and "…".
std::string search_hit_title(std::string_view title, std::string_view note_body, bool is_note);
// The piece of the combined text around the first term found (ASCII letters compared without case), 12 characters
// before it and 24 after it, "…" where text was cut; no term found: the first 48 characters. Reads the text only
// as far as the answer needs.
std::string search_snippet(std::string_view combined, std::vector<std::string_view> const& terms);

} // namespace Quill
