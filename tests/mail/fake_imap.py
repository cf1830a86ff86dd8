"""Scripted IMAP server and misbehaving proxies on a free loopback port, for what a real server will not do.

argv[1] is a JSON scenario, argv[2] a file that receives every line a client sent. The port is printed first.
Modes:
  imap           greet, then answer each command by its verb ("UID SEARCH" counts as one) from "replies"; a
                 "UID FETCH" of one UID first looks for the key "UID FETCH <uid>", and the n-th command of a verb
                 (counted over all connections) for "<verb>#<n>". A reply "@close" closes the
                 connection, "@raw:" sends the rest without a line end, "@sleep:<seconds>" waits, anything else is
                 formatted with {tag} and sent as a line. Unknown verbs answer "{tag} OK done".
  socks_auth     answer the SOCKS5 greeting with 05 02 (a proxy that wants a password).
  socks_atyp     accept the greeting, then answer the request with address type 9.
  connect_flood  answer an HTTP CONNECT with 8192 bytes and no blank line.
  connect_407    answer an HTTP CONNECT with 407.
"""
import json
import socket
import sys
import threading
import time

scenario = json.loads(sys.argv[1])
log_path = sys.argv[2]
log_lock = threading.Lock()
verb_counts = {}


def record(line):
    with log_lock, open(log_path, "ab") as log:
        log.write(line + b"\n")


def read_line(conn, buffer):
    while b"\n" not in buffer:
        chunk = conn.recv(65536)
        if not chunk:
            return None, buffer
        buffer += chunk
    line, _, rest = buffer.partition(b"\n")
    return line.rstrip(b"\r"), rest


def serve_imap(conn):
    greeting = scenario.get("greeting", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] fake ready")
    conn.sendall(greeting.encode() + b"\r\n")
    buffer = b""
    while True:
        line, buffer = read_line(conn, buffer)
        if line is None:
            return
        record(line)
        words = line.decode("utf-8", "replace").split(" ")
        tag = words[0]
        verb = words[1].upper() if len(words) > 1 else ""
        if verb == "UID" and len(words) > 2:
            verb = "UID " + words[2].upper()
        replies = scenario.get("replies", {})
        with log_lock:
            verb_counts[verb] = verb_counts.get(verb, 0) + 1
            occurrence = verb + "#" + str(verb_counts[verb])
        if occurrence in replies:
            verb = occurrence
        elif verb == "UID FETCH" and len(words) > 3 and verb + " " + words[3] in replies:
            verb = verb + " " + words[3]
        for reply in replies.get(verb, ["{tag} OK done"]):
            if reply.startswith("@sleep:"):
                time.sleep(float(reply[7:]))
                continue
            if reply == "@close":
                conn.close()
                return
            if reply.startswith("@raw:"):
                conn.sendall(reply[5:].encode())
            else:
                conn.sendall(reply.replace("{tag}", tag).encode() + b"\r\n")
        if verb == "LOGOUT":
            return


def serve_proxy(conn, mode):
    first = conn.recv(4096)
    record(first)
    if mode == "socks_auth":
        conn.sendall(b"\x05\x02")
    elif mode == "socks_atyp":
        conn.sendall(b"\x05\x00")
        record(conn.recv(4096))
        conn.sendall(b"\x05\x00\x00\x09")
    elif mode == "connect_flood":
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + b"X" * 8192)
    elif mode == "connect_407":
        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
    try:
        conn.recv(1)
    except OSError:
        pass


def handle(conn):
    try:
        mode = scenario.get("mode", "imap")
        if mode == "imap":
            serve_imap(conn)
        else:
            serve_proxy(conn, mode)
    except OSError:
        pass
    finally:
        conn.close()


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
while True:
    client, _ = server.accept()
    threading.Thread(target=handle, args=(client,), daemon=True).start()
