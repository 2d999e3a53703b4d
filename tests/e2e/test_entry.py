"""The entry point: which job runs, and the exit codes of the dispatch."""
import socket
import threading

import pytest

import winrun


class Listener:
    """Listens on a loopback port and counts connections that reach it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
                self.connections += 1
                conn.close()
            except OSError:
                pass

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


@pytest.fixture
def listener():
    lst = Listener()
    yield lst
    lst.close()


def test_no_switches_exits_zero(reporter):
    result = reporter.run([])
    assert result.code == 0
    assert result.stdout == b"" and result.stderr == b""


@pytest.mark.parametrize("args", [
    ["--type=jank-process"],
    ["--type"],
    ["--type="],
    ["--type=no-such-job"],
    ["--type=Dump-Process"],
    ["--type=dump-proc\u00e9ss"],
    ["/TYPE=jank-process", "-x=1"],
], ids=["jank", "no-value", "empty-value", "unknown", "case-differs", "non-ascii", "upper-name"])
def test_type_values_that_run_nothing_exit_zero(reporter, listener, args):
    sync = f"--sync=http://127.0.0.1:{listener.port}/status"
    result = reporter.run(args + [sync])
    assert result.code == 0
    assert listener.connections == 0
    # Nothing is made beside the executable.
    assert sorted(p.name for p in reporter.folder.iterdir()) == ["reporter.exe"]


def test_type_with_sync_sends_no_request(reporter, listener):
    result = reporter.run(["--type=jank-process", f"--sync=http://127.0.0.1:{listener.port}/"])
    assert result.code == 0
    assert listener.connections == 0
