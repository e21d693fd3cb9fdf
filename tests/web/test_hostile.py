"""The server under hostile requests: one table of requests a hostile client can send (deep XML,
bodies and URLs over the limits, smuggled bodies, foreign Host names, unmarked pseudo-links, too
many properties), a folder tree deeper than any stack made on disk, and slow clients that hold
connections. After every case the server must still answer an ordinary request."""

import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time

import zorvtest
import webtest

DAV = b'<?xml version="1.0"?>'
DEEP_LEVELS = 25000


def raw(srv, data, timeout=30):
    """Sends bytes as given on a fresh connection; gives (status, headers, body, closed) of the
    first answer, closed telling whether the server closed the connection after it."""
    with socket.create_connection((srv.host, srv.port), timeout=timeout) as s:
        s.sendall(data)
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError("no answer to %r" % data[:80])
            buf += chunk
        head, rest = buf.split(b"\r\n\r\n", 1)
        lines = head.decode(errors="replace").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for ln in lines[1:]:
            k, v = ln.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        body, after = rest[:length], rest[length:]
        # Whatever else comes is a second answer (a smuggled request) or the close.
        s.settimeout(5)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                after += chunk
        except socket.timeout:
            closed = False
        return status, headers, body, closed, after


def request(method, path, body=b"", headers=(), host="127.0.0.1"):
    h = "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (method, path, host)
    for k in headers:
        h += k + "\r\n"
    if body or method in ("PROPFIND", "PROPPATCH", "LOCK", "PUT"):
        h += "Content-Length: %d\r\n" % len(body)
    return h.encode() + b"\r\n" + body


def nested(outer_open, outer_close, depth):
    return DAV + outer_open + b"<a>" * depth + b"</a>" * depth + outer_close


def props_body(n):
    """A PROPFIND naming n properties."""
    names = b"".join(b"<p%d/>" % i for i in range(n))
    return DAV + b'<D:propfind xmlns:D="DAV:"><D:prop xmlns="urn:x">' + names + b"</D:prop></D:propfind>"



def alive(srv):
    st, _, body, _, _ = raw(srv, request("GET", "/alive.txt"))
    assert st == 200 and body == b"alive", (st, body)


def lock_body(owner):
    return (DAV + b'<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:shared/></D:lockscope>'
            b"<D:locktype><D:write/></D:locktype><D:owner>" + owner + b"</D:owner></D:lockinfo>")


def proppatch_body(value):
    return (DAV + b'<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><v xmlns="urn:x">' + value +
            b"</v></D:prop></D:set></D:propertyupdate>")


def table(srv):
    """(what, request bytes, expected status, whether the connection must close)."""
    big_name = "a" * (60 * 1024)
    return [
        # (what, request bytes, expected status, must the connection close)
        ("deep PROPFIND body", request("PROPFIND", "/missing", nested(b'<D:propfind xmlns:D="DAV:">', b"</D:propfind>", 30000),
                                       ["Depth: 0"]), 400, None),
        ("deep PROPPATCH body", request("PROPPATCH", "/alive.txt", nested(b'<D:propertyupdate xmlns:D="DAV:">',
                                                                         b"</D:propertyupdate>", 30000)), 400, None),
        ("deep LOCK body", request("LOCK", "/alive.txt", nested(b'<D:lockinfo xmlns:D="DAV:">', b"</D:lockinfo>", 30000)),
         400, None),
        ("nesting at the bound", request("PROPFIND", "/", nested(b'<D:propfind xmlns:D="DAV:"><D:prop>',
                                                                 b"</D:prop></D:propfind>", 250), ["Depth: 0"]), 207, None),
        # Refused on its length, before the body is read (sent here without it: the server closes
        # at once, and bytes still arriving would reset the connection).
        ("PROPFIND body over the limit", b"PROPFIND / HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\n"
                                         b"Content-Length: 1500000\r\n\r\n", 413, True),
        ("too many properties named", request("PROPFIND", "/", props_body(1001), ["Depth: 1"]), 400, None),
        ("lock owner too long", request("LOCK", "/alive.txt", lock_body(b"o" * 20000)), 400, None),
        ("dead property too large", request("PROPPATCH", "/alive.txt", proppatch_body(b"v" * 100000)), 207, None),
        ("URL too long", request("GET", "/" + big_name), 414, None),
        ("empty file, suffix range", request("GET", "/empty.txt", headers=["Range: bytes=-5"]), 416, None),
        ("absolute link out of a plain root", request("GET", "/abs/x.txt"), 403, None),
        ("rebound domain name", request("GET", "/alive.txt", host="attacker.example:%d" % srv.port), 421, None),
        ("rebound name at the chat", request("GET", "/api/messages", host="attacker.example"), 421, None),
        ("loopback name", request("GET", "/alive.txt", host="localhost:%d" % srv.port), 200, None),
        ("machine name", request("GET", "/alive.txt", host=socket.gethostname()), 200, None),
        ("address literal", request("GET", "/alive.txt", host="[::1]:%d" % srv.port), 200, None),
        ("no Host", b"GET /alive.txt HTTP/1.0\r\n\r\n", 200, None),
    ]


