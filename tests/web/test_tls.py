"""The self-signed certificate as openssl and gnutls see it: the given address order in the
subject alternative names, the first sorted address as common name, the same bytes after a
restart, TLS 1.2 as the lowest version, an owner-only key, and a new key when the kept one is
unreadable."""

import http.client
import os
import re
import shutil
import stat
import sys
import tempfile

import zorvtest
import webtest

ADDRS = ["192.168.1.20", "127.0.0.1", "::1"]


def server_cert(srv, *flags):
    r = webtest.run(["openssl", "s_client", "-connect", srv.addr, *flags], input=b"")
    m = re.search(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", r.stdout, re.S)
    return m.group(0) if m else None


def x509_text(pem):
    return webtest.run(["openssl", "x509", "-noout", "-text"], input=pem).stdout.decode()


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-web-tls-")
    try:
        root = os.path.join(base, "root")
        storage = os.path.join(base, "storage")
        os.makedirs(storage)
        srv = webtest.Server(root, tls=True, storage=storage, cert_addrs=ADDRS)
        try:
            pem = server_cert(srv)
            assert pem, "no certificate"
            text = x509_text(pem)
            assert "IP Address:192.168.1.20, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1" in text, text
            assert re.search(r"Subject: O = vantrel, CN = 127\.0\.0\.1\n", text), text
            assert "Not Before: Jan  1 00:00:00 2024 GMT" in text and "Not After : Jan  1 00:00:00 2124 GMT" in text
            assert "CA:FALSE" in text and "TLS Web Server Authentication" in text, text
            assert "Digital Signature, Key Encipherment" in text, text
            assert server_cert(srv, "-tls1_2"), "TLS 1.2 refused"
            assert server_cert(srv, "-tls1_1") is None, "TLS 1.1 accepted"
            # gnutls (the stack of several WebDAV clients) takes the 32-byte serial.
            r = webtest.run(["gnutls-cli", "--insecure", "--port", str(srv.port), "127.0.0.1"], input=b"")
            assert b"Handshake was completed" in r.stdout + r.stderr, r.stdout + r.stderr
        finally:
            srv.stop()
        key = os.path.join(storage, "webdav-tls-key.pem")
        assert stat.S_IMODE(os.stat(key).st_mode) == 0o600, oct(os.stat(key).st_mode)

        srv = webtest.Server(root, tls=True, storage=storage, cert_addrs=ADDRS)
        try:
            assert server_cert(srv) == pem, "certificate changed across a restart"
        finally:
            srv.stop()

        with open(key, "w") as f:
            f.write("not a key")
        srv = webtest.Server(root, tls=True, storage=storage, cert_addrs=ADDRS)
        try:
            again = server_cert(srv)
            assert again and again != pem
        finally:
            err = srv.stop()
        assert "cannot be read; making a new one" in err, err
        assert stat.S_IMODE(os.stat(key).st_mode) == 0o600

        # An address list that is not all IP literals: plain HTTP, the error logged.
        srv = webtest.Server(root, tls=True, storage=storage, cert_addrs=["127.0.0.1", "localhost"])
        try:
            c = http.client.HTTPConnection(srv.host, srv.port, timeout=60)
            c.request("OPTIONS", "/")
            assert c.getresponse().status == 200
            c.close()
        finally:
            err = srv.stop()
        assert "failed to prepare TLS config: invalid address format localhost" in err, err
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
