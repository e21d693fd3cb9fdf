"""curl against the server: Range requests, a table of path escapes that must read and write
nothing outside the served folder, and the staging folder's linked entries served read-only."""

import os
import shutil
import socket
import sys
import tempfile

import zorvtest
import webtest

PREFIX = b"\xe2\x86\x92"  # a pseudo-link file starts with the arrow


def curl(srv, method, path, data=None, headers=(), path_as_is=False):
    """(status, headers dict, body) of one request made by curl."""
    out = tempfile.NamedTemporaryFile(delete=False)
    hdr = tempfile.NamedTemporaryFile(delete=False)
    out.close()
    hdr.close()
    cmd = ["curl", "-sS", "-k", "-X", method, "-o", out.name, "-D", hdr.name, "-w", "%{http_code}"]
    if path_as_is:
        cmd.append("--path-as-is")
    for h in headers:
        cmd += ["-H", h]
    if data is not None:
        cmd += ["--data-binary", "@-"]
    cmd.append(srv.url + path)
    try:
        r = webtest.run(cmd, input=data)
        with open(out.name, "rb") as f:
            body = f.read()
        with open(hdr.name, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
        h = {}
        for ln in lines:
            if ":" in ln:
                k, v = ln.split(":", 1)
                h[k.strip().lower()] = v.strip()
        return int(r.stdout.decode() or 0), h, body
    finally:
        os.unlink(out.name)
        os.unlink(hdr.name)


def raw_request(srv, text):
    """Sends a request as given (curl cleans what this must not); gives the status line."""
    with socket.create_connection((srv.host, srv.port), timeout=30) as s:
        s.sendall(text.encode())
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n", 1)[0].decode()


def snapshot(path):
    out = {}
    for d, _, files in os.walk(path):
        for f in files:
            p = os.path.join(d, f)
            with open(p, "rb") as fh:
                out[p] = fh.read()
    return out


def test_ranges(srv, root):
    data = bytes(range(256)) * 40
    with open(os.path.join(root, "clip.MOV"), "wb") as f:
        f.write(data)
    size = len(data)
    cases = [
        # range header, status, content-range, expected bytes
        ("bytes=10-19", 206, "bytes 10-19/%d" % size, data[10:20]),
        ("bytes=-5", 206, "bytes %d-%d/%d" % (size - 5, size - 1, size), data[-5:]),
        ("bytes=%d-" % (size - 3), 206, "bytes %d-%d/%d" % (size - 3, size - 1, size), data[-3:]),
        ("bytes=%d-" % size, 416, "bytes */%d" % size, None),
        ("bytes=0-1,5-6", 200, None, data),
    ]
    for rng, status, crange, body in cases:
        st, h, b = curl(srv, "GET", "/clip.MOV", headers=["Range: " + rng])
        assert st == status, (rng, st)
        if crange:
            assert h.get("content-range") == crange, (rng, h)
        if body is not None:
            assert b == body, rng
        if status != 416:
            assert h.get("content-type") == "video/mp4" and h.get("accept-ranges") == "bytes", h


def test_escapes(srv, base, root):
    outside = os.path.join(base, "outside")
    secret = open(os.path.join(outside, "secret.txt"), "rb").read()
    os.symlink(outside, os.path.join(root, "link_out"))
    with open(os.path.join(root, "f.txt"), "wb") as f:
        f.write(b"inside")
    before = snapshot(outside)
    reads = [
        ("/%2e%2e/outside/secret.txt", False),
        ("/..%2Foutside%2Fsecret.txt", False),
        ("/%2e%2e%2f%2e%2e%2foutside/secret.txt", False),
        ("/../outside/secret.txt", True),
        ("/link_out/secret.txt", False),
    ]
    for path, as_is in reads:
        st, _, body = curl(srv, "GET", path, path_as_is=as_is)
        assert st in (403, 404), (path, st)
        assert secret not in body, path
    writes = [
        ("PUT", "/link_out/new.txt", []),
        ("PUT", "/%2e%2e/outside/new.txt", []),
        ("MKCOL", "/link_out/newdir", []),
        ("COPY", "/f.txt", ["Destination: %s/%%2e%%2e/outside/copied.txt" % srv.url]),
        ("COPY", "/f.txt", ["Destination: /..%2Foutside%2Fcopied.txt"]),
        ("MOVE", "/f.txt", ["Destination: http://elsewhere.invalid/../../outside/moved.txt"]),
        ("COPY", "/f.txt", ["Destination: /link_out/copied.txt"]),
        ("DELETE", "/link_out/secret.txt", []),
        ("MOVE", "/link_out/secret.txt", ["Destination: /stolen.txt"]),
    ]
    for method, path, headers in writes:
        st, _, _ = curl(srv, method, path, data=b"x" if method == "PUT" else None, headers=headers)
        assert st >= 400 or method in ("COPY", "MOVE"), (method, path, st)
        assert snapshot(outside) == before, (method, path, st)
    assert not os.path.exists(os.path.join(root, "stolen.txt"))
    # A target that is not rooted climbs: refused before anything is looked at.
    line = raw_request(srv, "GET ../outside/secret.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert " 403 " in line, line
    line = raw_request(srv, "GET /%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert " 400 " in line, line


def test_resolving(srv_factory, base):
    linked = os.path.join(base, "linked")
    os.makedirs(linked)
    for name, content in (("a.txt", b"target a"), ("b.txt", b"target b"), ("prefixed.txt", PREFIX + b"/etc/passwd")):
        with open(os.path.join(linked, name), "wb") as f:
            f.write(content)
    send = os.path.join(base, "send")
    os.makedirs(send)
    os.symlink(linked, os.path.join(send, "linkdir"))
    os.symlink("../linked/prefixed.txt", os.path.join(send, "prefixed"))  # relative target
    webtest.write_pseudo_link(os.path.join(send, "pseudo"), os.path.join(linked, "b.txt"))
    with open(os.path.join(send, "own.txt"), "wb") as f:
        f.write(b"own")
    before = snapshot(linked)
    srv = srv_factory(send)
    try:
        assert curl(srv, "GET", "/linkdir/a.txt")[2] == b"target a"
        assert curl(srv, "GET", "/pseudo")[2] == b"target b"
        st, _, body = curl(srv, "PROPFIND", "/linkdir", headers=["Depth: 1"])
        assert st == 207 and b"/linkdir/a.txt" in body, body
        refused = [
            ("PUT", "/linkdir/a.txt", []),
            ("PUT", "/linkdir/new.txt", []),
            ("PUT", "/pseudo", []),
            ("DELETE", "/linkdir", []),
            ("DELETE", "/linkdir/a.txt", []),
            ("DELETE", "/pseudo", []),
            ("MKCOL", "/linkdir/sub", []),
            ("MOVE", "/linkdir", ["Destination: /moved"]),
            ("MOVE", "/own.txt", ["Destination: /linkdir/own.txt"]),
            ("PROPPATCH", "/linkdir/a.txt", []),
            # Only the program plants pseudo-links: neither an upload nor a copy may make one.
            ("PUT", "/planted", []),
            ("COPY", "/prefixed", ["Destination: /copied"]),
        ]
        for method, path, headers in refused:
            data = None
            if method == "PUT":
                data = PREFIX + b"/etc/passwd" if path == "/planted" else b"overwritten"
            if method == "PROPPATCH":
                data = (b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>'
                        b'<x xmlns="urn:t">v</x></D:prop></D:set></D:propertyupdate>')
            st, _, body = curl(srv, method, path, data=data, headers=headers)
            if method == "PROPPATCH":
                assert st == 207 and b"403" in body, (method, path, st, body)
            else:
                assert st == 403, (method, path, st)
            assert snapshot(linked) == before, (method, path)
        for name in ("planted", "copied", "moved"):
            assert not os.path.lexists(os.path.join(send, name)), name
        assert os.path.islink(os.path.join(send, "linkdir")) and os.path.exists(os.path.join(send, "pseudo"))
        # Ordinary entries stay writable.
        assert curl(srv, "PUT", "/new.txt", data=b"fresh")[0] == 201
        assert curl(srv, "GET", "/new.txt")[2] == b"fresh"
    finally:
        srv.stop()


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-web-paths-")
    try:
        os.makedirs(os.path.join(base, "outside"))
        with open(os.path.join(base, "outside", "secret.txt"), "wb") as f:
            f.write(b"top secret outside the root")
        root = os.path.join(base, "served")
        os.makedirs(root)
        srv = webtest.Server(root)
        try:
            test_ranges(srv, root)
            test_escapes(srv, base, root)
        finally:
            srv.stop()
        test_resolving(lambda r: webtest.Server(r), base)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
