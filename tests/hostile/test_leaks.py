"""Every file, registry, ZIP and HTTP operation, and every step of the kept
reports, run 1,000 times in one process leaves the process's handle count
where it was."""
from __future__ import annotations

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import winrun
from servers import closed_port

RUNS = 1000


class Ok(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        # One write for the whole answer: a small second write would wait for
        # the client's delayed acknowledgement.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    do_GET = _answer
    do_POST = _answer



@pytest.mark.parametrize("group", ["files", "registry", "zip", "http", "pending"])
def test_operations_leave_the_handle_count_unchanged(group, tmp_path, figures):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Ok)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    work = tmp_path / "work"
    work.mkdir()
    try:
        result = winrun.run(winrun.BIN / "leak_probe.exe",
                            [winrun.win_path(work), str(server.server_address[1]), str(closed_port()),
                             str(RUNS), group], timeout=600)
    finally:
        server.shutdown()
        server.server_close()
    assert result.code == 0, result.stderr
    rows = [line.split() for line in result.stdout.decode().splitlines()]
    check = rows.pop(0)
    assert check[0] == "self-check" and int(check[3]) - int(check[2]) == 10, check
    assert rows, result.stdout
    leaks = {name: int(after) - int(before) for name, runs, before, after, _ms in rows if int(after) > int(before)}
    figures("handle leaks", runs=sum(int(r[1]) for r in rows), leaked=sum(leaks.values()))
    assert all(int(r[1]) == RUNS for r in rows)
    assert leaks == {}, leaks
