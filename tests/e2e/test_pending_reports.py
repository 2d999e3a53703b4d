"""Crash reports that could not be sent: the crash job marks them, later
delivery passes (after a crash report that was sent, and after the
statistics pings) send them with a back-off, and "Dumps" stays within its
bounds. reporter.exe runs under Wine against loopback servers; the tests
play the clock by writing old times into the markers."""
from __future__ import annotations

import re
import time

import pytest

import winrun
from crash_runs import CrashReporter
from kept_reports import (Endpoint, ago, make_due, make_group, marker_text, marker_time,
                          new_report_name, read_marker, utc_now)
from log_jobs import JOBS
from servers import closed_port
from uploads import BOUNDARY, read_upload


def same_request(a, b) -> bool:
    """Byte for byte the same, but for the boundary each post draws anew."""
    return (re.sub(BOUNDARY.pattern, b"BOUNDARY", a.raw) ==
            re.sub(BOUNDARY.pattern, b"BOUNDARY", b.raw))


def report_files(name: str) -> list[str]:
    return [name, f"{name}.pending", f"{name}.zip"]


# --- marked, then delivered -------------------------------------------------------

def test_a_report_the_server_refused_goes_later_as_the_same_request(app, endpoint):
    endpoint.status = 503
    before = utc_now().replace(microsecond=0)
    name = app.crash()
    after = utc_now()
    [first] = endpoint.posts()
    assert app.entries() == report_files(name)
    marker = read_marker(app.marker(name))
    assert marker["attempts"] == "1" and marker["first"] == marker["last"]
    assert before <= marker_time(marker["first"]) <= after
    archive = (app.dumps / f"{name}.zip").read_bytes()

    # The server answers again, but the back-off has just begun.
    endpoint.status = 200
    text = app.marker(name).read_bytes()
    app.pings()
    assert len(endpoint.posts()) == 1
    assert app.marker(name).read_bytes() == text

    make_due(app.marker(name))
    app.pings()
    first, again = endpoint.posts()
    assert same_request(first, again)
    upload = read_upload(again)
    assert upload.filename == winrun.win_path(app.dumps / f"{name}.zip")
    assert upload.archive == archive
    # Sent: the folder and the marker go, the archive stays.
    assert app.entries() == [f"{name}.zip"]


def test_a_report_kept_while_the_server_was_unreachable_goes_once_it_is_back(tmp_path,
                                                                              running_shared):
    app = CrashReporter(tmp_path / "app", closed_port())
    name = app.crash()
    assert app.entries() == report_files(name)
    assert read_marker(app.marker(name))["attempts"] == "1"
    with Endpoint() as endpoint:
        app.point_at(endpoint)
        make_due(app.marker(name))
        app.pings()
        assert endpoint.sent_names() == [name]
    assert app.entries() == [f"{name}.zip"]


def test_a_sent_report_brings_the_kept_ones_after_it(app, endpoint):
    endpoint.status = 500
    kept = app.crash()
    make_due(app.marker(kept))
    endpoint.status = 200
    sent = app.crash()
    assert endpoint.sent_names() == [kept, sent, kept]
    assert app.entries() == sorted([f"{kept}.zip", f"{sent}.zip"])


# --- the back-off and giving up ----------------------------------------------------

def test_only_reports_whose_back_off_has_run_out_are_sent(app, endpoint):
    endpoint.status = 503
    names = [app.crash() for _ in range(4)]
    # (attempts, last): 15 minutes after the first attempt, 60 after the third.
    plays = [(1, ago(minutes=14)), (1, ago(minutes=16)), (3, ago(minutes=59)),
             (3, ago(minutes=61))]
    for name, (attempts, last) in zip(names, plays):
        app.marker(name).write_text(marker_text(attempts, ago(days=1), last))
    endpoint.status = 200
    endpoint.requests.clear()
    app.pings()
    assert sorted(endpoint.sent_names()) == sorted([names[1], names[3]])
    assert app.marker(names[0]).exists() and app.marker(names[2]).exists()
    assert not app.marker(names[1]).exists() and not app.marker(names[3]).exists()


