"""The Wi-Fi report job: copies beside the log, the event, the archive and
its name, the upload, and the clean-up that leaves only what was given."""
import re
import uuid
from pathlib import Path

import pytest

import servers
import winrun
from log_jobs import GUID, drive_letter, point_at, read_upload, snapshot, stored_machine_id

LOG = b"2024-01-01 wifi up\r\nscan: 3 networks\r\n" * 50
NET_INFO = b'{"ssid": "caf\xc3\xa9", "rssi": -40}'


@pytest.fixture
def logs(tmp_path) -> Path:
    folder = tmp_path / "wifi logs"
    folder.mkdir()
    (folder / "wifi.log").write_bytes(LOG)
    (folder / "net.json").write_bytes(NET_INFO)
    return folder


def run_job(reporter, *args, **kwargs):
    result = reporter.run(["--type=upload-wifi-report", *args], **kwargs)
    assert result.code == 0
    assert result.stdout == b"" and result.stderr == b""
    return result


def name_pattern(folder: str, version: str, machine_id: str = ".*") -> str:
    return re.escape(folder) + rf"\\browser_freewifi_{re.escape(version)}_{machine_id}_{GUID}_6\.zip"


def test_both_files_are_packed_uploaded_and_removed(reporter, server, logs):
    point_at(reporter, server)
    before = snapshot(logs)
    run_job(reporter, f"--wifi-log={winrun.win_path(logs / 'wifi.log')}",
            f"--wifi-net-info={winrun.win_path(logs / 'net.json')}", "--version=5.0.1.2")
    (request,) = server.requests
    upload = read_upload(request)
    assert upload.fields == {"action": b"upfile"}
    assert re.fullmatch(name_pattern(winrun.win_path(logs), "5.0.1.2"), upload.filename)
    # "." orders before "_": the log comes first.
    assert upload.entries() == [("zarnwifi.log", LOG), ("zarnwifi_net_info.json", NET_INFO)]
    assert snapshot(logs) == before


def test_only_the_log_exists(reporter, server, logs):
    point_at(reporter, server)
    run_job(reporter, f"--wifi-log={winrun.win_path(logs / 'wifi.log')}",
            f"--wifi-net-info={winrun.win_path(logs / 'missing.json')}")
    (request,) = server.requests
    upload = read_upload(request)
    assert re.fullmatch(name_pattern(winrun.win_path(logs), "nover"), upload.filename)
    assert upload.entries() == [("zarnwifi.log", LOG)]
    assert sorted(p.name for p in logs.iterdir()) == ["net.json", "wifi.log"]


@pytest.mark.parametrize("bad", ["missing", "folder", "parent-reference"])
def test_nothing_to_pack_sends_nothing_but_sets_the_event(reporter, server, tmp_path, bad):
    point_at(reporter, server)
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
        run_job(reporter, f"--wifi-log={log_arg}",
                f"--wifi-net-info={winrun.win_path(folder / 'none.json')}",
                f"--upload-wifi-event={event}")
        assert waiter.readline() == "set"
    finally:
        waiter.stop()
    assert server.requests == []
    assert snapshot(folder) == before


def test_event_that_does_not_exist_is_no_fault(reporter, server, logs):
    point_at(reporter, server)
    run_job(reporter, f"--wifi-log={winrun.win_path(logs / 'wifi.log')}",
            f"--upload-wifi-event=zr-nobody-{uuid.uuid4().hex}")
    assert len(server.requests) == 1


def test_copy_left_by_an_earlier_run_is_packed_and_removed(reporter, server, logs):
    point_at(reporter, server)
    (logs / "zarnwifi_upload.log").write_bytes(b"left behind")
    (logs / "network_info_upload.log").write_bytes(b"stale info")
    # This run's log copy cannot be made: the earlier copy goes in its place,
    # while the information copy is made afresh over the stale one.
    run_job(reporter, f"--wifi-log={winrun.win_path(logs / 'gone.log')}",
            f"--wifi-net-info={winrun.win_path(logs / 'net.json')}")
    (request,) = server.requests
    assert read_upload(request).entries() == [("zarnwifi.log", b"left behind"),
                                              ("zarnwifi_net_info.json", NET_INFO)]
    assert sorted(p.name for p in logs.iterdir()) == ["net.json", "wifi.log"]


REFUSE = lambda req: servers.http_response(500, b"no", reason="Internal Server Error")
RESET = lambda req: None


@pytest.mark.parametrize("respond", [REFUSE, RESET], ids=["refused", "reset"])
def test_failed_upload_still_removes_everything(reporter, logs, respond):
    with servers.RecordingServer(respond) as server:
        point_at(reporter, server)
        before = snapshot(logs)
        run_job(reporter, f"--wifi-log={winrun.win_path(logs / 'wifi.log')}",
                f"--wifi-net-info={winrun.win_path(logs / 'net.json')}")
        assert len(server.requests) == 1
    assert snapshot(logs) == before


