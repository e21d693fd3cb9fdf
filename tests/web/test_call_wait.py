"""The call route's long poll holds no server thread: more pages wait on a room than the server
has threads, and plain requests and the join still get through; the join answers every wait, the
end of a room answers its waits empty, and a stop with waits open ends at once and cleanly."""

import json
import os
import shutil
import tempfile
import threading
import time

import zorvtest
import webtest
from calltest import create, end

WAITERS = 12  # the server runs four threads


def start_waits(srv, room, n):
    out = [None] * n

    def waiter(i):
        try:
            out[i] = srv.request("GET", "/api/call/wait?room=" + room)
        except Exception as e:  # a stop cuts the connection
            out[i] = e

    threads = [threading.Thread(target=waiter, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    return threads, out


def wait_open(srv, room, n):
    """Until the server has taken n waits on room (its debug log names each)."""
    end_at = time.monotonic() + zorvtest.HANG
    while time.monotonic() < end_at:
        if srv.proc.stderr().count("call wait on %s:" % room) >= n:
            return
        time.sleep(0.02)
    raise AssertionError("the server took fewer than %d waits:\n%s" % (n, srv.proc.stderr()))


def join_all(threads):
    for t in threads:
        t.join(zorvtest.HANG)
        assert not t.is_alive(), "a wait did not end"


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-web-callwait-")
    try:
        root = os.path.join(base, "root")
        os.makedirs(root)
        with open(os.path.join(root, "a.txt"), "wb") as f:
            f.write(b"a")
        srv = webtest.Server(root, extra=["--log-level", "debug"])
        try:
            assert create(srv, "many")[0] == 200
            threads, out = start_waits(srv, "many", WAITERS)
            wait_open(srv, "many", WAITERS)
            st, _, body = srv.request("GET", "/a.txt")
            assert (st, body) == (200, b"a"), (st, body)
            st, _, body = srv.request("PROPFIND", "/", headers={"Depth": "1"})
            assert st == 207 and b"a.txt" in body, (st, body)
            assert all(o is None for o in out), out  # nobody has joined yet
            st, _, body = srv.request("POST", "/api/call/join", body='{"room":"many"}')
            assert st == 200 and json.loads(body)["status"] == "joined", body
            join_all(threads)
            for o in out:
                assert o[0] == 200 and json.loads(o[2]) == {"status": "joined"}, o

            # The end of a room answers its waits, empty.
            assert create(srv, "gone")[0] == 200
            threads, out = start_waits(srv, "gone", 3)
            wait_open(srv, "gone", 3)
            assert end(srv, "gone")[0] == 200
            join_all(threads)
            assert all(o[0] == 200 and o[2] == b"" for o in out), out

            # A stop does not wait for open waits.
            assert create(srv, "stop")[0] == 200
            threads, out = start_waits(srv, "stop", 6)
            wait_open(srv, "stop", 6)
        finally:
            srv.stop()
        join_all(threads)
        assert all(not isinstance(o, tuple) or o[0] == 200 for o in out), out
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
