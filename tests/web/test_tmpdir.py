"""The C++ web tests make their folders in the temporary folder the environment names (TMPDIR):
run in a private mount namespace where /tmp is read-only, with TMPDIR naming a fresh folder, the
tests that make folders pass, and nothing of theirs is left in that folder afterwards."""

import os
import shutil
import subprocess
import sys
import tempfile

from zorvtest import ensure_private_netns

TESTS = os.environ["ZORV_WEB_TESTS"]
# Every test that makes a folder of its own (the binary's global environment makes one too).
FILTER = "ListingPage.*:WebDAVClient.VerifyingRequestRefusesASelfSignedServer:Server.LifecycleAndKeepAwake:WebSocketSameOrigin.*"


def main():
    ensure_private_netns()
    # Beside the build, not under /tmp, which the run hides.
    mine = tempfile.mkdtemp(prefix="zorv-tmpdir-", dir=os.getcwd())
    try:
        script = 'mount -t tmpfs -o ro tmpfs /tmp && exec "$0" --gtest_filter="$1"'
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, TESTS, FILTER],
                           env=dict(os.environ, TMPDIR=mine), capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            sys.exit("FAIL: the web tests with a read-only /tmp and TMPDIR=%s (%d):\n%s\n%s"
                     % (mine, r.returncode, r.stdout[-4000:], r.stderr[-2000:]))
        left = os.listdir(mine)
        if left:
            sys.exit("FAIL: the web tests left %s in TMPDIR" % left)
    finally:
        shutil.rmtree(mine, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
