"""The upload sent from the file as it is read: a file that changes size
while it goes out, a server that stops reading mid-body, and a 1 GiB upload,
each seen from the server's side of the connection."""
from __future__ import annotations

import hashlib
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import winrun
from apps import Placed, report_endpoint
from servers import StreamingServer, StreamedBody
from uploads import boundary_of, expected_frame

MIB = 1 << 20
FIELDS = [("action", "upfile")]
# Far more than the loopback connection can hold back while the server
# waits: the client is still reading the file when it changes.
FILE_MIB = 32
HOLD_AT = 1 * MIB


def write_numbered(path: Path, mib: int) -> None:
    """`mib` MiB in large blocks; each MiB starts with its own number, so a
    piece sent twice, left out or out of place changes the digest."""
    block = bytearray(os.urandom(MIB))
    with open(path, "wb") as f:
        for i in range(mib):
            block[:8] = i.to_bytes(8, "little")
            f.write(block)


def digest_of(*parts: bytes | Path, limit: int | None = None) -> str:
    """SHA-256 of the parts one after another (files read in blocks), of
    their first `limit` bytes when given."""
    digest, left = hashlib.sha256(), limit if limit is not None else float("inf")
    for part in parts:
        blocks = [part] if isinstance(part, bytes) else _blocks(part)
        for block in blocks:
            block = block[:left] if left < len(block) else block
            digest.update(block)
            left -= len(block)
    return digest.hexdigest()


def _blocks(path: Path):
    with open(path, "rb") as f:
        while block := f.read(8 * MIB):
            yield block


def resize(path: Path, size: int) -> None:
    """Another Windows process sets the file's length while it is being read."""
    out = winrun.run(winrun.BIN / "file_resizer.exe", [winrun.win_path(path), str(size)])
    assert out.code == 0, out


def frame_of(body: StreamedBody, path: Path) -> tuple[bytes, bytes]:
    return expected_frame(boundary_of(body), FIELDS, "upfile", winrun.win_path(path))


def assert_cut_short(body: StreamedBody, path: Path, content: Path | bytes,
                     file_size: int) -> None:
    """The server holds no body that looks whole: the announced length is
    that of the file as it was measured, and what arrived falls short of it
    and is the start of the right body: the file's bytes as they were when
    read, nothing padded, nothing past the announced length."""
    head, closing = frame_of(body, path)
    assert body.content_length == len(head) + file_size + len(closing)
    assert not body.whole
    assert len(head) <= body.received < body.content_length
    assert body.digest == digest_of(head, content, limit=body.received)


CHANGES = {"cut-to-half": FILE_MIB * MIB // 2, "cut-to-nothing": 0,
           "grown-by-one-byte": FILE_MIB * MIB + 1}


@pytest.mark.parametrize("change", CHANGES)
def test_post_of_a_file_that_changes_size_while_it_is_sent(probe, tmp_path, change):
    path = tmp_path / "report.zip"
    write_numbered(path, FILE_MIB)
    original = path.read_bytes()
    with StreamingServer(hold_after=HOLD_AT) as server, ThreadPoolExecutor(1) as pool:
        running = pool.submit(probe.post, server.url + "/up", path, fields=FIELDS)
        assert server.held.wait(60), running.result()
        resize(path, CHANGES[change])
        server.release()
        out = running.result(timeout=120)
        [body] = server.wait_done()
    assert (out.result, out.code, out.body) == (False, 0, "untouched")
    assert_cut_short(body, path, original, len(original))


# --- a server that stops reading mid-body ------------------------------------

@pytest.mark.parametrize("stop", ["close", "reset", "answer"])
def test_post_to_a_server_that_ends_the_connection_mid_body(probe, tmp_path, stop):
    path = tmp_path / "report.zip"
    write_numbered(path, FILE_MIB)
    with StreamingServer(stop_after=HOLD_AT, stop=stop) as server:
        out = probe.post(server.url + "/up", path, fields=FIELDS)
        [body] = server.wait_done()
    # Even a 200 that came before the body was taken is no success.
    assert (out.result, out.code, out.body) == (False, 0, "untouched")
    assert_cut_short(body, path, path, path.stat().st_size)
    assert body.received == HOLD_AT


# --- the crash report whose upload met one of these ---------------------------

@pytest.mark.parametrize("fault", ["archive-cut", "archive-grown", "server-closes"])
def test_crash_report_is_kept_when_its_streamed_upload_fails(tmp_path, running_shared, fault):
    dump = tmp_path / "browser.dmp"
    write_numbered(dump, FILE_MIB)  # random bytes: the archive is about as large
    if fault == "server-closes":
        server = StreamingServer(stop_after=HOLD_AT)
    else:
        server = StreamingServer(hold_after=HOLD_AT)
    app = Placed(tmp_path / "app", endpoint=report_endpoint(server))
    dumps = app.folder / "Dumps"
    with server, ThreadPoolExecutor(1) as pool:
        running = pool.submit(app.run, ["--type=dump-process", "--process-type=streamed",
                                        f"--dump-file={winrun.win_path(dump)}"], timeout=180)
        if fault != "server-closes":
            assert server.held.wait(120), running.result()
            [archive] = dumps.glob("*.zip")
            size = archive.stat().st_size
            resize(archive, size // 2 if fault == "archive-cut" else size + 1)
            server.release()
        result = running.result(timeout=240)
        [body] = server.wait_done()
    assert result.code == 0 and result.stdout == b"" and result.stderr == b""
    assert not body.whole and body.received < body.content_length
    # The report was not sent: its folder and its archive both stay.
    [folder] = [p for p in dumps.iterdir() if p.is_dir()]
    assert (folder / "Process.dmp").stat().st_size == FILE_MIB * MIB
    assert len(list(dumps.glob("*.zip"))) == 1


# --- size ---------------------------------------------------------------------

def test_post_announces_a_body_of_up_to_4_gib_less_one_byte(probe, tmp_path):
    """The largest body a 32-bit count announces goes out (one byte more is
    refused before any connection, as the refusals of test_upload.py show)."""
    path = tmp_path / "sparse.zip"
    head, closing = expected_frame(b"-" * 43, FIELDS, "upfile", winrun.win_path(path))
    with open(path, "wb") as f:
        f.truncate((1 << 32) - 1 - len(head) - len(closing))
    with StreamingServer(stop_after=HOLD_AT) as server:
        out = probe.post(server.url + "/up", path, fields=FIELDS)
        [body] = server.wait_done()
    assert (out.result, out.code) == (False, 0)
    assert body.content_length == (1 << 32) - 1
    sent_head, _ = frame_of(body, path)
    assert body.digest == digest_of(sent_head, bytes(HOLD_AT), limit=HOLD_AT)


@pytest.mark.slow
def test_upload_of_1_gib_arrives_whole(probe, tmp_path):
    """Beyond what a 32-bit process could hold twice, or even once beside its
    platform's copy: the body arrives whole, byte for byte."""
    path = tmp_path / "large report.zip"
    try:
        write_numbered(path, 1024)
        with StreamingServer() as server:
            probe.point_at(server)
            out = probe.upload(path, timeout=600)
            [body] = server.wait_done(timeout=60)
        assert out.result is True
        head, closing = frame_of(body, path)
        assert body.whole and body.received == body.content_length
        assert body.content_length == len(head) + (1 << 30) + len(closing)
        assert body.start.startswith(head) and body.end.endswith(closing)
        assert body.digest == digest_of(head, path, closing)
    finally:
        path.unlink(missing_ok=True)
