#!/usr/bin/env python3
"""Throughput and peak memory of one file transfer with Zorv, compared in the same run against a
plain socat relay chain and against Magic Wormhole with its own mailbox server and transit relay.

For every size (the large one, then the small one) the same random file goes:
  zorv   `zorv send --no-local` -> `zorv relay` (127.0.0.1, ports 9009-9013) -> `zorv --yes`
  socat  socat FILE -> socat TCP-LISTEN:A TCP-LISTEN:B (the forwarder) -> socat TCP:B CREATE:file
  wormhole  `wormhole send` -> local transit relay -> `wormhole receive`, introduced by a local
         mailbox server; both clients run with --no-listen so the bytes go through the relay, as
         they do with Zorv, rather than over a direct connection.
Each process runs under /usr/bin/time -v: wall time is from starting the receiver (the sender
starts just before it) until both ends have exited, the code exchange and hashing included; peak
memory is the process's maximum resident set size, CPU is its user+system time. A second table
splits the wall time by watching the received file fill: the set-up before its first byte lands,
the flow, and the tail after its last byte (e.g. a final hash) until both ends have exited. Every
received file is checked against the original (size and XXH128) and deleted before the next
transfer. The exit status is 1 when a transfer failed or arrived different, else 0 (a missed
target is only reported).

Then 256 MiB of base64 text (compressible) goes through Zorv with and without --no-compress, and
a folder of 20,000 random files of 4 KiB in 200 folders goes the same ways as the file (socat
carries it as `tar c | socat` -> forwarder -> `socat | tar x`; Magic Wormhole zips it itself), and
once more with `zorv send --zip`. Every case runs without `--overwrite` into an empty folder.

Every case runs in rounds (5 by default) in which each tool takes one turn, the order turning from
round to round, so that the load of a shared machine falls on all of them alike; the tables give
medians with the spread of the wall time and the highest peak memory of the rounds.

The targets checked: Zorv moves at least 0.9 of the socat chain's throughput and at least twice
Magic Wormhole's; compression costs at most 10% over --no-compress; the folder takes at most 5
times as long as `tar | socat` (then 3) and less time than Magic Wormhole; the folder with --zip
takes under 1.5 s; neither Zorv end peaks at 100 MiB or more; the small size shows whether peak
memory grows with the file.

usage: bench/transfer_compare.py [--size 1G] [--small-size 256M] [--text-size 256M]
                                 [--zorv build/release/zorv] [--zorv-before OTHER-ZORV]
                                 [--zorv-arg=OPTION ...] [--rounds N]
                                 [--tmp DIR] [--skip-wormhole] [--skip-socat] [--skip-folder]
                                 [--skip-file]
  sizes take K/M/G suffixes (powers of 1024); --small-size 0 and --text-size 0 skip those runs.

Needs root: it re-runs itself under `unshare -n` with only loopback up, so no server it starts
and no client can reach anything beyond this machine. Packages: magic-wormhole,
python3-magic-wormhole-mailbox-server, magic-wormhole-transit-relay, socat, xxhash, time.
Timings on a shared machine are noisy: the load average is printed before and after.
"""

import argparse
import base64
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 1 << 20
ZORV_PORTS = [9009, 9010, 9011, 9012, 9013]
SOCAT_PORTS = (21001, 21002)
MAILBOX_PORT, TRANSIT_PORT = 24000, 24001
TIME = "/usr/bin/time"


# ------------------------------------------------------------------------------------------------
# Environment


def in_private_netns():
    """True when loopback is the only interface, i.e. nothing started here can leave the host."""
    with open("/proc/self/net/dev") as f:  # per namespace, unlike /sys/class/net
        names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    return names == ["lo"]


def ensure_private_netns():
    """Re-runs this script in a new network namespace with loopback up, unless already in one."""
    if in_private_netns():
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.environ.get("ZORV_COMPARE_IN_NETNS") == "1":
        sys.exit("transfer_compare: still sees interfaces other than lo after unshare -n")
    if os.geteuid() != 0:
        sys.exit("transfer_compare: needs root to create a private network namespace (unshare -n)")
    env = dict(os.environ, ZORV_COMPARE_IN_NETNS="1")
    cmd = ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
           sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    sys.exit(subprocess.call(cmd, env=env))


