"""The receiver left running facing what callers can send: idle and
unauthenticated connections, oversized and hostile archives, names too long
to store, endless statistics requests, reports that take long or much
memory to work out, and being stopped while it works."""
from __future__ import annotations

import io
import json
import os
import signal
import socket
import time
import uuid
import zipfile
from pathlib import Path

import pytest

from receiver_support import (CREDENTIALS, PROGRAM, ReceiverProcess, answer_while_sending, archive, crash_archive,
                              fake_lldb, multipart, open_sockets, processes_with, raw_request, report_file,
                              wait_until)

ENDPOINT = "/up_pass/browserupload.php"
GUID = "0123456789abcdef0123456789abcdef"






def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")




def idle_connections(port: int, count: int) -> list[socket.socket]:
    """Connections that send nothing; opened without waiting, so that a
    receiver that stopped accepting cannot hold the test up."""
    out = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        out.append(s)
    return out




# --- answers before the body --------------------------------------------------

AUTH = f"Authorization: Basic {CREDENTIALS}\r\n"


# A Content-Length that is not one number is not HTTP: the HTTP layer
# refuses that head before anything, with or without credentials; it tells
# nothing of the receiver's limits.
@pytest.mark.parametrize("length_header, with_credentials, status", [
    ("", False, 401),
    ("Content-Length: 99999999999\r\n", False, 401),
    ("Content-Length: -5\r\n", False, 400),
    ("", True, 411),
    ("Content-Length: 99999999999\r\n", True, 413),
    ("Content-Length: -5\r\n", True, 400),
    ("Content-Length: +5\r\n", True, 400),
    ("Content-Length: 5\r\nContent-Length: 6\r\n", True, 400),
], ids=["no-length-no-credentials", "too-large-no-credentials", "negative-no-credentials", "no-length",
        "too-large", "negative", "signed", "two-lengths"])
def test_credentials_come_before_the_limits(tmp_path, length_header, with_credentials, status):
    with ReceiverProcess(tmp_path / "store") as receiver:
        head = f"POST {ENDPOINT} HTTP/1.1\r\nHost: x\r\n{length_header}{AUTH if with_credentials else ''}\r\n"
        assert raw_request(receiver.port, head.encode()) == status
        receiver.wait_for_line(f"POST {ENDPOINT} {status}", timeout=10)


# --- connections ----------------------------------------------------------------

@pytest.mark.slow
def test_idle_connections_never_keep_uploads_out(tmp_path):
    """1,026 connections that send nothing, to a receiver allowed 1,024
    descriptors: uploads still go through, and the idle ones are closed."""
    with ReceiverProcess(tmp_path / "store", "--connection-timeout", "3", descriptors=1024) as receiver:
        # The listening socket and the event loop's own.
        at_rest = open_sockets(receiver.proc.pid)
        idle = idle_connections(receiver.port, 1026)
        try:
            time.sleep(1)
            for _ in range(3):
                folder = receiver.upload(crash_archive(), report_file())
                assert receiver.record(folder)["size"] > 0
            assert receiver.page("/").startswith("<!DOCTYPE html>")
            # Past the time-out every idle connection is gone from the receiver.
            wait_until(lambda: open_sockets(receiver.proc.pid) <= at_rest, 20, "idle connections closed")
        finally:
            for s in idle:
                s.close()
        assert receiver.proc.poll() is None


@pytest.mark.slow
def test_accept_pauses_when_descriptors_run_out(tmp_path):
    """With more connections allowed than descriptors, accept() fails: the
    receiver waits instead of spinning, makes room, and still takes uploads."""
    with ReceiverProcess(tmp_path / "store", "--max-connections", "5000", "--connection-timeout", "10",
                         descriptors=96) as receiver:
        idle = idle_connections(receiver.port, 200)
        try:
            time.sleep(1)
            before = cpu_seconds(receiver.proc.pid)
            time.sleep(3)
            assert cpu_seconds(receiver.proc.pid) - before < 1.0
            folder = receiver.upload(crash_archive(), report_file())
            assert receiver.record(folder)["archive"].endswith(".zip")
        finally:
            for s in idle:
                s.close()


