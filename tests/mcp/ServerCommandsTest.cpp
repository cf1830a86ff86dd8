// The server records and the list, save and delete commands, through the test bridge as the interface calls them.

#include "credentials/Credentials.h"
#include "data_scope/DataScope.h"
#include "mcp/McpPeers.h"

#include <gtest/gtest.h>

namespace Quill::Testing {
namespace {

// ASCII letters are lowered, each run of other characters becomes one underscore, and underscores
// at the ends are dropped. "GitHub 工具 2" thus gives github_2, because the spaces and the two
// Chinese characters form a single run. À is not an ASCII letter, so only the b of "ÀB" is left.
TEST(SanitizeName, Table)
{
    std::pair<char const*, char const*> const cases[] = {
        { " My Server! ", "my_server" },
        { "a--b__c", "a_b_c" },
        { "_x_", "x" },
        { "天气", "" },
        { "!!!", "" },
        { "GitHub 工具 2", "github_2" },
        { "ÀB", "b" },
        { "\t\u3000x\u3000", "x" },
    };
    for (auto const& [input, expected] : cases)
        EXPECT_EQ(sanitize_name(input), expected) << input;
}

// One bad element empties the whole column: ["a", 1] gives no strings at all rather than just "a".
// Callers therefore see either the full stored value or nothing, and no error to handle.
TEST(StoredColumns, DamagedJsonReadsAsEmpty)
{
    EXPECT_EQ(decode_string_list(R"(["a", "b"])"), (std::vector<std::string> { "a", "b" }));
    for (auto const* text : { "", "[", "{}", R"(["a", 1])", "null", "\"a\"" })
        EXPECT_TRUE(decode_string_list(text).empty()) << text;
    EXPECT_EQ(decode_string_map(R"({"b": "2", "a": "1"})"),
        (std::map<std::string, std::string> { { "a", "1" }, { "b", "2" } }));
    for (auto const* text : { "", "[]", R"({"a": 1})", R"({"a": null})", "{" })
        EXPECT_TRUE(decode_string_map(text).empty()) << text;

    auto tools = decode_tools(R"([{"name": "a"}, {"name": "b", "description": "d", "schema": null}])");
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].description, "");
    EXPECT_EQ(tools[0].schema, default_tool_schema());
    // As with a page from a server, a stored null schema stays null and only a missing one is
    // replaced by the default.
    EXPECT_TRUE(tools[1].schema.is_null());
    for (auto const* text : { R"([{"name": "a"}, {"description": "no name"}])", R"([{"name": "a", "description": 1}])",
             R"([{"name": 1}])", R"([1])", R"({"name": "a"})", "[" })
        EXPECT_TRUE(decode_tools(text).empty()) << text;
}

// googletest builds a new fixture for each test, so the row counts below include only what that
// test saved itself.
class ServerCommands : public McpFixture { };

