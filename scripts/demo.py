"""The crash report demo, driven by scripts/demo; see that script.

    scripts/demo [--serve [RUN]]

With --serve the receiver goes on serving its pages after the demo, until
Ctrl-C, to the operator credentials given in
REPORT_RECEIVER_OPERATOR_CREDENTIALS (the upload credentials, which the
demo's reporter.ini carries, are made for the run unless
REPORT_RECEIVER_CREDENTIALS gives them; they never open a page). With
--serve RUN (a folder under build/demo, its received/ folder, or "last")
it serves that earlier run's reports instead, and runs no demo."""
from __future__ import annotations

import argparse
import base64
import contextlib
import io
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

# scripts/python puts the tests' shared helpers and the tools on the path.
import crash_client
import minidump_summary
import winrun
from apps import Placed

REPO = winrun.REPO


class DemoFailed(Exception):
    pass


def say(line: str) -> None:
    """One line of the demo's account, shown at once: the steps that wait
    (the crash, the upload, lldb) would otherwise leave the terminal silent."""
    print(line, flush=True)


def check(condition: bool, what: str) -> None:
    if not condition:
        raise DemoFailed(what)


DEMO_VERSION = "1.0.0-demo"


def start_receiver(store: Path, symbols: Path | None, credentials: str, operator: str,
                   fresh: bool = True) -> tuple[subprocess.Popen, str, str]:
    """The receiver, its endpoint and the address of its pages. Its further
    output (a line per answer and per report processed) goes to receiver.log
    beside the store; serving an earlier run's store (not fresh) adds to its
    logs."""
    env = dict(os.environ, REPORT_RECEIVER_CREDENTIALS=credentials, REPORT_RECEIVER_OPERATOR_CREDENTIALS=operator)
    if fresh:
        store.mkdir(parents=True)
    mode = "w" if fresh else "a"
    command = [sys.executable, str(REPO / "tools" / "report-receiver"), "--store", str(store), "--port", "0"]
    if symbols is not None:
        command += ["--symbols", str(symbols)]
    with open(store.parent / "receiver-errors.log", mode) as errors:
        proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=errors, text=True,
                                start_new_session=True)
    line, pages = proc.stdout.readline().strip(), proc.stdout.readline().strip()
    if not (line.startswith("listening on ") and pages.startswith("reports page: ")):
        proc.kill()
        proc.wait()
        raise DemoFailed(f"the report receiver did not start: {line!r} {pages!r}")
    log = open(store.parent / "receiver.log", mode)
    threading.Thread(target=lambda: shutil.copyfileobj(proc.stdout, log), daemon=True).start()
    return proc, line.split()[-1], pages.split()[-1]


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


def stack_lines(crash: dict) -> list[str]:
    """The crashing thread's frames, one line each."""
    lines = []
    for f in crash["frames"]:
        where = f"{f['function']} +0x{f['offset']:X}" if f["function"] else f"+0x{f['offset'] or 0:X}"
        source = f"  at {Path(f['file']).name}:{f['line']}" if f["file"] and f["line"] else ""
        lines.append(f"  #{f['index']:<2} {f['module'] or '?':<17} {where}{source}")
    return lines


def install_demo_browser(base: Path) -> tuple[Path, Path]:
    """The demo browser in its install folder, and the symbols folder as an
    integrator keeps it: a folder per build holding its files as shipped."""
    browser = base / "browser"
    browser.mkdir()
    shutil.copy2(winrun.BIN / "demo_browser.exe", browser / "demo_browser.exe")
    symbols = base / "symbols"
    (symbols / DEMO_VERSION).mkdir(parents=True)
    shutil.copy2(browser / "demo_browser.exe", symbols / DEMO_VERSION / "demo_browser.exe")
    return browser, symbols


