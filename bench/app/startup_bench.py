"""Time from exec to the first painted window, zorv's against a minimal Qt window, under Xvfb.
  python3 bench/app/startup_bench.py [build/release] [runs]"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
if not os.environ.get("DISPLAY"):
    sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24", sys.executable] + sys.argv))
helper = os.path.join(build, "app", "x11_window")


def measure(cmd, title, env):
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([helper, "wait", title, "120"], check=True, stdout=subprocess.DEVNULL)
    took = time.monotonic() - start
    p.kill()
    p.wait()
    return took


base = tempfile.mkdtemp(prefix="zorv-bench-")
try:
    env = dict(os.environ, HOME=base, XDG_DATA_HOME=os.path.join(base, "data"), XDG_RUNTIME_DIR=base)
    env.pop("QT_QPA_PLATFORM", None)
    zorv = sorted(measure([os.path.join(build, "zorv")], "vantrel", env) for _ in range(runs))
    ref = sorted(measure([os.path.join(build, "app", "minimal_window")], "minimal", env) for _ in range(runs))
    z, r = zorv[runs // 2], ref[runs // 2]
    print(f"zorv window: {z * 1000:.0f} ms (median of {runs}), minimal Qt window: {r * 1000:.0f} ms, ratio {z / r:.2f}")
finally:
    shutil.rmtree(base, True)
