"""The crash client compiled into a program, as a browser compiles it: each
kind of failure arrives at the report receiver as one whole report with its
exception code, its failing thread and, through lldb, the failing function
by name, and the program ends with that code; the reporter missing, failing
or never setting its event never holds the program past wait_ms; a live
report lets the program go on; and an integrator's own C program builds
from the two files with -std=c99 and kernel32 and advapi32 alone."""
from __future__ import annotations

import contextlib
import io
import re
import shutil
import subprocess
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path

import pytest

import winrun
from apps import Placed
from crash_client import ClientRun, exit_code, run_program
from receiver_support import CREDENTIALS, ReceiverProcess, symbols_folder

CLIENT = winrun.REPO / "client"
CLIENT_CRASH = winrun.BIN / "client_crash.exe"
STAND_IN = winrun.BIN / "stand_in_reporter.exe"
GUIDE = winrun.REPO / "docs" / "integrating.md"

ACCESS_VIOLATION = 0xC0000005
ABORT = 0x40000015
LOG = b"".join(f"[{i:03d}] tab {i % 5} loaded\r\n".encode() for i in range(40))


@dataclass
class Installed:
    """A program with the client in, in a browser folder with reporter.exe
    beside it, reporting to a receiver that has the program's symbols."""
    folder: Path
    program: Path
    receiver: ReceiverProcess
    log: Path

    def run(self, args: list[str], **kwargs) -> ClientRun:
        return run_program(self.program, args, **kwargs)

    def one_report(self, timeout: float = 60) -> dict:
        """The one report the receiver got, once processed, after the reporter
        finished (the report folder removed after the upload); its folder in
        the store under "folder"."""
        dumps = self.folder / "Dumps"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.receiver.stored_folders() and not [p for p in dumps.iterdir() if p.is_dir()]:
                break
            time.sleep(0.1)
        folders = self.receiver.stored_folders()
        assert len(folders) == 1, (self.receiver.lines, sorted(p.name for p in dumps.iterdir()))
        record = self.receiver.processed(folders[0])
        record["folder"] = str(self.receiver.store / folders[0])
        return record


@contextlib.contextmanager
def installed(base: Path, program: Path):
    folder = base / "browser"
    Placed(folder, endpoint=None)
    shutil.copy2(program, folder / program.name)
    log = base / "browser.log"
    log.write_bytes(LOG)
    symbols = symbols_folder(base / "symbols", ("build", program))
    with ReceiverProcess(base / "store", "--symbols", str(symbols)) as receiver:
        Placed(folder).write_settings(receiver.endpoint, {"UploadCredentials": CREDENTIALS})
        yield Installed(folder, folder / program.name, receiver, log)


def failing_threads(run: ClientRun) -> list[int]:
    return [int(line.split("=", 1)[1]) for line in run.lines if line.startswith("failing thread=")]


def own_functions(crash: dict) -> list[str]:
    return [f["function"] for f in crash["frames"] if not f["system"]]


def check_whole_report(record: dict, run: ClientRun, code: int, log: bytes) -> dict:
    """The report is whole and names the failure the client caught."""
    crash = record["crash"]
    assert crash["exception"]["code"] == code
    assert crash["exception"]["thread"] == crash["thread"] == run.ids["tid"]
    assert crash["stack_source"] == "lldb" and crash["symbolicated"], crash.get("notes")
    archive = Path(record["folder"]) / record["archive"]
    with zipfile.ZipFile(io.BytesIO(archive.read_bytes())) as z:
        assert z.testzip() is None
        # Today's three entries first, then the annotations of a browser
        # that set none.
        assert [i.filename for i in z.infolist()] == ["Process.dmp", "browser_info.log", "debug.log",
                                                      "annotations.json"]
        assert z.read("debug.log") == log
        assert z.read("annotations.json") == b"{}\n"
    return crash


@dataclass(frozen=True)
class Failure:
    id: str
    code: int
    function: str     # the failing function as lldb names it
    top: bool         # the first frame; else below the client's and the runtime's frames
    kind: str = ""

    @property
    def program_kind(self) -> str:
        return self.kind or self.id


