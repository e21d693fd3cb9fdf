"""Call recording against the real server: slices before "initCodec" are not written, a WebM fed
as slices is remuxed by ffmpeg into a file that ffprobe reads and seeks in, an MP4 gets its index
moved to the front, and without ffmpeg (or with one only in a relative PATH entry) the bytes stay
as received while the chat notice is still posted."""

import asyncio
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

import zorvtest
import calltest
from calltest import connect, recv, create, end

FFMPEG = shutil.which("ffmpeg", path="/usr/bin:/bin") or "ffmpeg"
FFPROBE = shutil.which("ffprobe", path="/usr/bin:/bin") or "ffprobe"


def make_media(base):
    webm = os.path.join(base, "src.webm")
    mp4 = os.path.join(base, "src.mp4")
    common = [FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi",
              "-i", "sine=frequency=440", "-t", "4"]
    subprocess.run(common + ["-c:v", "libvpx", "-g", "10", "-c:a", "libopus", webm], check=True, timeout=120)
    subprocess.run(common + ["-c:v", "mpeg4", "-g", "10", "-c:a", "aac", mp4], check=True, timeout=120)
    return webm, mp4


def slices(data, size=16384):
    return [data[i:i + size] for i in range(0, len(data), size)]


async def record(srv, room, data, codec, sender="user_rec"):
    """Host alone records itself; gives the notice's file name."""
    assert create(srv, room)[0] == 200
    host = await connect(srv, room, "host")
    await host.send(json.dumps({"cmd": "startRecording", "recordPeerID": "host", "codec": codec}))
    await host.send(b"BEFORE-INIT")  # relayed, never written
    assert await recv(host) == b"BEFORE-INIT"
    await host.send(json.dumps({"cmd": "initCodec", "codec": codec}))
    assert json.loads(await recv(host))["cmd"] == "initCodec"
    for s in slices(data):
        await host.send(s)
        assert await recv(host) == s
    await host.send(json.dumps({"cmd": "stopRecording", "recordPeerID": "host", "chatUserId": sender}))
    await host.send("sync")
    assert await recv(host) == "sync"
    await host.close()
    end(srv, room)
    pat = re.compile(r"call chat message from %s: \U0001f4f9 /(\d{8}_\d{6}_\d{3}(?:_\d+)?\.\w+)" % sender)
    end_at = time.monotonic() + zorvtest.HANG
    while True:
        found = pat.findall(srv.proc.stderr())
        if found:
            return found[-1]
        assert time.monotonic() < end_at, srv.proc.stderr()
        time.sleep(0.02)


def top_boxes(path):
    out = []
    with open(path, "rb") as f:
        while True:
            head = f.read(8)
            if len(head) < 8:
                return out
            size = int.from_bytes(head[:4], "big")
            out.append(head[4:].decode("latin-1"))
            if size == 1:
                size = int.from_bytes(f.read(8), "big") - 8
            f.seek(size - 8, 1)


