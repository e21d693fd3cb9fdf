"""Runs the mailbox client's live tests against Debian's mailbox server, then meets over a mailbox
server behind TLS (wss://) whose self-signed certificate is trusted only through SSL_CERT_FILE;
all in a private network namespace."""

import os
import subprocess
import sys

from zorvtest import Proc, ensure_private_netns, free_ports, wait_for_port
from magicpeers import Servers, run_checked


def check_wss(s):
    cert, key = os.path.join(s.dir, "cert.pem"), os.path.join(s.dir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    port, = free_ports(1)
    server = Proc(["twistd3", "-n", "--pidfile=", "--logfile=-", "wormhole-mailbox",
                   "--port=ssl:%d:privateKey=%s:certKey=%s:interface=127.0.0.1" % (port, key, cert)],
                  cwd=s.dir, name="wss-mailbox")
    try:
        wait_for_port(port, proc=server.p)
        url = "wss://localhost:%d/v1" % port
        untrusted = s.tool(["join", url, "zorv.test/wss", "3-acme-aggregate"], name="wss-untrusted")
        assert untrusted.wait() == 1
        assert "dial %s: TLS handshake: " % url in untrusted.stderr(), untrusted.stderr()
        untrusted.close()

        env = dict(os.environ, SSL_CERT_FILE=cert)
        a = s.tool(["send-text", url, "zorv.test/wss", "4-acme-aggregate", "over tls"], name="wss-send", env=env)
        b = s.tool(["join", url, "zorv.test/wss", "4-acme-aggregate"], name="wss-join", env=env)
        try:
            run_checked(b, "join over wss")
            run_checked(a, "send-text over wss")
            assert "offer: over tls" in b.stdout(), b.stdout()
        finally:
            a.close()
            b.close()
    finally:
        server.close()


def main():
    ensure_private_netns()
    with Servers() as s:
        env = dict(os.environ, ZORV_MAILBOX_URL=s.url)
        rc = subprocess.call([os.environ["ZORV_MAGIC_LIVE_TESTS"]], env=env, timeout=300)
        if rc != 0:
            sys.exit(rc)
        check_wss(s)
    print("ok")


if __name__ == "__main__":
    main()