FAILURES = [
    Failure("access-violation", ACCESS_VIOLATION, "failing::WriteToUnmappedAddress()", True),
    Failure("access-violation-thread", ACCESS_VIOLATION, "failing::WriteToUnmappedAddress()", True),
    Failure("stack-overflow", 0xC00000FD, "failing::RecurseWithoutEnd(int)", True),
    Failure("divide-by-zero", 0xC0000094, "failing::DivideByZero(int)", True),
    Failure("illegal-instruction", 0xC000001D, "failing::ExecuteIllegalInstruction()", True),
    Failure("abort", ABORT, "failing::GiveUpWithAbort()", False),
    # GCC's runtime: std::terminate, then abort().
    Failure("uncaught-exception", ABORT, "failing::ThrowUncaught()", False),
    # The C runtime's heap broken before the fault.
    Failure("broken-heap", ACCESS_VIOLATION, "failing::FaultOnBrokenHeap(bool, bool)", False),
    Failure("two-threads", ACCESS_VIOLATION, "failing::WriteToUnmappedAddress()", True),
]


def stack_overflow_reaches_the_filter() -> bool:
    """What the probe shows: 64-bit Wine ends an overflowing thread without
    dispatching the exception (tests/wine-gaps.md)."""
    result = winrun.run(winrun.BIN / "stack_overflow_probe.exe", [], timeout=60)
    out = result.stdout.decode().strip()
    assert out in ("filter C00000FD", "thread ended 00000000"), out
    return out.startswith("filter")


@pytest.mark.parametrize("failure", FAILURES, ids=lambda f: f.id)
def test_each_failure_makes_one_whole_report_and_ends_with_its_code(tmp_path, running_shared, failure):
    if failure.id == "stack-overflow" and not stack_overflow_reaches_the_filter():
        pytest.xfail("known Wine gap: a stack overflow never reaches the unhandled-exception filter")
    with installed(tmp_path, CLIENT_CRASH) as browser:
        run = browser.run([failure.program_kind, "--wait=60000", "--version=2.0.0",
                           f"--process-type=client-{failure.id}", f"--log-file={winrun.win_path(browser.log)}"])
        assert run.outcome == "set-the-event", run
        assert run.code == exit_code(failure.code), run
        assert run.ids["code"] == failure.code and run.ids["tid"] in failing_threads(run)
        record = browser.one_report()
        crash = check_whole_report(record, run, failure.code, LOG)
        functions = own_functions(crash)
        if failure.top:
            assert functions[0] == failure.function, functions
        else:
            assert failure.function in functions, [(f["module"], f["function"]) for f in crash["frames"]]
        assert record["report"]["version"] == "2.0.0"
        assert record["report"]["process_type"] == f"client-{failure.id}"
        if failure.id == "two-threads":
            # Both threads failed; one report, of the thread that came first.
            assert len(set(failing_threads(run))) == 2
            assert len(list((browser.folder / "Dumps").glob("*.zip"))) == 1


def test_a_report_now_lets_the_program_go_on(tmp_path, running_shared):
    with installed(tmp_path, CLIENT_CRASH) as browser:
        run = browser.run(["report-now", "--wait=60000", "--process-type=client-report-now"])
        assert run.code == 0, run
        assert run.outcome == "set-the-event"
        # The reporter removed the Running value as for a failed process; the
        # client wrote it again, and the clean exit removed it.
        assert run.lines[-3:] == ["went on", "running-value=present", "running-value=absent"], run.lines
        record = browser.one_report()
        crash = record["crash"]
        assert crash["exception"]["code"] == 0xE0000BAD
        assert crash["exception"]["thread"] == crash["thread"] == run.ids["tid"]
        assert "failing::ReportFromHangDetector()" in own_functions(crash), own_functions(crash)


def test_a_broken_process_heap_never_holds_the_program_past_wait_ms(tmp_path, running_shared):
    # The system's CreateProcessW allocates from the process heap, the one
    # call of the old way's failure path that does (docs/integrating.md):
    # the report may be lost, but the program ends with its code by wait_ms.
    with installed(tmp_path, CLIENT_CRASH) as browser:
        run = browser.run(["broken-process-heap", "--wait=5000", "--process-type=client-process-heap"])
        assert run.code == exit_code(ACCESS_VIOLATION), run
        assert run.ids and run.ids["code"] == ACCESS_VIOLATION
        # Through the watcher the heap plays no part, but a dump that takes
        # longer than wait_ms (a loaded machine) is not waited for either.
        assert run.outcome in (None, "set-the-event", "not-started", "timed-out"), run
        assert run.result.ms < 15000, run.result.ms


