"""The report receiver run as integrators run it, for the tests: its process
and output, uploads and page requests to it, and real crash reports of the
demo browser sent to it by reporter.exe."""
from __future__ import annotations

import base64
import fcntl
import http.client
import io
import json
import os
import queue
import resource
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid
import zipfile
from pathlib import Path

import crash_client
import locks
import minidumps
import winrun
from apps import Placed
from receiver.symbol_files import pe_identity
from uploads import expected_body

RECEIVER = winrun.REPO / "tools" / "report-receiver"
# The upload credentials, which reporter.exe carries, and the operator's.
CREDENTIALS = base64.b64encode(b"integrator:s3cret").decode()
OPERATOR = base64.b64encode(b"operator:an0ther-s3cret").decode()
BOUNDARY = "---------------------------0000002A00004823"
DEMO_BROWSER = winrun.BIN / "demo_browser.exe"
OTHER_BUILD = winrun.BIN / "other-build" / "demo_browser.exe"
DEMO_SOURCE = winrun.REPO / "tests" / "support" / "demo_browser_tool.cpp"
AMD64 = 0x8664  # the COFF machine of x86-64 programs


def source_line(marker: str) -> int:
    """The line of the demo browser's source that carries `marker`."""
    for number, line in enumerate(DEMO_SOURCE.read_text().splitlines(), 1):
        if marker in line:
            return number
    raise AssertionError(f"no {marker!r} in {DEMO_SOURCE}")


class ReceiverProcess:
    """tools/report-receiver on a free port of 127.0.0.1; its standard
    output is collected line by line."""

    def __init__(self, store: Path, *args: str, credentials: str = CREDENTIALS, operator: str = OPERATOR,
                 descriptors: int | None = None, path: str | None = None):
        self.store = store
        self.credentials = credentials
        self.operator = operator
        env = {"PATH": path or os.environ.get("PATH", "/usr/bin:/bin"), "REPORT_RECEIVER_CREDENTIALS": credentials,
               "REPORT_RECEIVER_OPERATOR_CREDENTIALS": operator}

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

        self.proc = subprocess.Popen([sys.executable, str(RECEIVER), "--store", str(store), "--port", "0", *args],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     preexec_fn=limit_descriptors if descriptors else None)
        first = self.proc.stdout.readline()
        if not first.startswith("listening on http://127.0.0.1:"):
            self.proc.kill()
            raise AssertionError(f"the receiver did not start: {first!r} {self.proc.stderr.read()}")
        self.endpoint = first.split()[-1]
        self.port = int(self.endpoint.split(":")[2].split("/")[0])
        self.lines: list[str] = []
        self._new: queue.Queue[str] = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            self._new.put(line)

    def wait_for_line(self, text: str, timeout: float = 60) -> str:
        deadline = time.monotonic() + timeout
        while True:
            found = next((line for line in self.lines if text in line), None)
            if found:
                return found
            try:
                self._new.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line with {text!r} in {self.lines}") from None

    def stored_folders(self) -> list[str]:
        """The folders of the reports stored so far, in order."""
        return [line.split()[-1] for line in list(self.lines) if " 200 stored report-" in line]

    def record(self, folder: str) -> dict:
        return json.loads((self.store / folder / "report.json").read_text(encoding="utf-8"))

    def processed(self, folder: str, timeout: float = 90) -> dict:
        """The record once the report's processing ended."""
        self.wait_for_line(f"{folder} processed", timeout)
        return self.record(folder)

    def request(self, method: str, path: str, body: bytes | None = None, auth: str | None = "default",
                headers: dict | None = None) -> tuple[int, dict, bytes]:
        """auth "default": the credentials of the role that may do it, the
        upload ones for a POST of a report, the operator's for the rest;
        "upload" or "operator" for that role's."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        all_headers = dict(headers or {})
        if auth == "default":
            auth = "upload" if method == "POST" and not path.startswith("/symbols") else "operator"
        if auth in ("upload", "operator"):
            auth = "Basic " + (self.credentials if auth == "upload" else self.operator)
        if auth is not None:
            all_headers["Authorization"] = auth
        conn.request(method, path, body=body, headers=all_headers)
        response = conn.getresponse()
        result = response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        conn.close()
        return result

    def post(self, payload: bytes, auth: str | None = "default", path: str = "/up_pass/browserupload.php",
             headers: dict | None = None) -> tuple[int, str]:
        all_headers = {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY,
                       "User-Agent": "DoviZidurive/1.0 (Windows)", **(headers or {})}
        status, _, data = self.request("POST", path, payload, auth, all_headers)
        return status, data.decode()

    def upload(self, archive_bytes: bytes, file_name: str) -> str:
        """Posts an archive as reporter.exe does; the stored folder's name."""
        status, text = self.post(multipart(archive_bytes, file_name=file_name))
        assert status == 200 and text.startswith("stored "), (status, text)
        return text.split()[1]

    def page(self, path: str) -> str:
        status, _, data = self.request("GET", path)
        assert status == 200, (path, status, data[:300])
        return data.decode("utf-8")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self._reader.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