def test_a_connection_that_sends_its_head_slowly_is_closed(tmp_path):
    with ReceiverProcess(tmp_path / "store", "--connection-timeout", "2") as receiver:
        with socket.create_connection(("127.0.0.1", receiver.port), timeout=30) as s:
            started = time.monotonic()
            closed = False
            # A byte a second never ends the head, and never keeps it open.
            while time.monotonic() - started < 15:
                try:
                    s.sendall(b"G")
                    s.settimeout(1)
                    if s.recv(1) == b"":
                        closed = True
                        break
                except socket.timeout:
                    continue
                except OSError:
                    closed = True
                    break
            assert closed and time.monotonic() - started < 8


def test_a_refused_body_sent_slowly_never_holds_its_connection(tmp_path):
    """Without credentials the body is read only to let the sender see the
    401, and for no longer than the connection time-out."""
    with ReceiverProcess(tmp_path / "store", "--connection-timeout", "2") as receiver:
        answer, took = answer_while_sending(
            receiver.port, f"POST {ENDPOINT} HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n".encode(),
            drip=True, within=20)
        assert took < 8
        assert answer.startswith(b"HTTP/1.1 401 "), answer
        receiver.wait_for_line(f"POST {ENDPOINT} 401 wrong credentials", timeout=10)


# --- the archive checked before anything is read ---------------------------------

def damaged_large_archive(size: int) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Process.dmp", b"\0" * size)
    data = bytearray(buf.getvalue())
    data[30 + len("Process.dmp") + 4] ^= 0xFF  # inside the deflated data
    return bytes(data)


@pytest.mark.filterwarnings("ignore:Duplicate name")
@pytest.mark.parametrize("entries, status, why", [
    # Larger than allowed once unpacked: refused from the listing, never inflated.
    (None, 413, "unpacks to"),
    ([(f"log{i}.txt", b"x") for i in range(300)], 400, "entries"),
    ([("debug.log", b"a"), ("debug.log", b"b")], 400, "same name"),
    ([("x" * 1100, b"a")], 400, "entry name"),
], ids=["unpacks-too-large", "too-many-entries", "duplicate-names", "long-entry-name"])
def test_the_entry_list_is_checked_before_any_entry_is_read(tmp_path, entries, status, why):
    data = damaged_large_archive(4 << 20) if entries is None else archive(entries)
    with ReceiverProcess(tmp_path / "store", "--max-unpacked-bytes", str(1 << 20)) as receiver:
        answer, text = receiver.post(multipart(data))
        assert answer == status and why in text, text
        assert not any(p.is_dir() for p in receiver.store.iterdir())


# --- names too long to store -------------------------------------------------------

def test_a_report_with_a_long_name_is_stored_under_a_short_unique_one(tmp_path):
    long_names = ["C:\\Dumps\\" + "a" * 247 + ".zip", "C:\\Dumps\\" + "a" * 300 + "b.zip",
                  "C:\\Dumps\\" + "a" * 300 + "c.zip",
                  "C:\\Dumps\\browser_renderer_" + "9" * 260 + f"_machine_{GUID}_0.zip"]
    with ReceiverProcess(tmp_path / "store") as receiver:
        folders = [receiver.upload(crash_archive(), name) for name in long_names]
        stored = [receiver.record(f)["archive"] for f in folders]
        assert all(len(name.encode()) <= 250 and name.endswith(".zip") for name in stored), stored
        assert len(set(stored)) == len(stored)
        for folder, name in zip(folders, long_names):
            record = receiver.record(folder)
            assert record["file_name"] == name
            status, _, body = receiver.request("GET", f"/reports/{folder}/archive")
            assert status == 200 and body == (receiver.store / folder / record["archive"]).read_bytes()
        assert receiver.record(folders[3])["report"]["version"] == "9" * 260
        # Sent again, the long report name is the same report.
        status, text = receiver.post(multipart(crash_archive(), file_name=long_names[3]))
        assert (status, text) == (200, f"already stored as {folders[3]}\n")


