"""The multipart POST and the report upload, checked on the wire: the exact
request a loopback server receives, and what each kind of answer gives."""
from __future__ import annotations

import email.parser
import email.policy
import io
import json
import zipfile

import pytest

import servers
import winrun
from netprobe import built_in_credentials
from receiver_support import ReceiverProcess
from uploads import boundary_of, expected_body, expected_frame
# Bytes that a careless writer would escape, translate or stop at.
FILE_BYTES = b"PK\x03\x04\x00\r\n--\r\n\xff\xfe\n\r" + bytes(range(256))


@pytest.fixture
def archive(tmp_path):
    """An archive whose full path holds a space and non-ASCII letters."""
    folder = tmp_path / "Dumps ü"
    folder.mkdir()
    path = folder / "rapport é.zip"
    path.write_bytes(FILE_BYTES)
    return path


def parse_with_email(request: servers.Request):
    """Reads the body with Python's own MIME parser, independent of ours."""
    head = b"Content-Type: " + request.header("Content-Type").encode("latin-1") + b"\r\n\r\n"
    return email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + request.body)


def header_lines(request: servers.Request) -> list[str]:
    return request.head.decode("latin-1").split("\r\n")[1:]


def test_post_sends_the_exact_request(probe, archive):
    fields = [("action", "upfile"), ("b empty", ""), ("c~\x7f", "väl ue\r\n--x")]
    with servers.RecordingServer() as server:
        out = probe.post(server.url + "/up_pass/browserupload.php?x=1&y=%20", archive,
                         fields=fields, headers=[("Authorization", "Basic dTpw"), ("X-Extra", "1")])
    assert (out.result, out.code, out.body) == (True, 200, "OK")
    assert out.stderr == b""
    [req] = server.requests
    assert req.raw.split(b"\r\n", 1)[0] == b"POST /up_pass/browserupload.php?x=1&y=%20 HTTP/1.1"
    boundary = boundary_of(req)
    lines = header_lines(req)
    assert "User-Agent: DoviZidurive/1.0 (Windows)" in lines
    assert "Authorization: Basic dTpw" in lines
    assert "X-Extra: 1" in lines
    assert not any(line.lower().startswith("cookie") for line in lines)
    assert int(req.header("Content-Length")) == len(req.body)
    filename = winrun.win_path(archive)
    assert req.body == expected_body(boundary, fields, "upfile", filename, FILE_BYTES)
    # The empty value: three CR LF pairs right after the name's closing quote.
    assert b'name="b empty"\r\n\r\n\r\n--' in req.body

    message = parse_with_email(req)
    assert message.is_multipart()
    parts = list(message.iter_parts())
    assert [p.get_param("name", header="content-disposition") for p in parts] == [
        "action", "b empty", "c~\x7f", "upfile"]
    # (Its file name is not compared: MIME reads "\\" in a quoted text as an
    # escape, and the path goes out unescaped, as checked byte for byte above.)
    assert parts[-1].get_payload(decode=True) == FILE_BYTES


def test_post_without_fields_of_an_empty_file(probe, tmp_path):
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    with servers.RecordingServer() as server:
        out = probe.post(server.url + "/", empty, part="f")
    assert out.result is True
    [req] = server.requests
    boundary = boundary_of(req)
    assert req.body == (b"--" + boundary + b"\r\n"
                        b'Content-Disposition: form-data; name="f"; filename="'
                        + winrun.win_path(empty).encode() + b'"\r\n'
                        b"Content-Type: application/octet-stream\r\n\r\n"
                        b"\r\n--" + boundary + b"--\r\n")


def test_refused_header_block_stops_the_request(probe, archive):
    # A header name the platform will not take: the whole block is refused,
    # Content-Type with it, so the POST never goes out (nor would it without
    # its Authorization).
    with servers.RecordingServer() as server:
        out = probe.post(server.url + "/", archive, headers=[("Bad\nName", "v")])
        requests = list(server.requests)
    assert (out.result, out.code) == (False, 0)
    assert requests == []


def test_each_post_draws_a_new_boundary(probe, archive):
    with servers.RecordingServer() as server:
        probe.post(server.url + "/", archive)
        probe.post(server.url + "/", archive)
    first, second = (boundary_of(r) for r in server.requests)
    assert first != second