TEST_F(ServerCommands, SaveValidationTable)
{
    struct Case {
        Json draft;
        char const* refusal;
    };
    // Starts from a valid draft and overwrites only the given keys, so a row normally has one
    // fault and the refusal can be traced to it.
    auto stdio = [](Json extra) {
        Json draft { { "name", "srv" }, { "transport", "stdio" }, { "command", "node" } };
        draft.update(extra);
        return draft;
    };
    auto http = [](Json extra) {
        Json draft { { "name", "srv" }, { "transport", "http" }, { "url", "https://example.com/mcp" } };
        draft.update(extra);
        return draft;
    };
    Case const cases[] = {
        { stdio({ { "name", "天气!!" } }), "服务器名字里至少要有一个字母或数字（它会出现在工具名里）" },
        { stdio({ { "name", "9lives" } }), "服务器名字要以字母开头（它会出现在工具名里）" },
        { stdio({ { "name", std::string(25, 'a') } }), "服务器名字最长 24 个字符（它会出现在每一个工具名前）" },
        { stdio({ { "name", "a" + std::string(30, '-') + "b" + std::string(22, 'c') } }),
            "服务器名字最长 24 个字符（它会出现在每一个工具名前）" },
        { stdio({ { "transport", "HTTP" } }), "未知的传输方式：HTTP（只支持 stdio 与 http）" },
        { stdio({ { "transport", " stdio" } }), "未知的传输方式： stdio（只支持 stdio 与 http）" },
        { http({ { "url", " /// " } }), "HTTP 服务器要填端点地址" },
        { http({ { "url", "" } }), "HTTP 服务器要填端点地址" },
        { http({ { "url", "HTTPS://example.com" } }), "端点地址必须以 http:// 或 https:// 开头" },
        { http({ { "url", "ftp://example.com" } }), "端点地址必须以 http:// 或 https:// 开头" },
        { stdio({ { "command", "  " } }), "stdio 服务器要填启动命令" },
        { stdio({ { "command", "npx -y pkg" } }),
            "启动命令不要带空格：命令写在「命令」里，参数一行一个写在「参数」里" },
        { stdio({ { "id", "m1" } }), "这条服务器配置已经不存在了" },
    };
    for (auto const& [draft, expected] : cases)
        EXPECT_EQ(save_refusal(draft), expected) << draft.dump();
    // A refused draft must leave nothing behind in the table.
    EXPECT_EQ(scalar("SELECT count(*) FROM mcp_server"), 0);

    // The dispatcher refuses missing and ill-typed fields before anything runs.
    for (auto const& draft : { Json { { "transport", "stdio" } }, Json { { "name", "a" } },
             stdio({ { "args", Json::array({ 1 }) } }), stdio({ { "env", Json::array() } }),
             stdio({ { "env", { { "A", 1 } } } }), stdio({ { "enabled", "yes" } }) }) {
        auto text = save_refusal(draft);
        // Only the command and the argument are looked for; the rest of the dispatcher's wording
        // may change.
        EXPECT_NE(text.find("mcp_server_save"), std::string::npos) << text;
        EXPECT_NE(text.find("draft"), std::string::npos) << text;
    }
}

TEST_F(ServerCommands, SaveNormalisesAndAnswersTheStoredRow)
{
    // Arguments are trimmed and blank ones dropped, the URL is discarded for a stdio server, and
    // the unknown key "extra" does no harm.
    auto saved = save(Json { { "name", " My Server! " }, { "transport", "stdio" }, { "command", " npx " },
        { "args", { "-y", " pkg ", "" } }, { "url", "http://ignored" }, { "env", { { "B", "2" }, { "A", "1" } } },
        { "extra", "ignored" } });
    EXPECT_EQ(saved["name"], "my_server");
    EXPECT_EQ(saved["command"], "npx");
    EXPECT_EQ(saved["args"], Json::array({ "-y", "pkg" }));
    EXPECT_EQ(saved["url"], "");
    // The names come back sorted although B was sent first, and the values are blanked: an answer
    // shows which variables are set, not what they hold.
    EXPECT_EQ(saved["env"].dump(), R"({"A":"","B":""})");
    EXPECT_EQ(saved["enabled"], true);
    EXPECT_EQ(saved["autoApprove"], false);
    EXPECT_EQ(saved["tools"], Json::array());
    EXPECT_EQ(saved["lastOk"], false);
    EXPECT_EQ(saved["lastTried"], 0);
    std::vector<std::string> keys;
    for (auto const& [key, value] : saved.items())
        keys.push_back(key);
    // The order of the keys is part of the check, since Json keeps them as they were inserted.
    EXPECT_EQ(keys,
        (std::vector<std::string> { "id", "name", "transport", "command", "args", "env", "url", "headers", "enabled",
            "autoApprove", "tools", "lastOk", "lastError", "lastTried" }));
    auto id = saved["id"].get<std::string>();
    EXPECT_TRUE(id.starts_with("m"));
    // An id is "m", the time in milliseconds and a three-digit counter, which is 000 for the first
    // id of a millisecond.
    EXPECT_TRUE(id.ends_with("000")) << id;

    auto http = save(Json { { "name", "web" }, { "transport", "http" }, { "url", " https://host/mcp/// " },
        { "command", " keep " }, { "args", { "a" } }, { "enabled", false }, { "autoApprove", true } });
    // Blanks and trailing slashes are cut from the address. Unlike the URL of a stdio server, the
    // command and arguments of an HTTP server are kept.
    EXPECT_EQ(http["url"], "https://host/mcp");
    EXPECT_EQ(http["command"], "keep");
    EXPECT_EQ(http["args"], Json::array({ "a" }));
    EXPECT_EQ(http["autoApprove"], true);

    // A 24-character name is accepted; "  " as id makes a new server.
    auto long_name = save(
        Json { { "id", "  " }, { "name", std::string(24, 'z') }, { "transport", "stdio" }, { "command", "node" } });
    // A blank id means a new server, whereas an unknown id such as "m1" in the table above is
    // refused.
    EXPECT_NE(long_name["id"], saved["id"]);
    EXPECT_EQ(scalar("SELECT count(*) FROM mcp_server"), 3);

    // The name is unique: the database refuses a second "web".
    auto clash = save_refusal(Json { { "name", "WEB" }, { "transport", "http" }, { "url", "http://x" } });
    // "WEB" is cleaned to "web" before it is stored, hence the clash. Only our own prefix is
    // compared, as the rest is the database's text.
    EXPECT_TRUE(clash.starts_with("数据库错误：")) << clash;
}

