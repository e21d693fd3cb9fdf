"""The WebDAV client and uploads (dav_client_tool) against the built-in server, Debian's Apache 2.4
mod_dav, and a recording server that shows the exact requests and answers with chosen statuses."""

import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import zorvtest
import webtest

TOOL = os.environ.get("ZORV_DAV_CLIENT_TOOL", "dav_client_tool")


def tool(*args, stdin=None):
    r = subprocess.run([TOOL, *args], capture_output=True, timeout=300, input=stdin)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def make_tree(base):
    d = os.path.join(base, "D")
    os.makedirs(os.path.join(d, "S"))
    with open(os.path.join(d, "S", "F"), "w") as f:
        f.write("nested file\n")
    return d


class Recorder(http.server.BaseHTTPRequestHandler):
    """Records method and path; PUT of a path holding "deny" gets 403; PROPFIND answers 200."""
    protocol_version = "HTTP/1.1"
    seen = []

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        n = int(self.headers.get("Content-Length") or 0)
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().strip(), 16)
                self.rfile.read(size + 2)
                if size == 0:
                    break
        elif n:
            self.rfile.read(n)
        Recorder.seen.append((self.command, self.path))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_MKCOL(self):
        self.answer(405 if self.path == "/exists" else 201)

    def do_PUT(self):
        self.answer(403 if "deny" in self.path else 201)

    def do_PROPFIND(self):
        self.answer(200, b"plain listing")


def check_recorded_requests(work):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % srv.server_address[1]
    try:
        tree = make_tree(os.path.join(work, "rec"))
        Recorder.seen.clear()
        rc, out, err = tool("upload", tree, url)
        assert rc == 0, err
        assert Recorder.seen == [("MKCOL", "/D"), ("MKCOL", "/D%2FS"), ("PUT", "/D%2FS%2FF")], Recorder.seen
        assert out.splitlines() == ["ok F"], out

        odd = os.path.join(work, "rec", "a b#c.txt")
        with open(odd, "w") as f:
            f.write("x")
        Recorder.seen.clear()
        rc, out, err = tool("upload", odd, url)
        assert Recorder.seen == [("PUT", "/a%20b%23c.txt")], Recorder.seen

        # One refused file reports its error and the walk goes on.
        walk = os.path.join(work, "rec", "W")
        os.makedirs(walk)
        for name in ("1-first", "2-deny", "3-last"):
            with open(os.path.join(walk, name), "w") as f:
                f.write(name)
        rc, out, err = tool("upload", walk, url)
        assert out.splitlines() == ["ok 1-first", "fail 2-deny: upload W/2-deny: HTTP 403", "ok 3-last"], out

        rc, out, err = tool("list", url)
        assert rc == 1 and "unexpected status code: 200, body: plain listing" in err, err
        rc, out, err = tool("check", url)
        assert rc == 0 and "reachable" in out, err
    finally:
        srv.shutdown()
        srv.server_close()


