#!/usr/bin/env python3
"""The web chat under load: 200 chat WebSocket clients connected at once, every message delivered
to all of them. Reports, for a steady rate and for a burst, the messages per second the server
fans out and the delivery latency (send to receipt at each client, median and 99th percentile),
and the server's memory and thread count. Clients are python3-websockets in a few processes,
all on loopback inside a private network namespace.

  python3 bench/web/chat_bench.py --tool build/release/webdav_tool [--clients 200]
"""

import argparse
import asyncio
import json
import multiprocessing as mp
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "web"))
import zorvtest  # noqa: E402
import webtest  # noqa: E402

PROCS = 4


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


async def clients_main(addr, n, sender, ctl, out):
    """n clients in this process; the first one sends when `sender`. Phases come from ctl."""
    import websockets

    conns = [await websockets.connect("ws://%s/api/chat/ws" % addr, max_size=None, ping_interval=None,
                                      open_timeout=120, close_timeout=10) for _ in range(n)]
    loop = asyncio.get_running_loop()
    results = []
    for ws in conns:
        # The history of earlier phases arrives as one array first; it is not measured.
        try:
            first = await asyncio.wait_for(ws.recv(), 0.2)
            assert first.startswith("["), first
        except asyncio.TimeoutError:
            pass
    out.put(("connected", n))
    while True:
        cmd = await loop.run_in_executor(None, ctl.get)
        if cmd[0] == "stop":
            break
        _, phase, total, rate = cmd
        lat = []

        async def receive(ws):
            got, last = 0, 0
            while got < total:
                m = json.loads(await asyncio.wait_for(ws.recv(), 120))
                if not isinstance(m, dict) or "text" not in m:
                    continue
                tag, _seq, sent = m["text"].split()
                if tag != phase:
                    continue
                last = time.perf_counter_ns()
                lat.append((last - int(sent)) / 1e6)
                got += 1
            return last

        async def send():
            t0 = time.perf_counter()
            for i in range(total):
                await conns[0].send(json.dumps({"text": "%s %d %d" % (phase, i, time.perf_counter_ns()),
                                                "sender": "bench"}))
                if rate:
                    await asyncio.sleep(max(0, t0 + (i + 1) / rate - time.perf_counter()))

        tasks = [asyncio.ensure_future(receive(ws)) for ws in conns]
        out.put(("ready", n))
        await loop.run_in_executor(None, ctl.get)  # go
        if sender:
            await send()
        ends = await asyncio.gather(*tasks)
        out.put(("done", lat, max(ends)))
    for ws in conns:
        await ws.close()


def clients_proc(addr, n, sender, ctl, out):
    asyncio.run(clients_main(addr, n, sender, ctl, out))


def run_phase(ctls, out, phase, total, rate):
    """Each message of the phase is sent once, by the first process's first client."""
    for q in ctls:
        q.put(("phase", phase, total, rate))
    for _ in ctls:
        assert out.get(timeout=300)[0] == "ready"
    t0 = time.perf_counter_ns()
    for q in ctls:
        q.put(("go",))
    lat, last = [], 0
    for _ in ctls:
        kind, l, end = out.get(timeout=600)
        assert kind == "done"
        lat += l
        last = max(last, end)
    return lat, (last - t0) / 1e9


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.environ.get("ZORV_WEBDAV_TOOL", "build/release/webdav_tool"))
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--rate", type=float, default=20, help="messages per second of the steady phase")
    ap.add_argument("--steady", type=int, default=200, help="messages of the steady phase")
    ap.add_argument("--burst", type=int, default=500, help="messages of the burst phase")
    a = ap.parse_args()
    webtest.TOOL = os.path.abspath(a.tool)
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-chat-bench-")
    try:
        root = os.path.join(base, "root")
        os.makedirs(root)
        srv = webtest.Server(root)
        pid = srv.proc.p.pid
        procs, ctls = [], []
        out = mp.Queue()
        try:
            rss0, threads0 = webtest.proc_status(pid, "VmRSS"), webtest.proc_status(pid, "Threads")
            per = [a.clients // PROCS + (1 if i < a.clients % PROCS else 0) for i in range(PROCS)]
            for i, n in enumerate(per):
                q = mp.Queue()
                p = mp.Process(target=clients_proc, args=(srv.addr, n, i == 0, q, out))
                p.start()
                procs.append(p)
                ctls.append(q)
            connected = sum(out.get(timeout=300)[1] for _ in procs)
            assert connected == a.clients
            rss1, threads1 = webtest.proc_status(pid, "VmRSS"), webtest.proc_status(pid, "Threads")
            steady, steady_s = run_phase(ctls, out, "steady", a.steady, a.rate)
            burst, burst_s = run_phase(ctls, out, "burst", a.burst, 0)
            threads2 = webtest.proc_status(pid, "Threads")
            for q in ctls:
                q.put(("stop",))
            for p in procs:
                p.join(timeout=120)
            peak = webtest.proc_status(pid, "VmHWM")
        finally:
            for p in procs:
                if p.is_alive():
                    p.kill()
            srv.stop()
        print("%d chat clients connected at once, each message delivered to all" % a.clients)
        for label, lat, secs, total in (("steady %.0f msg/s" % a.rate, steady, steady_s, a.steady),
                                        ("burst", burst, burst_s, a.burst)):
            print("%-16s %5d messages in %6.2f s: %8.1f messages/s, %9.0f deliveries/s; "
                  "latency median %7.2f ms, p99 %7.2f ms" %
                  (label, total, secs, total / secs, len(lat) / secs, statistics.median(lat), pct(lat, 0.99)))
        print("server memory: %.1f MiB idle, %.1f MiB with %d clients, peak %.1f MiB" %
              (rss0 / 1024, rss1 / 1024, a.clients, peak / 1024))
        print("server threads: %d idle, %d with %d clients, %d after the messages" %
              (threads0, threads1, a.clients, threads2))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
