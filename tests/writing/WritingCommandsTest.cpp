#include "commands_decl/AppDb.h"
#include "commands_decl/Gates.h"
#include "common/SyncDirty.h"
#include "data_scope/DataScope.h"
#include "support/CommandFixture.h"
#include "writing/Commands.h"

#include <atomic>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <regex>

using namespace Quill;
using namespace Quill::Testing;

namespace {

std::atomic<std::int64_t> fake_now { 1'765'000'000'000 };

void register_with_fake_clock(CommandRegistry& registry)
{
    register_writing_commands(registry, { .clock = [] { return fake_now.load(); } });
}

std::string coded(std::string_view code, std::string_view text)
{
    return fmt::format("\x01{}\x01{}", code, text);
}

std::string const BOOK_MISSING = coded("writing.book_missing", "这本书已经不在书架上了。");
std::string const ENTRY_MISSING = coded("writing.entry_missing", "这条设定已经不在资料库里了。");
std::string const SNAPSHOT_MISSING = coded("writing.snapshot_missing", "这一版快照已经不存在了。");

class Writing : public CommandFixture {
protected:
    Writing()
        : CommandFixture({ register_with_fake_clock })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        set_active_account_id("acct1");
        fake_now = 1'765'000'000'000;
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    std::int64_t new_book(std::string const& title = "书", std::string const& body = "正文")
    {
        return call(
            "writing_book_save", { { "title", title }, { "body", body }, { "outline", "" }, { "chars", 2 } })["id"]
            .get<std::int64_t>();
    }
    std::int64_t new_entry(std::int64_t book, std::string const& kind, std::string const& name)
    {
        return call("writing_entry_save",
            { { "bookId", book }, { "kind", kind }, { "name", name }, { "role", "" }, { "note", "" } })
            .get<std::int64_t>();
    }
    Json snapshot(std::int64_t book, std::string const& body, std::string const& kind = "auto",
        std::string const& title = "书", std::string const& outline = "")
    {
        return call("writing_snapshot_save",
            { { "bookId", book }, { "title", title }, { "body", body }, { "outline", outline }, { "chars", 3 },
                { "kind", kind } });
    }
    std::int64_t count(std::string const& table) { return scalar("SELECT count(*) FROM " + table); }
};

} // namespace

