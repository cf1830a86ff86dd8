// What MCP servers send: HTTP bodies (event streams and JSON), the reply among them, tool-list pages, tool results,
// and the stored columns read back from a row.
#include "common/Unicode.h"
#include "mcp/Client.h"
#include "mcp/Store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace Quill;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the status and the content type; the rest is the body.
    auto selector = data[0];
    std::string_view body(reinterpret_cast<char const*>(data + 1), size - 1);
    std::uint16_t const statuses[] = { 200, 202, 204, 400, 500 };
    McpHttpAnswer answer { statuses[selector % 5], {}, std::string(body) };
    if (selector & 0x10)
        answer.content_type = "text/event-stream";
    else if (selector & 0x20)
        answer.content_type = "application/json";

    auto messages = mcp_http_messages("fuzz", answer);
    if (!messages)
        return 0;
    for (auto const& message : *messages) {
        if (!message.is_object())
            continue;
        auto result = mcp_reply_result(message, "tools/call");
        if (!result) {
            if (!is_valid_utf8(result.error()))
                std::abort();
            continue;
        }
        auto outcome = mcp_tool_result_text(*result);
        // The text handed to the assistant is valid UTF-8 and within the cut and its note.
        if (!is_valid_utf8(outcome.text) || scalar_count(outcome.text) > MCP_TOOL_TEXT_SCALARS + 64)
            std::abort();
        std::vector<ToolDef> tools;
        (void)mcp_read_tool_page(*result, tools);
        // What the probe stores reads back as the same tools.
        auto stored = decode_tools(encode_tools(tools));
        if (stored.size() != tools.size())
            std::abort();
        for (std::size_t index = 0; index < tools.size(); ++index) {
            if (stored[index].name != tools[index].name || stored[index].schema != tools[index].schema)
                std::abort();
        }
    }
    (void)mcp_select_reply(*messages, 1);
    (void)mcp_parse_event_stream(body);
    (void)decode_tools(body);
    (void)decode_string_map(body);
    (void)sanitize_name(body);
    (void)mcp_excerpt(body);
    return 0;
}
