"""The receiver's connections: how many it holds, how long one may take to
send its request, and what it does when the system has no descriptor left.
Idle callers must never keep out the uploads: a connection that has not
sent its request's head in time is closed, and when every place is taken the
one that has waited longest without a whole head makes room."""
from __future__ import annotations

import errno
import itertools
import resource
import socket
import threading
import time
from dataclasses import dataclass, field

# accept() failures that mean "no descriptor or buffer now", not a bad caller.
OUT_OF_DESCRIPTORS = {errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM}
ACCEPT_PAUSE = 0.25
# Descriptors kept for the store, the processing children's pipes and logs.
RESERVED_DESCRIPTORS = 64
DEFAULT_MAX_CONNECTIONS = 256
ROOM_AT_ONCE = 32


def descriptor_limit() -> int:
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    return soft if soft != resource.RLIM_INFINITY else 1 << 20


def default_max_connections() -> int:
    return max(8, min(DEFAULT_MAX_CONNECTIONS, descriptor_limit() - RESERVED_DESCRIPTORS))


@dataclass
class Connection:
    sock: socket.socket
    opened: float
    order: int
    # Until the request's head is in: then the connection is busy, not idle.
    head_deadline: float | None
    closed: bool = field(default=False)

    def close_now(self) -> None:
        """Ends the connection under its handler: the handler's next read
        or write fails and the handler closes the socket."""
        if self.closed:
            return
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Connections:
    def __init__(self, max_connections: int, head_timeout: float):
        self.max_connections = max_connections
        self.head_timeout = head_timeout
        self.lock = threading.Lock()
        self.open: dict[int, Connection] = {}
        self.order = itertools.count()
        self.stopping = threading.Event()
        self.watch = threading.Thread(target=self._watch, name="connection-deadlines", daemon=True)

    def start(self) -> None:
        self.watch.start()

    def stop(self) -> None:
        self.stopping.set()

    def admit(self, sock: socket.socket) -> bool:
        """Takes a new connection in, making room when every place is taken;
        False when there is none to make (every connection is busy)."""
        now = time.monotonic()
        with self.lock:
            if len(self.open) >= self.max_connections:
                idle = [c for c in self.open.values() if c.head_deadline is not None and not c.closed]
                if not idle:
                    return False
                min(idle, key=lambda c: c.order).close_now()
            self.open[id(sock)] = Connection(sock, now, next(self.order), now + self.head_timeout)
        return True

    def head_received(self, sock: socket.socket) -> None:
        with self.lock:
            connection = self.open.get(id(sock))
            if connection is not None:
                connection.head_deadline = None

    def release(self, sock: socket.socket) -> None:
        with self.lock:
            self.open.pop(id(sock), None)

    def count(self) -> int:
        with self.lock:
            return len(self.open)

    def make_room(self) -> bool:
        """Closes the connections idle longest (a tenth of them, at least
        one) when accept() found no descriptor; False when none is idle."""
        with self.lock:
            idle = sorted((c for c in self.open.values() if c.head_deadline is not None and not c.closed),
                          key=lambda c: c.order)
            for connection in idle[:max(1, min(ROOM_AT_ONCE, len(idle) // 10))]:
                connection.close_now()
            return bool(idle)

    def _watch(self) -> None:
        while not self.stopping.wait(0.5):
            now = time.monotonic()
            with self.lock:
                late = [c for c in self.open.values()
                        if c.head_deadline is not None and c.head_deadline <= now]
                for connection in late:
                    connection.close_now()


def accept_failed_for_lack_of_descriptors(error: OSError) -> bool:
    return error.errno in OUT_OF_DESCRIPTORS
