#!/usr/bin/env python3
"""A fake ComfyUI server on 127.0.0.1 for the image generation tests.

Prints its port on the first line of standard output. POST /__config merges settings into its state:
  checkpoints     list (or any JSON value) served as ckpt_name[0]; "ckpt_raw" replaces the whole ckpt_name value
  folder          the first checkpoints folder of /internal/folder_paths, null for an empty list
  stats_status    status of GET /system_stats (200)
  not_ready       how many history polls answer without outputs before the picture (0)
  history_error   every poll reports status_str "error"
  no_prompt_id    POST /prompt answers 200 without prompt_id
  refuse          POST /prompt answers 400 with {"error": ..., "node_errors": ...}
  upload          the JSON reply of /upload/image ({"name": "<file name>"} by default)
  view_status     status of GET /view (200)
  png_size        bytes of padding in the picture (0)
GET /__requests answers every request recorded (method, path, query, headers, body as text, and for multipart
bodies the parts read with the email parser); POST /__reset clears them.
"""
import email.parser
import functools
import email.policy
import json
import struct
import sys
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qsl

lock = threading.Lock()
state = {}
requests = []
polls = {}
counter = [0]


def default_state():
    return {"checkpoints": ["base.safetensors", "写实 v2.safetensors"], "folder": "/srv/comfy/models/checkpoints",
            "stats_status": 200, "not_ready": 0, "history_error": False, "no_prompt_id": False, "refuse": None,
            "upload": None, "view_status": 200, "png_size": 0}


@functools.lru_cache(maxsize=4)
def png(padding):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)
    pixels = zlib.compress(b"\x00\xff\x00\x00\x00\xff\x00" * 2)
    text = chunk(b"tEXt", b"pad\x00" + b"x" * padding) if padding else b""
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + text + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


def multipart_parts(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        payload = part.get_payload(decode=True) or b""
        parts.append({"name": part.get_param("name", header="content-disposition"),
                      "filename": part.get_filename(), "contentType": part.get_content_type(),
                      "size": len(payload), "text": payload.decode("utf-8", "replace") if len(payload) < 200 else ""})
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; without this each answer waits for the client's delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _answer(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        split = urlsplit(self.path)
        path = split.path
        with lock:
            if path == "/__config":
                state.update(json.loads(body or b"{}"))
                polls.clear()
                return self._answer(200, {})
            if path == "/__reset":
                requests.clear()
                return self._answer(200, {})
            if path == "/__requests":
                return self._answer(200, requests)
            record = {"method": self.command, "path": path, "query": split.query,
                      "headers": [[k, v] for k, v in self.headers.items()],
                      "body": body.decode("utf-8", "replace") if len(body) < 100000 else ""}
            content_type = self.headers.get("Content-Type", "")
            if content_type.startswith("multipart/"):
                record["parts"] = multipart_parts(content_type, body)
            requests.append(record)
            current = dict(state)

        if path == "/system_stats":
            return self._answer(current["stats_status"], {"system": {"os": "posix"}})
        if path == "/object_info/CheckpointLoaderSimple":
            names = current["ckpt_raw"] if "ckpt_raw" in current else [current["checkpoints"], {}]
            return self._answer(200, {"CheckpointLoaderSimple": {"input": {"required": {"ckpt_name": names}}}})
        if path == "/internal/folder_paths":
            folder = current["folder"]
            return self._answer(200, {"checkpoints": [folder] if folder is not None else []})
        if path == "/upload/image" and self.command == "POST":
            reply = current["upload"]
            if reply is None:
                parts = record.get("parts") or []
                reply = {"name": parts[0]["filename"] if parts else "?", "subfolder": "", "type": "input"}
            return self._answer(200, reply)
        if path == "/prompt" and self.command == "POST":
            if current["refuse"] is not None:
                return self._answer(400, current["refuse"])
            if current["no_prompt_id"]:
                return self._answer(200, {"number": 1})
            with lock:
                counter[0] += 1
                prompt_id = "p-%d" % counter[0]
            return self._answer(200, {"prompt_id": prompt_id, "number": counter[0], "node_errors": {}})
        if path.startswith("/history/"):
            prompt_id = path[len("/history/"):]
            with lock:
                seen = polls.get(prompt_id, 0)
                polls[prompt_id] = seen + 1
            if current["history_error"]:
                return self._answer(200, {prompt_id: {"status": {"status_str": "error"}, "outputs": {}}})
            if seen < current["not_ready"]:
                return self._answer(200, {prompt_id: {"status": {"status_str": "running"}, "outputs": {}}} if seen % 2
                                    else {})
            outputs = {"12": {"text": ["no images here"]},
                       "9": {"images": [{"filename": "", "type": "output"},
                                        {"filename": "zvk_%s.png" % prompt_id, "subfolder": "商品 图", "type": "output"}]},
                       "13": {"images": [{"filename": "second.png", "subfolder": "", "type": "output"}]}}
            return self._answer(200, {prompt_id: {"status": {"status_str": "success"}, "outputs": outputs}})
        if path == "/view":
            if current["view_status"] != 200:
                return self._answer(current["view_status"], "gone", "text/plain")
            return self._answer(200, png(current["png_size"]), "image/png")
        return self._answer(404, {"error": "no such endpoint"})

    do_GET = _handle
    do_POST = _handle


def main():
    state.update(default_state())
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
