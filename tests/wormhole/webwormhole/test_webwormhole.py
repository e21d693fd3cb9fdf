"""Two WebWormhole clients (the test driver) in two network namespaces joined by a veth link,
through the signalling stand-in: a tunnel opens from the typed code and curl fetches through it;
a wrong code, a tampered fingerprint, a refused version and an unusable code fail as they should;
cancelling either side ends both, in every phase of the tunnel and in the middle of a download; a
side cancelled while the channel is set up ends without an error and its peer is told why.
libnice gathers no loopback candidates, hence the link.
"""
import hashlib
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

import netns

TOOL = os.environ["ZORV_WEBWORMHOLE_TOOL"]
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "signal_server.py")
WORDS = os.path.join(os.environ["ZORV_DATA_DIR"], "short-words.txt")
BOUND = 90  # seconds; only a hung peer ever comes near it
BULK_BOUND = 300  # seconds for the 20 MiB fetch, which under the sanitizers on busy cores can take minutes

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def line(proc, what):
    """The next line of proc's standard output ('' when it ended or nothing came in BOUND)."""
    ready, _, _ = select.select([proc.stdout], [], [], BOUND)
    if not ready:
        print(f"no {what} within {BOUND}s", flush=True)
        return ""
    return proc.stdout.readline().strip()


def finish(proc):
    """Exit status and standard error once proc ends (killed after BOUND)."""
    try:
        _, err = proc.communicate(timeout=BOUND)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        return None, err
    return proc.returncode, err


def catches_sigterm(proc):
    """Waits until proc takes SIGTERM itself, caught or blocked for a waiting thread (a signal sent
    before would kill it outright)."""
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline and proc.poll() is None:
        with open(f"/proc/{proc.pid}/status") as f:
            masks = dict(ln.split(":", 1) for ln in f if ln.startswith(("SigCgt:", "SigBlk:")))
        if (int(masks["SigCgt"], 16) | int(masks["SigBlk"], 16)) & (1 << (signal.SIGTERM - 1)):
            return
        time.sleep(0.01)


def wrong_code(code):
    """The same slot with another last password byte: flip bit 0 of its byte, keep its parity."""
    words = open(WORDS).read().split()
    pieces = code.split("-")
    j = words.index(pieces[-1])
    pieces[-1] = words[j ^ 2]
    return "-".join(pieces)


