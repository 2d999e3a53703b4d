"""What the endpoint says about later: a 429 or 503 with Retry-After holds a
kept report back until the time asked for (at most a day), a 413 gives the
report up at once, and PendingBackoffMinutes sets the first back-off step.
reporter.exe runs under Wine against loopback servers and the report
receiver; the tests play the clock by writing times into the markers."""
from __future__ import annotations

import datetime
import email.utils
import time

import pytest

from crash_runs import CrashReporter
from kept_reports import (Endpoint, ago, make_group, marker_text, marker_time,
                          new_report_name, read_marker, utc_now, utc_text)
from receiver_support import BOUNDARY, ReceiverProcess, multipart

DAY = datetime.timedelta(days=1)


def app_with(tmp_path, endpoint, **settings) -> CrashReporter:
    return CrashReporter(tmp_path / "app", endpoint, {k: str(v) for k, v in settings.items()})


def http_date(moment: datetime.datetime) -> str:
    return email.utils.format_datetime(moment.astimezone(datetime.timezone.utc), usegmt=True)


def seconds_between(text: str, moment: datetime.datetime) -> float:
    return (marker_time(text) - moment).total_seconds()


# --- the crash job's own upload ------------------------------------------------

@pytest.mark.parametrize("status", [503, 429])
def test_a_busy_answer_keeps_the_report_until_the_time_asked_for(tmp_path, endpoint,
                                                                running_shared, status):
    # No back-off of its own: only the server's time holds the report.
    app = app_with(tmp_path, endpoint, PendingBackoffMinutes=0)
    endpoint.status, endpoint.headers = status, [("Retry-After", "20")]
    before = utc_now().replace(microsecond=0)
    name = app.crash()
    marker = read_marker(app.marker(name))
    assert marker["attempts"] == "1"
    # The time of the answer, 20 s on: within the run's own few seconds.
    assert 19 <= seconds_between(marker["not_before"], before) <= 20 + 30
    assert sorted(app.entries()) == sorted([name, f"{name}.pending", f"{name}.zip"])

    endpoint.status, endpoint.headers = 200, []
    app.pings()
    assert endpoint.sent_names() == [name]  # the first upload only
    assert read_marker(app.marker(name)) == marker

    # Really waited for: once that time has come, the report goes, once.
    wait = (marker_time(marker["not_before"]) - utc_now()).total_seconds()
    time.sleep(max(0.0, wait) + 1.5)
    app.pings()
    app.pings()
    assert endpoint.sent_names() == [name, name]
    assert app.entries() == [f"{name}.zip"]


@pytest.mark.parametrize("retry_after, wait", [
    ("120", 120),
    (lambda now: http_date(now + datetime.timedelta(hours=2)), 7200),
    ("604800", 86400),
    ("in a while", 86400),
    ("", 86400),
    ("Thu, 30 Feb 2040 00:00:00 GMT", 86400),
    (lambda now: http_date(now - datetime.timedelta(hours=2)), None),
    ("0", None),
], ids=["delta", "http-date", "a-week-is-a-day", "garbage-is-a-day", "empty-is-a-day",
        "no-such-date-is-a-day", "past-date-is-none", "zero-is-none"])
def test_what_retry_after_asks_for_is_what_the_marker_keeps(tmp_path, endpoint, running_shared,
                                                             retry_after, wait):
    app = app_with(tmp_path, endpoint)
    start = utc_now().replace(microsecond=0)
    value = retry_after(start) if callable(retry_after) else retry_after
    endpoint.status, endpoint.headers = 503, [("Retry-After", value)]
    name = app.crash()
    marker = read_marker(app.marker(name))
    if wait is None:
        assert "not_before" not in marker
        return
    # Counted from the answer, which came a few seconds after `start`; a
    # date is the date itself.
    late = 0 if callable(retry_after) else 30
    assert wait - 1 <= seconds_between(marker["not_before"], start) <= wait + late


def test_retry_after_counts_only_with_a_busy_answer(tmp_path, endpoint, running_shared):
    app = app_with(tmp_path, endpoint)
    endpoint.status, endpoint.headers = 500, [("Retry-After", "3600")]
    name = app.crash()
    assert "not_before" not in read_marker(app.marker(name))


