"""Disk conditions around every job: a "Dumps" that cannot be made, logs held
open by another process, read-only sources, names with spaces and non-ASCII
characters, and paths of 259, 260 and 261 units. No run crashes, and no
crash report is lost: the browser's dump is always still somewhere, in its
own place, in the report folder or in an archive."""
from __future__ import annotations

import stat
import zipfile
from pathlib import Path

import pytest

import winrun
from apps import Placed, report_endpoint
from hostile_support import crashed
from kept_reports import user_dumps_prefix
from log_jobs import JOBS
from servers import RecordingServer

DUMP = b"MDMP" + b"dump bytes of the failed process " * 40
LOG = b"browser log line\r\n" * 50


def win_len(path: Path) -> int:
    return len(winrun.win_path(path))


def sized_file(folder: Path, units: int, suffix: str) -> Path:
    """A file in `folder` whose Windows path is exactly `units` long."""
    stem = units - win_len(folder) - 1 - len(suffix)
    assert stem > 0
    path = folder / ("p" * stem + suffix)
    assert win_len(path) == units
    return path



def dump_is_kept(app: Path, source: Path, dumps: Path | None = None) -> bool:
    if source.exists() and source.read_bytes() == DUMP:
        return True
    dumps = dumps or app / "Dumps"
    if not dumps.is_dir():
        return False
    for folder in dumps.iterdir():
        if folder.is_dir() and (folder / "Process.dmp").is_file() and \
                (folder / "Process.dmp").read_bytes() == DUMP:
            return True
    for archive in dumps.glob("*.zip"):
        try:
            with zipfile.ZipFile(archive) as z:
                if z.read("Process.dmp") == DUMP:
                    return True
        except (zipfile.BadZipFile, KeyError, OSError):
            continue
    return False


def crash_run(app: Path, dump: Path, log: Path | None, extra=(), env: dict | None = None) -> winrun.Result:
    args = ["--type=dump-process", "--process-type=hostile", "--shutdown=0",
            f"--dump-file={winrun.win_path(dump)}", *extra]
    if log is not None:
        args.append(f"--log-file={winrun.win_path(log)}")
    return winrun.run(app / "reporter.exe", args, timeout=60, env=env)


def record(figures, suite, result, lost):
    figures(suite, runs=1, crashes=crashed(result), lost=int(lost))


CRASH_CASES = ["plain", "dumps-is-a-file", "read-only-sources", "spaces-and-non-ascii",
               "dump-path-259", "dump-path-260", "dump-path-261", "log-path-259", "log-path-260",
               "log-path-261", "log-held-open"]


@pytest.mark.parametrize("case", CRASH_CASES)
def test_crash_report_under_disk_faults(case, tmp_path, figures, running_shared):
    if case != "dumps-is-a-file":
        crash_report_under_disk_faults(case, tmp_path, figures)
        return
    # The report goes to the user's own place, which must not be the shared
    # prefix's.
    with user_dumps_prefix() as (env, user_dumps):
        crash_report_under_disk_faults(case, tmp_path, figures, env, user_dumps)


