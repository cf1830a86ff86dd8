#pragma once

// Real MCP peers for the tests, all on this machine: the everything server of the MCP project (stdio, and
// streamable HTTP on a free loopback port), the raw fake of tests/mcp/fake_mcp.js, and the MCP library's own client
// (tests/mcp/sdk_client.mjs) as the reference reader. Node and the npm packages come from the repository's
// package.json.

#include "common/Json.h"
#include "mcp/Client.h"
#include "mcp/Commands.h"
#include "net/Peers.h"
#include "support/CommandFixture.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace Quill::Testing {

inline std::string node_program()
{
    return "/usr/bin/node";
}

inline std::string source_path(std::string_view relative)
{
    return fmt::format("{}/{}", QUILL_SOURCE_DIR, relative);
}

inline std::string everything_script()
{
    return source_path("node_modules/@modelcontextprotocol/server-everything/dist/index.js");
}

inline std::string fake_script()
{
    return source_path("tests/mcp/fake_mcp.js");
}

// Runs a program to its end and answers what it wrote on standard output.
inline std::string run_capture(std::vector<std::string> argv)
{
    ChildProcess child(std::move(argv), true);
    std::string out;
    for (;;) {
        auto line = child.read_line();
        if (line.empty())
            break;
        out += line;
        out += '\n';
    }
    return out;
}

// The tools as the MCP library's own client reads them: [{name, description, schema}].
inline Json reference_tools(std::vector<std::string> target)
{
    std::vector<std::string> argv { node_program(), source_path("tests/mcp/sdk_client.mjs"), "list" };
    argv.insert(argv.end(), target.begin(), target.end());
    return Json::parse(run_capture(std::move(argv)));
}

// A node program serving HTTP on a loopback port: either it prints the port (the fake), or it takes PORT from its
// environment (the everything server) and is ready once the port accepts.
class NodeHttpPeer {
public:
    NodeHttpPeer(std::vector<std::string> argv, bool prints_port, std::map<std::string, std::string> env = {})
    {
        ScopedEnv scoped;
        int port = prints_port ? 0 : closed_port();
        if (!prints_port)
            scoped.set("PORT", std::to_string(port));
        for (auto const& [name, value] : env)
            scoped.set(name.c_str(), value);
        auto name = argv.size() > 1 ? argv[1] : argv.front();
        m_process.emplace(std::move(argv), prints_port, m_dir / "stderr.log");
        if (prints_port)
            port = m_process->read_port(name);
        else
            wait_for_ports(*m_process, { port }, name, m_dir / "stderr.log");
        m_port = port;
    }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }

private:
    TempDir m_dir;
    std::optional<ChildProcess> m_process;
    int m_port { 0 };
};

inline std::vector<std::string> proc_entries()
{
    std::vector<std::string> out;
    if (DIR* dir = ::opendir("/proc")) {
        while (auto* entry = ::readdir(dir)) {
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
                out.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    return out;
}

// A file under /proc/<pid>, or nothing: the process may end while it is read, and then the read fails (ESRCH).
inline std::string read_proc_file(std::string const& pid, char const* name)
{
    std::string text;
    int file = ::open(("/proc/" + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return text;
    char buffer[4096];
    for (;;) {
        auto got = ::read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                text.clear();
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(file);
    return text;
}

// The state letter and process group of a live process, from /proc/<pid>/stat.
inline std::optional<std::pair<char, long>> proc_state_and_group(std::string const& pid)
{
    auto text = read_proc_file(pid, "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    char state = '?';
    long parent = 0;
    long group = 0;
    rest >> state >> parent >> group;
    return std::pair { state, group };
}

// Process groups of the live (not zombie) processes whose command line holds `marker`.
inline std::set<long> groups_with_marker(std::string const& marker)
{
    std::set<long> groups;
    for (auto const& pid : proc_entries()) {
        auto text = read_proc_file(pid, "cmdline");
        if (text.find(marker) == std::string::npos)
            continue;
        auto state = proc_state_and_group(pid);
        if (state && state->first != 'Z')
            groups.insert(state->second);
    }
    return groups;
}

// How many live processes are in any of these groups.
inline int live_in_groups(std::set<long> const& groups)
{
    int count = 0;
    for (auto const& pid : proc_entries()) {
        auto state = proc_state_and_group(pid);
        if (state && state->first != 'Z' && groups.contains(state->second))
            ++count;
    }
    return count;
}

// The same count once the kill has landed: SIGKILL reaches a process we do not reap (a grandchild, now init's) a
// moment after kill() returns, so give the group up to two seconds to go before counting what is left.
inline int live_in_groups_after_kill(std::set<long> const& groups)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (live_in_groups(groups) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return live_in_groups(groups);
}

inline std::vector<Json> read_log(std::filesystem::path const& path)
{
    std::vector<Json> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty())
            lines.push_back(Json::parse(line));
    }
    return lines;
}

// The command fixture with the MCP commands, the credential file in the test's folder and no proxy.
class McpFixture : public CommandFixture {
protected:
    McpFixture()
        : CommandFixture({ register_mcp_commands })
    {
    }
    void SetUp() override
    {
        env.set("ZVK_CREDENTIAL_STORE", std::string("file"));
        env.set("ZVK_CREDENTIAL_FILE", (dir / "dev-credentials.json").string());
        CommandFixture::SetUp();
        // Starting node or npx on a busy machine can take longer than the start-up time a person is given.
        set_mcp_initialize_timeout_for_testing(Testing::PATIENCE);
    }
    void TearDown() override
    {
        mcp_connections_close_all();
        set_mcp_initialize_timeout_for_testing(MCP_INITIALIZE_TIMEOUT);
    }

    Json save(Json draft) { return call("mcp_server_save", Json { { "draft", std::move(draft) } }); }
    std::string save_refusal(Json draft) { return refusal("mcp_server_save", Json { { "draft", std::move(draft) } }); }
    Json stdio_draft(std::string name, std::vector<std::string> args, Json env = Json::object())
    {
        return Json { { "name", std::move(name) }, { "transport", "stdio" }, { "command", node_program() },
            { "args", std::move(args) }, { "env", std::move(env) } };
    }
    Json http_draft(std::string name, std::string url)
    {
        return Json { { "name", std::move(name) }, { "transport", "http" }, { "url", std::move(url) } };
    }
    // The stored record as the connecting code uses it (secret values filled in).
    McpServer server_record(std::string const& id)
    {
        auto row = *mcp_server_by_id(raw(), id);
        return *mcp_header_values(std::move(*row));
    }

    NoProxyEnv proxies;
    ScopedEnv env;
};

} // namespace Quill::Testing
