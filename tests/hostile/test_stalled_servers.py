"""Servers that take a request and then stall: silent, a promised body that
never comes, a body or a header block trickled one byte at a time. Each
request of each job gives up at its deadline, the job goes on as after a
failed request, and a crash report that was not sent stays on disk."""
from __future__ import annotations

import pytest

import winrun
from apps import Placed, report_endpoint
from faulty_servers import STALLING, FaultyServer
from hostile_support import crashed
from log_jobs import WIFI
from servers import RecordingServer

MODES = sorted(STALLING)

# The deadlines of the program, in seconds, and the upload's as these tests
# set it.
STATS_PING = 5
PING = 10
UPLOAD = 3
SYNC = 10

# A run ends soon after its deadlines: the job thread leaves a stalled worker
# behind at its deadline. The margin is for a loaded machine.
MARGIN = 20


def assert_quiet_exit(result: winrun.Result, code: int = 0) -> None:
    assert not result.timed_out and result.code == code
    assert result.stdout == b"" and result.stderr == b""


def assert_took(result: winrun.Result, deadlines: float) -> None:
    """The run waited out its deadlines (it did not skip the request) and
    ended shortly after them."""
    assert deadlines * 1000 <= result.ms <= (deadlines + MARGIN) * 1000, result.ms


@pytest.mark.parametrize("mode", MODES)
def test_stalled_statistics_server_costs_the_crash_report_only_its_deadline(
        mode, tmp_path, figures, running_shared):
    dump = tmp_path / "browser.dmp"
    dump.write_bytes(b"MDMP stalled ping")
    with FaultyServer(mode) as stats, RecordingServer() as endpoint:
        app = Placed(tmp_path / "app", endpoint=report_endpoint(endpoint))
        result = app.run(["--type=dump-process", "--process-type=stalled",
                          f"--stats-url={stats.url}/stats", f"--dump-file={winrun.win_path(dump)}"],
                         timeout=STATS_PING + MARGIN + 30)
        posts = [r for r in endpoint.requests if r.method == "POST"]
        asked = list(stats.requests)
    dumps = app.folder / "Dumps"
    entries = sorted(p.name for p in dumps.iterdir()) if dumps.exists() else []
    sent = len(posts) == 1 and len(entries) == 1 and entries[0].endswith(".zip")
    figures("stalled servers: crash ping", runs=1, crashes=crashed(result), lost=int(not sent))
    assert_quiet_exit(result)
    assert len(asked) == 1 and asked[0].startswith(b"GET /stats ")
    # The report was made and sent after the ping gave up: only its archive stays.
    assert sent, entries
    assert_took(result, STATS_PING)


@pytest.mark.parametrize("mode", MODES)
def test_stalled_endpoint_keeps_the_crash_report(mode, tmp_path, figures, running_shared):
    dump = tmp_path / "browser.dmp"
    dump_bytes = b"MDMP" + bytes(range(256)) * 16
    dump.write_bytes(dump_bytes)
    with FaultyServer(mode) as endpoint:
        app = Placed(tmp_path / "app", endpoint=report_endpoint(endpoint.port),
                     settings={"UploadTimeoutSeconds": str(UPLOAD)})
        result = app.run(["--type=dump-process", "--process-type=stalled",
                          f"--dump-file={winrun.win_path(dump)}"], timeout=UPLOAD + MARGIN + 30)
        asked = list(endpoint.requests)
    dumps = app.folder / "Dumps"
    folders = [p for p in dumps.iterdir() if p.is_dir()]
    archives = sorted(dumps.glob("*.zip"))
    kept = (len(folders) == 1 and len(archives) == 1
            and (folders[0] / "Process.dmp").read_bytes() == dump_bytes)
    figures("stalled servers: upload", runs=1, crashes=crashed(result), lost=int(not kept))
    assert_quiet_exit(result)
    assert len(asked) == 1 and asked[0].startswith(b"POST /up_pass/browserupload.php ")
    assert kept, sorted(p.name for p in dumps.iterdir())
    assert archives[0].stem == folders[0].name
    assert_took(result, UPLOAD)


@pytest.mark.parametrize("mode", ["silent", "trickle-body"])
def test_stalled_endpoint_ends_a_log_job_and_its_files_go(mode, tmp_path):
    work = tmp_path / "logs"
    work.mkdir()
    log = work / "wifi.log"
    log.write_bytes(b"wifi log\r\n" * 20)
    with FaultyServer(mode) as endpoint:
        app = Placed(tmp_path / "app", endpoint=report_endpoint(endpoint.port),
                     settings={"UploadTimeoutSeconds": str(UPLOAD)})
        result = app.run([f"--type={WIFI.type}", f"--wifi-log={winrun.win_path(log)}"],
                         timeout=UPLOAD + MARGIN + 30)
        asked = list(endpoint.requests)
    assert_quiet_exit(result)
    assert len(asked) == 1 and asked[0].startswith(b"POST ")
    assert sorted(p.name for p in work.iterdir()) == ["wifi.log"]
    assert_took(result, UPLOAD)


