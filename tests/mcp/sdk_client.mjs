#!/usr/bin/env node
// The MCP library's own client against a server, as the reference the tests and the benchmark compare with.
//
//   node sdk_client.mjs list stdio <program> [args...]    prints the tools as JSON: [{name, description, schema}]
//   node sdk_client.mjs list http <url>
//   node sdk_client.mjs echo <count> stdio <program> [args...]   calls `echo` count times, prints calls per second
//   node sdk_client.mjs echo <count> http <url>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const args = process.argv.slice(2);
const action = args.shift();
const count = action === "echo" ? Number(args.shift()) : 0;
const kind = args.shift();
const transport =
  kind === "stdio"
    ? new StdioClientTransport({ command: args[0], args: args.slice(1), stderr: "ignore" })
    : new StreamableHTTPClientTransport(new URL(args[0]));
const client = new Client({ name: "reference", version: "1.0" });
await client.connect(transport);

if (action === "list") {
  const tools = [];
  let cursor;
  do {
    const page = await client.listTools(cursor === undefined ? {} : { cursor });
    for (const tool of page.tools)
      tools.push({ name: tool.name, description: tool.description ?? "", schema: tool.inputSchema });
    cursor = page.nextCursor;
  } while (cursor !== undefined);
  process.stdout.write(JSON.stringify(tools) + "\n");
} else {
  const started = process.hrtime.bigint();
  for (let i = 0; i < count; i++) await client.callTool({ name: "echo", arguments: { message: `m${i}` } });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  process.stdout.write(`${count / seconds}\n`);
}
await client.close();
process.exit(0);
