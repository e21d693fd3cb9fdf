"""What the call tests share: scripted call clients (python3-websockets) against the real server."""

import asyncio
import json

import websockets

import webtest


def ws_url(srv, room, peer):
    return "ws://%s/api/call/ws?room=%s&peer=%s" % (srv.addr, room, peer)


async def connect(srv, room, peer, origin=None):
    return await websockets.connect(ws_url(srv, room, peer), origin=origin, max_size=None, ping_interval=None,
                                    open_timeout=60, close_timeout=10)


async def recv(ws, timeout=60):
    """The next message (bytes or str); a guard, not a measurement."""
    return await asyncio.wait_for(ws.recv(), timeout)


def create(srv, room, headers=None):
    st, hd, body = srv.request("POST", "/api/call/create", body=json.dumps({"room": room}),
                               headers=dict({"Content-Type": "application/json"}, **(headers or {})))
    return st, body


def end(srv, room, method="DELETE"):
    return srv.request(method, "/api/call/room?room=" + room)


def room_exists(srv, room):
    """A plain GET of the socket path says whether the room is there (404 when not)."""
    st, _, body = srv.request("GET", "/api/call/ws?room=%s&peer=probe" % room)
    if st == 404:
        assert body == b"Room not found\n", body
        return False
    return True


Server = webtest.Server
