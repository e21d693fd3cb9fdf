"""Two headless Chromium pages with fake camera and microphone hold a call through the real
server: each shows the other's video (by the page's own state and by screenshot), a recording
made from one side ends up in the served folder and ffprobe reads it, and hang-up ends the room
and closes both windows. Screenshots at desktop and phone widths go to ZORV_CALL_SHOTS when set."""

import asyncio
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import websockets

import zorvtest
import calltest

CHROMIUM = shutil.which("chromium") or "chromium"
SHOTS = os.environ.get("ZORV_CALL_SHOTS", "")


class Cdp:
    """A small DevTools client: commands by id, events kept for waiting on."""

    def __init__(self, ws):
        self.ws, self.next_id, self.pending, self.events = ws, 0, {}, []
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        async for raw in self.ws:
            m = json.loads(raw)
            if "id" in m and m["id"] in self.pending:
                self.pending.pop(m["id"]).set_result(m)
            else:
                self.events.append(m)

    async def call(self, method, session=None, **params):
        self.next_id += 1
        fut = asyncio.get_event_loop().create_future()
        self.pending[self.next_id] = fut
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        m = await asyncio.wait_for(fut, zorvtest.HANG)
        if "error" in m:
            raise AssertionError("%s: %s" % (method, m["error"]))
        return m["result"]


