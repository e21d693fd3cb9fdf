#!/usr/bin/env python3
"""Throughput of forwarding: a file fetched with curl from the receiving side's listener (client ->
receiving listener -> relay -> sending side's server), against the same bytes through the socat
relay chain of the transfer benchmark and straight from the sending side's server, in the same run.
Also the peak memory of a WebDAV upload of the same file. Target: forwarding at least half the
socat chain's throughput.

usage: forward_bench.py [--size-mib N]   (runs itself in a private network namespace; needs
ZORV_BIN, ZORV_FORWARD_TOOL and ZORV_DAV_CLIENT_TOOL, or the build tree's defaults)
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
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
BUILD = os.path.join(ROOT, "build", "release")
os.environ.setdefault("ZORV_BIN", os.path.join(BUILD, "zorv"))
os.environ.setdefault("ZORV_FORWARD_TOOL", os.path.join(BUILD, "web", "forward_tool"))
os.environ.setdefault("ZORV_DAV_CLIENT_TOOL", os.path.join(BUILD, "web", "dav_client_tool"))
import zorvtest  # noqa: E402
import test_forwarding as tf  # noqa: E402


def timed(cmds):
    start = time.monotonic()
    procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for c in cmds]
    errs = [p.communicate()[1].decode(errors="replace") for p in procs]
    secs = time.monotonic() - start
    for p, e in zip(procs, errs):
        if p.returncode != 0:
            raise SystemExit("%s failed: %s" % (p.args[0], e))
    return secs, errs


def curl_get(url):
    return timed([["curl", "-sS", "--fail", "-o", "/dev/null", url]])[0]


def socat_chain(path):
    socat = shutil.which("socat")
    if not socat:
        return None
    a, b = zorvtest.free_ports(2)
    relay = subprocess.Popen([socat, "-b65536", "TCP-LISTEN:%d,reuseaddr" % a, "TCP-LISTEN:%d,reuseaddr" % b],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)  # no probe: socat would take the probe for the sender
    secs, _ = timed([[socat, "-u", "-b65536", "FILE:" + path, "TCP:127.0.0.1:%d" % a],
                     [socat, "-u", "-b65536", "TCP:127.0.0.1:%d,retry=100,interval=0.05" % b, "OPEN:/dev/null"]])
    relay.wait(30)
    return secs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    args = ap.parse_args()
    zorvtest.ensure_private_netns()
    mib = args.size_mib
    work = tempfile.mkdtemp(prefix="zorv-fwbench-")
    try:
        s = tf.Session(os.path.join(work, "session"), "7788-forward-bench-code")
        try:
            big = os.path.join(s.send_root, "big.bin")
            zorvtest.write_random(big, mib << 20, seed=9)
            fwd = curl_get(s.url + "/big.bin")
            direct = curl_get("http://127.0.0.1:%d/big.bin" % s.send_port)
            ref = socat_chain(big)
            upload = os.path.join(work, "up.bin")
            os.link(big, upload)
            up, errs = timed([[os.environ["ZORV_DAV_CLIENT_TOOL"], "upload", upload, s.url + "/"]])
            hwm = re.search(r"VmHWM:\s*(\d+) kB", errs[0])
        finally:
            s.close()
        print("file: %d MiB" % mib)
        print("curl through forwarding (listener -> relay -> server): %.2f s, %.1f MiB/s" % (fwd, mib / fwd))
        print("curl straight from the sending side's server:          %.2f s, %.1f MiB/s" % (direct, mib / direct))
        if ref:
            print("socat relay chain:                                      %.2f s, %.1f MiB/s" % (ref, mib / ref))
            print("throughput ratio forwarding/socat: %.3f (target >= 0.5)" % (ref / fwd))
        print("throughput ratio forwarding/direct: %.3f" % (direct / fwd))
        print("WebDAV upload through forwarding: %.2f s, %.1f MiB/s, peak memory %s MiB" %
              (up, mib / up, int(hwm.group(1)) // 1024 if hwm else "?"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
