// Workspaces through the commands, on real files in a throw-away home.
#include "support/CommandFixture.h"
#include "workspaces/Commands.h"
#include "workspaces/JsonStore.h"
#include "workspaces/WorkspaceStore.h"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

constexpr char const* DEFAULT_ANSWER = R"({"version":1,"workspaces":[{"id":"default","name":"默认","order":0,)"
                                       R"("activePanel":"overview","sidebarWidth":200.0}],"activeId":"default"})";

class Workspaces : public CommandFixture {
protected:
    Workspaces()
        : CommandFixture({ register_workspaces_commands })
    {
    }
    fs::path file() const { return *workspaces_json_path(app.paths()); }
    std::string load_logged(std::string* answer = nullptr)
    {
        StderrCapture capture;
        capture.start();
        auto loaded = call("workspaces_load").dump();
        if (answer)
            *answer = loaded;
        return capture.stop();
    }

    ScopedHome home;
};

Workspace space(std::string id, std::string name = "n", std::string panel = "overview", double width = 200.0)
{
    return Workspace {
        .id = std::move(id), .name = std::move(name), .active_panel = std::move(panel), .sidebar_width = width
    };
}

std::vector<std::string> ids_of(WorkspaceStore const& store)
{
    std::vector<std::string> out;
    for (auto const& each : store.workspaces)
        out.push_back(each.id);
    return out;
}

TEST(WorkspaceNormalize, IdsAreTrimmedCheckedAndKeptOnce)
{
    struct Case {
        std::vector<std::string> ids;
        std::vector<std::string> kept;
    };
    Case const cases[] = {
        { { "a", " a ", "a b", "" }, { "a" } },
        { { std::string(65, 'x'), std::string(64, 'y') }, { std::string(64, 'y') } },
        { { "A", "a", "ok_1-2", "é", "a\tb" }, { "A", "a", "ok_1-2" } },
        { { "\u3000wide\u3000" }, { "wide" } },
        { {}, { "default" } },
        { { "!" }, { "default" } },
    };
    for (auto const& each : cases) {
        WorkspaceStore store;
        for (auto const& id : each.ids)
            store.workspaces.push_back(space(id));
        EXPECT_EQ(ids_of(workspace_store_normalize(store)), each.kept) << fmt::format("{}", fmt::join(each.ids, "|"));
    }
}

TEST(WorkspaceNormalize, NamesPanelsWidthsOrderAndActiveId)
{
    WorkspaceStore store;
    store.version = 7;
    store.workspaces = {
        space("one", std::string(50, 'n'), "Upper", 100),
        space("two", "  两个  ", "notes-2", 1000),
        space("three", "   ", std::string(33, 'p'), 250.5),
        space("four", "四", std::string(32, 'p'), std::numeric_limits<double>::infinity()),
        space("five", "五", " files ", 180.5),
        space("six", "六", "", 419.5),
        space("seven", "七", "x", std::nan("")),
    };
    store.workspaces[0].order = 5;
    store.workspaces[1].order = 2;
    store.active_id = " two";
    auto normalized = workspace_store_normalize(store);
    EXPECT_EQ(normalized.version, 1u);
    EXPECT_EQ(normalized.active_id, "one");
    std::vector<std::string> names, panels;
    std::vector<double> widths;
    std::vector<std::int64_t> orders;
    for (auto const& each : normalized.workspaces) {
        names.push_back(each.name);
        panels.push_back(each.active_panel);
        widths.push_back(each.sidebar_width);
        orders.push_back(each.order);
    }
    EXPECT_EQ(names, (std::vector<std::string> { std::string(40, 'n'), "两个", "工作空间 3", "四", "五", "六", "七" }));
    EXPECT_EQ(panels,
        (std::vector<std::string> {
            "overview", "notes-2", "overview", std::string(32, 'p'), "files", "overview", "x" }));
    EXPECT_EQ(widths, (std::vector<double> { 180, 420, 251, 200, 181, 420, 200 }));
    EXPECT_EQ(orders, (std::vector<std::int64_t> { 0, 1, 2, 3, 4, 5, 6 }));

    store.active_id = "four";
    EXPECT_EQ(workspace_store_normalize(store).active_id, "four");
    store.active_id = "gone";
    EXPECT_EQ(workspace_store_normalize(store).active_id, "one");
}

TEST_F(Workspaces, NoFileOrABlankOneLoadsTheDefaultWithoutALine)
{
    std::string answer;
    EXPECT_EQ(load_logged(&answer), "");
    EXPECT_EQ(answer, DEFAULT_ANSWER);
    EXPECT_FALSE(fs::exists(file()));
    write_text(file(), "  \n\n ");
    EXPECT_EQ(load_logged(&answer), "");
    EXPECT_EQ(answer, DEFAULT_ANSWER);
}

TEST_F(Workspaces, SaveWritesThePrettyFileAndLogsTheSummary)
{
    StderrCapture capture;
    capture.start();
    auto answer = call(
        "workspaces_save", { { "store", { { "version", 9 }, { "workspaces", Json::array() }, { "activeId", "x" } } } });
    auto logged = capture.stop();
    EXPECT_EQ(answer.dump(), DEFAULT_ANSWER);
    EXPECT_EQ(logged, fmt::format("[workspace] 写入 {}：active=default [默认(200px)]\n", file().string()));
    EXPECT_EQ(read_text(file()),
        "{\n"
        "  \"version\": 1,\n"
        "  \"workspaces\": [\n"
        "    {\n"
        "      \"id\": \"default\",\n"
        "      \"name\": \"默认\",\n"
        "      \"order\": 0,\n"
        "      \"activePanel\": \"overview\",\n"
        "      \"sidebarWidth\": 200.0\n"
        "    }\n"
        "  ],\n"
        "  \"activeId\": \"default\"\n"
        "}");
}

