// The assistant's argument readers and its choice of the calls a round runs, over model output and server lists
// of any shape. The first line is the arguments text; every further line "name<TAB>flag" is a call name, and a
// flag of "+" or "-" also makes it an enabled server, trusted or not. A call runs without asking only when the
// table says so or the server its name resolves to is trusted.
#include "agent/Tools.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The first enabled server, in order, whose prefix the name has with something after it.
Quill::McpServer const* owner(std::string_view name, std::vector<Quill::McpServer> const& servers)
{
    for (auto const& server : servers) {
        auto prefix = "mcp__" + server.name + "__";
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix)
            return &server;
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto lines = lines_of(std::string_view(reinterpret_cast<char const*>(data), size));
    if (lines.empty())
        return 0;
    auto arguments = lines[0];
    for (std::string_view key : { "path", "id", "hidden", "" }) {
        auto text = Quill::arg_str(arguments, key);
        if (text && text->empty())
            __builtin_trap();
        (void)Quill::arg_int(arguments, key);
        (void)Quill::arg_bool(arguments, key);
    }
    (void)Quill::args_preview(arguments);

    std::vector<Quill::McpServer> servers;
    std::vector<Quill::ToolCall> calls;
    for (std::size_t index = 1; index < lines.size(); ++index) {
        auto line = lines[index];
        auto tab = line.find('\t');
        auto name = line.substr(0, tab);
        calls.push_back(Quill::ToolCall { "c", std::string(name), std::string(arguments) });
        if (tab != std::string_view::npos && tab + 1 < line.size() && (line[tab + 1] == '+' || line[tab + 1] == '-')) {
            Quill::McpServer server;
            server.name = std::string(name);
            server.auto_approve = line[tab + 1] == '+';
            servers.push_back(std::move(server));
        }
    }
    auto taken = Quill::select_round_calls(calls, servers);
    if (taken.size() > Quill::MAX_CALLS_PER_ROUND || taken.size() > calls.size())
        __builtin_trap();
    for (std::size_t index = 0; index < taken.size(); ++index) {
        if (taken[index].name != calls[index].name)
            __builtin_trap();
        bool confirm = Quill::tool_needs_confirm(taken[index].name, arguments, servers);
        // Only the last taken call may wait for the user.
        if (confirm && index + 1 != taken.size())
            __builtin_trap();
        if (confirm || Quill::builtin_tool(taken[index].name))
            continue;
        if (taken[index].name.starts_with("mcp__")) {
            auto const* server = owner(taken[index].name, servers);
            if (!server || !server->auto_approve)
                __builtin_trap();
        }
    }
    // A shorter round ends only at a call that waits.
    if (taken.size() < calls.size() && taken.size() < Quill::MAX_CALLS_PER_ROUND
        && (taken.empty() || !Quill::tool_needs_confirm(taken.back().name, arguments, servers)))
        __builtin_trap();
    return 0;
}
