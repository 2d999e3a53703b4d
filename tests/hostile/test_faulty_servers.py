"""Servers that refuse, reset, stall or answer oddly: every job ends as it
should, and a crash report that was not accepted stays on disk."""
from __future__ import annotations


from pathlib import Path, PureWindowsPath

import pytest

import winrun
from apps import Placed, report_endpoint
from faulty_servers import FaultyServer
from hostile_support import crashed
from kept_reports import make_due, read_marker
from servers import RecordingServer, closed_port
from uploads import read_upload

MODES = ["refused", "close-at-once", "reset-in-body", "reset-in-response", "headers-never-come",
         "four-digit-status", "continue-then-200", "switching-protocols", "redirect", "chunked",
         "length-larger", "length-smaller", "body-100mb"]

# Answers after which the upload may count as done: a 200 whose body was read
# whole. Under every other answer the report folder must stay.
UPLOAD_MAY_SUCCEED = {"continue-then-200", "chunked", "length-smaller", "body-100mb"}

# Wine reads a connection reset right after "HTTP/1.1 200 OK" as a clean end
# of a response without Content-Length, so the upload counts as done and the
# folder goes; Windows fails the request on the reset (tests/wine-gaps.md).
UPLOAD_WINE_GAP = {"reset-in-response"}

# The one-shot GET's exit code: the status when a status line arrived (even
# when the connection is reset right after it), else -1. A GET follows
# redirects. A four-digit status does not fit the three-digit status buffer:
# it is no status at all (-1), never its first three digits.
SYNC_CODE = {"refused": {-1}, "close-at-once": {-1}, "reset-in-body": {-1},
             "reset-in-response": {200}, "headers-never-come": {-1}, "four-digit-status": {-1},
             "continue-then-200": {200}, "switching-protocols": {101}, "redirect": {200},
             "chunked": {200}, "length-larger": {200}, "length-smaller": {200}, "body-100mb": {200}}

# Wine drains an unread response body inside the close of the request
# (tests/wine-gaps.md); the request's worker thread closes its handles after
# handing its result over, so no run waits for that: one limit for all.
LIMIT = 60


class Server:
    def __init__(self, mode):
        self.mode = mode
        self.server = None if mode == "refused" else FaultyServer(mode)
        self.port = closed_port() if mode == "refused" else self.server.port

    def __enter__(self):
        if self.server:
            self.server.__enter__()
        return self

    def __exit__(self, *exc):
        if self.server:
            self.server.__exit__(*exc)

    @property
    def requests(self):
        return self.server.requests if self.server else []



@pytest.mark.parametrize("mode", [
    pytest.param(m, marks=pytest.mark.xfail(strict=True, reason="known Wine gap: a reset after the "
                                            "status line reads as a clean end (tests/wine-gaps.md)"))
    if m in UPLOAD_WINE_GAP else m for m in MODES])
def test_crash_report_upload_to_a_faulty_server(mode, tmp_path, figures, running_shared):
    with Server(mode) as server:
        app = Placed(tmp_path / "app", endpoint=report_endpoint(server.port)).folder
        dump = tmp_path / "browser.dmp"
        dump.write_bytes(b"MDMP" + bytes(range(256)) * 64)
        log = tmp_path / "browser.log"
        log.write_bytes(b"log line\r\n" * 100)
        result = winrun.run(app / "reporter.exe", [
            "--type=dump-process", "--process-type=hostile", "--version=9.9", "--shutdown=0",
            f"--dump-file={winrun.win_path(dump)}", f"--log-file={winrun.win_path(log)}"],
            timeout=LIMIT + 60)
    dumps = app / "Dumps"
    folders = [p for p in dumps.iterdir() if p.is_dir()] if dumps.exists() else []
    archives = sorted(dumps.glob("*.zip")) if dumps.exists() else []
    kept = len(folders) == 1 and len(archives) == 1 and (folders[0] / "Process.dmp").is_file()
    lost = 0 if kept or (mode in UPLOAD_MAY_SUCCEED and len(archives) == 1 and not folders) else 1
    # A kept report is sent by the next delivery pass once the server answers.
    delivered = deliver_kept_report(app, archives[0]) if kept and not lost else 0
    if mode in UPLOAD_WINE_GAP:
        figures("faulty servers: upload", runs=1, crashes=crashed(result), gaps=1)
    else:
        figures("faulty servers: upload", runs=1, crashes=crashed(result), lost=lost,
                delivered=delivered)
    assert not result.timed_out and result.code == 0
    assert result.stdout == b"" and result.stderr == b""
    assert lost == 0, (mode, sorted(p.name for p in dumps.iterdir()))
    assert delivered == int(kept), (mode, sorted(p.name for p in dumps.iterdir()))
    if mode != "refused" and mode != "close-at-once":
        assert server.requests and server.requests[0].startswith(b"POST /up_pass/browserupload.php ")


def deliver_kept_report(app: Path, archive: Path) -> int:
    """1 when the report kept beside `archive` carries its marker and the
    statistics job's pass sends it to a server that answers 200, leaving the
    archive alone in "Dumps"."""
    name = archive.stem
    marker = archive.with_name(f"{name}.pending")
    if not marker.is_file() or read_marker(marker)["attempts"] != "1":
        return 0
    make_due(marker)
    sent = archive.read_bytes()
    with RecordingServer() as server:
        Placed(app).point_at(server)
        result = winrun.run(app / "reporter.exe", [], timeout=120)
        posts = [r for r in server.requests if r.method == "POST"]
    if result.code != 0 or len(posts) != 1:
        return 0
    upload = read_upload(posts[0])
    if PureWindowsPath(upload.filename).name != archive.name or upload.archive != sent:
        return 0
    return int(sorted(p.name for p in archive.parent.iterdir()) == [archive.name])


@pytest.mark.parametrize("mode", MODES)
def test_one_shot_get_from_a_faulty_server(mode, tmp_path, figures):
    with Server(mode) as server:
        result = winrun.run(winrun.BIN / "reporter.exe", [f"--sync=http://127.0.0.1:{server.port}/status"],
                            cwd=tmp_path, timeout=LIMIT)
    figures("faulty servers: one-shot GET", runs=1, crashes=crashed(result, allowed=(-1,)))
    assert not result.timed_out
    assert result.code in SYNC_CODE[mode]
    assert result.stdout == b"" and result.stderr == b""


@pytest.mark.parametrize("mode", MODES)
def test_statistics_pings_to_a_faulty_server(mode, tmp_path, figures):
    with Server(mode) as server:
        base = f"http://127.0.0.1:{server.port}"
        pings = {"close-browser-stats": "/close", "normal-stats1": "/one", "normal-stats2": "/two"}
        if mode == "body-100mb":  # one ping: each costs Wine a minute of draining
            pings = {"normal-stats1": "/one"}
        result = winrun.run(winrun.BIN / "reporter.exe", [f"--{k}={base}{v}" for k, v in pings.items()],
                            cwd=tmp_path, timeout=LIMIT)
        paths = [r.split(b" ", 2)[1] for r in server.requests if r.count(b" ") >= 2]
    figures("faulty servers: pings", runs=1, crashes=crashed(result))
    assert not result.timed_out and result.code == 0
    assert result.stdout == b"" and result.stderr == b""
    if mode not in ("refused", "close-at-once"):
        # Every ping is asked for, in order, whatever the one before it met.
        assert [p for p in paths if p != b"/final"] == [v.encode() for v in pings.values()]
