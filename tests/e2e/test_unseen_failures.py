"""The failures no handler in the process sees, reported through the
exception module with the system's part played as docs/integrating.md
describes it (wer_stand_in freezes the process, loads the module and calls
its callback); and hangs of a watched thread, reported by the watcher from
outside while the program goes on."""
from __future__ import annotations

import re
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import winrun
from crash_client import ClientRun, exit_code, read_run
from test_crash_client import CLIENT, MSVC_TARGETS, check_whole_report, installed, own_functions

PROGRAM = winrun.BIN / "unseen_failure.exe"
STAND_IN = winrun.BIN / "wer_stand_in.exe"
MODULE = winrun.BIN / "zarn_crash_module.dll"
PROBE = winrun.BIN / "fail_fast_probe.exe"
LOG = b"".join(f"[{i:03d}] tab {i % 5} loaded\r\n".encode() for i in range(40))
HANG = 0xE0000002
HANG_MS = 500


@dataclass(frozen=True)
class Unseen:
    kind: str
    code: int
    function: str   # the failing function as lldb names it, the top frame


UNSEEN = [
    Unseen("fast-fail", 0xC0000409, "failing::FastFail()"),
    Unseen("stack-cookie", 0xC0000409, "failing::BreakStackCookie()"),
    Unseen("fail-fast", 0xC0000602, "failing::FailFast()"),
    Unseen("heap-corruption", 0xC0000374, "failing::CorruptHeap()"),
]


def stand_in(browser, kind: str, *args: str, context: str = "found", timeout: float = 120):
    """The program's run under the stand-in: its lines and the stand-in's."""
    shutil.copy2(MODULE, browser.folder / MODULE.name)
    result = winrun.run(STAND_IN, [f"--module={winrun.win_path(browser.folder / MODULE.name)}",
                                   f"--context={context}", "--", winrun.win_path(browser.program), kind, *args],
                        timeout=timeout)
    return read_run(result)


def field(run, prefix: str) -> dict[str, str]:
    """The NAME=VALUE parts of the first line that starts with `prefix`."""
    line = next(line for line in run.lines if line.startswith(prefix))
    return dict(part.split("=", 1) for part in line.split()[1:] if "=" in part)


def about_to_fail(run) -> dict[str, int]:
    return {k: int(v) for k, v in field(run, "about-to-fail ").items()}


def callback(run) -> dict[str, str]:
    return field(run, "callback ")


def report_folders(folder: Path) -> list[Path]:
    dumps = folder / "Dumps"
    return [p for p in dumps.iterdir() if p.is_dir() or p.suffix == ".zip"] if dumps.exists() else []


@pytest.mark.parametrize("failure", UNSEEN, ids=lambda f: f.kind)
def test_each_unseen_failure_makes_one_whole_report_through_the_module(tmp_path, running_shared, failure):
    with installed(tmp_path, PROGRAM) as browser:
        run = stand_in(browser, failure.kind, "--wait=60000", "--version=3.1.0",
                       f"--process-type=unseen-{failure.kind}", f"--log-file={winrun.win_path(browser.log)}")
        failed = about_to_fail(run)
        assert failed["code"] == failure.code
        assert run.code == exit_code(failure.code), run
        done = callback(run)
        # Declined, so the system goes on; returned once the dump was written.
        assert done["hr"] == "00000000" and done["claimed"] == "0", run.lines
        assert int(done["ms"]) < 30000
        assert next(line for line in run.lines if line.startswith("context=")) != "context=none"
        # The failed thread never ran the client's failure path.
        assert run.ids is None and run.outcome is None, run.lines
        record = browser.one_report()
        crash = check_whole_report(record, ClientRun(run.result, {"tid": failed["tid"]}, None, run.lines),
                                   failure.code, LOG)
        assert own_functions(crash)[0] == failure.function, own_functions(crash)
        assert record["report"]["process_type"] == f"unseen-{failure.kind}"


