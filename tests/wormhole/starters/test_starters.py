"""Runs the starters' tests against real peers in a private network namespace: Debian's mailbox
server and transit relay on 127.0.0.1, and the WebWormhole signalling stand-in on an address of a
veth pair inside the namespace (libnice gathers no loopback candidates, so both peers meet on the
pair's addresses)."""

import os
import subprocess
import sys

from zorvtest import Proc, ensure_private_netns
from magicpeers import Servers

TESTS = os.environ["ZORV_STARTERS_TESTS"]
SIGNAL = os.environ["ZORV_SIGNAL_SERVER"]
HOST = "10.77.0.1"


def main():
    ensure_private_netns()
    # The namespace is private and goes away with the test, and the interface with it.
    for cmd in (["link", "add", "zst0", "type", "veth", "peer", "name", "zst1"],
                ["addr", "add", HOST + "/24", "dev", "zst0"], ["addr", "add", "10.77.0.2/24", "dev", "zst1"],
                ["link", "set", "zst0", "up"], ["link", "set", "zst1", "up"]):
        subprocess.run(["ip", *cmd], check=True)
    with Servers() as s:
        sig = Proc([sys.executable, "-u", SIGNAL, HOST, "0"], cwd=s.dir, name="signal")
        try:
            port = sig.wait_stdout_line("listening ").split()[1]
            env = dict(os.environ, ZORV_MAILBOX="127.0.0.1:%d/v1" % s.mailbox_port, ZORV_TRANSIT=s.relay,
                       ZORV_SIGNAL="http://%s:%s/" % (HOST, port))
            rc = subprocess.call([TESTS], env=env, timeout=500)
        finally:
            sig.close()
    sys.exit(rc)


if __name__ == "__main__":
    main()
