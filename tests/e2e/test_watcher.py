"""The watcher: reporter.exe --type=watcher, started by the crash client at
install, waiting beside the browser. Each failure reaches it from the failed
process with no process started, including while another thread holds the
process heap's lock or the loader lock; one watcher serves a browser and its
children, one report per failure each with its own process type; a watcher
that is gone leaves the old way to make the report; a registration that
names another process is refused; and once the last watched process has
gone, the watcher sends the reports kept in Dumps and ends."""
from __future__ import annotations

import contextlib
import re
import shutil
import time
from pathlib import Path

import pytest

import winrun
from apps import Placed
from crash_client import exit_code
from kept_reports import ago, make_group, marker_text, new_report_name
from test_crash_client import (ABORT, ACCESS_VIOLATION, CLIENT_CRASH, LOG, check_whole_report, failing_threads,
                               installed, own_functions, stack_overflow_reaches_the_filter)
from receiver_support import CREDENTIALS

DLL_MAIN_ABORT = winrun.BIN / "dll_main_abort.dll"
RECORDING_REPORTER = winrun.BIN / "recording_reporter.exe"


@contextlib.contextmanager
def recorded(base: Path):
    """A browser whose reporter.exe records the job of each start (and then
    runs the real one, reporter-real.exe): what its runs started, and when,
    is in `started()`."""
    with installed(base, CLIENT_CRASH) as browser:
        (browser.folder / "reporter.exe").rename(browser.folder / "reporter-real.exe")
        shutil.copy2(RECORDING_REPORTER, browser.folder / "reporter.exe")
        record = base / "started.txt"
        browser.env = {"RECORDING_REPORTER_LOG": winrun.win_path(record)}
        browser.started = lambda: record.read_text().split() if record.exists() else []
        yield browser


def child_codes(lines: list[str]) -> dict[int, int]:
    found = [re.fullmatch(r"child=(\d+) code=(-?\d+)", line) for line in lines]
    return {int(m.group(1)): int(m.group(2)) for m in found if m}


def value_of(lines: list[str], key: str) -> str | None:
    return next((line.split("=", 1)[1] for line in lines if line.startswith(key + "=")), None)


def reporters_running(browser) -> int:
    result = winrun.run(browser.program, ["reporters"], timeout=60)
    return int(value_of(result.stdout.decode().split(), "reporters"))


def reports(browser, count: int, timeout: float = 120) -> list[dict]:
    """The `count` reports the receiver got, processed, once every report
    folder in Dumps is gone (each was sent)."""
    dumps = browser.folder / "Dumps"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(browser.receiver.stored_folders()) >= count and not [p for p in dumps.iterdir() if p.is_dir()]:
            break
        time.sleep(0.2)
    folders = browser.receiver.stored_folders()
    assert len(folders) == count, (browser.receiver.lines, sorted(p.name for p in dumps.iterdir()))
    return [browser.receiver.processed(folder) for folder in folders]


@pytest.mark.parametrize("kind,code,function", [
    ("access-violation-thread", ACCESS_VIOLATION, "failing::WriteToUnmappedAddress()"),
    ("abort", ABORT, "failing::GiveUpWithAbort()"),
    ("stack-overflow", 0xC00000FD, "failing::RecurseWithoutEnd(int)"),
], ids=lambda v: v if isinstance(v, str) and not v.startswith("failing") else "")
def test_a_failure_through_the_watcher_makes_one_whole_report(tmp_path, running_shared, kind, code, function):
    if kind == "stack-overflow" and not stack_overflow_reaches_the_filter():
        pytest.xfail("known Wine gap: a stack overflow never reaches the unhandled-exception filter")
    with recorded(tmp_path) as browser:
        run = browser.run([kind, "--wait=60000", "--version=3.1", f"--process-type=watched-{kind}",
                           f"--log-file={winrun.win_path(browser.log)}"], env=browser.env)
        assert run.code == exit_code(code), run
        assert run.outcome == "set-the-event", run
        assert run.ids["tid"] in failing_threads(run)
        record = reports(browser, 1)[0]
        record["folder"] = str(browser.receiver.store / browser.receiver.stored_folders()[0])
        crash = check_whole_report(record, run, code, LOG)
        assert function in own_functions(crash), own_functions(crash)
        assert (record["report"]["version"], record["report"]["process_type"]) == ("3.1", f"watched-{kind}")
        # The watcher, started at install, and nothing after the failure.
        assert browser.started() == ["watcher"]


