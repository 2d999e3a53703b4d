"""The integrators' report receiver: what it answers and what it stores."""
import base64
import http.client
import io
import json
import re
import subprocess
import sys
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor

import pytest

from receiver import store as receiver_store
from receiver_support import RECEIVER, ReceiverProcess, raw_request
from receiver_support import archive as make_archive
from receiver_support import multipart as body

CREDENTIALS = "dGVzdDpzZWNyZXQ="



@pytest.fixture
def receiver(tmp_path):
    with ReceiverProcess(tmp_path / "store", credentials=CREDENTIALS) as r:
        yield r


def archive(entries=(("Process.dmp", b"MDMP" + b"\0" * 60), ("debug.log", b"log\r\n"))) -> bytes:
    return make_archive(entries)


def test_a_sound_upload_is_stored_with_its_fields(receiver):
    store = receiver.store
    data = archive()
    status, text = receiver.post(body(data))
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
    store = receiver.store
    status, _ = receiver.post(body(archive()), auth=auth)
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
    store = receiver.store
    status, text = receiver.post(payload)
    assert status == 400, text
    assert not any(p.is_dir() for p in store.iterdir())


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_damaged_entry_data_gets_400(receiver, method):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        z.writestr("a.txt", b"hello hello hello hello")
    data = bytearray(buf.getvalue())
    data[30 + len("a.txt") + 2] ^= 0xFF  # a byte of the entry's data
    status, _ = receiver.post(body(bytes(data)))
    assert status == 400


def test_a_stored_name_cannot_leave_the_store(receiver):
    store = receiver.store
    status, text = receiver.post(body(archive(), file_name="..\\..\\..\\evil.zip"))
    assert status == 200
    folder = store / text.split()[1]
    assert [p.name for p in folder.iterdir() if p.suffix == ".zip"] == ["evil.zip"]
    assert not (store.parent / "evil.zip").exists()


@pytest.mark.parametrize("sent", ["report.json", "report.json.tmp", "notes"])
def test_a_sent_name_never_takes_the_place_of_the_record(receiver, sent):
    """Whatever name comes with the archive, it is stored as an archive of
    its own beside an intact record, and a restart still finds it."""
    status, text = receiver.post(body(archive(), file_name=sent))
    assert status == 200
    folder = text.split()[1]
    record = receiver.record(folder)
    assert record["archive"] == sent + ".zip" and record["file_name"] == sent
    assert (receiver.store / folder / record["archive"]).read_bytes() == archive()
    status, _, download = receiver.request("GET", f"/reports/{folder}/archive")
    assert status == 200 and download == archive()


def test_other_paths_get_404_and_gets_are_logged(receiver):
    store = receiver.store
    assert receiver.post(body(archive()), path="/elsewhere")[0] == 404
    conn = http.client.HTTPConnection("127.0.0.1", receiver.port, timeout=10)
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


ANSWER_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 127\.0\.0\.1 (?P<method>\S+) (?P<path>\S+) "
                         r"(?P<status>\d{3})(?: (?P<why>.*))?")


def test_every_answer_is_logged_on_one_line(receiver):
    wrong = "Basic " + base64.b64encode(b"test:guess").decode()
    endpoint = "/up_pass/browserupload.php"
    authorization = f"Authorization: Basic {CREDENTIALS}\r\n"
    requests = [
        # (what is sent, method, path as logged, status, why)
        (lambda: receiver.post(body(archive()))[0], "POST", endpoint, 200, "stored report-"),
        (lambda: receiver.post(body(archive()), auth=wrong)[0], "POST", endpoint, 401, "wrong credentials"),
        (lambda: receiver.post(b"not multipart")[0], "POST", endpoint, 400, "malformed upload"),
        (lambda: receiver.post(body(archive()), path="/other")[0], "POST", "/other", 404, "no such endpoint"),
        (lambda: raw_request(receiver.port, f"POST {endpoint} HTTP/1.1\r\nHost: x\r\n{authorization}\r\n"
                             .encode()), "POST", endpoint, 411, "a Content-Length is required"),
        (lambda: raw_request(receiver.port, f"POST {endpoint} HTTP/1.1\r\nContent-Length: 99999999999\r\n"
                             f"{authorization}\r\n".encode()), "POST", endpoint, 413, "too large"),
        (lambda: receiver.request("GET", "/stats?event=close", auth=None)[0], "GET", "/stats?event=close", 200,
         "ok"),
        (lambda: receiver.request("GET", "/", auth=wrong)[0], "GET", "/", 401, "wrong credentials"),
        (lambda: receiver.request("GET", "/")[0], "GET", "/", 200, "index page"),
        # What a client sent reaches the terminal with its control characters
        # spelled out: a C0 control in a target is refused by the HTTP layer,
        # a C1 byte (a terminal's one-byte CSI) is taken and shown escaped.
        (lambda: raw_request(receiver.port, b"GET /x\x1b[2J HTTP/1.1\r\n\r\n"), "GET", "/x\\x1b[2J", 400,
         "malformed request"),
        (lambda: raw_request(receiver.port, b"GET /?\x9b1m HTTP/1.1\r\n\r\n"), "GET", "/?\\x9b1m", 401,
         "wrong credentials"),
        (lambda: raw_request(receiver.port, b"GET /s?\x9b1m HTTP/1.1\r\n\r\n"), "GET", "/s?\\x9b1m", 200, "ok"),
    ]
    for send, method, path, status, why in requests:
        before = len(receiver.lines)
        assert send() == status
        # Other lines (the stored report's processing) may come in between.
        deadline = time.monotonic() + 10
        answers: list[str] = []
        while not answers and time.monotonic() < deadline:
            time.sleep(0.02)
            answers = [line for line in receiver.lines[before:] if ANSWER_LINE.fullmatch(line)]
        time.sleep(0.1)  # and no second answer line follows
        answers = [line for line in receiver.lines[before:] if ANSWER_LINE.fullmatch(line)]
        assert len(answers) == 1, receiver.lines[before:]
        logged = ANSWER_LINE.fullmatch(answers[0])
        assert (logged["method"], logged["path"], int(logged["status"])) == (method, path, status)
        assert logged["why"].startswith(why)
    assert not any(CREDENTIALS in line or wrong.split()[1] in line for line in receiver.lines)