PROGRAM = ("C:\\Zarn\\zarnbrowser.exe", 0x400000, 0x10000)


def crash_archive(modules=(PROGRAM,), marker: bytes = b"", log: bytes = b"log\r\n") -> bytes:
    """A small crash report's archive: a minidump built here and a log."""
    return archive([("Process.dmp", windows_minidump(list(modules), 0x401010, marker)), ("debug.log", log)])


def report_file(version: str = "1.0") -> str:
    """A fresh report name as reporter.exe sends it."""
    return f"C:\\Zarn\\Dumps\\browser_browser_{version}_machine_{uuid.uuid4().hex}_0.zip"


def wait_until(condition, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"not within {timeout} s: {what}")


def open_sockets(pid: int) -> int:
    count = 0
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            count += os.readlink(fd).startswith("socket:")
        except OSError:
            pass
    return count


def answer_while_sending(port: int, head: bytes, drip: bool, within: float) -> tuple[bytes, float]:
    """Sends a request's head, then (with drip) a byte of its body every
    half second, reading what comes back until the receiver closes the
    connection or `within` seconds pass: the answer and the time it took."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head)
        started = time.monotonic()
        s.settimeout(0.5)
        answer = b""
        while time.monotonic() - started < within:
            try:
                if drip:
                    s.sendall(b"x")
                chunk = s.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            answer += chunk
        return answer, time.monotonic() - started


def raw_request(port: int, data: bytes) -> int:
    """The status of the answer to bytes sent as they are."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return int(answer.split()[1])


def multipart(file_bytes: bytes, action="upfile", part="upfile",
              file_name="C:\\App\\Dumps\\browser-1.0_ID_G_0.zip") -> bytes:
    """An upload body as reporter.exe sends it."""
    return expected_body(BOUNDARY.encode(), [("action", action)], part, file_name, file_bytes)


def windows_minidump(modules: list[tuple[str, int, int]], exception_address: int, extra: bytes = b"",
                     platform_id: int = 2, codeview: bytes = b"") -> bytes:
    """A minidump of a 32-bit Windows process, built here byte by byte: its
    system information (claiming `platform_id`, 2 for Windows NT), one
    thread, the exception, the modules given as (name, base, size), the
    first one with `codeview` as its CodeView record, and `extra` bytes at
    its end (a marker a test looks for). Module records with the same name
    share one string, as a dump of many modules can."""
    system_info = struct.pack("<HHHBBIIII", 0, 6, 0x3A09, 1, 1, 6, 1, 7601, platform_id) + bytes(56 - 24)
    streams = [(minidumps.SYSTEM_INFO, system_info), (minidumps.THREAD_LIST, minidumps.thread_list([0x24])),
               (minidumps.EXCEPTION, minidumps.exception_stream(0x24, 0xC0000005, exception_address, [0, 0x10]))]
    return minidumps.minidump(streams, modules, module_time_stamp=0x5F000000, codeview=codeview, extra=extra)


def fake_lldb(folder: Path, marker: str, script: str) -> Path:
    """An "lldb" for a receiver's --lldb: a shell script that runs `script`
    with $DUMP set to the dump it was asked to read. `marker` names its
    process (through exec -a), so a test can find it."""
    folder.mkdir(parents=True, exist_ok=True)
    program = folder / "lldb"
    program.write_text("#!/bin/bash\n"
                       'for arg; do [ "$previous" = --source ] && COMMANDS=$arg; previous=$arg; done\n'
                       "DUMP=$(sed -n 's/^target create --core \"\\(.*\\)\"$/\\1/p' \"$COMMANDS\")\n"
                       f"MARKER={marker}\n{script}\n")
    program.chmod(0o755)
    return program


