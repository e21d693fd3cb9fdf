#!/usr/bin/env python3
"""The call relay under load: N concurrent calls of scripted host and guest clients, each side
sending a slice of 50 KiB every 100 ms for a while. Reports the relay's added latency per slice
(send to receipt on loopback, median and 99th percentile) and the server's memory.

  python3 bench/web/call_bench.py --tool build/release/webdav_tool [--calls 20] [--seconds 30]
"""

import argparse
import asyncio
import json
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "web"))
import zorvtest  # noqa: E402
import webtest  # noqa: E402
import calltest  # noqa: E402

SLICE = 50 * 1024
EVERY = 0.1


async def side(srv, room, peer, seconds, lat, start):
    ws = await calltest.connect(srv, room, peer)
    pad = os.urandom(SLICE - 8)
    got = 0

    async def reader():
        nonlocal got
        async for m in ws:
            if isinstance(m, bytes) and len(m) == SLICE:
                sent = struct.unpack("<q", m[:8])[0]
                if sent >= 0:
                    lat.append((time.perf_counter_ns() - sent) / 1e6)
                    got += 1

    await start.wait()
    task = asyncio.ensure_future(reader())
    t0 = time.perf_counter()
    n = 0
    while time.perf_counter() - t0 < seconds:
        await ws.send(struct.pack("<q", time.perf_counter_ns()) + pad)
        n += 1
        await asyncio.sleep(max(0, t0 + n * EVERY - time.perf_counter()))
    await asyncio.sleep(1)
    await ws.close()
    await task
    return n, got


async def run(srv, calls, seconds):
    lat = []
    start = asyncio.Event()
    tasks = []
    for i in range(calls):
        room = "bench%d" % i
        assert calltest.create(srv, room)[0] == 200
        for peer in ("host", "guest"):
            tasks.append(asyncio.ensure_future(side(srv, room, peer, seconds, lat, start)))
    await asyncio.sleep(1)  # everyone connected before the clock starts
    base = webtest.proc_status(srv.proc.p.pid, "VmRSS")
    start.set()
    results = await asyncio.gather(*tasks)
    sent = sum(r[0] for r in results)
    got = sum(r[1] for r in results)
    return lat, sent, got, base


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.environ.get("ZORV_WEBDAV_TOOL", "build/release/webdav_tool"))
    ap.add_argument("--calls", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=30)
    a = ap.parse_args()
    webtest.TOOL = os.path.abspath(a.tool)
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-call-bench-")
    try:
        root = os.path.join(base, "root")
        os.makedirs(root)
        srv = calltest.Server(root)
        try:
            lat, sent, got, rss0 = asyncio.run(run(srv, a.calls, a.seconds))
            peak = webtest.proc_status(srv.proc.p.pid, "VmHWM")
        finally:
            srv.stop()
        lat.sort()
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] if lat else float("nan")
        print("calls %d, %.0f s, slices sent %d, relayed %d (%.1f MiB/s through the relay)" %
              (a.calls, a.seconds, sent, got, got * SLICE / a.seconds / 2**20))
        print("added latency per slice: median %.2f ms, p99 %.2f ms" % (statistics.median(lat) if lat else float("nan"), p99))
        kept = min(300 * SLICE, 8 << 20)  # per peer: 300 slices, within 8 MiB
        print("server memory: %.1f MiB before, peak %.1f MiB (slices kept: %.1f MiB x %d peers = %.0f MiB)" %
              (rss0 / 1024, peak / 1024, kept / 2**20, 2 * a.calls, kept * 2 * a.calls / 2**20))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