TEST_F(ServerCommands, IdsWithinOneMillisecondCountUp)
{
    auto connection = raw();
    McpDraft draft { .name = "a", .transport = "stdio", .command = "node" };
    // The time is passed in, so both saves fall into the same millisecond. The id is the time
    // times 1000, and the second save adds 1 because that number is taken.
    auto first = mcp_server_save_row(connection, draft, 1700000000000);
    draft.name = "b";
    auto second = mcp_server_save_row(connection, draft, 1700000000000);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, "m1700000000000000");
    EXPECT_EQ(second->id, "m1700000000000001");
}

TEST_F(ServerCommands, NameChangeEmptiesToolsOtherChangesKeepThem)
{
    auto saved = save(http_draft("web", "http://127.0.0.1:9/mcp"));
    auto id = saved["id"].get<std::string>();
    // Tools are not part of a draft, so they are written straight into the row here, which avoids
    // the need for a running server.
    raw().execute(R"(UPDATE mcp_server SET tools = '[{"name":"a"},{"name":"b"}]' WHERE id = ?1)", id);
    save(http_draft("other", "http://127.0.0.1:9/mcp"));
    // The second server has no tools yet and adds nothing, so the count is the two of "web".
    EXPECT_EQ(call("mcp_servers")["enabledToolCount"], 2);

    auto moved = http_draft("web", "http://127.0.0.1:10/mcp");
    moved["id"] = id;
    // With the id set this is an update: a new address keeps the tool list.
    EXPECT_EQ(save(moved)["tools"].size(), 2u);
    moved["enabled"] = false;
    save(moved);
    // Tools of a disabled server are left out of the count.
    EXPECT_EQ(call("mcp_servers")["enabledToolCount"], 0);
    moved["enabled"] = true;
    moved["name"] = "Renamed";
    auto renamed = save(moved);
    EXPECT_EQ(renamed["name"], "renamed");
    EXPECT_EQ(renamed["tools"], Json::array());

    // A damaged tool list counts nothing and fails nothing.
    raw().execute("UPDATE mcp_server SET tools = '[{\"name\":' WHERE id = ?1", id);
    auto listed = call("mcp_servers");
    EXPECT_EQ(listed["enabledToolCount"], 0);
    EXPECT_EQ(listed["servers"].size(), 2u);
    EXPECT_EQ(listed["servers"][0]["id"], id);
}

