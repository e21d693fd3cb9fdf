"""A transit relay that flips one bit (a small relay of this test) between two instances of our
client over Debian's mailbox server, in a private network namespace: nothing wrong is delivered,
the side that received the changed record ends with an integrity failure, logged, and exit 1, and
the other, whose peer left without closing the tunnel, with exit 1 and the lost connection named."""

import os
import socket
import subprocess
import sys
import threading

from zorvtest import HANG, Proc, ensure_private_netns, free_ports, wait_for_port, write_random
from magicpeers import Servers

FLIP_AT = 256 * 1024  # well past the handshakes, inside the records


def flipping_relay():
    """Pairs the two sides of a token like a transit relay, then pipes them, flipping one bit of
    the creator-to-joiner direction once FLIP_AT bytes have passed."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    waiting = {}
    lock = threading.Lock()

    def pipe(a, b, flip):
        passed = 0
        try:
            while True:
                data = bytearray(a.recv(65536))
                if not data:
                    break
                if flip and passed <= FLIP_AT < passed + len(data):
                    data[FLIP_AT - passed] ^= 0x10
                passed += len(data)
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle(c):
        line = b""
        while not line.endswith(b"\n"):
            chunk = c.recv(1)
            if not chunk:
                return
            line += chunk
        token = line.split()[2]
        with lock:
            other = waiting.pop(token, None)
            if other is None:
                waiting[token] = c
                return
        for s in (other, c):
            s.sendall(b"ok\n")
        # The first to arrive is the creator (it asks the relay before announcing its hints).
        threading.Thread(target=pipe, args=(other, c, True), daemon=True).start()
        threading.Thread(target=pipe, args=(c, other, False), daemon=True).start()

    def accept():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv


def main():
    ensure_private_netns()
    relay = flipping_relay()
    relay_addr = "127.0.0.1:%d" % relay.getsockname()[1]
    with Servers() as s:
        root = s.dir
        write_random(os.path.join(root, "big.bin"), 4 << 20, seed=77)
        http_port, listen_port = free_ports(2)
        web = Proc(["python3", "-m", "http.server", str(http_port), "--bind", "127.0.0.1", "--directory", root],
                   cwd=root, name="http")
        c = j = None
        try:
            wait_for_port(http_port, proc=web.p)
            env = dict(os.environ, MAGIC_NO_LISTEN="1")
            code = "62000-acme-aggregate"
            c = s.tool(["tunnel-create", s.url, relay_addr, code, "127.0.0.1:%d" % http_port], name="creator", env=env)
            assert c.wait_for("code: "), c.stderr()
            listen = "127.0.0.1:%d" % listen_port
            j = s.tool(["tunnel-join", s.url, relay_addr, code, listen], name="joiner")
            assert j.wait_for("open"), j.stderr()
            out = os.path.join(root, "fetched.bin")
            subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "60", "-o", out,
                            "http://%s/big.bin" % listen], capture_output=True, timeout=HANG)
            rc = j.wait(timeout=HANG)
            err = j.stderr()
            assert rc == 1, "the joiner ended with %d:\n%s" % (rc, err)
            assert "integrity failure: a transit record did not decrypt" in err, err
            # The creator saw no bad record, only its peer leaving without a close: a failure too.
            rc = c.wait(timeout=HANG)
            err = c.stderr()
            assert rc == 1 and "error: tunnel: the connection to the peer was lost" in err, \
                "the creator ended with %d:\n%s" % (rc, err)
            # What arrived before the changed record is a prefix of the file, never altered bytes.
            if os.path.exists(out):
                with open(out, "rb") as got, open(os.path.join(root, "big.bin"), "rb") as want:
                    data = got.read()
                    assert want.read(len(data)) == data, "changed bytes were delivered"
        finally:
            for p in (j, c, web):
                if p:
                    p.close()
    relay.close()
    print("ok")


if __name__ == "__main__":
    main()
