"""The installer log job: copies beside each log, the archive under the
logs' own names and its name, the upload, and the clean-up."""
import re
from pathlib import Path

import pytest

import winrun
from log_jobs import INSTALLER, snapshot
from uploads import read_upload

SETUP = b"[installer] step 1\r\n" * 40
NO_ELEVATE = b"[installer, not elevated] step 1\r\n" * 30


@pytest.fixture
def tree(tmp_path) -> Path:
    for sub in ("first", "second"):
        (tmp_path / "logs" / sub).mkdir(parents=True)
    (tmp_path / "logs" / "first" / "setup.log").write_bytes(SETUP)
    (tmp_path / "logs" / "second" / "no_elevate.log").write_bytes(NO_ELEVATE)
    return tmp_path / "logs"


def test_both_logs_are_packed_under_their_names(reporter, server, tree):
    reporter.point_at(server)
    before = snapshot(tree)
    INSTALLER.run(reporter, f"--vantle-log={winrun.win_path(tree / 'first' / 'setup.log')}",
                  f"--vantle-no-elevate-log={winrun.win_path(tree / 'second' / 'no_elevate.log')}",
                  "--version=3.1")
    (request,) = server.requests
    upload = read_upload(request)
    assert upload.fields == {"action": b"upfile"}
    assert re.fullmatch(INSTALLER.archive_pattern(tree / "first", "3.1"), upload.filename)
    assert upload.entries() == [("no_elevate.log", NO_ELEVATE), ("setup.log", SETUP)]
    assert snapshot(tree) == before


def test_only_the_second_log(reporter, server, tree):
    reporter.point_at(server)
    INSTALLER.run(reporter,
                  f"--vantle-no-elevate-log={winrun.win_path(tree / 'second' / 'no_elevate.log')}")
    (request,) = server.requests
    upload = read_upload(request)
    assert re.fullmatch(INSTALLER.archive_pattern(tree / "second", "nover"), upload.filename)
    assert upload.entries() == [("no_elevate.log", NO_ELEVATE)]
    assert sorted(p.name for p in (tree / "second").iterdir()) == ["no_elevate.log"]


def test_same_file_name_in_two_folders_keeps_the_second(reporter, server, tree):
    reporter.point_at(server)
    (tree / "second" / "setup.log").write_bytes(NO_ELEVATE)
    before = snapshot(tree)
    INSTALLER.run(reporter, f"--vantle-log={winrun.win_path(tree / 'first' / 'setup.log')}",
                  f"--vantle-no-elevate-log={winrun.win_path(tree / 'second' / 'setup.log')}")
    (request,) = server.requests
    assert read_upload(request).entries() == [("setup.log", NO_ELEVATE)]
    assert snapshot(tree) == before


def test_copy_left_by_an_earlier_run_is_replaced_and_removed(reporter, server, tree):
    reporter.point_at(server)
    (tree / "first" / "setup.log.upload").write_bytes(b"stale")
    INSTALLER.run(reporter, f"--vantle-log={winrun.win_path(tree / 'first' / 'setup.log')}")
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
    reporter.point_at(server)
    before = snapshot(tree)
    dirs = {"first": winrun.win_path(tree / "first"), "second": winrun.win_path(tree / "second")}
    INSTALLER.run(reporter, *[a.format(**dirs) for a in args])
    assert server.requests == []
    assert snapshot(tree) == before
    assert sorted(p.name for p in reporter.folder.iterdir()) == ["reporter.exe", "reporter.ini"]


def test_second_log_named_like_the_first_ones_copy(reporter, server, tree):
    reporter.point_at(server)
    first = tree / "first"
    (first / "setup.log.upload").write_bytes(NO_ELEVATE)
    before = snapshot(tree)
    INSTALLER.run(reporter, f"--vantle-log={winrun.win_path(first / 'setup.log')}",
                  f"--vantle-no-elevate-log={winrun.win_path(first / 'setup.log.upload')}")
    (request,) = server.requests
    # The first log's copy would land on the second log: it is left out.
    assert read_upload(request).entries() == [("setup.log.upload", NO_ELEVATE)]
    assert snapshot(tree) == before
