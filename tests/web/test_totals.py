"""The server's bounds in total, against crowds of hostile clients and long work: copies of deep
trees, a crowd joining a large chat history, slow request bodies and open WebSockets filling the
connection cap, locks taken for ever, and requests without one Host. Each case checks the
server's peak memory from /proc, that it answers or refuses within its own limits, and that
other clients keep being answered."""

import asyncio
import http.client
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

try:
    import websockets
except ImportError:  # a Python of its own on PATH: use Debian's package
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

import zorvtest
import webtest

WAIT = 30  # generous bound for anything the server should answer at once
BIG_WAIT = 180  # messages of 15 MiB under the sanitizers on busy cores
STOP_LIMIT = 5  # the server's own shutdown limit, in seconds
MIB = 1 << 20
# Six copies of this depth at once: under the sanitizers (ASAN_OPTIONS set by the suite) every
# entry costs several times more, and the server's four threads are all copying for longer than a
# client would wait, so that tree checks the same linear cost on shallower trees.
COPY_DEPTH = 300 if os.environ.get("ASAN_OPTIONS") else 700


def status_of(data, srv, timeout=WAIT, source=None):
    """Sends bytes on a fresh connection; the status of the answer, or None when the connection
    was closed or reset without one."""
    try:
        with socket.create_connection((srv.host, srv.port), timeout=timeout,
                                      source_address=(source, 0) if source else None) as s:
            s.sendall(data)
            buf = b""
            while b"\r\n" not in buf:
                chunk = s.recv(4096)
                if not chunk:
                    return None
                buf += chunk
            return int(buf.split(b" ", 2)[1])
    except ConnectionError:
        return None


def get_alive(srv, timeout=WAIT):
    return status_of(b"GET /alive.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", srv, timeout)


def rss_mb(srv, key="VmHWM"):
    return webtest.proc_status(srv.proc.p.pid, key) / 1024


