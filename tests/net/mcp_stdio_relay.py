#!/usr/bin/env python3
"""An MCP server on standard input and output that says whatever a scripted HTTP server answers.

argv[1] is the address to ask. Each request read (a JSON line with an id and a method) is answered by the body of a
GET of that address, written out as it arrives with its content coding undone (a gzip bomb becomes the line it
unpacks to, an endless body a line without end), then a line break and a JSON-RPC error reply to the request, so a
client that read through what came before ends there instead of at its time-out. Notifications get nothing.
"""
import json
import sys
import urllib.request
import zlib

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
# At most this much unpacked at once, so the relay itself never holds a bomb.
PIECE = 1 << 20


def relay(address, out):
    with opener.open(address) as answer:
        coding = (answer.headers.get("Content-Encoding") or "").lower()
        decoder = None
        if coding in ("gzip", "deflate"):
            decoder = zlib.decompressobj(31 if coding == "gzip" else 15)
        while True:
            piece = answer.read1(65536)
            if not piece:
                break
            if decoder is None:
                out.write(piece)
                out.flush()
                continue
            while piece:
                out.write(decoder.decompress(piece, PIECE))
                out.flush()
                piece = decoder.unconsumed_tail


def main():
    address = sys.argv[1]
    out = sys.stdout.buffer
    for line in sys.stdin.buffer:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict) or "id" not in message or "method" not in message:
            continue
        relay(address, out)
        error = {"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32000, "message": "relayed answer ended"}}
        out.write(b"\n" + json.dumps(error).encode("utf-8") + b"\n")
        out.flush()


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, ConnectionResetError, OSError):
        pass
