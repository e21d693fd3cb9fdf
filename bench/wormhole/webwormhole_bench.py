"""256 MiB through the WebWormhole tunnel against the same bytes through a plain webrtcbin data
channel, both between two processes in two network namespaces joined by a veth link, in one run.
Needs root. Usage: python3 bench/wormhole/webwormhole_bench.py BUILD_DIR [MIB]
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import netns  # noqa: E402

build = sys.argv[1]
size = int(sys.argv[2] if len(sys.argv) > 2 else 256) << 20
bench = os.path.join(build, "bench", "wormhole", "webwormhole_bench")
server = os.path.join(ROOT, "tests", "wormhole", "webwormhole", "signal_server.py")


def rate(p):
    out, err = p.communicate(timeout=600)
    for line in out.splitlines():
        if line.startswith("MiB/s "):
            return float(line.split()[1])
    sys.exit(f"no result: {err}")


with netns.two_hosts() as (a, b):
    srv = a.popen(["python3", "-u", server, a.ipv4, "0"], stdout=subprocess.PIPE, text=True)
    url = f"http://{a.ipv4}:{srv.stdout.readline().split()[1]}/"
    s = a.popen([bench, "plain-send", url, str(size)], stdout=subprocess.PIPE, text=True)
    slot = s.stdout.readline().split()[1]
    plain = rate(b.popen([bench, "plain-recv", url, slot, str(size)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True))
    s.wait(timeout=60)
    s = a.popen([bench, "tunnel-send", url, str(size)], stdout=subprocess.PIPE, text=True)
    code = s.stdout.readline().split()[1]
    tunnel = rate(b.popen([bench, "tunnel-recv", url, code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True))
    s.wait(timeout=60)
    print(f"plain webrtcbin data channel: {plain:8.2f} MiB/s")
    print(f"WebWormhole tunnel:           {tunnel:8.2f} MiB/s")
    print(f"ratio:                        {tunnel / plain:8.2f}")
