"""How a tunnel between two instances of our client (over Debian's mailbox server and transit relay,
in a private network namespace) ends, told by each side's exit status and last line: the user's own
cancel and the peer's orderly close are no failure; a peer that was killed, or that went away
without closing the tunnel, is one, named as such. Every pair runs at once."""

import os
import shutil
import signal
import tempfile

from zorvtest import ensure_private_netns, free_ports, write_random, same_file
from magicpeers import Servers, Web, curl

LOST = "tunnel: the connection to the peer was lost"

# (code, the side acted on, the signal, whether that side's peer fails); the acted-on side itself
# fails only when it was killed, which leaves nothing to look at.
CASES = (
    ("5101-acme-aggregate", "creator", signal.SIGKILL, True),
    ("5102-acme-aggregate", "joiner", signal.SIGKILL, True),
    ("5103-acme-aggregate", "creator", signal.SIGTERM, False),
    ("5104-acme-aggregate", "joiner", signal.SIGTERM, False),
)


def main():
    ensure_private_netns()
    work = tempfile.mkdtemp(prefix="zorv-magic-exits-")
    procs = []
    try:
        with Servers() as s:
            web = Web(work)
            try:
                write_random(os.path.join(work, "a.bin"), 200_000, seed=5)
                pairs = []
                for code, side, sig, fails in CASES:
                    c = s.tool(["tunnel-create", s.url, s.relay, code, web.target], name=code + "-c")
                    procs.append(c)
                    assert c.wait_for("code: "), c.stderr()
                    listen = "127.0.0.1:%d" % free_ports(1)[0]
                    j = s.tool(["tunnel-join", s.url, s.relay, code, listen], name=code + "-j")
                    procs.append(j)
                    pairs.append((code, side, sig, fails, c, j, listen))
                for code, side, sig, fails, c, j, listen in pairs:
                    assert j.wait_for("open") and c.wait_for("open"), c.stderr() + j.stderr()
                    # A fetch first: both sessions are up and each has heard the other.
                    dst = os.path.join(work, code + ".got")
                    curl(listen, "a.bin", dst)
                    assert same_file(os.path.join(work, "a.bin"), dst), "the fetched file differs"
                    os.unlink(dst)
                    (c if side == "creator" else j).signal(sig)
                failures = []
                for code, side, sig, fails, c, j, _ in pairs:
                    acted, other = (c, j) if side == "creator" else (j, c)
                    rc_acted, rc_other = acted.wait(), other.wait()
                    err = other.stderr()
                    what = "%s: the %s got %s" % (code, side, signal.Signals(sig).name)
                    if sig != signal.SIGKILL and (rc_acted != 0 or "error:" in acted.stderr()):
                        failures.append("%s; its own cancel is no failure (%d):\n%s" % (what, rc_acted, acted.stderr()))
                    if fails and (rc_other != 1 or "error: " + LOST not in err):
                        failures.append("%s; its peer must fail naming the lost connection (%d):\n%s" % (what, rc_other, err))
                    if not fails and (rc_other != 0 or "error:" in err):
                        failures.append("%s; its peer ends on the orderly close (%d):\n%s" % (what, rc_other, err))
                assert not failures, "\n\n".join(failures)
            finally:
                web.close()
    finally:
        for p in procs:
            p.close()
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
