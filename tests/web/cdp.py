"""A small Chrome DevTools Protocol driver for the page tests: starts Debian's chromium headless
with a profile of its own and speaks CDP over its WebSocket (python3-websockets)."""

import asyncio
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

try:
    import websockets
except ImportError:  # a Python of its own on PATH: use Debian's package
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

WAIT = 30


class Browser:
    """One headless chromium with one page; `await Browser.start(url)`, then eval/wait_for."""

    @classmethod
    async def start(cls, url, width=1280, height=900):
        self = cls()
        self.profile = tempfile.mkdtemp(prefix="zorv-cdp-")
        self.proc = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-features=Translate,MediaRouter", "--ignore-certificate-errors",
             "--remote-debugging-port=0", "--remote-allow-origins=*", "--user-data-dir=" + self.profile,
             "--window-size=%d,%d" % (width, height), "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        endpoint = await asyncio.get_running_loop().run_in_executor(None, self._endpoint)
        self.ws = await websockets.connect(endpoint, max_size=64 << 20, ping_interval=None, open_timeout=WAIT)
        self.next_id = 0
        self.pending = {}
        self.reader = asyncio.create_task(self._read())
        targets = await self.send("Target.getTargets")
        page = next(t for t in targets["targetInfos"] if t["type"] == "page")
        self.session = (await self.send("Target.attachToTarget", targetId=page["targetId"], flatten=True))["sessionId"]
        await self.cmd("Page.enable")
        await self.cmd("Runtime.enable")
        await self.goto(url)
        return self

    def _endpoint(self):
        for line in self.proc.stderr:
            m = re.search(rb"DevTools listening on (ws://\S+)", line)
            if m:
                return m.group(1).decode()
        raise AssertionError("chromium did not start")

    async def _read(self):
        async for raw in self.ws:
            msg = json.loads(raw)
            fut = self.pending.pop(msg.get("id"), None)
            if fut and not fut.done():
                fut.set_result(msg)

    async def send(self, method, session=None, **params):
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = fut
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        r = await asyncio.wait_for(fut, WAIT)
        if "error" in r:
            raise AssertionError("%s: %s" % (method, r["error"]))
        return r.get("result", {})

    async def cmd(self, method, **params):
        return await self.send(method, session=self.session, **params)

    async def eval(self, expr):
        r = await self.cmd("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise AssertionError("%s: %s" % (expr, r["exceptionDetails"]))
        return r["result"].get("value")

    async def wait_for(self, expr, what=None):
        """Waits until expr is truthy in the page; generous bound, checked every 50 ms."""
        loop = asyncio.get_running_loop()
        end = loop.time() + WAIT
        while True:
            try:
                v = await self.eval(expr)
            except AssertionError:
                v = None  # the page is between two documents
            if v:
                return v
            if loop.time() > end:
                raise AssertionError("timed out waiting for %s" % (what or expr))
            await asyncio.sleep(0.05)

    async def goto(self, url):
        await self.cmd("Page.navigate", url=url)
        await self.wait_for("document.readyState === 'complete' && location.href === %s" % json.dumps(url), url)

    async def screenshot(self, path, width, height, mobile=False):
        await self.cmd("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                       mobile=mobile)
        data = await self.cmd("Page.captureScreenshot", format="png", captureBeyondViewport=False)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data["data"]))
        await self.cmd("Emulation.clearDeviceMetricsOverride")

    async def set_files(self, selector, paths):
        doc = await self.cmd("DOM.getDocument")
        node = await self.cmd("DOM.querySelector", nodeId=doc["root"]["nodeId"], selector=selector)
        await self.cmd("DOM.setFileInputFiles", nodeId=node["nodeId"], files=paths)

    async def close(self):
        try:
            await self.send("Browser.close")
        except Exception:
            pass
        self.reader.cancel()
        await self.ws.close()
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.profile, ignore_errors=True)
