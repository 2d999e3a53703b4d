"""What the two log report jobs do alike: a failed upload still removes
everything they made, a missing file or one held by another process is left
out, a log at a drive root, and the machine identifier in the archive's
name. What only one job does is in its own file."""
import os
import re
from dataclasses import dataclass
from pathlib import Path

import pytest

import servers
import winrun
from log_jobs import JOBS, drive_letter, snapshot
from registry import stored_machine_id
from uploads import read_upload

FIRST = b"first log line\r\n" * 40
SECOND = b'{"second": "file"}\r\n' * 10
CONTENT = {"first": FIRST, "second": SECOND}


@pytest.fixture(params=JOBS, ids=str)
def job(request):
    return request.param


@dataclass
class Logs:
    root: Path       # everything below it is the test's, to compare before and after
    first: Path      # the first log: its folder is the working folder
    second: Path     # the second file, in a folder of its own

    def both(self, job, first: Path | None = None, second: Path | None = None) -> list[str]:
        """The job's switches naming both files, or the paths given instead."""
        return [f"--{job.first}={winrun.win_path(first or self.first)}",
                f"--{job.second}={winrun.win_path(second or self.second)}"]


@pytest.fixture
def logs(tmp_path) -> Logs:
    root = tmp_path / "logs"
    files = Logs(root, root / "first logs" / "first.log", root / "second" / "second.json")
    for path, data in ((files.first, FIRST), (files.second, SECOND)):
        path.parent.mkdir(parents=True)
        path.write_bytes(data)
    return files


ANSWERS = {
    "server-error": lambda req: servers.http_response(500, b"no", reason="Internal Server Error"),
    "unauthorized": lambda req: servers.http_response(401, b"who", reason="Unauthorized"),
    "reset": lambda req: None,
    "unreachable": None,
}


@pytest.mark.parametrize("answer", ANSWERS)
def test_failed_upload_still_removes_everything(reporter, job, logs, answer):
    respond = ANSWERS[answer]
    before = snapshot(logs.root)
    if respond is None:
        reporter.point_at(servers.closed_port())
        job.run(reporter, *logs.both(job))
    else:
        with servers.RecordingServer(respond) as server:
            reporter.point_at(server)
            job.run(reporter, *logs.both(job))
            assert len(server.requests) == 1
    assert snapshot(logs.root) == before


@pytest.mark.parametrize("missing, kept", [("first", "second"), ("second", "first")],
                         ids=["first-missing", "second-missing"])
def test_a_missing_file_is_left_out(reporter, server, job, logs, missing, kept):
    reporter.point_at(server)
    before = snapshot(logs.root)
    job.run(reporter, *logs.both(job, **{missing: getattr(logs, missing).with_name("gone.log")}))
    (request,) = server.requests
    upload = read_upload(request)
    # The first log's folder is the working folder, even when it is missing.
    assert re.fullmatch(job.archive_pattern(logs.first.parent, "nover"), upload.filename)
    assert upload.entries() == [(job.entry_name(getattr(job, kept), getattr(logs, kept)),
                                 CONTENT[kept])]
    assert snapshot(logs.root) == before


def test_log_at_a_drive_root(reporter, server, job, logs):
    reporter.point_at(server)
    before = snapshot(logs.root)
    with drive_letter(logs.first.parent) as drive:
        job.run(reporter, f"--{job.first}={drive}\\{logs.first.name}", "--version=4")
    (request,) = server.requests
    upload = read_upload(request)
    # The root keeps its separator and the name brings its own.
    assert re.fullmatch(job.archive_pattern(drive + "\\", "4"), upload.filename)
    assert upload.entries() == [(job.entry_name(job.first, logs.first), FIRST)]
    assert snapshot(logs.root) == before


