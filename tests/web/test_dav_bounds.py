"""The WebDAV handler under requests that make it build or hold much from little: namespace
declarations and attributes that multiply the work per element, dead properties that pile up
(and outlive their files), names that XML cannot carry, odd names and foreign destinations, and
large answers held in the spool by clients that do not read. Each case checks the server's peak
memory or its spool, its answer, and that it still answers an ordinary request."""

import os
import shutil
import socket
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from urllib.parse import quote, unquote_to_bytes

import zorvtest
import webtest

HEAD = b'<?xml version="1.0" encoding="utf-8"?>'
D = "{DAV:}"
CHECKED = os.environ.get("ZORV_CHECKED_BUILD") == "1"
# The dead-property total's peak-memory bound in KiB. A sanitizer's shadow memory and its
# allocator, which reuses freed memory late, raise a checked build's peak (180 MiB under
# ThreadSanitizer); an unbounded server still goes far past the larger bound.
DEAD_TOTAL_BOUND = 150 * 1024 * (3 if CHECKED else 1)


def call(srv, method, path, body=None, headers=None):
    c = srv.connection(timeout=zorvtest.HANG)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def alive(srv):
    st, body = call(srv, "GET", "/alive.txt")
    assert (st, body) == (200, b"alive"), (st, body)


def kib(srv, key):
    return webtest.proc_status(srv.proc.p.pid, key)


