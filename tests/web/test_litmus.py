"""litmus, the WebDAV conformance suite, against the server over HTTP and over HTTPS with its own
certificate: every test of the basic, copymove, props, locks and http suites passes."""

import os
import re
import shutil
import sys
import tempfile

import zorvtest
import webtest

SUITES = ["basic", "copymove", "props", "locks", "http"]


def run_litmus(srv):
    env = dict(os.environ, TESTS=" ".join(SUITES))
    out_dir = tempfile.mkdtemp(prefix="zorv-litmus-")
    try:
        r = webtest.run(["litmus", srv.url + "/"], env=env, cwd=out_dir)
        return r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def check(out, label):
    # litmus ends each suite with "<- summary for `name': of N tests run: N passed, 0 failed. 100.0%"
    summaries = re.findall(r"summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed", out)
    seen = {s[0]: s for s in summaries}
    bad = [s for s in SUITES if s not in seen or seen[s][3] != "0" or seen[s][1] != seen[s][2]]
    if bad:
        print(out)
        raise AssertionError("%s: litmus suites failed: %s" % (label, ", ".join(bad)))


def main():
    zorvtest.ensure_private_netns()
    for tls in (False, True):
        root = tempfile.mkdtemp(prefix="zorv-litmus-root-")
        srv = webtest.Server(root, tls=tls)
        try:
            out = run_litmus(srv)
        finally:
            srv.stop()
            shutil.rmtree(root, ignore_errors=True)
        check(out, "https" if tls else "http")
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
