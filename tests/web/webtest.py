"""What the web-server end-to-end tests share: the server on a folder (the webdav_tool), run
inside a private network namespace, and small HTTP helpers on loopback."""

import atexit
import hashlib
import http.client
import os
import shutil
import signal
import ssl
import subprocess
import tempfile

import zorvtest

TOOL = os.environ.get("ZORV_WEBDAV_TOOL", "webdav_tool")

# Servers not stopped by their test (it failed, or never meant to): killed, and their key folders
# removed, when the script ends.
_unstopped = []


@atexit.register
def _discard_unstopped():
    for srv in list(_unstopped):
        srv.discard()


class Server:
    """The web server serving `root` until stop(); `storage` keeps its TLS key."""

    def __init__(self, root, tls=False, storage=None, cert_addrs=("127.0.0.1",), addr="127.0.0.1:0", extra=()):
        self.root = root
        self.tls = tls
        self.storage = storage or tempfile.mkdtemp(prefix="zorv-web-key-")
        self.own_storage = storage is None
        self.addr_file = os.path.join(self.storage, "addr.txt")
        if os.path.exists(self.addr_file):
            os.unlink(self.addr_file)
        args = [TOOL, "--root", root, "--addr", addr, "--addr-file", self.addr_file, "--storage", self.storage]
        for a in cert_addrs:
            args += ["--cert-addr", a]
        if tls:
            args.append("--tls")
        args += list(extra)
        self.proc = zorvtest.Proc(args, cwd=self.storage, name="webdav", stdin_text=None)
        _unstopped.append(self)
        if not self.proc.wait_for("listening "):
            err = self.proc.stderr()
            self.discard()
            raise AssertionError("server did not start:\n" + err)
        with open(self.addr_file) as f:
            self.addr = f.read().strip()
        self.host, port = self.addr.rsplit(":", 1)
        self.port = int(port)
        self.scheme = "https" if tls else "http"
        self.url = "%s://%s" % (self.scheme, self.addr)

    def connection(self, timeout=60):
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=ctx)
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        c = self.connection()
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
        finally:
            c.close()

    def discard(self):
        """Kills the server if it still runs and removes what it made; no checks."""
        if self in _unstopped:
            _unstopped.remove(self)
        self.proc.close()
        if self.own_storage:
            shutil.rmtree(self.storage, ignore_errors=True)

    def stop(self):
        """Stops the server (SIGTERM) and gives its stderr; fails when it does not stop cleanly."""
        if self.proc.p.poll() is None:
            self.proc.signal(signal.SIGTERM)
        rc = self.proc.wait()
        err = self.proc.stderr()
        self.discard()
        if "Sanitizer" in err or "runtime error" in err:
            raise AssertionError("sanitizer report:\n" + err)
        if rc != 0:
            raise AssertionError("server ended with %d:\n%s" % (rc, err))
        return err


PSEUDO_LINK_PREFIX = b"\xe2\x86\x92"  # a pseudo-link file starts with the arrow


def write_pseudo_link(path, target):
    """A pseudo-link file as the program writes it: the arrow, the target, and its mark."""
    content = PSEUDO_LINK_PREFIX + target.encode()
    with open(path, "wb") as f:
        f.write(content)
    os.setxattr(path, "user.zorv.pseudolink", hashlib.sha256(content).hexdigest().encode())


def run(cmd, timeout=zorvtest.HANG, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=timeout, **kw)


def proc_status(pid, key):
    """A field of /proc/PID/status in its own unit (kB for memory), 0 when absent."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def start_apache(root, conf, **values):
    """Debian's Apache in the foreground with `conf` (formatted with root, port and `values`),
    its files under `root`; gives the process and its loopback port once it listens."""
    import pwd

    apache = shutil.which("apache2") or "/usr/sbin/apache2"
    port = zorvtest.free_ports(1)[0]
    path = os.path.join(root, "httpd.conf")
    with open(path, "w") as f:
        f.write(conf.format(root=root, port=port, **values))
    if os.geteuid() == 0:
        # The workers drop to www-data; they must reach the folders (and write those they serve).
        www = pwd.getpwnam("www-data")
        for d in [root] + [v for v in values.values() if os.path.isdir(v)]:
            os.chown(d, www.pw_uid, www.pw_gid)
    p = subprocess.Popen([apache, "-f", path, "-DFOREGROUND"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    zorvtest.wait_for_port(port, proc=p)
    return p, port


def make_deep(base, name, levels):
    """A chain of `levels` folders below base/name with a file at the bottom, made one level at a
    time through handles (the names grow past what one system call takes)."""
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    for leaf in [name] + ["d"] * levels:
        os.mkdir(leaf, dir_fd=fd)
        nfd = os.open(leaf, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    with open(os.open("leaf.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
        f.write(b"deep")
    os.close(fd)
