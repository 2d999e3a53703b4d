"""The receiver's connections: how many it holds, how long each may take at
each step, and which one goes when every place is taken. Idle or slow
callers must never keep out the uploads. A connection has one deadline at a
time: its request's head must be in within the connection time-out, its
body within the body time-out, its answer taken within the connection
time-out of each write. A connection past its deadline is closed. When
every place is taken, the oldest connection that has not authenticated (no
whole head yet, or a head without valid credentials) makes room; when all
have authenticated, the body coming slowest makes room (the upload
credentials are no secret: bodies dripped with them must not keep out the
uploads either); when no body is under way, the new one is refused.

Everything here runs on the server's event loop."""
from __future__ import annotations

import asyncio
import itertools
import resource
from dataclasses import dataclass, field

# Descriptors kept for the store, the processing children's pipes and logs.
RESERVED_DESCRIPTORS = 64
DEFAULT_MAX_CONNECTIONS = 256
ROOM_AT_ONCE = 32
WATCH_EVERY = 0.25
# The start of a request kept, to name it in the log line when the HTTP
# layer refuses its head.
HEAD_KEPT = 512

HEAD, ANONYMOUS, BODY, ANSWER = "head", "anonymous", "body", "answer"


def descriptor_limit() -> int:
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    return soft if soft != resource.RLIM_INFINITY else 1 << 20


def default_max_connections() -> int:
    return max(8, min(DEFAULT_MAX_CONNECTIONS, descriptor_limit() - RESERVED_DESCRIPTORS))


@dataclass
class Connection:
    transport: asyncio.BaseTransport
    order: int
    deadline: float
    stage: str = HEAD
    start: bytearray = field(default_factory=bytearray)
    # Bytes received in all; since when the body has been awaited, and the
    # bytes in by then.
    bytes_in: int = 0
    body_since: float | None = None
    bytes_before_body: int = 0

    @property
    def authenticated(self) -> bool:
        return self.stage in (BODY, ANSWER)



class Connections:
    def __init__(self, max_connections: int, head_timeout: float):
        self.max_connections = max_connections
        self.head_timeout = head_timeout
        self.open: dict[object, Connection] = {}
        self.order = itertools.count()
        self.watcher: asyncio.Task | None = None

    def now(self) -> float:
        return asyncio.get_running_loop().time()

    def start(self) -> None:
        self.watcher = asyncio.get_running_loop().create_task(self._watch())

    def stop(self) -> None:
        if self.watcher is not None:
            self.watcher.cancel()

    def admit(self, key: object, transport: asyncio.BaseTransport) -> bool:
        """Takes a new connection in, making room when every place is taken;
        False when there is none to make (every connection authenticated)."""
        if len(self.open) >= self.max_connections:
            unauthenticated = [k for k, c in self.open.items() if not c.authenticated]
            if unauthenticated:
                self.close(min(unauthenticated, key=lambda k: self.open[k].order))
            else:
                slowest = self.slowest_body()
                if slowest is None:
                    return False
                self.close(slowest)
        self.open[key] = Connection(transport, next(self.order), self.now() + self.head_timeout)
        return True

    def slowest_body(self) -> object | None:
        """The connection whose body has come slowest since it was awaited,
        among those awaited for at least a second."""
        now = self.now()
        rates = {k: (c.bytes_in - c.bytes_before_body) / (now - c.body_since) for k, c in self.open.items()
                 if c.stage == BODY and c.body_since is not None and now - c.body_since >= 1}
        return min(rates, key=rates.get) if rates else None

    def release(self, key: object) -> None:
        self.open.pop(key, None)

    def close(self, key: object) -> None:
        """Ends a connection now; its place is free at once. abort: whatever
        is still buffered for a caller that is gone or too slow is dropped."""
        connection = self.open.pop(key, None)
        if connection is not None:
            connection.transport.abort()

    def close_all(self) -> None:
        for key in list(self.open):
            self.close(key)

    def received(self, key: object, data: bytes) -> None:
        connection = self.open.get(key)
        if connection is None:
            return
        connection.bytes_in += len(data)
        if connection.stage == HEAD and len(connection.start) < HEAD_KEPT:
            connection.start += data[:HEAD_KEPT - len(connection.start)]

    def request_start(self, key: object) -> bytes:
        connection = self.open.get(key)
        return bytes(connection.start) if connection is not None else b""

    def advance(self, key: object, stage: str, seconds: float) -> None:
        """The connection is at `stage` now, with `seconds` to finish it."""
        connection = self.open.get(key)
        if connection is not None:
            if stage == BODY and connection.stage != BODY:
                connection.body_since = self.now()
                connection.bytes_before_body = connection.bytes_in
            connection.stage = stage
            connection.deadline = self.now() + seconds

    def extend(self, key: object, seconds: float) -> None:
        """`seconds` more for the step the connection is at."""
        connection = self.open.get(key)
        if connection is not None:
            connection.deadline = self.now() + seconds

    def make_room(self) -> bool:
        """Closes the connections that have not authenticated, oldest first
        (a tenth of them, at least one), when accept() found no descriptor;
        False when there is none."""
        waiting = sorted((k for k, c in self.open.items() if not c.authenticated), key=lambda k: self.open[k].order)
        for key in waiting[:max(1, min(ROOM_AT_ONCE, len(waiting) // 10))]:
            self.close(key)
        return bool(waiting)

    async def _watch(self) -> None:
        while True:
            await asyncio.sleep(WATCH_EVERY)
            now = self.now()
            for key in [k for k, c in self.open.items() if c.deadline <= now]:
                self.close(key)
