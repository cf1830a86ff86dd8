/*
 * Exercises `search_all` through the command layer and `run_search` directly, on notes, plans and
 * documents that the fixture saves with the matching save commands. `stamped` can then overwrite a
 * row's time, so that newest-first order does not hang on the clock. `found` reduces hits to
 * "kind:id" strings for comparison with those built by `key`, while `score` asks SQLite for the
 * ranks from which an expected order is derived. The active account is set outside the fixture
 * object, so it is chosen after the base set-up and cleared at the end.
 */
#include "search/Search.h"
#include "data_scope/DataScope.h"
#include "docs/Commands.h"
#include "search/Commands.h"
#include "support/CommandFixture.h"
#include "workbench/Commands.h"

#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

void register_docs(CommandRegistry& registry)
{
    register_docs_commands(registry);
}

class Search : public CommandFixture {
protected:
    Search()
        : CommandFixture({ register_workbench_commands, register_docs, register_search_commands })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        set_active_account_id("acct1");
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    std::int64_t note(std::string const& body, std::optional<std::int64_t> updated_at = std::nullopt)
    {
        return stamped("note", call("note_save", { { "body", body } })["id"].get<std::int64_t>(), updated_at);
    }
    std::int64_t plan(
        std::string const& title, std::string const& text, std::optional<std::int64_t> updated_at = std::nullopt)
    {
        auto saved
            = call("plan_save", { { "title", title }, { "note", text }, { "progress", 0 }, { "status", "todo" } });
        return stamped("plan", saved["id"].get<std::int64_t>(), updated_at);
    }
    std::int64_t document(
        std::string const& title, std::string const& body, std::optional<std::int64_t> updated_at = std::nullopt)
    {
        auto saved = call("doc_save", { { "title", title }, { "body", body }, { "folder", "" } });
        return stamped("document", saved["id"].get<std::int64_t>(), updated_at);
    }
    // Writes the time straight to the table and hands the id back, so the save helpers can end
    // with it. Without a time the row keeps what the save command gave it. The table name is
    // pasted into the SQL, as a name cannot be bound, so pass a literal.
    std::int64_t stamped(char const* table, std::int64_t id, std::optional<std::int64_t> updated_at)
    {
        if (updated_at) {
            EXPECT_TRUE(
                raw().execute(fmt::format("UPDATE {} SET updated_at = ?2 WHERE id = ?1", table), id, *updated_at));
        }
        return id;
    }

    Json search(std::string const& query, Json limit = nullptr)
    {
        Json arguments = { { "query", query } };
        // Leaving the key out, rather than sending null, is what lets the default of 20 hits
        // apply.
        if (!limit.is_null())
            arguments["limit"] = limit;
        return call("search_all", arguments);
    }
    // "kind:id" of each hit, in order.
    std::vector<std::string> found(std::string const& query)
    {
        std::vector<std::string> hits;
        for (auto const& hit : search(query))
            hits.push_back(fmt::format("{}:{}", hit["kind"].get<std::string>(), hit["id"].get<std::int64_t>()));
        return hits;
    }
    // Reads the bm25 rank of one row; in FTS5 a smaller value is a better match. The result is
    // dereferenced at once, so the row must exist and match `expression`.
    double score(char const* table, std::int64_t id, std::string const& expression)
    {
        return *raw().query_row(
            fmt::format("SELECT bm25({0}_fts) FROM {0}_fts WHERE {0}_fts MATCH ?1 AND rowid = ?2", table),
            [](Statement& row) { return row.column_double(0); }, expression, id);
    }
};

// A field of /proc/self/status in KiB.
std::int64_t status_kib(std::string_view field)
{
    auto status = read_text("/proc/self/status");
    // The colon keeps a longer field name from matching. For "VmRSS:   5120 kB" the offset lands
    // just after the colon, and `atoll` skips the blanks and stops before the unit, giving 5120.
    // An absent field gives -1.
    auto at = status.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + field.size() + 1);
}

