"""The mailbox client, key agreement, sealed phases and transit against Debian's `wormhole` 0.12
client, its mailbox server and transit relay, all on loopback in a private network namespace."""

import os
import sys
import tempfile
import shutil

from zorvtest import ensure_private_netns, write_random, same_file
from magicpeers import Servers, run_checked


def check_key_agreement(s):
    # Debian's client creates the wormhole; our joiner completes pake and version and reads phase 0.
    w = s.wormhole(["send", "--code", "5-aardvark-adroitness", "--text", "creator"], name="wsend")
    t = s.tool(["join", s.url, "zorv.app/tunnel/v1", "5-aardvark-adroitness"], name="join")
    try:
        run_checked(t, "join")
        assert "offer: creator" in t.stdout(), t.stdout()
        run_checked(w, "wormhole send")
    finally:
        t.close()
        w.close()


def check_sealed_text(s):
    w = s.wormhole(["receive", "6-absurd-adviser"], name="wrecv")
    t = s.tool(["send-text", s.url, "zorv.app/tunnel/v1", "6-absurd-adviser", "sealed by zorv ✓"], name="sendtext")
    try:
        run_checked(t, "send-text")
        run_checked(w, "wormhole receive")
        assert "sealed by zorv ✓" in w.stdout(), w.stdout()
    finally:
        t.close()
        w.close()


def check_wrong_code(s):
    w = s.wormhole(["send", "--code", "8-accrue-aftermath", "--text", "never"], name="wsend-wrong")
    t = s.tool(["join", s.url, "zorv.app/tunnel/v1", "8-acme-aggregate"], name="join-wrong")
    try:
        assert t.wait() == 1
        # Said as Debian's client says it: the code was most likely typed wrong.
        assert "error: the code does not match the other side's (most likely it was typed wrong)" in t.stderr(), \
            t.stderr()
    finally:
        t.close()
        w.close()


def check_file(s, work, listen):
    src = os.path.join(work, "src.bin")
    dst = os.path.join(work, "dst-%s.bin" % ("direct" if listen else "relay"))
    write_random(src, 5 * 1024 * 1024 + 17, seed=3)
    code = "7-acme-aggregate" if listen else "9-adrift-alkali"
    args = ["send"] + ([] if listen else ["--no-listen"]) + ["--code", code, src]
    w = s.wormhole(args, name="wsend-file")
    t = s.tool(["receive-file", s.url, "zorv.app/tunnel/v1", code, dst], name="recvfile")
    try:
        run_checked(t, "receive-file")
        run_checked(w, "wormhole send file")
        assert ("transit: direct" if listen else "transit: relay") in t.stdout(), t.stdout()
        assert same_file(src, dst)
    finally:
        t.close()
        w.close()


def main():
    ensure_private_netns()
    work = tempfile.mkdtemp(prefix="zorv-magic-files-")
    try:
        with Servers() as s:
            check_key_agreement(s)
            check_sealed_text(s)
            check_wrong_code(s)
            check_file(s, work, listen=True)
            check_file(s, work, listen=False)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
