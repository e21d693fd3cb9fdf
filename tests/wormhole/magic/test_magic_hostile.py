"""The mailbox client against a mailbox server that floods it or goes away (a small server of this
test, hostile_mailbox.py), in a private network namespace: a flood ends the connection with a clear
error once what the client keeps passes its bounds; a server gone mid-way is named as the cause,
also when it goes while a command is being sent (whose cut-off write must not read as a cancel); a
server that accepts the connection and then never answers (or never says claimed) is given the
bound of the connect before it, and named. The cases run at once."""

import os
import sys

from zorvtest import Proc, ensure_private_netns

TOOL = os.environ.get("ZORV_MAGIC_TOOL", "")
HERE = os.path.dirname(os.path.abspath(__file__))
FLOODED = "mailbox server sent more than 512 messages or 8 MiB during the set-up"
GONE = "the mailbox server closed the connection"
ADVICE = "check that it is running and try again"
MUTE = "the mailbox server did not answer within 30 s"
JOIN = ["join", "zorv.test/hostile", "5-acme-aggregate"]
# The window's join: its claim of nameplate 8001 is what the server cuts off.
TUNNEL_JOIN = ["tunnel-join", "-", "8001-acme-aggregate", "127.0.0.1:1"]

CASES = (
    ("welcomes", JOIN, [FLOODED]),
    ("unknown", JOIN, [FLOODED]),
    ("echo", JOIN, [FLOODED]),
    ("vanish", JOIN, [GONE, ADVICE]),
    # A close frame right behind the answer to bind: the claim's write is cut off.
    ("bye", TUNNEL_JOIN, ["attach mailbox 8001: " + GONE + " (it sent close 1001); " + ADVICE]),
    # A close frame in answer to the claim: its code, not the socket's error after it.
    ("shut", TUNNEL_JOIN, ["attach mailbox 8001: " + GONE + " (it sent close 1001); " + ADVICE]),
    # Silent after its welcome: the bind is never acknowledged.
    ("mute", TUNNEL_JOIN, ["claim nameplate: " + MUTE + ' (waiting for its "ack"); ' + ADVICE]),
    # Acknowledges the claim but never says claimed.
    ("hold", TUNNEL_JOIN, ["attach mailbox 8001: " + MUTE + ' (waiting for its "claimed"); ' + ADVICE]),
)


def main():
    ensure_private_netns()
    failures = []
    running = []
    checks = []
    try:
        for mode, command, wants in CASES:
            server = Proc([sys.executable, "-u", os.path.join(HERE, "hostile_mailbox.py"), mode], cwd=HERE,
                          name="mailbox-" + mode)
            running.append(server)
            port = server.wait_stdout_line("port ").split()[1]
            client = Proc([TOOL, command[0], "ws://127.0.0.1:%s/v1" % port] + command[1:], cwd=server.dir,
                          name="client-" + mode)
            running.append(client)
            checks.append((mode, wants, client))
        for mode, wants, client in checks:
            rc = client.wait()
            err = client.stderr()
            if rc != 1 or any(w not in err for w in wants) or "Operation canceled" in err:
                failures.append("%s: exit %d, stderr:\n%s" % (mode, rc, err[-2000:]))
    finally:
        for p in reversed(running):
            p.close()
    if failures:
        sys.exit("FAIL:\n" + "\n".join(failures))
    print("ok")


if __name__ == "__main__":
    main()
