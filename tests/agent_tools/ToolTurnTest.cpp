#include "agent/TurnFixture.h"

#include "agent/tools/AgentTools.h"

#include <fmt/format.h>

namespace Quill::Testing {
namespace {

namespace fs = std::filesystem;

// A turn in which the model lists Downloads, sorts three files with one file_ops call and answers.
class ToolTurns : public TurnFixture {
protected:
    void SetUp() override
    {
        TurnFixture::SetUp();
        for (auto name : { "Desktop", "Downloads", "Documents" })
            fs::create_directories(home.home() / name);
        register_workbench_agent_tools(
            { .opener = std::make_shared<Platform::RecordingOpener>(), .volumes = { .roots = {} } });
        use_provider("openai");
        fake.mode(Json { { "strict", true } });
    }
    fs::path downloads() const { return home.home() / "Downloads"; }

    Json sort_calls(std::string const& from)
    {
        auto d = downloads().string();
        Json ops = Json::array({ Json { { "action", "mkdir" }, { "path", d }, { "name", "PDF" } } });
        for (auto name : { "a.pdf", "b.pdf", "c.pdf" })
            ops.push_back(Json { { "action", "move" }, { "path", from + "/" + name }, { "dest", d + "/PDF" } });
        return Json::array({ tool_call("f1", "file_ops", Json { { "ops", ops } }) });
    }
    std::string sorted_text(std::string const& from)
    {
        auto d = downloads().string();
        std::string text = fmt::format("完成 4 条：\n✓ 新建文件夹 {0} → {0}/PDF", d);
        for (auto name : { "a.pdf", "b.pdf", "c.pdf" })
            text += fmt::format("\n✓ 移动 {}/{} → {}/PDF/{}", from, name, d, name);
        return text;
    }
};

Json rows_of(Json const& result)
{
    Json rows = Json::array();
    for (auto const& message : result["messages"]) {
        Json names = Json::array();
        for (auto const& call : message["calls"])
            names.push_back(call["name"]);
        rows.push_back(Json::array({ message["role"], message["toolStatus"], names }));
    }
    return rows;
}

TEST_F(ToolTurns, TheModelListsDownloadsAndSortsThreeFilesAtOnce)
{
    for (auto name : { "a.pdf", "b.pdf", "c.pdf" })
        write_text(downloads() / name, name);
    fake.script(endpoint,
        Json::array({ step("", Json::array({ tool_call("l1", "list_dir", { { "path", "~/Downloads" } }) })),
            step("", sort_calls(downloads().string())), step("三个 PDF 都放进 PDF 文件夹了。") }));
    auto result = call("agent_send", send_args(new_thread(), "把下载里的 PDF 收进一个文件夹"));
    EXPECT_EQ(rows_of(result),
        Json::parse(R"([["user",null,[]],["assistant",null,["list_dir"]],["tool","ok",[]],)"
                    R"(["assistant",null,["file_ops"]],["tool","ok",[]],["assistant",null,[]]])"));
    EXPECT_EQ(result["pending"], nullptr);
    EXPECT_TRUE(result["messages"][2]["content"].get<std::string>().starts_with(
        downloads().string() + "（共 3 项）：\n- a.pdf（5 B）"));
    EXPECT_EQ(result["messages"][4]["content"], sorted_text(downloads().string()));
    EXPECT_EQ(result["messages"][5]["content"], "三个 PDF 都放进 PDF 文件夹了。");
    for (auto name : { "a.pdf", "b.pdf", "c.pdf" }) {
        EXPECT_TRUE(fs::exists(downloads() / "PDF" / name)) << name;
        EXPECT_FALSE(fs::exists(downloads() / name)) << name;
    }
    auto progress = events_named("agent:fileop");
    ASSERT_EQ(progress.size(), 5u);
    EXPECT_EQ(progress.back().second, Json::parse(R"({"done":4,"total":4,"label":"完成"})"));
    // The model read the tool's answer in its next request.
    auto chats = fake.chats();
    ASSERT_EQ(chats.size(), 3u);
    EXPECT_NE(chats[2]["body"].get<std::string>().find("完成 4 条"), std::string::npos);
}

TEST_F(ToolTurns, TheSameBatchFromAHiddenFolderWaitsForAllow)
{
    auto hidden = home.home() / ".ssh";
    fs::create_directories(hidden);
    for (auto name : { "a.pdf", "b.pdf", "c.pdf" })
        write_text(hidden / name, name);
    fake.script(endpoint, Json::array({ step("", sort_calls(hidden.string())) }));
    auto thread = new_thread();
    auto result = call("agent_send", send_args(thread, "把 .ssh 里的东西收进下载"));
    EXPECT_EQ(result["pending"]["toolName"], "file_ops");
    EXPECT_EQ(
        rows_of(result), Json::parse(R"([["user",null,[]],["assistant",null,["file_ops"]],["tool","pending",[]]])"));
    EXPECT_FALSE(fs::exists(downloads() / "PDF"));
    EXPECT_TRUE(fs::exists(hidden / "a.pdf"));

    fake.script(endpoint, Json::array({ step("移好了。") }));
    auto settled = call("agent_settle", settle_args(thread, result["pending"]["id"].get<std::int64_t>(), true));
    EXPECT_EQ(settled["pending"], nullptr);
    auto const& messages = settled["messages"];
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2]["content"], sorted_text(hidden.string()));
    EXPECT_EQ(messages.back()["content"], "移好了。");
    for (auto name : { "a.pdf", "b.pdf", "c.pdf" })
        EXPECT_TRUE(fs::exists(downloads() / "PDF" / name)) << name;
}

} // namespace
} // namespace Quill::Testing
