"""The web chat against the real server: WebSocket pushes between clients, the history and
long-poll endpoints, the diagnostic line endpoint, who is refused (another address, a foreign
Origin), and the close notices at stop."""

import asyncio
import http.client
import json
import os
import re
import socket
import sys
import tempfile
import shutil
import threading
import time

try:
    import websockets
except ImportError:  # a Python of its own on PATH: use Debian's package
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

import zorvtest
import webtest

WAIT = 30  # generous bound for anything the server should do at once
# Messages of 15 MiB and a history of 75 MiB: building, sending and parsing them can take minutes
# under the sanitizers on two busy cores.
BIG_WAIT = 180


def http_req(srv, method, path, body=None, headers=None, source=None):
    c = http.client.HTTPConnection(srv.host, srv.port, timeout=60, source_address=(source, 0) if source else None)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read().decode()
    finally:
        c.close()


async def ws_connect(srv, origin=None, source=None):
    sock = None
    if source:
        sock = socket.socket()
        sock.bind((source, 0))
        sock.connect((srv.host, srv.port))
    return await websockets.connect("ws://%s/api/chat/ws" % srv.addr, origin=origin, sock=sock,
                                    open_timeout=WAIT, ping_interval=None, max_size=None)


async def recv_json(ws, wait=WAIT):
    return json.loads(await asyncio.wait_for(ws.recv(), wait))


async def chat_checks(srv):
    assert http_req(srv, "GET", "/api/messages") == (200, "[]\n")
    a = await ws_connect(srv)
    b = await ws_connect(srv, origin=srv.url)  # the page's own origin is welcome
    # Frames that change nothing, then one that counts: the next push is that one.
    await a.send(json.dumps({"text": ""}))
    await a.send(b"\x01\x02")
    await a.send("not json")
    await a.send(json.dumps({"text": 5}))
    await a.send(json.dumps({"text": "hi"}))
    for ws in (a, b):
        m = await recv_json(ws)
        if isinstance(m, list):  # the page joined after the message was stored: it came as history
            assert len(m) == 1, m
            m = m[0]
        assert list(m) == ["id", "text", "sender", "timestamp"], m
        assert m["text"] == "hi" and m["sender"] == "Anonymous", m
    await b.send(json.dumps({"text": "<b>bold</b> & more", "sender": "local"}))
    for ws in (a, b):
        assert (await recv_json(ws))["sender"] == "local"
    await a.send(json.dumps({"text": "three", "sender": "remote"}))
    for ws in (a, b):
        await recv_json(ws)

    # A page that connects now gets the history first, as one array, oldest first.
    c = await ws_connect(srv)
    hist = await recv_json(c)
    assert [m["text"] for m in hist] == ["hi", "<b>bold</b> & more", "three"], hist
    await a.send(json.dumps({"text": "four"}))
    await a.send(json.dumps({"text": "five"}))
    for ws in (a, b, c):
        assert (await recv_json(ws))["text"] == "four"
        assert (await recv_json(ws))["text"] == "five"

    # The history endpoint's since table on five messages.
    for since, want in [("2", 3), ("5", 0), ("7", 0), ("-1", 5), ("abc", 5), ("", 5), (None, 5)]:
        path = "/api/messages" + ("" if since is None else "?since=" + since)
        status, body = http_req(srv, "GET", path)
        assert status == 200 and body.endswith("\n"), (path, status, body)
        assert len(json.loads(body)) == want, (path, body)

    # The long poll: refused without since, answers at once when behind, and wakes on a message.
    for path in ["/api/messages/wait", "/api/messages/wait?since=x", "/api/messages/wait?since=-2"]:
        assert http_req(srv, "GET", path) == (400, "invalid since parameter\n"), path
    assert http_req(srv, "GET", "/api/messages/wait?since=3") == (200, '{"count":5}\n')
    assert http_req(srv, "DELETE", "/api/messages/wait?since=3")[0] == 405
    result = {}

    def poll():
        t0 = time.monotonic()
        result["answer"] = http_req(srv, "GET", "/api/messages/wait?since=5")
        result["took"] = time.monotonic() - t0

    t = threading.Thread(target=poll)
    t.start()
    # Give the poll a moment to be parked in the server (had the message come first, the poll
    # answers at once with the same count: the check holds either way).
    await asyncio.sleep(0.3)
    await a.send(json.dumps({"text": "six"}))
    await asyncio.get_running_loop().run_in_executor(None, t.join, WAIT)
    assert result["answer"] == (200, '{"count":6}\n'), result
    for ws in (a, b, c):
        assert (await recv_json(ws))["text"] == "six"
    # With no message the poll ends at its limit with the count it had.
    assert http_req(srv, "GET", "/api/messages/wait?since=6") == (200, '{"count":6}\n')

    # The diagnostic endpoint logs but neither stores nor pushes.
    assert http_req(srv, "POST", "/api/messages", json.dumps({"text": "x", "sender": ""})) == (200, "")
    assert http_req(srv, "POST", "/api/messages", "{bad") == (400, "Invalid request\n")
    assert http_req(srv, "POST", "/api/messages", json.dumps({"text": ""})) == (400, "Text is required\n")
    assert len(json.loads(http_req(srv, "GET", "/api/messages")[1])) == 6

    # Refusals: another address (127.0.0.2 is not this machine's 127.0.0.1), a foreign origin.
    for method, path in [("GET", "/api/messages"), ("POST", "/api/messages"), ("GET", "/api/messages/wait?since=0"),
                         ("GET", "/api/chat/ws")]:
        assert http_req(srv, method, path, "{}", source="127.0.0.2") == (403, "Forbidden\n"), (method, path)
    assert http_req(srv, "GET", "/api/messages", headers={"Origin": "http://evil.example"}) == (403, "Forbidden\n")
    for kw in [{"source": "127.0.0.2"}, {"origin": "http://evil.example"}, {"origin": "http://127.0.0.1:1"}]:
        try:
            await ws_connect(srv, **kw)
            raise AssertionError("upgrade accepted: %r" % kw)
        except websockets.exceptions.InvalidStatusCode as e:
            assert e.status_code == 403, (kw, e)
    # The folder page for another machine has no chat.
    status, page = http_req(srv, "GET", "/", source="127.0.0.2")
    assert status == 200 and "/api/chat/ws" not in page and 'class="directory-listing"' in page
    status, page = http_req(srv, "GET", "/")
    assert "/api/chat/ws" in page

    # A refresh after a change made through WebDAV reaches every page.
    assert http_req(srv, "PUT", "/new.txt", "data")[0] in (200, 201)
    for ws in (a, b, c):
        assert await recv_json(ws) == {"cmd": "refresh"}
    for ws in (a, b, c):
        await ws.close()


