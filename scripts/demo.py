"""The crash report demo, driven by scripts/demo; see that script."""
from __future__ import annotations

import base64
import importlib.util
import io
import json
import os
import secrets
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import winrun  # noqa: E402
from apps import Placed  # noqa: E402


def load_minidump_reader():
    spec = importlib.util.spec_from_file_location("minidump_summary", REPO / "tools" / "minidump_summary.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up while it loads
    spec.loader.exec_module(module)
    return module


class DemoFailed(Exception):
    pass


def check(condition: bool, what: str) -> None:
    if not condition:
        raise DemoFailed(what)


def start_receiver(store: Path, credentials: str) -> tuple[subprocess.Popen, str]:
    env = dict(os.environ, REPORT_RECEIVER_CREDENTIALS=credentials)
    proc = subprocess.Popen([sys.executable, str(REPO / "tools" / "report-receiver"), "--store",
                             str(store), "--port", "0"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    line = proc.stdout.readline().strip()
    check(line.startswith("listening on "), f"the report receiver did not start: {line!r}")
    return proc, line.split()[-1]


def parse_fault_line(line: str) -> dict[str, int]:
    try:
        fields = dict(part.split("=", 1) for part in line.split())
        return {k: int(v) for k, v in fields.items()}
    except ValueError:
        raise DemoFailed(f"the demo browser did not report its crash: {line!r}") from None


def wait_for(predicate, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise DemoFailed(what)


def run_demo(base: Path) -> list[str]:
    out: list[str] = []
    reader = load_minidump_reader()
    store = base / "received"
    app = base / "app"
    browser = base / "browser"
    app.mkdir(parents=True)
    browser.mkdir()
    credentials = base64.b64encode(b"demo:" + secrets.token_hex(12).encode()).decode()
    receiver, endpoint = start_receiver(store, credentials)
    processes: list = []
    try:
        Placed(app, endpoint=endpoint, settings={"UploadCredentials": credentials})
        log = browser / "browser.log"
        log.write_bytes(b"".join(f"[{i:04d}] demo browser: tab {i % 7} loaded\r\n".encode()
                                 for i in range(200)))
        event = "ZarnDemoReportReady-" + secrets.token_hex(6)

        waiter = winrun.Background(winrun.BIN / "crash_target.exe", ["wait-event", event])
        processes.append(waiter)
        check(waiter.readline() == "ready", "the event waiter did not start")
        target = winrun.Background(winrun.BIN / "crash_target.exe", ["fault", "120"])
        processes.append(target)
        crash = parse_fault_line(target.readline(timeout=60))
        out.append(f"demo browser process {crash['pid']} crashed: thread {crash['tid']}, "
                   f"exception 0x{crash['code']:08X} at 0x{crash['address']:08X}")

        exptr = crash["exptr"] - (1 << 32) if crash["exptr"] >= 1 << 31 else crash["exptr"]
        args = ["--type=dump-process", f"--pid={crash['pid']}", f"--tid={crash['tid']}",
                f"--exptr={exptr}", "--version=1.0.0-demo", f"--log-file={winrun.win_path(log)}",
                "--browser-info=ZarnBrowser 1.0.0-demo; demo run", f"--event={event}"]
        out.append("reporter.exe " + " ".join(winrun.quote_arg(a) for a in args))
        result = winrun.run(app / "reporter.exe", args, timeout=120)
        check(not result.timed_out, "reporter.exe did not finish within 120 s")
        check(result.code == 0, f"reporter.exe exited with {result.code}")
        check(waiter.readline(timeout=30) == "set", "the named event was not set")
        out.append("the named event was set")

        dumps = app / "Dumps"
        archives = sorted(dumps.glob("browser_*.zip"))
        check(len(archives) == 1, f"expected one archive in Dumps, found {len(archives)}")
        folder_name = archives[0].stem
        check(not (dumps / folder_name).exists(), "the report folder was not removed after the upload")
        out.append(f"report folder: Dumps\\{folder_name} (removed after the upload; the archive stays)")

        stored = wait_for(lambda: sorted(p for p in store.glob("report-*") if (p / "report.json").exists()),
                          10, "the receiver stored no report")
        check(len(stored) == 1, f"the receiver stored {len(stored)} reports")
        record = json.loads((stored[0] / "report.json").read_text(encoding="utf-8"))
        data = (stored[0] / record["archive"]).read_bytes()
        check(data == archives[0].read_bytes(), "the received archive differs from the one in Dumps")
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            check(z.testzip() is None, "the received archive does not verify")
            names = [i.filename for i in z.infolist()]
            check(names == ["Process.dmp", "browser_info.log", "debug.log"],
                  f"unexpected archive entries {names}")
            out.append(f"archive {record['archive']}, {len(data)} bytes, entries:")
            for info in z.infolist():
                out.append(f"  {info.filename:<18}{info.file_size:>10} bytes ({info.compress_size} packed)")
            check(z.read("debug.log") == log.read_bytes(), "debug.log differs from the browser's log")
            dump = reader.parse(z.read("Process.dmp"))
        check(dump.exception is not None, "the minidump has no exception record")
        check(dump.exception.thread_id == crash["tid"], "the minidump names another thread")
        check(dump.exception.code == crash["code"], "the minidump names another exception code")
        out.append(f"minidump: exception 0x{dump.exception.code:08X} in thread {dump.exception.thread_id} "
                   f"at 0x{dump.exception.address:08X} in {dump.faulting_module or 'no known module'}")
        out.append(f"received report stored in {stored[0]}")
    finally:
        for p in processes:
            p.stop()
        receiver.kill()
        receiver.communicate()
    return out


def main() -> int:
    demo_root = winrun.BUILD / "demo"
    demo_root.mkdir(parents=True, exist_ok=True)
    base = Path(tempfile.mkdtemp(prefix=time.strftime("%Y%m%d-%H%M%S-"), dir=demo_root))
    winrun.ensure_prefix()
    print("Zarn Reporter demo: a crash report from a crashed process to a report receiver")
    try:
        lines = run_demo(base)
    except DemoFailed as e:
        print(f"demo FAILED: {e}", file=sys.stderr)
        return 1
    for line in lines:
        print(line)
    print("demo passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