TEST_F(ServerCommands, SecretValuesLiveOnlyInTheCredentialStore)
{
    // The active account becomes the prefix of the credential names: headers are stored under
    // acct1::mcp:<id> and environment values under acct1::mcp-env:<id>.
    set_active_account_id(std::string("acct1"));
    auto draft = http_draft("web", "http://127.0.0.1:9/mcp");
    draft["headers"] = { { "Authorization", "Bearer header-secret-1" }, { "X-Team", "team-secret-2" } };
    draft["env"] = { { "API_TOKEN", "env-secret-3" } };
    auto saved = save(draft);
    auto id = saved["id"].get<std::string>();
    EXPECT_EQ(saved["headers"].dump(), R"({"Authorization":"","X-Team":""})");
    EXPECT_EQ(saved["env"].dump(), R"({"API_TOKEN":""})");

    auto filled = server_record(id);
    EXPECT_EQ(filled.headers["Authorization"], "Bearer header-secret-1");
    EXPECT_EQ(filled.env["API_TOKEN"], "env-secret-3");
    auto entry = cred_read(MAIL_CREDENTIAL_SERVICE, "acct1::mcp:" + id);
    // The outer result says whether the store could be read, the inner optional whether the entry
    // exists.
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ(**entry, R"({"Authorization":"Bearer header-secret-1","X-Team":"team-secret-2"})");

    // An empty value keeps the stored one; a header left out goes.
    draft["id"] = id;
    // X-Team is left out and so removed, while the blank Authorization means "unchanged". An
    // interface that only ever receives blank values can thus send them back without erasing the
    // secrets.
    draft["headers"] = { { "Authorization", "" } };
    draft["env"] = { { "API_TOKEN", "" }, { "OTHER", "env-secret-4" } };
    save(draft);
    filled = server_record(id);
    EXPECT_EQ(filled.headers, (std::map<std::string, std::string> { { "Authorization", "Bearer header-secret-1" } }));
    EXPECT_EQ(filled.env["API_TOKEN"], "env-secret-3");
    EXPECT_EQ(filled.env["OTHER"], "env-secret-4");

    auto listed = call("mcp_servers").dump();
    for (auto const* secret : { "header-secret-1", "team-secret-2", "env-secret-3", "env-secret-4" }) {
        EXPECT_EQ(listed.find(secret), std::string::npos) << secret;
        // SQLite may hold recent writes in the -wal file before they reach the main file, so a
        // leaked value could be in either. The -wal file need not exist.
        for (auto const* file : { "quillstrand.db", "quillstrand.db-wal" }) {
            if (std::filesystem::exists(dir / file)) {
                EXPECT_EQ(read_text(dir / file).find(secret), std::string::npos) << secret << " in " << file;
            }
        }
    }

    // Without headers the entry is deleted; delete removes the row and every entry.
    draft["headers"] = Json::object();
    // The draft still carries its environment values, so only the header entry may disappear.
    save(draft);
    EXPECT_FALSE(*cred_read(MAIL_CREDENTIAL_SERVICE, "acct1::mcp:" + id));
    EXPECT_TRUE(*cred_read(MAIL_CREDENTIAL_SERVICE, "acct1::mcp-env:" + id));
    EXPECT_TRUE(call("mcp_server_delete", { { "id", id } }).is_null());
    // Deleting a server that is already gone succeeds as well.
    EXPECT_TRUE(call("mcp_server_delete", { { "id", id } }).is_null());
    EXPECT_FALSE(*cred_read(MAIL_CREDENTIAL_SERVICE, "acct1::mcp-env:" + id));
    EXPECT_EQ(scalar("SELECT count(*) FROM mcp_server"), 0);
    // The account is set through a free function and not by the fixture, so the test has to put it
    // back to none itself.
    set_active_account_id(std::nullopt);
}

