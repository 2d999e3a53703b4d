"""Who may do what. The upload credentials ship inside every reporter.exe, so
anyone can take them out: they upload reports and nothing else. The
operator credentials read the pages and archives and file (and replace)
symbols. Every path is tried with no credentials, the upload ones and the
operator's."""
from __future__ import annotations

import base64
import re
import subprocess
import sys
import uuid

import pytest

from receiver_support import CREDENTIALS, OPERATOR, RECEIVER, ReceiverProcess, archive, multipart, windows_minidump
from symbol_support import BUILDS, add_symbols, filed, form_body, processed_upload, program_module, \
    shared_symbol_crashes

ENDPOINT = "/up_pass/browserupload.php"
BOUNDARY = "---------------------------0000002A00004823"


def report_upload() -> bytes:
    dump = windows_minidump([("C:\\Zarn\\zarnbrowser.exe", 0x400000, 0x10000)], 0x401010)
    name = f"C:\\Zarn\\Dumps\\browser_browser_1.0_machine_{uuid.uuid4().hex}_0.zip"
    return multipart(archive([("Process.dmp", dump), ("debug.log", b"log\r\n")]), file_name=name)


def symbols_body(*files: tuple[str, bytes]) -> bytes:
    return form_body(BOUNDARY.encode(), list(files))


@pytest.fixture(scope="module")
def receiver(tmp_path_factory):
    base = tmp_path_factory.mktemp("roles")
    (base / "symbols").mkdir()
    with ReceiverProcess(base / "store", "--symbols", str(base / "symbols"), "--lldb", "/nonexistent/lldb") as r:
        status, text = r.post(report_upload())
        assert status == 200, text
        folder = text.split()[1]
        r.processed(folder)
        signature = re.search(r'href="/signatures/([0-9a-f]{16})"', r.page("/")).group(1)
        yield r, {"folder": folder, "signature": signature}


WRONG = "Basic " + base64.b64encode(b"integrator:guess").decode()

# (method, path, body, answer without credentials, with the upload ones, with the operator's)
ROLES = [
    ("GET", "/", None, 401, 403, 200),
    ("GET", "/signatures/{signature}", None, 401, 403, 200),
    ("GET", "/signatures/0123456789abcdef", None, 401, 403, 404),
    ("GET", "/reports/{folder}", None, 401, 403, 200),
    ("GET", "/reports/{folder}/archive", None, 401, 403, 200),
    ("GET", "/reports/report-20000101-000000-0001", None, 401, 403, 404),
    # Taken as the operator's: a file that is no symbol file is skipped (400).
    ("POST", "/symbols", "symbols", 401, 403, 400),
    ("POST", ENDPOINT, "report", 401, 200, 200),
    ("GET", "/stats?event=start", None, 200, 200, 200),
    ("GET", "/favicon.ico", None, 404, 404, 404),
    ("POST", "/elsewhere", "report", 404, 404, 404),
]


@pytest.mark.parametrize("method, path, body, anonymous, uploader, operator", ROLES,
                         ids=[f"{r[0]} {r[1]}" for r in ROLES])
def test_the_role_table(receiver, method, path, body, anonymous, uploader, operator):
    r, made = receiver
    target = path.format(**made)
    for auth, expected in ((None, anonymous), (WRONG, anonymous), ("upload", uploader), ("operator", operator)):
        data = {"report": report_upload, "symbols": lambda: symbols_body(("notes.txt", b"not a PE file")),
                None: lambda: None}[body]()
        headers = {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY} if body else None
        status, answer_headers, content = r.request(method, target, data, auth=auth, headers=headers)
        assert status == expected, (auth, status, content[:200])
        if status in (401, 403):
            # A refusal gives away nothing of the reports.
            assert not content.startswith(b"PK") and b"<html" not in content and b"zarnbrowser" not in content
        if status == 401 and method == "GET":
            assert answer_headers["www-authenticate"].startswith("Basic ")


@pytest.mark.parametrize("scheme", ["Basic", "basic", "BASIC", "bAsIc"])
def test_the_scheme_is_taken_in_any_case(receiver, scheme):
    r, _ = receiver
    assert r.request("GET", "/", auth=f"{scheme} {OPERATOR}")[0] == 200
    assert r.post(report_upload(), auth=f"{scheme} {CREDENTIALS}")[0] == 200
    assert r.request("GET", "/", auth=f"{scheme} {CREDENTIALS}")[0] == 403


@pytest.mark.parametrize("environment, says", [
    ({"REPORT_RECEIVER_CREDENTIALS": CREDENTIALS}, "REPORT_RECEIVER_OPERATOR_CREDENTIALS"),
    ({"REPORT_RECEIVER_OPERATOR_CREDENTIALS": OPERATOR}, "REPORT_RECEIVER_CREDENTIALS"),
    ({"REPORT_RECEIVER_CREDENTIALS": CREDENTIALS, "REPORT_RECEIVER_OPERATOR_CREDENTIALS": CREDENTIALS},
     "must differ"),
], ids=["no-operator", "no-upload", "the-same-twice"])
def test_the_receiver_starts_only_with_two_different_credentials(tmp_path, environment, says):
    result = subprocess.run([sys.executable, str(RECEIVER), "--store", str(tmp_path), "--port", "0"],
                            env={"PATH": "/usr/bin:/bin", **environment}, capture_output=True, text=True, timeout=30)
    assert result.returncode == 2 and says in result.stderr, result
    assert CREDENTIALS not in result.stderr and OPERATOR not in result.stderr


