"""Throughput of a whole Magic Wormhole tunnel relayed by Debian's transit relay (curl fetches the
payload from `python3 -m http.server` through the stream multiplexer over the transit record pipe),
against the same bytes through Debian's `wormhole send` / `wormhole receive` over the same relay,
in one run.
Everything runs on loopback in a private network namespace.

    python3 bench/wormhole/magic_bench.py [MiB]     (ZORV_MAGIC_TOOL names the harness)
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "e2e"), os.path.join(HERE, "..", "..", "tests", "wormhole", "magic")]

from zorvtest import Proc, ensure_private_netns, free_ports, wait_for_port, write_random, same_file  # noqa: E402
from magicpeers import Servers, run_checked  # noqa: E402


def timed(start_procs):
    t0 = time.monotonic()
    procs = start_procs()
    try:
        for name, p in procs:
            run_checked(p, name)
        return time.monotonic() - t0
    finally:
        for _, p in procs:
            p.close()


def main():
    ensure_private_netns()
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    work = tempfile.mkdtemp(prefix="zorv-magic-bench-")
    try:
        src = os.path.join(work, "payload.bin")
        write_random(src, mib << 20, seed=9)
        with Servers() as s:
            ours_out = os.path.join(work, "ours.bin")
            env = dict(os.environ, MAGIC_NO_LISTEN="1")

            http_port, listen_port = free_ports(2)
            web = Proc(["python3", "-m", "http.server", str(http_port), "--bind", "127.0.0.1", "--directory", work],
                       cwd=work, name="http")
            wait_for_port(http_port, proc=web.p)
            listen = "127.0.0.1:%d" % listen_port

            def ours():
                c = s.tool(["tunnel-create", s.url, s.relay, "bench-tunnel-code", "127.0.0.1:%d" % http_port],
                           name="creator", env=env)
                c.wait_for("code: ")
                j = s.tool(["tunnel-join", s.url, s.relay, "bench-tunnel-code", listen], name="joiner")
                j.wait_for("open")
                subprocess.run(["curl", "-sS", "--noproxy", "*", "--retry", "20", "--retry-connrefused",
                                "--retry-delay", "1", "-o", ours_out, "http://%s/payload.bin" % listen], check=True)
                j.signal(signal.SIGTERM)
                return [("joiner", j), ("creator", c)]

            try:
                t_ours = timed(ours)
            finally:
                web.close()
            assert same_file(src, ours_out)

            theirs_dir = os.path.join(work, "theirs")
            os.mkdir(theirs_dir)

            def theirs():
                snd = s.wormhole(["send", "--no-listen", "--code", "4-acme-aggregate", src], name="wsend")
                rcv = s.wormhole(["receive", "--accept-file", "--output-file", os.path.join(theirs_dir, "payload.bin"),
                                  "4-acme-aggregate"], name="wrecv")
                return [("wormhole receive", rcv), ("wormhole send", snd)]

            t_theirs = timed(theirs)
            assert same_file(src, os.path.join(theirs_dir, "payload.bin"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("payload: %d MiB through the local transit relay (set-up included)" % mib)
    print("zorv tunnel (curl through the multiplexer): %.2f s  %.1f MiB/s" % (t_ours, mib / t_ours))
    print("Debian wormhole send/receive: %.2f s  %.1f MiB/s" % (t_theirs, mib / t_theirs))
    print("ratio (zorv / python client): %.2fx" % (t_theirs / t_ours))


if __name__ == "__main__":
    main()
