#!/usr/bin/env python3
"""The folder page of a folder of 10,000 entries: requests per second and latency of the built-in
server's listing page against Apache's mod_autoindex on the same folder, in the same run, both
driven by `ab` (apache2-utils) on loopback inside a private network namespace.

  python3 bench/web/listing_bench.py --tool build/release/webdav_tool [--entries 10000] [--requests 400]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "web"))
import zorvtest  # noqa: E402
import webtest  # noqa: E402

APACHE_CONF = """ServerRoot "{root}"
PidFile "{root}/httpd.pid"
Listen 127.0.0.1:{port}
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule mime_module /usr/lib/apache2/modules/mod_mime.so
LoadModule autoindex_module /usr/lib/apache2/modules/mod_autoindex.so
LoadModule dir_module /usr/lib/apache2/modules/mod_dir.so
TypesConfig /etc/mime.types
ErrorLog "{root}/error.log"
DocumentRoot "{docs}"
DirectoryIndex disabled
<Directory "{docs}">
  Options +Indexes
  IndexOptions FancyIndexing HTMLTable NameWidth=* SuppressDescription
  Require all granted
</Directory>
"""


def make_folder(docs, entries):
    """Files of a few sizes with names that need escaping, and one folder in ten."""
    for i in range(entries):
        if i % 10 == 0:
            os.mkdir(os.path.join(docs, "folder %05d" % i))
        else:
            name = "file %05d & <copy> #%d.txt" % (i, i % 7) if i % 3 == 0 else "file-%05d.dat" % i
            with open(os.path.join(docs, name), "wb") as f:
                f.write(b"x" * (i % 4096))


def ab(url, requests, concurrency):
    r = subprocess.run(["ab", "-q", "-k", "-n", str(requests), "-c", str(concurrency), url],
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise AssertionError("ab failed: %s %s" % (r.stdout, r.stderr))
    out = r.stdout
    rps = float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))
    size = int(re.search(r"Document Length:\s+(\d+)", out).group(1))
    failed = int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
    pct = dict((int(p), int(ms)) for p, ms in re.findall(r"^\s+(\d+)%\s+(\d+)", out, re.M))
    return {"rps": rps, "size": size, "failed": failed, "p50": pct.get(50), "p99": pct.get(99)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.environ.get("ZORV_WEBDAV_TOOL", "build/release/webdav_tool"))
    ap.add_argument("--entries", type=int, default=10000)
    ap.add_argument("--requests", type=int, default=400)
    ap.add_argument("--concurrency", type=int, default=8)
    a = ap.parse_args()
    webtest.TOOL = os.path.abspath(a.tool)
    zorvtest.ensure_private_netns()
    work = tempfile.mkdtemp(prefix="zorv-listing-bench-")
    os.chmod(work, 0o755)  # Apache's workers run as www-data
    try:
        docs = os.path.join(work, "docs")
        os.makedirs(docs)
        make_folder(docs, a.entries)
        srv = webtest.Server(docs)
        apache_root = os.path.join(work, "apache")
        os.makedirs(apache_root)
        apache, port = webtest.start_apache(apache_root, APACHE_CONF, docs=docs)
        apache_url = "http://127.0.0.1:%d/" % port
        try:
            ab(srv.url + "/", 20, 2)  # warm both: the folder is in the page cache afterwards
            ab(apache_url, 20, 2)
            own = ab(srv.url + "/", a.requests, a.concurrency)
            theirs = ab(apache_url, a.requests, a.concurrency)
        finally:
            apache.terminate()
            apache.wait(timeout=60)
            srv.stop()
        print("folder of %d entries, %d requests, %d at once (ab -k)" % (a.entries, a.requests, a.concurrency))
        for label, r in (("zorv listing page", own), ("apache autoindex", theirs)):
            print("%-18s %8.1f req/s  median %4d ms  p99 %4d ms  page %7d bytes  failed %d" %
                  (label, r["rps"], r["p50"], r["p99"], r["size"], r["failed"]))
        print("ratio zorv/apache: %.2fx the requests per second, %.2fx the median latency" %
              (own["rps"] / theirs["rps"], own["p50"] / max(theirs["p50"], 1)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