def test_the_operator_credentials_come_from_their_file(tmp_path):
    credentials = tmp_path / "operator"
    credentials.write_text(base64.b64encode(b"ops:from-a-file").decode() + "\n")
    with ReceiverProcess(tmp_path / "store", "--operator-credentials-file", str(credentials),
                         operator="unused") as r:
        assert r.request("GET", "/", auth="Basic " + base64.b64encode(b"ops:from-a-file").decode())[0] == 200
        assert r.request("GET", "/", auth="Basic unused")[0] == 401


# --- symbols: who files, who replaces ---------------------------------------------

@pytest.fixture(scope="module")
def crashes(tmp_path_factory):
    return shared_symbol_crashes(tmp_path_factory)


def changed_copy(data: bytes) -> bytes:
    """A file with the build's own time stamp and image size, so the same
    key, and other content: what an attacker would file first."""
    return data[:-1] + bytes([data[-1] ^ 1])


def store_with_a_wrong_file(tmp_path, real: bytes):
    """A symbol store where a different file was filed under the real
    build's key first."""
    wrong = tmp_path / "wrong" / "pdb_browser.exe"
    wrong.parent.mkdir()
    wrong.write_bytes(changed_copy(real))
    return filed(tmp_path / "symbols", wrong)


def test_the_upload_credentials_cannot_file_symbols(crashes, tmp_path):
    build = BUILDS["i686-O2"]
    real = build.program.read_bytes()
    store = tmp_path / "symbols"
    store.mkdir()
    with ReceiverProcess(tmp_path / "received", "--symbols", str(store)) as r:
        status, text = r.post(symbols_body(("pdb_browser.exe", changed_copy(real))), auth="upload",
                              path="/symbols")
        assert status == 403, text
        assert [p for p in store.rglob("*") if p.is_file()] == []
        # The real build then files as if the attempt never was.
        status, text = r.post(symbols_body(("pdb_browser.exe", real)), auth="operator", path="/symbols")
        assert status == 200 and text.startswith("filed pdb_browser.exe as pdb_browser.exe/"), text
        folder, record = processed_upload(r, crashes, "i686-O2")
    placed = program_module(record["crash"], "pdb_browser.exe")["symbols"]
    assert open(placed, "rb").read() == real


def test_an_operator_replaces_a_wrong_file_and_the_pages_say_so(crashes, tmp_path):
    build = BUILDS["i686-O2"]
    real = build.program.read_bytes()
    store = store_with_a_wrong_file(tmp_path, real)
    received = tmp_path / "received"
    with ReceiverProcess(received, "--symbols", str(store)) as r:
        before, record = processed_upload(r, crashes, "i686-O2")
        placed = program_module(record["crash"], "pdb_browser.exe")["symbols"]
        assert "Replaced symbols" not in r.page(f"/reports/{before}")
        # Without asking to replace, the different file is refused and the first kept.
        status, text = r.post(symbols_body(("pdb_browser.exe", real)), path="/symbols")
        assert status == 409 and open(placed, "rb").read() == changed_copy(real)
        status, text = r.post(symbols_body(("pdb_browser.exe", real)), path="/symbols?replace=1")
        where = placed[len(str(store.resolve())) + 1:]
        assert (status, text) == (200, f"replaced pdb_browser.exe as {where}\n")
        assert open(placed, "rb").read() == real
        page = r.page(f"/reports/{before}")
        assert "Replaced symbols" in page and "after this report was worked out" in page
        # A form field asks the same as the query.
        status, text = r.post(form_body(BOUNDARY.encode(), [("pdb_browser.exe", changed_copy(real))],
                                        [("replace", "1")]), path="/symbols")
        assert (status, text) == (200, f"replaced pdb_browser.exe as {where}\n")
        assert open(placed, "rb").read() == changed_copy(real)
        status, text = r.post(symbols_body(("pdb_browser.exe", real)), path="/symbols?replace=yes")
        assert status == 200 and open(placed, "rb").read() == real
        # The upload credentials replace nothing.
        status, _ = r.post(symbols_body(("pdb_browser.exe", changed_copy(real))), auth="upload",
                           path="/symbols?replace=1")
        assert status == 403 and open(placed, "rb").read() == real
    with ReceiverProcess(received, "--symbols", str(store), "--reprocess") as r:
        r.processed(before)
        page = r.page(f"/reports/{before}")
        assert "before this report was worked out: its stack was read with the new file" in page


def test_add_symbols_replaces_only_when_asked(tmp_path):
    build = BUILDS["i686-O2"]
    real = build.program.read_bytes()
    store = store_with_a_wrong_file(tmp_path, real)
    [placed] = [p for p in store.rglob("pdb_browser.exe") if p.is_file()]
    where = placed.relative_to(store).as_posix()
    refused = add_symbols(store, build.program)
    assert refused.returncode == 1 and f"refused pdb_browser.exe: {where} in the store is a different file" \
        in refused.stdout
    assert placed.read_bytes() == changed_copy(real)
    replaced = add_symbols("--replace", store, build.program)
    assert replaced.returncode == 0, replaced
    assert f"replaced pdb_browser.exe as {where}" in replaced.stdout
    assert placed.read_bytes() == real
    assert placed.with_name("pdb_browser.exe.replaced").is_file()
    # The same file again is simply there.
    again = add_symbols("--replace", store, build.program)
    assert again.returncode == 0 and "(the same file)" in again.stdout
