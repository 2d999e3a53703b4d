"""The installer log job: copies beside each log, the archive under the
logs' own names and its name, the upload, and the clean-up."""
import re
from pathlib import Path

import pytest

import servers
import winrun
from log_jobs import GUID, drive_letter, point_at, read_upload, snapshot

SETUP = b"[installer] step 1\r\n" * 40
NO_ELEVATE = b"[installer, not elevated] step 1\r\n" * 30


@pytest.fixture
def tree(tmp_path) -> Path:
    for sub in ("first", "second"):
        (tmp_path / "logs" / sub).mkdir(parents=True)
    (tmp_path / "logs" / "first" / "setup.log").write_bytes(SETUP)
    (tmp_path / "logs" / "second" / "no_elevate.log").write_bytes(NO_ELEVATE)
    return tmp_path / "logs"


def run_job(reporter, *args, **kwargs):
    result = reporter.run(["--type=upload-vantle-log", *args], **kwargs)
    assert result.code == 0
    assert result.stdout == b"" and result.stderr == b""
    return result


def name_pattern(folder: Path | str, version: str) -> str:
    folder = folder if isinstance(folder, str) else winrun.win_path(folder)
    return re.escape(folder) + rf"\\browser_vantle_{re.escape(version)}_.*_{GUID}_7\.zip"


def test_both_logs_are_packed_under_their_names(reporter, server, tree):
    point_at(reporter, server)
    before = snapshot(tree)
    run_job(reporter, f"--vantle-log={winrun.win_path(tree / 'first' / 'setup.log')}",
            f"--vantle-no-elevate-log={winrun.win_path(tree / 'second' / 'no_elevate.log')}",
            "--version=3.1")
    (request,) = server.requests
    upload = read_upload(request)
    assert upload.fields == {"action": b"upfile"}
    assert re.fullmatch(name_pattern(tree / "first", "3.1"), upload.filename)
    assert upload.entries() == [("no_elevate.log", NO_ELEVATE), ("setup.log", SETUP)]
    assert snapshot(tree) == before


def test_only_the_second_log(reporter, server, tree):
    point_at(reporter, server)
    run_job(reporter, f"--vantle-no-elevate-log={winrun.win_path(tree / 'second' / 'no_elevate.log')}")
    (request,) = server.requests
    upload = read_upload(request)
    assert re.fullmatch(name_pattern(tree / "second", "nover"), upload.filename)
    assert upload.entries() == [("no_elevate.log", NO_ELEVATE)]
    assert sorted(p.name for p in (tree / "second").iterdir()) == ["no_elevate.log"]


def test_missing_first_log_still_names_the_folder(reporter, server, tree, tmp_path):
    point_at(reporter, server)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    run_job(reporter, f"--vantle-log={winrun.win_path(elsewhere / 'gone.log')}",
            f"--vantle-no-elevate-log={winrun.win_path(tree / 'second' / 'no_elevate.log')}")
    (request,) = server.requests
    upload = read_upload(request)
    assert re.fullmatch(name_pattern(elsewhere, "nover"), upload.filename)
    assert upload.entries() == [("no_elevate.log", NO_ELEVATE)]
    assert list(elsewhere.iterdir()) == []


def test_same_file_name_in_two_folders_keeps_the_second(reporter, server, tree):
    point_at(reporter, server)
    (tree / "second" / "setup.log").write_bytes(NO_ELEVATE)
    before = snapshot(tree)
    run_job(reporter, f"--vantle-log={winrun.win_path(tree / 'first' / 'setup.log')}",
            f"--vantle-no-elevate-log={winrun.win_path(tree / 'second' / 'setup.log')}")
    (request,) = server.requests
    assert read_upload(request).entries() == [("setup.log", NO_ELEVATE)]
    assert snapshot(tree) == before


