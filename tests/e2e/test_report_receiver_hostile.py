"""The receiver left on a network, facing what an attacker sends it: versions
that are not numbers, floods of slow bodies with and without credentials, a
100 Continue asked for without them, decompression bombs, lldb failing,
slow readers of a large page, a large symbol file, control characters for
the logs, and defaults that must fit the machine. Loopback only, each
bounded in count and time."""
from __future__ import annotations

import io
import json
import os
import re
import socket
import threading
import time
import uuid
import zipfile
from pathlib import Path

import pytest

from receiver import pool
from receiver.charts import version_key
from receiver_support import (CREDENTIALS, PROGRAM, RECEIVER, ReceiverProcess, answer_while_sending, archive,
                              crash_archive, fake_lldb, multipart, open_sockets, report_file, wait_until,
                              windows_minidump)

ENDPOINT = "/up_pass/browserupload.php"








def answer_of(s: socket.socket, timeout: float) -> bytes:
    """What the receiver sends until it closes, within `timeout`."""
    return answer_and_end(s, timeout)[0]


def answer_and_end(s: socket.socket, timeout: float) -> tuple[bytes, bool]:
    """What the receiver sends, and whether it closed the connection within
    `timeout`."""
    s.settimeout(timeout)
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except socket.timeout:
        return data, False
    except ConnectionResetError:
        pass
    return data, True


def anonymous_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1])
    raise AssertionError("no RssAnon")




# --- versions that are not numbers ---------------------------------------------------

@pytest.mark.parametrize("versions, order", [
    (["1.10", "1.9", "1.2"], ["1.2", "1.9", "1.10"]),
    (["1.\u00b2", "1.2", "1.10"], ["1.2", "1.10", "1.\u00b2"]),     # a superscript is no digit
    (["1.\u0663", "1.3"], ["1.3", "1.\u0663"]),                     # nor an Arabic-Indic one
    (["1." + "9" * 4301, "1.9"], ["1.9", "1." + "9" * 4301]),
    (["01.2", "1.10"], ["01.2", "1.10"]),
], ids=["numbers", "superscript", "arabic-indic", "4301-digits", "leading-zero"])
def test_versions_sort_on_ascii_digits_of_any_length(versions, order):
    assert sorted(versions, key=version_key) == order


def test_an_upload_with_a_version_that_is_no_number_leaves_the_pages_whole(tmp_path):
    store = tmp_path / "store"
    versions = ["1.\u00b2", "9" * 4301, "1.0"]
    with ReceiverProcess(store, "--lldb", "/nonexistent/lldb") as receiver:
        folders = [receiver.upload(crash_archive(), report_file(v)) for v in versions]
        for folder in folders:
            receiver.processed(folder)
        index = receiver.page("/")
        signature = re.search(r'href="(/signatures/[0-9a-f]{16})"', index).group(1)
        assert all(f"/reports/{f}" in receiver.page(signature) for f in folders)
    # And after a restart, from the records alone.
    with ReceiverProcess(store) as receiver:
        assert all(f"/reports/{f}" in receiver.page("/") for f in folders)


def test_a_page_that_fails_is_one_500_and_the_rest_goes_on(tmp_path):
    store = tmp_path / "store"
    with ReceiverProcess(store, "--lldb", "/nonexistent/lldb") as receiver:
        good, bad = (receiver.upload(crash_archive(), report_file()) for _ in range(2))
        receiver.processed(good)
        receiver.processed(bad)
    record_file = store / bad / "report.json"
    record = json.loads(record_file.read_text())
    record["texts"] = {"log_tail": 5}   # a record no page can show
    record_file.write_text(json.dumps(record))
    with ReceiverProcess(store) as receiver:
        status, _, body = receiver.request("GET", f"/reports/{bad}")
        assert status == 500 and body == b"the page could not be built\n"
        receiver.wait_for_line(f"GET /reports/{bad} 500 the page could not be built: TypeError", timeout=10)
        assert f"/reports/{bad}" in receiver.page("/")
        assert receiver.page(f"/reports/{good}").startswith("<!DOCTYPE html>")
        assert receiver.upload(crash_archive(), report_file()).startswith("report-")
        assert receiver.proc.poll() is None


