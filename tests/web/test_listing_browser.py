"""Headless Chromium opens the plain listing over HTTPS with the server's own certificate: the
page renders (its table text shows up in the DOM dump) and a screenshot is taken."""

import os
import shutil
import subprocess
import sys
import tempfile

import zorvtest
import webtest


def chromium(profile, *args):
    cmd = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--user-data-dir=" + profile, "--ignore-certificate-errors", *args]
    return subprocess.run(cmd, capture_output=True, timeout=120)


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-web-browser-")
    try:
        root = os.path.join(base, "send")
        os.makedirs(os.path.join(root, "photos"))
        with open(os.path.join(root, "notes & plans.txt"), "w") as f:
            f.write("x" * 1536)
        srv = webtest.Server(root, tls=True)
        try:
            profile = os.path.join(base, "profile")
            r = chromium(profile, "--dump-dom", srv.url + "/")
            dom = r.stdout.decode(errors="replace")
            assert "photos/" in dom and "notes &amp; plans.txt" in dom and "1.5 KB" in dom, dom + r.stderr.decode()
            shot = os.path.join(base, "listing.png")
            chromium(profile, "--window-size=900,500", "--screenshot=" + shot, srv.url + "/")
            assert os.path.getsize(shot) > 1000
            if os.environ.get("ZORV_KEEP_SCREENSHOT"):
                shutil.copy(shot, os.environ["ZORV_KEEP_SCREENSHOT"])
        finally:
            srv.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