def limited_server(base, root, nofile, extra=()):
    """A server started with at most `nofile` descriptors."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))
    try:
        return webtest.Server(root, storage=tempfile.mkdtemp(prefix="zorv-web-key-", dir=base), extra=extra)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))



def copy_status(srv, src, dst, results, timeout=WAIT * 4):
    data = ("COPY /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nDestination: /%s\r\nConnection: close\r\n\r\n" % (src, dst)).encode()
    results[src] = status_of(data, srv, timeout)


def test_host(srv):
    # RFC 9112: an HTTP/1.1 request carries exactly one Host; HTTP/1.0 may send none.
    cases = [
        ("HTTP/1.1 without Host", b"GET /alive.txt HTTP/1.1\r\nConnection: close\r\n\r\n", 400),
        ("two Host headers", b"GET /alive.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 400),
        ("two Host headers, HTTP/1.0", b"GET /alive.txt HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: other\r\n\r\n", 400),
        ("PUT without Host", b"PUT /nohost.txt HTTP/1.1\r\nContent-Length: 2\r\n\r\nxx", 400),
        ("HTTP/1.0 without Host", b"GET /alive.txt HTTP/1.0\r\n\r\n", 200),
        ("one Host", b"GET /alive.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200),
    ]
    for what, data, want in cases:
        assert status_of(data, srv) == want, what
    assert not os.path.exists(os.path.join(srv.root, "nohost.txt"))


def lock_request(timeout="Infinite"):
    body = (b'<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:shared/></D:lockscope>'
            b"<D:locktype><D:write/></D:locktype><D:owner>o</D:owner></D:lockinfo>")
    return body, {"Timeout": timeout, "Content-Type": "application/xml"}


def test_locks(srv):
    # Nobody holds a lock for longer than the server allows, and one client address cannot take
    # every lock: past its share it is refused, other clients still lock, and a lock freed makes
    # room again. Past the total every client is refused.
    conns = {}

    def lock(source):
        c = conns.get(source)
        if c is None:
            c = conns[source] = http.client.HTTPConnection(srv.host, srv.port, timeout=WAIT, source_address=(source, 0))
        body, headers = lock_request()
        c.request("LOCK", "/alive.txt", body, headers)
        r = c.getresponse()
        text = r.read()
        return r.status, r.getheader("Lock-Token"), text

    held = {}
    st, token, body = lock("127.0.0.1")
    assert st == 200, st
    seconds = int(re.search(rb"<D:timeout>Second-(\d+)</D:timeout>", body).group(1))
    assert 0 < seconds <= 3600, body
    held.setdefault("127.0.0.1", []).append(token)
    while True:
        st, token, _ = lock("127.0.0.1")
        if st != 200:
            break
        held["127.0.0.1"].append(token)
        assert len(held["127.0.0.1"]) <= 500, "one client took more than 500 locks"
    assert st == 507, st
    share = len(held["127.0.0.1"])
    st, token, _ = lock("127.0.0.2")
    assert st == 200, ("another client is refused", st)
    held.setdefault("127.0.0.2", []).append(token)
    # The total: more clients until every one is refused.
    refused = False
    for i in range(3, 64):
        source = "127.0.0.%d" % i
        while True:
            st, token, _ = lock(source)
            if st != 200:
                break
            held.setdefault(source, []).append(token)
        assert st == 507, st
        if source not in held:
            refused = True
            break
    assert refused, "locks were never refused in total"
    # Refresh keeps a lock within the same longest timeout.
    c = conns["127.0.0.1"]
    c.request("LOCK", "/alive.txt", headers={"Timeout": "Second-99999999", "If": "(%s)" % held["127.0.0.1"][0]})
    r = c.getresponse()
    body = r.read()
    assert r.status == 200, r.status
    assert 0 < int(re.search(rb"Second-(\d+)", body).group(1)) <= 3600, body
    for source, tokens in held.items():
        c = conns[source]
        for t in tokens:
            c.request("UNLOCK", "/alive.txt", headers={"Lock-Token": t})
            r = c.getresponse()
            r.read()
            assert r.status == 204, r.status
    st, token, _ = lock("127.0.0.1")
    assert st == 200, st
    c = conns["127.0.0.1"]
    c.request("UNLOCK", "/alive.txt", headers={"Lock-Token": token})
    c.getresponse().read()
    for c in conns.values():
        c.close()
    assert share <= 500
    assert get_alive(srv) == 200


def test_deep_copies(srv, root):
    # Copies of deep trees cost what their entries cost: six at once leave other clients
    # answered, a tree past the bound is refused with nothing left behind, and a stop during
    # the copies ends within the server's limit.
    names = ["chain%d" % i for i in range(6)]
    for n in names:
        webtest.make_deep(root, n, COPY_DEPTH)
    webtest.make_deep(root, "toodeep", 1500)
    results = {}
    threads = [threading.Thread(target=copy_status, args=(srv, n, n + "-copy", results)) for n in names]
    for t in threads:
        t.start()
    assert get_alive(srv) == 200, "an ordinary client waited for the copies"
    for t in threads:
        t.join(WAIT * 4 + 10)
    assert all(results[n] == 201 for n in names), results
    for n in names:
        assert os.path.exists(os.path.join(root, n + "-copy", *(["d"] * COPY_DEPTH), "leaf.txt"))
    results = {}
    copy_status(srv, "toodeep", "toodeep-copy", results)
    assert results["toodeep"] == 403, results
    assert not os.path.lexists(os.path.join(root, "toodeep-copy"))
    # Again, and stop the server while they run.
    for n in names:
        subprocess.call(["rm", "-rf", os.path.join(root, n + "-copy")])
    results = {}
    threads = [threading.Thread(target=copy_status, args=(srv, n, n + "-copy", results)) for n in names]
    for t in threads:
        t.start()
    deadline = time.monotonic() + WAIT
    while not any(os.path.exists(os.path.join(root, n + "-copy")) for n in names):
        assert time.monotonic() < deadline, "no copy began"
        time.sleep(0.01)
    start = time.monotonic()
    srv.proc.signal(signal.SIGTERM)
    rc = srv.proc.wait()
    took = time.monotonic() - start
    for t in threads:
        t.join(WAIT)
    err = srv.proc.stderr()
    assert "Sanitizer" not in err and "runtime error" not in err, err
    assert rc in (0, 2), (rc, err[-2000:])  # 2: a copy still running was cut off
    assert took < STOP_LIMIT + 10, "the stop took %.1f s" % took


def ws_open_raw(srv):
    """A chat WebSocket that never reads: the socket and the status of the upgrade."""
    s = socket.create_connection((srv.host, srv.port), timeout=WAIT)
    s.sendall(("GET /api/chat/ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % srv.addr).encode())
    buf = b""
    try:
        while b"\r\n" not in buf:
            chunk = s.recv(4096)
            if not chunk:
                return s, None
            buf += chunk
    except ConnectionError:
        return s, None
    return s, int(buf.split(b" ", 2)[1])


async def chat_history_checks(srv):
    # A history larger than the bound keeps the newest messages; a crowd of pages that join and
    # never read it costs the server no copy each.
    a = await websockets.connect("ws://%s/api/chat/ws" % srv.addr, open_timeout=WAIT, ping_interval=None, max_size=None)
    text = "x" * (15 * MIB)
    sent = 8
    for i in range(sent):
        await a.send(json.dumps({"text": text + str(i)}))
        assert json.loads(await asyncio.wait_for(a.recv(), BIG_WAIT))["text"] == text + str(i)
    base = rss_mb(srv, "VmRSS")
    crowd = []
    try:
        for i in range(30):
            s, st = await asyncio.get_running_loop().run_in_executor(None, ws_open_raw, srv)
            crowd.append(s)
            assert st == 101, st
            grown = rss_mb(srv, "VmRSS") - base
            assert grown < 600, "%d pages joining took the server %d MiB further" % (i + 1, grown)
        assert rss_mb(srv) < 1500, "peak %d MiB" % rss_mb(srv)
        b = await websockets.connect("ws://%s/api/chat/ws" % srv.addr, open_timeout=WAIT, ping_interval=None,
                                     max_size=None)
        hist = json.loads(await asyncio.wait_for(b.recv(), BIG_WAIT))
        assert 0 < len(hist) < sent and hist[-1]["text"] == text + str(sent - 1), len(hist)
        assert sum(len(m["text"]) for m in hist) <= 96 * MIB
        # The history endpoint tells the same, and counts every message ever sent.
        st, body = await asyncio.get_running_loop().run_in_executor(None, http_get, srv, "/api/messages?since=%d" % (sent - 1))
        assert st == 200 and [m["text"] for m in json.loads(body)] == [text + str(sent - 1)]
        await a.send(json.dumps({"text": "after"}))
        for ws in (a, b):
            assert json.loads(await asyncio.wait_for(ws.recv(), BIG_WAIT))["text"] == "after"
        await b.close()
    finally:
        for s in crowd:
            s.close()
        await a.close()


def http_get(srv, path):
    c = http.client.HTTPConnection(srv.host, srv.port, timeout=BIG_WAIT)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def test_websockets(base, root):
    # Open WebSockets take only a share of the connections: past it an upgrade is refused, and
    # other clients keep being answered.
    srv = limited_server(base, root, 300)
    socks = []
    try:
        statuses = []
        for _ in range(120):
            s, st = ws_open_raw(srv)
            socks.append(s)
            statuses.append(st)
        assert 101 in statuses and 503 in statuses, statuses
        for _ in range(20):
            assert get_alive(srv) == 200, "a client was shut out by the WebSockets"
    finally:
        for s in socks:
            s.close()
        srv.stop()


def test_slow_bodies(base, root):
    # Bodies that trickle hold little memory, are cut once below the minimum rate, and make room
    # for new clients when the connection cap is reached.
    # The crowd below must be in before the window ends; a sanitizer build under load needs longer.
    window = 30 if os.environ.get("ZORV_CHECKED_BUILD") == "1" else 10
    srv = limited_server(base, root, 1024, extra=["--body-window-ms", str(window * 1000)])
    socks = []
    try:
        start = time.monotonic()
        for i in range(1100):
            try:
                s = socket.create_connection((srv.host, srv.port), timeout=WAIT)
                s.sendall(b"PUT /slow%d HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nx" % i)
                socks.append(s)
            except ConnectionError:
                pass
        answered = sum(get_alive(srv) == 200 for _ in range(20))
        assert time.monotonic() - start < window, "the crowd took longer than the window"
        assert answered == 20, "%d of 20 probes answered" % answered
        assert rss_mb(srv) < 250, "peak %d MiB" % rss_mb(srv)
        # One more that keeps trickling, a byte every half second, far below the rate: it is cut
        # off within the window (and the time the bytes bought).
        t = socket.create_connection((srv.host, srv.port), timeout=WAIT)
        t.sendall(b"PUT /trickle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n")
        began = time.monotonic()
        cut = False
        while time.monotonic() - began < window + 20 and not cut:
            try:
                t.sendall(b"x")
                t.settimeout(0.5)
                cut = t.recv(1) == b""
            except socket.timeout:
                pass
            except OSError:
                cut = True
        t.close()
        assert cut, "a trickling body was never cut off"
    finally:
        for s in socks:
            s.close()
        srv.stop()
    leftovers = [n for n in os.listdir(root) if n.startswith(".zorv-upload-") or n.startswith("slow")]
    assert not leftovers, leftovers


def test_download_cut(srv):
    # A client that leaves in the middle of a large download (the body goes out straight from
    # the file) ends only its own connection.
    path = os.path.join(srv.root, "big.bin")
    with open(path, "wb") as f:
        f.truncate(256 * MIB)
    try:
        for _ in range(3):
            with socket.create_connection((srv.host, srv.port), timeout=WAIT) as s:
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                got = 0
                while got < 4 * MIB:
                    chunk = s.recv(MIB)
                    assert chunk, "the download ended early"
                    got += len(chunk)
            assert get_alive(srv) == 200
        st, headers, body = srv.request("GET", "/big.bin", headers={"Range": "bytes=%d-%d" % (100 * MIB, 100 * MIB + 9)})
        assert st == 206 and body == b"\0" * 10, (st, body)
    finally:
        os.unlink(path)


def main():
    zorvtest.ensure_private_netns()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the crowds' own sockets
    base = tempfile.mkdtemp(prefix="zorv-web-totals-")
    try:
        root = os.path.join(base, "send")
        os.makedirs(root)
        with open(os.path.join(root, "alive.txt"), "wb") as f:
            f.write(b"alive")
        which = sys.argv[1:]  # names of cases to run alone, for a quick loop
        cases = [
            ("host", lambda: with_server(root, test_host)),
            ("download_cut", lambda: with_server(root, test_download_cut)),
            ("locks", lambda: with_server(root, test_locks)),
            ("websockets", lambda: test_websockets(base, root)),
            ("slow_bodies", lambda: test_slow_bodies(base, root)),
            ("chat", lambda: with_server(root, lambda srv: asyncio.run(chat_history_checks(srv)))),
            ("copies", lambda: test_copies(root)),
        ]
        for name, run in cases:
            if not which or name in which:
                run()
                print("ok", name, flush=True)
    finally:
        # rm copes with trees deeper than Python's own removal can walk.
        subprocess.call(["rm", "-rf", base])
    print("ok")


def with_server(root, fn):
    srv = webtest.Server(root)
    try:
        fn(srv)
    except BaseException:
        print("server log:\n" + srv.proc.stderr()[-20000:])
        srv.discard()
        raise
    srv.stop()


def test_copies(root):
    srv = webtest.Server(root)
    try:
        test_deep_copies(srv, root)
    except BaseException:
        print("server log:\n" + srv.proc.stderr()[-20000:])
        raise
    finally:
        srv.discard()


if __name__ == "__main__":
    main()