def cpu_seconds(srv):
    with open("/proc/%d/stat" % srv.proc.p.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def multistatus(body):
    """The answer parsed as XML (it must be well-formed): {href: {property: element}}."""
    out = {}
    for r in ET.fromstring(body).iter(D + "response"):
        props = {}
        for ps in r.iter(D + "propstat"):
            if " 200 " in ps.find(D + "status").text:
                for p in ps.find(D + "prop"):
                    props[p.tag] = p
        out[r.find(D + "href").text] = props
    return out


def proppatch(props, decls=b""):
    return (HEAD + b'<D:propertyupdate xmlns:D="DAV:"' + decls + b"><D:set><D:prop>" + props +
            b"</D:prop></D:set></D:propertyupdate>")


def test_namespace_scope(srv, root):
    # Thousands of prefixes declared once, a thousand properties below them: what is kept of
    # each property is its own namespace and the bindings its value uses, not the whole scope.
    n = 5000
    decls = b"".join(b' xmlns:n%d="urn:ns:%d"' % (i, i) for i in range(n))
    props = b"".join(b"<n%d:p><n%d:v>%d</n%d:v></n%d:p>" % (i, i + 1, i, i + 1, i) for i in range(1000))
    before = kib(srv, "VmRSS")
    st, body = call(srv, "PROPPATCH", "/alive.txt", proppatch(props, decls))
    grown = kib(srv, "VmHWM") - before
    assert st == 207 and body.count(b"HTTP/1.1 200 OK") == 1, (st, body[:300])
    assert grown < 150 * 1024, "one PROPPATCH of %d bytes grew the server by %d KiB" % (len(decls) + len(props), grown)
    # Each value comes back with the namespace its inner element had.
    want = b"".join(b'<n%d:p xmlns:n%d="urn:ns:%d"/>' % (i, i, i) for i in (0, 998))
    st, body = call(srv, "PROPFIND", "/alive.txt", HEAD + b'<D:propfind xmlns:D="DAV:"><D:prop>' + want +
                    b"</D:prop></D:propfind>", {"Depth": "0"})
    assert st == 207, st
    got = multistatus(body)["/alive.txt"]
    for i in (0, 998):
        value = got["{urn:ns:%d}p" % i]
        assert [(c.tag, c.text) for c in value] == [("{urn:ns:%d}v" % (i + 1), str(i))], ET.tostring(value)
    alive(srv)


def test_attribute_scope(srv):
    # Prefixes under many nested elements that each carry many attributes: each element's names
    # are resolved once, not by searching every ancestor's attributes for every name.
    levels, attrs = 200, 400
    attr = b"".join(b' a%d="v"' % i for i in range(attrs))
    body = (HEAD + b'<D:propfind xmlns:D="DAV:" xmlns:x="urn:x"><D:prop>' + (b"<x:e" + attr + b">") * levels +
            b"<x:l/>" * 30000 + b"</x:e>" * levels + b"</D:prop></D:propfind>")
    assert len(body) < 1000000
    before = cpu_seconds(srv)
    st, _ = call(srv, "PROPFIND", "/alive.txt", body, {"Depth": "0"})
    spent = cpu_seconds(srv) - before
    assert st == 207, st
    # A guard far above what the work costs (milliseconds), not a measurement.
    assert spent < 3, "one PROPFIND of %d bytes took %.1f s of the server's time" % (len(body), spent)
    alive(srv)


def test_dead_property_total(srv, root):
    # Dead properties are bounded in total: past the bound a PROPPATCH is refused as storage the
    # server will not give; properties of files removed behind the server's back are dropped.
    value = b"v" * (60 * 1024)
    props = b"".join(b'<p%d xmlns="urn:x">' % i + value + b"</p%d>" % i for i in range(16))
    before = kib(srv, "VmRSS")
    refused_at = None
    for i in range(200):
        name = "dead%03d.txt" % i
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"x")
        st, body = call(srv, "PROPPATCH", "/" + name, proppatch(props))
        assert st == 207, (i, st)
        if b"507" in body:
            assert b"HTTP/1.1 200 OK" not in body, body[:300]
            refused_at = i
            break
    grown = kib(srv, "VmHWM") - before
    assert refused_at is not None, "200 PROPPATCHes of 16 x 60 KB were all kept"
    assert grown < DEAD_TOTAL_BOUND, "dead properties grew the server by %d KiB" % grown
    # Those kept still come back.
    st, body = call(srv, "PROPFIND", "/dead000.txt", HEAD + b'<D:propfind xmlns:D="DAV:"><D:prop>'
                    b'<p3 xmlns="urn:x"/></D:prop></D:propfind>', {"Depth": "0"})
    assert st == 207 and multistatus(body)["/dead000.txt"]["{urn:x}p3"].text == value.decode(), body[:300]
    # Removed outside WebDAV, their properties make room again.
    for i in range(refused_at + 1):
        os.remove(os.path.join(root, "dead%03d.txt" % i))
    with open(os.path.join(root, "dead-after.txt"), "wb") as f:
        f.write(b"x")
    # (The server looks for them at most once a second: asked again until it did.)
    deadline = time.monotonic() + zorvtest.HANG
    while True:
        st, body = call(srv, "PROPPATCH", "/dead-after.txt", proppatch(props))
        assert st == 207, st
        if b"507" not in body:
            break
        assert time.monotonic() < deadline, "the properties of removed files were never dropped"
        time.sleep(0.2)
    assert b"HTTP/1.1 200 OK" in body, body[:300]
    # A file made again under a removed name does not get the old properties back.
    with open(os.path.join(root, "dead000.txt"), "wb") as f:
        f.write(b"x")
    st, body = call(srv, "PROPFIND", "/dead000.txt", HEAD + b'<D:propfind xmlns:D="DAV:"><D:prop>'
                    b'<p3 xmlns="urn:x"/></D:prop></D:propfind>', {"Depth": "0"})
    assert st == 207 and "{urn:x}p3" not in multistatus(body)["/dead000.txt"], body[:300]
    for name in os.listdir(root):
        if name.startswith("dead"):
            os.remove(os.path.join(root, name))
    alive(srv)