@pytest.mark.parametrize("answer, expected", [
    (servers.http_response(200, "grüße".encode()), (True, 200, "grüße")),
    (servers.http_response(200, b"no length", content_length=False), (True, 200, "no length")),
    (servers.http_response(200, b""), (True, 200, "")),
    (servers.http_response(200, b"short", content_length=100), (False, 200, "untouched")),
    # A claimed length only hints at the buffer size: absurd ones change nothing.
    (servers.http_response(200, b"short", content_length=2147483647), (False, 200, "untouched")),
    (servers.http_response(200, b"short", content_length="99999999999999999999"),
     (False, 200, "untouched")),
    (servers.http_response(200, b"short", content_length=-1), (False, 200, "untouched")),
    (servers.http_response(404, b"missing", reason="Not Found"), (False, 404, "untouched")),
    (servers.http_response(401, b"who", reason="Unauthorized"), (False, 401, "untouched")),
    (servers.http_response(500, b"oops", reason="Error"), (False, 500, "untouched")),
    (None, (False, 0, "untouched")),
], ids=["200", "200-no-length", "200-empty", "200-cut-short", "200-length-2g",
        "200-length-huge", "200-length-negative", "404", "401", "500", "no-answer"])
def test_post_results(probe, archive, answer, expected):
    with servers.RecordingServer(lambda req: answer) as server:
        out = probe.post(server.url + "/", archive, fields=[("action", "upfile")])
    assert (out.result, out.code, out.body) == expected
    assert out.stderr == b""
    assert len(server.requests) == 1


@pytest.mark.parametrize("url, fields, file", [
    ("ftp://127.0.0.1:{port}/x", [("action", "upfile")], "archive"),
    ("HTTP://127.0.0.1:{port}/x", [], "archive"),
    ("127.0.0.1:{port}/x", [], "archive"),
    ("http://127.0.0.1:{port}/" + "p" * 300, [], "archive"),
    ("http://127.0.0.1:{port}/x", [("", "v")], "archive"),
    ("http://127.0.0.1:{port}/x", [("a\"b", "v")], "archive"),
    ("http://127.0.0.1:{port}/x", [("a\tb", "v")], "archive"),
    ("http://127.0.0.1:{port}/x", [("naïve", "v")], "archive"),
    ("http://127.0.0.1:{port}/x", [("action", "upfile")], "missing"),
    ("http://127.0.0.1:{port}/x", [], "folder"),
    ("http://127.0.0.1:{port}/x", [("action", "upfile")], "body-4GiB"),
    ("http://127.0.0.1:{port}/x", [("action", "upfile")], "4GiB"),
], ids=["ftp", "scheme-case", "no-scheme", "path-too-long", "empty-name", "quote-name",
        "tab-name", "non-ascii-name", "missing-file", "folder-as-file", "body-past-32-bits",
        "4-GiB"])
def test_post_refused_before_any_connection(probe, archive, tmp_path, url, fields, file):
    path = {"archive": archive, "missing": tmp_path / "missing.zip", "folder": tmp_path}.get(file)
    if path is None:
        # Sparse: only the size matters, and no disk is spent on it. The body
        # is announced as a 32-bit count: a file whose body with the parts
        # around it comes to 4 GiB has a 32-bit size itself, yet cannot go.
        path = tmp_path / f"{file}.zip"
        size = 1 << 32
        if file == "body-4GiB":
            head, closing = expected_frame(b"-" * 43, fields, "upfile", winrun.win_path(path))
            size -= len(head) + len(closing)
        with open(path, "wb") as f:
            f.truncate(size)
    with servers.FirstBytesServer() as listener:
        out = probe.post(url.format(port=listener.port), path, fields=fields)
    assert (out.result, out.code, out.body) == (False, 0, "untouched")
    assert listener.connections == 0


def test_post_timeout_against_a_silent_server(probe, archive):
    with servers.RecordingServer(silent=True) as server:
        out = probe.post(server.url + "/", archive, timeout_ms=500)
    assert (out.result, out.code) == (False, 0)
    # The platform takes the timeouts: no warning.
    assert out.stderr == b""
    assert len(server.requests) == 1


def test_https_endpoint_speaks_tls(probe, archive):
    with servers.FirstBytesServer() as listener:
        out = probe.post(f"https://127.0.0.1:{listener.port}/up", archive)
    assert (out.result, out.code) == (False, 0)
    assert listener.connections >= 1
    # A TLS handshake record carrying a ClientHello, not an HTTP request line.
    hello = listener.first_bytes[0]
    assert hello[:1] == b"\x16" and hello[1:2] == b"\x03" and hello[5:6] == b"\x01", hello[:16]


