"""The one-shot request ("sync"), whose status is the exit code, and the two
GET requests under it."""
from __future__ import annotations

import pytest

import servers


def request_lines(request: servers.Request) -> list[str]:
    return request.head.decode("latin-1").split("\r\n")


@pytest.mark.parametrize("status", [200, 204, 404, 500, 302])
def test_sync_exit_code_is_the_status(reporter, status):
    answer = servers.http_response(status, b"" if status == 204 else b"page", reason="X",
                                   content_length=status != 204)
    with servers.RecordingServer(lambda req: answer) as server:
        result = reporter.run([f"--sync={server.url}/ping/a%20b?id=7&x=%C3%BC"])
    assert result.code == status
    assert result.stdout == b"" and result.stderr == b""
    [req] = server.requests
    lines = request_lines(req)
    assert lines[0] == "GET /ping/a%20b?id=7&x=%C3%BC HTTP/1.1"
    assert "User-Agent: Tarvel/1.0 (Windows)" in lines
    assert req.body == b""
    assert req.header("Content-Length") in (None, "0")
    assert not any(line.lower().startswith("cookie") for line in lines)


def test_sync_keeps_the_status_even_with_a_broken_body(reporter):
    # Only the status decides: a body cut short does not matter.
    answer = servers.http_response(200, b"short", content_length=1000)
    with servers.RecordingServer(lambda req: answer) as server:
        assert reporter.run([f"--sync={server.url}/"]).code == 200


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:{closed}/",
    "ftp://127.0.0.1:{listening}/",
    "not a url",
    "",
    "http://" + "h" * 300 + "/",
], ids=["refused", "ftp", "not-a-url", "empty", "host-too-long"])
def test_sync_without_a_status_exits_minus_one(reporter, url):
    with servers.FirstBytesServer() as listener:
        result = reporter.run(
            ["--sync=" + url.format(closed=servers.closed_port(), listening=listener.port)])
    assert result.code == -1
    assert listener.connections == 0
    assert result.stdout == b"" and result.stderr == b""


def test_sync_gives_up_on_a_silent_server(reporter):
    # The request's own 2000 ms timeouts end it; the run is bounded well below
    # the platform's default timeouts.
    with servers.RecordingServer(silent=True) as server:
        result = reporter.run([f"--sync={server.url}/"], timeout=40)
    assert result.code == -1
    assert len(server.requests) == 1
    assert result.stderr == b""


def test_sync_over_https_speaks_tls(reporter):
    with servers.FirstBytesServer() as listener:
        result = reporter.run([f"--sync=https://127.0.0.1:{listener.port}/status"])
    assert result.code == -1
    assert listener.connections >= 1
    hello = listener.first_bytes[0]
    assert hello[:1] == b"\x16" and hello[5:6] == b"\x01", hello[:16]


# --- SyncRequest::Get with a response body --------------------------------

@pytest.mark.parametrize("answer, want_body, expected", [
    (servers.http_response(200, "ok ü".encode()), True, (True, 200, "ok ü")),
    (servers.http_response(200, b"no length", content_length=False), True, (True, 200, "no length")),
    (servers.http_response(200, b"short", content_length=100), True, (False, 200, "untouched")),
    (servers.http_response(200, b"short", content_length=100), False, (True, 200, None)),
    (servers.http_response(204, b"", content_length=False), True, (False, 204, "untouched")),
    (servers.http_response(404, b"gone"), True, (False, 404, "untouched")),
], ids=["200", "200-no-length", "200-cut-short", "200-cut-short-no-body", "204", "404"])
def test_get_results(probe, answer, want_body, expected):
    with servers.RecordingServer(lambda req: answer) as server:
        out = probe.get(server.url + "/q", body=want_body)
    assert (out.result, out.code, out.body) == expected
    assert len(server.requests) == 1


def test_get_timeout_against_a_silent_server(probe):
    with servers.RecordingServer(silent=True) as server:
        out = probe.get(server.url + "/", timeout_ms=500, body=True)
    assert (out.result, out.code, out.body) == (False, 0, "untouched")
    assert out.stderr == b""


# --- UrlFetch::Fetch --------------------------------------------------------

@pytest.mark.parametrize("answer", [
    servers.http_response(200, b"fine"),
    servers.http_response(404, b"<html>not here</html>", reason="Not Found"),
    servers.http_response(200, b"x" * 50000),
], ids=["200", "404-short-page", "long-answer"])
def test_fetch_succeeds_whatever_the_status(probe, answer):
    with servers.RecordingServer(lambda req: answer) as server:
        out = probe.fetch(server.url + "/stats?p=1")
    assert out.result is True
    [req] = server.requests
    lines = request_lines(req)
    assert lines[0] == "GET /stats?p=1 HTTP/1.1"
    assert "User-Agent: http" in lines


@pytest.mark.parametrize("url", ["", "http://127.0.0.1:{closed}/"], ids=["empty", "refused"])
def test_fetch_fails_without_an_answer(probe, url):
    assert probe.fetch(url.format(closed=servers.closed_port())).result is False
