#!/usr/bin/env node
// A misbehaving MCP server for tests, written without any MCP library so each fault is exactly what it says.
//
//   node fake_mcp.js stdio            speaks JSON lines on standard input and output
//   node fake_mcp.js http             prints its loopback port, then answers POSTs
//
// FAKE_MODE picks the behaviour (comma-separated words), FAKE_LOG names a file that receives one JSON line per
// message received ({"message": ..., "session": the Mcp-Session-Id header or null, "token": the X-Token header or
// null, and over HTTP "version", "apiKey" and "authorization": the MCP-Protocol-Version, X-Api-Key and
// Authorization headers or null}). Over HTTP, FAKE_REDIRECT makes a POST to /old answer 307 with that Location.
"use strict";
const fs = require("fs");
const http = require("http");

const transport = process.argv[2] || "stdio";
const modes = new Set((process.env.FAKE_MODE || "").split(",").filter(Boolean));
const logFile = process.env.FAKE_LOG;

function log(message, session, token, headers = {}) {
  if (logFile) {
    const line = { message, session: session ?? null, token: token ?? null };
    if (transport === "http") {
      line.version = headers["mcp-protocol-version"] ?? null;
      line.apiKey = headers["x-api-key"] ?? null;
      line.authorization = headers["authorization"] ?? null;
    }
    fs.appendFileSync(logFile, JSON.stringify(line) + "\n");
  }
}

function tool(name, extra = {}) {
  return { name, description: `tool ${name}`, inputSchema: { type: "object", properties: {} }, ...extra };
}

function toolsPage(params) {
  if (modes.has("paged")) {
    // 250 tools in pages of 100.
    const start = params && params.cursor ? Number(params.cursor) : 0;
    const tools = [];
    for (let i = start; i < Math.min(start + 100, 250); i++) tools.push(tool(`t${String(i).padStart(3, "0")}`));
    const result = { tools };
    if (start + 100 < 250) result.nextCursor = String(start + 100);
    return result;
  }
  if (modes.has("endless")) return { tools: [tool("again")], nextCursor: "more" };
  if (modes.has("empty-cursor")) {
    if (params && params.cursor === "") return { tools: [tool("second")] };
    return { tools: [tool("first")], nextCursor: "" };
  }
  if (modes.has("names")) {
    return {
      tools: [
        tool("get weather"),
        tool("天气"),
        tool(" search "),
        tool("read-file"),
        tool("read_file"),
        { name: "search", description: "later search" },
        { name: "nulled", inputSchema: null },
        { name: 7 },
        "not an object",
        { name: "   " },
        { name: "plain", description: 12 },
      ],
    };
  }
  return { tools: [tool("echo")] };
}

function callResult(params) {
  const args = (params && params.arguments) || {};
  if (modes.has("is-error")) return { content: [{ type: "text", text: "it broke" }], isError: true };
  return { content: [{ type: "text", text: `echo: ${JSON.stringify(args)}` }] };
}

// The reply to one request, or null for a notification.
function answer(message) {
  if (message.id === undefined) return null;
  const reply = { jsonrpc: "2.0", id: message.id };
  switch (message.method) {
    case "initialize":
      reply.result = {
        protocolVersion: modes.has("old-version") ? "2024-11-05" : "2025-06-18",
        capabilities: { tools: {} },
        serverInfo: { name: "fake", version: "1" },
      };
      return reply;
    case "tools/list":
      reply.result = toolsPage(message.params);
      break;
    case "tools/call":
      reply.result = callResult(message.params);
      break;
    default:
      reply.error = { code: -32601, message: "Method not found" };
      return reply;
  }
  if (modes.has("text-id")) reply.id = String(message.id);
  if (modes.has("error-too")) reply.error = null;
  if (modes.has("rpc-error")) {
    delete reply.result;
    reply.error = { code: -32602, message: "bad params" };
  }
  return reply;
}

