"""The two builds side by side in a 64-bit prefix: each refuses a target of
the other width at once, both read and remove the same registry values, and
the 64-bit build's dump of a 64-bit program is one lldb reads.

These tests run in the 64-bit prefix only, with either build: the 32-bit
build's run against the 64-bit programs of bin64/, the 64-bit build's run
against the 32-bit programs of bin/ (REPORTER_ARCH chooses, see winrun)."""
from __future__ import annotations

import re
import shutil
import subprocess
import time
import uuid
from pathlib import Path

import pytest

import crash_client
import winrun
from apps import ENDPOINT_PATH, Placed, report_endpoint
from registry import MACHINE_ID_KEY, machine_ids_as_found, reg, reg_state, set_machine_id
from servers import RecordingServer
from uploads import archive_entries, read_upload

pytestmark = pytest.mark.skipif(winrun.WINEARCH == "win32",
                                reason="a 32-bit prefix runs no 64-bit program")

ACCESS_VIOLATION = 0xC0000005
RUNNING_KEY = r"HKCU\Software\ZarnBrowser\Running"
OTHER_WIDTH = 32 if winrun.ARCH == "x64" else 64


def other_build(program: str) -> Path:
    path = winrun.OTHER_BIN / program
    if not path.exists():
        pytest.skip(f"the other build's {program} is not built")
    return path


@pytest.fixture
def started():
    """Background programs, each stopped at the end."""
    programs = []

    def start(exe: Path, *args: str) -> winrun.Background:
        winrun.ensure_prefix()
        program = winrun.Background(exe, list(args))
        programs.append(program)
        return program

    yield start
    for program in programs:
        program.stop()


def test_a_target_of_the_other_width_ends_the_run_before_any_dump(reporter, started, running_shared,
                                                                  tmp_path):
    """The run ends where a dump that cannot be taken ends it (the report
    folder stays, empty), and no dump was begun: not even its file."""
    target = started(other_build("crash_target.exe"), "fault", "300")
    info = winrun.fault_fields(target.readline(timeout=120))
    assert info["code"] == ACCESS_VIOLATION
    log = tmp_path / "browser.log"
    log.write_bytes(b"a line\r\n")
    event = f"zr-width-{uuid.uuid4().hex}"
    waiter = started(winrun.BIN / "crash_target.exe", "wait-event", event, "", "300")
    assert waiter.readline(timeout=120) == "ready"
    with RecordingServer() as server:
        reporter.point_at(server)
        reporter.run_job("--type=dump-process", f"--stats-url={server.url}/stats",
                         "--process-type=renderer", f"--pid={info['pid']}", f"--tid={info['tid']}",
                         f"--exptr={info['exptr']}", "--fulldump", f"--log-file={winrun.win_path(log)}",
                         f"--event={event}", timeout=120)
        requests = [(r.method, r.target) for r in server.requests]
    # The ping comes before the dump; nothing is sent after it.
    assert requests == [("GET", "/stats")]
    dumps = reporter.folder / "Dumps"
    [folder] = [p for p in dumps.iterdir()]
    assert folder.is_dir() and list(folder.iterdir()) == []
    # The event stays unset: the browser is not told that a dump is in place.
    # (A second waiter opens the same event, which the first keeps alive.)
    second = started(winrun.BIN / "crash_target.exe", "wait-event", event, "", "1")
    assert second.readline(timeout=60) == "ready"
    assert second.readline(timeout=60) == "timeout"


@pytest.fixture
def browser_keys(registry_lock, running_exclusive):
    """The browser's stored identifier and "Running" record, cleared before
    and after."""
    def clear():
        reg("delete", r"HKCU\Software\ZarnBrowser", "/f")
    with machine_ids_as_found():
        set_machine_id("MachineIDEx", None)
        clear()
        yield
        clear()