def processes_with(marker: str) -> list[int]:
    """The processes whose command line holds `marker`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if marker.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def archive(entries) -> bytes:
    """The same bytes for the same entries: each entry's time is fixed, not
    the moment of the call, which tests compare against what was stored."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def symbols_folder(root: Path, *files: tuple[str, Path]) -> Path:
    """A symbols folder laid out as an integrator keeps one: a subfolder per
    build holding that build's files."""
    for build, source in files:
        (root / build).mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, root / build / source.name)
    return root


# Real crash reports: the demo browser fails, reporter.exe dumps it and sends
# the report to a receiver that has the demo browser's symbols.

CRASHES = [
    # (crash kind, --version, --process-type, --browser-info)
    ("tab-title", "1.0.0", "browser", "ZarnBrowser 1.0.0; first run"),
    ("tab-title", "1.0.1", "renderer", "ZarnBrowser 1.0.1 <script>document.body.setAttribute("
                                       "'data-owned','1')</script> <b>not bold</b>"),
    ("tab-title", "1.0.1", "browser", "ZarnBrowser 1.0.1"),
    ("bookmarks", "1.0.1", "browser", "ZarnBrowser 1.0.1; bookmarks"),
]
LOG_LINES = 250
# The crashing thread's functions in the demo browser's "tab-title" crash.
TAB_TITLE_STACK = ["demo::MeasureTabTitle(demo::Tab const&)", "demo::RenderTab(demo::Tab const&, int)",
                   "demo::RenderTab(demo::Tab const&, int)", "demo::RenderTab(demo::Tab const&, int)",
                   "demo::OpenWindow(int)", "demo::BrowserThread(void*)"]


def report_crash_of(program: Path, args: list[str], app: Path, version: str, process_type: str,
                    info: str | None = None, log: Path | None = None, env: dict | None = None) -> None:
    """Starts a crash program, and once it has faulted, has reporter.exe of
    `app` dump it and send its report, as a browser would."""
    target = winrun.Background(program, args, env=env)
    try:
        crash = winrun.fault_fields(target.readline(timeout=60))
        exptr = crash["exptr"]
        # The 32-bit program reads its --exptr as a signed number.
        if exptr >= 1 << 31 and pe_identity(app / "reporter.exe").machine != AMD64:
            exptr -= 1 << 32
        extra = ([f"--browser-info={info}"] if info is not None else []) + \
            ([f"--log-file={winrun.win_path(log)}"] if log is not None else [])
        result = winrun.run(app / "reporter.exe", [
            "--type=dump-process", f"--pid={crash['pid']}", f"--tid={crash['tid']}", f"--exptr={exptr}",
            f"--version={version}", f"--process-type={process_type}", *extra], timeout=120, env=env)
        assert result.code == 0, result
    finally:
        target.stop()


def report_client_crash(program: Path, args: list[str], app: Path, version: str, process_type: str,
                        env: dict | None = None) -> None:
    """A program that installs the crash client fails beside copies of the
    reporter.exe and reporter.ini of `app`, in a folder of its own; its
    client starts the reporter, waits for the dump and ends it."""
    here = app.parent / f"{app.name}-{program.parent.name}-{os.getpid()}-{time.monotonic_ns()}"
    here.mkdir()
    for name in ("reporter.exe", "reporter.ini"):
        shutil.copy2(app / name, here / name)
    shutil.copy2(program, here / program.name)
    result = winrun.run(here / program.name,
                        [*args, f"--version={version}", f"--process-type={process_type}"],
                        timeout=150, env=env)
    run = crash_client.read_run(result)
    assert run.outcome == "set-the-event", result


def report_real_crash(app: Path, kind: str, version: str, process_type: str, info: str, log: Path) -> None:
    """The demo browser fails beside reporter.exe in `app`; its crash client
    starts the reporter, waits for the dump and ends it with the code."""
    browser = app / DEMO_BROWSER.name
    if not browser.exists():
        shutil.copy2(DEMO_BROWSER, browser)
    result = winrun.run(browser, ["crash", kind, "120", f"--version={version}", f"--process-type={process_type}",
                                  f"--browser-info={info}", f"--log-file={winrun.win_path(log)}"], timeout=150)
    run = crash_client.read_run(result)
    assert run.outcome == "set-the-event", result
    assert run.code == crash_client.exit_code(run.ids["code"]), result