def test_names_xml_cannot_carry(srv, root):
    # A name with a control character (made over WebDAV) or one that is not UTF-8 (made on disk)
    # leaves every listing well-formed and each entry addressed by its own href; names that are
    # not UTF-8 are refused when a client makes them.
    folder = os.path.join(root, "odd")
    os.makedirs(folder)
    for path, want in (("/odd/ctl%1b%5b31m", 201), ("/odd/%ff%fe", 400), ("/odd/bad%c3%28.txt", 400),
                       ("/odd/ok%c3%a9.txt", 201)):
        st, _ = call(srv, "PUT", path, b"x")
        assert st == want, (path, st)
    st, _ = call(srv, "MKCOL", "/odd/%ed%a0%80dir")  # an encoded surrogate is no UTF-8 either
    assert st == 400, st
    st, _ = call(srv, "MOVE", "/odd/ok%c3%a9.txt", headers={"Destination": "/odd/%ff"})
    assert st == 400, st
    with open(os.open(os.fsencode(folder) + b"/disk\xff\x01", os.O_WRONLY | os.O_CREAT, 0o644), "wb") as f:
        f.write(b"on disk")
    names = sorted(os.listdir(os.fsencode(folder)))
    assert names == [b"ctl\x1b[31m", b"disk\xff\x01", b"ok\xc3\xa9.txt"], names
    for body in (None, HEAD + b'<D:propfind xmlns:D="DAV:"><D:prop><D:displayname/><D:resourcetype/>'
                 b"</D:prop></D:propfind>"):
        st, answer = call(srv, "PROPFIND", "/odd", body, {"Depth": "1"})
        assert st == 207, st
        listed = multistatus(answer)  # well-formed, or this fails
        hrefs = sorted(unquote_to_bytes(h) for h in listed if h != "/odd/")
        assert hrefs == [b"/odd/" + n for n in names], hrefs
        shown = {unquote_to_bytes(h): p.get(D + "displayname") for h, p in listed.items()}
        assert shown[b"/odd/ok\xc3\xa9.txt"].text == "ok\u00e9.txt", shown
    # The page: valid UTF-8 without raw control characters, every row addressing its own entry.
    st, page = call(srv, "GET", "/odd")
    assert st == 200, st
    text = page.decode("utf-8")  # fails when a name's bytes went in raw
    assert not any(ord(c) < 32 and c not in "\t\n\r" for c in text), "a raw control character in the page"
    for n in names:
        assert ('data-path="%s"' % quote(b"/odd/" + n, safe="/")) in text, (n, text[-2000:])
    # rclone lists the folder (it fails on an answer that is not well-formed).
    r = webtest.run(["rclone", "--config", os.devnull, "--webdav-url", srv.url, "--webdav-vendor", "other",
                     "--low-level-retries", "1", "--retries", "1", "lsf", ":webdav:odd"])
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert "ok\u00e9.txt" in r.stdout.decode(errors="replace"), r.stdout
    # A property value carrying what XML 1.0 cannot hold is refused, not kept to break answers.
    for value in (b"&#27;[31m", b"\x1b", b"\xff"):
        st, _ = call(srv, "PROPPATCH", "/alive.txt", proppatch(b'<c xmlns="urn:x">' + value + b"</c>"))
        assert st == 400, (value, st)
    alive(srv)


def test_plain_answers(srv, root):
    # (what, method, path, headers, expected status)
    long_name = "/" + "n" * 256
    port = srv.port
    other = "http://other.example:%d/copied.txt" % port
    cases = [
        ("GET of a name too long", "GET", long_name, {}, 404),
        ("HEAD of a name too long", "HEAD", long_name, {}, 404),
        ("PROPFIND of a name too long", "PROPFIND", long_name, {"Depth": "0"}, 404),
        ("DELETE of a name too long", "DELETE", long_name, {}, 404),
        ("PUT of a name too long", "PUT", long_name, {}, 400),
        ("MKCOL of a name too long", "MKCOL", long_name, {}, 400),
        ("COPY to another host", "COPY", "/alive.txt", {"Destination": other}, 502),
        ("MOVE to another host", "MOVE", "/alive.txt", {"Destination": other}, 502),
        ("COPY to another port", "COPY", "/alive.txt",
         {"Destination": "http://127.0.0.1:%d/copied.txt" % (port + 1)}, 502),
        ("COPY to this server by URL", "COPY", "/alive.txt",
         {"Destination": srv.url + "/copied.txt"}, 201),
        ("MOVE to this server by path", "MOVE", "/copied.txt", {"Destination": "/moved.txt"}, 201),
    ]
    for what, method, path, headers, want in cases:
        body = b"x" if method == "PUT" else None
        st, _ = call(srv, method, path, body, headers)
        assert st == want, (what, st)
    assert not os.path.exists(os.path.join(root, "copied.txt"))
    assert os.path.exists(os.path.join(root, "moved.txt"))
    os.remove(os.path.join(root, "moved.txt"))
    alive(srv)


