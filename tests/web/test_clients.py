"""Real WebDAV clients round-trip content through the server: a scripted cadaver session (ls, put,
get, mkcol, move, copy, lock, unlock, propset, propget) and rclone with --webdav-url, for one large
file and a tree of 1,000 small files, compared by hash. ZORV_WEB_BIG_MB sets the large file's size
(64 MiB by default; the benchmark moves 1 GiB)."""

import hashlib
import os
import random
import shutil
import sys
import tempfile

import zorvtest
import webtest

BIG_MB = int(os.environ.get("ZORV_WEB_BIG_MB", "64"))


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def tree_digests(top):
    out = {}
    for d, _, files in os.walk(top):
        for f in files:
            p = os.path.join(d, f)
            out[os.path.relpath(p, top)] = digest(p)
    return out


def make_tree(top, n=1000):
    rnd = random.Random(7)
    for i in range(n):
        d = os.path.join(top, "d%02d" % (i % 20), "e%d" % (i % 3))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%04d.bin" % i), "wb") as f:
            f.write(rnd.randbytes(rnd.randrange(0, 3000)))


def cadaver(srv, work, script):
    r = webtest.run(["cadaver", srv.url + "/"], input=script.encode(), cwd=work, env=dict(os.environ, HOME=work))
    return r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def rclone(work, srv, *args):
    cmd = ["rclone", "--config", os.path.join(work, "rclone.conf"), "--webdav-url", srv.url, "--webdav-vendor", "other",
           "--low-level-retries", "1", "--retries", "1", *args]
    r = webtest.run(cmd, timeout=600)
    assert r.returncode == 0, r.stderr.decode(errors="replace")


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-web-clients-")
    try:
        root = os.path.join(base, "root")
        work = os.path.join(base, "work")
        os.makedirs(work)
        big = os.path.join(work, "big.bin")
        zorvtest.write_random(big, BIG_MB << 20)
        small = os.path.join(work, "note.txt")
        with open(small, "w") as f:
            f.write("hello from cadaver\n")
        tree = os.path.join(work, "tree")
        make_tree(tree)
        srv = webtest.Server(root)
        try:
            out = cadaver(srv, work, "\n".join([
                "mkcol docs", "put note.txt docs/note.txt", "put big.bin big.bin", "ls", "ls docs",
                "copy docs/note.txt docs/copy.txt", "move docs/copy.txt docs/moved.txt",
                "lock docs/moved.txt", "propset docs/moved.txt colour blue", "unlock docs/moved.txt",
                "propget docs/moved.txt colour", "get docs/moved.txt back.txt", "get big.bin big.back", "quit", ""]))
            assert "Value of colour is: blue" in out, out
            assert "failed" not in out.lower(), out
            assert digest(os.path.join(work, "back.txt")) == digest(small)
            assert digest(os.path.join(work, "big.back")) == digest(big), "cadaver changed the large file"
            assert digest(os.path.join(root, "big.bin")) == digest(big)
            assert not os.path.exists(os.path.join(root, "docs", "copy.txt"))

            rclone(work, srv, "copyto", big, ":webdav:rc/big.bin")
            rclone(work, srv, "copy", tree, ":webdav:rc/tree")
            rclone(work, srv, "copyto", ":webdav:rc/big.bin", os.path.join(work, "rc-big.bin"))
            rclone(work, srv, "copy", ":webdav:rc/tree", os.path.join(work, "rc-tree"))
            assert digest(os.path.join(work, "rc-big.bin")) == digest(big), "rclone changed the large file"
            want = tree_digests(tree)
            assert len(want) == 1000
            assert tree_digests(os.path.join(root, "rc", "tree")) == want
            assert tree_digests(os.path.join(work, "rc-tree")) == want
        finally:
            srv.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