# --- slow bodies ----------------------------------------------------------------------

FLOOD = 150


def test_a_flood_of_slow_bodies_without_credentials_keeps_no_upload_out(tmp_path):
    """150 connections announce a 60 MB body without credentials and send a
    byte a second: each is answered 401 at once and closed; uploads and
    pages go on, and none is refused."""
    with ReceiverProcess(tmp_path / "store", "--lldb", "/nonexistent/lldb") as receiver:
        at_rest = open_sockets(receiver.proc.pid)
        flood = []
        for _ in range(FLOOD):
            s = socket.create_connection(("127.0.0.1", receiver.port), timeout=10)
            s.sendall(f"POST {ENDPOINT} HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n"
                      "Content-Type: multipart/form-data; boundary=x\r\n\r\n".encode())
            flood.append(s)
        try:
            started = time.monotonic()
            for _ in range(3):
                for s in flood[:20]:
                    try:
                        s.send(b"x")
                    except OSError:
                        pass
                stored = [receiver.upload(crash_archive(), report_file()) for _ in range(5)]
                assert len(stored) == 5
                assert receiver.page("/").startswith("<!DOCTYPE html>")
                time.sleep(1)
            assert time.monotonic() - started < 30
            # Each was answered 401, or closed before its head was read to
            # make room; none is left open.
            answers = [answer_and_end(s, 5) for s in flood]
            assert all(closed for _, closed in answers)
            assert all(a == b"" or a.startswith(b"HTTP/1.1 401 ") for a, _ in answers), answers[:3]
            assert sum(a.startswith(b"HTTP/1.1 401 ") for a, _ in answers) >= FLOOD // 2
            wait_until(lambda: open_sockets(receiver.proc.pid) <= at_rest, 10, "the flood's connections closed")
        finally:
            for s in flood:
                s.close()
        refused = [line for line in receiver.lines if " POST " + ENDPOINT in line and " 401 " not in line
                   and " 200 stored" not in line]
        assert refused == []


def test_connections_without_credentials_go_first_when_every_place_is_taken(tmp_path):
    """Every place is taken by connections still sending their head: an
    upload still gets in, by closing the oldest of them."""
    with ReceiverProcess(tmp_path / "store", "--max-connections", "16", "--connection-timeout", "60") as receiver:
        waiting = []
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", receiver.port), timeout=10)
            s.sendall(f"POST {ENDPOINT} HTTP/1.1\r\nHost: x\r\n".encode())
            waiting.append(s)
        try:
            time.sleep(0.5)
            started = time.monotonic()
            for _ in range(5):
                assert receiver.upload(crash_archive(), report_file()).startswith("report-")
            assert time.monotonic() - started < 20
            assert open_sockets(receiver.proc.pid) <= 16 + 4
        finally:
            for s in waiting:
                s.close()


def test_bodies_dripped_with_credentials_give_way_to_uploads(tmp_path):
    """The upload credentials are no secret: every place taken by bodies
    dripped with them, an upload still gets in, by closing the slowest."""
    head = (f"POST {ENDPOINT} HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {CREDENTIALS}\r\n"
            "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 1000000\r\n\r\n").encode()
    with ReceiverProcess(tmp_path / "store", "--max-connections", "8", "--lldb", "/nonexistent/lldb") as receiver:
        drips = [socket.create_connection(("127.0.0.1", receiver.port), timeout=10) for _ in range(8)]
        try:
            for s in drips:
                s.sendall(head)
            for _ in range(3):
                time.sleep(0.5)
                for s in drips:
                    s.send(b"x")
            started = time.monotonic()
            for _ in range(3):
                assert receiver.upload(crash_archive(), report_file()).startswith("report-")
            assert time.monotonic() - started < 10
        finally:
            for s in drips:
                s.close()