def run_demo(base: Path, browser: Path, symbols: Path, store: Path, endpoint: str, pages: str,
             credentials: str) -> None:
    # reporter.exe goes beside the browser, where the browser's crash client
    # looks for it, with a reporter.ini naming the receiver.
    Placed(browser, endpoint=endpoint, settings={"UploadCredentials": credentials})
    log = browser / "browser.log"
    log.write_bytes(b"".join(f"[{i:04d}] demo browser: tab {i % 7} loaded\r\n".encode()
                             for i in range(200)))
    args = ["crash", "tab-title", "120", f"--version={DEMO_VERSION}", f"--log-file={winrun.win_path(log)}",
            "--browser-info=ZarnBrowser 1.0.0-demo; demo run"]
    say("demo_browser.exe " + " ".join(winrun.quote_arg(a) for a in args))
    run = crash_client.run_program(browser / "demo_browser.exe", args, timeout=180)
    check(not run.result.timed_out, "the demo browser did not end within 180 s")
    check(run.ids is not None, f"the crash client did not catch the failure: {run.lines}")
    crash = run.ids
    say(f"demo browser process {crash['pid']} crashed: thread {crash['tid']}, "
        f"exception 0x{crash['code']:08X} at 0x{crash['address']:08X}")
    say(f"its crash client started reporter.exe --type=dump-process --pid={crash['pid']} "
        f"--tid={crash['tid']} --exptr={crash['exptr']} ... and waited for the reporter's event")
    check(run.outcome == "set-the-event", f"reporter.exe did not set the event: reporter={run.outcome}")
    say("the named event was set: the dump and the log are in the report folder")
    check(run.code == crash_client.exit_code(crash["code"]),
          f"the demo browser ended with {run.code}, not with its exception code")
    say(f"the demo browser ended with its exception code 0x{crash['code']:08X} "
        f"after {run.result.ms} ms")

    dumps = browser / "Dumps"

    def sent():
        archives = sorted(dumps.glob("browser_*.zip"))
        return archives if archives and not (dumps / archives[0].stem).exists() else None

    # After the event the reporter packs and uploads on its own.
    archives = wait_for(sent, 60, "reporter.exe did not pack and send the report within 60 s")
    check(len(archives) == 1, f"expected one archive in Dumps, found {len(archives)}")
    folder_name = archives[0].stem
    check(not (dumps / folder_name).exists(), "the report folder was not removed after the upload")
    say(f"report folder: Dumps\\{folder_name} (removed after the upload; the archive stays)")

    stored = wait_for(lambda: sorted(p for p in store.glob("report-*") if (p / "report.json").exists()),
                      10, "the receiver stored no report")
    check(len(stored) == 1, f"the receiver stored {len(stored)} reports")
    record = json.loads((stored[0] / "report.json").read_text(encoding="utf-8"))
    data = (stored[0] / record["archive"]).read_bytes()
    check(data == archives[0].read_bytes(), "the received archive differs from the one in Dumps")
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        check(z.testzip() is None, "the received archive does not verify")
        names = [i.filename for i in z.infolist()]
        # The report's three entries, then what the browser knew (it set no
        # annotations and names no attachments).
        check(names == ["Process.dmp", "browser_info.log", "debug.log", "annotations.json"],
              f"unexpected archive entries {names}")
        say(f"archive {record['archive']}, {len(data)} bytes, entries:")
        for info in z.infolist():
            say(f"  {info.filename:<18}{info.file_size:>10} bytes ({info.compress_size} packed)")
        check(z.read("debug.log") == log.read_bytes(), "debug.log differs from the browser's log")
        dump = minidump_summary.parse(z.read("Process.dmp"))
    check(dump.exception is not None, "the minidump has no exception record")
    check(dump.exception.thread_id == crash["tid"], "the minidump names another thread")
    check(dump.exception.code == crash["code"], "the minidump names another exception code")
    say(f"minidump: exception 0x{dump.exception.code:08X} in thread {dump.exception.thread_id} "
        f"at 0x{dump.exception.address:08X} in {dump.faulting_module or 'no known module'}")
    say(f"received report stored in {stored[0]}")

    def processed():
        r = json.loads((stored[0] / "report.json").read_text(encoding="utf-8"))
        return r if r.get("processing", {}).get("state", "pending") != "pending" else None

    say("waiting for the receiver to walk the crashing thread's stack with lldb")
    crash = wait_for(processed, 120, "the receiver did not work out the stack within 120 s").get("crash") or {}
    frames = crash.get("frames") or []
    check(crash.get("symbolicated") and frames and frames[0]["function"],
          "the receiver did not name the crashing function: " + "; ".join(crash.get("notes") or []))
    say(f"crashing thread {crash['thread']}, walked by lldb with the symbols in {symbols}:")
    for line in stack_lines(crash):
        say(line)
    say(f"signature: {crash['signature']}")
    say(f"report page: {pages.rstrip('/')}/reports/{stored[0].name}")
    say(f"the receiver's own log: {store.parent / 'receiver.log'}")


def earlier_run(name: str) -> tuple[Path, Path | None]:
    """The store and symbols folder of an earlier demo run: its folder under
    build/demo, that folder's received/, or "last" for the newest run."""
    demo_root = winrun.BUILD / "demo"
    if name == "last":
        runs = sorted(p for p in demo_root.glob("*/received") if p.is_dir()) if demo_root.is_dir() else []
        if not runs:
            raise DemoFailed(f"no earlier demo run under {demo_root}; run scripts/demo first")
        run = runs[-1].parent
    else:
        run = Path(name)
        if run.name == "received":
            run = run.parent
    store = run / "received"
    if not store.is_dir():
        raise DemoFailed(f"{name} is not a demo run: it has no received/ folder "
                         f"(the runs are the folders under {demo_root})")
    symbols = run / "symbols"
    return store, symbols if symbols.is_dir() else None


