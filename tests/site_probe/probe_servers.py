#!/usr/bin/python3
"""Pages for the site probe on 127.0.0.2 and the report collector on 127.0.0.1:8791.

Usage: probe_servers.py READY_FILE COLLECTED_LOG
/cookie sets a cookie, /plain does not; both are small pages with some body text. The collector appends the query
of every request to /r as one line to COLLECTED_LOG and answers a short page. Once both listen, the pages' port is
written to READY_FILE.
"""
import errno
import http.server
import os
import sys
import threading
import time
from urllib.parse import urlsplit

ready_file, collected_log = sys.argv[1], sys.argv[2]

PAGE = "<!DOCTYPE html><html><head><title>Probe {0}</title></head><body><p>probe page {0}</p></body></html>"


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = urlsplit(self.path).path.strip("/")
        body = PAGE.format(name).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        if name == "cookie":
            self.send_header("Set-Cookie", "probe=shared-value; Path=/")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Collector(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path == "/r":
            with open(collected_log, "a") as log:
                log.write(parts.query + "\n")
        body = b"<!DOCTYPE html><title>collected</title><p>ok</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def bind_collector():
    # The port is the probe's own and fixed: another run of these tests (another build tree) may hold it for a
    # while, so wait for it rather than fail at once.
    deadline = time.monotonic() + 15
    while True:
        try:
            return http.server.ThreadingHTTPServer(("127.0.0.1", 8791), Collector)
        except OSError as error:
            if error.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.2)


pages = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Pages)
collector = bind_collector()
for server in (pages, collector):
    threading.Thread(target=server.serve_forever, daemon=True).start()
with open(ready_file + ".tmp", "w") as ready:
    ready.write(str(pages.server_address[1]))
os.rename(ready_file + ".tmp", ready_file)
threading.Event().wait()