@pytest.mark.parametrize("how", ["drip", "stall"])
def test_a_body_with_credentials_cannot_hold_its_connection(tmp_path, how):
    """The upload credentials are no secret: a body dripped a byte every
    half second meets the whole-body deadline, one that stops meets the
    connection time-out; either is answered 408 and closed."""
    with ReceiverProcess(tmp_path / "store", "--connection-timeout", "3", "--body-timeout", "5") as receiver:
        head = (f"POST {ENDPOINT} HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {CREDENTIALS}\r\n"
                "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 100000\r\n\r\n")
        answer, took = answer_while_sending(receiver.port, head.encode(), drip=how == "drip", within=30)
        assert answer.startswith(b"HTTP/1.1 408 "), answer
        assert took < (5 + 2 if how == "drip" else 3 + 2), took
        receiver.wait_for_line(f"POST {ENDPOINT} 408", timeout=10)
        assert not any(p.is_dir() for p in receiver.store.iterdir())


def test_100_continue_only_after_the_credentials(tmp_path):
    body = multipart(crash_archive(), file_name=report_file())
    head = (f"POST {ENDPOINT} HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {len(body)}\r\n"
            "Content-Type: multipart/form-data; boundary=---------------------------0000002A00004823\r\n")
    with ReceiverProcess(tmp_path / "store") as receiver:
        with socket.create_connection(("127.0.0.1", receiver.port), timeout=30) as s:
            s.sendall((head + "\r\n").encode())
            answer = answer_of(s, 10)
        assert answer.startswith(b"HTTP/1.1 401 ") and b"100 Continue" not in answer, answer
        with socket.create_connection(("127.0.0.1", receiver.port), timeout=30) as s:
            s.sendall((head + f"Authorization: Basic {CREDENTIALS}\r\n\r\n").encode())
            s.settimeout(10)
            first = s.recv(4096)
            assert first.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), first
            s.sendall(body)
            answer = first + answer_of(s, 10)
        assert b"HTTP/1.1 200 " in answer and b"stored report-" in answer, answer


# --- decompression bombs and the work folder -------------------------------------------

BOMB_BYTES = 96 << 20


def bomb() -> bytes:
    """A minidump of 96 MiB, packed into well under 1 MiB."""
    dump = windows_minidump([PROGRAM], 0x401010)
    path = Path(f"/tmp/bomb-{uuid.uuid4().hex}.zip")
    try:
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("Process.dmp", "w") as entry:
                entry.write(dump)
                zeros = bytes(1 << 20)
                for _ in range((BOMB_BYTES - len(dump)) >> 20):
                    entry.write(zeros)
        return path.read_bytes()
    finally:
        path.unlink(missing_ok=True)


WATCHING_LLDB = ('{ echo "$DUMP"; find "$(dirname "$DUMP")/.." -type f -size +1M -printf "%s %p\\n"; } '
                 '> "$SEEN"; exit 1')


def test_a_bomb_is_unpacked_once_and_lldb_reads_that_one_copy(tmp_path):
    data = bomb()
    assert len(data) < 1 << 20
    seen = tmp_path / "seen"
    lldb = fake_lldb(tmp_path / "bin", "watching-lldb", f'SEEN="{seen}"\n' + WATCHING_LLDB)
    with ReceiverProcess(tmp_path / "store", "--lldb", str(lldb), "--lldb-attempts", "1") as receiver:
        folder = receiver.upload(data, report_file())
        record = receiver.processed(folder)
    dump, *large = seen.read_text().splitlines()
    assert Path(dump).name == "Process.dmp"
    # The only large file of the child's work folder is the dump lldb reads.
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        unpacked = z.getinfo("Process.dmp").file_size
    assert unpacked > BOMB_BYTES - (1 << 20)
    assert [int(line.split(" ", 1)[0]) for line in large] == [unpacked]
    assert Path(large[0].split(" ", 1)[1]).resolve() == Path(dump).resolve()
    assert any("lldb gave no stack" in n for n in record["crash"]["notes"])


@pytest.mark.parametrize("option, value, note, state", [
    ("--max-dump-bytes", str(32 << 20), "--max-dump-bytes", "done without lldb"),
    ("--keep-free-bytes", str(1 << 60), "--keep-free-bytes", "pending"),
], ids=["dump-over-its-limit", "disk-too-full"])
def test_a_bomb_is_never_unpacked_past_its_limits(tmp_path, option, value, note, state):
    data = bomb()
    with ReceiverProcess(tmp_path / "store", option, value, "--lldb", "/nonexistent/lldb") as receiver:
        folder = receiver.upload(data, report_file())
        record = receiver.processed(folder)
        assert any(note in n for n in record["crash"]["notes"]), record["crash"]["notes"]
        assert record["processing"]["state"] == state
        assert not (receiver.store / ".work").exists()
        assert receiver.page(f"/reports/{folder}").startswith("<!DOCTYPE html>")
        assert (receiver.store / folder / record["archive"]).read_bytes() == data