def crash_report_under_disk_faults(case, tmp_path, figures, env=None, user_dumps=None):
    holder = None
    with RecordingServer() as server:
        base = tmp_path / ("Z\u00fcrich b\u00e4se \u65e5\u672c" if case == "spaces-and-non-ascii" else "b")
        app = Placed(base / ("my app" if case == "spaces-and-non-ascii" else "app"),
                     endpoint=report_endpoint(server.port)).folder
        src = base / ("browser dumps \u00e9" if case == "spaces-and-non-ascii" else "src")
        src.mkdir()
        dump = src / "browser.dmp"
        log = src / "browser.log"
        if case.startswith("dump-path-"):
            dump = sized_file(src, int(case.rsplit("-", 1)[1]), ".dmp")
        if case.startswith("log-path-"):
            log = sized_file(src, int(case.rsplit("-", 1)[1]), ".log")
        dump.write_bytes(DUMP)
        log.write_bytes(LOG)
        if case == "dumps-is-a-file":
            (app / "Dumps").write_bytes(b"not a folder")
        if case == "read-only-sources":
            for p in (dump, log):
                p.chmod(stat.S_IRUSR)
            # Wine shows a file without write permission as read-only.
        if case == "log-held-open":
            holder = winrun.Background(winrun.BIN / "crash_target.exe", ["hold", winrun.win_path(log), "60"])
            assert holder.readline() == "ready"
        try:
            result = crash_run(app, dump, log, env=env)
        finally:
            if holder:
                holder.stop()
        posts = [r for r in server.requests if r.method == "POST"]

    lost = not dump_is_kept(app, dump, user_dumps)
    record(figures, "disk faults: crash report", result, lost)
    assert not result.timed_out and result.code == 0
    assert not lost
    assert log.read_bytes() == LOG  # the browser's log is only read
    dumps = app / "Dumps"
    if case == "dumps-is-a-file":
        # Left as it is; the report was made and sent from the user's place.
        assert (app / "Dumps").read_bytes() == b"not a folder"
        dumps = user_dumps
    folders = [p for p in dumps.iterdir() if p.is_dir()]
    archives = list(dumps.glob("*.zip"))
    # Sent and accepted, whatever the length of the browser's paths (they
    # reach the system in the long form past the classic limit): only the
    # archive stays.
    assert len(posts) == 1, (case, sorted(p.name for p in dumps.iterdir()))
    assert folders == [] and len(archives) == 1
    with zipfile.ZipFile(archives[0]) as z:
        names = z.namelist()
    assert names[:2] == ["Process.dmp", "browser_info.log"]
    assert ("debug.log" in names) == (case != "log-held-open")


LOG_JOB_CASES = ["spaces-and-non-ascii", "read-only-sources", "path-259", "path-260", "path-261",
                 "held-open"]


@pytest.mark.parametrize("job", JOBS, ids=str)
@pytest.mark.parametrize("case", LOG_JOB_CASES)
def test_log_jobs_under_disk_faults(job, case, tmp_path, figures):
    holder = None
    with RecordingServer() as server:
        app = Placed(tmp_path / "app", endpoint=report_endpoint(server.port)).folder
        logs = tmp_path / ("Z\u00fcrich logs \u65e5\u672c" if case == "spaces-and-non-ascii" else "logs")
        logs.mkdir()
        log = logs / "first.log"
        other = logs / "second.json"
        if case.startswith("path-"):
            log = sized_file(logs, int(case.rsplit("-", 1)[1]), ".log")
        log.write_bytes(LOG)
        other.write_bytes(b'{"net": 1}')
        if case == "read-only-sources":
            log.chmod(stat.S_IRUSR)
            other.chmod(stat.S_IRUSR)
        if case == "held-open":
            holder = winrun.Background(winrun.BIN / "crash_target.exe", ["hold", winrun.win_path(log), "60"])
            assert holder.readline() == "ready"
        args = [f"--{job.first}={winrun.win_path(log)}", f"--{job.second}={winrun.win_path(other)}"]
        before = sorted(p.name for p in logs.iterdir())
        try:
            result = winrun.run(app / "reporter.exe", [f"--type={job.type}", *args], timeout=60)
        finally:
            if holder:
                holder.stop()
        posts = [r for r in server.requests if r.method == "POST"]
    record(figures, "disk faults: log reports", result, False)
    assert not result.timed_out and result.code == 0
    # The logs named on the command line are only read; the job's own copies
    # and archive are gone, whatever happened.
    assert log.read_bytes() == LOG and other.read_bytes() == b'{"net": 1}'
    assert sorted(p.name for p in logs.iterdir()) == before
    assert sorted(p.name for p in app.iterdir()) == ["reporter.exe", "reporter.ini"]
    assert len(posts) == 1  # the second file can always be copied, so something is sent