def test_a_live_report_goes_through_the_watcher_and_the_program_goes_on(tmp_path, running_shared):
    with recorded(tmp_path) as browser:
        run = browser.run(["report-now", "--wait=60000", "--process-type=watched-live"], env=browser.env)
        assert run.code == 0, run
        assert run.outcome == "set-the-event", run
        assert run.lines[-3:] == ["went on", "running-value=present", "running-value=absent"], run.lines
        record = reports(browser, 1)[0]
        assert record["crash"]["exception"]["code"] == 0xE0000BAD
        assert record["crash"]["thread"] == run.ids["tid"]
        assert browser.started() == ["watcher"]


def test_a_failure_while_another_thread_holds_the_process_heap_lock_is_reported(tmp_path, running_shared):
    # Starting a process then would block on that lock: only the watcher,
    # already running, can make this report.
    with recorded(tmp_path) as browser:
        run = browser.run(["heap-locked", "--wait=30000", "--process-type=heap-locked"], env=browser.env)
        assert run.code == exit_code(ACCESS_VIOLATION), run
        assert run.outcome == "set-the-event", run
        assert run.result.ms < 25000, run.result.ms
        record = reports(browser, 1)[0]
        assert record["crash"]["exception"]["code"] == ACCESS_VIOLATION
        assert record["crash"]["thread"] == run.ids["tid"]
        assert record["report"]["process_type"] == "heap-locked"
        assert browser.started() == ["watcher"]


def test_an_abort_inside_dll_main_is_reported_once(tmp_path, running_shared):
    with recorded(tmp_path) as browser:
        shutil.copy2(DLL_MAIN_ABORT, browser.folder / DLL_MAIN_ABORT.name)
        run = browser.run(["dll-main-abort", "--wait=30000", "--process-type=dll-main"], env=browser.env)
        assert run.code == exit_code(ABORT), run
        assert run.outcome == "set-the-event", run
        assert "loaded" not in run.lines
        record = reports(browser, 1)[0]
        assert record["crash"]["exception"]["code"] == ABORT
        assert record["report"]["process_type"] == "dll-main"
        assert browser.started() == ["watcher"]


@pytest.mark.parametrize("count,mode", [(8, "one-by-one"), (4, "together"), (2, "handed")])
def test_one_watcher_serves_a_browser_and_its_children(tmp_path, running_exclusive, count, mode):
    with installed(tmp_path, CLIENT_CRASH) as browser:
        run = browser.run(["browser", str(count), mode, "--process-type=child",
                           f"--log-file={winrun.win_path(browser.log)}"], timeout=240)
        assert run.code == 0, run
        # The browser's watcher, and no other reporter, while the children
        # run and after every one of them failed.
        assert value_of(run.lines, "reporters") == "1", run.lines
        assert value_of(run.lines, "reporters-after") == "1", run.lines
        assert run.lines.count("own-watchers=0") == count, run.lines
        assert child_codes(run.lines) == {i: exit_code(ACCESS_VIOLATION) for i in range(count)}, run.lines
        assert run.lines.count("reporter=set-the-event") == count, run.lines
        records = reports(browser, count, timeout=240)
        types = sorted(r["report"]["process_type"] for r in records)
        assert types == sorted(f"child-{i}" for i in range(count))
        for record in records:
            assert record["crash"]["exception"]["code"] == ACCESS_VIOLATION


# The watched set is the same code in both widths. In the 64-bit prefix,
# process starts failed twice in runs where these 71 processes were up
# beside the other suites (a child's once, another test's launcher's once),
# so the 32-bit lane alone runs it.
@pytest.mark.skipif(winrun.ARCH == "x64", reason="run in the 32-bit lane only")
def test_one_watcher_serves_more_processes_than_one_wait_takes(tmp_path, running_exclusive):
    # 70 children and the browser: past the 64 handles of one wait, twice
    # over with each process's request event. Only the last child fails.
    count = 70
    with installed(tmp_path, CLIENT_CRASH) as browser:
        run = browser.run(["browser", str(count), "last-fails", "--process-type=many"], timeout=600)
        assert run.code == 0, run
        assert value_of(run.lines, "reporters") == "1", run.lines
        # Each child registered with the browser's watcher.
        assert run.lines.count("own-watchers=0") == count, run.lines
        codes = child_codes(run.lines)
        assert codes == {**{i: 0 for i in range(count - 1)}, count - 1: exit_code(ACCESS_VIOLATION)}, run.lines
        assert run.lines.count("reporter=set-the-event") == 1, run.lines
        record = reports(browser, 1, timeout=240)[0]
        assert record["report"]["process_type"] == f"many-{count - 1}"
        assert record["crash"]["exception"]["code"] == ACCESS_VIOLATION
        # Every process has gone: so has the watcher.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and reporters_running(browser) != 0:
            time.sleep(0.5)
        assert reporters_running(browser) == 0