class Hostile(http.server.BaseHTTPRequestHandler):
    """Answers every PROPFIND with 207 and the body chosen last."""
    protocol_version = "HTTP/1.1"
    answer = b""

    def log_message(self, *args):
        pass

    def do_PROPFIND(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(207)
        self.send_header("Content-Type", "application/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(Hostile.answer)))
        self.end_headers()
        self.wfile.write(Hostile.answer)


def listing(resourcetype):
    return (b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">'
            b"<D:response><D:href>/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
            b"</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
            b"<D:response><D:href>/x/</D:href><D:propstat><D:prop><D:resourcetype>" + resourcetype +
            b"</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
            b"</D:multistatus>")


def check_hostile_answers():
    # A peer's answer nested as deep as its size allows is refused with a clear error, not walked
    # by recursion until the stack runs out; nesting within the bound is still read.
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hostile)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % srv.server_address[1]
    deep = 1000000
    cases = [
        # (what, resourcetype, exit status, what stdout or stderr holds)
        ("collection at depth 200", b"<a>" * 200 + b"<D:collection/>" + b"</a>" * 200, 0, "d 0 x /x/"),
        ("a million levels", b"<a>" * deep + b"</a>" * deep, 1, "failed to decode XML: XML nested deeper than"),
        ("a million levels, then a collection", b"<a>" * deep + b"<D:collection/>" + b"</a>" * deep, 1,
         "failed to decode XML: XML nested deeper than"),
    ]
    try:
        for what, resourcetype, want_rc, want_text in cases:
            Hostile.answer = listing(resourcetype)
            rc, out, err = tool("list", url)
            assert rc == want_rc and want_text in out + err, (what, rc, out, err[-500:])
    finally:
        srv.shutdown()
        srv.server_close()


def check_against(url, served_root, label, nested_form_ok):
    """Lists, checks and fills a real server's folder at url (served from served_root on disk)."""
    rc, out, err = tool("check", url)
    assert rc == 0, "%s: check: %s" % (label, err)
    os.makedirs(os.path.join(served_root, "has space"))
    with open(os.path.join(served_root, "has space", "inner.txt"), "w") as f:
        f.write("12345")
    with open(os.path.join(served_root, "top.bin"), "wb") as f:
        f.write(b"\0" * 1000)
    rc, out, err = tool("list", url)
    assert rc == 0, "%s: list: %s" % (label, err)
    # "kind size name href"; the folder's own entry is left out whatever its place.
    entries = sorted((l.split(" ", 2)[0], l.split(" ", 2)[2].rsplit(" ", 1)[0]) for l in out.splitlines())
    assert entries == [("d", "has space"), ("f", "top.bin")], "%s: %s" % (label, out)
    rc, out, err = tool("list", url + "has%20space/")
    assert rc == 0 and out.split(" ")[:3] == ["f", "5", "inner.txt"], "%s: %s %s" % (label, out, err)

    rc, out, err = tool("upload-stream", "content://picker/\x07\x1b", url, stdin=b"streamed body")
    assert out.strip() == "ok file", "%s: %s %s" % (label, out, err)
    with open(os.path.join(served_root, "file"), "rb") as f:
        assert f.read() == b"streamed body"

    work = tempfile.mkdtemp(prefix="zorv-davc-")
    try:
        tree = make_tree(work)
        rc, out, err = tool("upload", tree, url)
        if nested_form_ok:
            assert out.splitlines() == ["ok F"], "%s: %s %s" % (label, out, err)
            with open(os.path.join(served_root, "D", "S", "F")) as f:
                assert f.read() == "nested file\n"
        else:
            # A server that takes "%2F" literally refuses the file; the error names it.
            assert out.startswith("fail F: upload D/S/F: HTTP 4"), "%s: %s %s" % (label, out, err)
    finally:
        shutil.rmtree(work, ignore_errors=True)


APACHE_CONF = """ServerRoot "{root}"
PidFile "{root}/httpd.pid"
Listen 127.0.0.1:{port}
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule dav_module /usr/lib/apache2/modules/mod_dav.so
LoadModule dav_fs_module /usr/lib/apache2/modules/mod_dav_fs.so
ErrorLog "{root}/error.log"
DavLockDB "{root}/DavLock"
DocumentRoot "{docs}"
<Directory "{docs}">
  Dav On
  Require all granted
</Directory>
"""


def check_apache(work):
    apache = shutil.which("apache2") or "/usr/sbin/apache2"
    if not os.path.exists(apache):
        print("apache2 not installed: skipped")
        return
    root = os.path.join(work, "apache")
    docs = os.path.join(root, "docs")
    os.makedirs(docs)
    p, port = webtest.start_apache(root, APACHE_CONF, docs=docs)
    try:
        check_against("http://127.0.0.1:%d/" % port, docs, "apache", nested_form_ok=False)
    finally:
        p.terminate()
        p.wait(timeout=60)
        if p.stderr:
            p.stderr.close()


def main():
    zorvtest.ensure_private_netns()
    work = tempfile.mkdtemp(prefix="zorv-davclient-")
    try:
        check_recorded_requests(work)
        check_hostile_answers()
        own = os.path.join(work, "own")
        os.makedirs(own)
        srv = webtest.Server(own)
        try:
            check_against(srv.url + "/", own, "own server", nested_form_ok=True)
        finally:
            srv.stop()
        check_apache(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
