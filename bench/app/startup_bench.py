"""Time from exec to the first painted window, zorv's against a minimal Qt window, under Xvfb, in a
private network namespace. zorv runs from a fresh storage root: the first start unpacks the fonts
into the font cache ("cold"), the later ones find them there ("warm", the median is the figure);
an English and a Japanese interface (which needs the CJK font before its first paint) each.
  python3 bench/app/startup_bench.py [build/release] [runs]"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
if os.geteuid() == 0 and not os.environ.get("ZORV_BENCH_NETNS"):
    # Nothing zorv starts may reach a real network.
    os.environ["ZORV_BENCH_NETNS"] = "1"
    sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                              sys.executable] + sys.argv))
if not os.environ.get("DISPLAY"):
    sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24", sys.executable] + sys.argv))
helper = os.path.join(build, "app", "x11_window")


def measure(cmd, title, env, until=lambda: True):
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([helper, "wait", title, "120"], check=True, stdout=subprocess.DEVNULL)
    took = time.monotonic() - start
    deadline = time.monotonic() + 120
    while not until() and time.monotonic() < deadline:
        time.sleep(0.1)
    p.kill()
    p.wait()
    return took


def zorv_starts(base, lang):
    """The cold start, then the median of the warm ones, from a storage root of their own."""
    home = os.path.join(base, lang)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=base,
               XDG_CONFIG_HOME=os.path.join(home, "config"), ZORV_CONFIG_DIR=os.path.join(home, "zorvconfig"),
               LANG=lang + ".UTF-8", LC_ALL=lang + ".UTF-8")
    env.pop("QT_QPA_PLATFORM", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    zorv = os.path.join(build, "zorv")
    fonts = os.path.join(home, "data", "zorv", "fonts")
    # The cold start may leave the CJK font to a worker after its first paint: let it finish.
    cjk_cached = lambda: os.path.isdir(fonts) and any(n.endswith("-NotoSansCJK-Regular.ttf") for n in os.listdir(fonts))
    cold = measure([zorv], "vantrel", env, cjk_cached)
    warm = sorted(measure([zorv], "vantrel", env) for _ in range(runs))
    return cold, warm[runs // 2]


base = tempfile.mkdtemp(prefix="zorv-bench-")
try:
    env = dict(os.environ, HOME=base, XDG_RUNTIME_DIR=base)
    env.pop("QT_QPA_PLATFORM", None)
    ref = sorted(measure([os.path.join(build, "app", "minimal_window")], "minimal", env) for _ in range(runs))
    r = ref[runs // 2]
    print(f"minimal Qt window: {r * 1000:.0f} ms (median of {runs})")
    for lang in ("en_US", "ja_JP"):
        cold, warm = zorv_starts(base, lang)
        print(f"zorv window, {lang}: {warm * 1000:.0f} ms warm (median of {runs}), ratio {warm / r:.2f}; "
              f"first start {cold * 1000:.0f} ms")
finally:
    shutil.rmtree(base, True)