@pytest.mark.parametrize("case", ["wrong-context", "not-the-clients-process"])
def test_a_wrong_context_or_a_foreign_process_gets_no_report_and_no_wait(tmp_path, running_shared, case):
    with installed(tmp_path, PROGRAM) as browser:
        args = ["fast-fail", "--wait=60000", "--process-type=unseen-refused"]
        if case == "wrong-context":
            # Memory of the process's, but not the block's start.
            run = stand_in(browser, *args, context="65536")
        else:
            run = stand_in(browser, *args, "--no-client")
        assert run.code == exit_code(0xC0000409), run
        done = callback(run)
        assert done["claimed"] == "0" and int(done["ms"]) < 2000, run.lines
        # Whatever watcher there was saw a process end with no failure.
        time.sleep(3)
        assert report_folders(browser.folder) == []
        assert browser.receiver.stored_folders() == []


def test_such_a_code_raised_as_an_exception_is_caught_by_the_client_once(tmp_path, running_shared):
    with installed(tmp_path, PROGRAM) as browser:
        run = browser.run(["raised-fast-fail", "--wait=60000", "--process-type=unseen-raised",
                           f"--log-file={winrun.win_path(browser.log)}"])
        assert run.code == exit_code(0xC0000409) and run.outcome == "set-the-event", run
        assert run.ids["code"] == 0xC0000409
        record = browser.one_report()
        crash = check_whole_report(record, run, 0xC0000409, LOG)
        functions = own_functions(crash)
        if winrun.ARCH == "x86":
            assert "failing::RaiseStackBufferOverrun()" in functions, functions
        else:
            # Raised inside kernelbase: a 64-bit stack walked from a system
            # DLL's frame names its caller only when that DLL's unwind data
            # is read, which is a separate piece of work; wmain is there.
            assert "wmain(int, wchar_t **)" in functions, functions
        time.sleep(2)
        assert len(browser.receiver.stored_folders()) == 1


def test_the_probe_shows_what_the_platform_does_with_unseen_failures():
    """Under Wine, as on Windows, a fast fail and RaiseFailFastException end
    the process with their code and call no handler (so nothing reaches the
    client's vectored handler); a block freed twice is not found at all
    (tests/wine-gaps.md), so the test program's heap corruption is the
    stand-in's record alone."""
    for mode, code in (("fastfail", 0xC0000409), ("stack-cookie", 0xC0000409), ("raise-fail-fast", 0xC0000602)):
        result = winrun.run(PROBE, [mode], timeout=60)
        assert result.code == exit_code(code) and result.stdout == b"", (mode, result)
    heap = winrun.run(PROBE, ["heap-corruption"], timeout=60)
    assert heap.code in (0, exit_code(0xC0000374)), heap
    if heap.code == 0:
        assert heap.stdout.decode().split() == ["second", "free", "00000000", "broken", "free", "00000000",
                                                "returned"]


def hang_reports(browser, count: int, timeout: float = 90) -> list[dict]:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and len(browser.receiver.stored_folders()) < count:
        time.sleep(0.2)
    return [browser.receiver.processed(folder) for folder in sorted(browser.receiver.stored_folders())]


