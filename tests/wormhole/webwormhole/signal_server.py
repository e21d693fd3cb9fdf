#!/usr/bin/env python3
"""A stand-in WebWormhole signalling server for the tests, on the standard library alone.

GET / gives the connecting peer a new slot; GET /<slot> joins the peer waiting there. Both get a
first message {"slot": "<n>", "iceServers": [...]}. Text messages pass to the partner (queued until
it arrives); a close with a code closes the partner with the same code and reason. A handshake
without the subprotocol "4" is answered with a close 4003.

Usage: signal_server.py HOST PORT [ICE-SERVERS-JSON] [--refuse-version] [--first-slot=N] [--hold=ROLE:N]
(port 0: a free one; "listening <port>" goes to stdout, then "connect <path>" for each peer)

--hold=creator:N or --hold=joiner:N passes on only the first N text messages of that side and drops
the rest, so its peer waits in the step after them; it then prints "relayed <role> <n>" for each
message of either side that it passes on and "held <role>" for the first one it drops.
"""
import base64
import hashlib
import json
import socket
import struct
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Peer:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()
        self.partner = None
        self.pending = []
        self.closed = False

    def send_frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([n])
        elif n < 65536:
            header += bytes([126]) + struct.pack(">H", n)
        else:
            header += bytes([127]) + struct.pack(">Q", n)
        with self.lock:
            if self.closed:
                return
            try:
                self.sock.sendall(header + payload)
            except OSError:
                self.closed = True

    def send_text(self, text):
        self.send_frame(1, text.encode())

    def close(self, code, reason=b""):
        self.send_frame(8, struct.pack(">H", code) + reason if code else b"")
        with self.lock:
            self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Server:
    def __init__(self, host, port, ice, refuse, first_slot, hold=None):
        self.refuse = refuse
        self.hold = hold  # (role, count) or None
        self.lock = threading.Lock()
        self.slots = {}
        self.next_slot = first_slot
        self.ice = ice
        self.ls = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind((host, port))
        self.ls.listen(64)

    def serve(self):
        while True:
            c, _ = self.ls.accept()
            threading.Thread(target=self.handle, args=(c,), daemon=True).start()

    def handle(self, c):
        try:
            self.session(c)
        except (OSError, ValueError):
            pass
        finally:
            c.close()

    def session(self, c):
        f = c.makefile("rb")
        request = f.readline().decode()
        headers = {}
        while True:
            line = f.readline().decode()
            if line in ("\r\n", "\n", ""):
                break
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        path = request.split()[1]
        accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + GUID).digest()).decode()
        protocols = [p.strip() for p in headers.get("sec-websocket-protocol", "").split(",")]
        reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        reply += f"Sec-WebSocket-Accept: {accept}\r\n"
        if "4" in protocols:
            reply += "Sec-WebSocket-Protocol: 4\r\n"
        c.sendall((reply + "\r\n").encode())
        me = Peer(c)
        print("connect", path, flush=True)
        if "4" not in protocols or self.refuse:
            me.close(4003, b"bad version")
            c.settimeout(10)
            while f.read(1):  # the client's close, then its end
                pass
            return
        with self.lock:
            if path == "/":
                slot = str(self.next_slot)
                self.next_slot += 1
                self.slots[slot] = me
            else:
                slot = path.lstrip("/")
                creator = self.slots.pop(slot, None)
                if creator is None:
                    me.close(4004, b"no such slot")
                    return
                me.partner, creator.partner = creator, me
                for m in creator.pending:
                    me.send_text(m)
                creator.pending = []
        me.send_text(json.dumps({"slot": slot, "iceServers": self.ice}))
        self.relay(f, me, slot, "creator" if path == "/" else "joiner")

    def relay(self, f, me, slot, role):
        code, reason = 1001, b""
        passed = 0
        while True:
            h = f.read(2)
            if len(h) < 2:
                break
            opcode, n = h[0] & 0x0F, h[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", f.read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", f.read(8))[0]
            mask = f.read(4) if h[1] & 0x80 else b"\0\0\0\0"
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(f.read(n)))
            if opcode == 8:
                code = struct.unpack(">H", data[:2])[0] if len(data) >= 2 else 1000
                reason = data[2:]
                me.close(code, reason)
                break
            if opcode == 9:
                me.send_frame(10, data)
            elif opcode in (1, 2):
                if self.hold:
                    if self.hold[0] == role and passed >= self.hold[1]:
                        if passed == self.hold[1]:
                            print("held", role, flush=True)
                            passed += 1
                        continue
                    passed += 1
                    print("relayed", role, passed, flush=True)
                with self.lock:
                    partner = me.partner
                    if partner is None:
                        me.pending.append(data.decode())
                if partner is not None:
                    partner.send_text(data.decode())
        with self.lock:
            if self.slots.get(slot) is me:
                del self.slots[slot]
            partner = me.partner
        if partner is not None:
            partner.close(code, reason)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    first = [int(a.split("=")[1]) for a in sys.argv[1:] if a.startswith("--first-slot=")]
    host, port = args[0], int(args[1])
    ice = json.loads(args[2]) if len(args) > 2 else []
    # Slot 300 by default: two varint bytes, so a code has four words.
    hold = [a.split("=")[1].split(":") for a in sys.argv[1:] if a.startswith("--hold=")]
    s = Server(host, port, ice, "--refuse-version" in sys.argv, first[0] if first else 300,
               (hold[0][0], int(hold[0][1])) if hold else None)
    print("listening %d" % s.ls.getsockname()[1], flush=True)
    s.serve()


if __name__ == "__main__":
    main()