@contextlib.contextmanager
def stopped_at_the_end(receiver: subprocess.Popen):
    """The receiver goes when the demo ends, however it ends; Ctrl-C (or a
    TERM) is the ordinary end of serving."""
    try:
        yield
    except KeyboardInterrupt:
        pass
    finally:
        receiver.kill()
        receiver.wait()


def serve_until_stopped(receiver: subprocess.Popen, pages: str) -> None:
    say(f"serving the reports page at {pages} with the credentials of REPORT_RECEIVER_OPERATOR_CREDENTIALS; "
        "Ctrl-C stops it")
    receiver.wait()


def main() -> int:
    parser = argparse.ArgumentParser(prog="scripts/demo", description="A crash report from a crashed "
                                     "demo browser to a local report receiver, end to end.")
    parser.add_argument("--serve", nargs="?", const="", metavar="RUN",
                        help="keep the receiver serving its pages after the demo, until Ctrl-C; with RUN "
                             "(a folder under build/demo, or 'last'), serve that earlier run's reports "
                             "and run no demo. The pages take the operator credentials given in "
                             "REPORT_RECEIVER_OPERATOR_CREDENTIALS (Base64 of user:password)")
    args = parser.parse_args()
    # Ctrl-C, or a TERM from whoever started the demo, ends it through the
    # clean-up below, which stops the receiver.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    serving = args.serve is not None
    # Credentials made for this run alone unless given: the upload ones go
    # into the demo's reporter.ini, the operator's open the pages.
    credentials = (os.environ.get("REPORT_RECEIVER_CREDENTIALS", "").strip()
                   or base64.b64encode(b"demo:" + secrets.token_hex(12).encode()).decode())
    operator = os.environ.get("REPORT_RECEIVER_OPERATOR_CREDENTIALS", "").strip()
    if serving and not operator:
        print("demo: --serve needs REPORT_RECEIVER_OPERATOR_CREDENTIALS, the Base64 text of user:password that "
              "the pages will ask for, e.g. $(printf '%s' 'demo:your-password' | base64)", file=sys.stderr)
        return 2
    if serving and operator == credentials:
        print("demo: REPORT_RECEIVER_OPERATOR_CREDENTIALS must differ from REPORT_RECEIVER_CREDENTIALS, "
              "which reporter.ini carries", file=sys.stderr)
        return 2
    operator = operator or base64.b64encode(b"operator:" + secrets.token_hex(12).encode()).decode()
    if args.serve:
        return serve_earlier_run(args.serve, credentials, operator)
    if serving:
        say("demo: --serve runs a new demo, then serves its receiver; to serve an earlier run's reports, "
            "give its folder: scripts/demo --serve build/demo/<run> (or --serve last)")
    demo_root = winrun.BUILD / "demo"
    demo_root.mkdir(parents=True, exist_ok=True)
    base = Path(tempfile.mkdtemp(prefix=time.strftime("%Y%m%d-%H%M%S-"), dir=demo_root))
    winrun.ensure_prefix()
    say("Zarn Reporter demo: a crash report from a crashed process to a report receiver")
    say(f"this run's files: {base}")
    browser, symbols = install_demo_browser(base)
    store = base / "received"
    try:
        receiver, endpoint, pages = start_receiver(store, symbols, credentials, operator)
    except DemoFailed as e:
        print(f"demo FAILED: {e}", file=sys.stderr)
        return 1
    with stopped_at_the_end(receiver):
        try:
            run_demo(base, browser, symbols, store, endpoint, pages, credentials)
        except DemoFailed as e:
            print(f"demo FAILED: {e}", file=sys.stderr)
            return 1
        if not serving:
            say("(the receiver stops with the demo; scripts/demo --serve last serves this run's pages again)")
        say("demo passed")
        if serving:
            serve_until_stopped(receiver, pages)
    return 0


def serve_earlier_run(name: str, credentials: str, operator: str) -> int:
    try:
        store, symbols = earlier_run(name)
        receiver, _, pages = start_receiver(store, symbols, credentials, operator, fresh=False)
    except DemoFailed as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1
    with stopped_at_the_end(receiver):
        say(f"the reports of {store.parent}")
        serve_until_stopped(receiver, pages)
    return 0


if __name__ == "__main__":
    sys.exit(main())
