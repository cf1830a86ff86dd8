#!/usr/bin/env python3
"""A scripted HTTP server on 127.0.0.1 for tests.

Prints its port on the first line of standard output. Every request outside /__ is recorded (method, path, headers
in the order received, body) and answered from the route table, or, without a route, with an echo of the request
as JSON. POST /__routes replaces the table: {"/path": {"status": 200, "body": "...", "headers": {...},
"delay_ms": 0}}; GET /__requests answers the record; POST /__reset clears it.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
routes = {}
requests = []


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
        if self.path.startswith("/__"):
            with lock:
                if self.path == "/__routes":
                    routes.clear()
                    routes.update(json.loads(body or b"{}"))
                    return self._answer(200, "{}")
                if self.path == "/__reset":
                    requests.clear()
                    return self._answer(200, "{}")
                if self.path == "/__requests":
                    return self._answer(200, json.dumps(requests), {"Content-Type": "application/json"})
            return self._answer(404, "")
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with lock:
            requests.append(record)
            key = self.path.split("?")[0]
            route = routes.get(self.path) or routes.get(key)
            if route is None and key.startswith("http://"):
                # Asked as a proxy: the absolute form names the target; its path finds the route.
                rest = key[len("http://"):]
                route = routes.get(rest[rest.find("/"):] if "/" in rest else "/")
        if route is None:
            return self._answer(200, json.dumps(record), {"Content-Type": "application/json"})
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)
        self._answer(route.get("status", 200), route.get("body", ""), route.get("headers"))

    def __getattr__(self, name):
        # Any method, extension methods included, is recorded and answered the same way.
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
    if len(sys.argv) > 1:
        routes.update(json.loads(sys.argv[1]))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
