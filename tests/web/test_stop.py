"""Stopping the server with a client mid-download: a reader that keeps up gets the whole file
before the server ends; a stalled one is cut off by the drain limit, and the shutdown reports
it. The keep-awake count is held exactly once while the server is active."""

import os
import re
import shutil
import socket
import sys
import tempfile
import time

import zorvtest
import webtest

SIZE = 256 << 20
# Larger than what the two sockets' buffers hold, so the download is still running at the stop,
# and small enough to be read within the drain limit however loaded the machine is.
KEEP_UP_SIZE = 24 << 20


def start_download(srv, name="big.bin"):
    s = socket.create_connection((srv.host, srv.port), timeout=120)
    s.sendall(b"GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % name.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(65536)
    assert b" 200 " in head.split(b"\r\n", 1)[0], head
    return s, len(head.split(b"\r\n\r\n", 1)[1])


def read_rest(s, got):
    while True:
        b = s.recv(1 << 20)
        if not b:
            return got
        got += len(b)


def keep_awake_counts(err):
    return [int(n) for n in re.findall(r"keep-awake (-?\d+)", err)]


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-web-stop-")
    try:
        root = os.path.join(base, "root")
        os.makedirs(root)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(SIZE)
        with open(os.path.join(root, "keep.bin"), "wb") as f:
            f.truncate(KEEP_UP_SIZE)

        # A reader that keeps reading: the running request finishes, then the server stops.
        srv = webtest.Server(root)
        s, got = start_download(srv, "keep.bin")
        srv.proc.signal(15)
        got = read_rest(s, got)
        s.close()
        err = srv.stop()
        assert got == KEEP_UP_SIZE, got
        assert "WebDAV done" in err, err
        assert keep_awake_counts(err) == [1, 0], err

        # A reader that stalls: the drain limit ends the connection and the shutdown says so.
        srv = webtest.Server(root)
        s, got = start_download(srv)
        srv.proc.signal(15)
        assert srv.proc.wait_for("WebDAV shutdown: context deadline exceeded"), srv.proc.stderr()
        got = read_rest(s, got)
        s.close()
        assert got < SIZE
        rc = srv.proc.wait()
        err = srv.proc.stderr()
        srv.proc.close()
        assert rc == 2, (rc, err)  # the tool's exit status for a failed shutdown
        assert keep_awake_counts(err) == [1, 0], err
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
