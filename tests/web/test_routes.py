"""The router and the front as a client sees them: the chat paths, the WebDAV chain behind them,
folder listings for GET only, content types from the table or from sniffing, the favicon, and
absolute Destination headers."""

import os
import shutil
import sys
import tempfile

import zorvtest
import webtest

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 16


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-web-routes-")
    try:
        root = os.path.join(base, "root")
        os.makedirs(os.path.join(root, "dir"))
        files = {"five": b"hello", "empty": b"", "clip.MOV": b"\0" * 64, "page": b"<!DOCTYPE html><p>x</p>",
                 "a.txt": b"text", "dir/b <&#>.txt": b"b"}
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        icon = os.path.join(base, "icon.png")
        with open(icon, "wb") as f:
            f.write(PNG)
        srv = webtest.Server(root, extra=["--icon", icon])
        try:
            r = srv.request
            assert r("GET", "/api/messages")[:1] + r("GET", "/api/messages")[2:] == (200, b"[]\n")  # the chat's own path
            assert r("GET", "/api/messages/")[0] == 404 and b"Not Found" in r("GET", "/api/messages/")[2]
            assert r("MKCOL", "/api")[0] == 201
            assert r("PUT", "/api/messages", body=b"x")[0] == 201  # PUT goes to WebDAV
            assert r("GET", "/api/messages/")[2] == b"x"
            assert r("GET", "/api/messages")[2] == b"[]\n"  # the chat still answers its path
            st, h, body = r("GET", "/dir/")
            assert st == 200 and h["content-type"] == "text/html; charset=utf-8", h
            assert b"b &lt;&amp;#&gt;.txt" in body and b'href="/dir/b%20%3C%26%23%3E.txt"' in body, body
            assert r("HEAD", "/dir")[0] == 405  # HEAD of a folder is WebDAV's
            cases = [("/five", "text/plain; charset=utf-8"), ("/page", "text/html; charset=utf-8"),
                     ("/clip.MOV", "video/mp4"), ("/a.txt", "text/plain; charset=utf-8"), ("/empty", None)]
            for path, ctype in cases:
                st, h, _ = r("GET", path)
                assert st == 200 and h.get("content-type") == ctype, (path, h)
            assert r("GET", "/clip.MOV")[1].get("accept-ranges") == "bytes"
            for method in ("GET", "DELETE"):
                st, h, body = r(method, "/favicon.ico")
                assert st == 200 and body == PNG and h["content-type"] == "image/png", (method, h)
            st, h, _ = r("OPTIONS", "/favicon.ico")
            assert h["allow"] == "GET, HEAD, OPTIONS"
            # An absolute Destination is taken by its path when it names this server; another
            # server's is no copy or move this one can make.
            st, _, _ = r("MOVE", "/a.txt", headers={"Destination": "http://other.example:81/dir/moved.txt"})
            assert st == 502 and not os.path.exists(os.path.join(root, "dir", "moved.txt")), st
            st, _, _ = r("MOVE", "/a.txt", headers={"Destination": srv.url + "/dir/moved.txt"})
            assert st == 201 and os.path.exists(os.path.join(root, "dir", "moved.txt"))
            st, _, body = r("PROPFIND", "/", headers={"Depth": "infinity"})
            assert st == 403 and b"propfind-finite-depth" in body
        finally:
            srv.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
