"""The Wi-Fi report job: copies beside the log, the event, the archive and
its name, the upload, and the clean-up that leaves only what was given."""
import re
import uuid
from pathlib import Path

import pytest

import winrun
from log_jobs import WIFI, snapshot
from uploads import read_upload

LOG = b"2024-01-01 wifi up\r\nscan: 3 networks\r\n" * 50
NET_INFO = b'{"ssid": "caf\xc3\xa9", "rssi": -40}'


@pytest.fixture
def logs(tmp_path) -> Path:
    folder = tmp_path / "wifi logs"
    folder.mkdir()
    (folder / "wifi.log").write_bytes(LOG)
    (folder / "net.json").write_bytes(NET_INFO)
    return folder


def test_both_files_are_packed_uploaded_and_removed(reporter, server, logs):
    reporter.point_at(server)
    before = snapshot(logs)
    WIFI.run(reporter, f"--wifi-log={winrun.win_path(logs / 'wifi.log')}",
             f"--wifi-net-info={winrun.win_path(logs / 'net.json')}", "--version=5.0.1.2")
    (request,) = server.requests
    upload = read_upload(request)
    assert upload.fields == {"action": b"upfile"}
    assert re.fullmatch(WIFI.archive_pattern(logs, "5.0.1.2"), upload.filename)
    # "." orders before "_": the log comes first.
    assert upload.entries() == [("zarnwifi.log", LOG), ("zarnwifi_net_info.json", NET_INFO)]
    assert snapshot(logs) == before


@pytest.mark.parametrize("bad", ["missing", "folder", "parent-reference"])
def test_nothing_to_pack_sends_nothing_but_sets_the_event(reporter, server, tmp_path, bad):
    reporter.point_at(server)
    folder = tmp_path / "logs"
    (folder / "sub").mkdir(parents=True)
    path = {"missing": folder / "wifi.log", "folder": folder / "sub",
            "parent-reference": None}[bad]
    (folder / "sub" / "wifi.log").write_bytes(LOG)
    log_arg = (winrun.win_path(folder / "sub") + "\\..\\sub\\wifi.log" if path is None
               else winrun.win_path(path))
    before = snapshot(folder)
    event = f"zr-wifi-{uuid.uuid4().hex}"
    waiter = winrun.Background(winrun.BIN / "standin.exe", ["event", event, "20000"])
    try:
        assert waiter.readline() == "ready"
        WIFI.run(reporter, f"--wifi-log={log_arg}",
                 f"--wifi-net-info={winrun.win_path(folder / 'none.json')}",
                 f"--upload-wifi-event={event}")
        assert waiter.readline() == "set"
    finally:
        waiter.stop()
    assert server.requests == []
    assert snapshot(folder) == before


def test_event_that_does_not_exist_is_no_fault(reporter, server, logs):
    reporter.point_at(server)
    WIFI.run(reporter, f"--wifi-log={winrun.win_path(logs / 'wifi.log')}",
             f"--upload-wifi-event=zr-nobody-{uuid.uuid4().hex}")
    assert len(server.requests) == 1


def test_copy_left_by_an_earlier_run_is_packed_and_removed(reporter, server, logs):
    reporter.point_at(server)
    (logs / "zarnwifi_upload.log").write_bytes(b"left behind")
    (logs / "network_info_upload.log").write_bytes(b"stale info")
    # This run's log copy cannot be made: the earlier copy goes in its place,
    # while the information copy is made afresh over the stale one.
    WIFI.run(reporter, f"--wifi-log={winrun.win_path(logs / 'gone.log')}",
             f"--wifi-net-info={winrun.win_path(logs / 'net.json')}")
    (request,) = server.requests
    assert read_upload(request).entries() == [("zarnwifi.log", b"left behind"),
                                              ("zarnwifi_net_info.json", NET_INFO)]
    assert sorted(p.name for p in logs.iterdir()) == ["net.json", "wifi.log"]


def test_without_wifi_log_the_current_folder_is_used(reporter, server, tmp_path):
    reporter.point_at(server)
    work = tmp_path / "cwd"
    work.mkdir()
    (work / "net.json").write_bytes(NET_INFO)
    WIFI.run(reporter, "--wifi-net-info=net.json", "--version=7", cwd=work)
    (request,) = server.requests
    upload = read_upload(request)
    assert re.fullmatch(WIFI.archive_pattern(".", "7"), upload.filename)
    assert upload.entries() == [("zarnwifi_net_info.json", NET_INFO)]
    assert sorted(p.name for p in work.iterdir()) == ["net.json"]


def test_version_cannot_move_the_archive(reporter, server, logs):
    reporter.point_at(server)
    WIFI.run(reporter, f"--wifi-log={winrun.win_path(logs / 'wifi.log')}",
             "--version=..\\..\\*")
    (request,) = server.requests
    assert re.fullmatch(WIFI.archive_pattern(logs, ".._..__"), read_upload(request).filename)
    assert sorted(p.name for p in logs.iterdir()) == ["net.json", "wifi.log"]


@pytest.mark.parametrize("clash", ["log-is-its-copy", "info-is-the-log-copy"])
def test_given_files_named_like_the_copies_are_never_changed(reporter, server, tmp_path, clash):
    reporter.point_at(server)
    folder = tmp_path / "logs"
    folder.mkdir()
    if clash == "log-is-its-copy":
        log, info = folder / "zarnwifi_upload.log", folder / "net.json"
        expected = [("zarnwifi.log", LOG), ("zarnwifi_net_info.json", NET_INFO)]
    else:
        log, info = folder / "wifi.log", folder / "ZARNWIFI_UPLOAD.LOG"
        expected = [("zarnwifi_net_info.json", NET_INFO)]
    log.write_bytes(LOG)
    info.write_bytes(NET_INFO)
    before = snapshot(folder)
    WIFI.run(reporter, f"--wifi-log={winrun.win_path(log)}", f"--wifi-net-info={winrun.win_path(info)}")
    (request,) = server.requests
    assert read_upload(request).entries() == expected
    assert snapshot(folder) == before


def test_folder_name_outside_ascii(reporter, server, tmp_path):
    reporter.point_at(server)
    folder = tmp_path / "w\u00effi \u65e5\u5fd7"
    folder.mkdir()
    (folder / "wifi.log").write_bytes(LOG)
    WIFI.run(reporter, f"--wifi-log={winrun.win_path(folder / 'wifi.log')}", "--version=\u00e9")
    (request,) = server.requests
    upload = read_upload(request)
    assert re.fullmatch(WIFI.archive_pattern(folder, "\u00e9"), upload.filename)
    assert upload.entries() == [("zarnwifi.log", LOG)]
    assert sorted(p.name for p in folder.iterdir()) == ["wifi.log"]