TEST_F(ServerCommands, OldRowsWithValuesInTheirColumnKeepWorking)
{
    set_active_account_id(std::string("_guest"));
    // Writes secret values into the columns with no credential entry beside them, a state that a
    // save does not produce. Reading must then fall back to the columns.
    raw().execute("INSERT INTO mcp_server (id, name, transport, url, headers, env, created_at) VALUES "
                  "('old', 'old', 'http', 'http://x', '{\"Authorization\":\"legacy\"}', '{\"K\":\"v\"}', 1)");
    auto filled = server_record("old");
    EXPECT_EQ(filled.headers["Authorization"], "legacy");
    EXPECT_EQ(filled.env["K"], "v");
    // The assistant's path: its server list, then the values filled in for the call.
    auto listed = mcp_servers_for_agent(handle);
    ASSERT_EQ(listed.size(), 1u);
    auto for_call = *mcp_header_values(listed[0]);
    EXPECT_EQ(for_call.headers["Authorization"], "legacy");
    EXPECT_EQ(for_call.env["K"], "v");
    // The list blanks values that come from the column too.
    EXPECT_EQ(call("mcp_servers")["servers"][0]["headers"]["Authorization"], "");

    // Saving with an empty value moves the column's value into the credential store.
    save(Json { { "id", "old" }, { "name", "old" }, { "transport", "http" }, { "url", "http://x" },
        { "headers", { { "Authorization", "" } } } });
    // The comparison is done in SQL and gives 1 when the column holds just the name with an empty
    // value. The "legacy" read next can then only come from the credential store.
    EXPECT_EQ(scalar("SELECT headers = '{\"Authorization\":\"\"}' FROM mcp_server"), 1);
    EXPECT_EQ(server_record("old").headers["Authorization"], "legacy");

    // An entry under the bare name, from before scopes, moves to the scoped name on its first read.
    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, "mcp:old", R"({"Authorization":"bare"})"));
    // The save above left a scoped entry with "legacy". With it removed only the bare entry
    // remains, and reading "bare" shows which one was used.
    ASSERT_TRUE(cred_delete(MAIL_CREDENTIAL_SERVICE, "_guest::mcp:old"));
    EXPECT_EQ(server_record("old").headers["Authorization"], "bare");
    EXPECT_FALSE(*cred_read(MAIL_CREDENTIAL_SERVICE, "mcp:old"));
    EXPECT_TRUE(*cred_read(MAIL_CREDENTIAL_SERVICE, "_guest::mcp:old"));
    set_active_account_id(std::nullopt);
}

TEST_F(ServerCommands, ProbeOfAMissingRowAndTheAgentsList)
{
    EXPECT_EQ(refusal("mcp_server_probe", { { "id", "nope" } }), "这条服务器配置已经不存在了");
    auto a = save(http_draft("a", "http://127.0.0.1:9/mcp"));
    auto b = http_draft("b", "http://127.0.0.1:9/mcp");
    b["enabled"] = false;
    b["headers"] = { { "Authorization", "secret" } };
    save(b);
    auto c = http_draft("c", "http://127.0.0.1:9/mcp");
    c["headers"] = { { "Authorization", "secret" } };
    save(c);
    auto servers = mcp_servers_for_agent(handle);
    // The disabled "b" is left out, so "c" stands second.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].name, "a");
    // The assistant's list carries header names with blank values; the secrets are filled in by
    // mcp_header_values for a call.
    EXPECT_EQ(servers[1].headers.at("Authorization"), "");

    StderrCapture capture;
    capture.start();
    // SQLite does not create missing folders, so this database cannot be opened. The assistant
    // then gets an empty list and one log line rather than an error.
    auto none = mcp_servers_for_agent(std::make_shared<DbHandle>((dir / "missing" / "x.db").string()));
    auto logged = capture.stop();
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(logged.starts_with("[mcp] 读取服务器配置失败：")) << logged;
}

} // namespace
} // namespace Quill::Testing
