"""Loopback HTTP servers for the end-to-end tests. They record every raw
request byte for byte and answer as each test scripts them."""
from __future__ import annotations

import hashlib
import socket
import struct
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Request:
    raw: bytes                      # everything received on the connection
    method: str = ""
    target: str = ""
    headers: list[tuple[str, str]] = field(default_factory=list)
    body: bytes = b""
    complete: bool = False          # headers and the whole Content-Length body arrived

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    @property
    def head(self) -> bytes:
        return self.raw.split(b"\r\n\r\n", 1)[0]


def parse_request(raw: bytes) -> Request:
    req = Request(raw=raw)
    if b"\r\n\r\n" not in raw:
        return req
    head, rest = raw.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) >= 2:
        req.method, req.target = parts[0], parts[1]
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            req.headers.append((k.strip(), v.strip()))
    length = int(req.header("Content-Length") or 0)
    req.body = rest[:length]
    req.complete = len(rest) >= length
    return req


def read_head(conn: socket.socket) -> tuple[bytes, bytes] | None:
    """Reads a request up to the end of its head: the head without the blank
    line, and whatever came after it; None when the connection ends first."""
    raw = b""
    while b"\r\n\r\n" not in raw:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        raw += chunk
    head, rest = raw.split(b"\r\n\r\n", 1)
    return head, rest


def http_response(status: int = 200, body: bytes = b"OK", reason: str = "OK",
                  headers: list[tuple[str, str]] | None = None, content_length: bool | int = True) -> bytes:
    lines = [f"HTTP/1.1 {status} {reason}"]
    for k, v in headers or []:
        lines.append(f"{k}: {v}")
    if content_length is True:
        lines.append(f"Content-Length: {len(body)}")
    elif content_length is not False:
        lines.append(f"Content-Length: {content_length}")
    lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def finish(conn: socket.socket) -> None:
    """Ends a connection in order: a FIN after everything sent, then the close."""
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()


class LoopbackListener:
    """A listening socket on 127.0.0.1 whose connections each go to
    `handle(conn)`, on a thread of their own unless `threaded` is false. Use as
    a context manager; it also stops by itself after `max_seconds`. A
    `receive_buffer` size fixes the connections' receive buffers, so a server
    that stops reading holds its client back after that many bytes."""

    def __init__(self, *, max_seconds: float = 300, threaded: bool = True,
                 receive_buffer: int | None = None):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if receive_buffer:
            # Before listen: the window a connection offers is fixed then.
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._threaded = threaded
        self._stop = threading.Event()
        self._deadline = time.monotonic() + max_seconds
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._sock.close()

    def accepted(self) -> None:
        """Called for each connection before it is handled."""

    def handle(self, conn: socket.socket) -> None:
        raise NotImplementedError

    def _serve(self):
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            self.accepted()
            if self._threaded:
                threading.Thread(target=self.handle, args=(conn,), daemon=True).start()
            else:
                self.handle(conn)


class RecordingServer(LoopbackListener):
    """Accepts connections on 127.0.0.1, reads each request (headers and a
    Content-Length body), records it and answers with `respond(request)`,
    which returns the bytes to send, or None to close without answering.
    Use as a context manager; it stops by itself at exit."""

    def __init__(self, respond=None, *, silent: bool = False, max_seconds: float = 300):
        super().__init__(max_seconds=max_seconds)
        self.respond = respond or (lambda req: http_response())
        self.silent = silent            # accept and read, never answer
        self.requests: list[Request] = []
        self.connections = 0

    def accepted(self) -> None:
        with self._lock:
            self.connections += 1

    def wait_for(self, count: int = 1, timeout: float = 30) -> list[Request]:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                if len(self.requests) >= count:
                    return list(self.requests)
            time.sleep(0.05)
        return list(self.requests)

    def handle(self, conn: socket.socket):
        conn.settimeout(30)
        raw = b""
        try:
            while True:
                req = parse_request(raw)
                if req.complete:
                    break
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                raw += chunk
            req = parse_request(raw)
            with self._lock:
                self.requests.append(req)
            if self.silent:
                self._stop.wait(120)
                return
            answer = self.respond(req)
            if answer:
                conn.sendall(answer)
        except OSError:
            pass
        finally:
            finish(conn)