// How far the resident memory rose above where it stood while `work` ran, in KiB (the peak is reset first).
template<typename Work>
std::int64_t peak_growth_kib(Work const& work)
{
    // Linux sets VmHWM back to the current resident size when 5 is written here; otherwise an
    // earlier, higher peak would hide or inflate what `work` adds.
    write_text("/proc/self/clear_refs", "5");
    auto const before = status_kib("VmRSS");
    work();
    return status_kib("VmHWM") - before;
}

std::string key(char const* kind, std::int64_t id)
{
    return fmt::format("{}:{}", kind, id);
}

} // namespace

TEST_F(Search, LimitsAndEmptyQueries)
{
    // 120 rows exceed both the default of 20 and the cap of 100, so each limit shows in the number
    // of hits.
    for (int index = 0; index < 120; ++index)
        note(fmt::format("报销单 第{}张", index));
    // The ideographic space U+3000 counts as blank too, and a blank query is answered with an
    // empty array rather than refused.
    for (auto const* query : { "", "   ", "\t\n\u3000 " })
        EXPECT_EQ(search(query), Json::array()) << query;
    EXPECT_EQ(search("报销单").size(), 20u);
    // The command clamps: 500 becomes 100 and 0 becomes 1, while a negative limit is refused as an
    // invalid argument.
    EXPECT_EQ(search("报销单", 500).size(), 100u);
    EXPECT_EQ(search("报销单", 0).size(), 1u);
    EXPECT_EQ(search("报销单", 7).size(), 7u);
    EXPECT_EQ(refusal("search_all", { { "query", "报销单" }, { "limit", -1 } }).rfind("invalid args `limit`", 0), 0u);

    auto connection = raw();
    // The function below the command does not clamp: 0 really means no hits, and the largest limit
    // returns all 120 rows without overflowing.
    EXPECT_TRUE(run_search(connection, "报销单", 0)->empty());
    EXPECT_EQ(run_search(connection, "报销单", UINT64_MAX)->size(), 120u);

    auto first = search("报销单", 1)[0];
    std::vector<std::string> keys;
    // The comparison is by position, so the order of the keys in a hit is checked as well as their
    // names.
    for (auto const& item : first.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "kind", "id", "uid", "title", "snippet", "updatedAt" }));
}

TEST_F(Search, ShortTermsScanNewestFirstLongTermsRankByScore)
{
    auto a = plan("三季度报销单", "Q3 发票号 12", 1000);
    auto b = note("报销单 Q3 发票号 发票号 发票号 发票号 发票号", 3000);
    auto c = document("报销单", "q3 汇总 发票号", 2000);

    // One two-character term sends the whole query to the scan, although the other has three
    // characters. The order then follows the times 3000, 2000, 1000. The plan holds one term in
    // its title and the other in its text, so terms may match in different fields.
    EXPECT_EQ(found("报销单 Q3"), (std::vector { key("note", b), key("document", c), key("plan", a) }));

    std::string expression = R"("报销单" "发票号")";
    std::vector<std::pair<double, std::string>> ranked { { score("plan", a, expression), key("plan", a) },
        { score("note", b, expression), key("note", b) }, { score("document", c, expression), key("document", c) } };
    // Ascending order puts the best bm25 value first. The sort is stable and the list starts as
    // plan, note, document, so equal scores would keep that order.
    std::ranges::stable_sort(ranked, {}, &std::pair<double, std::string>::first);
    std::vector<std::string> expected;
    for (auto const& [_, hit] : ranked)
        expected.push_back(hit);
    EXPECT_EQ(found("报销单 发票号"), expected);
    EXPECT_EQ(expected.front(), key("note", b)); // five occurrences rank first, although not the newest
}

