// Search queries are whatever the user types: no query may turn into FTS5 or LIKE syntax, fail other than by its
// own bounds or SQLite's expression-depth limit, or crash. The snippet and title builders read arbitrary stored text
// and must give what the plain rule gives on the whole normalised text.
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "search/Search.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace Quill;

static void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

static Connection& database()
{
    static Connection connection = [] {
        auto opened = open_db_path(":memory:", OPEN_READ_WRITE, false);
        require(opened.has_value());
        auto schema = opened->execute_batch(R"sql(
CREATE TABLE plan (id INTEGER PRIMARY KEY, uid TEXT NOT NULL, title TEXT NOT NULL, note TEXT NOT NULL DEFAULT '',
    updated_at INTEGER NOT NULL, deleted_at INTEGER);
CREATE TABLE note (id INTEGER PRIMARY KEY, uid TEXT NOT NULL, title TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL, deleted_at INTEGER);
CREATE TABLE document (id INTEGER PRIMARY KEY, uid TEXT NOT NULL, title TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL, deleted_at INTEGER);
CREATE VIRTUAL TABLE plan_fts USING fts5(title, note, content='plan', content_rowid='id',
    tokenize='trigram case_sensitive 0');
CREATE VIRTUAL TABLE note_fts USING fts5(body, content='note', content_rowid='id',
    tokenize='trigram case_sensitive 0');
CREATE VIRTUAL TABLE document_fts USING fts5(title, body, content='document', content_rowid='id',
    tokenize='trigram case_sensitive 0');
CREATE TRIGGER plan_fts_ai AFTER INSERT ON plan BEGIN
    INSERT INTO plan_fts(rowid, title, note) VALUES (new.id, new.title, new.note); END;
CREATE TRIGGER note_fts_ai AFTER INSERT ON note BEGIN
    INSERT INTO note_fts(rowid, body) VALUES (new.id, new.body); END;
CREATE TRIGGER document_fts_ai AFTER INSERT ON document BEGIN
    INSERT INTO document_fts(rowid, title, body) VALUES (new.id, new.title, new.body); END;
INSERT INTO plan (uid, title, note, updated_at) VALUES ('plan:1', '报销单 Q3', '发票号 5% a_b "quoted" NEAR(x y)', 3);
INSERT INTO note (uid, title, body, updated_at) VALUES ('note:1', '', '
  第一行 ab AND cd OR ef NOT gh
body:col title:x ^start * \ %% __', 2);
INSERT INTO document (uid, title, body, updated_at) VALUES ('doc:1', 'ΑΒΓΔ École', 'straße SS 報銷 报销单 发票号', 1);
INSERT INTO document (uid, title, body, updated_at, deleted_at) VALUES ('doc:2', '已删除', '报销单 发票号', 1, 5);
)sql");
        require(schema.has_value());
        return std::move(*opened);
    }();
    return connection;
}

static void require_search_runs(std::string const& query)
{
    auto hits = run_search(database(), query, 5);
    // Past its bounds a query is refused before anything runs.
    auto trimmed = trim_white_space(query);
    if (scalar_count(trimmed) > SEARCH_QUERY_MAX_CHARS || search_terms(trimmed).size() > SEARCH_QUERY_MAX_TERMS) {
        require(!hits);
        return;
    }
    if (!hits) {
        auto const& text = hits.error().text();
        require(text.find("Expression tree is too large") != std::string::npos);
        return;
    }
    require(hits->size() <= 5);
    for (auto const& hit : *hits) {
        require(hit.uid != "doc:2");
        require(is_valid_utf8(hit.title) && is_valid_utf8(hit.snippet));
    }
}

// The snippet rule applied to the whole normalised text, as a plain reference.
static std::string reference_snippet(std::string_view combined, std::vector<std::string_view> const& terms)
{
    auto decode = [](std::string_view text) {
        std::u32string out;
        std::size_t offset = 0;
        while (offset < text.size())
            out.push_back(next_scalar(text, offset));
        return out;
    };
    auto fold = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; };
    auto encode = [](std::u32string_view chars) {
        std::string out;
        for (auto c : chars)
            append_utf8(out, c);
        return out;
    };
    auto s = decode(normalize_spaces(combined));
    if (s.empty())
        return {};
    for (auto term : terms) {
        auto t = decode(term);
        if (t.empty() || t.size() > s.size())
            continue;
        for (std::size_t p = 0; p + t.size() <= s.size(); ++p) {
            bool equal = true;
            for (std::size_t i = 0; i < t.size() && equal; ++i)
                equal = fold(s[p + i]) == fold(t[i]);
            if (!equal)
                continue;
            std::size_t start = p > 12 ? p - 12 : 0;
            std::size_t end = std::min(p + t.size() + 24, s.size());
            return (start > 0 ? "…" : "") + encode(s.substr(start, end - start)) + (end < s.size() ? "…" : "");
        }
    }
    std::size_t end = std::min<std::size_t>(48, s.size());
    return encode(s.substr(0, end)) + (end < s.size() ? "…" : "");
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string text(reinterpret_cast<char const*>(data), size);

    // The query as typed, forced into the scan, and with its short terms left out so the index answers.
    require_search_runs(text);
    require_search_runs(text + " ab");
    std::string long_terms;
    for (auto term : search_terms(text)) {
        if (scalar_count(term) > SEARCH_SCAN_TERM_CHARS)
            long_terms += std::string(term) + " ";
    }
    require_search_runs(long_terms);

    // The first line as the terms, the rest as the text a hit shows.
    auto split = text.find('\n');
    std::string_view query = std::string_view(text).substr(0, split);
    std::string_view combined
        = split == std::string::npos ? std::string_view() : std::string_view(text).substr(split + 1);
    auto terms = search_terms(query);
    auto snippet = search_snippet(combined, terms);
    require(snippet == reference_snippet(combined, terms));
    require(is_valid_utf8(snippet));
    auto title = search_hit_title(text, text, true);
    require(is_valid_utf8(title) && scalar_count(title) <= SEARCH_TITLE_CHARS + 1);
    return 0;
}
