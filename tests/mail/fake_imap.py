"""Scripted IMAP server and misbehaving proxies on a free loopback port, for what a real server will not do.

argv[1] is a JSON scenario, argv[2] a file that receives every line a client sent. The port is printed first.
Modes:
  imap           greet, then answer each command by its verb ("UID SEARCH" counts as one) from "replies"; a
                 "UID FETCH" of one UID first looks for the key "UID FETCH <uid>", and the n-th command of a verb
                 (counted over all connections) for "<verb>#<n>". A reply "@close" closes the
                 connection, "@exit" ends the whole server at once, "@raw:" sends the rest without a line end, "@sleep:<seconds>" waits,
                 "@lines:<count>:<pad>:<text>" sends the line text followed by pad times "x", count times (0: until
                 the client goes away), "@literals:<count>:<size>" sends one FETCH response of UID 1 with count
                 literals of size bytes each, "@drip:<seconds>:<text>" sends the text one byte at a time with the
                 pause between, "@every:<seconds>:<text>" sends the line text with that pause before each until
                 the client goes away, anything else is formatted with {tag} and sent as a line. A "greeting" that
                 starts with "@drip:" is sent that way too. Unknown verbs answer
                 "{tag} OK done". A "UID FETCH" of a set of several UIDs is answered from the replies of its UIDs
                 (see set_fetch_answer).
  socks_auth     answer the SOCKS5 greeting with 05 02 (a proxy that wants a password).
  socks_atyp     accept the greeting, then answer the request with address type 9.
  connect_flood  answer an HTTP CONNECT with 8192 bytes and no blank line.
  connect_407    answer an HTTP CONNECT with 407.
  tls_drip       answer a TLS client with the header of a large handshake record, then one byte of it every 50 ms
                 until the client goes away.
"""
import json
import os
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


def uids_of_set(uid_set):
    uids = []
    for part in uid_set.split(","):
        low, _, high = part.partition(":")
        if not low.isdigit() or (high and not high.isdigit()):
            return None
        uids.extend(range(int(low), int(high or low) + 1))
    return uids


def set_fetch_answer(replies, uid_set):
    """A UID FETCH of a set, answered from the "UID FETCH <uid>" replies of its UIDs: their untagged lines in
    order and one tagged OK; a UID whose reply refuses (a tagged NO or BAD) refuses the whole command, as a server
    does. None when the set names no UID with its own reply."""
    uids = uids_of_set(uid_set)
    if not uids or not any("UID FETCH %d" % uid in replies for uid in uids):
        return None
    lines = []
    for uid in uids:
        for reply in replies.get("UID FETCH %d" % uid, []):
            if reply.startswith("{tag} NO") or reply.startswith("{tag} BAD"):
                return [reply]
            if not reply.startswith("{tag}"):
                lines.append(reply)
    return lines + ["{tag} OK Fetch completed."]


def drip(conn, pause, data):
    for byte in data:
        conn.sendall(bytes([byte]))
        time.sleep(pause)


def serve_imap(conn):
    greeting = scenario.get("greeting", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] fake ready")
    if greeting.startswith("@drip:"):
        pause, text = greeting[6:].split(":", 1)
        drip(conn, float(pause), text.encode() + b"\r\n")
    else:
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
        answer = None
        if occurrence in replies:
            verb = occurrence
        elif verb == "UID FETCH" and len(words) > 3 and verb + " " + words[3] in replies:
            verb = verb + " " + words[3]
        elif verb == "UID FETCH" and len(words) > 3:
            answer = set_fetch_answer(replies, words[3])
        for reply in answer if answer is not None else replies.get(verb, ["{tag} OK done"]):
            if reply.startswith("@sleep:"):
                time.sleep(float(reply[7:]))
                continue
            if reply.startswith("@lines:"):
                count, pad, text = reply[7:].split(":", 2)
                line = text.encode() + b"x" * int(pad) + b"\r\n"
                batch = line * max(1, 65536 // len(line))
                per_batch = max(1, 65536 // len(line))
                sent = 0
                while int(count) == 0 or sent < int(count):
                    if int(count) == 0 or int(count) - sent >= per_batch:
                        conn.sendall(batch)
                        sent += per_batch
                    else:
                        conn.sendall(line)
                        sent += 1
                continue
            if reply.startswith("@literals:"):
                count, size = (int(part) for part in reply[10:].split(":"))
                chunk = b"x" * size
                conn.sendall(b"* 1 FETCH (UID 1")
                for index in range(count):
                    conn.sendall(b" BODY[%d] {%d}\r\n" % (index + 1, size))
                    conn.sendall(chunk)
                conn.sendall(b")\r\n")
                continue
            if reply.startswith("@drip:"):
                pause, text = reply[6:].split(":", 1)
                drip(conn, float(pause), text.encode())
                continue
            if reply.startswith("@every:"):
                pause, text = reply[7:].split(":", 1)
                while True:
                    time.sleep(float(pause))
                    conn.sendall(text.encode() + b"\r\n")
            if reply == "@exit":
                os._exit(0)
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
    elif mode == "tls_drip":
        # A handshake record of 16 KiB announced, its bytes never all sent.
        conn.sendall(b"\x16\x03\x03\x40\x00")
        drip(conn, 0.05, b"\x02" * 16384)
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
