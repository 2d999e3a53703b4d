"""The integrators' report receiver: what it answers and what it stores."""
import http.client
import io
import json
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

RECEIVER = Path(__file__).resolve().parents[2] / "tools" / "report-receiver"
CREDENTIALS = "dGVzdDpzZWNyZXQ="
BOUNDARY = "---------------------------0000002A00004823"


@pytest.fixture
def receiver(tmp_path):
    store = tmp_path / "store"
    proc = subprocess.Popen(
        [sys.executable, str(RECEIVER), "--store", str(store), "--port", "0"],
        env={"REPORT_RECEIVER_CREDENTIALS": CREDENTIALS, "PATH": "/usr/bin:/bin"},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("listening on http://127.0.0.1:"), proc.stderr.read()
    port = int(line.split(":")[2].split("/")[0])
    yield port, store
    proc.kill()
    proc.communicate()


def archive(entries=(("Process.dmp", b"MDMP" + b"\0" * 60), ("debug.log", b"log\r\n"))) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def body(file_bytes: bytes, action="upfile", part="upfile",
         file_name="C:\\App\\Dumps\\browser-1.0_ID_G_0.zip") -> bytes:
    b = BOUNDARY.encode()
    return (b"--" + b + b"\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\n" +
            action.encode() + b"\r\n--" + b + b"\r\nContent-Disposition: form-data; name=\"" +
            part.encode() + b"\"; filename=\"" + file_name.encode("utf-8") +
            b"\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file_bytes +
            b"\r\n--" + b + b"--\r\n")


def post(port, payload: bytes, auth="Basic " + CREDENTIALS, path="/up_pass/browserupload.php"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY,
               "User-Agent": "DoviZidurive/1.0 (Windows)"}
    if auth is not None:
        headers["Authorization"] = auth
    conn.request("POST", path, body=payload, headers=headers)
    response = conn.getresponse()
    result = response.status, response.read().decode()
    conn.close()
    return result


def test_a_sound_upload_is_stored_with_its_fields(receiver):
    port, store = receiver
    data = archive()
    status, text = post(port, body(data))
    assert status == 200 and text.startswith("stored report-")
    folder = store / text.split()[1]
    record = json.loads((folder / "report.json").read_text())
    assert record["fields"] == {"action": "upfile"}
    assert record["file_name"] == "C:\\App\\Dumps\\browser-1.0_ID_G_0.zip"
    assert record["user_agent"] == "DoviZidurive/1.0 (Windows)"
    assert [e["name"] for e in record["entries"]] == ["Process.dmp", "debug.log"]
    assert (folder / "browser-1.0_ID_G_0.zip").read_bytes() == data


@pytest.mark.parametrize("auth", [None, "Basic wrong", "Basic " + CREDENTIALS + "x", "Bearer " + CREDENTIALS])
def test_wrong_credentials_get_401_and_store_nothing(receiver, auth):
    port, store = receiver
    status, _ = post(port, body(archive()), auth=auth)
    assert status == 401
    assert not any(p.is_dir() for p in store.iterdir())


@pytest.mark.parametrize("payload", [
    b"not multipart at all",
    body(archive(), action="other"),
    body(archive(), part="file"),
    body(b"PK\x03\x04 truncated"),
    body(archive())[:-10],
], ids=["no-delimiters", "wrong-action", "wrong-part", "bad-zip", "no-closing-delimiter"])
def test_malformed_uploads_get_400(receiver, payload):
    port, store = receiver
    status, text = post(port, payload)
    assert status == 400, text
    assert not any(p.is_dir() for p in store.iterdir())


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_damaged_entry_data_gets_400(receiver, method):
    port, _ = receiver
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        z.writestr("a.txt", b"hello hello hello hello")
    data = bytearray(buf.getvalue())
    data[30 + len("a.txt") + 2] ^= 0xFF  # a byte of the entry's data
    status, _ = post(port, body(bytes(data)))
    assert status == 400


def test_a_stored_name_cannot_leave_the_store(receiver):
    port, store = receiver
    status, text = post(port, body(archive(), file_name="..\\..\\..\\evil.zip"))
    assert status == 200
    folder = store / text.split()[1]
    assert [p.name for p in folder.iterdir() if p.suffix == ".zip"] == ["evil.zip"]
    assert not (store.parent / "evil.zip").exists()


def test_other_paths_get_404_and_gets_are_logged(receiver):
    port, store = receiver
    assert post(port, body(archive()), path="/elsewhere")[0] == 404
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/stats?event=close&id=7", headers={"User-Agent": "http"})
    assert conn.getresponse().status == 200
    conn.close()
    lines = [json.loads(l) for l in (store / "requests.log").read_text().splitlines()]
    assert lines == [{**lines[0], "method": "GET", "path": "/stats?event=close&id=7", "user_agent": "http"}]


def test_refuses_to_start_without_credentials(tmp_path):
    result = subprocess.run([sys.executable, str(RECEIVER), "--store", str(tmp_path), "--port", "0"],
                            env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert "REPORT_RECEIVER_CREDENTIALS" in result.stderr
