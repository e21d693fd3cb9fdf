"""Tunnel set-up between two instances of our client over Debian's mailbox server and transit
relay: a typed code, direct and relay-only transit, derived nameplates that skip a crowded one,
all five busy, two creators, and an allocated code."""

import os
import shutil
import tempfile

from zorvtest import ensure_private_netns, write_random, same_file
from magicpeers import Servers, derived_nameplates, run_checked


def tunnel(s, work, code, name, creator_env=None, size=8 * 1024 * 1024 + 5):
    src = os.path.join(work, name + ".src")
    dst = os.path.join(work, name + ".dst")
    write_random(src, size, seed=len(name))
    env = dict(os.environ, **(creator_env or {}))
    c = s.tool(["tunnel-create", s.url, s.relay, code, src], name=name + "-creator", env=env)
    try:
        assert c.wait_for("code: "), c.stderr()
        j = s.tool(["tunnel-join", s.url, s.relay, code, dst], name=name + "-joiner")
        try:
            run_checked(j, name + " joiner")
            run_checked(c, name + " creator")
            assert same_file(src, dst)
            return c.stderr(), j.stderr()
        finally:
            j.close()
    finally:
        c.close()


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
            _, joiner = tunnel(s, work, "purple-sausages", "direct")
            assert "tunnel: PAKE exchange complete (code confirmed)" in joiner, joiner
            assert "tunnel: transit connection established via direct-tcp from 127.0.0.1:" in joiner, joiner

            _, joiner = tunnel(s, work, "quiet-harbour", "relay", creator_env={"MAGIC_NO_LISTEN": "1"})
            assert "tunnel: transit connection established via relay from " + s.relay in joiner, joiner

            # Different codes on one nameplate: the joiner cannot open the creator's version phase.
            c = s.tool(["tunnel-create", s.url, s.relay, "2718281-acme-aggregate", os.path.join(work, "direct.src")],
                       name="wrong-creator")
            try:
                assert c.wait_for("code: ")
                j = s.tool(["tunnel-join", s.url, s.relay, "2718281-acme-adviser", os.path.join(work, "none")],
                           name="wrong-joiner")
                assert j.wait() == 1
                assert "wormhole join tunnel: decrypt message failed" in j.stderr(), j.stderr()
                j.close()
            finally:
                c.close()

            # The first derived nameplate is crowded: both sides move on to the second.
            code = "crowded-first"
            busy = Occupied(s, derived_nameplates(code)[:1])
            try:
                tunnel(s, work, code, "fallback", size=1024)
            finally:
                busy.close()

            # All five crowded: the joiner gives up, the creator allocates a fresh nameplate.
            code = "all-busy"
            busy = Occupied(s, derived_nameplates(code))
            try:
                j = s.tool(["tunnel-join", s.url, s.relay, code, os.path.join(work, "none")], name="busy-joiner")
                assert j.wait() == 1
                assert "claim nameplate: all 5 deterministic nameplates busy, try a different secret" in j.stderr(), j.stderr()
                j.close()
                c = s.tool(["tunnel-create", s.url, s.relay, code, os.path.join(work, "direct.src")], name="busy-creator")
                assert c.wait_for("tunnel: all deterministic nameplates busy, allocated fallback nameplate "), c.stderr()
                c.close()
            finally:
                busy.close()

            # Two creators on one code: one gives up, the other retries on the same nameplate and
            # then meets a joiner there.
            # Six digits: no derived nameplate held by an earlier step can be this one.
            code = "314159-acme-aggregate"
            src = os.path.join(work, "direct.src")
            a = s.tool(["tunnel-create", s.url, s.relay, code, src], name="creator-a")
            b = s.tool(["tunnel-create", s.url, s.relay, code, src], name="creator-b")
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
                j = s.tool(["tunnel-join", s.url, s.relay, code, os.path.join(work, "retry.dst")], name="retry-joiner")
                try:
                    run_checked(j, "joiner after retry")
                    run_checked(stays, "retrying creator")
                    assert same_file(src, os.path.join(work, "retry.dst"))
                finally:
                    j.close()
            finally:
                a.close()
                b.close()

            # No code: the creator allocates a nameplate and publishes it with two words.
            c = s.tool(["tunnel-create", s.url, s.relay, "", src], name="alloc-creator")
            try:
                assert c.wait_for("code: ")
                line = [l for l in c.stdout().splitlines() if l.startswith("code: ")][0]
                code = line[len("code: "):]
                parts = code.split("-")
                assert len(parts) == 3 and parts[0].isdigit(), code
                j = s.tool(["tunnel-join", s.url, s.relay, code, os.path.join(work, "alloc.dst")], name="alloc-joiner")
                try:
                    run_checked(j, "joiner of allocated code")
                    run_checked(c, "allocating creator")
                finally:
                    j.close()
            finally:
                c.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