class Page:
    def __init__(self, cdp, target, session):
        self.cdp, self.target, self.session = cdp, target, session

    async def eval(self, expr):
        r = await self.cdp.call("Runtime.evaluate", self.session, expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise AssertionError("page error: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    async def state(self):
        return await self.eval("window.vc ? window.vc.state() : null")

    async def until(self, what, cond):
        end = time.monotonic() + zorvtest.HANG
        while True:
            s = await self.state()
            if s and cond(s):
                return s
            if time.monotonic() > end:
                raise AssertionError("%s never happened; state %s" % (what, s))
            await asyncio.sleep(0.1)

    async def shot(self, path):
        r = await self.cdp.call("Page.captureScreenshot", self.session, format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(r["data"]))

    async def size(self, w, h, mobile=False):
        await self.cdp.call("Emulation.setDeviceMetricsOverride", self.session, width=w, height=h,
                            deviceScaleFactor=1, mobile=mobile)


async def open_page(cdp, url, w, h):
    ctx = (await cdp.call("Target.createBrowserContext"))["browserContextId"]
    # Opened straight on the page, so its one history entry lets the page close its own window.
    target = (await cdp.call("Target.createTarget", url=url, browserContextId=ctx, width=w, height=h))["targetId"]
    session = (await cdp.call("Target.attachToTarget", targetId=target, flatten=True))["sessionId"]
    page = Page(cdp, target, session)
    await cdp.call("Page.enable", session)
    await page.size(w, h)
    return page


async def alive(cdp, page):
    targets = (await cdp.call("Target.getTargets"))["targetInfos"]
    return any(t["targetId"] == page.target for t in targets)


async def video_has_picture(page):
    """The peer's video, drawn small, is not a flat colour."""
    return await page.eval("""(() => { const v = document.getElementById('remote'); if (!v.videoWidth) return 0;
      const c = document.createElement('canvas'); c.width = 64; c.height = 48; const g = c.getContext('2d');
      g.drawImage(v, 0, 0, 64, 48); const d = g.getImageData(0, 0, 64, 48).data; let s = 0, s2 = 0, n = 0;
      for (let i = 0; i < d.length; i += 4) { const y = (d[i] + d[i+1] + d[i+2]) / 3; s += y; s2 += y * y; n++; }
      return Math.sqrt(s2 / n - (s / n) ** 2); })()""")


def image_spread(path):
    r = subprocess.run(["convert", path, "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"],
                       capture_output=True, text=True, timeout=120)
    return float(r.stdout.strip()) if r.returncode == 0 else 0.0


async def call(srv, root, shots):
    prof = tempfile.mkdtemp(prefix="zorv-call-chromium-")
    args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
            "--autoplay-policy=no-user-gesture-required", "--remote-debugging-port=0",
            "--user-data-dir=" + prof, "about:blank"]
    proc = zorvtest.Proc(args, cwd=prof, name="chromium")
    try:
        port_file = os.path.join(prof, "DevToolsActivePort")
        end = time.monotonic() + zorvtest.HANG
        while not (os.path.exists(port_file) and len(open(port_file).read().split()) >= 2):
            assert time.monotonic() < end and proc.p.poll() is None, proc.stderr()
            await asyncio.sleep(0.05)
        port, path = open(port_file).read().split()[:2]
        async with websockets.connect("ws://127.0.0.1:%s%s" % (port, path), max_size=None) as ws:
            cdp = Cdp(ws)
            url = "%s/videocall.html?room=call_browser1&chatUserId=" % srv.url
            host = await open_page(cdp, url + "local", 1280, 800)
            await host.until("host alone sees itself", lambda s: s["role"] == "host" and s["echo"] and s["playing"]
                             and s["videoWidth"] > 0)
            assert "Waiting for the other side" in (await host.state())["status"]
            await shot_checked(host, shots, "videocall-waiting.png")

            guest = await open_page(cdp, url + "remote", 1280, 800)
            both = lambda s: s["peerPresent"] and not s["echo"] and s["playing"] and s["videoWidth"] > 0 and s["appends"] > 20
            await guest.until("guest sees the host", lambda s: s["role"] == "guest" and both(s))
            await host.until("host sees the guest", both)
            for p in (host, guest):
                end = time.monotonic() + zorvtest.HANG
                while await video_has_picture(p) < 5:
                    assert time.monotonic() < end, "peer video is blank"
                    await asyncio.sleep(0.2)
            await shot_checked(host, shots, "videocall-desktop.png")
            await guest.size(390, 844, mobile=True)
            await asyncio.sleep(0)  # the next screenshot waits for the new layout itself
            await shot_checked(guest, shots, "videocall-phone.png")

            # The host records itself until the server's file has grown, then stops.
            before = set(os.listdir(root))
            await host.eval("document.getElementById('bRec').click()")
            await host.until("recording on", lambda s: s["isRecording"])
            end = time.monotonic() + zorvtest.HANG
            while True:
                new = [n for n in set(os.listdir(root)) - before if n.endswith(".webm") and ".fixed" not in n]
                if new and os.path.getsize(os.path.join(root, new[0])) > 60000:
                    break
                assert time.monotonic() < end, "no recording grew"
                await asyncio.sleep(0.1)
            await host.eval("document.getElementById('bRec').click()")
            assert srv.proc.wait_for("fixRecordingFile: fixed " + new[0]), srv.proc.stderr()
            assert srv.proc.wait_for("\U0001f4f9 /" + new[0])
            r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name",
                                "-of", "json", os.path.join(root, new[0])], capture_output=True, text=True, timeout=120)
            info = json.loads(r.stdout or "{}")
            assert r.returncode == 0 and float(info["format"]["duration"]) > 0, r.stderr
            assert {"vp8", "vp9"} & {s["codec_name"] for s in info["streams"]}, info

            # Hang-up: the room ends and both windows close.
            await guest.eval("document.getElementById('bHang').click()")
            end = time.monotonic() + zorvtest.HANG
            while await alive(cdp, guest) or await alive(cdp, host):
                assert time.monotonic() < end, "windows stayed open"
                await asyncio.sleep(0.1)
            assert not calltest.room_exists(srv, "call_browser1")
            cdp.reader.cancel()
    finally:
        proc.close()
        # Killing the browser leaves its helper processes alive for a moment, and they write into
        # the profile after it is removed: end every process that names it first.
        subprocess.run(["pkill", "-KILL", "-f", "--", "--user-data-dir=" + prof])
        end = time.monotonic() + zorvtest.HANG
        while subprocess.run(["pgrep", "-f", "--", "--user-data-dir=" + prof], capture_output=True).returncode == 0:
            assert time.monotonic() < end, "browser helpers outlived their kill"
            await asyncio.sleep(0.05)
        shutil.rmtree(prof, ignore_errors=True)


async def shot_checked(page, shots, name):
    path = os.path.join(shots, name)
    await page.shot(path)
    assert image_spread(path) > 0.05, name + " looks blank"


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-call-browser-")
    try:
        root = os.path.join(base, "root")
        os.makedirs(root)
        shots = SHOTS or os.path.join(base, "shots")
        os.makedirs(shots, exist_ok=True)
        srv = calltest.Server(root, extra=["--log-level", "debug"])
        try:
            asyncio.run(call(srv, root, shots))
        finally:
            srv.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