def test_a_failure_with_the_reporter_missing_ends_at_once_with_its_code(tmp_path, running_shared):
    folder = tmp_path / "browser"
    folder.mkdir()
    shutil.copy2(CLIENT_CRASH, folder / CLIENT_CRASH.name)
    # Nobody removes its Running value: the process ended unreported.
    run = run_program(folder / CLIENT_CRASH.name, ["access-violation", "--wait=60000", "--process-type=client-alone"],
                      timeout=60)
    assert run.code == exit_code(ACCESS_VIOLATION), run
    assert run.outcome == "not-started"
    assert run.result.ms < 30000
    assert not (folder / "Dumps").exists()


def stand_in(tmp_path: Path, mode: str, seconds: int = 5) -> tuple[Path, dict]:
    log = tmp_path / "stand-in.txt"
    return log, {"STAND_IN_REPORTER_MODE": mode, "STAND_IN_REPORTER_SECONDS": str(seconds),
                 "STAND_IN_REPORTER_LOG": winrun.win_path(log)}


def test_a_reporter_that_never_sets_the_event_holds_the_program_for_wait_ms_only(tmp_path, running_shared):
    log, env = stand_in(tmp_path, "silent", seconds=6)
    run = run_program(CLIENT_CRASH, ["access-violation", "--wait=3000", f"--reporter={winrun.win_path(STAND_IN)}",
                                     "--process-type=client-stand-in"], env=env, timeout=60)
    assert run.code == exit_code(ACCESS_VIOLATION), run
    assert run.outcome == "timed-out"
    assert log.exists()
    # Not before wait_ms (less the client's margin for writing the outcome),
    # and not past it by more than the program's own start and end.
    assert 2700 <= run.result.ms < 13000, run.result.ms


def test_a_reporter_that_ends_without_the_event_ends_the_program_with_it(tmp_path, running_shared):
    log, env = stand_in(tmp_path, "exit")
    run = run_program(CLIENT_CRASH, ["divide-by-zero", "--wait=60000", f"--reporter={winrun.win_path(STAND_IN)}",
                                     "--process-type=client-stand-in"], env=env, timeout=60)
    assert run.code == exit_code(0xC0000094), run
    assert run.outcome == "ended-without-the-event"
    assert run.result.ms < 30000


def test_the_reporter_gets_every_switch_quoted_as_the_system_splits_it(tmp_path, running_shared):
    log, env = stand_in(tmp_path, "set-event", seconds=1)
    args = ["access-violation", "--wait=60000", f"--reporter={winrun.win_path(STAND_IN)}",
            '--version=1.0 "beta"', "--process-type=gpu process", f"--log-file={winrun.win_path(tmp_path)}\\my log.txt",
            '--browser-info=tab\\"s \\\\ end\\']
    run = run_program(CLIENT_CRASH, args, env=env, timeout=60)
    assert run.outcome == "set-the-event", run
    lines = log.read_bytes().decode("utf-16-le").split("\n")
    raw, argv = lines[0], lines[1:-1]
    assert raw.startswith('"' + winrun.win_path(STAND_IN) + '" --type=dump-process ')
    event = argv[-1]
    assert re.fullmatch(rf"--event=ZarnCrashClient-{run.ids['pid']}-failure-[0-9a-f]{{16}}", event), event
    # The report's id follows the failure's switches, the block the
    # annotations are read from comes last before the event.
    assert re.fullmatch(r"--report-id=[0-9a-f]{32}", argv[5]), argv[5]
    assert re.fullmatch(r"--block=-?[1-9][0-9]*", argv[-2]), argv[-2]
    assert argv[:5] + argv[6:-2] == [winrun.win_path(STAND_IN), "--type=dump-process", f"--pid={run.ids['pid']}",
                                     f"--tid={run.ids['tid']}", f"--exptr={run.ids['exptr']}", '--version=1.0 "beta"',
                                     "--process-type=gpu process",
                                     f"--log-file={winrun.win_path(tmp_path)}\\my log.txt",
                                     '--browser-info=tab\\"s \\\\ end\\']


def test_a_failure_while_a_live_report_is_under_way_is_reported_at_once(tmp_path, running_shared):
    # The live report's reporter never sets its event; the failure's does.
    log, env = stand_in(tmp_path, "failure-only", seconds=6)
    run = run_program(CLIENT_CRASH, ["fail-during-report-now", "--wait=15000", f"--reporter={winrun.win_path(STAND_IN)}",
                                     "--process-type=client-stand-in", f"--fault-after-file={winrun.win_path(log)}"],
                      env=env, timeout=60)
    assert run.code == exit_code(ACCESS_VIOLATION), run
    outcomes = [line for line in run.lines if line.startswith(("pid=", "reporter="))]
    assert [line.split()[0].split("=")[0] for line in outcomes] == ["pid", "reporter", "pid", "reporter"], outcomes
    assert outcomes[1] == "reporter=interrupted" and outcomes[3] == "reporter=set-the-event", outcomes
    live, failure = winrun.fault_fields(outcomes[0]), winrun.fault_fields(outcomes[2])
    assert (live["code"], failure["code"]) == (0xE0000BAD, ACCESS_VIOLATION)
    assert failure["tid"] in failing_threads(run) and live["tid"] != failure["tid"]
    # Ended by the failure's report, long before the live report's wait.
    assert run.result.ms < 12000, run.result.ms


