"""What a browser with the crash client knew at its failure: annotations set
from any thread, read whole out of the failed process into "annotations.json",
attachments copied under names of their own, both packed after the three
entries of every report; and the report's id, given to the browser and found
in the report's name and in the registry. A program with the client in,
reporter.exe beside it, reports to a loopback endpoint."""
from __future__ import annotations

import io
import json
import re
import threading
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path, PureWindowsPath

import pytest

import winrun
from apps import Placed
from crash_client import ClientRun, run_program
from crash_runs import CrashReporter
from kept_reports import Endpoint, make_due
from registry import reg
from servers import closed_port
from uploads import read_upload

PROGRAM = "annotating_browser.exe"
FIRST_ENTRIES = ["Process.dmp", "browser_info.log", "debug.log"]
LOG = b"".join(f"[{i:03d}] tab {i % 5} loaded\r\n".encode() for i in range(40))
ATTACHMENT_MAX = 4 * 1024 * 1024
ID = re.compile(r"^[0-9a-f]{32}$")


@dataclass
class Browser:
    folder: Path
    endpoint: Endpoint
    log: Path

    def run(self, kind: str, *args: str, timeout: float = 120) -> ClientRun:
        return run_program(self.folder / PROGRAM,
                           [kind, f"--log-file={winrun.win_path(self.log)}", *args], timeout=timeout)

    def uploads(self, count: int = 1, timeout: float = 60):
        """The archives of the first `count` uploads, once they came."""
        deadline = time.monotonic() + timeout
        while len(self.endpoint.posts()) < count and time.monotonic() < deadline:
            time.sleep(0.1)
        posts = self.endpoint.posts()
        assert len(posts) >= count, posts
        return [read_upload(post) for post in posts[:count]]


@pytest.fixture
def browser(tmp_path, running_shared):
    with Endpoint() as endpoint:
        folder = tmp_path / "browser"
        placed = Placed(folder)
        placed.point_at(endpoint)
        (folder / PROGRAM).write_bytes((winrun.BIN / PROGRAM).read_bytes())
        log = tmp_path / "browser.log"
        log.write_bytes(LOG)
        yield Browser(folder, endpoint, log)


def entries_of(archive: bytes) -> tuple[list[str], dict]:
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        assert z.testzip() is None
        names = z.namelist()
        annotations = json.loads(z.read("annotations.json").decode("utf-8", errors="strict"))
        return names, {"annotations": annotations, **{n: z.read(n) for n in names}}


def annotations_text(archive: bytes) -> bytes:
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        return z.read("annotations.json")


def report_id(upload) -> str:
    return PureWindowsPath(upload.filename).stem.split("_")[4]


def kept_ids() -> list[str]:
    result = reg("query", r"HKCU\SOFTWARE\ZarnBrowser", "/v", "LastReportIds")
    assert result.returncode == 0, result.stderr
    line = next(line for line in result.stdout.splitlines() if "LastReportIds" in line)
    return line.split("REG_MULTI_SZ", 1)[1].strip().split("\\0")


def set_lines(run: ClientRun) -> dict[str, int]:
    return {line[4:].rsplit("=", 1)[0]: int(line.rsplit("=", 1)[1])
            for line in run.lines if line.startswith("set ")}


# --- annotations and attachments in a failure's report ---------------------------