TEST_F(Writing, BookRevisionProtocol)
{
    EXPECT_EQ(call("writing_books"), Json::array());
    auto created = call("writing_book_save",
        { { "id", nullptr }, { "rev", nullptr }, { "title", "长夜" }, { "body", "# 第一章\n\n夜。" },
            { "outline", "主线" }, { "chars", -4 } });
    EXPECT_EQ(created.dump(), fmt::format(R"({{"id":{},"rev":1}})", created["id"].get<std::int64_t>()));
    auto id = created["id"].get<std::int64_t>();
    auto uid = *raw().query_row(
        "SELECT uid FROM writing_book WHERE id = ?1", [](Statement& row) { return row.column_text(0); }, id);
    EXPECT_TRUE(
        std::regex_match(uid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << uid;
    EXPECT_EQ(scalar("SELECT created_at = updated_at AND created_at = 1765000000000 FROM writing_book"), 1);
    EXPECT_EQ(call("writing_books")[0]["chars"], 0); // a negative count is stored as 0

    fake_now += 10;
    auto book = [&](std::int64_t rev) {
        return Json { { "id", id }, { "rev", rev }, { "title", "长夜" }, { "body", "改" }, { "outline", "" },
            { "chars", 1 } };
    };
    EXPECT_EQ(call("writing_book_save", book(1))["rev"], 2);
    EXPECT_EQ(call("writing_book_save", book(2))["rev"], 3);
    EXPECT_EQ(call("writing_book_save", book(3))["rev"], 4);
    EXPECT_EQ(call("writing_book_save", book(4))["rev"], 5);

    struct Case {
        Json arguments;
        std::string error;
    };
    Json no_rev = book(0);
    no_rev.erase("rev");
    Json no_id = book(5);
    no_id.erase("id");
    ASSERT_NE(id, 5);
    Json swapped = book(id); // the revision sent as the id and the other way round
    swapped["id"] = 5;
    Case const cases[] = {
        { book(3),
            "\x01writing.conflict|3|5\x01这本书已被别处改过（你看到的是第 3 版，现在是第 5 版）。请重新打开再保存。" },
        { book(4),
            "\x01writing.conflict|4|5\x01这本书已被别处改过（你看到的是第 4 版，现在是第 5 版）。请重新打开再保存。" },
        { no_id, coded("writing.new_with_rev", "新建书不该带版本号：这通常是把 id 和 rev 弄反了") },
        { no_rev, coded("writing.need_rev", "更新已有的书必须带版本号（rev）") },
        { swapped, BOOK_MISSING },
        { Json { { "id", 999 }, { "rev", 1 }, { "title", "" }, { "body", "" }, { "outline", "" }, { "chars", 0 } },
            BOOK_MISSING },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("writing_book_save", c.arguments), c.error) << c.arguments.dump();
    EXPECT_EQ(count("writing_book"), 1);
    auto stored = call("writing_book_get", { { "id", id } });
    EXPECT_EQ(stored["rev"], 5);
    EXPECT_EQ(stored["body"], "改");
    EXPECT_EQ(stored["outline"], "");

    // Ill-typed and missing arguments are the dispatcher's; the same request repeated after a success conflicts.
    for (auto const& bad :
        { Json { { "id", id }, { "rev", 5 }, { "title", "" }, { "body", "" }, { "outline", "" }, { "chars", -1.5 } },
            Json { { "title", "" }, { "body", "" }, { "chars", 0 } } }) {
        EXPECT_EQ(refusal("writing_book_save", bad).rfind("invalid args `", 0), 0u) << bad.dump();
    }
    EXPECT_EQ(call("writing_book_save", book(5))["rev"], 6);
    EXPECT_EQ(refusal("writing_book_save", book(5)),
        "\x01writing.conflict|5|6\x01这本书已被别处改过（你看到的是第 5 版，现在是第 6 版）。请重新打开再保存。");
    EXPECT_FALSE(take_sync_dirty()); // the cloud sync carries no writing data
}

TEST_F(Writing, BooksListNewestFirstWithoutReadingBodies)
{
    auto a = new_book("甲");
    auto b = new_book("乙");
    auto c = new_book("丙");
    raw().execute_batch("UPDATE writing_book SET updated_at = 1000");
    raw().execute("UPDATE writing_book SET updated_at = 2000 WHERE id = ?1", a);
    auto list = call("writing_books");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].dump(), fmt::format(R"({{"id":{},"title":"甲","chars":2,"updatedAt":2000}})", a));
    EXPECT_EQ(list[1]["id"], c); // equal times: the higher id first
    EXPECT_EQ(list[2]["id"], b);

    auto book = call("writing_book_get", { { "id", b } });
    std::vector<std::string> keys;
    for (auto const& item : book.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "id", "title", "body", "outline", "rev", "createdAt", "updatedAt" }));
    EXPECT_EQ(refusal("writing_book_get", { { "id", 12345 } }), BOOK_MISSING);
}