def test_spool_total(srv, root, spool_dir):
    # Four large answers whose clients read nothing: what the spool holds for them together stays
    # bounded; those past the bound are refused, and the space comes back once they are gone.
    folder = os.path.join(root, "wide")
    os.makedirs(folder)
    for i in range(300):
        open(os.path.join(folder, "f%03d" % i), "wb").close()
    ns = b"urn:" + b"x" * 200
    names = b"".join(b"<p%d/>" % i for i in range(1000))
    body = HEAD + b'<D:propfind xmlns:D="DAV:"><D:prop xmlns="' + ns + b'">' + names + b"</D:prop></D:propfind>"
    data = (b"PROPFIND /wide HTTP/1.1\r\nHost: %s\r\nDepth: 1\r\nContent-Length: %d\r\n\r\n" %
            (srv.addr.encode(), len(body)) + body)
    socks, heads = [], []
    try:
        for _ in range(4):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            # Four answers of tens of MB each are built before their heads go out: a loaded
            # ThreadSanitizer build took more than the plain guard for the last.
            s.settimeout(zorvtest.HANG * (3 if CHECKED else 1))
            s.connect((srv.host, srv.port))
            s.sendall(data)
            socks.append(s)
        for s in socks:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(1)
                assert chunk, "no answer"
                head += chunk
            heads.append(head)
        statuses = sorted(int(h.split()[1]) for h in heads)
        spooled = spool_bytes(srv, spool_dir)
        assert spooled <= 160 << 20, "the spool holds %d MiB for four answers" % (spooled >> 20)
        assert statuses[0] == 207 and statuses[-1] == 507, statuses
    finally:
        for s in socks:
            s.close()
    # Once the answers are gone, their space is free again.
    st, answer = call(srv, "PROPFIND", "/wide", body, {"Depth": "1"})
    assert st == 207 and answer.count(b"<D:response>") == 301, st
    alive(srv)


def spool_bytes(srv, spool_dir):
    total = 0
    fd_dir = "/proc/%d/fd" % srv.proc.p.pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
            if target.startswith(spool_dir) and target.endswith("(deleted)"):
                total += os.stat(os.path.join(fd_dir, fd)).st_size
        except OSError:
            continue
    return total


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-web-bounds-")
    try:
        root = os.path.join(base, "served")
        spool_dir = os.path.join(base, "spool")
        os.makedirs(root)
        os.makedirs(spool_dir)
        with open(os.path.join(root, "alive.txt"), "wb") as f:
            f.write(b"alive")
        os.environ["TMPDIR"] = spool_dir
        # Under AddressSanitizer freed memory stays mapped in its quarantine (256 MiB by default),
        # which the peak memory would count as the server's own.
        os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
        srv = webtest.Server(root)
        try:
            test_namespace_scope(srv, root)
            test_attribute_scope(srv)
            test_dead_property_total(srv, root)
            test_names_xml_cannot_carry(srv, root)
            test_plain_answers(srv, root)
            test_spool_total(srv, root, spool_dir)
        except BaseException:
            print("server log:\n" + srv.proc.stderr()[-5000:])
            raise
        finally:
            srv.stop()
    finally:
        os.environ.pop("TMPDIR", None)
        shutil.rmtree(base, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
