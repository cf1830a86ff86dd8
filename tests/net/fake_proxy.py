#!/usr/bin/python3
"""A forwarding HTTP proxy on a free loopback port that looks names up itself.

argv[1] is a JSON object mapping "host:port" to the "address:port" this proxy's own lookup answers for it, so the
proxy can disagree with the client's resolver (as a rebinding name server would). Targets it does not hold are
dialled as given. It forwards absolute-form requests (GET http://host:port/path) and tunnels CONNECT, and prints
its port on the first line. Every request line it received is answered at GET /__lines (asked directly).
"""

import json
import socket
import socketserver
import sys
import threading

table = {}
lines = []
lines_lock = threading.Lock()


def dial(target):
    target = table.get(target, target)
    host, _, port = target.rpartition(":")
    return socket.create_connection((host.strip("[]"), int(port)), timeout=10)


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        request_line = self.rfile.readline().decode("latin-1").rstrip("\r\n")
        headers = []
        while True:
            line = self.rfile.readline()
            if line in (b"\r\n", b"\n", b""):
                break
            headers.append(line)
        method, target, version = request_line.split(" ", 2)
        if target == "/__lines":
            with lines_lock:
                body = json.dumps(lines).encode()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            return
        with lines_lock:
            lines.append(request_line)
        if method == "CONNECT":
            upstream = dial(target)
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
        else:
            rest = target.split("://", 1)[1]
            authority, slash, path = rest.partition("/")
            if ":" not in authority.rpartition("]")[2]:
                authority += ":80"
            upstream = dial(authority)
            kept = [h for h in headers if not h.lower().startswith((b"connection:", b"proxy-connection:"))]
            head = ("%s /%s %s\r\n" % (method, path, version)).encode("latin-1")
            # A request body (a form's POST) may already sit in this reader's buffer: it goes on with the head.
            length = 0
            for header in headers:
                name, _, value = header.decode("latin-1").partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip() or 0)
            body = self.rfile.read(length) if length else b""
            upstream.sendall(head + b"".join(kept) + b"Connection: close\r\n\r\n" + body)
        reader = threading.Thread(target=pipe, args=(self.connection, upstream), daemon=True)
        reader.start()
        pipe(upstream, self.connection)
        upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    if len(sys.argv) > 1:
        table.update(json.loads(sys.argv[1]))
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
