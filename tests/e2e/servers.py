"""Loopback HTTP servers for the end-to-end tests. They record every raw
request byte for byte and answer as each test scripts them."""
from __future__ import annotations

import socket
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
    a context manager; it also stops by itself after `max_seconds`."""

    def __init__(self, *, max_seconds: float = 300, threaded: bool = True):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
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
