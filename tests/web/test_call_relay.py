"""The call relay against the real server with scripted host and guest clients: the API's
answers, slices and commands relayed both ways, the echo while alone, peer_left, the Origin and
local-address refusals, the end of a call and the expiry of abandoned rooms."""

import asyncio
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import websockets

import zorvtest
import calltest
from calltest import connect, recv, create, end, room_exists


async def relay_checks(srv):
    # Create, and the answer for an ID already taken.
    st, body = create(srv, "r1")
    assert st == 200, (st, body)
    j = json.loads(body)
    assert list(j) == ["createdAt", "room", "status"] and j["status"] == "created" and j["room"] == "r1", body
    assert body.endswith(b"}\n")
    st, body = create(srv, "r1")
    assert st == 200 and json.loads(body) == {"room": "r1", "status": "already_exists"}, body

    # The host alone sees its own slices and texts.
    host = await connect(srv, "r1", "host")
    await host.send(b"\x01own")
    assert await recv(host) == b"\x01own"
    await host.send("plain text")
    assert await recv(host) == "plain text"

    # Once the guest is there, each gets only the other's.
    guest = await connect(srv, "r1", "guest")
    await guest.send("guest here")  # read once the guest's handler has registered it
    assert await recv(host) == "guest here"
    await host.send(b"\x02to-guest")
    assert await recv(guest) == b"\x02to-guest"
    await guest.send(b"\x03to-host")
    assert await recv(host) == b"\x03to-host"
    for sender, receiver in ((host, guest), (guest, host)):
        for msg in ({"cmd": "settings", "role": "x", "mpx": 0.2}, {"cmd": "initCodec", "codec": "video/webm;codecs=vp8"},
                    {"cmd": "restartRecorder"}):
            await sender.send(json.dumps(msg))
            assert json.loads(await recv(receiver)) == msg
        await sender.send("not json {")
        assert await recv(receiver) == "not json {"

    # Commands that end at the server: the next thing the host sees is the guest's marker.
    await guest.send(json.dumps({"cmd": "chatMessage", "text": "hi from the call"}))
    await guest.send(json.dumps({"cmd": "chatMessage", "text": ""}))
    await guest.send(json.dumps({"cmd": "startRecording"}))
    await guest.send(json.dumps({"cmd": "stopRecording", "recordPeerID": "host"}))
    await guest.send(b"\x04marker")
    assert await recv(host) == b"\x04marker"
    assert srv.proc.wait_for("call chat message from guest: hi from the call")
    assert srv.proc.wait_for("stopRecording error: no recording for peer host")

    # A second guest connection replaces the first; the host hears peer_left from the first.
    guest2 = await connect(srv, "r1", "guest")
    try:
        while True:
            await recv(guest)
    except websockets.ConnectionClosed:
        pass
    assert await recv(host) == "peer_left"
    await host.send(b"\x05to-guest2")
    assert await recv(guest2) == b"\x05to-guest2"

    # The guest drops: the host hears it, its room and connection stay (echo again).
    await guest2.close()
    assert await recv(host) == "peer_left"
    await host.send(b"\x06alone")
    assert await recv(host) == b"\x06alone"

    # /room: 405 for GET, the end of the call for DELETE, the same answer again.
    st, _, body = end(srv, "r1", "GET")
    assert (st, body) == (405, b"Method not allowed\n"), body
    st, _, body = end(srv, "r1")
    assert st == 200 and json.loads(body) == {"status": "ended"}, body
    assert await recv(host) == "peer_left"
    try:
        await recv(host)
        raise AssertionError("host connection stayed open")
    except websockets.ConnectionClosed as e:
        assert e.rcvd is not None and e.rcvd.code == 1000 and e.rcvd.reason == "call ended", e
    st, _, body = end(srv, "r1", "POST")
    assert st == 200 and json.loads(body) == {"status": "ended"}
    assert not room_exists(srv, "r1")


def api_checks(srv):
    cases = [
        ("GET", "/api/call/create", None, 405, b"Method not allowed\n"),
        ("POST", "/api/call/create", "[1]", 400, b"Invalid request\n"),
        ("POST", "/api/call/create", '{"room":""}', 400, b"Room ID is required\n"),
        ("POST", "/api/call/create", '{"room":5}', 400, b"Invalid request\n"),
        ("POST", "/api/call/join", '{"room":"nope"}', 404, b"Room not found\n"),
        ("GET", "/api/call/wait?room=nope", None, 404, b"Room not found\n"),
        ("GET", "/api/call/wait", None, 400, b"Room ID is required\n"),
        ("GET", "/api/call/ws?room=x", None, 400, b"room and peer are required\n"),
        ("GET", "/api/call/ws?room=nope&peer=host", None, 404, b"Room not found\n"),
        ("DELETE", "/api/call/room", None, 400, b"Room ID is required\n"),
        ("DELETE", "/api/call/room?room=never", None, 200, b'{"status":"ended"}\n'),
        ("GET", "/api/call/anything", None, 404, b"404 page not found\n"),
    ]
    for method, path, body, want, text in cases:
        st, hd, got = srv.request(method, path, body=body)
        assert (st, got) == (want, text), (method, path, st, got)

    # /wait answers once a guest joins.
    assert create(srv, "w1")[0] == 200
    out = {}

    def waiter():
        out["r"] = srv.request("GET", "/api/call/wait?room=w1")

    t = threading.Thread(target=waiter)
    t.start()
    st, _, body = srv.request("POST", "/api/call/join", body='{"room":"w1"}')
    assert st == 200 and json.loads(body) == {"room": "w1", "status": "joined"}, body
    t.join(120)
    assert out["r"][0] == 200 and json.loads(out["r"][2]) == {"status": "joined"}, out
    end(srv, "w1")

    # The page itself.
    st, hd, body = srv.request("GET", "/videocall.html")
    assert st == 200 and hd["content-type"] == "text/html; charset=utf-8" and b"/api/call/ws" in body, (st, hd)


