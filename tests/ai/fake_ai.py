#!/usr/bin/env python3
"""A fake AI service on 127.0.0.1 for the AI tests, speaking both request shapes.

Prints its port on the first line of standard output. Every request outside /__ is recorded (method, path, headers
in the order received, body). A POST to a path ending in /v1/messages answers in the Anthropic shape, one ending in
/chat/completions in the OpenAI shape, each with the text "[<model>] <last user text>"; a GET ending in /models
lists two models. POST /__routes replaces a table of scripted answers that take precedence:
{"/path": {"status": 200, "body": "...", "headers": {...}, "delay_ms": 0}}; a route may also hold a list of such
answers, served in turn (the last one again once the list is used up). A request in the absolute form (sent
to us as a proxy) is matched by its path. GET /__requests answers the record; POST /__reset clears it.

For the assistant's turns: POST /__script sets, per endpoint path, a queue of scripted replies taken one per chat
request and rendered in that endpoint's shape: {"/v1/messages": [{"text": "...", "tool_calls": [{"id", "name",
"arguments"}], "reasoning": "...", "delay_ms": 0}, {"status": 500, "body": "..."}]}; an empty queue falls back to the
echo. POST /__mode sets switches: "strict" refuses, as real services do, a request in which a tool call is not
answered by its result before the conversation goes on; "refuse_images" refuses any image part; "demand_reasoning"
refuses an OpenAI-shape assistant message without reasoning_content. A delay runs in 10 ms steps and stops early
when the client closed its connection, which the record notes as "closed"; every record carries "handled_ms", the
time from reading the request to the end of the answer (or of the wait).
"""
import json
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
routes = {}
served = {}
requests = []
scripts = {}
mode = {}


def refusal(message):
    return json.dumps({"error": {"message": message, "type": "invalid_request_error"}})


def has_image(request, anthropic):
    for message in request.get("messages") or []:
        content = message.get("content")
        if isinstance(content, list):
            for block in content:
                if block.get("type") in ("image", "image_url"):
                    return True
    return False


def unanswered_call(request, anthropic):
    """The id of a tool call whose result does not follow it, or None."""
    messages = request.get("messages") or []
    for index, message in enumerate(messages):
        if message.get("role") != "assistant":
            continue
        if anthropic:
            content = message.get("content")
            ids = [b.get("id") for b in content if isinstance(content, list) and b.get("type") == "tool_use"] \
                if isinstance(content, list) else []
            if not ids:
                continue
            following = messages[index + 1] if index + 1 < len(messages) else None
            answered = set()
            if following and following.get("role") == "user" and isinstance(following.get("content"), list):
                answered = {b.get("tool_use_id") for b in following["content"] if b.get("type") == "tool_result"}
        else:
            ids = [c.get("id") for c in message.get("tool_calls") or []]
            if not ids:
                continue
            answered = set()
            for following in messages[index + 1:]:
                if following.get("role") != "tool":
                    break
                answered.add(following.get("tool_call_id"))
        for call_id in ids:
            if call_id not in answered:
                return call_id
    return None


def missing_reasoning(request):
    for message in request.get("messages") or []:
        if message.get("role") == "assistant" and not (message.get("reasoning_content") or "").strip():
            return True
    return False


def render(step, anthropic):
    calls = step.get("tool_calls") or []
    if anthropic:
        content = []
        if step.get("text"):
            content.append({"type": "text", "text": step["text"]})
        for call in calls:
            arguments = call.get("arguments", {})
            if isinstance(arguments, str):
                try:
                    arguments = json.loads(arguments)
                except ValueError:
                    arguments = {"raw": arguments}
            content.append({"type": "tool_use", "id": call["id"], "name": call["name"], "input": arguments})
        return {"type": "message", "role": "assistant", "content": content,
                "stop_reason": "tool_use" if calls else "end_turn"}
    message = {"role": "assistant", "content": step.get("text", "")}
    if step.get("reasoning"):
        message["reasoning_content"] = step["reasoning"]
    if calls:
        message["tool_calls"] = [
            {"id": call["id"], "type": "function",
             "function": {"name": call["name"], "arguments": call["arguments"] if isinstance(call.get("arguments"), str)
                          else json.dumps(call.get("arguments", {}))}}
            for call in calls]
    return {"choices": [{"index": 0, "message": message}]}