def test_unreachable_server_still_removes_everything(reporter, logs):
    with servers.RecordingServer() as server:
        point_at(reporter, server)
    before = snapshot(logs)
    run_job(reporter, f"--wifi-log={winrun.win_path(logs / 'wifi.log')}")
    assert snapshot(logs) == before


def test_without_wifi_log_the_current_folder_is_used(reporter, server, tmp_path):
    point_at(reporter, server)
    work = tmp_path / "cwd"
    work.mkdir()
    (work / "net.json").write_bytes(NET_INFO)
    run_job(reporter, "--wifi-net-info=net.json", "--version=7", cwd=work)
    (request,) = server.requests
    upload = read_upload(request)
    assert re.fullmatch(name_pattern(".", "7"), upload.filename)
    assert upload.entries() == [("zarnwifi_net_info.json", NET_INFO)]
    assert sorted(p.name for p in work.iterdir()) == ["net.json"]


def test_log_at_a_drive_root(reporter, server, logs):
    point_at(reporter, server)
    with drive_letter(logs) as drive:
        run_job(reporter, f"--wifi-log={drive}\\wifi.log", "--version=1")
    (request,) = server.requests
    upload = read_upload(request)
    # The root keeps its separator and the name brings its own.
    assert re.fullmatch(re.escape(drive) + r"\\\\browser_freewifi_1_.*_" + GUID + r"_6\.zip",
                        upload.filename)
    assert upload.entries() == [("zarnwifi.log", LOG)]
    assert sorted(p.name for p in logs.iterdir()) == ["net.json", "wifi.log"]


@pytest.mark.parametrize("stored,expected", [("mid-42", "mid-42"), (None, "")],
                         ids=["stored", "none"])
def test_machine_identifier_in_the_name(reporter, server, logs, registry_lock, stored, expected):
    point_at(reporter, server)
    with stored_machine_id(stored):
        run_job(reporter, f"--wifi-log={winrun.win_path(logs / 'wifi.log')}", "--version=2")
    (request,) = server.requests
    # With neither a stored identifier nor a PCI adapter (none under Wine),
    # two underscores meet.
    assert re.fullmatch(name_pattern(winrun.win_path(logs), "2", re.escape(expected)),
                        read_upload(request).filename)


def test_version_cannot_move_the_archive(reporter, server, logs):
    point_at(reporter, server)
    run_job(reporter, f"--wifi-log={winrun.win_path(logs / 'wifi.log')}",
            "--version=..\\..\\*")
    (request,) = server.requests
    assert re.fullmatch(name_pattern(winrun.win_path(logs), ".._..__"), read_upload(request).filename)
    assert sorted(p.name for p in logs.iterdir()) == ["net.json", "wifi.log"]


@pytest.mark.parametrize("clash", ["log-is-its-copy", "info-is-the-log-copy"])
def test_given_files_named_like_the_copies_are_never_changed(reporter, server, tmp_path, clash):
    point_at(reporter, server)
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
    run_job(reporter, f"--wifi-log={winrun.win_path(log)}", f"--wifi-net-info={winrun.win_path(info)}")
    (request,) = server.requests
    assert read_upload(request).entries() == expected
    assert snapshot(folder) == before


def test_log_held_by_another_process(reporter, server, logs):
    point_at(reporter, server)
    holder = winrun.Background(winrun.BIN / "standin.exe", ["lock", winrun.win_path(logs / "wifi.log")])
    try:
        assert holder.readline() == "locked"
        run_job(reporter, f"--wifi-log={winrun.win_path(logs / 'wifi.log')}",
                f"--wifi-net-info={winrun.win_path(logs / 'net.json')}")
    finally:
        holder.stop()
    (request,) = server.requests
    assert read_upload(request).entries() == [("zarnwifi_net_info.json", NET_INFO)]
    assert (logs / "wifi.log").read_bytes() == LOG
    assert sorted(p.name for p in logs.iterdir()) == ["net.json", "wifi.log"]


def test_folder_name_outside_ascii(reporter, server, tmp_path):
    point_at(reporter, server)
    folder = tmp_path / "w\u00effi \u65e5\u5fd7"
    folder.mkdir()
    (folder / "wifi.log").write_bytes(LOG)
    run_job(reporter, f"--wifi-log={winrun.win_path(folder / 'wifi.log')}", "--version=\u00e9")
    (request,) = server.requests
    upload = read_upload(request)
    assert re.fullmatch(name_pattern(winrun.win_path(folder), "\u00e9"), upload.filename)
    assert upload.entries() == [("zarnwifi.log", LOG)]
    assert sorted(p.name for p in folder.iterdir()) == ["wifi.log"]