TEST_F(Search, CaseFoldingAndLiteralCharacters)
{
    // Several rows here are decoys for a query read as a pattern: "5%" would also hit 增长50了 if the
    // percent sign were a wildcard, "a_" would hit "ab", and an escaping backslash would let "\x"
    // hit "C:x".
    auto greek = document("ΑΒΓΔ 文档", "Straße ABC");
    auto quoted = note(R"(he said "hello" twice)");
    auto percent = plan("增长5%了", "");
    plan("增长50了", "");
    auto underscore = note("a_b");
    note("ab");
    auto backslash = note(R"(C:\x)");
    note("C:x");

    struct Case {
        char const* query;
        std::vector<std::string> hits;
    };
    // `underscore + 1` is the id of the "ab" note, which holds only while notes get consecutive
    // ids. Terms split at blanks and keep their quotes: `said" "twice` becomes `said"` and
    // `"twice`, neither of which is in the text.
    Case const cases[] = {
        { "αβγ", { key("document", greek) } }, // the index folds every letter
        { "αβ", {} }, // the scan folds ASCII only
        { "ab", { key("note", underscore + 1), key("document", greek) } },
        { R"("hello")", { key("note", quoted) } },
        { R"(said" "twice)", {} },
        { "5%", { key("plan", percent) } },
        { "a_", { key("note", underscore) } },
        { R"(\x)", { key("note", backslash) } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(found(c.query), c.hits) << c.query;

    // The Greek hit's text holds the term only in other case, so its snippet is the start of the text.
    EXPECT_EQ(search("αβγ")[0]["snippet"], "ΑΒΓΔ 文档 Straße ABC");
}

TEST_F(Search, QueriesOfAnySizeAreBoundedAndAnsweredAtOnce)
{
    note("报销单 第一张");
    auto words = [](std::size_t count, std::string const& word) {
        std::string text;
        for (std::size_t index = 0; index < count; ++index)
            text += word + " ";
        return text;
    };
    std::string const too_long = fmt::format("检索词太长：最多 {} 个字", SEARCH_QUERY_MAX_CHARS);
    std::string const too_many = fmt::format("检索词太多：最多 {} 个词", SEARCH_QUERY_MAX_TERMS);
    struct Case {
        char const* what;
        std::string query;
        std::string refusal; // empty: answered
    };
    // Length is counted in characters, not bytes: MAX - 3 letters plus three Chinese characters
    // make exactly MAX, though those three take nine bytes. Blanks around the query do not count.
    // The thousand terms break both limits, and the length is the one reported.
    Case const cases[] = {
        { "the longest query", std::string(SEARCH_QUERY_MAX_CHARS - 3, 'x') + "报销单", "" },
        { "one character more", std::string(SEARCH_QUERY_MAX_CHARS - 2, 'x') + "报销单", too_long },
        { "one word of 10 MiB", std::string(10 << 20, 'x'), too_long },
        { "10 MiB of words", words((10 << 20) / 6, "报销"), too_long },
        { "a thousand short terms", words(1000, "a"), too_long },
        { "the most terms", words(SEARCH_QUERY_MAX_TERMS, "报销"), "" },
        { "one term more", words(SEARCH_QUERY_MAX_TERMS + 1, "报销"), too_many },
        { "a word among a megabyte of blanks", std::string(1 << 20, ' ') + "报销单" + std::string(1 << 20, '\n'), "" },
    };
    for (auto const& each : cases) {
        auto const arguments = Json { { "query", each.query } };
        if (each.refusal.empty()) {
            EXPECT_TRUE(call("search_all", arguments).is_array()) << each.what;
            continue;
        }
        auto const error = refusal("search_all", arguments);
        EXPECT_TRUE(error.starts_with(each.refusal)) << each.what << ": " << error;
        // A short message shows that the refused query, up to megabytes long, is not echoed back.
        EXPECT_LT(error.size(), 200u) << each.what;
        // The assistant's tool calls the same function and gets the same refusal, as invalid input.
        auto connection = raw();
        std::optional<DbResult<std::vector<SearchHit>>> direct;
        // The query exists before the measurement starts, so only what the call itself allocates
        // counts. Copying the 10 MiB query would add about 10240 KiB, well over the 4096 allowed.
        auto growth = peak_growth_kib([&] { direct = run_search(connection, each.query, 12); });
        ASSERT_FALSE(*direct) << each.what;
        EXPECT_EQ(direct->error().kind(), Error::Kind::Invalid) << each.what;
        EXPECT_LT(growth, 4 * 1024) << each.what << ": KiB above the query itself";
    }
    EXPECT_EQ(found(std::string(1 << 20, ' ') + "报销单").size(), 1u);
}

TEST_F(Search, UserTextNeverBecomesSyntax)
{
    document("普通文档", "plain text with said and body");
    // These hold FTS5 operators, column filters, prefix and NEAR forms, unbalanced quotes and
    // brackets, and LIKE wildcards. The loop compares no hits; the expectations after it do.
    char const* hostile[] = { "\"", "\"\"\"\"", "*", "^abc", "body:said", "title:普通", "NEAR(said body)",
        "said AND body", "said OR body", "NOT said", "(said", "said)", "\\", "%%%", "_", "'; DROP TABLE note; --",
        "{title body}:said", "said*", "-said", "+said", "said\x01", "a\"b\"c" };
    for (auto const* query : hostile)
        search(query);
    // SQLite reads queries and patterns only up to a NUL, so a NUL separates terms.
    EXPECT_EQ(search(std::string("said\0body", 9)).size(), 1u);
    EXPECT_EQ(search(std::string("s\0\0y", 4)).size(), 1u);
    // Both terms must match. Were the query cut at the NUL, "said" alone would find the document
    // and the count would be 1.
    EXPECT_EQ(search(std::string("said\0nowhere", 12)).size(), 0u);
    EXPECT_EQ(found("body:said"), std::vector<std::string> {});
    EXPECT_EQ(found("said*"), std::vector<std::string> {});
    EXPECT_EQ(scalar("SELECT count(*) FROM document"), 1);
}

TEST_F(Search, TitlesAndSnippets)
{
    // The title comes from the first line that is not blank, with its tab turned into one space;
    // the snippet joins the lines in the same way.
    auto untitled = note("\n   \n  第一行\t标题  \n第二行 关键词");
    std::string long_title(81, 'T');
    plan(long_title + " 长标题", "正文 关键词");
    auto hits = search("关键词");
    ASSERT_EQ(hits.size(), 2u);
    for (auto const& hit : hits) {
        if (hit["kind"] == "note") {
            EXPECT_EQ(hit["id"], untitled);
            EXPECT_EQ(hit["title"], "第一行 标题");
            EXPECT_EQ(hit["snippet"], "第一行 标题 第二行 关键词");
        } else {
            EXPECT_EQ(hit["title"], std::string(80, 'T') + "…");
        }
    }

    std::string thirty = "零一二三四五六七八九零一二三四五六七八九零一二三四五六七八九";
    std::string after = "甲乙丙丁戊己庚辛壬癸甲乙丙丁戊己庚辛壬癸甲乙丙丁戊己庚辛";
    note(thirty + "目标词" + after);
    // Each Chinese character takes three bytes, hence the factor. Dropping 18 of the 30 leaves 12
    // characters before the term, and 24 follow it; an ellipsis marks each side that was cut.
    EXPECT_EQ(search("目标词")[0]["snippet"], "…" + thirty.substr(18 * 3) + "目标词" + after.substr(0, 24 * 3) + "…");
    note("零一二三四目标语" + std::string("ab"));
    EXPECT_EQ(search("目标语")[0]["snippet"], "零一二三四目标语ab");
    note(std::string(60, 'x') + " ÉCOLE");
    // The index finds the word in other case but the snippet cannot place it, so the first 48
    // characters are shown.
    EXPECT_EQ(search("école")[0]["snippet"], std::string(48, 'x') + "…");
}

TEST_F(Search, EqualPlacesKeepPlansNotesDocuments)
{
    // Saved in the reverse of the expected order, so neither insertion order nor its reverse by
    // accident of time can explain the result.
    auto d = document("同分词条", "", 5000);
    auto n = note("同分词条", 5000);
    auto p = plan("同分词条", "", 5000);
    std::string expression = R"("同分词条")";
    EXPECT_EQ(score("plan", p, expression), score("note", n, expression));
    EXPECT_EQ(score("note", n, expression), score("document", d, expression));
    std::vector expected { key("plan", p), key("note", n), key("document", d) };
    EXPECT_EQ(found("同分词条"), expected);
    // Two characters go through the scan, where equal times rather than equal scores leave the
    // order to the kind.
    EXPECT_EQ(found("同分"), expected);
}

TEST_F(Search, WorksInTheGuestScope)
{
    note("访客便签内容");
    set_active_account_id(std::nullopt);
    // The note was saved while acct1 was active; the search must still return it once no account
    // is set.
    EXPECT_EQ(search("访客便签").size(), 1u);
}