# --- lldb failing ------------------------------------------------------------------------

@pytest.mark.parametrize("script, options, runs, note", [
    ('echo run >> "$RUNS"; exit 1', [], 2, "lldb gave no stack (exit status 1); all 2 runs failed"),
    ('echo run >> "$RUNS"; exit 1', ["--lldb-attempts", "3"], 3, "all 3 runs failed"),
    ('echo run >> "$RUNS"; exit 1', ["--lldb-attempts", "1"], 1, "lldb gave no stack (exit status 1)"),
    ('echo run >> "$RUNS"; exec sleep 30', ["--lldb-timeout", "1"], 2,
     "lldb did not finish within 1 s and was stopped; all 2 runs failed"),
    # A second run would pass the report's own time limit: it is not begun,
    # and the report keeps the exception's frame rather than failing.
    ('echo run >> "$RUNS"; exec sleep 30', ["--lldb-timeout", "3", "--process-timeout", "6"], 1,
     "lldb did not finish within 3 s and was stopped; 1 of 2 runs failed, no time was left for another"),
], ids=["fails", "fails-three-attempts", "one-attempt", "times-out", "no-time-for-a-second-run"])
def test_an_lldb_that_fails_is_retried_a_bounded_number_of_times(tmp_path, script, options, runs, note):
    counted = tmp_path / "runs"
    lldb = fake_lldb(tmp_path / "bin", "failing-lldb", f'RUNS="{counted}"\n{script}')
    with ReceiverProcess(tmp_path / "store", "--lldb", str(lldb), *options) as receiver:
        record = receiver.processed(receiver.upload(crash_archive(), report_file()), timeout=60)
    assert counted.read_text().count("run") == runs
    assert any(n.endswith(note) for n in record["crash"]["notes"]), record["crash"]["notes"]
    assert record["crash"]["stack_source"] == "exception record"
    assert record["processing"]["state"] == "done"


# --- slow readers of a large page ---------------------------------------------------------