def make_crash_store(base: Path) -> dict:
    """Sends CRASHES through reporter.exe to a receiver with symbols; returns
    where the processed store lies and which folder holds which crash."""
    app = Placed(base / "app")
    log = base / "browser.log"
    log.write_bytes(b"".join(f"line {i:03d} <i>of the browser log</i>\r\n".encode() for i in range(1, LOG_LINES + 1)))
    symbols = symbols_folder(base / "symbols", ("1.0.x", DEMO_BROWSER))
    store = base / "store"
    made = []
    with ReceiverProcess(store, "--symbols", str(symbols)) as receiver:
        app.write_settings(receiver.endpoint, {"UploadCredentials": CREDENTIALS})
        # A crash report removes the browser's "Running" record, which the
        # record tests hold exclusively while they check it.
        with locks.running_record(shared=True):
            for count, (kind, version, process_type, info) in enumerate(CRASHES, 1):
                report_real_crash(app.folder, kind, version, process_type, info, log)
                deadline = time.monotonic() + 30
                while len(receiver.stored_folders()) < count and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert len(receiver.stored_folders()) == count, receiver.lines
                made.append({"folder": receiver.stored_folders()[-1], "kind": kind, "version": version,
                             "process_type": process_type, "info": info})
        for m in made:
            receiver.processed(m["folder"])
    return {"store": str(store), "reports": made}


def shared_once(tmp_path_factory, name: str, make) -> dict:
    """make(folder) once for the whole test run, whichever worker asks
    first; the others wait for it and read its result (JSON)."""
    if os.environ.get("PYTEST_XDIST_WORKER"):
        root = tmp_path_factory.getbasetemp().parent
    else:
        root = tmp_path_factory.getbasetemp()
    base = root / name
    result = root / f"{name}.json"
    with open(root / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not result.exists():
            shutil.rmtree(base, ignore_errors=True)
            result.write_text(json.dumps(make(base)))
    return json.loads(result.read_text())


def shared_crash_store(tmp_path_factory) -> dict:
    """make_crash_store once for the whole test run."""
    return shared_once(tmp_path_factory, "receiver-crashes", make_crash_store)


def copy_store(crashes: dict, target: Path) -> Path:
    shutil.copytree(crashes["store"], target)
    return target


def stored_record(crashes: dict, index: int) -> dict:
    """The record the receiver keeps of one real crash report."""
    folder = Path(crashes["store"]) / crashes["reports"][index]["folder"]
    return json.loads((folder / "report.json").read_text(encoding="utf-8"))


def stored_archive(crashes: dict, index: int) -> tuple[bytes, str]:
    """The archive of one real crash report as it arrived, and its sent name."""
    record = stored_record(crashes, index)
    folder = Path(crashes["store"]) / crashes["reports"][index]["folder"]
    return (folder / record["archive"]).read_bytes(), record["file_name"]



def write_report(store: Path, n: int, when, signature: str | None, version: str, process_type: str = "browser",
                 state: str = "done") -> str:
    """A crash report as the store keeps it once processed, received at
    `when`; with no signature, an upload without a minidump."""
    folder = f"report-{when:%Y%m%d-%H%M%S}-{n:04d}"
    (store / folder).mkdir(parents=True)
    (store / folder / "a.zip").write_bytes(b"PK\5\6" + bytes(18))
    record = {"time": when.isoformat(), "file_name": "a.zip", "archive": "a.zip", "size": 22, "entries": [],
              "report": {"process_type": process_type, "version": version},
              "processing": {"state": state, "notes": []}}
    if signature is not None:
        record["entries"] = [{"name": "Process.dmp", "size": 1, "compressed_size": 1, "crc": "00000000"}]
        record["crash"] = {"signature": signature, "exception": None, "frames": [], "modules": [], "notes": [],
                           "symbolicated": False, "stack_source": None, "thread": None}
    (store / folder / "report.json").write_text(json.dumps(record))
    return folder