# --- requests.log ----------------------------------------------------------------

def test_requests_log_is_capped_and_rotated(tmp_path):
    with ReceiverProcess(tmp_path / "store", "--max-log-bytes", "20000") as receiver:
        for i in range(400):
            status, _, _ = receiver.request("GET", f"/stats?n={i}&pad={'p' * 200}", auth=None)
            assert status == 200
        # One more with a path far longer than a line may be.
        assert receiver.request("GET", "/stats?" + "q" * 50000, auth=None)[0] == 200
    logs = sorted(p.name for p in receiver.store.iterdir() if p.name.startswith("requests.log"))
    assert logs == ["requests.log", "requests.log.1", "requests.log.2", "requests.log.3"]
    assert all((receiver.store / name).stat().st_size <= 20000 for name in logs)
    newest = [json.loads(line) for line in (receiver.store / "requests.log").read_text().splitlines()]
    assert newest[-1]["path"].startswith("/stats?qqq") and len(newest[-1]["path"]) < 3000
    assert newest[-2]["path"].startswith("/stats?n=399&")
    older = [json.loads(line) for line in (receiver.store / "requests.log.1").read_text().splitlines()]
    assert int(older[-1]["path"].split("&")[0].split("=")[1]) < 399


# --- what reaches the terminal -----------------------------------------------------

def test_texts_from_a_report_reach_the_terminal_escaped(tmp_path):
    forged = ("C:\\Zarn\\evil\x1b[2J\r\n2026-01-01 00:00:00 127.0.0.1 POST upload 200 stored report-x"
              "\u202e\x9b.exe")
    data = crash_archive(modules=[(forged, 0x400000, 0x10000)])
    with ReceiverProcess(tmp_path / "store", "--lldb", "/nonexistent/lldb") as receiver:
        folder = receiver.upload(data, report_file())
        receiver.processed(folder)
        lines = list(receiver.lines)
    assert not any(line.startswith("2026-01-01 00:00:00") for line in lines), lines
    processed = next(line for line in lines if f"{folder} processed" in line)
    assert "evil\\x1b[2J\\x0d\\x0a2026-01-01 00:00:00" in processed
    assert "\\u202e\\x9b.exe+0x1010" in processed
    assert not any(c in "".join(lines) for c in "\x1b\r\u202e\x9b")


# --- lldb missing -----------------------------------------------------------------

def test_a_report_processed_without_lldb_is_worked_out_at_the_next_start_that_has_it(tmp_path):
    store = tmp_path / "store"
    found = fake_lldb(tmp_path / "bin", "lldb-back", 'echo "error: no stack here" >&2; exit 1')
    with ReceiverProcess(store, "--lldb", "/nonexistent/lldb") as receiver:
        folder = receiver.upload(crash_archive(), report_file())
        record = receiver.processed(folder)
    assert record["processing"]["state"] == "done without lldb"
    assert any("lldb was not found" in n for n in record["crash"]["notes"])
    # Still without lldb: nothing to do again.
    with ReceiverProcess(store, "--lldb", "/nonexistent/lldb") as receiver:
        time.sleep(2)
        assert not any("processed" in line for line in receiver.lines)
    with ReceiverProcess(store, "--lldb", str(found)) as receiver:
        record = receiver.processed(folder)
    assert record["processing"]["state"] == "done"
    assert not any("lldb was not found" in n for n in record["crash"]["notes"])
    assert any("lldb gave no stack" in n for n in record["crash"]["notes"])


# --- the processing pool -------------------------------------------------------------

SLOW_LLDB = 'if grep -q SLOWREPORT "$DUMP"; then exec -a "$MARKER" sleep 600; fi; exit 1'


