"""Two crash jobs at once under KeepReports=1: the bounds of one never take
the group of the other while that one still runs, whichever step it is at,
and both reports arrive. The endpoint holds a chosen upload until the test
lets it go, which keeps a job at that step; reporter.exe runs under Wine."""
from __future__ import annotations

import random
import time
from pathlib import Path

import pytest

import winrun
from crash_runs import CrashReporter
from kept_reports import Endpoint, ago, entries, make_group, marker_text, new_report_name


# The app of every test here (the conftest's `app`) keeps one report, and
# its kept ones are due at once.
APP_SETTINGS = {"KeepReports": "1", "PendingBackoffMinutes": "0"}


def start(app: CrashReporter, process_type: str) -> winrun.Background:
    args = [a for a in app.crash_args() if not a.startswith("--process-type=")]
    return winrun.Background(app.placed.exe, [*args, f"--process-type={process_type}"])


def finish(job: winrun.Background, timeout: float = 120) -> None:
    job.proc.wait(timeout)
    assert job.proc.returncode == 0
    job.stop()


def group_of(dumps: Path, process_type: str) -> list[str]:
    return [e for e in entries(dumps) if e.startswith(f"browser_{process_type}_")]


def start_held(app: CrashReporter, endpoint: Endpoint, kind: str,
               hold: str | None = None) -> tuple[winrun.Background, str]:
    """Starts a crash job of `kind` and waits until the endpoint holds the
    upload of `hold` (its own when none); the job and its report name, read
    from its hold file."""
    endpoint.hold = hold or f"browser_{kind}_"
    job = start(app, kind)
    if not endpoint.arrived.wait(120):
        job.stop()
        pytest.fail(f"the upload of the {kind} job never came")
    [held] = [e for e in group_of(app.dumps, kind) if e.endswith(".running")]
    return job, held[:-len(".running")]


@pytest.mark.parametrize("step", ["uploading", "delivering-after-its-upload"])
def test_a_job_started_while_another_runs_leaves_that_group_whole(app, endpoint, step):
    kept = None
    if step != "uploading":
        # A kept report that the first job's delivery pass sends after its own.
        kept = new_report_name(kind="kept")
        make_group(app.dumps, kept, age_days=1, pending=marker_text(1, ago(days=1), ago(days=1)))
    first, name = start_held(app, endpoint, "first", kept)
    try:
        held = group_of(app.dumps, "first")
        assert f"{name}.zip" in held
        assert (name in held) == (step == "uploading")

        # The second job runs whole, its bounds too: two groups, one allowed.
        app.placed.run_job(*app.crash_args("--process-type=second"), timeout=120)
        assert group_of(app.dumps, "first") == held
    finally:
        endpoint.release()
    finish(first)
    sent = endpoint.sent_names()
    assert name in sent and any(s.startswith("browser_second_") for s in sent), sent
    # Ended, the first job bounds "Dumps" to its own group.
    assert entries(app.dumps) == [f"{name}.zip"]


def test_a_job_that_ends_while_another_runs_leaves_that_group_whole(app, endpoint):
    second, name = start_held(app, endpoint, "second")
    try:
        held = group_of(app.dumps, "second")
        app.placed.run_job(*app.crash_args("--process-type=first"), timeout=120)
        assert group_of(app.dumps, "second") == held
        [first] = [e[:-4] for e in group_of(app.dumps, "first")]
    finally:
        endpoint.release()
    finish(second)
    assert sorted(endpoint.sent_names()) == sorted([first, name])
    assert entries(app.dumps) == [f"{name}.zip"]


def test_a_job_killed_in_its_run_lets_its_group_go(app, endpoint):
    killed, name = start_held(app, endpoint, "killed")
    hold = f"{name}.running"
    try:
        winrun.kill_group(killed.proc)
        killed.proc.wait(30)
        # The system removes the hold with the process's last handle.
        deadline = time.monotonic() + 10
        while hold in entries(app.dumps) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert hold not in entries(app.dumps)
    finally:
        endpoint.release()
        killed.stop()
    assert entries(app.dumps) == [name, f"{name}.zip"]  # unsent, unmarked: a kept group
    app.placed.run_job(*app.crash_args("--process-type=next"), timeout=120)
    assert not any(name in e for e in entries(app.dumps))


@pytest.mark.parametrize("made", ["folder", "folder-and-archive"])
def test_a_group_whose_job_holds_it_counts_only_once_the_job_has_ended(app, endpoint, made):
    # Another job between making its folder and sending, its hold taken by
    # a stand-in: the window in which a bound once took such a report.
    other = new_report_name(kind="other")
    make_group(app.dumps, other, age_days=1)
    if made == "folder":
        (app.dumps / f"{other}.zip").unlink()
    before = entries(app.dumps)
    holder = winrun.Background(winrun.BIN / "crash_target.exe",
                               ["hold", winrun.win_path(app.dumps / f"{other}.running"), "60"])
    try:
        assert holder.readline() == "ready"
        app.placed.run_job(*app.crash_args(), timeout=120)
        app.pings()
        assert [e for e in entries(app.dumps) if other in e] == sorted(before + [f"{other}.running"])
    finally:
        holder.stop()
    # Let go, it is a group like any other: the oldest, it goes.
    app.pings()
    assert not any(other in e for e in entries(app.dumps))
    assert len(entries(app.dumps)) == 1


@pytest.mark.slow
def test_two_jobs_started_a_moment_apart_both_arrive(tmp_path, running_shared):
    """The second job started at every moment of the first's run, the
    window between packing and sending included."""
    rng = random.Random(24)
    with Endpoint(delay=0.2) as endpoint:
        app = CrashReporter(tmp_path / "app", endpoint, {"KeepReports": "1"})
        for round_ in range(12):
            endpoint.requests.clear()
            first = start(app, f"first{round_}")
            time.sleep(rng.uniform(0, 2.0))
            second = start(app, f"second{round_}")
            finish(first)
            finish(second)
            sent = endpoint.sent_names()
            for kind in (f"first{round_}", f"second{round_}"):
                assert any(s.startswith(f"browser_{kind}_") for s in sent), (round_, kind, sent)
            assert not any(e.endswith(".running") for e in entries(app.dumps))