def test_the_crash_job_gives_a_refused_archive_up_at_once(tmp_path, endpoint, running_shared):
    app = app_with(tmp_path, endpoint, PendingBackoffMinutes=0, PendingAttempts=6)
    endpoint.status = 413
    name = app.crash()
    assert sorted(app.entries()) == sorted([name, f"{name}.abandoned", f"{name}.zip"])
    assert read_marker(app.dumps / f"{name}.abandoned")["attempts"] == "1"
    endpoint.status = 200
    app.pings()
    assert endpoint.sent_names() == [name]  # never sent again
    assert (app.dumps / name / "Process.dmp").is_file()


# --- delivery passes ---------------------------------------------------------------

def test_a_pass_within_the_time_asked_for_sends_nothing_and_one_after_it_sends_once(
        tmp_path, endpoint, running_shared):
    app = app_with(tmp_path, endpoint)
    name = new_report_name()
    make_group(app.dumps, name, age_days=1,
               pending=marker_text(1, ago(days=1), ago(days=1)))
    endpoint.status, endpoint.headers = 503, [("Retry-After", "3600")]
    start = utc_now().replace(microsecond=0)
    app.pings()
    marker = read_marker(app.marker(name))
    assert marker["attempts"] == "2"
    assert 3600 <= seconds_between(marker["not_before"], start) <= 3600 + 30

    # The back-off after two attempts (30 minutes) has passed, the hour not.
    endpoint.status, endpoint.headers = 200, []
    text = marker_text(2, marker["first"], ago(minutes=31)) + \
        f"not_before={utc_text(utc_now() + datetime.timedelta(minutes=29))}\n"
    app.marker(name).write_text(text)
    app.pings()
    assert endpoint.sent_names() == [name]
    assert app.marker(name).read_text() == text

    # The hour is over too.
    app.marker(name).write_text(marker_text(2, marker["first"], ago(minutes=61)) +
                                f"not_before={ago(minutes=1)}\n")
    app.pings()
    app.pings()
    assert endpoint.sent_names() == [name, name]
    assert app.entries() == [f"{name}.zip"]


def test_a_server_time_past_a_day_after_the_last_attempt_counts_as_a_day(tmp_path, endpoint,
                                                                        running_shared):
    # Written by hand, or under a clock that was set back since.
    app = app_with(tmp_path, endpoint)
    name = new_report_name()
    make_group(app.dumps, name, age_days=2,
               pending=marker_text(1, ago(days=2), ago(days=1, minutes=1)) +
               f"not_before={utc_text(utc_now() + 30 * DAY)}\n")
    app.pings()
    assert endpoint.sent_names() == [name]


def test_a_busy_answer_ends_the_pass_and_a_refused_one_does_not(tmp_path, endpoint,
                                                                running_shared):
    app = app_with(tmp_path, endpoint, PendingAttempts=6)
    names = [new_report_name() for _ in range(3)]
    for n, name in enumerate(names):
        make_group(app.dumps, name, age_days=3 - n,
                   pending=marker_text(1, ago(days=3 - n), ago(days=1)))
    endpoint.script = [(413, []), (200, []), (503, [("Retry-After", "600")])]
    app.pings()
    assert endpoint.sent_names() == names
    assert not app.marker(names[0]).exists()
    assert read_marker(app.dumps / f"{names[0]}.abandoned")["attempts"] == "2"
    assert app.entries().count(f"{names[1]}.zip") == 1 and not app.marker(names[1]).exists()
    assert "not_before" in read_marker(app.marker(names[2]))

    # The refused one is never sent again; the busy one waits its time.
    endpoint.requests.clear()
    app.pings()
    assert endpoint.posts() == []


# --- PendingBackoffMinutes -------------------------------------------------------------

@pytest.mark.parametrize("value, attempts, last_minutes_ago, due", [
    ("0", 1, 0, True),
    ("0", 9, 0, True),
    ("1", 1, 2, True),
    ("1", 3, 3, False),      # 1, then 2, then 4 minutes
    ("1", 3, 5, True),
    ("1440", 1, 23 * 60, False),
    ("1440", 1, 24 * 60 + 1, True),
    ("1441", 1, 16, True),   # out of range: 15
    ("-1", 1, 14, False),
    ("x", 1, 14, False),
    ("", 1, 16, True),
], ids=["0", "0-many-attempts", "1", "1-doubled-not-yet", "1-doubled", "1440-not-yet", "1440",
        "1441-is-15", "negative-is-15", "garbage-is-15", "empty-is-15"])
