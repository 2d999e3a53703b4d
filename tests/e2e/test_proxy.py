"""The system proxy as the program meets it: Debian's tinyproxy on
127.0.0.1, set as the proxy of a Wine prefix of the tests' own. The upload,
the one-shot GET and the statistics pings go through it and arrive intact;
a proxy that is down fails the upload, never goes around it, and the
report stays."""
from __future__ import annotations

import pytest

import winrun
from apps import ENDPOINT_PATH, Placed, report_endpoint
from proxy import Tinyproxy, system_proxy
from servers import RecordingServer, closed_port
from uploads import read_upload


@pytest.fixture(scope="session")
def prefix():
    return winrun.private_prefix("proxy")


@pytest.fixture
def tinyproxy(tmp_path):
    with Tinyproxy(tmp_path / "proxy") as proxy:
        yield proxy


def crash_report(app: Placed, tmp_path, env, *args: str) -> bytes:
    dump = b"MDMP through the proxy " * 200
    source = tmp_path / "browser.dmp"
    source.write_bytes(dump)
    app.run_job("--type=dump-process", "--process-type=proxied",
                f"--dump-file={winrun.win_path(source)}", *args, env=env)
    return dump


def test_upload_goes_through_the_proxy_intact(prefix, tinyproxy, tmp_path):
    with RecordingServer() as server, system_proxy(prefix, tinyproxy.address):
        app = Placed(tmp_path / "app", endpoint=report_endpoint(server))
        dump = crash_report(app, tmp_path, prefix, f"--stats-url={server.url}/stats?crash=1")
        requests = list(server.requests)
    assert tinyproxy.requests() == [f"GET {server.url}/stats?crash=1 HTTP/1.1",
                                    f"POST {server.url}{ENDPOINT_PATH} HTTP/1.1"]
    assert [r.target for r in requests] == ["/stats?crash=1", ENDPOINT_PATH]
    upload = read_upload(requests[1])
    dumps = app.folder / "Dumps"
    [archive] = dumps.glob("*.zip")
    assert upload.archive == archive.read_bytes()
    assert dict(upload.entries())["Process.dmp"] == dump
    assert upload.filename == winrun.win_path(archive)
    assert requests[1].header("Authorization").startswith("Basic ")
    assert [p for p in dumps.iterdir() if p.is_dir()] == []


def test_one_shot_get_and_pings_go_through_the_proxy(prefix, tinyproxy, tmp_path):
    app = Placed(tmp_path / "app")
    with RecordingServer() as server, system_proxy(prefix, tinyproxy.address):
        sync = winrun.run(app.exe, [f"--sync={server.url}/status?a=1"], cwd=tmp_path, env=prefix)
        pings = winrun.run(app.exe, [
            f"--close-browser-stats={server.url}/close", f"--normal-stats1={server.url}/one",
            f"--normal-stats2={server.url}/two"], cwd=tmp_path, env=prefix)
        requests = list(server.requests)
    assert sync.code == 200 and pings.code == 0
    assert sync.stderr == pings.stderr == b""
    assert tinyproxy.requests() == [f"GET {server.url}{path} HTTP/1.1"
                                    for path in ("/status?a=1", "/close", "/one", "/two")]
    assert [r.target for r in requests] == ["/status?a=1", "/close", "/one", "/two"]
    assert [r.header("User-Agent") for r in requests] == ["Tarvel/1.0 (Windows)"] + ["http"] * 3


def test_proxy_that_is_down_fails_the_upload_and_keeps_the_report(prefix, tmp_path):
    with RecordingServer() as server, system_proxy(prefix, f"127.0.0.1:{closed_port()}"):
        app = Placed(tmp_path / "app", endpoint=report_endpoint(server))
        dump = crash_report(app, tmp_path, prefix)
        requests = list(server.requests)
    assert requests == []  # nothing went around the proxy
    dumps = app.folder / "Dumps"
    [folder] = [p for p in dumps.iterdir() if p.is_dir()]
    assert (folder / "Process.dmp").read_bytes() == dump
    assert [p.stem for p in dumps.glob("*.zip")] == [folder.name]


# --- what Wine does differently (tests/wine-gaps.md) ------------------------

def test_wine_sends_loopback_through_the_proxy_without_being_asked(prefix, tinyproxy, tmp_path):
    """Windows sends a request for a loopback address past the proxy unless
    the bypass list holds "<-loopback>"; Wine 8.0 sends it through."""
    with RecordingServer() as server, system_proxy(prefix, tinyproxy.address, bypass=None):
        result = winrun.run(Placed(tmp_path / "app").exe, [f"--sync={server.url}/x"],
                            cwd=tmp_path, env=prefix)
    assert result.code == 200
    assert tinyproxy.requests() == [f"GET {server.url}/x HTTP/1.1"]


def test_wine_takes_the_proxy_from_the_environment(prefix, tinyproxy, tmp_path):
    """WinInet on Windows reads its proxy from the system settings only;
    Wine 8.0 also honours http_proxy from the environment, even with the
    system proxy off, which is why every test run's environment is cleared
    of it."""
    with RecordingServer() as server, system_proxy(prefix, None):
        result = winrun.run(Placed(tmp_path / "app").exe, [f"--sync={server.url}/y"],
                            cwd=tmp_path, env={**prefix, "http_proxy": f"http://{tinyproxy.address}"})
    assert result.code == 200
    assert tinyproxy.requests() == [f"GET {server.url}/y HTTP/1.1"]
