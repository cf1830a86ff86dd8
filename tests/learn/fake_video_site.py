#!/usr/bin/env python3
"""A fake of the video site on 127.0.0.1 for the tests of transcribing a material's video link.

argv[1]: the Referer every request must carry; argv[2]: a text the User-Agent must contain. A request without
them is answered 403 "Forbidden" with a body that is not JSON. Prints its port on the first line of standard
output.

It is its own proxy as well: an absolute-form request (GET http://host/path) is answered as the origin-form one, and
CONNECT opens a tunnel into this same server; every request is recorded with the route it came by ("direct",
"proxy" or "tunnel").

Control paths (plain, direct):
- POST /__script {"view": ANSWER, "playurl": ANSWER, "streams": {"/path": STREAM}} replaces the script, where an
  ANSWER is {"json": value} or {"body": text} (status 200), and a STREAM is one of
  {"file": path} the file with its Content-Length, written in 64 KiB pieces;
  {"file": path, "chunked": true} the same without a length (chunked);
  {"file": path, "hold": true} the first 16 KiB, then the rest once POST /__release comes (or after 30 s);
  {"file": path, "stall_after": n} n bytes of the file, then nothing for 30 s (or until the client goes);
  {"size": n, "chunked": bool} n zero bytes;
  {"status": s, "reason": text} that status with that reason phrase and a short body;
  {"redirect": url} 302 to url.
- GET /__requests: the record; POST /__reset clears it; POST /__release lets held streams go on.
"""
import json
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))
import fake_http  # noqa: E402  (its way of serving on a free loopback port)

lock = threading.Lock()
script = {}
requests = []
released = threading.Event()
REFERER = sys.argv[1]
AGENT = sys.argv[2]
PIECE = 65536


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.tunnelled = False

    def log_message(self, *args):
        pass

    def _answer(self, status, body, headers=None, reason=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status, reason)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_CONNECT(self):
        with lock:
            requests.append({"method": "CONNECT", "path": self.path, "route": "proxy"})
        self.send_response(200, "Connection established")
        self.end_headers()
        self.tunnelled = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            if self.path == "/__script":
                script.clear()
                script.update(json.loads(body or b"{}"))
                released.clear()
            elif self.path == "/__reset":
                requests.clear()
            elif self.path == "/__release":
                released.set()
            else:
                return self._answer(404, "")
        self._answer(200, "{}")

    def do_GET(self):
        path = self.path
        route = "tunnel" if self.tunnelled else "direct"
        if path.startswith("/__requests"):
            with lock:
                return self._answer(200, json.dumps(requests), {"Content-Type": "application/json"})
        if path.startswith("http://"):
            rest = path[len("http://"):]
            path = rest[rest.find("/"):] if "/" in rest else "/"
            route = "proxy"
        with lock:
            requests.append({"method": "GET", "path": path, "route": route,
                             "referer": self.headers.get("Referer"), "agent": self.headers.get("User-Agent")})
            current = json.loads(json.dumps(script))
        if self.headers.get("Referer") != REFERER or AGENT not in (self.headers.get("User-Agent") or ""):
            return self._answer(403, "no referer or browser, no answer")
        key = path.split("?")[0]
        if key in ("/x/web-interface/view", "/x/player/playurl"):
            answer = current.get("view" if key == "/x/web-interface/view" else "playurl", {})
            if "json" in answer:
                return self._answer(200, json.dumps(answer["json"]), {"Content-Type": "application/json"})
            return self._answer(200, answer.get("body", ""))
        stream = current.get("streams", {}).get(key)
        if stream is None:
            return self._answer(404, "no such stream")
        try:
            self._stream(stream)
        except (BrokenPipeError, ConnectionResetError, socket.error):
            self.close_connection = True

    def _stream(self, stream):
        if "redirect" in stream:
            return self._answer(302, "", {"Location": stream["redirect"]})
        if "status" in stream:
            return self._answer(stream["status"], "refused", reason=stream.get("reason"))
        if "file" in stream:
            with open(stream["file"], "rb") as f:
                data = f.read()
        else:
            data = b"\0" * stream.get("size", 0)
        chunked = stream.get("chunked", False)
        self.send_response(200)
        self.send_header("Content-Type", "audio/mp4")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if "stall_after" in stream:
            self._write(data[:stream["stall_after"]], chunked)
            self.wfile.flush()
            released.wait(30)
            self.close_connection = True
            return
        if stream.get("hold"):
            self._write(data[:16384], chunked)
            self.wfile.flush()
            released.wait(30)
            data = data[16384:]
        for at in range(0, len(data), PIECE):
            self._write(data[at:at + PIECE], chunked)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def _write(self, piece, chunked):
        if not piece:
            return
        if chunked:
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)


if __name__ == "__main__":
    fake_http.serve(Handler)