def test_a_hung_watched_thread_gives_one_report_per_hang_and_the_program_goes_on(tmp_path, running_shared):
    with installed(tmp_path, PROGRAM) as browser:
        result = winrun.run(browser.program, ["hang-twice", f"--hang-ms={HANG_MS}", "--wait=60000",
                                              "--process-type=unseen-hang"], timeout=120)
        lines = result.stdout.decode().splitlines()
        assert result.code == 0, (result, lines)
        assert [line.split(" tid=")[0] for line in lines] == ["hang 1", "beating", "hang 2", "beating", "went on"]
        hung = {int(line.split("tid=")[1]) for line in lines if line.startswith("hang ")}
        assert len(hung) == 1
        records = hang_reports(browser, 2)
        # Each hang once, though each lasted three times hang_ms.
        time.sleep(2)
        assert len(browser.receiver.stored_folders()) == 2, browser.receiver.lines
        for number, (folder, record) in enumerate(zip(sorted(browser.receiver.stored_folders()), records), 1):
            # Read out of the live process at each hang, as at a failure.
            assert record["texts"]["annotations"] == {"channel": "beta", "hang.number": str(number)}, record["texts"]
            crash = record["crash"]
            assert crash["exception"]["code"] == HANG
            assert crash["exception"]["name"] == "hang"
            assert crash["exception"]["detail"] == f"no heartbeat for {HANG_MS} ms"
            # The hung thread is the failing one, caught where it spins.
            assert crash["exception"]["thread"] == crash["thread"] and crash["thread"] in hung
            assert own_functions(crash)[0] == "failing::SpinWithoutBeat(unsigned int)", own_functions(crash)
            assert record["report"]["process_type"] == "unseen-hang"
            # A hang in the receiver's words, grouped by the hung thread's
            # stack apart from any crash there.
            assert crash["signature"].startswith("hang | ") and "SpinWithoutBeat" in crash["signature"]
            page = browser.receiver.page(f"/reports/{folder}")
            assert "<h2>Hang</h2>" in page and "Stack of the hung thread" in page
        assert len({r["crash"]["signature"] for r in records}) == 1
        index = browser.receiver.page("/")
        assert index.count('<tr class="group"') == 1 and "<code>hang</code>" in index


@pytest.mark.parametrize("kind", ["steady", "thread-ends"])
def test_no_report_while_the_heartbeat_comes_or_once_the_watched_thread_ended(tmp_path, running_shared, kind):
    with installed(tmp_path, PROGRAM) as browser:
        # A second of hang time: a loaded test machine never stalls a beat
        # that long, so only a real fault of the watch would report.
        result = winrun.run(browser.program, [kind, "--hang-ms=1000", "--wait=60000",
                                              "--process-type=unseen-steady"], timeout=120)
        assert result.code == 0 and result.stdout.decode().splitlines()[-1] == "went on", result
        time.sleep(2)
        assert browser.receiver.stored_folders() == []
        assert report_folders(browser.folder) == []


def test_the_module_needs_kernel32_alone_and_exports_the_three_callbacks_by_name():
    triplet = "x86_64-w64-mingw32" if winrun.ARCH == "x64" else "i686-w64-mingw32"
    dump = subprocess.run([f"{triplet}-objdump", "-p", str(MODULE)], capture_output=True, text=True,
                          check=True).stdout
    assert {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)} == {"kernel32.dll"}
    exported = set(re.findall(r"^\s+\[\s*\d+\]\s+(\w+)$", dump, re.M))
    assert exported == {"OutOfProcessExceptionEventCallback", "OutOfProcessExceptionEventSignatureCallback",
                        "OutOfProcessExceptionEventDebuggerLaunchCallback"}, exported


@pytest.mark.parametrize("arch", ["x86", "x64"])
def test_the_module_compiles_as_an_msvc_build_sees_it(tmp_path, arch):
    # As the client's own MSVC check does: clang in MSVC mode with the
    # mingw-w64 headers, compiling only.
    target, triplet, defines = MSVC_TARGETS[arch]
    resource = subprocess.run(["clang-19", "-print-resource-dir"], capture_output=True, text=True,
                              check=True).stdout.strip()
    subprocess.run(["clang-19", f"--target={target}", "-fgnuc-version=4.2.1", *defines, "-nostdlibinc",
                    "-isystem", f"{resource}/include", "-isystem", f"/usr/{triplet}/include", "-std=c99",
                    "-pedantic", "-Wall", "-Wextra", "-Werror", "-O2", f"-I{CLIENT}", "-c",
                    str(CLIENT / "zarn_crash_module.c"), "-o", str(tmp_path / "module.obj")], check=True)