def test_a_failure_carries_annotations_and_attachments_after_the_three_entries(browser, tmp_path):
    small = tmp_path / "gpu.txt"
    small.write_bytes(b"adapter=virtual\r\n")
    other = tmp_path / "other"
    other.mkdir()
    (other / "gpu.txt").write_bytes(b"the other gpu.txt\n")
    large = tmp_path / "big.log"
    large_bytes = bytes(range(256)) * (ATTACHMENT_MAX // 256 + 1000)
    large.write_bytes(large_bytes)
    run = browser.run("fail", "--set=channel=beta", "--set=tabs=12",
                      "--set=url-kind=https", "--set=gpu=Ærø \u4e2d\u6587 \U0001F600 \"q\" \\ \t",
                      "--set=tabs=13",
                      f"--attach={winrun.win_path(small)}", f"--attach={winrun.win_path(other / 'gpu.txt')}",
                      f"--attach={winrun.win_path(tmp_path / 'missing.dmp')}",
                      f"--attach={winrun.win_path(large)}", "--attach=C:\\no\\such\\folder\\debug.log")
    assert run.outcome == "set-the-event" and run.code == -1073741819
    assert set_lines(run) == {"channel": 1, "tabs": 1, "url-kind": 1, "gpu": 1}
    assert "before-install=0" in run.lines
    [upload] = browser.uploads()
    names, content = entries_of(upload.archive)
    # Today's entries first and unchanged; the request is today's.
    assert names[:3] == FIRST_ENTRIES
    assert content["debug.log"] == LOG
    assert names[3:] == ["annotations.json", "gpu.txt", "gpu-2.txt", "big.log"]
    assert content["gpu.txt"] == small.read_bytes()
    assert content["gpu-2.txt"] == b"the other gpu.txt\n"
    # A large one keeps its tail.
    assert content["big.log"] == large_bytes[-ATTACHMENT_MAX:]
    assert content["annotations"] == {
        "channel": "beta", "tabs": "13", "url-kind": "https",
        "gpu": "Ærø \u4e2d\u6587 \U0001F600 \"q\" \\ \t",
        "reporter.attachment.missing.dmp": "missing",
        "reporter.attachment.debug-2.log": "missing",
        "reporter.attachment.big.log": f"the last {ATTACHMENT_MAX} of {len(large_bytes)} bytes",
    }
    # One object, keys sorted by their bytes.
    text = annotations_text(upload.archive).decode("utf-8")
    keys = list(json.loads(text))
    assert keys == sorted(keys, key=lambda k: k.encode("utf-8"))
    assert text.startswith("{") and text.rstrip().endswith("}")


def test_an_attachment_still_being_written_is_copied_as_far_as_it_went(browser, tmp_path):
    growing = tmp_path / "growing.log"
    growing.write_bytes(b"")
    stop = threading.Event()

    def grow():
        n = 0
        with open(growing, "ab", buffering=0) as f:
            while not stop.is_set():
                f.write(f"line {n:08d}\n".encode())
                n += 1
                time.sleep(0.0005)

    writer = threading.Thread(target=grow)
    writer.start()
    try:
        time.sleep(0.3)
        run = browser.run("fail", f"--attach={winrun.win_path(growing)}")
        [upload] = browser.uploads()
    finally:
        stop.set()
        writer.join()
    assert run.outcome == "set-the-event"
    names, content = entries_of(upload.archive)
    assert names == [*FIRST_ENTRIES, "annotations.json", "growing.log"]
    copy = content["growing.log"]
    # What it held when it was copied: the start of what it holds now.
    assert len(copy) > 0 and growing.read_bytes().startswith(copy)
    assert content["annotations"] == {}


def test_a_report_of_a_browser_that_sets_nothing_has_an_empty_object(browser):
    run = browser.run("fail")
    assert run.outcome == "set-the-event"
    [upload] = browser.uploads()
    names, content = entries_of(upload.archive)
    assert names == [*FIRST_ENTRIES, "annotations.json"]
    assert annotations_text(upload.archive) == b"{}\n"


def test_the_bounds_of_keys_values_and_the_table(browser):
    run = browser.run("bounds")
    assert run.outcome == "set-the-event"
    results = {line.split(" ", 1)[1].split("=", 1)[0]: line.split("=", 1)[1]
               for line in run.lines if line.startswith("bound ")}
    assert results == {
        "longest-key": "1", "too-long-key": "0", "empty-key": "0", "null-key": "0",
        "bad-utf8-key": "0", "reserved-key": "0", "exact-value": "1", "split-value": "2",
        "empty-value": "1", "removed": "1", "remove": "1", "remove-unknown": "1",
        # 64 keys in all: five were set before the table filled.
        "filled": "59 refused=9", "existing-when-full": "1",
    }
    [upload] = browser.uploads()
    annotations = entries_of(upload.archive)[1]["annotations"]
    fills = {k for k in annotations if k.startswith("fill.")}
    assert fills == {f"fill.{i:02d}" for i in range(59)}
    assert annotations["k" * 32] == "1"
    assert annotations["exact"] == "again"
    # Cut before the two-byte character that does not fit, and said so.
    assert annotations["split"] == "x" * 255
    assert annotations["reporter.cut.split"] == "cut to 255 bytes"
    assert annotations["empty"] == ""
    assert "gone" not in annotations and "never" not in annotations
    assert not any(k.startswith("reporter.cut.") for k in annotations if k != "reporter.cut.split")
    # "gone" keeps its slot but is not set.
    assert len(annotations) == 59 + 4 + 1


@pytest.mark.parametrize("kind", ["fail", "report-now"])
def test_with_the_watcher_gone_the_old_way_carries_the_same_entries_and_id(browser, tmp_path, kind):
    attachment = tmp_path / "flags.txt"
    attachment.write_bytes(b"gpu-rasterization\n")
    run = browser.run(kind, "--kill-watcher", "--set=channel=canary", "--set=tabs=2",
                      f"--attach={winrun.win_path(attachment)}")
    assert "watcher=killed" in run.lines, run.lines
    assert run.outcome == "set-the-event"
    [given] = [line[3:] for line in run.lines if line.startswith("id=")]
    [upload] = browser.uploads()
    assert report_id(upload) == given
    names, content = entries_of(upload.archive)
    assert names == [*FIRST_ENTRIES, "annotations.json", "flags.txt"]
    assert content["annotations"] == {"channel": "canary", "tabs": "2"}
    assert content["flags.txt"] == b"gpu-rasterization\n"


# --- read whole while other threads write ---------------------------------------

def test_keys_set_from_two_threads_while_a_third_fails_are_each_whole(browser):
    run = browser.run("two-writers")
    assert run.outcome == "set-the-event"
    [upload] = browser.uploads()
    annotations = entries_of(upload.archive)[1]["annotations"]
    assert set(annotations) == {f"{t}.{k}" for t in "ab" for k in range(20)}
    for key, value in annotations.items():
        # One round's number, repeated: never two rounds' halves.
        assert len(value) == 240 and value == value[:6] * 40, (key, value)
        assert value[0] == key[0]


def test_a_key_rewritten_in_a_tight_loop_at_the_failure_is_read_whole(browser):
    run = browser.run("hot-key")
    assert run.outcome == "set-the-event"
    [upload] = browser.uploads()
    hot = entries_of(upload.archive)[1]["annotations"]["hot"]
    assert len(hot) == 256 and hot == hot[0] * 256


def test_a_key_rewritten_in_a_tight_loop_is_whole_in_every_live_report(browser):
    run = browser.run("hot-key-report")
    assert run.code == 0
    returned = [line for line in run.lines if line.startswith("returned=")]
    assert len(returned) == 3 and all(line.startswith("returned=1 ") for line in returned)
    # The writer was never held past the reports.
    assert "hot-writes-over=1" in run.lines
    uploads = browser.uploads(3)
    for upload in uploads:
        hot = entries_of(upload.archive)[1]["annotations"]["hot"]
        assert len(hot) == 256 and hot == hot[0] * 256


# --- the report's id ----------------------------------------------------------------

def test_a_failure_s_id_is_written_to_failure_output_named_in_the_report_and_kept(browser):
    run = browser.run("fail", "--set=channel=beta")
    ids = [line[3:] for line in run.lines if line.startswith("id=")]
    assert len(ids) == 1 and ID.match(ids[0])
    # After the outcome, and only once the report is written.
    assert run.lines.index("reporter=set-the-event") < run.lines.index(f"id={ids[0]}")
    [upload] = browser.uploads()
    assert report_id(upload) == ids[0]
    assert ids[0] in kept_ids()


def test_report_now_with_id_gives_the_id_of_the_report_it_wrote(browser):
    run = browser.run("report-now", "--set=channel=dev")
    assert run.code == 0
    [line] = [line for line in run.lines if line.startswith("returned=")]
    returned, given = line.split(" ")
    assert returned == "returned=1"
    given = given[3:]
    assert ID.match(given)
    assert f"id={given}" in run.lines
    [upload] = browser.uploads()
    assert report_id(upload) == given
    assert entries_of(upload.archive)[1]["annotations"] == {"channel": "dev"}


def test_report_now_with_id_says_so_when_no_report_was_written(browser):
    (browser.folder / "reporter.exe").unlink()
    run = browser.run("report-now", "--wait=3000")
    assert run.code == 0
    assert "returned=0 id=" in run.lines
    assert not [line for line in run.lines if line.startswith("id=")]


# --- kept, then delivered -----------------------------------------------------------

def test_a_kept_report_is_delivered_later_with_the_same_entries(browser, tmp_path):
    attachment = tmp_path / "state.json"
    attachment.write_bytes(b'{"tabs": 3}\n')
    browser.endpoint.status = 503
    run = browser.run("fail", "--set=channel=stable", f"--attach={winrun.win_path(attachment)}")
    assert run.outcome == "set-the-event"
    [refused] = browser.uploads()
    dumps = browser.folder / "Dumps"
    [marker] = list(dumps.glob("*.pending"))
    kept = (dumps / f"{marker.stem}.zip").read_bytes()
    assert refused.archive == kept

    browser.endpoint.status = 200
    make_due(marker)
    Placed(browser.folder).run_job()
    [_, delivered] = browser.uploads(2)
    assert delivered.archive == kept
    names, content = entries_of(delivered.archive)
    assert names == [*FIRST_ENTRIES, "annotations.json", "state.json"]
    assert content["annotations"] == {"channel": "stable"}
    assert content["state.json"] == b'{"tabs": 3}\n'


# --- the id on the reporter's command line ----------------------------------------

@pytest.mark.parametrize("given, used", [
    ("0123456789abcdef0123456789abcdef", True),
    ("0123456789ABCDEF0123456789ABCDEF", False),
    ("0123456789abcdef", False),
    ("../../0123456789abcdef0123456789", False),
], ids=["an-id", "upper-case", "short", "a-path"])
def test_the_reporter_takes_the_id_it_is_given_only_when_it_is_one(tmp_path, running_shared, given, used):
    app = CrashReporter(tmp_path / "app", closed_port())
    name = app.crash(f"--report-id={given}")
    guid = name.split("_")[4]
    assert ID.match(guid)
    assert (guid == given) == used


def test_an_id_given_twice_gives_the_second_report_one_of_its_own(tmp_path, running_shared):
    app = CrashReporter(tmp_path / "app", closed_port())
    given = "00112233445566778899aabbccddeeff"
    first = app.crash(f"--report-id={given}")
    second = app.crash(f"--report-id={given}")
    assert first.split("_")[4] == given
    assert ID.match(second.split("_")[4]) and second.split("_")[4] != given
    assert {first, second} <= app.names()
