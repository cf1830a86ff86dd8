#!/usr/bin/env python3
"""A fake of the cloud service's sync record on 127.0.0.1, for tests.

Prints its port on the first line of standard output. Keeps one record per bearer token:
GET /api/mail-config answers 401 for an unknown token, 404 when the token has no record, else 200 {"config": ...};
PUT /api/mail-config stores {salt, wrappedKey, blob} when ifVersion equals the record's version (0 when none),
advancing the version, and answers 409 otherwise.

Control requests (paths under /__, JSON bodies):
- POST /__token {"token"}: a known token without a record;
- POST /__record {"token", "config"}: sets a token's record as given (any JSON);
- POST /__script {"answers": [{"status", "body" | "raw"}]}: the next requests are answered with these instead;
- POST /__drop {"when": "before" | "put_before" | "after"}: the next connection is closed before its request is read,
  the next PUT is read and its connection closed without applying or answering it (the request lost on its way), or
  the next PUT is applied and its connection closed without an answer;
- POST /__barrier {"count": k}: PUTs wait until k have arrived, then are applied in arrival order;
- POST /__mutate {"mode"}: the next GET answer's config is changed: "config_null", "blob" (payload renamed),
  "not_base64", "twelve" (12 bytes), "flip" (one byte flipped), "truncate" (cut short);
- POST /__throttle {"chunk", "pause", "stall"}: the next /api request's body is read, and its answer's body written,
  `chunk` bytes at a time with `pause` seconds between; with `stall`, that many seconds pass before the answer starts;
- POST /__inspect {"token", "dek"}: opens the stored payload with the data key (AES-256-GCM) and answers the text;
- POST /__plant {"token", "dek", "members"}: opens the stored payload, adds the members, seals it again;
- GET /__requests: every /api request received (method, path, authorization, body).
"""
import base64
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

lock = threading.Condition()
records = {}  # token -> config dict or None (known token without a record)
script = []
drop = {"when": None}
barrier = {"count": 0, "waiting": []}
mutation = {"mode": None}
throttle = {"next": None}
requests = []


def open_payload(config, dek_b64):
    sealed = base64.b64decode(config.get("payload", ""))
    key = base64.b64decode(dek_b64)
    return AESGCM(key).decrypt(sealed[:12], sealed[12:], None)


def seal_payload(text, dek_b64):
    key = base64.b64decode(dek_b64)
    nonce = os.urandom(12)
    return base64.b64encode(nonce + AESGCM(key).encrypt(nonce, text, None)).decode()


