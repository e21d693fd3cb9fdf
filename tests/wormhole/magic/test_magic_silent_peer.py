"""A tunnel whose peer falls silent ends by itself: the creator or the joiner is stopped (SIGSTOP:
its connections stay open, as they do when a link goes down and nothing on the path resets them),
and the other side ends with the silence named as the cause, over a direct connection and over
the transit relay; the stopped side, continued, then fails too and says why."""

import os
import shutil
import signal
import tempfile

from zorvtest import ensure_private_netns, free_ports, write_random, same_file
from magicpeers import Servers, Web, curl

SILENT = "tunnel: the peer has gone silent"
LOST = "tunnel: the connection to the peer was lost"


def main():
    ensure_private_netns()
    work = tempfile.mkdtemp(prefix="zorv-magic-silent-")
    try:
        with Servers() as s:
            web = Web(work)
            try:
                src = os.path.join(work, "a.bin")
                write_random(src, 300_000, seed=7)
                # (code, transit mode, the side that falls silent); both pairs at once, since each
                # waits out the whole silence.
                cases = (("4711-acme-aggregate", {}, "creator"), ("4712-acme-aggregate", {"MAGIC_NO_LISTEN": "1"}, "joiner"))
                procs = []
                try:
                    pairs = []
                    for code, env, victim in cases:
                        c = s.tool(["tunnel-create", s.url, s.relay, code, web.target], name=victim + "-c",
                                   env=dict(os.environ, **env))
                        procs.append(c)
                        assert c.wait_for("code: "), c.stderr()
                        listen = "127.0.0.1:%d" % free_ports(1)[0]
                        j = s.tool(["tunnel-join", s.url, s.relay, code, listen], name=victim + "-j")
                        procs.append(j)
                        pairs.append((victim, c, j, listen))
                    for victim, c, j, listen in pairs:
                        assert j.wait_for("open") and c.wait_for("open"), c.stderr() + j.stderr()
                        # A fetch through the tunnel: both sessions are up and each has heard the other.
                        dst = os.path.join(work, "fetched")
                        curl(listen, "a.bin", dst)
                        assert same_file(src, dst), "the fetched file differs"
                        os.unlink(dst)
                        (c if victim == "creator" else j).signal(signal.SIGSTOP)
                    for victim, c, j, _ in pairs:
                        other = j if victim == "creator" else c
                        rc = other.wait()
                        assert rc == 1 and SILENT in other.stderr(), \
                            "the %s's peer did not end on its silence (%d):\n%s" % (victim, rc, other.stderr())
                        # Continued after its peer gave up, the side that was stopped finds the
                        # tunnel gone without a close: a failure, and it says why.
                        stopped = c if victim == "creator" else j
                        stopped.signal(signal.SIGCONT)
                        rc = stopped.wait()
                        assert rc == 1 and ("error: " + SILENT in stopped.stderr() or "error: " + LOST in stopped.stderr()), \
                            "the %s continued after its peer gave up ended with %d:\n%s" % (victim, rc, stopped.stderr())
                finally:
                    for p in procs:
                        p.signal(signal.SIGCONT)
                        p.close()
            finally:
                web.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
