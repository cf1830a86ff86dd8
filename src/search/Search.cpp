#include "search/Search.h"

#include "common/Text.h"
#include "common/TextShape.h"
#include "common/Unicode.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>

namespace Quill {

namespace {

enum class HitKind {
    Plan,
    Note,
    Document,
};

constexpr std::array<char const*, 3> KIND_NAMES = { "plan", "note", "document" };

// One selected row before its title and snippet are made.
struct RawHit {
    HitKind kind { HitKind::Plan };
    std::int64_t id { 0 };
    std::string uid;
    std::string title;
    std::string combined;
    std::int64_t updated_at { 0 };
    double score { 0 };
};

struct Table {
    HitKind kind;
    char const* name;
    char const* combined;
    std::array<char const*, 2> columns;
};

constexpr std::array<Table, 3> TABLES = {
    Table { HitKind::Plan, "plan", "title || ' ' || note", { "title", "note" } },
    Table { HitKind::Note, "note", "body", { "body", nullptr } },
    Table { HitKind::Document, "document", "title || ' ' || body", { "title", "body" } },
};

bool is_white(char32_t code_point)
{
    if (code_point < 0x80)
        return code_point == ' ' || (code_point >= 0x09 && code_point <= 0x0D);
    return is_white_space(code_point);
}

char32_t fold_ascii(char32_t code_point)
{
    return code_point >= U'A' && code_point <= U'Z' ? code_point + (U'a' - U'A') : code_point;
}

std::u32string decode(std::string_view text)
{
    std::u32string code_points;
    std::size_t offset = 0;
    while (offset < text.size())
        code_points.push_back(next_scalar(text, offset));
    return code_points;
}

void append_code_points(std::string& out, std::u32string_view code_points)
{
    for (auto code_point : code_points)
        append_utf8(out, code_point);
}

// The characters of normalize_spaces(text), produced only as far as a reader asks: a hit's snippet needs the start
// of a text, never the whole of a megabyte body.
class NormalizedText {
public:
    explicit NormalizedText(std::string_view text)
        : m_text(text)
    {
    }

    // Produces characters until `count` exist; false when the text has fewer.
    bool reach(std::size_t count)
    {
        while (m_chars.size() < count && m_offset < m_text.size()) {
            char32_t code_point = next_scalar(m_text, m_offset);
            if (is_white(code_point)) {
                m_pending_space = true;
                continue;
            }
            if (m_pending_space && !m_chars.empty())
                m_chars.push_back(U' ');
            m_pending_space = false;
            m_chars.push_back(code_point);
        }
        return m_chars.size() >= count;
    }