async def refusal_checks(srv):
    assert create(srv, "o1")[0] == 200
    # Another site's page can neither use the API nor join.
    st, body = create(srv, "o2", headers={"Origin": "http://evil.example"})
    assert (st, body) == (403, b"Forbidden\n"), body
    st, _, body = srv.request("DELETE", "/api/call/room?room=o1", headers={"Origin": "http://evil.example"})
    assert st == 403 and room_exists(srv, "o1")
    try:
        await connect(srv, "o1", "host", origin="http://evil.example")
        raise AssertionError("foreign origin joined")
    except websockets.InvalidStatusCode as e:
        assert e.status_code == 403, e
    ws = await connect(srv, "o1", "host", origin="http://" + srv.addr)
    await ws.close()
    # Another machine's address: 127.0.0.2 is not one of this machine's own.
    c = http.client.HTTPConnection(srv.host, srv.port, timeout=60, source_address=("127.0.0.2", 0))
    for path in ("/api/call/create", "/videocall.html"):
        c.request("POST" if "create" in path else "GET", path, body='{"room":"o3"}' if "create" in path else None)
        r = c.getresponse()
        assert (r.status, r.read()) == (403, b"Forbidden\n"), path
    c.close()
    end(srv, "o1")


async def expiry_checks(srv):
    assert create(srv, "idle")[0] == 200
    end_at = time.monotonic() + zorvtest.HANG
    # On a loaded machine the empty room may expire (300 ms) before its host is in: it is made
    # again until the host joins.
    while True:
        assert create(srv, "kept")[0] == 200
        try:
            host = await connect(srv, "kept", "host")
            break
        except websockets.InvalidStatusCode as e:
            assert e.status_code == 404 and time.monotonic() < end_at, e
    while room_exists(srv, "idle"):
        assert time.monotonic() < end_at, "idle room never expired"
        await asyncio.sleep(0.05)
    # A room with a connected peer stays, however long.
    assert room_exists(srv, "kept")
    await host.send(b"still here")
    assert await recv(host) == b"still here"
    await host.close()
    while room_exists(srv, "kept"):
        assert time.monotonic() < end_at, "abandoned room never expired"
        await asyncio.sleep(0.05)


def override_page_check(base):
    """A videocall.html beside the executable wins only when newer than the executable."""
    bindir = os.path.join(base, "bin")
    os.makedirs(bindir)
    tool = os.path.join(bindir, "webdav_tool")
    shutil.copy2(calltest.webtest.TOOL, tool)
    page = os.path.join(bindir, "videocall.html")
    with open(page, "w") as f:
        f.write("<p>own page</p>")
    exe_mtime = os.stat(tool).st_mtime
    root = os.path.join(base, "root2")
    os.makedirs(root)
    old = calltest.webtest.TOOL
    calltest.webtest.TOOL = tool
    try:
        srv = calltest.Server(root)
    finally:
        calltest.webtest.TOOL = old
    try:
        for mtime, own in ((exe_mtime + 10, True), (exe_mtime - 10, False)):
            os.utime(page, (mtime, mtime))
            st, _, body = srv.request("GET", "/videocall.html")
            assert st == 200 and (body == b"<p>own page</p>") == own, (own, body[:40])
    finally:
        srv.stop()


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-call-relay-")
    try:
        root = os.path.join(base, "root")
        os.makedirs(root)
        srv = calltest.Server(root, extra=["--log-level", "debug"])
        try:
            api_checks(srv)
            asyncio.run(relay_checks(srv))
            asyncio.run(refusal_checks(srv))
        finally:
            srv.stop()
        os.environ["ZORV_CALL_ROOM_EXPIRY_MS"] = "300"
        try:
            srv = calltest.Server(root)
        finally:
            del os.environ["ZORV_CALL_ROOM_EXPIRY_MS"]
        try:
            asyncio.run(expiry_checks(srv))
        finally:
            srv.stop()
        override_page_check(base)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
