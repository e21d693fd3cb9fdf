"""Transit that fails on one side only, with two instances of our client over Debian's mailbox
server in a private network namespace: the side that gives up tells the other through the
mailbox, and both end with the cause instead of one waiting for ever. The creator may fail to
reach its relay at all (nothing listens there), or the joiner may fail to reach any of the
creator's hints (a relay that accepts and never answers, a small server of this test)."""

import os
import socket
import sys
import threading

from zorvtest import HANG, ensure_private_netns, free_ports
from magicpeers import Servers


def silent_relay():
    """Accepts connections and never answers; the listening port."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    held = []

    def hold():
        while True:
            try:
                held.append(srv.accept()[0])
            except OSError:
                return

    threading.Thread(target=hold, daemon=True).start()
    return srv


def main():
    ensure_private_netns()
    failures = []
    silent = silent_relay()
    closed = "127.0.0.1:%d" % free_ports(1)[0]
    cases = [
        # (case, relay of both sides, the side that gives up, what the other side says)
        ("creator cannot reach its relay", closed, "creator", "peer error: transit relay " + closed),
        ("joiner reaches no hint", "127.0.0.1:%d" % silent.getsockname()[1], "joiner",
         "peer error: failed to establish transit connection"),
    ]
    with Servers() as s:
        env = dict(os.environ, MAGIC_NO_LISTEN="1")
        for n, (case, relay, failing, told) in enumerate(cases):
            code = "%d-acme-aggregate" % (61000 + n)
            c = s.tool(["tunnel-create", s.url, relay, code, "127.0.0.1:1"], name="creator%d" % n, env=env)
            j = None
            try:
                assert c.wait_for("code: "), c.stderr()
                j = s.tool(["tunnel-join", s.url, relay, code, "127.0.0.1:%d" % free_ports(1)[0]], name="joiner%d" % n)
                ends = {"creator": (c, c.wait(timeout=HANG)), "joiner": (j, j.wait(timeout=HANG))}
                other = "joiner" if failing == "creator" else "creator"
                for side, (p, rc) in ends.items():
                    if rc != 1:
                        failures.append("%s: the %s ended with %d:\n%s" % (case, side, rc, p.stderr()[-1500:]))
                if told not in ends[other][0].stderr():
                    failures.append("%s: the %s was not told (%r):\n%s" % (case, other, told, ends[other][0].stderr()[-1500:]))
            except AssertionError as e:
                failures.append("%s: %s" % (case, e))
            finally:
                c.close()
                if j:
                    j.close()
    silent.close()
    if failures:
        sys.exit("FAIL:\n" + "\n\n".join(failures))
    print("ok")


if __name__ == "__main__":
    main()