def test_a_failed_pass_counts_the_attempt(app, endpoint):
    endpoint.status = 503
    name = app.crash()
    first = read_marker(app.marker(name))["first"]
    make_due(app.marker(name))
    started = utc_now().replace(microsecond=0)
    app.pings()
    marker = read_marker(app.marker(name))
    assert marker["attempts"] == "2" and marker["first"] == first
    assert started <= marker_time(marker["last"]) <= utc_now()
    assert len(endpoint.posts()) == 2


def test_a_report_is_given_up_after_its_attempts_and_kept(tmp_path, endpoint, running_shared):
    app = CrashReporter(tmp_path / "app", endpoint, {"PendingAttempts": "3"})
    endpoint.status = 503
    name = app.crash()
    for attempts in (2, 3):
        make_due(app.marker(name))
        app.pings()
        if attempts < 3:
            assert read_marker(app.marker(name))["attempts"] == str(attempts)
    abandoned = app.dumps / f"{name}.abandoned"
    assert read_marker(abandoned)["attempts"] == "3"
    assert app.entries() == [name, f"{name}.abandoned", f"{name}.zip"]
    # Never tried again, even once its time has long come.
    make_due(abandoned)
    endpoint.status = 200
    app.pings()
    assert len(endpoint.posts()) == 3
    assert (app.dumps / name / "Process.dmp").is_file()


def test_a_single_attempt_allowed_gives_up_at_once(tmp_path, endpoint, running_shared):
    app = CrashReporter(tmp_path / "app", endpoint, {"PendingAttempts": "1"})
    endpoint.status = 503
    name = app.crash()
    assert app.entries() == [name, f"{name}.abandoned", f"{name}.zip"]
    assert read_marker(app.dumps / f"{name}.abandoned")["attempts"] == "1"


def test_reports_deliberately_not_sent_are_never_marked_or_sent(app, endpoint):
    not_sampled = None
    for _ in range(40):  # each run keeps its report unsent 70 times in 101
        name = app.crash("--shutdown=1")
        if (app.dumps / name).is_dir():
            not_sampled = name
            break
    assert not_sampled, "no run in 40 was left out by sampling"
    sent_before = endpoint.sent_names()
    no_upload = app.crash("--no-upload")
    # Packing fails on a dump that is not there: nothing was tried.
    missing = app.sources / "missing.dmp"
    unpacked = app.crash(f"--dump-file={winrun.win_path(missing)}")
    assert (app.dumps / unpacked).is_dir()
    assert not list(app.dumps.glob("*.pending"))
    app.pings()
    assert endpoint.sent_names() == sent_before
    assert not_sampled not in sent_before and no_upload not in sent_before


# --- many passes at once --------------------------------------------------------------

def test_twenty_passes_at_once_send_each_report_exactly_once(app, endpoint):
    endpoint.status = 503
    names = [app.crash() for _ in range(10)]
    assert len(set(names)) == 10
    for name in names:
        make_due(app.marker(name))
    with Endpoint(delay=0.3) as slow:
        app.point_at(slow)
        line = winrun.command_line(app.placed.exe, [])
        results, out, err = winrun.run_lines([line] * 20, limit_ms=240000, together=True,
                                             timeout=300)
        assert [status for status, _ in results] == ["0"] * 20
        assert out == b"" and err == b""
        sent = slow.sent_names()
    assert sorted(sent) == sorted(names)
    # Each archive stays and each marker went. A sent report's folder that
    # another pass was reading at that moment may stay, as a group of its
    # own that the bounds take in time; nothing else may.
    left = [entry for entry in app.entries() if not (app.dumps / entry).is_dir() or entry not in names]
    assert left == sorted(f"{name}.zip" for name in names)


# --- where passes run --------------------------------------------------------------

@pytest.fixture
def due_report(app, endpoint) -> str:
    """A kept report whose next attempt is due, its server answering again."""
    endpoint.status = 503
    name = app.crash()
    make_due(app.marker(name))
    endpoint.status = 200
    endpoint.requests.clear()
    return name