TEST_F(Writing, EntriesAreSortedPerKindAndRefusedPlainly)
{
    auto book = new_book();
    auto other = new_book("别的书");
    auto person1 = new_entry(book, "person", "  林舟 \u3000");
    auto person2 = new_entry(book, "person", "阿青");
    auto place1 = new_entry(book, "place", "北城");
    auto world1 = new_entry(book, "world", "规则");
    auto item1 = new_entry(book, "item", "铜镜");
    auto sort_of
        = [&](std::int64_t id) { return scalar(fmt::format("SELECT sort FROM writing_entry WHERE id = {}", id)); };
    EXPECT_EQ(sort_of(person1), 1);
    EXPECT_EQ(sort_of(person2), 2);
    EXPECT_EQ(sort_of(place1), 1);
    EXPECT_EQ(new_entry(other, "person", "外人"), item1 + 1);

    // A kind change keeps the old sort: person2 moves to the places with its sort 2, after place1's 1.
    EXPECT_EQ(call("writing_entry_save",
                  { { "id", person2 }, { "bookId", book }, { "kind", "place" }, { "name", "阿青" }, { "role", "向导" },
                      { "note", "第一行\n第二行" } }),
        person2);
    auto list = call("writing_entries", { { "bookId", book } });
    std::vector<std::int64_t> order;
    for (auto const& entry : list)
        order.push_back(entry["id"].get<std::int64_t>());
    // item, person, place (sort 1: place1; sort 2: the moved person2), world.
    EXPECT_EQ(order, (std::vector<std::int64_t> { item1, person1, place1, person2, world1 }));
    EXPECT_EQ(list[1].dump(),
        fmt::format(R"({{"id":{},"bookId":{},"kind":"person","name":"林舟","role":"","note":""}})", person1, book));
    EXPECT_EQ(list[3]["note"], "第一行\n第二行");

    struct Case {
        Json arguments;
        std::string error;
    };
    auto entry = [&](Json changes) {
        Json arguments { { "bookId", book }, { "kind", "person" }, { "name", "名" }, { "role", "" }, { "note", "" } };
        for (auto const& [key, value] : changes.items())
            arguments[key] = value;
        return arguments;
    };
    auto kind_error = [](std::string_view sent, std::string_view param) {
        return fmt::format(
            "\x01writing.entry_kind|{}|person / world / place / item\x01未知的资料类型「{}」，只能是：person / "
            "world / place / item",
            param, sent);
    };
    Case const cases[] = {
        { entry({ { "name", " \u3000\t" } }), coded("writing.entry_nameless", "这条设定还没有名字。") },
        { entry({ { "name", "" }, { "kind", "Person" } }), coded("writing.entry_nameless", "这条设定还没有名字。") },
        { entry({ { "kind", "Person" } }), kind_error("Person", "Person") },
        { entry({ { "kind", " person" } }), kind_error(" person", " person") },
        { entry({ { "kind", "人物|x\x01" } }), kind_error("人物|x\x01", "人物x") },
        { entry({ { "bookId", 999 } }), BOOK_MISSING },
        { entry({ { "bookId", 999 }, { "id", person1 } }), BOOK_MISSING },
        { entry({ { "bookId", other }, { "id", person1 } }), ENTRY_MISSING },
        { entry({ { "id", 4242 } }), ENTRY_MISSING },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("writing_entry_save", c.arguments), c.error) << c.arguments.dump();
    EXPECT_EQ(count("writing_entry"), 6);
    EXPECT_EQ(call("writing_entries", { { "bookId", 999 } }), Json::array());

    EXPECT_EQ(call("writing_entry_delete", { { "id", world1 } }), Json(nullptr));
    EXPECT_EQ(refusal("writing_entry_delete", { { "id", world1 } }), ENTRY_MISSING);
}