async def large_history_checks(srv):
    # A history past the 64 MiB a page may fall behind by still reaches a page that joins: it is
    # one frame, sent as the socket drains, not a backlog to cut the page off for.
    a = await ws_connect(srv)
    before = len(await recv_json(a))
    text = "x" * (15 << 20)
    for i in range(5):
        await a.send(json.dumps({"text": text + str(i)}))
        assert (await recv_json(a, BIG_WAIT))["text"] == text + str(i)
    c = await ws_connect(srv)
    hist = await recv_json(c, BIG_WAIT)
    assert len(hist) == before + 5 and hist[-1]["text"] == text + "4", len(hist)
    await a.send(json.dumps({"text": "after"}))
    for ws in (a, c):
        assert (await recv_json(ws))["text"] == "after"
    for ws in (a, c):
        await ws.close()


async def stop_checks(srv, a):
    # At stop the page is told to close, then gets the close frame of the application's end.
    srv.stop_result = []

    def stop():
        try:
            srv.stop_result.append(srv.stop())
        except BaseException as e:
            srv.stop_result.append(e)

    stopper = threading.Thread(target=stop)
    stopper.start()
    assert await recv_json(a) == {"cmd": "close"}
    try:
        await asyncio.wait_for(a.recv(), WAIT)
        raise AssertionError("more than the close notice")
    except websockets.exceptions.ConnectionClosed as e:
        assert e.rcvd is not None and e.rcvd.code == 1000 and e.rcvd.reason == "server shutdown", e
    await asyncio.get_running_loop().run_in_executor(None, stopper.join, WAIT)
    if isinstance(srv.stop_result[0], BaseException):
        raise srv.stop_result[0]
    return srv.stop_result[0]


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-web-chat-")
    try:
        root = os.path.join(base, "send")
        os.makedirs(root)
        srv = webtest.Server(root, extra=["--log-level", "debug"])
        try:
            asyncio.run(chat_checks(srv))
            asyncio.run(large_history_checks(srv))
        except BaseException:
            srv.stop()
            raise

        async def finish():
            # The client of the first run belongs to its loop; connect anew for the stop.
            a2 = await ws_connect(srv)
            await recv_json(a2, BIG_WAIT)  # the history, 75 MiB of it since the checks above
            return await stop_checks(srv, a2)

        err = asyncio.run(finish())
        assert "Anonymous>x" in err, err
        # Pages closed just before may still be leaving, so at least this one.
        assert re.search(r"broadcastClose clients=[1-9]", err), err
        print("ok")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