if (transport === "stdio") {
  if (modes.has("exit-at-once")) process.exit(0);
  let pending = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => {
    pending += chunk;
    let end;
    while ((end = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      if (!line.trim()) continue;
      const message = JSON.parse(line);
      log(message, null);
      const reply = answer(message);
      if (!reply) continue;
      const out = [];
      if (modes.has("banner")) {
        out.push("Starting fake server, version 1 " + "x".repeat(200));
        out.push("   ");
        out.push(JSON.stringify({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info" } }));
        out.push(JSON.stringify({ jsonrpc: "2.0", id: message.id + 0.5, result: {} }));
        out.push(JSON.stringify({ jsonrpc: "2.0", id: String(message.id), result: {} }));
        // A request of the server's own whose id happens to equal ours.
        out.push(JSON.stringify({ jsonrpc: "2.0", id: message.id, method: "roots/list", params: {} }));
      }
      if (modes.has("huge-line") && message.method === "tools/call") {
        out.push("y".repeat(17 * 1024 * 1024));
      }
      if (modes.has("bad-utf8") && message.method === "tools/call") {
        process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
        continue;
      }
      out.push(JSON.stringify(reply));
      process.stdout.write(out.map((text) => text + "\r\n").join(""));
    }
  });
  process.stdin.on("end", () => process.exit(0));
} else {
  let sessionCounter = 0;
  const server = http.createServer((request, response) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      const session = request.headers["mcp-session-id"];
      let message;
      try {
        message = JSON.parse(body);
      } catch {
        response.writeHead(400).end();
        return;
      }
      if (process.env.FAKE_REDIRECT && request.url === "/old") {
        response.writeHead(307, { Location: process.env.FAKE_REDIRECT }).end();
        return;
      }
      log(message, session, request.headers["x-token"], request.headers);
      const headers = {};
      if (modes.has("rotate-session") || !session) headers["Mcp-Session-Id"] = `s${++sessionCounter}`;
      const reply = answer(message);
      const isCall = message.method === "tools/call";
      if (!reply || (modes.has("accepted") && isCall)) {
        response.writeHead(202, headers).end();
        return;
      }
      if (modes.has("status-500") && isCall) {
        response.writeHead(500, { "Content-Type": "text/plain", ...headers }).end("  internal trouble  ");
        return;
      }
      if (modes.has("not-json") && isCall) {
        response.writeHead(200, { "Content-Type": "application/json", ...headers }).end("hello, not json");
        return;
      }
      if (modes.has("huge-body") && isCall) {
        response.writeHead(200, { "Content-Type": "application/json", ...headers });
        const chunk = " ".repeat(1024 * 1024);
        for (let i = 0; i < 33; i++) response.write(chunk);
        response.end(JSON.stringify(reply));
        return;
      }
      if (modes.has("batch") && isCall) {
        response.writeHead(200, { "Content-Type": "application/json", ...headers });
        response.end(JSON.stringify([{ jsonrpc: "2.0", method: "notifications/progress", params: {} }, reply]));
        return;
      }
      if (modes.has("sse") && isCall) {
        response.writeHead(200, { "Content-Type": "text/event-stream", ...headers });
        const text = JSON.stringify(reply);
        // Split where JSON allows a line break: right after the first member.
        const half = text.indexOf(',"id"') + 1;
        response.end(
          "event: message\r\nid: 1\r\ndata: " + JSON.stringify({ jsonrpc: "2.0", method: "notifications/progress", params: {} }) + "\r\n\r\n" +
            ": a comment\r\ndata: not json at all\r\n\r\n" +
            "data:" + text.slice(0, half) + "\r\ndata:" + text.slice(half) + "\r\n"
        );
        return;
      }
      if (modes.has("sse-open") && isCall) {
        // The reply at once, then the stream stays open with a keep-alive comment now and then, as some servers do.
        response.writeHead(200, { "Content-Type": "text/event-stream", ...headers });
        response.write("data: " + JSON.stringify(reply) + "\n\n");
        const keepAlive = setInterval(() => response.write(": keep-alive\n\n"), 200);
        response.on("close", () => clearInterval(keepAlive));
        return;
      }
      if (modes.has("control-session") && message.method !== "initialize") {
        // Node refuses to send a control character in a header, so this answer is written by hand.
        const text = JSON.stringify(reply);
        request.socket.end(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: bad\u0001id\r\n" +
            `Content-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n` + text
        );
        return;
      }
      response.writeHead(200, { "Content-Type": "application/json", ...headers }).end(JSON.stringify(reply));
    });
  });
  server.listen(0, "127.0.0.1", () => {
    process.stdout.write(server.address().port + "\n");
  });
}