def test_copy_left_by_an_earlier_run_is_replaced_and_removed(reporter, server, tree):
    point_at(reporter, server)
    (tree / "first" / "setup.log.upload").write_bytes(b"stale")
    run_job(reporter, f"--vantle-log={winrun.win_path(tree / 'first' / 'setup.log')}")
    (request,) = server.requests
    assert read_upload(request).entries() == [("setup.log", SETUP)]
    assert sorted(p.name for p in (tree / "first").iterdir()) == ["setup.log"]


@pytest.mark.parametrize("args", [
    [],
    ["--vantle-log=", "--vantle-no-elevate-log="],
    ["--vantle-log={first}\\missing.log"],
    ["--vantle-log={first}", "--vantle-no-elevate-log={second}\\"],
    ["--vantle-log={second}\\..\\first\\setup.log"],
    ["--vantle-log={first}\\*.log"],
], ids=["none", "empty", "missing", "folders", "parent-reference", "wildcard"])
def test_nothing_copied_means_nothing_at_all(reporter, server, tree, args):
    point_at(reporter, server)
    before = snapshot(tree)
    dirs = {"first": winrun.win_path(tree / "first"), "second": winrun.win_path(tree / "second")}
    run_job(reporter, *[a.format(**dirs) for a in args])
    assert server.requests == []
    assert snapshot(tree) == before
    assert sorted(p.name for p in reporter.folder.iterdir()) == ["reporter.exe", "reporter.ini"]


def test_log_held_by_another_process_is_left_out(reporter, server, tree):
    point_at(reporter, server)
    held = tree / "first" / "setup.log"
    holder = winrun.Background(winrun.BIN / "standin.exe", ["lock", winrun.win_path(held)])
    try:
        assert holder.readline() == "locked"
        run_job(reporter, f"--vantle-log={winrun.win_path(held)}",
                f"--vantle-no-elevate-log={winrun.win_path(tree / 'second' / 'no_elevate.log')}")
    finally:
        holder.stop()
    (request,) = server.requests
    upload = read_upload(request)
    assert re.fullmatch(name_pattern(tree / "first", "nover"), upload.filename)
    assert upload.entries() == [("no_elevate.log", NO_ELEVATE)]
    assert held.read_bytes() == SETUP
    assert sorted(p.name for p in (tree / "first").iterdir()) == ["setup.log"]


def test_second_log_named_like_the_first_ones_copy(reporter, server, tree):
    point_at(reporter, server)
    first = tree / "first"
    (first / "setup.log.upload").write_bytes(NO_ELEVATE)
    before = snapshot(tree)
    run_job(reporter, f"--vantle-log={winrun.win_path(first / 'setup.log')}",
            f"--vantle-no-elevate-log={winrun.win_path(first / 'setup.log.upload')}")
    (request,) = server.requests
    # The first log's copy would land on the second log: it is left out.
    assert read_upload(request).entries() == [("setup.log.upload", NO_ELEVATE)]
    assert snapshot(tree) == before


@pytest.mark.parametrize("respond", [
    lambda req: servers.http_response(401, b"who", reason="Unauthorized"),
    lambda req: None,
], ids=["refused", "reset"])
def test_failed_upload_still_removes_everything(reporter, tree, respond):
    with servers.RecordingServer(respond) as server:
        point_at(reporter, server)
        before = snapshot(tree)
        run_job(reporter, f"--vantle-log={winrun.win_path(tree / 'first' / 'setup.log')}",
                f"--vantle-no-elevate-log={winrun.win_path(tree / 'second' / 'no_elevate.log')}")
        assert len(server.requests) == 1
    assert snapshot(tree) == before


def test_log_at_a_drive_root(reporter, server, tree):
    point_at(reporter, server)
    root = tree / "first"
    with drive_letter(root) as drive:
        run_job(reporter, f"--vantle-log={drive}\\setup.log", "--version=4")
    (request,) = server.requests
    upload = read_upload(request)
    # The root keeps its separator and the name brings its own.
    assert re.fullmatch(name_pattern(drive + "\\", "4"), upload.filename)
    assert upload.entries() == [("setup.log", SETUP)]
    assert sorted(p.name for p in root.iterdir()) == ["setup.log"]