def probe_seek(path):
    """ffprobe reads the file, knows its duration, and a seek to 2 s lands on the key frame before it, not at the start."""
    r = subprocess.run([FFPROBE, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and float(r.stdout.strip()) > 3, (r.stdout, r.stderr)
    r = subprocess.run([FFPROBE, "-v", "error", "-read_intervals", "2%+#1", "-select_streams", "v",
                        "-show_entries", "frame=pts_time", "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=120)
    times = [float(x.split(",")[0]) for x in r.stdout.split() if x.strip()]
    assert r.returncode == 0 and times and 0.9 <= times[0] <= 2.5, (r.stdout, r.stderr)


def without_ffmpeg(base, root, webm):
    # A relative PATH entry holding an "ffmpeg" must not be used: the server's folder is its cwd.
    storage = os.path.join(base, "storage")
    os.makedirs(os.path.join(storage, "rel"))
    trap = os.path.join(storage, "rel", "ffmpeg")
    marker = os.path.join(base, "trap-ran")
    with open(trap, "w") as f:
        f.write("#!/bin/sh\ntouch %s\n" % marker)
    os.chmod(trap, 0o755)
    saved = os.environ["PATH"]
    os.environ["PATH"] = "rel::" + os.path.join(base, "empty")
    try:
        srv = calltest.Server(root, storage=storage, extra=["--log-level", "debug"])
    finally:
        os.environ["PATH"] = saved
    try:
        data = open(webm, "rb").read()
        name = asyncio.run(record(srv, "noff", data, "video/webm;codecs=vp8,opus"))
        assert srv.proc.wait_for("fixRecordingFile: ffmpeg not found, skip fix for " + name)
        path = os.path.join(root, name)
        assert open(path, "rb").read() == data, "bytes changed"
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o644
        assert not os.path.exists(marker), "ffmpeg from a relative PATH entry ran"
    finally:
        srv.stop()


def with_ffmpeg(root, webm, mp4):
    srv = calltest.Server(root, extra=["--log-level", "debug"])
    try:
        name = asyncio.run(record(srv, "ff1", open(webm, "rb").read(), "video/webm;codecs=vp8,opus"))
        assert name.endswith(".webm")
        assert srv.proc.wait_for("fixRecordingFile: fixed " + name), srv.proc.stderr()
        path = os.path.join(root, name)
        assert b"BEFORE-INIT" not in open(path, "rb").read()
        probe_seek(path)
        assert not [n for n in os.listdir(root) if ".fixed" in n]

        assert top_boxes(mp4).index("moov") > top_boxes(mp4).index("mdat"), "source already fast-start"
        name = asyncio.run(record(srv, "ff2", open(mp4, "rb").read(), "video/MP4;codecs=avc1.42E01E,mp4a.40.2"))
        assert name.endswith(".mp4")
        assert srv.proc.wait_for("fixRecordingFile: fixed " + name), srv.proc.stderr()
        boxes = top_boxes(os.path.join(root, name))
        assert boxes.index("moov") < boxes.index("mdat"), boxes
        probe_seek(os.path.join(root, name))
    finally:
        srv.stop()


async def disconnect_and_replace(srv, root):
    assert create(srv, "dc")[0] == 200
    host = await connect(srv, "dc", "host")
    await host.send("h")  # echoed once the host is registered
    assert await recv(host) == "h"
    guest = await connect(srv, "dc", "guest")
    await guest.send("g")
    assert await recv(host) == "g"
    before = set(os.listdir(root))
    # The guest records the host twice: the second start closes the first file, silently.
    for _ in range(2):
        await guest.send(json.dumps({"cmd": "startRecording", "recordPeerID": "host", "codec": "video/webm"}))
        await guest.send("started")  # the guest's handler has taken the start once this arrives
        assert await recv(host) == "started"
        await host.send(json.dumps({"cmd": "initCodec", "codec": "video/webm"}))
        assert json.loads(await recv(guest))["cmd"] == "initCodec"
        await host.send(b"slice-A")
        assert await recv(guest) == b"slice-A"
    files = sorted(set(os.listdir(root)) - before)
    assert len(files) == 2, files
    # The recorded host goes away: its file is closed and complete, and nothing is posted.
    await host.close()
    assert await recv(guest) == "peer_left"
    assert srv.proc.wait_for("Recording closed on peer disconnect: room=dc peer=host file=" + files[1])
    assert open(os.path.join(root, files[1]), "rb").read() == b"slice-A"
    assert "\U0001f4f9" not in srv.proc.stderr().split("room=dc", 1)[1]
    await guest.close()
    end(srv, "dc")


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-call-rec-")
    try:
        os.makedirs(os.path.join(base, "empty"))
        root = os.path.join(base, "root")
        os.makedirs(root)
        webm, mp4 = make_media(base)
        without_ffmpeg(base, root, webm)
        with_ffmpeg(root, webm, mp4)
        srv = calltest.Server(root, extra=["--log-level", "debug"])
        try:
            asyncio.run(disconnect_and_replace(srv, root))
        finally:
            srv.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
