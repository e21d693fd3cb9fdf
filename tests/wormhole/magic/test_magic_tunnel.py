"""Tunnels between two instances of our client over Debian's mailbox server and transit relay: the
creator serves `python3 -m http.server`, the joiner forwards a local port, and curl fetches a file
through the multiplexed tunnel (100 MiB, direct and relay-only) from a typed code; derived
nameplates that skip a crowded one, all five busy, two creators, an allocated code, and a code met
again after a side waiting on it was stopped."""

import os
import shutil
import signal
import tempfile

from zorvtest import ensure_private_netns, free_ports, write_random, same_file
from magicpeers import Servers, Web, curl, derived_nameplates, run_checked

BIG = 100 * 1024 * 1024


def tunnel(s, web, work, code, name, creator_env=None, size=64 * 1024 + 5, creator=None, join_code=None):
    """A creator (or the one given, already serving) and a joiner meet on code (the joiner typing
    join_code when given); curl fetches a file of size bytes through the tunnel; the joiner's stop
    then ends both. Their standard errors."""
    src = os.path.join(work, name + ".src")
    dst = os.path.join(work, name + ".dst")
    write_random(src, size, seed=len(name))
    env = dict(os.environ, **(creator_env or {}))
    c = creator or s.tool(["tunnel-create", s.url, s.relay, code, web.target], name=name + "-creator", env=env)
    try:
        assert c.wait_for("code: "), c.stderr()
        listen = "127.0.0.1:%d" % free_ports(1)[0]
        j = s.tool(["tunnel-join", s.url, s.relay, join_code or code, listen], name=name + "-joiner")
        try:
            assert j.wait_for("open"), j.stderr()
            curl(listen, name + ".src", dst)
            assert same_file(src, dst), name + ": the fetched file differs"
            j.signal(signal.SIGTERM)
            run_checked(j, name + " joiner")
            # The joiner's end closes the transit connection, which ends the creator's Serve.
            run_checked(c, name + " creator")
            return c.stderr(), j.stderr()
        finally:
            j.close()
    finally:
        c.close()
        for f in (src, dst):
            if os.path.exists(f):
                os.unlink(f)


class Occupied:
    """Nameplates held by two other sides each, so a third claim is refused as crowded."""

    def __init__(self, s, nameplates):
        self.procs = []
        for n in nameplates:
            p = s.tool(["occupy", s.url, "zorv.app/tunnel/v1", n], name="occupy-" + n)
            self.procs.append(p)
        for p, n in zip(self.procs, nameplates):
            assert p.wait_for("occupied " + n), p.stderr()

    def close(self):
        for p in self.procs:
            p.close()


