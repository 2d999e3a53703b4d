"""A report's name from switch values that end in a dot or a space. The file
system drops such an end from a folder's name but not from the archive's
beside it, so the job makes the name's end safe: folder, archive, full dump
and marker of one report keep one name, and a sent report's folder goes."""
from __future__ import annotations

from pathlib import PureWindowsPath

import pytest

import winrun
from apps import Placed, report_endpoint
from kept_reports import entries, group_names, read_marker
from servers import RecordingServer, http_response
from uploads import read_upload

# The program with its sampling draw fixed: draw 0 is always sent, so a
# shutdown value other than "0" still makes a report that goes.
FIXED_DRAW = "fixed_draw_reporter.exe"

# (switch, what the report name holds for it). The command line trims a
# value's white space, so a space reaches a value's end only before a dot.
CASES = [
    ("--shutdown=0.", "_0_"),
    ("--shutdown=1..", "_1__"),
    ("--shutdown=1 .", "_1__"),
    ("--shutdown=. .", "___"),
    ("--version=1.2.", "_1.2._"),
    ("--version=1.2 .", "_1.2 ._"),
    ("--process-type=gpu.", "browser_gpu._"),
    ("--process-type=gpu .", "browser_gpu ._"),
]
IDS = ["shutdown-dot", "shutdown-dots", "shutdown-space-dot", "shutdown-dot-space-dot",
       "version-dot", "version-space-dot", "type-dot", "type-space-dot"]


def crash(app: Placed, tmp_path, switch: str) -> None:
    """One report with a full dump moved in beside its folder."""
    dump = tmp_path / "browser.dmp"
    dump.write_bytes(b"ordinary dump")
    (tmp_path / "browser-full.dmp").write_bytes(b"full dump")
    log = tmp_path / "browser.log"
    log.write_bytes(b"log")
    args = ["--type=dump-process", f"--dump-file={winrun.win_path(dump)}", "--fulldump",
            f"--log-file={winrun.win_path(log)}", "--browser-info=info"]
    if not switch.startswith("--process-type="):
        args.append("--process-type=renderer")
    app.run_job(*args, switch, env={"ZR_FIXED_DRAW": "0"})


def only_name(dumps) -> str:
    names = group_names(dumps)
    assert len(names) == 1, entries(dumps)
    return names.pop()


@pytest.mark.parametrize("switch,end", CASES, ids=IDS)
def test_a_sent_report_keeps_one_name_and_loses_its_folder(reporter, server, running_shared,
                                                           tmp_path, switch, end):
    app = Placed(reporter.folder, FIXED_DRAW, endpoint=report_endpoint(server))
    crash(app, tmp_path, switch)
    dumps = reporter.folder / "Dumps"
    name = only_name(dumps)
    assert end in name and not name.endswith((".", " "))
    assert entries(dumps) == sorted([f"{name}.zip", f"{name}-full.dmp"])
    assert (dumps / f"{name}-full.dmp").read_bytes() == b"full dump"
    [post] = [r for r in server.requests if r.method == "POST"]
    upload = read_upload(post)
    assert PureWindowsPath(upload.filename).name == f"{name}.zip"
    assert dict(upload.entries())["Process.dmp"] == b"ordinary dump"


@pytest.mark.parametrize("switch,end", CASES, ids=IDS)
def test_a_report_that_failed_keeps_one_name_for_its_whole_group(reporter, running_shared,
                                                                 tmp_path, switch, end):
    with RecordingServer(lambda req: http_response(500, b"no", reason="Refused")) as server:
        app = Placed(reporter.folder, FIXED_DRAW, endpoint=report_endpoint(server))
        crash(app, tmp_path, switch)
    dumps = reporter.folder / "Dumps"
    name = only_name(dumps)
    assert end in name
    assert entries(dumps) == sorted([name, f"{name}.zip", f"{name}-full.dmp", f"{name}.pending"])
    assert sorted(p.name for p in (dumps / name).iterdir()) == [
        "Process.dmp", "browser_info.log", "debug.log"]
    assert read_marker(dumps / f"{name}.pending")["attempts"] == "1"
