#include "SchemaFixture.h"

using namespace Quill;
using Quill::Testing::SchemaTest;

namespace {

// One content table and its index: how to write a row's text and how to find it.
struct FtsTable {
    char const* table;
    char const* index;
    char const* insert; // ?1 uid, ?2 text
    char const* set_text; // ?1 id, ?2 text
    char const* other_write; // ?1 id: a write that does not touch the indexed text
};

FtsTable const FTS_TABLES[] = {
    { "note", "note_fts", "INSERT INTO note (uid, body, created_at, updated_at) VALUES (?1, ?2, 1, 1)",
        "UPDATE note SET body = ?2, rev = rev + 1 WHERE id = ?1", "UPDATE note SET pinned = 1 WHERE id = ?1" },
    { "plan", "plan_fts", "INSERT INTO plan (uid, title, note, created_at, updated_at) VALUES (?1, ?2, 'n', 1, 1)",
        "UPDATE plan SET title = ?2, note = 'n', rev = rev + 1 WHERE id = ?1",
        "UPDATE plan SET progress = 50 WHERE id = ?1" },
    { "document", "document_fts",
        "INSERT INTO document (uid, title, body, created_at, updated_at) VALUES (?1, ?2, 'b', 1, 1)",
        "UPDATE document SET title = ?2, body = 'b', rev = rev + 1 WHERE id = ?1",
        "UPDATE document SET folder = 'f' WHERE id = ?1" },
};

} // namespace

// Every step a user, the trash and the cloud-sync merge take, through the guarded connection the stores use; the
// index must stay exactly the live rows with their current text.
TEST_F(SchemaTest, FullTextIndexesFollowEveryWriteOfTheirTables)
{
    ASSERT_TRUE(migrate());
    auto connection = open_guarded();
    for (auto const& fts : FTS_TABLES) {
        SCOPED_TRACE(fts.table);
        auto matches = [&](char const* term) {
            return scalar(
                connection, fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH '\"{1}\"'", fts.index, term));
        };
        auto check = [&] {
            exec(connection, fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check')", fts.index));
            // One _docsize row per indexed row (a scan of the index table itself would read the content table).
            EXPECT_EQ(scalar(connection, fmt::format("SELECT count(*) FROM {}_docsize", fts.index)),
                scalar(connection, fmt::format("SELECT count(*) FROM {} WHERE deleted_at IS NULL", fts.table)));
        };
        auto id_of = [&](char const* uid) {
            return scalar(connection, fmt::format("SELECT id FROM {} WHERE uid = '{}'", fts.table, uid));
        };
        auto set_text
            = [&](std::int64_t id, char const* text) { ASSERT_TRUE(connection.execute(fts.set_text, id, text)); };
        auto trash = [&](std::int64_t id) {
            ASSERT_TRUE(connection.execute(fmt::format("UPDATE {} SET deleted_at = 9 WHERE id = ?1", fts.table), id));
        };
        auto restore = [&](std::int64_t id) {
            ASSERT_TRUE(
                connection.execute(fmt::format("UPDATE {} SET deleted_at = NULL WHERE id = ?1", fts.table), id));
        };

        ASSERT_TRUE(connection.execute(fts.insert, "a", "alpha apple"));
        ASSERT_TRUE(connection.execute(fts.insert, "b", "bravo banana"));
        auto a = id_of("a");
        auto b = id_of("b");
        check();
        EXPECT_EQ(matches("APPLE"), 1) << "case is ignored";

        set_text(a, "alpha apricot");
        ASSERT_TRUE(connection.execute(fts.other_write, a));
        check();
        EXPECT_EQ(matches("apple"), 0);
        EXPECT_EQ(matches("apricot"), 1);

        trash(a);
        check();
        EXPECT_EQ(matches("apricot"), 0);
        trash(a); // a second write of deleted_at that keeps it set
        set_text(a, "alpha avocado"); // edited in the trash (the sync merge does this)
        check();
        EXPECT_EQ(matches("avocado"), 0);

        restore(a);
        check();
        EXPECT_EQ(matches("avocado"), 1);
        EXPECT_EQ(matches("apricot"), 0);

        trash(b);
        ASSERT_TRUE(connection.execute(fmt::format("DELETE FROM {} WHERE id = ?1", fts.table), b)); // purge from trash
        check();
        ASSERT_TRUE(connection.execute(fmt::format("DELETE FROM {} WHERE id = ?1", fts.table), a)); // live delete
        check();
        EXPECT_EQ(matches("alpha"), 0);
    }
}