def test_log_held_by_another_process_is_left_out(reporter, server, job, logs):
    reporter.point_at(server)
    before = snapshot(logs.root)
    holder = winrun.Background(winrun.BIN / "standin.exe", ["lock", winrun.win_path(logs.first)])
    try:
        assert holder.readline() == "locked"
        job.run(reporter, *logs.both(job))
    finally:
        holder.stop()
    (request,) = server.requests
    upload = read_upload(request)
    # The held log's folder is still the working folder.
    assert re.fullmatch(job.archive_pattern(logs.first.parent, "nover"), upload.filename)
    assert upload.entries() == [(job.entry_name(job.second, logs.second), SECOND)]
    assert snapshot(logs.root) == before


@pytest.mark.parametrize("stored,expected", [
    ("mid-42", "mid-42"),
    # As stored, whatever the system code page.
    ("Z\u00fcrich-\u65e5\u672c", "Z\u00fcrich-\u65e5\u672c"),
    (None, ""),
], ids=["stored", "non-ascii", "none"])
def test_machine_identifier_in_the_name(reporter, server, job, logs, registry_lock, stored,
                                        expected):
    reporter.point_at(server)
    with stored_machine_id("MachineID", stored):
        job.run(reporter, f"--{job.first}={winrun.win_path(logs.first)}", "--version=2")
    (request,) = server.requests
    # With neither a stored identifier nor a PCI adapter (none under Wine),
    # two underscores meet.
    assert re.fullmatch(job.archive_pattern(logs.first.parent, "2", re.escape(expected)),
                        read_upload(request).filename)


def test_archive_past_the_classic_limit_is_removed(reporter, server, job, tmp_path):
    """The working folder leaves room for the copies within 260 units, but
    the archive's longer name passes them: it is made, sent and removed."""
    root = tmp_path / "deep"
    folder = root / ("w" * (230 - len(winrun.win_path(root)) - 1))
    folder.mkdir(parents=True)
    first = folder / "first.log"
    first.write_bytes(FIRST)
    reporter.point_at(server)
    before = snapshot(root)
    job.run(reporter, f"--{job.first}={winrun.win_path(first)}")
    (request,) = server.requests
    upload = read_upload(request)
    assert re.fullmatch(job.archive_pattern(folder, "nover"), upload.filename)
    assert len(upload.filename) > 260
    assert upload.entries() == [(job.entry_name(job.first, first), FIRST)]
    assert snapshot(root) == before


def test_archive_that_cannot_be_closed_whole_is_not_sent(reporter, server, job, logs):
    """A close that fails (the file may grow no further once the entries are
    in) leaves nothing to send, and nothing behind."""
    # Bytes that do not compress, so each copy stays below the archive's size.
    for path in (logs.first, logs.second):
        path.write_bytes(os.urandom(2000))
    reporter.point_at(server)
    job.run(reporter, *logs.both(job))
    (request,) = server.requests
    archive = read_upload(request).archive
    directory_offset = int.from_bytes(archive[-6:-2], "little")

    before = snapshot(logs.root)
    result = winrun.run_with_file_size_limit(reporter.exe, [f"--type={job.type}", *logs.both(job)],
                                             directory_offset)
    assert result.returncode == 0 and result.stdout == b"" and result.stderr == b""
    assert len(server.requests) == 1
    assert snapshot(logs.root) == before


def test_copy_that_fails_part_way_leaves_nothing(reporter, server, job, logs):
    """A copy cut short (here the disk takes no more than half of the first
    log) is neither sent nor left beside the log. The log compresses well,
    so an archive of a torn copy would fit on the disk and go out."""
    logs.first.write_bytes(b"[wifi] scan done, 12 networks\r\n" * 8192)
    reporter.point_at(server)
    before = snapshot(logs.root)
    result = winrun.run_with_file_size_limit(reporter.exe, [f"--type={job.type}", *logs.both(job)],
                                             128 * 1024)
    assert result.returncode == 0 and result.stdout == b"" and result.stderr == b""
    sent = [data for request in server.requests for _, data in read_upload(request).entries()]
    assert sent == [SECOND]
    assert snapshot(logs.root) == before