def test_a_struct_of_the_first_form_leaves_the_later_fields_unset(tmp_path, running_shared):
    with installed(tmp_path, CLIENT_CRASH) as browser:
        run = browser.run(["short-settings", "--wait=60000", "--process-type=client-short"])
        assert run.code == exit_code(ACCESS_VIOLATION), run
        # failure_output lies past the first form: nothing is written.
        assert run.ids is None and run.outcome is None
        record = browser.one_report()
        assert record["crash"]["exception"]["code"] == ACCESS_VIOLATION
        assert not list((browser.folder / "Dumps").glob("*-full.dmp"))


def test_install_refuses_what_it_cannot_take_installs_once_and_keeps_the_running_value(running_shared):
    result = winrun.run(CLIENT_CRASH, ["install-rules", "--reporter=Z:\\nowhere\\reporter.exe",
                                       "--process-type=client-install"], timeout=60)
    assert result.code == 0, result
    assert result.stdout.decode().split() == ["null=0", "too-short=0", "first=1", "running-value=present", "again=0",
                                              "running-value=absent", "after-uninstall=1"]


# --- An integrator's own C program -------------------------------------------

def guide_example() -> str:
    text = GUIDE.read_text(encoding="utf-8")
    found = re.search(r"<!-- example: a minimal browser -->\n```c\n(.*?)```\n", text, re.S)
    assert found, "docs/integrating.md has no example"
    return found.group(1)


def toolchain(arch: str) -> str:
    """The cross compiler's prefix for the build under test (x86 or x64)."""
    return {"x86": "i686-w64-mingw32", "x64": "x86_64-w64-mingw32"}[arch]


def allowed_symbols(triplet: str) -> set[str]:
    """What kernel32 and advapi32 export, by the import libraries' names."""
    names: set[str] = set()
    for lib in ("libkernel32.a", "libadvapi32.a"):
        out = subprocess.run([f"{triplet}-nm", "-g", "--defined-only", f"/usr/{triplet}/lib/{lib}"],
                             capture_output=True, text=True, check=True).stdout
        names.update(line.split()[-1] for line in out.splitlines() if line.count(" ") >= 2)
    return names


def build_example(tmp_path: Path, arch: str) -> Path:
    triplet = toolchain(arch)
    tmp_path.mkdir(parents=True, exist_ok=True)
    source = tmp_path / "browser.c"
    source.write_text(guide_example())
    exe = tmp_path / "browser.exe"
    subprocess.run([f"{triplet}-gcc", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", "-O2", "-g",
                    "-fno-inline", f"-I{CLIENT}", str(source), str(CLIENT / "zarn_crash_client.c"), "-o", str(exe),
                    "-lkernel32", "-ladvapi32"], check=True, capture_output=True, text=True)
    return exe


def test_the_client_calls_only_kernel32_and_advapi32_and_the_c_runtime_at_install(tmp_path):
    triplet = toolchain(winrun.ARCH)
    obj = tmp_path / "client.o"
    subprocess.run([f"{triplet}-gcc", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", "-O2", "-c",
                    str(CLIENT / "zarn_crash_client.c"), "-o", str(obj)], check=True)
    undefined = subprocess.run([f"{triplet}-nm", "-u", str(obj)], capture_output=True, text=True,
                               check=True).stdout.split()
    undefined = [u for u in undefined if u != "U"]
    allowed = allowed_symbols(triplet)
    # The C runtime's handlers are set at install (and put back at uninstall).
    runtime = {"signal", "_set_invalid_parameter_handler", "_set_purecall_handler"}
    prefix = "_" if winrun.ARCH == "x86" else ""
    strange = [u for u in undefined
               if u not in allowed and u.removeprefix("__imp_").removeprefix(prefix) not in runtime]
    assert not strange, strange
    assert any(u.endswith("CreateProcessW@40") or u.endswith("CreateProcessW") for u in undefined)