def parse_size(text):
    m = re.fullmatch(r"\s*(\d+)\s*([kKmMgG]?)(i?[bB])?\s*", text)
    if not m:
        raise argparse.ArgumentTypeError("not a size: %r" % text)
    return int(m.group(1)) << {"": 0, "k": 10, "m": 20, "g": 30}[m.group(2).lower()]


def need(tool):
    path = shutil.which(tool)
    if not path:
        sys.exit("transfer_compare: %s not found (see scripts/install-deps.sh)" % tool)
    return path


def wait_for_port(port, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with socket.socket() as s:
            s.settimeout(0.2)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise SystemExit("transfer_compare: nothing listens on 127.0.0.1:%d" % port)


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


# ------------------------------------------------------------------------------------------------
# Files


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n


def digest(path):
    xxhsum = shutil.which("xxhsum")
    if xxhsum:
        out = subprocess.run([xxhsum, "-H2", path], check=True, capture_output=True, text=True).stdout
        return "xxh128:" + out.split()[0]
    h = hashlib.blake2b()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            h.update(chunk)
    return "blake2b:" + h.hexdigest()


def verify(received, size, expected):
    """'yes', or why the received file differs; the file is removed either way."""
    try:
        if not os.path.isfile(received):
            return "missing"
        got = os.path.getsize(received)
        if got != size:
            return "size %d" % got
        return "yes" if digest(received) == expected else "hash differs"
    finally:
        if os.path.isfile(received):
            os.remove(received)


FOLDER_DIRS, FOLDER_FILES_PER_DIR, FOLDER_FILE_SIZE = 200, 100, 4096


def write_folder(root):
    """The folder case: 200 folders of 100 random files of 4 KiB each."""
    for d in range(FOLDER_DIRS):
        sub = os.path.join(root, "d%03d" % d)
        os.makedirs(sub)
        for i in range(FOLDER_FILES_PER_DIR):
            with open(os.path.join(sub, "f%03d.bin" % i), "wb") as f:
                f.write(os.urandom(FOLDER_FILE_SIZE))


def folder_digest(root):
    """One digest over every file's relative path and content, in sorted order."""
    h = hashlib.blake2b()
    count = 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            h.update(os.path.relpath(path, root).encode() + b"\0")
            with open(path, "rb") as f:
                h.update(f.read())
            count += 1
    return "%d files, blake2b:%s" % (count, h.hexdigest())


def verify_folder(received, expected):
    """'yes', or why the received folder differs; the folder is removed either way."""
    try:
        if not os.path.isdir(received):
            return "missing"
        got = folder_digest(received)
        return "yes" if got == expected else "differs (%s)" % got.split(",")[0]
    finally:
        shutil.rmtree(received, ignore_errors=True)


def folder_size():
    return FOLDER_DIRS * FOLDER_FILES_PER_DIR * FOLDER_FILE_SIZE


# ------------------------------------------------------------------------------------------------
# Processes under /usr/bin/time -v


class Timed:
    """A process run under /usr/bin/time -v; after wait(): rss_mib, cpu_s, rc, log text."""

    running = []  # killed on the way out, whatever ended the run

    def __init__(self, name, args, work, cwd=None, env=None, stdin=subprocess.DEVNULL):
        self.name = name
        self.stats = os.path.join(work, name + ".time")
        self.logpath = os.path.join(work, name + ".log")
        with open(self.logpath, "wb") as log:
            self.proc = subprocess.Popen([TIME, "-v", "-o", self.stats] + args, cwd=cwd, env=env,
                                         stdin=stdin, stdout=log, stderr=subprocess.STDOUT)
        Timed.running.append(self.proc)
        self.rc = None
        self.rss_mib = self.cpu_s = float("nan")

    def wait(self, timeout):
        try:
            self.rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.rc = self.proc.wait()
            self.rc = "timeout"
        self._read_stats()
        return self.rc

    def stop(self):
        """Ends a server with SIGINT to the process under time(1), so that time still reports."""
        if self.proc.poll() is None:
            for child in children(self.proc.pid):
                os.kill(child, signal.SIGINT)
        return self.wait(30)

    def _read_stats(self):
        try:
            with open(self.stats) as f:
                text = f.read()
        except OSError:
            return
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
        if m:
            self.rss_mib = int(m.group(1)) / 1024
        user = re.search(r"User time \(seconds\): ([\d.]+)", text)
        system = re.search(r"System time \(seconds\): ([\d.]+)", text)
        if user and system:
            self.cpu_s = float(user.group(1)) + float(system.group(1))

    def log(self):
        with open(self.logpath, "rb") as f:
            return f.read()[-4000:].decode(errors="replace")


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


class Outcome:
    def __init__(self, name, phases, sender, receiver, relay, identical, failure=None):
        self.name, self.identical, self.failure = name, identical, failure
        self.secs, self.first, self.full = phases
        self.sender, self.receiver, self.relay = sender, receiver, relay

    def mbps(self, size):
        return size / 1e6 / self.secs if self.ok else float("nan")

    def phases(self):
        """(before the first byte landed, while bytes landed, after the last one) in seconds."""
        if self.first is None or self.full is None:
            return (float("nan"),) * 3
        return self.first, self.full - self.first, self.secs - self.full

    @property
    def ok(self):
        return self.failure is None and self.identical == "yes"


def landed(folder):
    """Bytes allocated under folder: receivers size their file up front, so blocks, not lengths.
    Folders below count with their files, but not their own blocks."""
    total = 0
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return 0  # removed while looking
    for entry in entries:
        try:
            if entry.is_dir(follow_symlinks=False):
                total += landed(entry.path)
            else:
                total += entry.stat(follow_symlinks=False).st_blocks * 512
        except OSError:
            pass  # renamed or removed while looking
    return total


def run_pair(name, sender, receiver, dst, size, timeout, watch=True):
    """Waits for both ends while watching dst fill; returns (phases, failure text or None).

    phases: total seconds from the receiver's start, seconds until the first received byte was on
    disk, and seconds until the last was (None when not seen)."""
    start = receiver.started  # the sender opened the room just before
    first = full = None
    while sender.proc.poll() is None or receiver.proc.poll() is None:
        now = time.monotonic()
        if now - start > timeout:
            break
        if full is None and watch:
            got = landed(dst)
            if got > 0 and first is None:
                first = now - start
            if got >= size:
                full = now - start
        time.sleep(0.005)
    if watch and full is None and landed(dst) >= size:
        full = time.monotonic() - start  # the receiver wrote its last bytes and exited between samples
        first = full if first is None else first
    failure = None
    for p in (sender, receiver):
        rc = p.wait(max(1.0, timeout - (time.monotonic() - start)))
        if rc != 0 and failure is None:
            failure = "%s %s ended with %s:\n%s" % (name, p.name, rc, p.log())
    secs = time.monotonic() - start
    return (secs, first, full), failure


def start(name, args, work, **kw):
    p = Timed(name, args, work, **kw)
    p.started = time.monotonic()
    return p


# ------------------------------------------------------------------------------------------------
# The three transfers


def run_zorv(zorv, extra, src, dst, size, check, work, timeout, send_extra=(), name="zorv"):
    """Sends src (a file or a folder) into dst; check(received path) says whether it arrived whole."""
    env = dict(os.environ, ZORV_CONFIG_DIR=os.path.join(work, "zorv-config"))
    os.makedirs(env["ZORV_CONFIG_DIR"], exist_ok=True)
    relay = Timed("zorv-relay", [zorv, "relay", "--host", "127.0.0.1",
                                 "--ports", ",".join(map(str, ZORV_PORTS))], work, env=env)
    try:
        wait_for_port(ZORV_PORTS[-1])
        code = "4821-bench-compare-run"
        common = [zorv, "--relay", "127.0.0.1:%d" % ZORV_PORTS[0], "--disable-clipboard"] + extra
        sender = start("zorv-send", common + ["send", "--code", code, "--no-local"] + list(send_extra)
                       + [os.path.basename(src)], work, cwd=os.path.dirname(src), env=env)
        time.sleep(0.05)  # the sender opens the room; a receiver arriving first would retry anyway
        receiver = start("zorv-receive", common + ["--yes", "--out", dst], work, cwd=dst,
                         env=dict(env, ZORV_SECRET=code))
        phases, failure = run_pair(name, sender, receiver, dst, size, timeout, watch=os.path.isfile(src))
    finally:
        relay.stop()
    return Outcome(name, phases, sender, receiver, relay, check(os.path.join(dst, os.path.basename(src))), failure)


def run_socat(socat, src, dst, size, check, work, timeout):
    a, b = SOCAT_PORTS
    fwd = Timed("socat-forward", [socat, "-b65536", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % a,
                                  "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % b], work)
    # No probe for readiness: the forwarder would take a probe for the sender.
    time.sleep(0.3)
    out = os.path.join(dst, os.path.basename(src))
    into = "TCP:127.0.0.1:%d,retry=100,interval=0.05" % a
    outof = "TCP:127.0.0.1:%d,retry=100,interval=0.05" % b
    folder = os.path.isdir(src)
    try:
        if folder:
            send = ["sh", "-c", 'tar -C "$1" -cf - "$2" | "$3" -u -b65536 STDIN "$4"', "tar-send",
                    os.path.dirname(src), os.path.basename(src), socat, into]
            recv = ["sh", "-c", '"$1" -u -b65536 "$2" STDOUT | tar -C "$3" -xf -', "tar-receive", socat, outof, dst]
        else:
            send = [socat, "-u", "-b65536", "FILE:" + src, into]
            recv = [socat, "-u", "-b65536", outof, "CREATE:" + out]
        sender = start("socat-send", send, work)
        receiver = start("socat-receive", recv, work)
        phases, failure = run_pair("socat", sender, receiver, dst, size, timeout, watch=not folder)
    finally:
        fwd.wait(30)
    return Outcome("tar | socat" if folder else "socat chain", phases, sender, receiver, fwd, check(out), failure)


def run_wormhole(wormhole, twist, src, dst, size, check, work, timeout):
    # Each server as its own twist process on loopback only; the client gets both addresses, so it
    # never falls back to its built-in public servers.
    mailbox = Timed("wormhole-mailbox", [twist, "wormhole-mailbox",
                                         "--port=tcp:%d:interface=127.0.0.1" % MAILBOX_PORT,
                                         "--channel-db=" + os.path.join(work, "mailbox.sqlite")], work, cwd=work)
    transit = Timed("wormhole-transit", [twist, "transitrelay",
                                         "--port=tcp:%d:interface=127.0.0.1" % TRANSIT_PORT], work, cwd=work)
    out = os.path.join(dst, os.path.basename(src))
    try:
        wait_for_port(MAILBOX_PORT)
        wait_for_port(TRANSIT_PORT)
        common = [wormhole, "--relay-url", "ws://127.0.0.1:%d/v1" % MAILBOX_PORT,
                  "--transit-helper", "tcp:127.0.0.1:%d" % TRANSIT_PORT]
        code = "7-bench-compare"
        env = dict(os.environ, HOME=work)
        sender = start("wormhole-send", common + ["send", "--code", code, "--hide-progress", "--no-listen", src],
                       work, cwd=work, env=env)
        time.sleep(0.05)
        receiver = start("wormhole-receive", common + ["receive", "--accept-file", "--hide-progress", "--no-listen",
                                                       "-o", out, code], work, cwd=dst, env=env)
        phases, failure = run_pair("wormhole", sender, receiver, dst, size, timeout, watch=os.path.isfile(src))
    finally:
        transit.stop()
        mailbox.stop()
    return Outcome("magic wormhole", phases, sender, receiver, transit, check(out), failure)


# ------------------------------------------------------------------------------------------------
# Report: every figure is the median over the rounds, with the spread (lowest-highest) of the wall
# time next to it; peak memory is the highest of the rounds.


def fmt(x, spec):
    return "-" if x != x else format(x, spec)  # nan -> "-"


def verdict(ok):
    return "met" if ok else "MISSED"


def median(values):
    values = sorted(v for v in values if v == v)
    if not values:
        return float("nan")
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


class Rounds:
    """The outcomes of one tool over the rounds of a case."""

    def __init__(self, outcomes):
        self.outcomes = outcomes
        self.name = outcomes[0].name
        good = [o for o in outcomes if o.ok]
        self.ok = len(good) == len(outcomes)
        self.secs = median(o.secs for o in good)
        self.low = min((o.secs for o in good), default=float("nan"))
        self.high = max((o.secs for o in good), default=float("nan"))
        self.identical = "yes" if self.ok else next(o.identical for o in outcomes if not o.ok)
        self.failures = [o.failure for o in outcomes if o.failure]
        for side in ("sender", "receiver", "relay"):
            procs = [getattr(o, side) for o in outcomes]
            setattr(self, "rss_" + side, max((p.rss_mib for p in procs if p.rss_mib == p.rss_mib),
                                             default=float("nan")))
            setattr(self, "cpu_" + side, median(p.cpu_s for p in procs))
        phases = [o.phases() for o in good]
        self.phases = tuple(median(p[i] for p in phases) for i in range(3)) if phases else (float("nan"),) * 3

    def spread(self):
        return "%s-%s" % (fmt(self.low, ".2f"), fmt(self.high, ".2f"))


TABLE = "%-20s %7s %11s %9s  %7s %7s %7s  %7s %7s %7s  %s"


def table_head(rate):
    print(TABLE % ("", "wall s", "spread", rate, "RSS snd", "RSS rcv", "RSS rly", "CPU snd", "CPU rcv", "CPU rly",
                   "identical"))


def table_row(r, rate):
    print(TABLE % (r.name, fmt(r.secs, ".2f"), r.spread(), fmt(rate, ".1f"), fmt(r.rss_sender, ".1f"),
                   fmt(r.rss_receiver, ".1f"), fmt(r.rss_relay, ".1f"), fmt(r.cpu_sender, ".2f"),
                   fmt(r.cpu_receiver, ".2f"), fmt(r.cpu_relay, ".2f"), r.identical))


def table_notes(rounds):
    print("(medians of %d interleaved rounds, spread lowest-highest; wall: from the receiver's start until both"
          " ends exited; RSS: highest peak resident MiB; CPU: user+system s; rly: relay/forwarder)" % rounds)


def failures(results):
    for r in results.values():
        for f in r.failures[:1]:
            print("\n%s failed: %s" % (r.name, f))


def peak_line(z):
    peak = max(z.rss_sender, z.rss_receiver)
    return ("%s peak memory: sender %s MiB, receiver %s MiB  (target < 100 MiB: %s)"
            % (z.name, fmt(z.rss_sender, ".1f"), fmt(z.rss_receiver, ".1f"), verdict(peak < 100)))


def report(size, results, rounds):
    print()
    print("== one file of %d MiB (%d bytes) of random data, load average now %s" % (size // MIB, size, load()))
    table_head("MB/s")
    for r in results.values():
        table_row(r, size / 1e6 / r.secs)
    table_notes(rounds)
    head = "%-20s %11s %11s %11s  %15s"
    print(head % ("", "to 1st byte", "bytes land", "after last", "MB/s while land"))
    for r in results.values():
        before, during, after = r.phases
        print(head % (r.name, fmt(before, ".2f"), fmt(during, ".2f"), fmt(after, ".2f"),
                      fmt(size / 1e6 / during if during == during and during > 0 else float("nan"), ".1f")))
    print("(medians, seconds from the receiver's start until its first byte was on disk, until its last,"
          " then until both ends had exited; sampled every 5 ms)")
    z = results["zorv"]
    if "socat" in results:
        r = results["socat"].secs / z.secs
        print("zorv/socat throughput      %6s  (target >= 0.9: %s)" % (fmt(r, ".3f"), verdict(r >= 0.9)))
    if "wormhole" in results:
        r = results["wormhole"].secs / z.secs
        print("zorv/wormhole throughput   %6s  (target >= 2:   %s)" % (fmt(r, ".3f"), verdict(r >= 2)))
    print(peak_line(z))
    failures(results)


def report_text(size, results, rounds):
    print()
    print("== %d MiB of base64 text (compressible), load average now %s" % (size // MIB, load()))
    table_head("MB/s")
    for r in results.values():
        table_row(r, size / 1e6 / r.secs)
    table_notes(rounds)
    r = results["zorv"].secs / results["plain"].secs
    print("compressed/--no-compress time %6s  (target <= 1.10: %s)" % (fmt(r, ".3f"), verdict(r <= 1.10)))
    if "before" in results:
        r = results["before"].secs / results["before plain"].secs
        print("before: compressed/--no-compress time %6s" % fmt(r, ".3f"))
    for k in ("zorv", "plain"):
        print(peak_line(results[k]))
    failures(results)


def report_folder(results, rounds):
    print()
    print("== folder: %d files of %d bytes in %d folders, load average now %s"
          % (FOLDER_DIRS * FOLDER_FILES_PER_DIR, FOLDER_FILE_SIZE, FOLDER_DIRS, load()))
    table_head("files/s")
    files = FOLDER_DIRS * FOLDER_FILES_PER_DIR
    for r in results.values():
        table_row(r, files / r.secs)
    table_notes(rounds)
    z = results["zorv"]
    if "socat" in results:
        r = z.secs / results["socat"].secs
        print("zorv/(tar | socat) time    %6s  (target <= 5, then 3: %s)" % (fmt(r, ".2f"), verdict(r <= 5)))
    if "wormhole" in results:
        r = z.secs / results["wormhole"].secs
        print("zorv/wormhole time         %6s  (target < 1:    %s)" % (fmt(r, ".2f"), verdict(r < 1)))
    if "zip" in results:
        t = results["zip"].secs
        print("zorv --zip time            %6s s (target < 1.5: %s)" % (fmt(t, ".2f"), verdict(t < 1.5)))
        print(peak_line(results["zip"]))
    print(peak_line(z))
    failures(results)


def interleaved(runs, rounds):
    """Runs every tool once per round, in an order that turns each round, so that a change in the
    machine's load falls on all of them alike; {key: Rounds}."""
    done = {key: [] for key, _ in runs}
    for i in range(rounds):
        turn = runs[i % len(runs):] + runs[:i % len(runs)]
        for key, run in turn:
            done[key].append(run())
    return {key: Rounds(v) for key, v in done.items()}


def write_text(path, size):
    """base64 of random bytes in lines of 76: compresses by about a quarter, with hardly any repeats."""
    with open(path, "wb") as f:
        left = size
        while left > 0:
            block = base64.encodebytes(os.urandom(3 * MIB))[:left]
            f.write(block)
            left -= len(block)


def file_case(args, zorv, socat, wormhole, twist, work, size, writer=write_random, tools=None):
    """One file through every tool in interleaved rounds; {key: Rounds}."""
    src_dir, dst = os.path.join(work, "src"), os.path.join(work, "dst")
    os.makedirs(src_dir, exist_ok=True)
    os.makedirs(dst, exist_ok=True)
    src = os.path.join(src_dir, "payload.bin")
    writer(src, size)
    expected = digest(src)
    check = lambda received: verify(received, size, expected)
    try:
        if tools is not None:
            runs = tools(src, dst, check)
        else:
            runs = [("zorv", lambda: run_zorv(zorv, args.zorv_arg, src, dst, size, check, work, args.timeout))]
            if args.zorv_before:
                runs.append(("before", lambda: run_zorv(args.zorv_before, args.zorv_arg, src, dst, size, check, work,
                                                        args.timeout, name="zorv before")))
            if socat:
                runs.append(("socat", lambda: run_socat(socat, src, dst, size, check, work, args.timeout)))
            if wormhole:
                runs.append(("wormhole", lambda: run_wormhole(wormhole, twist, src, dst, size, check, work,
                                                              args.timeout)))
        return interleaved(runs, args.rounds)
    finally:
        os.remove(src)


def options(description):
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--zorv", default=os.path.join(ROOT, "build", "release", "zorv"))
    ap.add_argument("--zorv-before", default=None,
                    help="a second zorv binary (e.g. a build before a change) that takes its own turn in every"
                         " round of every zorv case, so both are compared under the same load")
    ap.add_argument("--zorv-arg", action="append", default=[],
                    help="extra global option for both zorv ends, e.g. --zorv-arg=--no-compress (repeatable)")
    ap.add_argument("--rounds", "--repeat", type=int, default=5, dest="rounds",
                    help="interleaved rounds per case (default 5)")
    ap.add_argument("--tmp", default=None, help="folder on disk for the files (default: the system's)")
    ap.add_argument("--timeout", type=float, default=900.0, help="seconds per transfer")
    return ap


def prepare(args, socat=True, wormhole=True):
    """The tools found, after entering the private namespace: (zorv, socat, wormhole, twist)."""
    zorv = os.path.abspath(args.zorv)
    if not os.access(zorv, os.X_OK):
        sys.exit("transfer_compare: no zorv binary at %s (give --zorv)" % zorv)
    need(TIME)
    socat = need("socat") if socat else None
    twist = None
    if wormhole:
        wormhole = need("wormhole")
        twist = shutil.which("twist3") or need("twist")
    ensure_private_netns()
    print("transfer_compare: zorv %s, load average %s on %d CPUs (shared machine: expect noise)"
          % (zorv, load(), os.cpu_count()))
    return zorv, socat, wormhole or None, twist


def stop_all():
    for p in Timed.running:
        if p.poll() is None:
            for child in children(p.pid):
                os.kill(child, signal.SIGKILL)
            p.wait()


def main():
    ap = options(__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=parse_size, default=1 << 30, help="file size (default 1G)")
    ap.add_argument("--small-size", type=parse_size, default=256 * MIB,
                    help="second, smaller run to show memory does not grow with size (default 256M, 0 skips)")
    ap.add_argument("--text-size", type=parse_size, default=256 * MIB,
                    help="base64 text sent with and without compression (default 256M, 0 skips)")
    ap.add_argument("--skip-socat", action="store_true")
    ap.add_argument("--skip-wormhole", action="store_true")
    ap.add_argument("--skip-folder", action="store_true", help="no run of the folder of 20,000 files")
    ap.add_argument("--skip-file", action="store_true", help="no run of the random files")
    args = ap.parse_args()
    zorv, socat, wormhole, twist = prepare(args, not args.skip_socat, not args.skip_wormhole)

    sizes = [] if args.skip_file else [args.size] + ([args.small_size] if args.small_size else [])
    work = tempfile.mkdtemp(prefix="zorv-compare-", dir=args.tmp)
    summary, all_ok = [], True
    try:
        for size in sizes:
            results = file_case(args, zorv, socat, wormhole, twist, work, size)
            report(size, results, args.rounds)
            summary.append((size, results["zorv"]))
            all_ok &= all(r.ok for r in results.values())
        if args.text_size:
            size = args.text_size

            def tools(src, dst, check):
                run = lambda extra, name: run_zorv(zorv, args.zorv_arg + extra, src, dst, size, check, work,
                                                   args.timeout, name=name)
                runs = [("zorv", lambda: run([], "zorv")),
                        ("plain", lambda: run(["--no-compress"], "zorv --no-compress"))]
                if args.zorv_before:
                    before = lambda extra, name: run_zorv(args.zorv_before, args.zorv_arg + extra, src, dst, size,
                                                          check, work, args.timeout, name=name)
                    runs += [("before", lambda: before([], "zorv before")),
                             ("before plain", lambda: before(["--no-compress"], "before --no-compress"))]
                return runs

            results = file_case(args, zorv, socat, wormhole, twist, work, size, write_text, tools)
            report_text(size, results, args.rounds)
            all_ok &= all(r.ok for r in results.values())
        if not args.skip_folder:
            src_dir, dst = os.path.join(work, "src"), os.path.join(work, "dst")
            os.makedirs(src_dir, exist_ok=True)
            os.makedirs(dst, exist_ok=True)
            src = os.path.join(src_dir, "tree")
            write_folder(src)
            expected = folder_digest(src)
            check = lambda received: verify_folder(received, expected)
            size = folder_size()
            runs = [("zorv", lambda: run_zorv(zorv, args.zorv_arg, src, dst, size, check, work, args.timeout)),
                    ("zip", lambda: run_zorv(zorv, args.zorv_arg, src, dst, size, check, work, args.timeout,
                                             send_extra=["--zip"], name="zorv --zip"))]
            if args.zorv_before:
                runs.append(("before", lambda: run_zorv(args.zorv_before, args.zorv_arg, src, dst, size, check, work,
                                                        args.timeout, name="zorv before")))
            if socat:
                runs.append(("socat", lambda: run_socat(socat, src, dst, size, check, work, args.timeout)))
            if wormhole:
                runs.append(("wormhole", lambda: run_wormhole(wormhole, twist, src, dst, size, check, work,
                                                              args.timeout)))
            results = interleaved(runs, args.rounds)
            report_folder(results, args.rounds)
            all_ok &= all(r.ok for r in results.values())
            shutil.rmtree(src)
        if len(summary) > 1:
            print()
            print("zorv peak memory by size:")
            for size, z in summary:
                print("  %5d MiB: sender %s MiB, receiver %s MiB" % (size // MIB, fmt(z.rss_sender, ".1f"),
                                                                       fmt(z.rss_receiver, ".1f")))
        print("load average at the end %s" % load())
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if all_ok else 1)


if __name__ == "__main__":
    main()
