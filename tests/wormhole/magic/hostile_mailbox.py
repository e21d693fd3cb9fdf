"""A mailbox server that floods its client, for the client's bounds: prints "port N", then serves
one WebSocket client at a time on 127.0.0.1 in one of these modes until killed.

    python3 hostile_mailbox.py welcomes|unknown|echo|vanish|hold|shut|bye|mute

welcomes: endless welcome messages of 900 KiB; unknown: one welcome, then endless messages of a
type the protocol does not have; echo: answers bind, claim and open as a server would, then sends
the client's own side back to it for ever; vanish: the same answers, then it drops the connection
once the client has added its first message; hold: answers bind and acknowledges a claim but
never says claimed; shut: answers bind, then ends the connection with a close frame when the claim
comes; bye: sends a close frame right behind its answer to bind (as a server going down does) and
keeps the connection a second before it drops it; mute: accepts the WebSocket, welcomes the client
and then never answers anything."""

import base64
import hashlib
import json
import socket
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def handshake(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        data += chunk
    key = [l.split(b":", 1)[1].strip() for l in data.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


def text_frame(obj):
    payload = json.dumps(obj).encode()
    n = len(payload)
    head = bytes([0x81]) + (bytes([n]) if n < 126 else bytes([126]) + struct.pack(">H", n) if n < 65536
                            else bytes([127]) + struct.pack(">Q", n))
    return head + payload


def send_text(conn, obj):
    conn.sendall(text_frame(obj))


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def read_text(conn):
    b0, b1 = read_exact(conn, 2)
    n = b1 & 0x7F
    if n == 126:
        n, = struct.unpack(">H", read_exact(conn, 2))
    elif n == 127:
        n, = struct.unpack(">Q", read_exact(conn, 8))
    mask = read_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
    body = bytes(c ^ mask[i % 4] for i, c in enumerate(read_exact(conn, n)))
    if b0 & 0x0F == 8:
        raise ConnectionError("close frame")
    return json.loads(body)


def serve(conn, mode):
    try:
        handshake(conn)
        if mode == "welcomes":
            big = "x" * (900 * 1024)
            while True:
                send_text(conn, {"type": "welcome", "welcome": {"motd": big}})
        send_text(conn, {"type": "welcome", "welcome": {}})
        if mode == "unknown":
            while True:
                send_text(conn, {"type": "surprise", "filler": "y" * 4096})
        side = ""
        while True:
            cmd = read_text(conn)
            if mode == "mute":
                continue
            if cmd.get("type") == "bind" and mode == "bye":
                conn.sendall(text_frame({"type": "ack", "id": cmd.get("id")}) + bytes([0x88, 2]) + struct.pack(">H", 1001))
                time.sleep(1)
                return
            send_text(conn, {"type": "ack", "id": cmd.get("id")})
            if cmd.get("type") == "bind":
                side = cmd.get("side", "")
            elif cmd.get("type") == "claim" and mode == "shut":
                conn.sendall(bytes([0x88, 2]) + struct.pack(">H", 1001))
                return
            elif cmd.get("type") == "claim" and mode == "hold":
                continue
            elif cmd.get("type") == "claim":
                send_text(conn, {"type": "claimed", "mailbox": "mb1"})
            elif cmd.get("type") == "add" and mode == "vanish":
                return
            elif cmd.get("type") == "add":
                while True:
                    send_text(conn, {"type": "message", "side": side, "phase": cmd.get("phase"),
                                     "body": cmd.get("body"), "id": "0000"})
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


def main():
    mode = sys.argv[1]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print("port %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
