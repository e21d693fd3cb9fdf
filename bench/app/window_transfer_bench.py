"""What the windows add to a transfer: a 1 GiB file and a folder of 20,000 files of 4 KiB sent from
one `zorv` window to another through a `zorv relay` on 127.0.0.1, against the same sent by the
command line through the same relay in the same run; prints the median times of a few rounds (the
window and the command line take turns, so that a busy spell of the machine hits both) and the
window/CLI ratio of the medians (the aim is at most 1.10). Both sides log at the same level ("info",
the command line's own). The windows have their queue and fonts ready before the press. Both sides
time from the press of Send (the start of `zorv send`) to the end of both sides, with the receiver
started once the sender has hashed. Runs under Xvfb in a private network namespace of its own.
  python3 bench/app/window_transfer_bench.py [build/release] [workdir]
ZORV_BENCH_FILES sets the folder's file count (20000), ZORV_BENCH_CASES picks "file", "folder" or
both (the default), ZORV_BENCH_ROUNDS the rounds per case (5), ZORV_BENCH_LEVEL the log level of
both sides ("debug" is the window's default: the command line then runs with --debug);
ZORV_BENCH_PHASES=1 also prints when each side showed its code and ended."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release"))
work = sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir()
os.environ.setdefault("ZORV_BIN", os.path.join(build, "zorv"))
sys.path[:0] = [os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests", "app")]

from zorvtest import ensure_private_netns  # noqa: E402
from zorv_windows import ZORV, Relay, Window, wait_until  # noqa: E402

LIMIT = 900  # seconds for one transfer: a guard, not a measurement
CODE = "9051-bench-window-pair"


FILES = int(os.environ.get("ZORV_BENCH_FILES", "20000"))
CASES = os.environ.get("ZORV_BENCH_CASES", "file,folder").split(",")
ROUNDS = int(os.environ.get("ZORV_BENCH_ROUNDS", "5"))
LEVEL = os.environ.get("ZORV_BENCH_LEVEL", "info")


def phase(side, what, start):
    if os.environ.get("ZORV_BENCH_PHASES"):
        print("  %-8s %-16s %8.2f s" % (side, what, time.monotonic() - start), flush=True)


def make_sources(src):
    big = os.path.join(src, "big.bin")
    if "file" in CASES:
        with open(big, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(1024):
                f.write(block[i:] + block[:i])
    folder = os.path.join(src, "small")
    for i in range(FILES if "folder" in CASES else 0):
        sub = os.path.join(folder, "d%02d" % (i // 1000))
        if i % 1000 == 0:
            os.makedirs(sub)
        with open(os.path.join(sub, "f%05d.bin" % i), "wb") as f:
            f.write(os.urandom(4096))
    return big, folder


def received_bytes(root):
    total = 0
    for d, _, files in os.walk(root):
        for n in files:
            total += os.path.getsize(os.path.join(d, n))
    return total


def by_command_line(base, relay, path, want):
    dst = os.path.join(base, "cli-dst")
    os.makedirs(dst)
    out = open(os.path.join(base, "cli-send.out"), "w+b")
    env = dict(os.environ, HOME=base, XDG_CONFIG_HOME=os.path.join(base, "config"))
    env.pop("ZORV_RELAY", None)
    env.pop("LOGGER", None)
    level = ["--debug"] if LEVEL == "debug" else []
    os.sync()  # the last run's written data goes to disk before this one, not during it
    start = time.monotonic()
    sender = subprocess.Popen([ZORV, "--relay", relay.address, "--disable-clipboard", *level, "send", "--no-local", "--code",
                               CODE, path],
                              cwd=base, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def printed_code():
        out.seek(0)
        return b"Code is:" in out.read()

    wait_until(printed_code, "the command-line sender's code", LIMIT, 0.005)
    phase("cli", "code shown", start)
    receiver = subprocess.Popen([ZORV, "--relay", relay.address, "--disable-clipboard", *level, "--yes", "--overwrite"],
                                cwd=dst,
                                env=dict(env, ZORV_SECRET=CODE), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rc = (sender.wait(timeout=LIMIT), receiver.wait(timeout=LIMIT))
    took = time.monotonic() - start
    out.close()
    if rc != (0, 0) or received_bytes(dst) != want:
        raise SystemExit("command-line transfer failed: %r, %d of %d bytes" % (rc, received_bytes(dst), want))
    shutil.rmtree(dst)
    return took


def by_windows(base, relay, path, want):
    prefs = {"relay-address": relay.address, "relay6": "", "relay-ports": relay.ports_text,
             "disable-local": True, "debug-level": LEVEL, "remember": False}
    pair = os.path.join(base, "windows")
    env = {"LOGGER": None}  # the level comes from the preference, as for a user
    sender = Window(pair, "sender", dict(prefs, tab=0), [path], env)
    receiver = Window(pair, "receiver", dict(prefs, tab=1), (), env)
    try:
        wait_until(lambda: sender.ask("queued") == "1", "the queue", LIMIT)
        # A first start unpacks the fonts in the background and lays the window out again when
        # they are in: a cost of the first start only, kept out of the transfer.
        wait_until(lambda: sender.ask("fonts") == "1" and receiver.ask("fonts") == "1", "the fonts", LIMIT)
        sender.do("set", "sendCode", CODE)
        receiver.do("set", "recvCode", CODE)
        # The queue's copy (and the last run's data) reach the disk before the press, not during
        # the transfer.
        os.sync()
        start = time.monotonic()
        sender.do("click", "sendButton")
        wait_until(lambda: sender.text("sendStatus") == "Have them press the Download now", "the hashes", LIMIT, 0.005)
        phase("window", "code shown", start)
        receiver.do("click", "downloadButton")
        wait_until(lambda: receiver.text("recvStatus").startswith("Received: "), "the receiver's end", LIMIT, 0.005)
        phase("window", "receiver done", start)
        wait_until(lambda: sender.shown("sendButton") and sender.text("sendStatus").startswith("Sent file: "),
                   "the sender's end", LIMIT, 0.005)
        took = time.monotonic() - start
        got = received_bytes(os.path.join(receiver.root, "recv"))
        if got != want:
            raise SystemExit("window transfer failed: %d of %d bytes" % (got, want))
        return took
    finally:
        sender.close()
        receiver.close()
        shutil.rmtree(pair, True)


def main():
    base = tempfile.mkdtemp(prefix="zorv-window-bench-", dir=work)
    try:
        src = os.path.join(base, "src")
        os.makedirs(src)
        big, folder = make_sources(src)
        relay = Relay(base)
        try:
            print("log level %s, %d rounds; median times" % (LEVEL, ROUNDS))
            print("%-26s %10s %10s %8s  %s" % ("case", "window s", "cli s", "ratio", "rounds (window/cli)"))
            for case, name, path in (("file", "1 GiB file", big),
                                     ("folder", "{:,} files of 4 KiB".format(FILES), folder)):
                if case not in CASES:
                    continue
                want = received_bytes(path) if os.path.isdir(path) else os.path.getsize(path)
                wins, clis = [], []
                try:
                    for i in range(ROUNDS):
                        # Taking turns in both orders: a slow spell of a shared machine lands on both.
                        if i % 2 == 0:
                            clis.append(by_command_line(base, relay, path, want))
                            wins.append(by_windows(base, relay, path, want))
                        else:
                            wins.append(by_windows(base, relay, path, want))
                            clis.append(by_command_line(base, relay, path, want))
                except AssertionError as e:  # a window that never came back: the figure is the limit
                    print("%-26s %10s %10s %8s  (%s)" % (name, ">%d" % LIMIT, "", "", e), flush=True)
                    continue
                win, cli = statistics.median(wins), statistics.median(clis)
                each = " ".join("%.1f/%.1f" % pair for pair in zip(wins, clis))
                print("%-26s %10.2f %10.2f %8.3f  %s" % (name, win, cli, win / cli, each), flush=True)
        finally:
            relay.close()
    finally:
        shutil.rmtree(base, True)


if __name__ == "__main__":
    ensure_private_netns()
    if not os.environ.get("DISPLAY"):
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24", sys.executable] + sys.argv))
    main()
