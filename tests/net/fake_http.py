#!/usr/bin/env python3
"""A scripted HTTP server on 127.0.0.1 for tests.

Prints its port on the first line of standard output. Every request outside /__ is recorded (method, path, headers
in the order received, body, the client's address as "peer" and, over TLS, the server name it asked for as
"tls_name") and answered from the route table, or, without a route, with an echo of the request as JSON.
POST /__routes replaces the table: {"/path": {"status": 200, "body": "...", "headers": {...}, "delay_ms": 0,
"declared_length": 0}}; GET /__requests answers the record; POST /__reset clears it.

More members of a route:
- "via": another route, answered instead when the request came through a proxy (it carries a Via header);
- "from": an object mapping a client address to another route, answered instead to a client at that address (a
  proxy whose own connections leave from it, which a tunnel shows where it adds no Via header);
- "etag", "last_modified": sent with the answer; a request whose If-None-Match equals the etag, or (without
  If-None-Match) whose If-Modified-Since equals the last-modified, is answered 304 with no body;
- "body_hex": the body as bytes written in hexadecimal;
- "size": a body of that many "x" bytes; "endless": a body without a length that goes on until the client stops;
- "trickle_ms": the body written one byte at a time, this many milliseconds apart;
- "trickle_forever_ms": the body ("body") at once, then four "x" bytes every that many milliseconds, without a length
  and without end, until the client goes (or an hour has passed);
- "generated": a body of that many bytes made while it is sent, never held whole: "prefix_hex" first, then "x"
  bytes, in pieces of "chunk" bytes (default 65536) with "chunk_ms" milliseconds between them; "no_length" sends
  it without a Content-Length (the connection's end ends it); "cut_after" closes the connection after that many
  bytes although the whole length was announced;
- "pattern": a body made while it is sent, never held whole: "prefix", then "unit" repeated "count" times (a "{i}" in
  it becomes the repetition's number), then "suffix"; with "coding" ("gzip" or "deflate") it is compressed on the
  way and sent with that Content-Encoding. No Content-Length: the connection's end ends it, or with "chunked" the
  chunked framing's last chunk;
- "zstd_rle": a zstd frame of that many "x" bytes once unpacked, written as run-length blocks (four bytes for each
  128 KiB), sent with Content-Encoding: zstd.
A route named "*" answers every path that has none of its own.

With argv[2] and argv[3] (a certificate chain and its key, PEM files), a connection that opens with a TLS handshake
is served over TLS on the same port; the control paths stay plain HTTP.
"""
import json
import socket
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
routes = {}
requests = []
tls_context = None
# The server name of the handshake running in this thread (the handshake runs in the connection's own thread).
handshake = threading.local()