# --- the report upload and its settings ---------------------------------

def test_report_upload_request(probe, archive):
    with servers.RecordingServer() as server:
        probe.point_at(server, {"UploadCredentials": "dXNlcjpzZWNyZXQ="})
        out = probe.upload(archive)
    assert out.result is True
    assert out.stderr == b""
    [req] = server.requests
    assert req.raw.split(b"\r\n", 1)[0] == b"POST /up_pass/browserupload.php HTTP/1.1"
    lines = header_lines(req)
    assert "User-Agent: DoviZidurive/1.0 (Windows)" in lines
    assert "Authorization: Basic dXNlcjpzZWNyZXQ=" in lines
    assert req.body == expected_body(boundary_of(req), [("action", "upfile")], "upfile",
                                     winrun.win_path(archive), FILE_BYTES)


@pytest.mark.parametrize("ini", [
    "[Settings]\nReportEndpointUrl={url}\n",
    "[Other]\nUploadCredentials=elsewhere\n[Settings]\nreportendpointurl={url}\n",
], ids=["no-credentials-key", "other-section"])
def test_report_upload_keeps_built_in_credentials(probe, archive, ini):
    with servers.RecordingServer() as server:
        probe.write_ini(ini.format(url=server.url + "/up"))
        assert probe.upload(archive).result is True
    [req] = server.requests
    assert req.header("Authorization") == "Basic " + built_in_credentials()


@pytest.mark.parametrize("status", [401, 500, 404])
def test_report_upload_fails_on_error_status(probe, archive, status):
    with servers.RecordingServer(lambda req: servers.http_response(status, b"no")) as server:
        probe.write_settings(server.url + "/up")
        assert probe.upload(archive).result is False
    assert len(server.requests) == 1


def test_report_upload_of_a_missing_archive_sends_nothing(probe, tmp_path):
    with servers.FirstBytesServer() as listener:
        probe.write_settings(f"http://127.0.0.1:{listener.port}/up")
        assert probe.upload(tmp_path / "gone.zip").result is False
    assert listener.connections == 0


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_report_upload_does_not_follow_redirects(probe, archive, status):
    """The credentials go to the endpoint only: a redirect ends the upload."""
    with servers.RecordingServer() as elsewhere:
        answer = servers.http_response(status, b"", reason="Moved",
                                       headers=[("Location", elsewhere.url + "/collect")])
        with servers.RecordingServer(lambda req: answer) as endpoint:
            probe.write_settings(endpoint.url + "/up", {"UploadCredentials": "dTpzZWNyZXQ="})
            assert probe.upload(archive).result is False
        assert len(endpoint.requests) == 1
    assert elsewhere.requests == []


def test_report_upload_to_an_https_endpoint_speaks_tls(probe, archive):
    with servers.FirstBytesServer() as listener:
        probe.write_settings(f"https://127.0.0.1:{listener.port}/up_pass/browserupload.php")
        assert probe.upload(archive).result is False
    assert listener.connections >= 1
    assert listener.first_bytes[0][:1] == b"\x16"


def test_report_upload_is_accepted_by_the_report_receiver(probe, tmp_path):
    """The integrators' receiver, a reader of its own, takes the upload whole."""
    zip_path = tmp_path / "Dumps" / "crash report ü.zip"
    zip_path.parent.mkdir()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Process.dmp", b"MDMP" + bytes(4000))
        z.writestr("debug.log", b"log line\r\n" * 50)
    zip_path.write_bytes(buffer.getvalue())

    store = tmp_path / "store"
    with ReceiverProcess(store) as receiver:
        probe.write_settings(receiver.endpoint, {"UploadCredentials": receiver.credentials})
        assert probe.upload(zip_path).result is True
    [record_path] = store.glob("*/report.json")
    record = json.loads(record_path.read_text(encoding="utf-8"))
    assert record["fields"] == {"action": "upfile"}
    assert record["file_name"] == winrun.win_path(zip_path)
    assert record["user_agent"] == "DoviZidurive/1.0 (Windows)"
    assert sorted(e["name"] for e in record["entries"]) == ["Process.dmp", "debug.log"]