def test_table(srv, root):
    for what, data, want, closes in table(srv):
        st, headers, body, closed, _ = raw(srv, data)
        assert st == want, (what, st, body[:200])
        if closes is not None:
            assert closed == closes, (what, closed)
        if what == "dead property too large":
            assert b"507" in body, body
        if what == "empty file, suffix range":
            assert headers.get("content-range") == "bytes */0", headers
        if what == "absolute link out of a plain root":
            assert body.strip() == b"Forbidden", body
        alive(srv)

    # A body in a coding the server does not read is not taken as none: its bytes never run as a
    # request of their own.
    smuggled = request("DELETE", "/victim.txt", host="127.0.0.1").replace(b"Connection: close\r\n", b"")
    data = (b"POST /alive.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled)
    st, _, _, closed, after = raw(srv, data)
    assert st == 400 and closed and after == b"", (st, closed, after)
    assert os.path.exists(os.path.join(root, "victim.txt"))


def test_streamed_multistatus(srv, root):
    # A large answer (many entries, many properties each) arrives whole and well-formed.
    folder = os.path.join(root, "many")
    os.makedirs(folder)
    for i in range(300):
        open(os.path.join(folder, "f%03d" % i), "wb").close()
    # While it is sent, its spool file is not in the served folder (the user's disk).
    with socket.create_connection((srv.host, srv.port), timeout=60) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(request("PROPFIND", "/many", props_body(1000), ["Depth: 1"]))
        assert s.recv(1024).startswith(b"HTTP/1.1 207"), "no answer"
        fd_dir = "/proc/%d/fd" % srv.proc.p.pid
        spools = []
        deadline = time.monotonic() + 60
        while not spools:
            assert time.monotonic() < deadline, "no spool file seen"
            for fd in os.listdir(fd_dir):
                try:
                    target = os.readlink(os.path.join(fd_dir, fd))
                except OSError:
                    continue
                if target.endswith("(deleted)"):
                    spools.append(target)
        assert not any(t.startswith(os.path.realpath(root)) for t in spools), spools
    st, headers, body, _, _ = raw(srv, request("PROPFIND", "/many", props_body(1000), ["Depth: 1"]), timeout=120)
    assert st == 207, st
    assert body.count(b"<D:response>") == 301 and body.endswith(b"</D:multistatus>\n"), len(body)
    assert int(headers["content-length"]) == len(body) > (1 << 20)


def test_deep_tree(srv, root):
    webtest.make_deep(root, "deep", DEEP_LEVELS)
    webtest.make_deep(root, "deep2", DEEP_LEVELS)
    st, _, _, _, _ = raw(srv, request("PROPFIND", "/deep", headers=["Depth: infinity"]))
    assert st == 403, st
    st, _, _, _, _ = raw(srv, request("COPY", "/deep2", headers=["Destination: /copied"]), timeout=120)
    assert st >= 400, st  # a copy that needs names longer than the system takes is refused...
    assert not os.path.lexists(os.path.join(root, "copied"))  # ...and leaves nothing behind
    alive(srv)
    st, _, _, _, _ = raw(srv, request("MOVE", "/deep2", headers=["Destination: /moved"]), timeout=120)
    assert st == 201, st
    for name in ("deep", "moved"):
        st, _, _, _, _ = raw(srv, request("DELETE", "/" + name), timeout=120)
        assert st == 204, (name, st)
        assert not os.path.lexists(os.path.join(root, name)), name
    alive(srv)


def test_hidden_upload(srv):
    # While an upload runs its temporary file is in the folder, and no listing shows it.
    with socket.create_connection((srv.host, srv.port), timeout=30) as s:
        s.sendall(b"PUT /up.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
        deadline = time.monotonic() + 30
        while not any(n.startswith(".zorv-upload-") for n in os.listdir(srv.root)):
            assert time.monotonic() < deadline, "the upload never began"
            time.sleep(0.02)
        for data in (request("PROPFIND", "/", headers=["Depth: 1"]), request("GET", "/")):
            st, _, body, _, _ = raw(srv, data)
            assert st in (200, 207) and b"alive.txt" in body and b".zorv-upload-" not in body, (st, body[:300])


def test_unmarked_links(base):
    # In the staging folder, only a pseudo-link the program wrote is followed; a file that merely
    # starts like one (a recording's first bytes, a text item, a file moved in) is its own bytes.
    secret = os.path.join(base, "secret.txt")
    with open(secret, "wb") as f:
        f.write(b"not to be served")
    send = os.path.join(base, "send")
    os.makedirs(os.path.join(send, "sub"))
    planted = webtest.PSEUDO_LINK_PREFIX + secret.encode()
    for path in (os.path.join(send, "planted"), os.path.join(send, "sub", "moved-in")):
        with open(path, "wb") as f:
            f.write(planted)
    webtest.write_pseudo_link(os.path.join(send, "marked"), secret)
    tampered = os.path.join(send, "tampered")
    webtest.write_pseudo_link(tampered, os.path.join(base, "other"))
    with open(tampered, "wb") as f:  # the content changed after the mark was set
        f.write(planted)
    srv = webtest.Server(send)
    try:
        st, _, _, _, _ = raw(srv, request("MOVE", "/sub/moved-in", headers=["Destination: /moved-in"]))
        assert st == 201, st
        for name in ("planted", "moved-in", "tampered"):
            st, _, body, _, _ = raw(srv, request("GET", "/" + name))
            assert st == 200 and body == planted, (name, st, body)
        st, _, body, _, _ = raw(srv, request("GET", "/marked"))
        assert st == 200 and body == b"not to be served", (st, body)
    finally:
        srv.stop()


def test_slow_clients(base, root):
    # With few descriptors, a crowd of connections trickling their headers neither locks other
    # clients out nor floods the log; each trickler is dropped once its header is overdue.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (300, hard))
    try:
        srv = webtest.Server(root, storage=tempfile.mkdtemp(prefix="zorv-web-key-", dir=base))
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    socks = []
    try:
        for _ in range(400):
            s = socket.create_connection((srv.host, srv.port), timeout=30)
            s.sendall(b"GET /alive.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            socks.append(s)
        start = time.monotonic()
        alive(srv)
        assert time.monotonic() - start < 15, "an ordinary client waited for the tricklers"
        # One trickler still open after the header bound: it is cut off.
        s = socks[-1]
        deadline = time.monotonic() + 60
        closed = False
        while time.monotonic() < deadline and not closed:
            try:
                s.sendall(b"x")
                s.settimeout(2)
                closed = s.recv(1) == b""
            except socket.timeout:
                pass
            except OSError:
                closed = True
        assert closed, "a trickling header was never cut off"
        assert time.monotonic() - start < 45
    finally:
        for s in socks:
            s.close()
        err = srv.stop()
    accepts = len(re.findall(r"WebDAV accept", err))
    assert accepts <= 3, "accept errors logged %d times" % accepts


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-web-hostile-")
    try:
        root = os.path.join(base, "served")
        os.makedirs(root)
        for name, content in (("alive.txt", b"alive"), ("victim.txt", b"victim"), ("empty.txt", b"")):
            with open(os.path.join(root, name), "wb") as f:
                f.write(content)
        outside = os.path.join(base, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "x.txt"), "wb") as f:
            f.write(b"outside")
        os.symlink(outside, os.path.join(root, "abs"))
        srv = webtest.Server(root)
        try:
            test_table(srv, root)
            test_streamed_multistatus(srv, root)
            test_deep_tree(srv, root)
            test_hidden_upload(srv)
        except BaseException:
            print("server log:\n" + srv.proc.stderr())
            raise
        finally:
            srv.stop()
        test_unmarked_links(base)
        test_slow_clients(base, root)
    finally:
        # rm copes with trees deeper than Python's own removal can walk.
        subprocess.call(["rm", "-rf", base])
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