def test_a_slow_report_never_delays_the_others(tmp_path):
    marker = f"slow-lldb-{uuid.uuid4().hex}"
    lldb = fake_lldb(tmp_path / "bin", marker, SLOW_LLDB)
    with ReceiverProcess(tmp_path / "store", "--lldb", str(lldb), "--workers", "2", "--process-timeout", "8",
                         "--lldb-timeout", "300") as receiver:
        slow = receiver.upload(crash_archive(marker=b"SLOWREPORT"), report_file())
        wait_until(lambda: processes_with(marker), 20, "the slow lldb started")
        started = time.monotonic()
        quick = [receiver.upload(crash_archive(), report_file()) for _ in range(3)]
        for folder in quick:
            assert receiver.processed(folder, timeout=20)["processing"]["state"] == "done"
        assert time.monotonic() - started < 8
        record = receiver.processed(slow, timeout=30)
        assert record["processing"]["state"] == "failed"
        assert record["processing"]["notes"] == ["processing did not finish within 8 s and was stopped"]
        assert record["crash"]["signature"] == "(no stack: processing failed)"
        wait_until(lambda: not processes_with(marker), 10, "the slow lldb ended with its child")
        assert f"/reports/{slow}" in receiver.page("/")
        assert not (receiver.store / ".work").exists()


def test_processing_runs_under_a_memory_limit(tmp_path):
    """4,000 modules naming one 100,000-character name: within the memory
    limit, the record keeps a bounded list; past it, the report is listed
    with a note and the next report is worked out all the same."""
    name = "C:\\" + "n" * 100000 + ".dll"
    many = [(name, 0x10000000 + i * 0x10000, 0x10000) for i in range(4000)] + [PROGRAM]
    data = crash_archive(modules=many)
    with ReceiverProcess(tmp_path / "store", "--lldb", "/nonexistent/lldb") as receiver:
        folder = receiver.upload(data, report_file())
        record = receiver.processed(folder, timeout=120)
        assert (receiver.store / folder / "report.json").stat().st_size < 4 << 20
        modules = record["crash"]["modules"]
        assert len(modules) == 1024 and all(len(m["name"]) <= 1024 for m in modules)
        assert any("4001 modules" in n for n in record["crash"]["notes"])
        assert len(receiver.page(f"/reports/{folder}")) < 4 << 20
    with ReceiverProcess(tmp_path / "small", "--lldb", "/nonexistent/lldb", "--process-memory", "150") as receiver:
        folder = receiver.upload(data, report_file())
        record = receiver.processed(folder, timeout=120)
        assert record["processing"]["state"] == "failed"
        assert record["processing"]["notes"] == ["processing ran out of its 150 MiB of memory and was stopped"]
        after = receiver.upload(crash_archive(), report_file())
        assert receiver.processed(after)["processing"]["state"] == "done without lldb"


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGKILL], ids=["sigterm", "sigkill"])
def test_stopping_the_receiver_leaves_no_child_and_no_dump_copy(tmp_path, stop):
    marker = f"stuck-lldb-{uuid.uuid4().hex}"
    lldb = fake_lldb(tmp_path / "bin", marker, SLOW_LLDB)
    store = tmp_path / "store"
    receiver = ReceiverProcess(store, "--lldb", str(lldb), "--lldb-timeout", "300", "--process-timeout", "300")
    try:
        folder = receiver.upload(crash_archive(marker=b"SLOWREPORT"), report_file())
        wait_until(lambda: processes_with(marker), 20, "lldb started")
        work = list((store / ".work").iterdir())
        assert work and any(work[0].rglob("Process.dmp"))
        receiver.proc.send_signal(stop)
        receiver.proc.wait(20)
        wait_until(lambda: not processes_with(marker), 10, "lldb ended with the receiver")
        assert not processes_with(str(store / ".work"))
        if stop == signal.SIGTERM:
            assert not (store / ".work").exists()
    finally:
        receiver.stop()
    # What a SIGKILL left is gone at the next start, and the report is taken up again.
    quick = fake_lldb(tmp_path / "bin2", "quick", "exit 1")
    with ReceiverProcess(store, "--lldb", str(quick)) as again:
        assert again.processed(folder)["processing"]["state"] == "done"
        assert not work[0].exists()