def mutate(config, mode):
    if mode == "config_null":
        return None
    config = dict(config)
    payload = config.get("payload", "")
    raw = base64.b64decode(payload) if payload else b""
    if mode == "blob":
        config["blob"] = config.pop("payload", "")
    elif mode == "not_base64":
        config["payload"] = "data:application/octet-stream;base64," + payload
    elif mode == "twelve":
        config["payload"] = base64.b64encode(raw[:12]).decode()
    elif mode == "flip":
        flipped = bytearray(raw)
        flipped[len(flipped) // 2] ^= 1
        config["payload"] = base64.b64encode(bytes(flipped)).decode()
    elif mode == "truncate":
        config["payload"] = base64.b64encode(raw[: len(raw) - 5]).decode()
    return config


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        with lock:
            drop_now = drop["when"] == "before"
            if drop_now:
                drop["when"] = None
        if drop_now:
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        super().handle()

    def _answer(self, status, body=None, raw=None):
        data = raw.encode() if raw is not None else json.dumps(body if body is not None else {}).encode()
        slow = getattr(self, "slow", None)
        if slow and slow.get("stall"):
            time.sleep(slow["stall"])
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not slow:
            self.wfile.write(data)
            return
        self.wfile.flush()
        for start in range(0, len(data), slow["chunk"]):
            self.wfile.write(data[start:start + slow["chunk"]])
            self.wfile.flush()
            time.sleep(slow["pause"])

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if not length:
            return b""
        slow = getattr(self, "slow", None)
        if not slow:
            return self.rfile.read(length)
        parts = []
        while length > 0:
            part = self.rfile.read(min(length, slow["chunk"]))
            if not part:
                break
            parts.append(part)
            length -= len(part)
            time.sleep(slow["pause"])
        return b"".join(parts)

    def _token(self):
        value = self.headers.get("Authorization") or ""
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def do_GET(self):
        self._dispatch("GET")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_POST(self):
        self._dispatch("POST")

    def _dispatch(self, method):
        self.slow = None
        if not self.path.startswith("/__"):
            with lock:
                self.slow, throttle["next"] = throttle["next"], None
        body = self._body()
        if self.path.startswith("/__"):
            return self._control(method, json.loads(body) if body else {})
        with lock:
            requests.append({"method": method, "path": self.path,
                             "authorization": self.headers.get("Authorization"), "body": body.decode()})
            if script:
                answer = script.pop(0)
                return self._answer(answer.get("status", 200), answer.get("body"), answer.get("raw"))
        if self.path != "/api/mail-config":
            return self._answer(404, {"error": "not_found"})
        token = self._token()
        if method == "GET":
            with lock:
                if token not in records:
                    return self._answer(401, {"error": "unauthorized", "message": "invalid token"})
                config = records[token]
                if config is None:
                    return self._answer(404, {"error": "not_found"})
                mode, mutation["mode"] = mutation["mode"], None
                if mode:
                    config = mutate(config, mode)
            return self._answer(200, {"config": config})
        if method == "PUT":
            request = json.loads(body)
            with lock:
                if token not in records:
                    return self._answer(401, {"error": "unauthorized"})
                dropped = drop["when"] == "put_before"
                if dropped:
                    drop["when"] = None
            if dropped:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            with lock:
                if barrier["count"] > 0:
                    ticket = object()
                    barrier["waiting"].append(ticket)
                    if len(barrier["waiting"]) >= barrier["count"]:
                        barrier["count"] = 0
                        lock.notify_all()
                    while barrier["count"] > 0:
                        lock.wait()
                    while barrier["waiting"][0] is not ticket:
                        lock.wait()
                status = self._apply(token, request)
                if barrier["waiting"]:
                    barrier["waiting"].pop(0)
                    lock.notify_all()
                lost = drop["when"] == "after"
                if lost:
                    drop["when"] = None
            if lost:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            return self._answer(status, {} if status == 200 else {"error": "version_conflict"})
        return self._answer(405, {"error": "method"})

    def _apply(self, token, request):
        current = records.get(token)
        version = current.get("version", 0) if current else 0
        if request.get("ifVersion") != version:
            return 409
        records[token] = {"salt": request["salt"], "wrappedKey": request["wrappedKey"],
                          "payload": request["blob"], "version": version + 1}
        return 200

    def _control(self, method, body):
        with lock:
            if self.path == "/__token":
                records.setdefault(body["token"], None)
            elif self.path == "/__record":
                records[body["token"]] = body["config"]
            elif self.path == "/__script":
                script.extend(body["answers"])
            elif self.path == "/__drop":
                drop["when"] = body["when"]
            elif self.path == "/__barrier":
                barrier["count"] = body["count"]
                barrier["waiting"] = []
            elif self.path == "/__mutate":
                mutation["mode"] = body["mode"]
            elif self.path == "/__throttle":
                throttle["next"] = body
            elif self.path == "/__inspect":
                text = open_payload(records[body["token"]], body["dek"])
                return self._answer(200, raw=text.decode())
            elif self.path == "/__plant":
                config = records[body["token"]]
                document = json.loads(open_payload(config, body["dek"]))
                document.update(body["members"])
                config["payload"] = seal_payload(json.dumps(document).encode(), body["dek"])
            elif self.path == "/__requests":
                return self._answer(200, requests)
        return self._answer(200, {})


def main():
    # A small receive buffer, so that a request body read slowly holds its sender back.
    class Server(ThreadingHTTPServer):
        def server_bind(self):
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            super().server_bind()

    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
