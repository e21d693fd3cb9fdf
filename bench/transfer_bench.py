#!/usr/bin/env python3
"""Throughput and peak memory of one transfer: a random file from a sender through a relay to a
receiver on loopback, against the same bytes through a plain socat relay chain in the same run and,
when installed, through Magic Wormhole with a mailbox server and transit relay on loopback.

usage: transfer_bench.py [--size-mib N] [--tool PATH]   (runs itself in a private network namespace)
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import test_transfer as t  # noqa: E402


def timed(cmds):
    start = time.monotonic()
    procs = []
    for args, cwd in cmds:
        err = tempfile.TemporaryFile()
        procs.append((subprocess.Popen(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=err), err))
        time.sleep(0.05)
    errs = []
    for p, err in procs:
        p.wait()
        err.seek(0)
        errs.append(err.read().decode(errors="replace"))
        if p.returncode != 0:
            raise SystemExit("failed: %s\n%s" % (p.args, errs[-1]))
    return time.monotonic() - start, errs


def peak(err):
    m = re.findall(r"VmHWM:\s+(\d+) kB", err)
    return int(m[-1]) // 1024 if m else -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--tool", default=os.environ.get("ZORV_TRANSFER_TOOL", ""))
    args = ap.parse_args()
    if not args.tool:
        raise SystemExit("give --tool or ZORV_TRANSFER_TOOL (the transfer_tool binary)")
    os.environ["ZORV_TRANSFER_TOOL"] = t.TOOL = os.path.abspath(args.tool)
    t.ensure_private_netns()
    work = tempfile.mkdtemp(prefix="zorv-bench-")
    try:
        src, dst, dst2 = (os.path.join(work, d) for d in ("src", "dst", "dst2"))
        for d in (src, dst, dst2):
            os.makedirs(d)
        size = args.size_mib << 20
        t.write_random(os.path.join(src, "big.bin"), size, seed=7)
        relay = t.Relay([9009, 9010, 9011, 9012, 9013])
        code = "4567-bench-mark-run"
        common = ["--code", code, "--relay", relay.address, "--no-local"]
        secs, errs = timed([([t.TOOL, "send"] + common + ["big.bin"], src),
                            ([t.TOOL, "receive", "--yes"] + common, dst)])
        relay.close()
        # The same bytes through socat: sender -> relay (two listeners piped together) -> receiver.
        socat = shutil.which("socat")
        ref = None
        if socat:
            relay_p = subprocess.Popen([socat, "-b65536", "TCP-LISTEN:21001,reuseaddr", "TCP-LISTEN:21002,reuseaddr"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)  # no probe: socat would take the probe for the sender
            ref, _ = timed([([socat, "-u", "-b65536", "FILE:big.bin", "TCP:127.0.0.1:21001"], src),
                            ([socat, "-u", "-b65536", "TCP:127.0.0.1:21002,retry=100,interval=0.05",
                              "CREATE:" + os.path.join(dst2, "big.bin")], dst2)])
            relay_p.wait(30)
        # Magic Wormhole on loopback too, when its client and servers are installed.
        mw = None
        if shutil.which("wormhole") and shutil.which("twist3"):
            dst3 = os.path.join(work, "dst3")
            os.makedirs(dst3)
            servers = [subprocess.Popen(["twist3", "wormhole-mailbox", "--port=tcp:24000:interface=127.0.0.1"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                       subprocess.Popen(["twist3", "transitrelay", "--port=tcp:24001:interface=127.0.0.1"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
            try:
                t.wait_for_port(24000)
                t.wait_for_port(24001)
                wh = ["wormhole", "--relay-url", "ws://127.0.0.1:24000/v1", "--transit-helper", "tcp:127.0.0.1:24001"]
                mw, _ = timed([(wh + ["send", "--hide-progress", "--code", "7-bench-mark", "big.bin"], src),
                               (wh + ["receive", "--hide-progress", "--accept-file", "7-bench-mark"], dst3)])
            finally:
                for p in servers:
                    p.terminate()
                    p.wait(30)
        mib = size / (1 << 20)
        print("file: %d MiB" % mib)
        print("zorv  sender -> relay -> receiver: %.2f s, %.1f MiB/s" % (secs, mib / secs))
        if ref:
            print("socat sender -> relay -> receiver: %.2f s, %.1f MiB/s" % (ref, mib / ref))
            print("throughput ratio zorv/socat: %.3f" % (ref / secs))
        if mw:
            print("magic wormhole (loopback, direct transit): %.2f s, %.1f MiB/s" % (mw, mib / mw))
            print("throughput ratio zorv/magic-wormhole: %.3f" % (mw / secs))
        print("peak memory (VmHWM): sender %d MiB, receiver %d MiB" % (peak(errs[0]), peak(errs[1])))
        same = subprocess.call(["cmp", "-s", os.path.join(src, "big.bin"), os.path.join(dst, "big.bin")]) == 0
        print("received file identical: %s" % same)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