def note_server_name(connection, name, context):
    handshake.name = name


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.tls_name = None
        if tls_context is not None and self.request.recv(1, socket.MSG_PEEK) == b"\x16":
            handshake.name = None
            self.request = tls_context.wrap_socket(self.request, server_side=True)
            self.tls_name = handshake.name
        super().setup()

    def log_message(self, *args):
        pass

    def _answer(self, status, body, headers=None, declared_length=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        # A declared length beyond the data makes a body that ends early.
        self.send_header("Content-Length", str(declared_length or len(data)))
        if declared_length:
            self.close_connection = True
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
            "peer": self.client_address[0],
        }
        if self.tls_name is not None:
            record["tls_name"] = self.tls_name
        with lock:
            requests.append(record)
            key = self.path.split("?")[0]
            route = routes.get(self.path) or routes.get(key)
            if route is None and not key.startswith("http://"):
                route = routes.get("*")
            if route is None and key.startswith("http://"):
                # Asked as a proxy: the absolute form names the target; its path finds the route.
                rest = key[len("http://"):]
                route = routes.get(rest[rest.find("/"):] if "/" in rest else "/")
        if route is None:
            echo = {name: value for name, value in record.items() if name not in ("peer", "tls_name")}
            return self._answer(200, json.dumps(echo), {"Content-Type": "application/json"})
        if "via" in route and self.headers.get("Via"):
            route = route["via"]
        if self.client_address[0] in route.get("from", {}):
            route = route["from"][self.client_address[0]]
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)
        headers = dict(route.get("headers") or {})
        for member, name in (("etag", "ETag"), ("last_modified", "Last-Modified")):
            if member in route:
                headers[name] = route[member]
        if self._not_modified(route):
            self.send_response(304)
            for name, value in headers.items():
                self.send_header(name, value)
            self.end_headers()
            return
        if route.get("endless"):
            return self._endless(route.get("status", 200), headers)
        if "generated" in route:
            return self._generated(route.get("status", 200), route, headers)
        if "zstd_rle" in route:
            return self._zstd_rle(route.get("status", 200), route["zstd_rle"], headers)
        if "pattern" in route:
            return self._pattern(route.get("status", 200), route["pattern"], headers)
        if "trickle_forever_ms" in route:
            return self._trickle_forever(route.get("status", 200), route.get("body", ""), headers,
                                         route["trickle_forever_ms"])
        if "trickle_ms" in route:
            return self._trickle(route.get("status", 200), route.get("body", ""), headers, route["trickle_ms"])
        body = route.get("body", "")
        if "body_hex" in route:
            body = bytes.fromhex(route["body_hex"])
        if "size" in route:
            body = b"x" * route["size"]
        self._answer(route.get("status", 200), body, headers, route.get("declared_length"))

    def _not_modified(self, route):
        sent_etag = self.headers.get("If-None-Match")
        if sent_etag is not None:
            return "etag" in route and sent_etag == route["etag"]
        sent_date = self.headers.get("If-Modified-Since")
        return sent_date is not None and "last_modified" in route and sent_date == route["last_modified"]

    def _endless(self, status, headers):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk = b"x" * 65536
        try:
            # Bounded, so a client that never stops cannot keep the server busy for ever.
            for _ in range(4096):
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError, socket.error):
            pass

    def _generated(self, status, route, headers):
        total = route["generated"]
        prefix = bytes.fromhex(route.get("prefix_hex", ""))[:total]
        piece = route.get("chunk", 65536)
        filler = b"x" * piece
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if route.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(total))
        self.end_headers()
        limit = route.get("cut_after", total)
        sent = 0
        try:
            if prefix:
                self.wfile.write(prefix[:limit])
                sent = min(len(prefix), limit)
            while sent < limit:
                size = min(piece, limit - sent)
                self.wfile.write(filler[:size])
                sent += size
                if route.get("chunk_ms"):
                    self.wfile.flush()
                    time.sleep(route["chunk_ms"] / 1000.0)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, socket.error):
            pass
        if limit < total:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)

    def _pattern(self, status, pattern, headers):
        coding = pattern.get("coding")
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if coding:
            self.send_header("Content-Encoding", coding)
        chunked = pattern.get("chunked", False)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        compressor = None
        if coding:
            # gzip: a gzip wrapper; deflate: as HTTP names it, the zlib format.
            compressor = zlib.compressobj(9, zlib.DEFLATED, 31 if coding == "gzip" else 15)

        def write(data):
            if chunked:
                data = b"%x\r\n" % len(data) + data + b"\r\n"
            self.wfile.write(data)

        def send(data):
            if compressor is not None:
                data = compressor.compress(data)
            if data:
                write(data)

        unit = pattern.get("unit", "")
        numbered = "{i}" in unit
        count = pattern.get("count", 0)
        try:
            send(pattern.get("prefix", "").encode("utf-8"))
            batch = 1 if numbered else max(1, 65536 // max(1, len(unit)))
            piece = (unit * batch).encode("utf-8")
            done = 0
            while done < count:
                if numbered:
                    size = min(4096, count - done)
                    send("".join(unit.replace("{i}", str(done + k)) for k in range(size)).encode("utf-8"))
                else:
                    size = min(batch, count - done)
                    send(piece if size == batch else (unit * size).encode("utf-8"))
                done += size
            send(pattern.get("suffix", "").encode("utf-8"))
            if compressor is not None:
                tail = compressor.flush()
                if tail:
                    write(tail)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, socket.error):
            self.close_connection = True

    def _zstd_rle(self, status, total, headers):
        # Frame header: magic, a descriptor without content size or checksum, a window of 128 KiB; then blocks of
        # type RLE, each three header bytes and the one byte repeated.
        block = 128 * 1024
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Encoding", "zstd")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(bytes([0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38]))
            left = total
            while left > 0:
                size = min(block, left)
                left -= size
                header = (1 if left == 0 else 0) | (1 << 1) | (size << 3)
                self.wfile.write(header.to_bytes(3, "little") + b"x")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, socket.error):
            pass

    def _trickle(self, status, body, headers, interval_ms):
        data = body.encode("utf-8")
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(interval_ms / 1000.0)
        except (BrokenPipeError, ConnectionResetError, socket.error):
            self.close_connection = True

    def _trickle_forever(self, status, body, headers, interval_ms):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        deadline = time.monotonic() + 3600
        try:
            self.wfile.write(body.encode("utf-8"))
            self.wfile.flush()
            while time.monotonic() < deadline:
                time.sleep(interval_ms / 1000.0)
                self.wfile.write(b"xxxx")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, socket.error):
            pass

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


def serve(handler):
    """Serves with `handler` on a free loopback port, printed first on standard output."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


def main():
    global tls_context
    if len(sys.argv) > 1:
        routes.update(json.loads(sys.argv[1]))
    if len(sys.argv) > 3:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(sys.argv[2], sys.argv[3])
        tls_context.sni_callback = note_server_name
    serve(Handler)


if __name__ == "__main__":
    main()