def test_every_option_has_help_text():
    from receiver.server import argument_parser
    parser = argument_parser("receiver")
    options = [a for a in parser._actions if a.option_strings]
    assert len(options) >= 10
    assert all(a.help and len(a.help) > 10 for a in options), [a.option_strings for a in options if not a.help]
    out = subprocess.run([sys.executable, str(RECEIVER), "--help"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    assert all(a.option_strings[-1] in out.stdout for a in options)


def test_an_upload_without_a_minidump_is_listed_apart(receiver):
    folder = receiver.upload(make_archive([("zarnwifi.log", b"wifi <log>\r\n")]),
                             "C:\\App\\browser_freewifi_1.0_ID_" + "0" * 32 + "_6.zip")
    record = receiver.processed(folder)
    assert "crash" not in record and record["report"]["process_type"] == "freewifi"
    index = receiver.page("/")
    assert "0 crash reports in 0 signatures; 1 other upload." in index
    assert f'href="/reports/{folder}"' in index
    page = receiver.page(f"/reports/{folder}")
    assert "zarnwifi.log" in page and "Exception" not in page


def test_an_upload_that_cannot_be_stored_is_not_answered_200(receiver):
    # The store is gone and a file holds its name: no folder can be made.
    receiver.store.rename(receiver.store.with_name("moved"))
    receiver.store.write_text("not a folder")
    status, text = receiver.post(body(archive()))
    assert status == 500 and text.startswith("the report could not be stored")
    receiver.wait_for_line("POST /up_pass/browserupload.php 500 the report could not be stored", timeout=10)
    assert receiver.proc.poll() is None


# --- a report sent twice ---------------------------------------------------------

REPORT_FILE = "C:\\App\\Dumps\\browser_renderer_1.2_machine_" + "ab" * 16 + "_0.zip"


def stored_report_folders(store) -> list[str]:
    """The report folders (beside them, while a report is worked out, the
    work folder of its processing)."""
    return sorted(p.name for p in store.iterdir() if p.is_dir() and receiver_store.FOLDER_NAME.fullmatch(p.name))


def test_a_second_copy_of_a_report_is_answered_200_and_dropped(receiver):
    first = receiver.upload(archive(), REPORT_FILE)
    # Sent again, as after a lost answer: the same name, maybe other bytes.
    again = archive((("Process.dmp", b"MDMP" + b"\1" * 60),))
    status, text = receiver.post(body(again, file_name=REPORT_FILE))
    assert (status, text) == (200, f"already stored as {first}\n")
    receiver.wait_for_line(f"POST /up_pass/browserupload.php 200 already stored as {first}", timeout=10)
    assert stored_report_folders(receiver.store) == [first]
    record = receiver.record(first)
    assert (receiver.store / first / record["archive"]).read_bytes() == archive()
    # The name is the report's, whatever folder the sender kept it in.
    status, _ = receiver.post(body(archive(), file_name="D:\\Other\\" + REPORT_FILE.split("\\")[-1]))
    assert status == 200 and stored_report_folders(receiver.store) == [first]


def test_other_names_are_each_stored(receiver):
    other_report = REPORT_FILE.replace("ab" * 16, "cd" * 16)
    not_a_report = "C:\\App\\Dumps\\browser-1.0_ID_G_0.zip"  # no GUID: nothing to compare
    folders = [receiver.upload(archive(), name)
               for name in (REPORT_FILE, other_report, not_a_report, not_a_report)]
    assert len(set(folders)) == 4
    assert stored_report_folders(receiver.store) == sorted(folders)


def test_a_copy_sent_after_a_restart_is_dropped_too(tmp_path):
    store = tmp_path / "store"
    with ReceiverProcess(store, credentials=CREDENTIALS) as first_run:
        first = first_run.upload(archive(), REPORT_FILE)
    with ReceiverProcess(store, credentials=CREDENTIALS) as second_run:
        status, text = second_run.post(body(archive(), file_name=REPORT_FILE))
    assert (status, text) == (200, f"already stored as {first}\n")
    assert stored_report_folders(store) == [first]


def test_copies_sent_at_once_leave_one(receiver):
    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda _: receiver.post(body(archive(), file_name=REPORT_FILE)),
                                range(8)))
    assert all(status == 200 for status, _ in answers), answers
    [folder] = stored_report_folders(receiver.store)
    assert sorted(text for _, text in answers) == sorted(
        [f"stored {folder}\n"] + [f"already stored as {folder}\n"] * 7)