def test_pending_backoff_minutes_sets_the_first_step(tmp_path, endpoint, running_shared, value,
                                                     attempts, last_minutes_ago, due):
    app = app_with(tmp_path, endpoint, PendingBackoffMinutes=value, PendingAttempts=20)
    name = new_report_name()
    last = ago(seconds=30) if last_minutes_ago == 0 else ago(minutes=last_minutes_ago)
    make_group(app.dumps, name, age_days=1, pending=marker_text(attempts, ago(days=1), last))
    app.pings()
    assert endpoint.sent_names() == ([name] if due else [])


def test_with_no_back_off_a_failed_report_goes_at_the_next_pass(tmp_path, endpoint,
                                                                running_shared):
    app = app_with(tmp_path, endpoint, PendingBackoffMinutes=0)
    endpoint.status = 500
    name = app.crash()
    endpoint.status = 200
    app.pings()
    assert endpoint.sent_names() == [name, name]
    assert app.entries() == [f"{name}.zip"]


# --- against the report receiver -------------------------------------------------------

def test_the_receiver_under_load_gets_every_report_in_the_end(tmp_path, running_shared):
    with ReceiverProcess(tmp_path / "store", "--busy-every", "2", "--retry-after", "5") as receiver:
        app = CrashReporter(tmp_path / "app", receiver.endpoint,
                  {"PendingBackoffMinutes": "0", "UploadCredentials": receiver.credentials})
        first = app.crash()
        busy = app.crash()  # the second upload gets 503
        assert not app.marker(first).exists()
        marker = read_marker(app.marker(busy))
        assert "not_before" in marker
        receiver.wait_for_line(" 503 busy")
        app.pings()  # too early: nothing is posted
        wait = (marker_time(marker["not_before"]) - utc_now()).total_seconds()
        time.sleep(max(0.0, wait) + 1.5)
        app.pings()  # the third upload, taken
        assert not app.marker(busy).exists()
        assert len(receiver.stored_folders()) == 2
        answers = [line for line in receiver.lines if " POST " in line]
        assert [line.split()[5] for line in answers] == ["200", "503", "200"], answers


def test_the_receiver_refuses_a_large_archive_for_good(tmp_path, running_shared):
    with ReceiverProcess(tmp_path / "store", "--max-bytes", "200") as receiver:
        app = CrashReporter(tmp_path / "app", receiver.endpoint,
                  {"PendingBackoffMinutes": "0", "UploadCredentials": receiver.credentials})
        name = app.crash()
        assert (app.dumps / f"{name}.abandoned").exists() and not app.marker(name).exists()
        app.pings()
        answers = [line for line in receiver.lines if " POST " in line]
        assert len(answers) == 1 and " 413 " in answers[0], answers
        assert receiver.stored_folders() == []


def test_a_report_refused_for_its_credentials_is_kept_and_sent_with_the_right_ones(tmp_path, running_shared):
    """The receiver answers 401 and closes without reading the body: the
    reporter, whatever of that answer it saw, keeps the report; with the
    right credentials it is sent."""
    with ReceiverProcess(tmp_path / "store") as receiver:
        app = CrashReporter(tmp_path / "app", receiver.endpoint,
                            {"PendingBackoffMinutes": "0", "UploadCredentials": "d3Jvbmc6d3Jvbmc="})
        name = app.crash()
        assert read_marker(app.marker(name))["attempts"] == "1"
        assert f"{name}.zip" in app.entries()
        receiver.wait_for_line(" 401 wrong credentials")
        app.point_at(receiver.endpoint, {"PendingBackoffMinutes": "0", "UploadCredentials": receiver.credentials})
        app.pings()
        assert not app.marker(name).exists()
        assert len(receiver.stored_folders()) == 1


def test_the_receiver_answers_every_nth_upload_busy(tmp_path):
    with ReceiverProcess(tmp_path / "store", "--busy-every", "3", "--retry-after",
                         "Wed, 21 Oct 2037 07:28:00 GMT") as receiver:
        answers = []
        for n in range(6):
            status, headers, _ = receiver.request(
                "POST", "/up_pass/browserupload.php",
                multipart(b"PK\x05\x06" + b"\0" * 18, file_name=f"C:\\App\\r{n}.zip"),
                headers={"Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
            answers.append((status, headers.get("retry-after")))
    assert [a[0] == 503 for a in answers] == [False, False, True, False, False, True]
    assert all(retry == "Wed, 21 Oct 2037 07:28:00 GMT" for status, retry in answers if status == 503)
    assert all(retry is None for status, retry in answers if status != 503)