def test_slow_readers_are_closed_and_hold_up_nothing(tmp_path):
    """Callers ask for a page of half a megabyte, or a 24 MiB archive, and
    read none of it: uploads go on meanwhile, and each reader is closed
    once a write to it has waited the connection time-out, the archive's
    readers with far less than the archive."""
    log = b"".join(b"%03d " % i + b"<&>" * 666 + b"\r\n" for i in range(200))
    noise = os.urandom(24 << 20)
    data = archive([("Process.dmp", windows_minidump([PROGRAM], 0x401010)), ("debug.log", log),
                    ("noise.bin", noise)])
    with ReceiverProcess(tmp_path / "store", "--connection-timeout", "3", "--lldb", "/nonexistent/lldb") as receiver:
        folder = receiver.upload(data, report_file())
        receiver.processed(folder)
        assert len(receiver.page(f"/reports/{folder}")) > 500000
        at_rest = open_sockets(receiver.proc.pid)
        readers = []
        for i in range(30):
            s = socket.socket()
            # A small window: nothing much goes to the reader's side.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", receiver.port))
            target = f"/reports/{folder}" + ("/archive" if i % 3 == 0 else "")
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {receiver.operator}\r\n\r\n"
                      .encode())
            readers.append(s)
        try:
            time.sleep(0.5)
            started = time.monotonic()
            assert receiver.upload(crash_archive(), report_file()).startswith("report-")
            assert time.monotonic() - started < 5
            wait_until(lambda: open_sockets(receiver.proc.pid) <= at_rest, 20, "slow readers closed")
            archive_reads = [answer_of(s, 5) for s in readers[::3]]
            assert all(len(got) < len(data) // 2 for got in archive_reads), [len(got) for got in archive_reads]
        finally:
            for s in readers:
                s.close()


# --- a large symbol file -----------------------------------------------------------------

def test_a_large_symbol_file_is_streamed_to_disk(tmp_path):
    size = 200 << 20
    boundary = b"----symbols"
    head = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"symbols\"; filename=\"big.pdb\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n")
    tail = b"\r\n--" + boundary + b"--\r\n"
    symbols = tmp_path / "symbols"
    symbols.mkdir()
    with ReceiverProcess(tmp_path / "store", "--symbols", str(symbols)) as receiver:
        before = anonymous_kib(receiver.proc.pid)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.wait(0.02):
                peak.append(anonymous_kib(receiver.proc.pid))

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            with socket.create_connection(("127.0.0.1", receiver.port), timeout=60) as s:
                s.sendall(b"POST /symbols HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + receiver.operator.encode()
                          + b"\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                          b"\r\nContent-Length: " + str(len(head) + size + len(tail)).encode() + b"\r\n\r\n" + head)
                piece = b"\0" * (1 << 20)
                for _ in range(size >> 20):
                    s.sendall(piece)
                s.sendall(tail)
                answer = answer_of(s, 60)
        finally:
            done.set()
            sampler.join()
        assert answer.startswith(b"HTTP/1.1 400 ") and b"skipped big.pdb: not an executable, DLL or PDB" in answer
        # Its memory (what is not a mapping of a file) never held the file.
        grown_mib = (max(peak) - before) >> 10
        assert grown_mib < 64, grown_mib
        assert not any((symbols / ".incoming").glob("*"))


# --- what reaches requests.log ---------------------------------------------------------------

def test_requests_log_escapes_every_control_character(tmp_path):
    with ReceiverProcess(tmp_path / "store") as receiver:
        with socket.create_connection(("127.0.0.1", receiver.port), timeout=10) as s:
            s.sendall(b"GET /stats?\x9b1m\xe2\x80\xae\xc2\x85 HTTP/1.1\r\nHost: x\r\n"
                      b"User-Agent: a\xc2\x9b2Jb\r\n\r\n")
            assert answer_of(s, 10).startswith(b"HTTP/1.1 200 ")
        receiver.wait_for_line("GET /stats?", timeout=10)
    raw = (receiver.store / "requests.log").read_bytes()
    assert not re.search(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\xa8-\xae]", raw), raw
    logged = json.loads(raw)
    assert logged["path"] == "/stats?\x9b1m\u202e\x85"
    assert "\\u009b" in raw.decode() and "\\u202e" in raw.decode()


# --- defaults that fit the machine ---------------------------------------------------------------

def machine_memory() -> int:
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            return int(line.split()[1]) << 10
    raise AssertionError("no MemTotal")


def test_the_default_workers_and_memory_fit_in_half_of_this_machine():
    import subprocess
    import sys
    out = subprocess.run([sys.executable, str(RECEIVER), "--help"], capture_output=True, text=True, timeout=30).stdout
    text = " ".join(out.split())
    workers = int(re.search(r"--workers N .*?here (\d+)\)", text).group(1))
    memory = int(re.search(r"--process-memory MiB .*?here (\d+)\)", text).group(1))
    assert workers >= 1 and memory >= 64
    assert workers * (memory << 20) <= machine_memory() // 2 or workers == 1


@pytest.mark.parametrize("memory_gib, processors, workers, memory_mib", [
    (23, 15, 5, 2048),
    (64, 8, 8, 2048),
    (4, 4, 1, 2048),
    (2, 4, 1, 1024),
    (0.25, 2, 1, 128),
], ids=["23-gib-15-processors", "64-gib-8-processors", "4-gib", "2-gib", "256-mib"])
def test_the_defaults_for_other_machines(monkeypatch, memory_gib, processors, workers, memory_mib):
    monkeypatch.setattr(pool, "machine_memory_bytes", lambda: int(memory_gib * (1 << 30)))
    monkeypatch.setattr(pool, "processors", lambda: processors)
    assert pool.default_memory_mib() == memory_mib
    assert pool.default_workers(memory_mib) == workers
    assert workers * memory_mib <= memory_gib * 1024 / 2 or workers == 1