def test_values_the_other_build_stored_are_the_ones_this_build_reads(browser_keys, reporter, tmp_path):
    """A browser of the other width (standing in: the other build's crash
    target) stores the identifier and the record of its processes where the
    browser keeps them, in the 32-bit view; this build finds exactly those
    values. In the 64-bit build's run that is a value the 32-bit build wrote."""
    writer = other_build("crash_target.exe")
    stored = f"stored-by-the-{OTHER_WIDTH}-bit-build"
    for args in (["HKLM", r"SOFTWARE\ZarnBrowserPID", "MachineIDEx", stored],
                 ["HKCU", r"SOFTWARE\ZarnBrowser\Running", "renderer-77", "1"],
                 ["HKCU", r"SOFTWARE\ZarnBrowser\Running", "gpu-5", "1"]):
        assert winrun.run(writer, ["registry-set", *args]).code == 0, args

    source = tmp_path / "browser.dmp"
    source.write_bytes(b"dump")
    reporter.run_job("--type=dump-process", "--process-type=renderer", "--version=3", "--pid=77",
                     "--no-upload", f"--dump-file={winrun.win_path(source)}")
    [archive] = (reporter.folder / "Dumps").glob("*.zip")
    assert archive.name.startswith(f"browser_renderer_3_{stored}_")
    assert reg_state(RUNNING_KEY)[0] == {"gpu-5": "1"}


LLDB = shutil.which("lldb-19")
DEMO_STACK = ["demo::MeasureTabTitle", "demo::RenderTab", "demo::RenderTab", "demo::RenderTab",
              "demo::OpenWindow", "demo::BrowserThread"]


@pytest.mark.skipif(winrun.ARCH != "x64", reason="the 64-bit build's dump of a 64-bit program")
@pytest.mark.skipif(LLDB is None, reason="lldb-19 is not installed")
def test_lldb_reads_the_64_bit_dump(running_shared, tmp_path):
    """The demo browser, built x86-64 with debug information, fails beside
    reporter.exe; its crash client has the report made, and the report that
    arrives holds a dump in which lldb finds the exception, its thread and
    the named frames of the failing thread, in order."""
    with RecordingServer() as server:
        app = Placed(tmp_path / "app", endpoint=report_endpoint(server))
        shutil.copy2(winrun.BIN / "demo_browser.exe", app.folder)
        run = crash_client.run_program(app.folder / "demo_browser.exe",
                                       ["crash", "tab-title", "180", "--process-type=renderer"], timeout=240)
        info = run.ids
        assert run.outcome == "set-the-event", run
        assert info["code"] == ACCESS_VIOLATION and run.code == crash_client.exit_code(ACCESS_VIOLATION)
        assert info["address"] > 2**32  # the 64-bit image lies above 4 GiB
        # The reporter packs and sends after the browser has ended.
        deadline = time.monotonic() + 120
        while not [r for r in server.requests if r.method == "POST"] and time.monotonic() < deadline:
            time.sleep(0.1)
        [post] = [r for r in server.requests if r.method == "POST"]
    assert post.target == ENDPOINT_PATH
    entries = dict(archive_entries(read_upload(post).archive))
    work = tmp_path / "lldb"
    work.mkdir()
    (work / "Process.dmp").write_bytes(entries["Process.dmp"])
    shutil.copy2(winrun.BIN / "demo_browser.exe", work)
    done = subprocess.run(
        [LLDB, "--no-lldbinit", "--batch",
         "-o", f'settings set target.exec-search-paths "{work}"',
         "-o", f'target create --core "{work / "Process.dmp"}"',
         "-o", "thread list", "-o", "bt"],
        cwd=work, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240,
        env={"PATH": "/usr/bin:/bin", "HOME": str(work), "LANG": "C.UTF-8"})
    out = done.stdout
    assert "(x86_64) was loaded" in out, out
    # The stopped thread is the failing one, stopped by its exception at its address.
    stopped = re.search(r"^\* thread #\d+: tid = (0x[0-9a-f]+), (0x[0-9a-f]+) .*"
                        r"stop reason = Exception (0x[0-9a-f]+) encountered at address (0x[0-9a-f]+)",
                        out, re.M)
    assert stopped, out
    tid, pc, code, address = (int(g, 16) for g in stopped.groups())
    assert (tid, code) == (info["tid"], ACCESS_VIOLATION)
    assert pc == address == info["address"]
    frames = re.findall(r"^\s+\*? ?frame #\d+: 0x[0-9a-f]+ demo_browser\.exe`([\w:]+)\(.*"
                        r" at demo_browser_tool\.cpp:\d+", out, re.M)
    assert frames == DEMO_STACK, out