TEST_F(Workspaces, LoadNormalisesWithoutRewritingTheFile)
{
    auto text
        = R"({"version":7,"workspaces":[{"id":"w","name":"工作","sidebarWidth":250.5,"extra":1}],"activeId":"w"})";
    write_text(file(), text);
    std::string answer;
    auto logged = load_logged(&answer);
    EXPECT_EQ(answer,
        R"({"version":1,"workspaces":[{"id":"w","name":"工作","order":0,"activePanel":"overview",)"
        R"("sidebarWidth":251.0}],"activeId":"w"})");
    EXPECT_EQ(logged, fmt::format("[workspace] 读取 {}：active=w [工作(251px)]\n", file().string()));
    EXPECT_EQ(read_text(file()), text);
}

TEST_F(Workspaces, ADamagedFileLoadsTheDefaultAndStays)
{
    char const* damaged[] = {
        R"({"version":1,"workspaces":[],"activeId":"a"} trailing)",
        R"({"version":-1,"workspaces":[],"activeId":"a"})",
        R"({"version":1,"workspaces":[{"id":"a","name":"A","order":1.5}],"activeId":"a"})",
        R"({"version":1,"workspaces":[{"id":"a","id":"b","name":"A"}],"activeId":"a"})",
        R"({"version":1,"workspaces":[{"name":"A"}],"activeId":"a"})",
        R"({"version":1,"workspaces":[]})",
        R"({"version":1,"workspaces":[],"activeId":"a")",
        "{\"version\":1,\"workspaces\":[],\"activeId\":\"a\xc3\"}",
    };
    for (auto const* text : damaged) {
        write_text(file(), text);
        std::string answer;
        StderrCapture capture;
        capture.start();
        auto result = bridge.call("workspaces_load");
        auto logged = capture.stop();
        if (std::string_view(text).find('\xc3') != std::string_view::npos) {
            // Not UTF-8: the file cannot be read as text.
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with("读取失败：")) << result.error();
        } else {
            ASSERT_TRUE(result) << text;
            EXPECT_EQ(result->dump(), DEFAULT_ANSWER) << text;
            EXPECT_TRUE(logged.starts_with(fmt::format("[workspace] 配置损坏（{}）：", file().string()))) << logged;
            EXPECT_TRUE(logged.ends_with("，回落到默认空间\n")) << logged;
        }
        EXPECT_EQ(read_text(file()), text);
    }
    fs::resize_file(file(), JSON_STORE_MAX_BYTES + 1);
    std::string answer;
    auto logged = load_logged(&answer);
    EXPECT_EQ(answer, DEFAULT_ANSWER);
    EXPECT_NE(logged.find("文件超过"), std::string::npos) << logged;

    // A pipe in its place: refused without waiting for a writer, and left where it is.
    fs::remove(file());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    auto piped = bridge.call("workspaces_load");
    ASSERT_FALSE(piped);
    EXPECT_TRUE(piped.error().starts_with("读取失败：")) << piped.error();
    EXPECT_TRUE(fs::is_fifo(file()));
}

TEST_F(Workspaces, SaveRefusesTheWrongShapeBeforeWriting)
{
    for (auto const* arguments : { R"({"store":{"version":1,"workspaces":[{"id":"a"}],"activeId":"a"}})",
             R"({"store":{"version":1,"workspaces":[]}})",
             R"({"store":{"version":1,"version":1,"workspaces":[],"activeId":"a"}})",
             R"({"store":{"version":1,"workspaces":[{"id":"a","name":"A","sidebarWidth":"wide"}],"activeId":"a"}})" }) {
        EXPECT_FALSE(bridge.call_raw("workspaces_save", arguments)) << arguments;
        EXPECT_FALSE(fs::exists(file())) << arguments;
    }
}

TEST_F(Workspaces, AFailedRenameKeepsTheOldFileAndTheTemporaryOne)
{
    fs::create_directories(file() / "inside");
    auto error = refusal("workspaces_save", { { "store", workspace_store_to_json(default_workspace_store()) } });
    EXPECT_TRUE(error.starts_with("保存失败：")) << error;
    auto temporary = file();
    temporary += ".tmp";
    EXPECT_TRUE(fs::exists(temporary));
}

} // namespace

// Every JSON store refuses at the save what its load would refuse: a text over the read limit never replaces the
// person's file (which a later load would otherwise give up for the default, and the next save overwrite).
TEST_F(Workspaces, AStoreTooLargeToReadBackIsRefusedAndTheFileKept)
{
    auto path = file();
    ASSERT_TRUE(write_json_store(path, Json { { "version", 1 }, { "kept", true } }));
    auto before = read_text(path);
    struct Case {
        std::size_t bytes;
        bool saved;
    };
    for (auto const& each : { Case { 1 << 20, true }, Case { JSON_STORE_MAX_BYTES + 1, false } }) {
        Json value { { "version", 1 }, { "blob", std::string(each.bytes, 'w') } };
        auto written = write_json_store(path, value);
        if (each.saved) {
            ASSERT_TRUE(written) << written.error();
            auto read = read_json_store(path, [](Json const& json) -> Result<Json> { return json; });
            ASSERT_TRUE(read && *read) << (read ? "" : read.error());
            ASSERT_TRUE(write_json_store(path, Json { { "version", 1 }, { "kept", true } }));
            continue;
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "写入失败：文件超过 16 MiB 的上限");
        EXPECT_EQ(read_text(path), before);
    }
}