TEST_F(Writing, SnapshotsSkipRepeatsNormaliseKindsAndKeepTheNewestSixty)
{
    auto book = new_book();
    auto other = new_book("另一本");
    auto first = snapshot(book, "A", "manual");
    EXPECT_EQ(first.dump(),
        fmt::format(R"({{"id":{},"bookId":{},"title":"书","chars":3,"kind":"manual","createdAt":1765000000000}})",
            first["id"].get<std::int64_t>(), book));
    // Same body and outline: nothing stored, whatever the title or kind.
    EXPECT_EQ(snapshot(book, "A", "pre-restore", "新标题"), Json(nullptr));
    EXPECT_FALSE(snapshot(book, "A", "auto", "书", "大纲").is_null()); // the outline differs
    EXPECT_FALSE(snapshot(book, "B").is_null());
    EXPECT_FALSE(snapshot(book, "A").is_null()); // only the newest is compared
    EXPECT_EQ(count("writing_snapshot"), 4);

    struct Case {
        std::string sent;
        std::string stored;
    };
    Case const kinds[] = { { "auto", "auto" }, { "manual", "manual" }, { "pre-restore", "pre-restore" },
        { "Manual", "manual" }, { " auto", "manual" }, { "", "manual" }, { "AUTO", "manual" } };
    int round = 0;
    for (auto const& c : kinds) {
        auto row = snapshot(other, fmt::format("body {}", round++), c.sent);
        EXPECT_EQ(row["kind"], c.stored) << c.sent;
        EXPECT_EQ(call("writing_snapshot_get", { { "id", row["id"] } })["kind"], c.stored);
    }
    auto negative = call("writing_snapshot_save",
        { { "bookId", other }, { "title", "" }, { "body", "neg" }, { "outline", "" }, { "chars", -7 },
            { "kind", "auto" } });
    EXPECT_EQ(negative["chars"], 0);
    auto whole = call("writing_snapshot_get", { { "id", negative["id"] } });
    EXPECT_EQ(whole["body"], "neg");
    EXPECT_EQ(whole["chars"], 0);

    // Sixty kept: all at one time, so the lowest ids go first.
    for (int index = 0; index < 60; ++index)
        snapshot(book, fmt::format("版本 {}", index));
    auto list = call("writing_snapshots", { { "bookId", book } });
    ASSERT_EQ(list.size(), 60u);
    EXPECT_EQ(list[0]["id"].get<std::int64_t>(), list[1]["id"].get<std::int64_t>() + 1);
    EXPECT_EQ(scalar(fmt::format("SELECT min(body = '版本 0') FROM writing_snapshot WHERE book_id = {}", book)), 0);
    EXPECT_EQ(
        scalar(fmt::format("SELECT count(*) FROM writing_snapshot WHERE book_id = {} AND body = '版本 0'", book)), 1);
    EXPECT_EQ(call("writing_snapshots", { { "bookId", other } }).size(), 8u);

    // A newer time outranks a higher id: an old row with a late time stays while the 61st arrives.
    auto late = list[59]["id"].get<std::int64_t>();
    raw().execute("UPDATE writing_snapshot SET created_at = created_at + 5000 WHERE id = ?1", late);
    fake_now += 1;
    snapshot(book, "又一版");
    list = call("writing_snapshots", { { "bookId", book } });
    ASSERT_EQ(list.size(), 60u);
    EXPECT_EQ(list[0]["id"], late);
    EXPECT_EQ(list[1]["createdAt"], fake_now.load());

    EXPECT_EQ(call("writing_snapshots", { { "bookId", 4242 } }), Json::array());
    EXPECT_EQ(refusal("writing_snapshot_save",
                  { { "bookId", 4242 }, { "title", "" }, { "body", "x" }, { "outline", "" }, { "chars", 0 },
                      { "kind", "auto" } }),
        BOOK_MISSING);
    EXPECT_EQ(call("writing_snapshot_delete", { { "id", late } }), Json(nullptr));
    EXPECT_EQ(refusal("writing_snapshot_delete", { { "id", late } }), SNAPSHOT_MISSING);
    EXPECT_EQ(refusal("writing_snapshot_get", { { "id", late } }), SNAPSHOT_MISSING);
}