    std::u32string_view chars() const { return m_chars; }

private:
    std::string_view m_text;
    std::size_t m_offset { 0 };
    bool m_pending_space { false };
    std::u32string m_chars;
};

// The first position where the folded term occurs in the text (Knuth-Morris-Pratt, so a long term against a long
// text stays linear).
std::optional<std::size_t> find_folded(NormalizedText& text, std::u32string_view term)
{
    std::u32string folded(term);
    for (auto& code_point : folded)
        code_point = fold_ascii(code_point);
    std::vector<std::size_t> border(folded.size(), 0);
    for (std::size_t i = 1, k = 0; i < folded.size(); ++i) {
        while (k > 0 && folded[i] != folded[k])
            k = border[k - 1];
        if (folded[i] == folded[k])
            ++k;
        border[i] = k;
    }
    std::size_t matched = 0;
    for (std::size_t i = 0; text.reach(i + 1); ++i) {
        char32_t code_point = fold_ascii(text.chars()[i]);
        while (matched > 0 && code_point != folded[matched])
            matched = border[matched - 1];
        if (code_point == folded[matched])
            ++matched;
        if (matched == folded.size())
            return i + 1 - folded.size();
    }
    return std::nullopt;
}

std::string limited_line(NormalizedText& text, std::size_t max_chars)
{
    bool cut = text.reach(max_chars + 1);
    std::string out;
    append_code_points(out, text.chars().substr(0, max_chars));
    if (cut)
        out += "…";
    return out;
}

DbResult<void> collect_rows(Statement& statement, HitKind kind, bool scored, std::vector<RawHit>& hits)
{
    while (TRY(statement.step())) {
        RawHit hit;
        hit.kind = kind;
        hit.id = TRY(statement.column_int64(0));
        hit.uid = TRY(statement.column_text(1));
        hit.title = TRY(statement.column_text(2));
        hit.combined = TRY(statement.column_text(3));
        hit.updated_at = TRY(statement.column_int64(4));
        if (scored)
            hit.score = TRY(statement.column_double(5));
        hits.push_back(std::move(hit));
    }
    return {};
}

std::string index_statement(Table const& table, std::string_view limit)
{
    char alias = table.name[0];
    return fmt::format("SELECT {0}.id, {0}.uid, {0}.title, {2}, {0}.updated_at, bm25({1}_fts) AS score "
                       "FROM {1}_fts JOIN {1} AS {0} ON {0}.id = {1}_fts.rowid "
                       "WHERE {1}_fts MATCH ?1 AND {0}.deleted_at IS NULL ORDER BY score LIMIT {3}",
        alias, table.name,
        table.kind == HitKind::Note ? std::string("n.body")
                                    : fmt::format("{0}.title || ' ' || {0}.{1}", alias, table.columns[1]),
        limit);
}

std::string scan_statement(Table const& table, std::size_t term_count, std::string_view limit)
{
    std::string condition;
    for (std::size_t term = 1; term <= term_count; ++term) {
        if (term > 1)
            condition += " AND ";
        condition += "(";
        for (std::size_t column = 0; column < table.columns.size() && table.columns[column]; ++column) {
            if (column > 0)
                condition += " OR ";
            condition += fmt::format("{} LIKE ?{} ESCAPE '\\'", table.columns[column], term);
        }
        condition += ")";
    }
    return fmt::format("SELECT id, uid, title, {}, updated_at FROM {} WHERE {} AND deleted_at IS NULL "
                       "ORDER BY updated_at DESC LIMIT {}",
        table.combined, table.name, condition, limit);
}

} // namespace

void to_json(Json& json, SearchHit const& hit)
{
    json = Json::object();
    json["kind"] = hit.kind;
    json["id"] = hit.id;
    json["uid"] = hit.uid;
    json["title"] = hit.title;
    json["snippet"] = hit.snippet;
    json["updatedAt"] = hit.updated_at;
}

std::string normalize_spaces(std::string_view text)
{
    return collapse_whitespace(text);
}

std::string fts_match_expression(std::vector<std::string_view> const& terms)
{
    std::string expression;
    for (auto term : terms) {
        if (!expression.empty())
            expression += ' ';
        expression += '"';
        for (char c : term) {
            if (c == '"')
                expression += '"';
            expression += c;
        }
        expression += '"';
    }
    return expression;
}

std::string like_pattern(std::string_view term)
{
    std::string pattern = "%";
    for (char c : term) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

std::string search_hit_title(std::string_view title, std::string_view note_body, bool is_note)
{
    std::string_view line = title;
    if (is_note) {
        line = trim_white_space(title);
        std::size_t start = 0;
        while (line.empty() && start < note_body.size()) {
            auto end = note_body.find('\n', start);
            if (end == std::string_view::npos)
                end = note_body.size();
            line = trim_white_space(note_body.substr(start, end - start));
            start = end + 1;
        }
    }
    NormalizedText text(line);
    return limited_line(text, SEARCH_TITLE_CHARS);
}

std::string search_snippet(std::string_view combined, std::vector<std::string_view> const& terms)
{
    constexpr std::size_t BEFORE = 12;
    constexpr std::size_t AFTER = 24;
    constexpr std::size_t FALLBACK = 48;
    NormalizedText text(combined);
    if (!text.reach(1))
        return {};
    for (auto term : terms) {
        auto code_points = decode(term);
        if (code_points.empty())
            continue;
        auto position = find_folded(text, code_points);
        if (!position)
            continue;
        std::size_t start = *position > BEFORE ? *position - BEFORE : 0;
        std::size_t wanted_end = *position + code_points.size() + AFTER;
        text.reach(wanted_end);
        std::size_t end = std::min(wanted_end, text.chars().size());
        bool more = text.reach(end + 1);
        std::string snippet = start > 0 ? "…" : "";
        append_code_points(snippet, text.chars().substr(start, end - start));
        if (more)
            snippet += "…";
        return snippet;
    }
    return limited_line(text, FALLBACK);
}

std::vector<std::string_view> search_terms(std::string_view query)
{
    std::vector<std::string_view> terms;
    for (auto word : split_white_space(query)) {
        std::size_t start = 0;
        while (start <= word.size()) {
            auto end = std::min(word.find('\0', start), word.size());
            if (end > start)
                terms.push_back(word.substr(start, end - start));
            start = end + 1;
        }
    }
    return terms;
}

static ErrorOr<void> check_search_query(std::string_view query)
{
    // Counted without decoding the whole text: a query of megabytes is refused after reading just past the bound.
    // White space around the words is not counted, so a query of blanks alone still finds nothing, as before.
    query = trim_white_space(query);
    std::size_t characters = 0;
    for (std::size_t offset = 0; offset < query.size(); ++characters) {
        if (characters == SEARCH_QUERY_MAX_CHARS)
            return std::unexpected(Error::invalid(fmt::format(
                "检索词太长：最多 {} 个字，请只留下要找的几个词。", SEARCH_QUERY_MAX_CHARS)));
        (void)next_scalar(query, offset);
    }
    if (search_terms(query).size() > SEARCH_QUERY_MAX_TERMS)
        return std::unexpected(Error::invalid(
            fmt::format("检索词太多：最多 {} 个词，请只留下要找的几个词。", SEARCH_QUERY_MAX_TERMS)));
    return {};
}

DbResult<std::vector<SearchHit>> run_search(Connection const& connection, std::string_view query, std::uint64_t limit)
{
    TRY(check_search_query(query));
    auto terms = search_terms(query);
    if (limit == 0 || terms.empty())
        return std::vector<SearchHit> {};
    bool scan = std::ranges::any_of(
        terms, [](std::string_view term) { return scalar_count(term) <= SEARCH_SCAN_TERM_CHARS; });
    // The limit is written into the statement text; the assistant may pass any unsigned value.
    auto limit_text = std::to_string(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));

    std::vector<RawHit> hits;
    if (scan) {
        std::vector<std::string> patterns;
        for (auto term : terms)
            patterns.push_back(like_pattern(term));
        for (auto const& table : TABLES) {
            auto statement = TRY(connection.prepare(scan_statement(table, terms.size(), limit_text)));
            for (std::size_t index = 0; index < patterns.size(); ++index)
                TRY(statement.bind(static_cast<int>(index + 1), patterns[index]));
            TRY(collect_rows(statement, table.kind, false, hits));
        }
        std::ranges::stable_sort(hits, std::ranges::greater {}, &RawHit::updated_at);
    } else {
        auto expression = fts_match_expression(terms);
        for (auto const& table : TABLES) {
            auto statement = TRY(connection.prepare(index_statement(table, limit_text)));
            TRY(statement.bind(1, expression));
            TRY(collect_rows(statement, table.kind, true, hits));
        }
        std::ranges::stable_sort(hits, std::ranges::less {}, &RawHit::score);
    }
    if (hits.size() > limit)
        hits.resize(limit);

    std::vector<SearchHit> result;
    result.reserve(hits.size());
    for (auto& hit : hits) {
        bool is_note = hit.kind == HitKind::Note;
        result.push_back({ .kind = KIND_NAMES[static_cast<std::size_t>(hit.kind)],
            .id = hit.id,
            .uid = std::move(hit.uid),
            .title
            = search_hit_title(hit.title, is_note ? std::string_view(hit.combined) : std::string_view(), is_note),
            .snippet = search_snippet(hit.combined, terms),
            .updated_at = hit.updated_at });
    }
    return result;
}

} // namespace Quill
