#!/usr/bin/env python3
"""A fake AI service on 127.0.0.1 for the AI tests, speaking both request shapes.

Prints its port on the first line of standard output. Every request outside /__ is recorded (method, path, headers
in the order received, body). A POST to a path ending in /v1/messages answers in the Anthropic shape, one ending in
/chat/completions in the OpenAI shape, each with the text "[<model>] <last user text>"; a GET ending in /models
lists two models. POST /__routes replaces a table of scripted answers that take precedence:
{"/path": {"status": 200, "body": "...", "headers": {...}, "delay_ms": 0}}; a route may also hold a list of such
answers, served in turn (the last one again once the list is used up). A request in the absolute form (sent
to us as a proxy) is matched by its path. GET /__requests answers the record; POST /__reset clears it.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
routes = {}
served = {}
requests = []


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
        with lock:
            requests.append(record)
            route = routes.get(key)
            if isinstance(route, list):
                turn = served.get(key, 0)
                served[key] = turn + 1
                route = route[min(turn, len(route) - 1)] if route else None
        if route is not None:
            if route.get("delay_ms"):
                time.sleep(route["delay_ms"] / 1000.0)
            return self._answer(route.get("status", 200), route.get("body", ""), route.get("headers"))
        json_type = {"Content-Type": "application/json"}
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
