"""The mailbox client against a mailbox server that floods it or goes away (a small server of this
test, hostile_mailbox.py), in a private network namespace: a flood ends the connection with a clear
error once what the client keeps passes its bounds; a server gone mid-way is named as the cause."""

import os
import sys

from zorvtest import Proc, ensure_private_netns

TOOL = os.environ.get("ZORV_MAGIC_TOOL", "")
HERE = os.path.dirname(os.path.abspath(__file__))
FLOODED = "mailbox server sent more than 512 messages or 8 MiB during the set-up"
GONE = "the mailbox server closed the connection"


def main():
    ensure_private_netns()
    failures = []
    for mode, want in (("welcomes", FLOODED), ("unknown", FLOODED), ("echo", FLOODED), ("vanish", GONE)):
        server = Proc([sys.executable, "-u", os.path.join(HERE, "hostile_mailbox.py"), mode], cwd=HERE,
                      name="mailbox-" + mode)
        client = None
        try:
            assert server.wait_for("port "), server.stderr()
            port = server.stdout().split()[1]
            client = Proc([TOOL, "join", "ws://127.0.0.1:%s/v1" % port, "zorv.test/hostile", "5-acme-aggregate"],
                          cwd=server.dir, name="client-" + mode)
            rc = client.wait()
            err = client.stderr()
            if rc != 1 or want not in err:
                failures.append("%s: exit %d, stderr:\n%s" % (mode, rc, err[-2000:]))
        finally:
            if client:
                client.close()
            server.close()
    if failures:
        sys.exit("FAIL:\n" + "\n".join(failures))
    print("ok")


if __name__ == "__main__":
    main()