TEST_F(Writing, ConcurrentIdenticalSnapshotsStoreOne)
{
    auto book = new_book();
    std::vector<std::future<Answer>> saves;
    for (int index = 0; index < 8; ++index)
        saves.push_back(bridge.start("writing_snapshot_save",
            R"({"bookId":)" + std::to_string(book)
                + R"(,"title":"t","body":"同一段","outline":"","chars":3,"kind":"auto"})"));
    int stored = 0;
    for (auto& save : saves) {
        auto answer = save.get();
        ASSERT_TRUE(answer.ok) << answer.body;
        stored += answer.body != "null";
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(count("writing_snapshot"), 1);
}

TEST_F(Writing, DeletingABookTakesItsEntriesAndSnapshots)
{
    auto book = new_book();
    auto kept = new_book("留下");
    new_entry(book, "person", "甲");
    new_entry(kept, "person", "乙");
    snapshot(book, "x");
    snapshot(kept, "y");
    EXPECT_EQ(refusal("writing_book_delete", { { "id", 4242 } }), BOOK_MISSING);
    EXPECT_EQ(count("writing_book") + count("writing_entry") + count("writing_snapshot"), 6);

    EXPECT_EQ(call("writing_book_delete", { { "id", book } }), Json(nullptr));
    EXPECT_EQ(call("writing_entries", { { "bookId", book } }), Json::array());
    EXPECT_EQ(call("writing_snapshots", { { "bookId", book } }), Json::array());
    EXPECT_EQ(count("writing_book") + count("writing_entry") + count("writing_snapshot"), 3);
    EXPECT_EQ(refusal("writing_book_get", { { "id", book } }), BOOK_MISSING);
    EXPECT_EQ(refusal("writing_book_delete", { { "id", book } }), BOOK_MISSING);
}

TEST_F(Writing, AFailurePartWayLeavesEverythingAsItWas)
{
    auto book = new_book();
    new_entry(book, "person", "甲");
    snapshot(book, "x");
    ASSERT_TRUE(raw().execute_batch("CREATE TRIGGER no_entry_delete BEFORE DELETE ON writing_entry "
                                    "BEGIN SELECT RAISE(ABORT, 'entries stay'); END;"));
    EXPECT_EQ(refusal("writing_book_delete", { { "id", book } }), "数据库错误：entries stay");
    EXPECT_EQ(count("writing_book"), 1);
    EXPECT_EQ(count("writing_entry"), 1);
    EXPECT_EQ(count("writing_snapshot"), 1);
    ASSERT_TRUE(raw().execute_batch("DROP TRIGGER no_entry_delete"));

    // A prune that fails stores no snapshot either.
    for (int index = 0; index < 59; ++index)
        snapshot(book, fmt::format("v{}", index));
    ASSERT_EQ(count("writing_snapshot"), 60);
    ASSERT_TRUE(raw().execute_batch("CREATE TRIGGER no_prune BEFORE DELETE ON writing_snapshot "
                                    "BEGIN SELECT RAISE(ABORT, 'no prune'); END;"));
    EXPECT_EQ(refusal("writing_snapshot_save",
                  { { "bookId", book }, { "title", "" }, { "body", "第 61 版" }, { "outline", "" }, { "chars", 0 },
                      { "kind", "auto" } }),
        "数据库错误：no prune");
    EXPECT_EQ(count("writing_snapshot"), 60);
    EXPECT_EQ(scalar("SELECT count(*) FROM writing_snapshot WHERE body = '第 61 版'"), 0);
}

TEST_F(Writing, TheGuestScopeIsRefusedButAWrongFormatIsNamedFirst)
{
    auto book = new_book();
    set_active_account_id(std::nullopt);
    struct Case {
        char const* command;
        Json arguments;
    };
    Case const cases[] = {
        { "writing_books", Json::object() },
        { "writing_book_get", { { "id", book } } },
        { "writing_book_save", { { "title", "" }, { "body", "" }, { "outline", "" }, { "chars", 0 } } },
        { "writing_book_delete", { { "id", book } } },
        { "writing_entries", { { "bookId", book } } },
        { "writing_entry_save",
            { { "bookId", book }, { "kind", "person" }, { "name", "x" }, { "role", "" }, { "note", "" } } },
        { "writing_entry_delete", { { "id", 1 } } },
        { "writing_snapshots", { { "bookId", book } } },
        { "writing_snapshot_get", { { "id", 1 } } },
        { "writing_snapshot_save",
            { { "bookId", book }, { "title", "" }, { "body", "" }, { "outline", "" }, { "chars", 0 },
                { "kind", "" } } },
        { "writing_snapshot_delete", { { "id", 1 } } },
        { "writing_book_export", { { "id", book }, { "format", "txt" } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal(c.command, c.arguments), NOT_SIGNED_IN) << c.command;
    EXPECT_EQ(refusal("writing_book_export", { { "id", book }, { "format", "pdf" } }),
        "\x01writing.export_format|pdf\x01不支持的导出格式：pdf");
    set_active_account_id("acct1");
    EXPECT_EQ(count("writing_book"), 1);
}

TEST_F(Writing, AnAbnormalEndCarriesTheCommandsPrefix)
{
    registry.add_async("writing_throws", {}, [](AppDb db) {
        return db.run({ .failure_prefix = "存快照失败：" },
            [](Connection&) -> DbResult<void> { throw std::runtime_error("boom"); });
    });
    StderrCapture quiet; // the panic report
    quiet.start();
    auto answer = refusal("writing_throws");
    quiet.stop();
    EXPECT_EQ(answer, "存快照失败：任务异常结束");
}