def main():
    ensure_private_netns()
    work = tempfile.mkdtemp(prefix="zorv-magic-tunnel-")
    try:
        with Servers() as s:
            web = Web(work)
            try:
                _, joiner = tunnel(s, web, work, "purple-sausages", "direct", size=BIG)
                assert "tunnel: PAKE exchange complete (code confirmed)" in joiner, joiner
                assert "tunnel: transit connection established via direct-tcp from 127.0.0.1:" in joiner, joiner

                _, joiner = tunnel(s, web, work, "quiet-harbour", "relay", creator_env={"MAGIC_NO_LISTEN": "1"}, size=BIG)
                assert "tunnel: transit connection established via relay from " + s.relay in joiner, joiner

                # A code typed loosely (space around it, spaces for dashes, capitals in a secret of
                # one's own) meets the same nameplate and key as the code itself.
                tunnel(s, web, work, "Quiet-Lantern", "typed", join_code=" quiet  LANTERN ")
                tunnel(s, web, work, "2719-acme-aggregate", "typed-numbered", join_code="2719 acme-aggregate\t")

                # A side stopped while it waits for its peer releases its nameplate on the way out,
                # so the same code meets at once on the next try (not "crowded").
                for role, command, nameplate, last in (("creator", "tunnel-create", "4242", web.target),
                                                       ("joiner", "tunnel-join", "4243", "127.0.0.1:1")):
                    code = nameplate + "-acme-aggregate"
                    p = s.tool([command, s.url, s.relay, code, last], name="cancelled-" + role)
                    try:
                        assert s.wait_claims(nameplate, 1), p.stderr()
                        p.signal(signal.SIGTERM)
                        p.wait()
                        assert s.claims(nameplate) == 0, role + " left its nameplate claimed:\n" + p.stderr()
                    finally:
                        p.close()
                    tunnel(s, web, work, code, "after-cancel-" + role)

                # Different codes on one nameplate: neither side can open the other's version
                # phase, and both say that the code was most likely typed wrong; neither takes the
                # completed key exchange for a confirmed code.
                c = s.tool(["tunnel-create", s.url, s.relay, "2718281-acme-aggregate", web.target], name="wrong-creator")
                try:
                    assert c.wait_for("code: ")
                    j = s.tool(["tunnel-join", s.url, s.relay, "2718281-acme-adviser", "127.0.0.1:1"], name="wrong-joiner")
                    wrong = "the code does not match the other side's (most likely it was typed wrong); check the code"
                    for p, prefix in ((j, "wormhole join tunnel: "), (c, "wormhole connect: ")):
                        assert p.wait() == 1
                        assert prefix + wrong in p.stderr(), p.stderr()
                        assert "code confirmed" not in p.stderr(), p.stderr()
                    j.close()
                finally:
                    c.close()

                # The first derived nameplate is crowded: both sides move on to the second.
                code = "crowded-first"
                busy = Occupied(s, derived_nameplates(code)[:1])
                try:
                    tunnel(s, web, work, code, "fallback")
                finally:
                    busy.close()

                # All five crowded: the joiner gives up, the creator allocates a fresh nameplate.
                code = "all-busy"
                busy = Occupied(s, derived_nameplates(code))
                try:
                    j = s.tool(["tunnel-join", s.url, s.relay, code, "127.0.0.1:1"], name="busy-joiner")
                    assert j.wait() == 1
                    assert "claim nameplate: all 5 deterministic nameplates busy, try a different secret" in j.stderr(), j.stderr()
                    j.close()
                    c = s.tool(["tunnel-create", s.url, s.relay, code, web.target], name="busy-creator")
                    assert c.wait_for("tunnel: all deterministic nameplates busy, allocated fallback nameplate "), c.stderr()
                    c.close()
                finally:
                    busy.close()

                # Two creators on one code: one gives up, the other retries on the same nameplate and
                # then meets a joiner there.
                # Six digits: no derived nameplate held by an earlier step can be this one.
                code = "314159-acme-aggregate"
                a = s.tool(["tunnel-create", s.url, s.relay, code, web.target], name="creator-a")
                b = s.tool(["tunnel-create", s.url, s.relay, code, web.target], name="creator-b")
                try:
                    assert a.wait_for("tunnel: PAKE exchange complete") and b.wait_for("tunnel: PAKE exchange complete"), a.stderr() + b.stderr()
                    rcs = {}
                    while not rcs:
                        for p in (a, b):
                            if p.wait_for("tunnel: both sides are creators, giving up", timeout=0.1):
                                rcs[p] = True
                    gave_up = next(iter(rcs))
                    stays = b if gave_up is a else a
                    assert gave_up.wait() == 1
                    assert stays.wait_for("tunnel: both creators, peer will back off, retrying"), stays.stderr()
                    assert stays.wait_for("tunnel: role conflict, retrying (1/3)..."), stays.stderr()
                    tunnel(s, web, work, code, "retry", creator=stays)
                finally:
                    a.close()
                    b.close()

                # No code: the creator allocates a nameplate and publishes it with two words.
                c = s.tool(["tunnel-create", s.url, s.relay, "", web.target], name="alloc-creator")
                line = c.wait_stdout_line("code: ")
                code = line[len("code: "):]
                parts = code.split("-")
                assert len(parts) == 3 and parts[0].isdigit(), code
                tunnel(s, web, work, code, "alloc", creator=c)
            finally:
                web.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