@pytest.mark.parametrize("job", JOBS, ids=str)
def test_the_log_jobs_send_only_their_own_archive(app, endpoint, due_report, job, tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    (logs / "first.log").write_bytes(b"log\r\n")
    (logs / "second.log").write_bytes(b"log\r\n")
    marker = app.marker(due_report).read_bytes()
    job.run(app.placed, f"--{job.first}={winrun.win_path(logs / 'first.log')}",
            f"--{job.second}={winrun.win_path(logs / 'second.log')}")
    [own] = endpoint.sent_names()
    assert own.startswith(f"browser_{job.kind}_")
    assert app.marker(due_report).read_bytes() == marker


@pytest.mark.parametrize("args, code", [(["--type=jank-process"], 0), (["--sync={url}/status"], 200)],
                         ids=["jank-process", "one-shot-get"])
def test_neither_the_one_shot_get_nor_jank_sends_kept_reports(app, endpoint, due_report, args, code):
    marker = app.marker(due_report).read_bytes()
    result = app.placed.run([a.format(url=endpoint.url) for a in args], timeout=60)
    assert result.code == code
    assert endpoint.posts() == []
    assert app.marker(due_report).read_bytes() == marker


def test_resend_pending_0_turns_the_passes_off(app, endpoint, due_report):
    app.point_at(endpoint, {"ResendPending": "0"})
    app.pings()
    sent = app.crash()
    assert endpoint.sent_names() == [sent]
    assert app.marker(due_report).exists()
    # Turned on again, the kept report goes at the next pass.
    app.point_at(endpoint, {"ResendPending": "1"})
    app.pings()
    assert endpoint.sent_names() == [sent, due_report]


@pytest.mark.parametrize("value, sent", [("2", 2), ("1000", 7), ("0", 5), ("1001", 5), ("x", 5),
                                         ("-1", 5), ("", 5)])
def test_pending_per_run_bounds_one_pass(tmp_path, endpoint, running_shared, value, sent):
    app = CrashReporter(tmp_path / "app", endpoint, {"PendingPerRun": value})
    for n in range(7):
        make_group(app.dumps, new_report_name(), age_days=1,
                   pending=marker_text(1, ago(days=1, minutes=n), ago(days=1)))
    app.pings()
    assert len(endpoint.posts()) == sent
    assert len(list(app.dumps.glob("*.pending"))) == 7 - sent


# --- markers from outside ------------------------------------------------------------

def test_markers_and_names_from_outside_never_cost_a_report(tmp_path, endpoint, running_shared):
    app = CrashReporter(tmp_path / "app", endpoint, {"PendingPerRun": "20"})
    bad = {
        "empty": "",
        "cut-short": "attempts=2\nfirst=2024-01-01T00:00:00Z\nlast=2024-0",
        "garbage": "\x00\xff\xfe junk ==== \n\n=\n" * 50,
        "attempts-2-to-the-32": marker_text(4294967296, ago(days=1), ago(days=1)),
        "attempts-0": marker_text(0, ago(days=1), ago(days=1)),
        "last-in-2999": marker_text(1, ago(days=1), "2999-01-01T00:00:00Z"),
        "last-before-1970": marker_text(1, ago(days=1), "1901-01-01T00:00:00Z"),
        "huge": "x" * 3_000_000,
    }
    names = {}
    for n, (case, text) in enumerate(bad.items()):
        names[case] = new_report_name(kind=case.replace("-", ""))
        make_group(app.dumps, names[case], age_days=2 + n, pending=None)
        (app.dumps / f"{names[case]}.pending").write_bytes(text.encode("utf-8", "surrogateescape"))
    # A marker without its archive, one whose archive another program holds,
    # and names that only look like a report's.
    orphan = new_report_name()
    (app.dumps / f"{orphan}.pending").write_text(marker_text(1, ago(days=1), ago(days=1)))
    (app.dumps / orphan).mkdir()
    held = new_report_name()
    make_group(app.dumps, held, age_days=1, pending=marker_text(1, ago(days=1), ago(days=1)))
    lookalikes = ["browser_r_1_m_" + "AB" * 16 + "_0", "browser_r_" + "ab" * 16 + "_0",
                  "crash_r_1_m_" + "ab" * 16 + "_0"]
    for name in lookalikes:
        (app.dumps / f"{name}.zip").write_bytes(b"lookalike")
        (app.dumps / f"{name}.pending").write_text(marker_text(1, ago(days=1), ago(days=1)))
    (app.dumps / "notes.txt").write_text("the user's own")
    held_marker = (app.dumps / f"{held}.pending").read_bytes()

    holder = winrun.Background(winrun.BIN / "crash_target.exe",
                               ["hold", winrun.win_path(app.dumps / f"{held}.zip"), "60"])
    try:
        assert holder.readline() == "ready"
        app.pings()
    finally:
        holder.stop()

    assert sorted(endpoint.sent_names()) == sorted(names.values())
    left = set(app.entries())
    for name in names.values():
        assert f"{name}.zip" in left and f"{name}.pending" not in left and name not in left
    assert f"{orphan}.pending" not in left and orphan in left
    assert (app.dumps / f"{held}.pending").read_bytes() == held_marker
    for name in lookalikes:
        assert f"{name}.zip" in left and f"{name}.pending" in left
    assert "notes.txt" in left


def test_bad_markers_come_out_sane_after_a_failed_attempt(tmp_path, endpoint, running_shared):
    endpoint.status = 503
    app = CrashReporter(tmp_path / "app", endpoint)
    name = new_report_name()
    make_group(app.dumps, name, age_days=3, pending="attempts=4294967296\nfirst=yesterday\nlast=")
    archive_time = (app.dumps / f"{name}.zip").stat().st_mtime
    app.pings()
    marker = read_marker(app.marker(name))
    assert marker["attempts"] == "2"
    assert abs(marker_time(marker["first"]).timestamp() - archive_time) < 2
    assert abs(marker_time(marker["last"]).timestamp() - time.time()) < 120
    assert (app.dumps / name).is_dir() and (app.dumps / f"{name}.zip").is_file()


# --- the bounds of Dumps --------------------------------------------------------------

def test_bounds_by_count_keep_the_running_report_and_pending_ones_last(tmp_path, endpoint,
                                                                      running_shared):
    app = CrashReporter(tmp_path / "app", endpoint, {"KeepReports": "3"})
    endpoint.status = 503  # the running report is kept too, and marked
    old = {age: new_report_name() for age in (5, 4, 3, 2, 1)}
    for age, name in old.items():
        # The oldest and the third oldest wait to be sent.
        pending = marker_text(1, ago(days=age), ago(minutes=1)) if age in (5, 3) else None
        make_group(app.dumps, name, age_days=age, pending=pending)
        if age == 4:
            (app.dumps / f"{name}-full.dmp").write_bytes(b"full")
            (app.dumps / f"{name}.zip.partial").write_bytes(b"half")
    (app.dumps / "notes.txt").write_text("the user's own")
    running = app.crash()
    assert app.names() == {old[5], old[3], running}
    assert not any(old[4] in entry for entry in app.entries())
    assert "notes.txt" in app.entries()


def test_bounds_by_size_remove_the_oldest_until_the_rest_fits(tmp_path, endpoint, running_shared):
    app = CrashReporter(tmp_path / "app", endpoint, {"DumpsLimitMB": "1", "KeepReports": "0"})
    old = [new_report_name() for _ in range(4)]
    for age, name in zip((4, 3, 2, 1), old):
        make_group(app.dumps, name, age_days=age, size=400_000)
    (app.dumps / "big unrelated file.bin").write_bytes(b"u" * 3_000_000)
    running = app.crash()
    # 4 x 400 kB and the small running report: the two oldest go.
    assert app.names() == {old[2], old[3], running}
    assert (app.dumps / "big unrelated file.bin").stat().st_size == 3_000_000


def test_a_pass_of_the_statistics_job_bounds_dumps_too(tmp_path, endpoint, running_shared):
    app = CrashReporter(tmp_path / "app", endpoint, {"KeepReports": "2"})
    names = [new_report_name() for _ in range(4)]
    for age, name in zip((4, 3, 2, 1), names):
        make_group(app.dumps, name, age_days=age)
    app.pings()
    assert app.names() == set(names[2:])
    assert endpoint.posts() == []


@pytest.mark.parametrize("settings", [{"KeepReports": "0"}, {"KeepReports": "x", "DumpsLimitMB": "0"}],
                         ids=["no-count-limit", "bad-value-keeps-50"])
def test_limits_that_allow_every_group(tmp_path, endpoint, running_shared, settings):
    app = CrashReporter(tmp_path / "app", endpoint, settings)
    names = {new_report_name() for _ in range(12)}
    for age, name in enumerate(names):
        make_group(app.dumps, name, age_days=age + 1, folder=False)
    app.pings()
    assert app.names() == names