@pytest.mark.parametrize("language", ["c99", "c++17"])
@pytest.mark.parametrize("arch", ["x86", "x64"])
def test_another_compiler_takes_the_client_as_c_and_as_cpp_without_a_warning(tmp_path, arch, language):
    # clang with the mingw-w64 headers, compiling only; the guide's example,
    # plain C, goes with the C build.
    source = tmp_path / "browser.c"
    source.write_text(guide_example())
    units = [CLIENT / "zarn_crash_client.c"] + ([source] if language == "c99" else [])
    for unit in units:
        flags = ["-std=c99", "-pedantic"] if language == "c99" else ["-x", "c++", "-std=c++17"]
        subprocess.run(["clang-19", f"--target={toolchain(arch)}", *flags, "-Wall", "-Wextra", "-Werror", "-O2",
                        f"-I{CLIENT}", "-c", str(unit), "-o", str(tmp_path / (unit.stem + ".o"))], check=True)


MSVC_TARGETS = {"x86": ("i686-pc-windows-msvc", "i686-w64-mingw32", ["-D_X86_=1"]),
                "x64": ("x86_64-pc-windows-msvc", "x86_64-w64-mingw32", [])}


@pytest.mark.parametrize("language", ["c99", "c++17"])
@pytest.mark.parametrize("arch", ["x86", "x64"])
def test_the_msvc_branches_compile_as_an_msvc_build_sees_them(tmp_path, arch, language):
    # clang in MSVC mode (_MSC_VER set, the MSVC ABI) with the mingw-w64
    # headers in place of the Windows SDK's, compiling only. Those headers
    # are written for GCC, so clang says it is one to them; _X86_ is what
    # the SDK's windows.h derives from _M_IX86. The client's own _MSC_VER
    # branches (the runtime's abort behaviour and handlers, the frame kept
    # on 32-bit) are all compiled.
    target, triplet, defines = MSVC_TARGETS[arch]
    resource = subprocess.run(["clang-19", "-print-resource-dir"], capture_output=True, text=True,
                              check=True).stdout.strip()
    flags = ["-std=c99", "-pedantic"] if language == "c99" else ["-x", "c++", "-std=c++17"]
    obj = tmp_path / "client.obj"
    compiled = subprocess.run(
        ["clang-19", f"--target={target}", "-fgnuc-version=4.2.1", *defines, "-nostdlibinc",
         "-isystem", f"{resource}/include", "-isystem", f"/usr/{triplet}/include", *flags, "-Wall", "-Wextra",
         "-Werror", "-O2", f"-I{CLIENT}", "-dM", "-E", str(CLIENT / "zarn_crash_client.c")],
        capture_output=True, text=True, check=True).stdout
    assert re.search(r"^#define _MSC_VER \d+$", compiled, re.M), "not an MSVC build"
    subprocess.run(["clang-19", f"--target={target}", "-fgnuc-version=4.2.1", *defines, "-nostdlibinc",
                    "-isystem", f"{resource}/include", "-isystem", f"/usr/{triplet}/include", *flags, "-Wall",
                    "-Wextra", "-Werror", "-O2", f"-I{CLIENT}", "-c", str(CLIENT / "zarn_crash_client.c"),
                    "-o", str(obj)], check=True)
    symbols = subprocess.run([f"{triplet}-nm", "-u", str(obj)], capture_output=True, text=True,
                             check=True).stdout
    # The MSVC runtime's call that only the _MSC_VER branch makes.
    assert "_set_abort_behavior" in symbols, symbols


def test_an_integrators_c_program_from_the_guide_reports_its_failure(tmp_path, running_exclusive):
    exe = build_example(tmp_path / "build", winrun.ARCH)
    imports = subprocess.run([f"{toolchain(winrun.ARCH)}-objdump", "-p", str(exe)], capture_output=True,
                             text=True, check=True).stdout
    dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", imports)}
    # The program's own C runtime, and the two the client needs.
    assert dlls == {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}, dlls
    with installed(tmp_path, exe) as browser:
        run = browser.run([])
        assert run.code == exit_code(ACCESS_VIOLATION), run
        record = browser.one_report()
        crash = record["crash"]
        assert crash["exception"]["code"] == ACCESS_VIOLATION and crash["symbolicated"]
        assert own_functions(crash)[:2] == ["title_length", "main"], own_functions(crash)
        assert record["report"]["version"] == "1.0.0" and record["report"]["process_type"] == "browser"