def test_with_the_watcher_killed_the_old_way_makes_the_report(tmp_path, running_shared):
    with installed(tmp_path, CLIENT_CRASH) as browser:
        run = browser.run(["kill-watcher", "--wait=60000", "--process-type=watcher-killed"])
        assert "watcher=killed" in run.lines, run.lines
        assert run.code == exit_code(ACCESS_VIOLATION), run
        assert run.outcome == "set-the-event", run
        record = reports(browser, 1)[0]
        assert record["crash"]["exception"]["code"] == ACCESS_VIOLATION
        assert record["report"]["process_type"] == "watcher-killed"


def test_a_registration_naming_another_process_is_refused(tmp_path, running_shared):
    with installed(tmp_path, CLIENT_CRASH) as browser:
        result = winrun.run(browser.program, ["forged-registration", "--process-type=forged"], timeout=60)
        lines = result.stdout.decode().split()
        # Refused for the other process's id; the same registration with the
        # forger's own id is taken.
        assert lines == ["forged=2", "own=1"], lines
        assert result.code == 0


def test_when_the_browser_ends_cleanly_the_watcher_sends_kept_reports_and_ends(tmp_path, running_shared):
    with installed(tmp_path, CLIENT_CRASH) as browser:
        Placed(browser.folder).write_settings(browser.receiver.endpoint,
                                              {"UploadCredentials": CREDENTIALS, "PendingBackoffMinutes": "0"})
        name = new_report_name("renderer")
        dumps = browser.folder / "Dumps"
        make_group(dumps, name, age_days=0.01, pending=marker_text(1, ago(minutes=3), ago(minutes=2)))
        start = time.monotonic()
        run = browser.run(["clean-after-watcher", "--process-type=clean-exit"])
        assert run.code == 0, run
        deadline = start + 30
        while time.monotonic() < deadline and not browser.receiver.stored_folders():
            time.sleep(0.2)
        assert len(browser.receiver.stored_folders()) == 1, browser.receiver.lines
        # Sent, so its marker went; nothing else was made.
        while time.monotonic() < deadline and (dumps / f"{name}.pending").exists():
            time.sleep(0.2)
        assert not (dumps / f"{name}.pending").exists()
        # And the watcher is gone.
        while time.monotonic() < deadline and reporters_running(browser) != 0:
            time.sleep(0.2)
        assert reporters_running(browser) == 0


@pytest.mark.skipif(winrun.ARCH != "x64", reason="needs the 64-bit prefix, where both builds run")
def test_a_child_of_the_other_width_gets_a_watcher_of_its_own(tmp_path, running_shared):
    other_bin = winrun.BUILD / "bin"  # the 32-bit build beside the 64-bit one
    with installed(tmp_path, CLIENT_CRASH) as browser:
        child_folder = tmp_path / "child32"
        child_folder.mkdir()
        for name in ("client_crash.exe", "reporter.exe"):
            shutil.copy2(other_bin / name, child_folder / name)
        Placed(child_folder).write_settings(browser.receiver.endpoint, {"UploadCredentials": CREDENTIALS})
        child = winrun.win_path(child_folder / "client_crash.exe")
        run = browser.run(["browser", "1", "one-by-one", "--process-type=narrow", f"--child-program={child}"],
                          timeout=240)
        assert run.code == 0, run
        assert child_codes(run.lines) == {0: exit_code(ACCESS_VIOLATION)}, run.lines
        # The browser's watcher stays the one beside it; the child's report
        # comes from the watcher the child started beside itself.
        assert value_of(run.lines, "reporters-after") == "1", run.lines
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not browser.receiver.stored_folders():
            time.sleep(0.2)
        folders = browser.receiver.stored_folders()
        assert len(folders) == 1, browser.receiver.lines
        record = browser.receiver.processed(folders[0])
        assert record["report"]["process_type"] == "narrow-0"
        assert record["crash"]["exception"]["code"] == ACCESS_VIOLATION
        assert list((child_folder / "Dumps").glob("browser_narrow-0_*.zip"))