# No bytes at all, and bytes that keep coming: the URL opener meets all four
# modes in the crash job's ping above.
@pytest.mark.parametrize("mode", ["silent", "trickle-body"])
def test_each_ping_gives_up_at_its_deadline_and_the_next_goes_out(mode, tmp_path, figures):
    with FaultyServer(mode) as stalled, RecordingServer() as fine:
        result = winrun.run(Placed(tmp_path / "app").exe, [
            f"--close-browser-stats={stalled.url}/close", f"--normal-stats1={fine.url}/one",
            f"--normal-stats2={stalled.url}/two", f"--normal-stats3={fine.url}/three"],
            cwd=tmp_path, timeout=2 * PING + MARGIN + 30)
        stalled_paths = [r.split(b" ", 2)[1] for r in stalled.requests]
        fine_paths = [r.target for r in fine.requests]
    figures("stalled servers: pings", runs=1, crashes=crashed(result))
    assert_quiet_exit(result)
    assert stalled_paths == [b"/close", b"/two"]
    assert fine_paths == ["/one", "/three"]
    assert_took(result, 2 * PING)


@pytest.mark.parametrize("mode", ["trickle-head"])
def test_one_shot_get_from_a_trickling_server_has_no_status(mode, tmp_path, figures):
    # Every byte comes well inside the 2-second receive time-out; only the
    # whole request's deadline ends it.
    with FaultyServer(mode) as server:
        result = winrun.run(Placed(tmp_path / "app").exe, [f"--sync={server.url}/status"],
                            cwd=tmp_path, timeout=SYNC + MARGIN + 30)
        asked = list(server.requests)
    figures("stalled servers: one-shot GET", runs=1, crashes=crashed(result, allowed=(-1,)))
    assert_quiet_exit(result, code=-1)
    assert len(asked) == 1 and asked[0].startswith(b"GET /status ")
    assert_took(result, SYNC)


@pytest.mark.parametrize("mode", ["silent", "length-then-nothing", "trickle-body"])
def test_one_shot_get_keeps_its_own_two_second_time_outs(mode, tmp_path):
    """A silent server ends the one-shot GET by its receive time-out (-1); a
    status line that arrived is the exit code, whatever the body does."""
    with FaultyServer(mode) as server:
        result = winrun.run(Placed(tmp_path / "app").exe, [f"--sync={server.url}/status"],
                            cwd=tmp_path, timeout=SYNC + MARGIN + 30)
    assert_quiet_exit(result, code=-1 if mode == "silent" else 200)
    assert result.ms < (SYNC + MARGIN) * 1000


@pytest.mark.parametrize("mode, phase", [("silent", "send"), ("length-then-nothing", "read")])
def test_the_close_probe_shows_the_wine_gap(mode, phase, tmp_path):
    """Closing a blocked request's handles from another thread ends the call
    on Windows; Wine 8.0 leaves it blocked (tests/wine-gaps.md), which is why
    the job thread leaves such a worker behind instead of waiting for it. If
    this starts to see "released", the gap is gone and its entry can go."""
    with FaultyServer(mode) as server:
        result = winrun.run(winrun.BIN / "inet_close_probe.exe", [str(server.port), phase, "5000"],
                            cwd=tmp_path, timeout=60)
        asked = len(server.requests)
    assert result.code == 0 and asked == 1
    assert result.stdout.strip() == b"still blocked"


def test_the_unread_body_probe_shows_the_wine_gap(tmp_path):
    """Windows drops the connection when a request with an unread body is
    closed; Wine 8.0 reads on inside the close for as long as more of the
    body keeps arriving (tests/wine-gaps.md), here up to 32 MB. How far it
    gets depends on how fast the server keeps up (on a loaded machine the
    whole 32 MB may take well under a second), so a few tries are allowed; a
    close that drops the connection takes a few milliseconds, so if the close
    stays under a quarter of a second in all of them, the gap is gone and its
    entry can go."""
    took = []
    for _attempt in range(5):
        with FaultyServer("body-32mb") as server:
            result = winrun.run(winrun.BIN / "inet_close_probe.exe",
                                [str(server.port), "unread", "0"], cwd=tmp_path, timeout=120)
        assert result.code == 0
        word, ms = result.stdout.split()
        assert word == b"closed", result.stdout
        took.append(int(ms))
        if took[-1] >= 250:
            break
    assert max(took) >= 250, took
