"""Loopback servers that misbehave on purpose, one way each."""
from __future__ import annotations

import socket
import struct
import time

from servers import LoopbackListener, finish

HEAD_END = b"\r\n\r\n"
BIG = {"body-100mb": 100 * 1024 * 1024, "body-32mb": 32 * 1024 * 1024}


def _reset(conn: socket.socket) -> None:
    # Linger with a zero time makes close() send a reset instead of a FIN.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def _read_request(conn: socket.socket, stop_after_body_bytes: int | None = None) -> bytes:
    raw = b""
    while True:
        if HEAD_END in raw:
            head, rest = raw.split(HEAD_END, 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if stop_after_body_bytes is not None and length and len(rest) >= stop_after_body_bytes:
                return raw
            if len(rest) >= length:
                return raw
        chunk = conn.recv(1 << 16)
        if not chunk:
            return raw
        raw += chunk


def _ok(body=b"ok") -> bytes:
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body)


# Servers that take the request and then stall, each until the listener
# stops: they would hold a client without deadlines for as long as it waits.
STALLING = {
    # reads the request and never answers
    "silent": (b"", b""),
    # a whole header block promising a body that never comes
    "length-then-nothing": (b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", b""),
    # a body one byte at a time, each byte well inside any receive time-out
    "trickle-body": (b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", b"x"),
    # a header block that never ends, one byte at a time
    "trickle-head": (b"HTTP/1.1 200 OK\r\nX-Pad: ", b"a"),
}
TRICKLE_GAP = 0.25


def _stall(conn: socket.socket, mode: str, stop) -> None:
    head, drip = STALLING[mode]
    if head:
        conn.sendall(head)
    while not stop.wait(TRICKLE_GAP):
        if drip:
            conn.sendall(drip)


def _serve_mode(mode: str, conn: socket.socket, log: list, stop=None) -> None:
    if mode in STALLING:
        log.append(_read_request(conn))
        _stall(conn, mode, stop)
        finish(conn)
        return
    if mode == "close-at-once":
        conn.close()
        return
    if mode == "reset-in-body":
        raw = _read_request(conn, stop_after_body_bytes=100)
        log.append(raw)
        if b"Content-Length" not in raw:  # a GET has no body: reset once it is read
            _reset(conn)
            return
        _reset(conn)
        return
    raw = _read_request(conn)
    log.append(raw)
    target = raw.split(b" ", 2)[1] if raw.count(b" ") >= 2 else b""
    if mode == "reset-in-response":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Len")
        time.sleep(0.05)
        _reset(conn)
        return
    if mode == "headers-never-come":
        time.sleep(8)
        conn.close()
        return
    if mode == "redirect" and target == b"/final":
        conn.sendall(_ok())
    else:
        conn.sendall({
            "four-digit-status": b"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
            "continue-then-200": b"HTTP/1.1 100 Continue\r\n\r\n" + _ok(),
            "switching-protocols": b"HTTP/1.1 101 Switching Protocols\r\nConnection: close\r\n\r\n",
            "redirect": b"HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                       b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
            "length-larger": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort",
            "length-smaller": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok and more",
            "ok": _ok(),
        }.get(mode, b""))
        if mode in BIG:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                         % BIG[mode])
            block = b"x" * (1 << 20)
            for _ in range(BIG[mode] // len(block)):
                conn.sendall(block)
    finish(conn)


class FaultyServer(LoopbackListener):
    """Serves every connection the same faulty way. `requests` holds the raw
    bytes of each request it read."""

    def __init__(self, mode: str):
        super().__init__()
        self.mode = mode
        self.requests: list[bytes] = []

    def handle(self, conn):
        conn.settimeout(30)
        try:
            _serve_mode(self.mode, conn, self.requests, self._stop)
        except OSError:
            pass