def main():
    tmp = tempfile.mkdtemp(prefix="zorv-wwh-")
    big = os.path.join(tmp, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(20 << 20))
    want = hashlib.sha256(open(big, "rb").read()).hexdigest()
    try:
        with netns.two_hosts() as (a, b):
            srv = a.popen(["python3", "-u", SERVER, a.ipv4, "0"], stdout=subprocess.PIPE, text=True)
            url = f"http://{a.ipv4}:{line(srv, 'server port').split()[1]}/"
            http = a.popen(["python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", tmp],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            target = "127.0.0.1:" + line(http, "http port").split(" port ")[1].split()[0]
            listen = "127.0.0.1:8080"

            def start_sender(*extra):
                s = a.popen([TOOL, "send", url, target, *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
                return s, line(s, "code").removeprefix("code ")

            def start_receiver(code, *extra):
                return b.popen([TOOL, "receive", url, code, listen, *extra], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)

            def curl(path, bound=BOUND):
                out = os.path.join(tmp, "fetched")
                r = b.run(["curl", "-sS", "--noproxy", "*", "--retry", "20", "--retry-connrefused", "--retry-delay",
                           "1", "-o", out, f"http://{listen}{path}"], capture_output=True, text=True, timeout=bound)
                data = open(out, "rb").read() if r.returncode == 0 else b""
                os.unlink(out) if os.path.exists(out) else None
                return r.returncode, data

            # The tunnel opens from the code and carries a whole file; the receiver's cancel ends both.
            s, code = start_sender()
            check(len(code.split("-")) == 4, f"a new code has four words ({code}), the slot being 300")
            r = start_receiver(code)
            check(line(r, "receiver open") == "open", "the joiner's tunnel opens")
            check(line(s, "sender open") == "open", "the creator's tunnel opens")
            rc, data = curl("/big.bin", BULK_BOUND)
            check(rc == 0 and hashlib.sha256(data).hexdigest() == want, "curl fetches 20 MiB through the tunnel intact")
            r.send_signal(signal.SIGTERM)
            rrc, _ = finish(r)
            src, serr = finish(s)
            check(rrc == 0, "the cancelled receiver ends")
            check(src == 0, f"the sender ends when the receiver went away ({serr.strip()})")

            # The sender's cancel ends both.
            s, code = start_sender()
            r = start_receiver(code.upper().replace("-", " "))
            check(line(r, "receiver open") == "open" and line(s, "sender open") == "open",
                  "a code in capitals with spaces opens the tunnel")
            rc, data = curl("/big.bin", BULK_BOUND)
            check(rc == 0 and hashlib.sha256(data).hexdigest() == want, "a second tunnel carries the file too")
            s.send_signal(signal.SIGTERM)
            src, _ = finish(s)
            rrc, rerr = finish(r)
            check(src == 0, "the cancelled sender ends")
            check(rrc == 0, f"the receiver ends when the sender went away ({rerr.strip()})")

            # A cancel on either side in the middle of a download that the receiving side reads
            # slowly, with the serving side's queues full: the cancelled side says bye ahead of what it
            # has queued, and the other ends on that (or on the channel's close, should that get out
            # first) at once, not when its peer's silence runs out. On a slow link the serving side's
            # association is full too and holds seconds of data: its cancel must neither hang (taking
            # the channel down waited for a send blocked on the full association) nor drop the bye
            # that follows that data.
            for side, rate in (("sender", None), ("receiver", None), ("sender", "2mbit")):
                if rate:
                    a.run(["tc", "qdisc", "add", "dev", a.ifname, "root", "tbf", "rate", rate, "burst", "16kb",
                           "latency", "200ms"], check=True)
                s, code = start_sender()
                r = start_receiver(code)
                check(line(r, "receiver open") == "open" and line(s, "sender open") == "open",
                      f"a tunnel opens for the mid-download cancel of the {side}{' on a slow link' if rate else ''}")
                partial = os.path.join(tmp, "partial")
                dl = b.popen(["curl", "-sS", "--noproxy", "*", "--limit-rate", "1M", "-o", partial,
                              f"http://{listen}/big.bin"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + BOUND
                while not (os.path.exists(partial) and os.path.getsize(partial) > (1 << 20)) and time.monotonic() < deadline:
                    time.sleep(0.05)
                victim, peer = (s, r) if side == "sender" else (r, s)
                cancelled_at = time.monotonic()
                victim.send_signal(signal.SIGTERM)
                vrc, verr = finish(victim)
                prc, perr = finish(peer)
                took = time.monotonic() - cancelled_at
                dl.kill()
                dl.wait()
                if os.path.exists(partial):
                    os.unlink(partial)
                check(vrc == 0, f"the {side} cancelled mid-download ends ({verr.strip()[-300:]})")
                # On the bye, or on the channel's close when that got out first; never on the silence.
                check(prc == 0 and "gone silent" not in perr,
                      f"its peer ends on the {side}'s bye or close, not on its silence ({perr.strip()[-300:]})")
                # Short of the 20 s a silent peer is given: a cancelled side drains its channel for
                # up to 15 s while the buffer shrinks (11 s seen under the sanitizers at load). On the
                # slow link what is on its way (up to a stream's 2 MiB window, 8 s at that rate) must
                # get through first: 18 s seen under the sanitizers at load 45.
                limit = 30 if rate else 18
                check(took < limit, f"both ended {took:.1f} s after the {side}'s cancel")
                if rate:
                    a.run(["tc", "qdisc", "del", "dev", a.ifname, "root"], check=True)

            # Cancels in every phase, on either side, again and again: while the channel is being set
            # up and with the tunnel open. Each side ends by itself (no crash, no hang), and its peer
            # ends with it (a creator whose joiner never arrived is cancelled in turn).
            for rnd in range(2):
                for phase in ("setting up", "open"):
                    for side in ("sender", "receiver"):
                        s, code = start_sender()
                        r = start_receiver(code)
                        if phase == "open":
                            opened = line(r, "receiver open") == "open" and line(s, "sender open") == "open"
                            check(opened, f"round {rnd}: the tunnel opens before the {side} is cancelled")
                        victim = s if side == "sender" else r
                        catches_sigterm(victim)
                        victim.send_signal(signal.SIGTERM)
                        if phase == "setting up" and side == "receiver":
                            # A joiner cancelled before it reached the slot leaves the creator
                            # waiting for a joiner, as it should: its own cancel ends it then.
                            rrc, rerr = finish(r)
                            if s.poll() is None:
                                catches_sigterm(s)
                                s.send_signal(signal.SIGTERM)
                            src, serr = finish(s)
                        else:
                            src, serr = finish(s)
                            rrc, rerr = finish(r)
                        ok = src is not None and src >= 0 and rrc is not None and rrc >= 0
                        check(ok, f"round {rnd}: cancelling the {side} {phase} ends both ({src}, {rrc}; "
                                  f"{serr.strip()[-200:]}; {rerr.strip()[-200:]})")

            # A wrong password: "bad key" on both sides.
            s, code = start_sender()
            r = start_receiver(wrong_code(code))
            rrc, rerr = finish(r)
            src, serr = finish(s)
            check(rrc == 1 and "error: bad key" in rerr, f"a wrong code gives the joiner 'bad key' ({rerr.strip()})")
            check(src == 1 and "error: bad key" in serr, f"a wrong code gives the creator 'bad key' ({serr.strip()})")

            # A creator whose sealed description names another certificate is refused by the joiner,
            # and the creator's tunnel ends with it.
            s, code = start_sender("--tamper-fingerprint")
            r = start_receiver(code)
            rrc, rerr = finish(r)
            src, serr = finish(s)
            check(rrc == 1 and "does not match the fingerprint" in rerr,
                  f"the joiner refuses a tampered fingerprint ({rerr.strip()})")
            check(src is not None, f"the creator of the refused channel ends ({serr.strip()})")
            # And the other way round: the joiner's tampered answer is refused by the creator.
            s, code = start_sender()
            r = start_receiver(code, "--tamper-fingerprint")
            src, serr = finish(s)
            rrc, rerr = finish(r)
            check(src == 1 and "does not match the fingerprint" in serr,
                  f"the creator refuses a tampered fingerprint ({serr.strip()})")
            check(rrc is not None, f"the joiner of the refused channel ends ({rerr.strip()})")

            # A code no form decodes fails before any traffic.
            r = start_receiver("not-a-code")
            rrc, rerr = finish(r)
            check(rrc == 1 and "error: invalid wormhole code" in rerr, f"an unusable code is refused ({rerr.strip()})")

            # Cancelling a creator that waits for its joiner ends it.
            s, code = start_sender()
            s.send_signal(signal.SIGINT)
            src, _ = finish(s)
            check(src == 0, "a waiting creator ends when cancelled")

            srv.kill()
            srv.wait()
            # A server that refuses the protocol version.
            srv = a.popen(["python3", "-u", SERVER, a.ipv4, "0", "--refuse-version"], stdout=subprocess.PIPE, text=True)
            url = f"http://{a.ipv4}:{line(srv, 'server port').split()[1]}/"
            s = a.popen([TOOL, "send", url, target], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            src, serr = finish(s)
            check(src == 1 and "error: bad version" in serr, f"a refused version reads 'bad version' ({serr.strip()})")

            # A lone short word joins the slot of its byte with an empty password: bad key on both sides.
            srv.kill()
            srv.wait()
            srv = a.popen(["python3", "-u", SERVER, a.ipv4, "0", "--first-slot=9"], stdout=subprocess.PIPE, text=True)
            url = f"http://{a.ipv4}:{line(srv, 'server port').split()[1]}/"
            s, code = start_sender()
            r = start_receiver(open(WORDS).read().split()[2 * 9])
            rrc, rerr = finish(r)
            src, serr = finish(s)
            check(rrc == 1 and "error: bad key" in rerr and src == 1 and "error: bad key" in serr,
                  f"a lone short word meets the creator in its slot and both see 'bad key' ({rerr.strip()}; {serr.strip()})")

            # A cancel while the channel is being set up, with the server holding back one side's
            # messages so that the other waits in a known step: the cancelled side ends as it was
            # told to, without an error (whatever step of the WebRTC stack the cancel cut short),
            # and its peer says that the other side cancelled. (side cancelled, side held, the
            # server's line the cancel waits for.)
            for victim_side, held, after in (("receiver", "joiner:1", "relayed creator 2"),
                                              ("sender", "creator:1", "held creator")):
                srv.kill()
                srv.wait()
                srv = a.popen(["python3", "-u", SERVER, a.ipv4, "0", "--hold=" + held], stdout=subprocess.PIPE,
                              text=True)
                url = f"http://{a.ipv4}:{line(srv, 'server port').split()[1]}/"
                for rnd in range(3):
                    s, code = start_sender()
                    r = start_receiver(code)
                    seen = None  # "" is the end of the server's output, or nothing in BOUND
                    while seen not in (after, ""):
                        seen = line(srv, after)
                    check(seen == after, f"round {rnd}: the server says '{after}'")
                    victim, peer = (r, s) if victim_side == "receiver" else (s, r)
                    catches_sigterm(victim)
                    victim.send_signal(signal.SIGTERM)
                    vrc, verr = finish(victim)
                    prc, perr = finish(peer)
                    check(vrc == 0 and "error:" not in verr,
                          f"round {rnd}: the {victim_side} cancelled while setting up ends without an error "
                          f"({vrc}; {verr.strip()[-300:]})")
                    check(prc == 1 and "error: the other side cancelled before the tunnel was open; start the tunnel "
                                       "again on both sides" in perr,
                          f"round {rnd}: its peer says that the {victim_side} cancelled ({prc}; {perr.strip()[-300:]})")
    finally:
        for f in os.listdir(tmp):
            os.unlink(os.path.join(tmp, f))
        os.rmdir(tmp)
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")


if __name__ == "__main__":
    main()