@dataclass
class StreamedBody:
    """One request body as a StreamingServer saw it arrive."""
    head: bytes = b""               # the request head, without the blank line
    content_length: int = 0
    received: int = 0               # body bytes that arrived
    digest: str = ""                # SHA-256 (hex) of those bytes
    start: bytes = b""              # the first bytes of the body
    end: bytes = b""                # the last bytes of the body
    whole: bool = False             # the announced length arrived

    def header(self, name: str) -> str | None:
        return parse_request(self.head + b"\r\n\r\n").header(name)


class StreamingServer(LoopbackListener):
    """Reads each request body as it arrives and keeps only its length, its
    SHA-256 digest and its two ends, so a body of any size costs no memory.
    Answers 200 once the whole announced body arrived, and otherwise closes
    when the client does.

    With `hold_after=N` it stops reading after N body bytes, sets `held`, and
    reads on only after `release()`; its small receive buffer then holds the
    client's send back within a few MiB. With `stop_after=N` it ends the
    connection after N body bytes, one of three ways (`stop`): "close" with
    the rest unread (the system answers the client's next bytes with a
    reset), "reset" at once, or "answer" 200 first and then close."""

    KEEP = 1 << 16

    def __init__(self, *, hold_after: int | None = None, stop_after: int | None = None,
                 stop: str = "close", max_seconds: float = 600):
        super().__init__(max_seconds=max_seconds,
                         receive_buffer=64 << 10 if hold_after is not None else None)
        self.hold_after, self.stop_after, self.stop_how = hold_after, stop_after, stop
        self.held = threading.Event()
        self._release = threading.Event()
        self.bodies: list[StreamedBody] = []
        self._done = threading.Event()

    def release(self) -> None:
        self._release.set()

    def wait_done(self, timeout: float = 120) -> list[StreamedBody]:
        """The bodies, once the first connection has ended."""
        self._done.wait(timeout)
        with self._lock:
            return list(self.bodies)

    def handle(self, conn):
        conn.settimeout(120)
        body = StreamedBody()
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        digest = hashlib.sha256()
        try:
            request = read_head(conn)
            if request is None:
                return
            body.head, pending = request
            body.content_length = int(body.header("Content-Length") or 0)
            while True:
                if pending:
                    body.received += len(pending)
                    digest.update(pending)
                    if len(body.start) < self.KEEP:
                        body.start += bytes(pending[:self.KEEP - len(body.start)])
                    body.end = (body.end + bytes(pending[-self.KEEP:]))[-self.KEEP:]
                if body.received >= body.content_length:
                    body.whole = True
                    conn.sendall(http_response())
                    break
                if self.hold_after is not None and body.received >= self.hold_after \
                        and not self.held.is_set():
                    self.held.set()
                    self._release.wait(120)
                if self.stop_after is not None and body.received >= self.stop_after:
                    if self.stop_how == "reset":
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
                    elif self.stop_how == "answer":
                        conn.sendall(http_response())
                    break
                want = min(len(buffer), body.content_length - body.received)
                if self.hold_after is not None and not self.held.is_set():
                    want = min(want, max(self.hold_after - body.received, 1))
                if self.stop_after is not None:
                    want = min(want, max(self.stop_after - body.received, 1))
                n = conn.recv_into(view, want)
                if not n:
                    break
                pending = view[:n]
        except OSError:
            pass
        finally:
            body.digest = digest.hexdigest()
            conn.close()
            with self._lock:
                self.bodies.append(body)
            self._done.set()


class FirstBytesServer(LoopbackListener):
    """Accepts connections on 127.0.0.1, records the first bytes the client
    sends on each (such as a TLS ClientHello) and closes it unanswered.
    Its `connections` count also shows whether anything connected at all."""

    def __init__(self, max_seconds: float = 120):
        super().__init__(max_seconds=max_seconds, threaded=False)
        self.first_bytes: list[bytes] = []

    @property
    def connections(self) -> int:
        with self._lock:
            return len(self.first_bytes)

    def handle(self, conn: socket.socket) -> None:
        data = b""
        try:
            conn.settimeout(5)
            data = conn.recv(1 << 16)
        except OSError:
            pass
        finally:
            conn.close()
        with self._lock:
            self.first_bytes.append(data)


def closed_port() -> int:
    """A loopback port with nothing listening on it: connections are refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