def last_user_text(request, anthropic):
    messages = request.get("messages") or []
    for message in reversed(messages):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            return content
        for block in reversed(content or []):
            if block.get("type") == "text":
                return block.get("text", "")
    return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, status, body, headers=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path.startswith("http://"):
            rest = path[len("http://"):]
            path = rest[rest.find("/"):] if "/" in rest else "/"
        if path.startswith("/__"):
            with lock:
                if path == "/__routes":
                    routes.clear()
                    served.clear()
                    routes.update(json.loads(body or b"{}"))
                    return self._answer(200, "{}")
                if path == "/__reset":
                    requests.clear()
                    return self._answer(200, "{}")
                if path == "/__script":
                    scripts.clear()
                    scripts.update(json.loads(body or b"{}"))
                    return self._answer(200, "{}")
                if path == "/__mode":
                    mode.clear()
                    mode.update(json.loads(body or b"{}"))
                    return self._answer(200, "{}")
                if path == "/__requests":
                    return self._answer(200, json.dumps(requests), {"Content-Type": "application/json"})
            return self._answer(404, "")
        record = {
            "method": self.command,
            "target": self.path,
            "path": path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        key = path.split("?")[0]
        started = time.monotonic()
        try:
            return self._respond(record, key, body)
        finally:
            record["handled_ms"] = (time.monotonic() - started) * 1000.0

    def _client_closed(self):
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _wait(self, record, delay_ms):
        deadline = time.monotonic() + delay_ms / 1000.0
        while time.monotonic() < deadline:
            if self._client_closed():
                record["closed"] = True
                return False
            time.sleep(0.01)
        return True

    def _respond(self, record, key, body):
        with lock:
            requests.append(record)
            route = routes.get(key)
            if isinstance(route, list):
                turn = served.get(key, 0)
                served[key] = turn + 1
                route = route[min(turn, len(route) - 1)] if route else None
            queue = scripts.get(key)
            step = queue[0] if queue else None
            switches = dict(mode)
        json_type = {"Content-Type": "application/json"}
        if step is not None or (switches and self.command == "POST"):
            anthropic = key.endswith("/v1/messages")
            try:
                request = json.loads(body)
            except ValueError:
                return self._answer(400, "bad json")
            if switches.get("strict"):
                call_id = unanswered_call(request, anthropic)
                if call_id is not None:
                    record["refused"] = "strict"
                    return self._answer(400, refusal("tool call %s has no tool result" % call_id), json_type)
            if switches.get("refuse_images") and has_image(request, anthropic):
                record["refused"] = "image"
                return self._answer(400, refusal("image_url is not supported by this model"), json_type)
            if switches.get("demand_reasoning") and not anthropic and missing_reasoning(request):
                record["refused"] = "reasoning"
                return self._answer(400, refusal("Missing reasoning_content field in the assistant message"), json_type)
        if step is not None:
            # Taken only now: a refused request leaves the script for the retry.
            with lock:
                if queue and queue[0] is step:
                    queue.pop(0)
            if step.get("delay_ms") and not self._wait(record, step["delay_ms"]):
                self.close_connection = True
                return None
            if "status" in step or "body" in step:
                return self._answer(step.get("status", 200), step.get("body", ""), step.get("headers") or json_type)
            return self._answer(200, json.dumps(render(step, anthropic), ensure_ascii=False), json_type)
        if route is not None:
            if route.get("delay_ms"):
                time.sleep(route["delay_ms"] / 1000.0)
            return self._answer(route.get("status", 200), route.get("body", ""), route.get("headers"))
        if self.command == "GET" and key.endswith("/models"):
            return self._answer(200, json.dumps({"data": [{"id": "m-b"}, {"id": "m-a"}]}), json_type)
        if self.command == "POST" and (key.endswith("/v1/messages") or key.endswith("/chat/completions")):
            anthropic = key.endswith("/v1/messages")
            try:
                request = json.loads(body)
            except ValueError:
                return self._answer(400, "bad json")
            text = "[%s] %s" % (request.get("model", ""), last_user_text(request, anthropic))
            if anthropic:
                reply = {"type": "message", "role": "assistant", "content": [{"type": "text", "text": text}]}
            else:
                reply = {"choices": [{"index": 0, "message": {"role": "assistant", "content": text}}]}
            return self._answer(200, json.dumps(reply, ensure_ascii=False), json_type)
        return self._answer(404, "no such endpoint")

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self._handle
        raise AttributeError(name)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
