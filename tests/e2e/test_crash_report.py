"""The crash report job end to end: a real faulting process is dumped, the
report is packed, sampled and posted to a loopback report server, and what
each run leaves in "Dumps" is checked against where it ended."""
from __future__ import annotations

import os
import subprocess
import tempfile
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path, PureWindowsPath

import pytest

import minidump_summary
import winrun
from apps import ENDPOINT_PATH, Placed, report_endpoint
from crash_runs import CrashReporter
from kept_reports import user_dumps_prefix
from receiver import report_name
from registry import machine_id_in_both_views, machine_ids_as_found, reg, reg_state, set_machine_id
from servers import RecordingServer, closed_port, http_response
from uploads import archive_entries, read_upload

ACCESS_VIOLATION = 0xC0000005
RUNNING_KEY = r"HKCU\Software\ZarnBrowser\Running"


# --- the program, its server and its target -----------------------------------

@pytest.fixture
def crash(reporter, server, running_shared) -> CrashReporter:
    return CrashReporter(reporter.folder, server)


@pytest.fixture
def start_target():
    """Starts crash_target.exe in a mode; every target is killed at the end."""
    started = []

    def start(*args: str) -> winrun.Background:
        # A detached Wine server must be up first, or the target would start
        # one that holds its output pipe open after it is stopped.
        winrun.ensure_prefix()
        target = winrun.Background(winrun.BIN / "crash_target.exe", list(args))
        started.append(target)
        return target

    yield start
    for target in started:
        target.stop()


@pytest.fixture
def faulted(start_target) -> dict[str, int]:
    """A target that faulted and waits in its exception filter."""
    line = start_target("fault", "300").readline(timeout=120)
    info = winrun.fault_fields(line)
    assert info["code"] == ACCESS_VIOLATION, line
    return info


def posts(server) -> list:
    return [r for r in server.requests if r.method == "POST"]


def summary_of(data: bytes) -> minidump_summary.Summary:
    return minidump_summary.parse(data)


def write(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


# --- the registry ---------------------------------------------------------------

def fill_running(values: list[str], subkey: str | None = None) -> None:
    """Writes the "Running" record in one import: string values "1"."""
    lines = ["REGEDIT4", "", f"[{RUNNING_KEY.replace('HKCU', 'HKEY_CURRENT_USER')}]"]
    lines += [f'"{name}"="1"' for name in values]
    if subkey:
        lines += ["", f"[{RUNNING_KEY.replace('HKCU', 'HKEY_CURRENT_USER')}\\{subkey}]", '"x"="1"']
    with tempfile.TemporaryDirectory(prefix="zr-reg-") as work:
        path = Path(work) / "running.reg"
        path.write_text("\r\n".join(lines) + "\r\n", encoding="ascii")
        result = reg("import", winrun.win_path(path))
        assert result.returncode == 0, result.stderr
    assert set(reg_state(RUNNING_KEY)[0]) >= set(values)


@pytest.fixture
def machine_id(running_exclusive):
    """Sets the stored identifier under HKEY_CURRENT_USER for one test, and
    leaves every identifier as it found it."""
    with machine_ids_as_found():
        yield lambda value: set_machine_id("MachineIDEx", value)


# --- the whole road -----------------------------------------------------------

def test_whole_road(machine_id, reporter, start_target, faulted, tmp_path):
    # The locks (through machine_id) come before the target: a target that
    # waited out a long lock would end before it could be dumped.
    machine_id("test-machine-7")
    reg("delete", r"HKCU\Software\ZarnBrowser", "/f")
    fill_running([f"renderer-{faulted['pid']}", "gpu-5"])

    release_upload = threading.Event()

    def hold_upload(req):
        # The upload waits until the event's waiter has looked at the folder.
        if req.method == "POST":
            release_upload.wait(30)
        return http_response()

    log_bytes = b"first line\r\nsecond line\r\n" * 50
    log = write(tmp_path / "browser.log", log_bytes)
    event = f"zr-crash-{uuid.uuid4().hex}"

    with RecordingServer(hold_upload) as server:
        crash = CrashReporter(reporter.folder, server)
        waiter = start_target("wait-event", event, winrun.win_path(crash.dumps), "300")
        assert waiter.readline(timeout=120) == "ready"
        args = [f"--stats-url={server.url}/stats?run=1", "--process-type=renderer",
                "--version=1.2.3.4", "--shutdown=0", f"--pid={faulted['pid']}",
                f"--tid={faulted['tid']}", f"--exptr={faulted['exptr']}",
                f"--log-file={winrun.win_path(log)}", "--browser-info=build=42; channel=beta",
                f"--event={event}"]
        with ThreadPoolExecutor(1) as pool:
            run = pool.submit(crash.run, *args)
            line = None
            while line is None and not run.done():
                try:
                    line = waiter.readline(timeout=2)
                except TimeoutError:
                    pass
            if line is None:
                try:
                    line = waiter.readline(timeout=10)
                except TimeoutError:
                    pass
            if line is None:
                run.result()  # a failed run says why
                pytest.fail(f"the run ended without setting the event: {crash.entries()}")
            assert line == "set"
            # The waiter lists the folder and ends; the rest of its output is
            # read to the end.
            waiter.proc.wait(timeout=120)
            seen = waiter.rest().splitlines()
            assert seen and seen[-1] == "end", seen
            seen = seen[:-1]
            release_upload.set()
            run.result(timeout=120)
        requests = list(server.requests)

    # The ping came first, then exactly one upload.
    assert [(r.method, r.target) for r in requests] == [
        ("GET", "/stats?run=1"), ("POST", ENDPOINT_PATH)]

    # The folder is gone after the upload; its archive stays beside it.
    assert crash.folders() == []
    archive = crash.only_archive()
    name = report_name.parse(archive.stem)
    assert name, archive.name
    assert (name.process_type, name.version, name.machine_id) == ("renderer", "1.2.3.4", "test-machine-7")
    assert name.shutdown == "0"

    # When the event was set, the dump and the log copy were in place.
    sizes = dict(line.rsplit(" ", 1) for line in seen)
    assert int(sizes[f"{archive.stem}\\Process.dmp"]) > 0
    assert int(sizes[f"{archive.stem}\\debug.log"]) == len(log_bytes)

    entries = archive_entries(archive)
    assert [n for n, _ in entries] == ["Process.dmp", "browser_info.log", "debug.log"]
    contents = dict(entries)
    assert contents["browser_info.log"] == b"build=42; channel=beta"
    assert contents["debug.log"] == log_bytes

    dump = summary_of(contents["Process.dmp"])
    assert dump.signature == "MDMP"
    assert dump.flags == 0x160  # the dump type it was written with
    assert dump.exception is not None
    assert dump.exception.thread_id == faulted["tid"]
    assert dump.exception.code == ACCESS_VIOLATION
    assert dump.exception.address == faulted["address"]
    assert faulted["tid"] in dump.threads
    assert dump.faulting_module and dump.faulting_module.lower().endswith("crash_target.exe")

    # The archive that was posted is the one kept on disk.
    upload = read_upload(requests[1])
    assert upload.archive == archive.read_bytes()
    assert upload.filename == winrun.win_path(archive)

    values, _ = reg_state(RUNNING_KEY)
    assert values == {"gpu-5": "1"}


# --- the minidump -------------------------------------------------------------

@pytest.mark.parametrize("drop", ["tid", "exptr"])
def test_dump_without_thread_or_address_has_no_exception(crash, faulted, drop):
    args = {"pid": faulted["pid"], "tid": faulted["tid"], "exptr": faulted["exptr"]}
    del args[drop]
    crash.run("--process-type=renderer", "--no-upload",
              *(f"--{k}={v}" for k, v in args.items()))
    assert crash.folders() == []
    dump = summary_of(dict(archive_entries(crash.only_archive()))["Process.dmp"])
    assert dump.signature == "MDMP"
    assert dump.exception is None
    assert dump.stream(minidump_summary.EXCEPTION) is None
    assert any(m.name.lower().endswith("crash_target.exe") for m in dump.modules)


def test_exception_address_above_two_gigabytes(crash, faulted):
    """A large-address-aware browser may hand over an address above 2^31,
    written unsigned or as the negative number with the same bits; a 64-bit
    browser an address above 4 GiB, which the 64-bit build takes whole."""
    high = faulted["high"]
    if winrun.ARCH == "x64":
        if high < 2**32:
            pytest.skip("no room above 4 GiB for the target's copy of its record")
        forms = (str(high), f"+{high}")
    else:
        if high < 2**31:
            pytest.skip("no room above 2^31 for the target's copy of its record")
        forms = (str(high), str(high - 2**32))
    for written in forms:
        crash.run("--process-type=renderer", "--no-upload", f"--pid={faulted['pid']}",
                  f"--tid={faulted['tid']}", f"--exptr={written}")
    archives = crash.archives()
    assert len(archives) == 2 and crash.folders() == []
    for archive in archives:
        dump = summary_of(dict(archive_entries(archive))["Process.dmp"])
        assert dump.exception is not None
        assert dump.exception.thread_id == faulted["tid"]
        assert dump.exception.address == faulted["address"]


# --- where a run ends, and what it leaves ---------------------------------------

class TestWhereTheRunEnds:
    def test_dumps_cannot_be_made_beside_the_program(self, server, tmp_path):
        # The user's own place takes the report for the run (more of it in
        # test_user_dumps.py).
        with user_dumps_prefix() as (env, user_dumps):
            crash = CrashReporter(tmp_path / "app", server)
            source = write(tmp_path / "browser.dmp", b"dump")
            if subprocess.run(["chattr", "+i", str(crash.folder)], capture_output=True).returncode:
                pytest.skip("the file system cannot make a folder immutable")
            try:
                crash.run(f"--stats-url={server.url}/stats", "--process-type=renderer",
                          f"--dump-file={winrun.win_path(source)}", env=env)
            finally:
                subprocess.run(["chattr", "-i", str(crash.folder)], check=True)
            assert not crash.dumps.exists()
            [archive] = [p.name for p in user_dumps.iterdir()]
            assert archive.startswith("browser_renderer_") and archive.endswith(".zip")
        [upload] = [r for r in server.requests if r.method == "POST"]
        assert read_upload(upload).filename.endswith("\\ZarnBrowser\\Dumps\\" + archive)

    def test_executable_path_too_long_to_read_whole(self, tmp_path, server):
        # A cut module path names another folder; nothing may be made there,
        # so the user's own place takes the run.
        deep = tmp_path / ("d" * (262 - len(winrun.win_path(tmp_path)) - 1))
        deep.mkdir()
        Placed(deep, endpoint=report_endpoint(server))
        source = write(tmp_path.parent / f"{tmp_path.name}-browser.dmp", b"dump")
        with user_dumps_prefix() as (env, user_dumps):
            # CreateProcessW refuses so long a path; wine's own start takes it.
            result = subprocess.run(
                ["wine", str(deep / "reporter.exe"), "--type=dump-process",
                 f"--stats-url={server.url}/stats", "--process-type=renderer",
                 f"--dump-file={winrun.win_path(source)}"],
                env=winrun.wine_env(env), stdin=subprocess.DEVNULL, capture_output=True,
                timeout=60, start_new_session=True)
            made = sorted(p.name for p in user_dumps.iterdir()) if user_dumps.exists() else []
        if winrun.ARCH == "x64" and b"ShellExecuteEx failed" in result.stdout:
            # Nothing ran, so nothing can have been made either.
            assert sorted(p.name for p in deep.iterdir()) == ["reporter.exe", "reporter.ini"]
            assert made == []
            pytest.skip("Wine's 64-bit start takes no path this long (tests/wine-gaps.md)")
        assert result.returncode == 0 and result.stdout == b"" and result.stderr == b""
        assert sorted(p.name for p in deep.iterdir()) == ["reporter.exe", "reporter.ini"]
        assert sorted(p.name for p in tmp_path.iterdir()) == [deep.name]
        # reporter.ini beside the program cannot be found either: the built-in
        # endpoint, which answers nothing, and the report is kept for later.
        [name] = [entry for entry in made if "." not in entry]
        assert made == [name, f"{name}.pending", f"{name}.zip"]
        assert [r for r in server.requests if r.method == "POST"] == []

    @pytest.mark.parametrize("pid", [None, "abc", "0"], ids=["absent", "not-a-number", "zero"])
    def test_dump_failed_leaves_empty_folder(self, crash, server, start_target, pid):
        event = f"zr-crash-{uuid.uuid4().hex}"
        waiter = start_target("wait-event", event, "", "3")
        assert waiter.readline(timeout=120) == "ready"
        args = ["--process-type=renderer", f"--event={event}", f"--stats-url={server.url}/s"]
        if pid is not None:
            args.append(f"--pid={pid}")
        crash.run(*args)
        assert list(crash.only_folder().iterdir()) == []
        assert crash.archives() == []
        assert [r.method for r in server.requests] == ["GET"]
        assert waiter.readline(timeout=10) == "timeout"

    def test_packing_failed_keeps_folder(self, crash, server, tmp_path):
        log = write(tmp_path / "browser.log", b"log")
        crash.run("--process-type=renderer",
                  f"--dump-file={winrun.win_path(tmp_path / 'missing.dmp')}",
                  f"--log-file={winrun.win_path(log)}", "--browser-info=x")
        folder = crash.only_folder()
        assert sorted(p.name for p in folder.iterdir()) == ["browser_info.log", "debug.log"]
        assert posts(server) == []

    @pytest.mark.parametrize("answer", [500, 404, None], ids=["500", "404", "closed"])
    def test_upload_refused_keeps_folder_and_archive(self, reporter, running_shared, tmp_path,
                                                     answer):
        source = write(tmp_path / "browser.dmp", b"dump bytes")
        respond = (lambda req: None) if answer is None else \
            (lambda req: http_response(answer, b"no", reason="Refused"))
        with RecordingServer(respond) as server:
            crash = CrashReporter(reporter.folder, server)
            crash.run("--process-type=renderer", f"--dump-file={winrun.win_path(source)}")
            assert len(posts(server)) == 1
        folder = crash.only_folder()
        assert sorted(p.name for p in folder.iterdir()) == ["Process.dmp", "browser_info.log"]
        assert (folder / "Process.dmp").read_bytes() == b"dump bytes"
        assert crash.only_archive().stem == folder.name

    def test_unreachable_server_keeps_folder_and_archive(self, reporter, running_shared,
                                                         tmp_path):
        crash = CrashReporter(reporter.folder, closed_port())
        source = write(tmp_path / "browser.dmp", b"dump")
        crash.run("--process-type=renderer", f"--dump-file={winrun.win_path(source)}")
        assert crash.only_archive().stem == crash.only_folder().name

    def test_uploaded_leaves_only_archive(self, crash, server, tmp_path):
        source = write(tmp_path / "browser.dmp", b"dump")
        crash.run("--process-type=renderer", f"--dump-file={winrun.win_path(source)}")
        assert crash.folders() == []
        assert len(crash.archives()) == 1 and len(posts(server)) == 1


def test_silent_statistics_server_costs_the_report_only_its_ping(crash, server, faulted,
                                                                 start_target):
    """The ping before the dump gives up after 5 s: the failed process is
    dumped, the browser's event set and the report sent all the same."""
    event = f"zr-crash-{uuid.uuid4().hex}"
    waiter = start_target("wait-event", event, "", "90")
    assert waiter.readline(timeout=120) == "ready"
    with RecordingServer(silent=True) as stats:
        crash.run("--process-type=renderer", f"--stats-url={stats.url}/stats",
                  f"--pid={faulted['pid']}", f"--tid={faulted['tid']}",
                  f"--exptr={faulted['exptr']}", f"--event={event}", timeout=120)
        asked = [r.target for r in stats.requests]
    assert asked == ["/stats"]
    assert waiter.readline(timeout=30) == "set"
    dump = summary_of(dict(archive_entries(crash.only_archive()))["Process.dmp"])
    assert dump.exception is not None and dump.exception.thread_id == faulted["tid"]
    assert crash.folders() == [] and len(posts(server)) == 1


# --- what goes into the archive -------------------------------------------------

@pytest.mark.parametrize("info, log, expected", [
    ("build=1", b"log", {"browser_info.log": b"build=1", "debug.log": b"log"}),
    (None, b"log", {"browser_info.log": b"", "debug.log": b"log"}),
    ("caf\u00e9", b"log", {"browser_info.log": b"", "debug.log": b"log"}),
    ("build=1", None, {"browser_info.log": b"build=1"}),
], ids=["both", "no-info", "non-ascii-info", "no-log"])
def test_archive_entries(crash, server, tmp_path, info, log, expected):
    source = write(tmp_path / "browser.dmp", b"moved dump")
    args = ["--process-type=renderer", f"--dump-file={winrun.win_path(source)}"]
    if info is not None:
        args.append(f"--browser-info={info}")
    if log is not None:
        args.append(f"--log-file={winrun.win_path(write(tmp_path / 'b.log', log))}")
    crash.run(*args)  # "shutdown" absent: always sent
    entries = archive_entries(crash.only_archive())
    assert entries == [("Process.dmp", b"moved dump"), *expected.items()]
    assert len(posts(server)) == 1 and crash.folders() == []


def test_log_locked_by_another_process(crash, server, start_target, tmp_path):
    log = write(tmp_path / "browser.log", b"held")
    holder = start_target("hold", winrun.win_path(log), "60")
    assert holder.readline(timeout=120) == "ready"
    source = write(tmp_path / "browser.dmp", b"dump")
    crash.run("--process-type=renderer", f"--dump-file={winrun.win_path(source)}",
              f"--log-file={winrun.win_path(log)}")
    assert [n for n, _ in archive_entries(crash.only_archive())] == [
        "Process.dmp", "browser_info.log"]
    assert len(posts(server)) == 1


@pytest.mark.parametrize("url", ["", "not a url", "http://127.0.0.1:1/closed", ":"])
def test_stats_ping_result_is_ignored(crash, server, tmp_path, url, request):
    if url == ":" and not request.config.getoption("runxfail"):
        request.applymarker(pytest.mark.xfail(
            reason="Wine gap: InternetOpenUrlW faults on a URL with an empty scheme "
                   "(tests/wine-gaps.md)", strict=True))
    source = write(tmp_path / "browser.dmp", b"dump")
    crash.run("--process-type=renderer", f"--stats-url={url}",
              f"--dump-file={winrun.win_path(source)}")
    assert len(posts(server)) == 1 and crash.folders() == []


# --- dump-file and fulldump -----------------------------------------------------

def test_dump_file_is_moved_and_process_never_dumped(crash, server, faulted, tmp_path):
    source = write(tmp_path / "browser.dmp", b"the browser's own dump")
    crash.run("--process-type=renderer", f"--pid={faulted['pid']}", f"--tid={faulted['tid']}",
              f"--exptr={faulted['exptr']}", f"--dump-file={winrun.win_path(source)}")
    assert not source.exists()
    assert dict(archive_entries(crash.only_archive()))["Process.dmp"] == b"the browser's own dump"


def test_full_dump_moved_beside_folder(crash, server, tmp_path):
    source = write(tmp_path / "crash.dmp", b"ordinary")
    full = write(tmp_path / "crash-full.dmp", b"full memory")
    crash.run("--process-type=renderer", "--fulldump", f"--dump-file={winrun.win_path(source)}")
    assert not source.exists() and not full.exists()
    archive = crash.only_archive()
    assert [p.name for p in crash.full_dumps()] == [archive.stem + "-full.dmp"]
    assert crash.full_dumps()[0].read_bytes() == b"full memory"
    assert [n for n, _ in archive_entries(archive)] == ["Process.dmp", "browser_info.log"]
    assert crash.folders() == []


def test_full_dump_not_moved_for_short_dump_file_name(crash, server, tmp_path):
    # Three characters leave nothing to put "-full.dmp" after.
    work = tmp_path / "work"
    work.mkdir()
    write(work / "abc", b"ordinary")
    stray = write(work / "-full.dmp", b"unrelated")
    crash.run("--process-type=renderer", "--fulldump", "--dump-file=abc", cwd=work)
    assert stray.read_bytes() == b"unrelated"
    assert crash.full_dumps() == []
    assert dict(archive_entries(crash.only_archive()))["Process.dmp"] == b"ordinary"


def test_full_dump_of_live_process(crash, server, faulted):
    crash.run("--process-type=renderer", "--fulldump", f"--pid={faulted['pid']}",
              f"--tid={faulted['tid']}", f"--exptr={faulted['exptr']}", timeout=180)
    archive = crash.only_archive()
    ordinary = summary_of(dict(archive_entries(archive))["Process.dmp"])
    [full_path] = crash.full_dumps()
    assert full_path.name == archive.stem + "-full.dmp"
    full = summary_of(full_path.read_bytes())
    for dump in (ordinary, full):
        assert dump.exception is not None and dump.exception.thread_id == faulted["tid"]
    assert (ordinary.flags, full.flags) == (0x160, 0x126)
    assert full.stream(minidump_summary.MEMORY64_LIST) is not None
    assert full.memory_bytes > 10 * ordinary.memory_bytes
    assert crash.folders() == []


# --- no-upload ----------------------------------------------------------------

def test_no_upload_sends_nothing_and_removes_folder(crash, server, tmp_path):
    source = write(tmp_path / "browser.dmp", b"dump")
    crash.run("--process-type=renderer", "--no-upload", f"--dump-file={winrun.win_path(source)}")
    assert server.requests == []
    assert crash.folders() == []
    assert dict(archive_entries(crash.only_archive()))["Process.dmp"] == b"dump"


# --- sampling -------------------------------------------------------------------

# The program with its sampling draw fixed (ZR_FIXED_DRAW), beside reporter.exe
# in the same folder: one "Dumps", one reporter.ini.
FIXED_DRAW = "fixed_draw_reporter.exe"


def run_drawn(app: Placed, draw: int, *args: str, **kwargs) -> None:
    app.run_job("--type=dump-process", *args, env={"ZR_FIXED_DRAW": str(draw)}, **kwargs)


def test_sampling_sends_31_in_101_at_shutdown(reporter, server, running_shared, tmp_path):
    """Each of the 101 equally likely draws in turn: a report made at
    shutdown goes for the draws 0 to 30 and for no other, and "0" goes
    whatever the draw."""
    # Every report is counted at the end: no bound on the reports kept.
    crash = CrashReporter(reporter.folder, server, {"KeepReports": "0"})
    drawn = Placed(reporter.folder, FIXED_DRAW)
    runs = [(draw, "1" if draw % 2 else "00") for draw in range(101)]
    runs += [(draw, "0") for draw in (31, 100)]
    sources = [write(tmp_path / f"d{i}.dmp", b"dump %d" % i) for i in range(len(runs))]

    def one(i):
        draw, shutdown = runs[i]
        run_drawn(drawn, draw, "--process-type=renderer", f"--shutdown={shutdown}",
                  f"--dump-file={winrun.win_path(sources[i])}", timeout=120)

    with ThreadPoolExecutor(4) as pool:
        list(pool.map(one, range(len(runs))))

    sent = posts(server)
    sent_runs = {int(dict(read_upload(r).entries())["Process.dmp"].split()[1]) for r in sent}
    assert len(sent_runs) == len(sent)
    assert sent_runs == {i for i, (draw, shutdown) in enumerate(runs)
                         if shutdown == "0" or draw <= 30}
    assert len(sent) == 31 + 2

    # Every run kept its archive; exactly the sent ones lost their folder.
    archives = {p.stem for p in crash.archives()}
    folders = {p.name for p in crash.folders()}
    assert len(archives) == len(runs)
    assert folders <= archives and len(folders) == len(runs) - len(sent)
    sent_names = {PureWindowsPath(read_upload(r).filename).stem for r in sent}
    assert sent_names == archives - folders
    for name in folders:
        kept = int((crash.dumps / name / "Process.dmp").read_bytes().split()[1])
        assert runs[kept][0] > 30 and runs[kept][1] != "0"
    for name in archives:
        assert report_name.parse(name).shutdown in ("1", "00", "0")


# --- process types and the Running record ------------------------------------------

class TestRunningRecord:
    @pytest.fixture(autouse=True)
    def _serial(self, running_exclusive):
        reg("delete", r"HKCU\Software\ZarnBrowser", "/f")
        yield
        reg("delete", r"HKCU\Software\ZarnBrowser", "/f")

    @pytest.fixture
    def run(self, reporter, server, tmp_path):
        crash = CrashReporter(reporter.folder, server)

        def run(*args):
            source = write(tmp_path / f"{uuid.uuid4().hex}.dmp", b"dump")
            crash.run("--no-upload", f"--dump-file={winrun.win_path(source)}", *args)
            return crash

        return run

    def fill(self):
        fill_running(["renderer-77", "gpu-77", "Browser-77", "renderer-0", "browser-1"], "nested")

    def test_absent_type_is_browser_and_removes_whole_record(self, run):
        self.fill()
        crash = run("--pid=77")
        name = report_name.parse(crash.only_archive().stem)
        assert (name.process_type, name.version) == ("browser", "nover")
        # The whole record goes; the report's id is kept beside it.
        assert reg_state(r"HKCU\Software\ZarnBrowser") == ({"LastReportIds": name.guid}, [])

    @pytest.mark.parametrize("args, removed", [
        (["--process-type=renderer", "--pid=77"], "renderer-77"),
        (["--process-type=Browser", "--pid=77"], "Browser-77"),
        (["--process-type=renderer"], "renderer-0"),
        (["--process-type=renderer", "--pid=x7"], "renderer-0"),
    ], ids=["renderer", "case-differs", "pid-absent", "pid-malformed"])
    def test_other_types_remove_one_value(self, run, args, removed):
        self.fill()
        run(*args)
        values, subkeys = reg_state(RUNNING_KEY)
        expected = {"renderer-77", "gpu-77", "Browser-77", "renderer-0", "browser-1"} - {removed}
        assert set(values) == expected and subkeys == ["nested"]

    def test_missing_record_is_left_empty(self, run):
        run("--process-type=gpu", "--pid=3")
        assert reg_state(RUNNING_KEY) == ({}, [])

    def test_no_identifier_leaves_empty_part(self, run, machine_id):
        machine_id(None)
        crash = run("--process-type=gpu", "--version=9")
        name = crash.only_archive().stem
        # No adapter under Wine is a PCI adapter, so nothing stands in.
        assert name.startswith("browser_gpu_9__"), name


@pytest.mark.parametrize("stored", ["Z\u00fcrich", "\u65e5\u672c-\u6a5f\u68b0-7"],
                         ids=["latin", "cjk"])
def test_stored_identifier_goes_into_the_name_as_stored(machine_id, reporter, server, tmp_path,
                                                        stored):
    machine_id(stored)
    crash = CrashReporter(reporter.folder, server)
    source = write(tmp_path / "browser.dmp", b"dump")
    crash.run("--process-type=renderer", "--version=3", f"--dump-file={winrun.win_path(source)}")
    name = crash.only_archive().stem
    parts = report_name.parse(name)
    assert (parts.process_type, parts.version, parts.machine_id) == ("renderer", "3", stored)
    [post] = posts(server)
    assert PureWindowsPath(read_upload(post).filename).stem == name


def test_machine_wide_identifier_comes_from_the_32_bit_view(machine_id, reporter, server,
                                                             tmp_path):
    """On 64-bit Windows HKEY_LOCAL_MACHINE\\SOFTWARE has two views; the
    browser, a 32-bit program too, stores its identifier where a 32-bit
    program sees it."""
    crash = CrashReporter(reporter.folder, server)
    source = write(tmp_path / "browser.dmp", b"dump")
    with machine_id_in_both_views("MachineIDEx", "thirty-two", "sixty-four"):
        crash.run("--process-type=renderer", "--version=3", f"--dump-file={winrun.win_path(source)}")
    name = report_name.parse(crash.only_archive().stem)
    assert (name.process_type, name.version, name.machine_id) == ("renderer", "3", "thirty-two")


# --- bad input and faults ---------------------------------------------------------

class TestBadInputAndFaults:
    def test_pid_of_ended_process(self, crash, start_target):
        ended = start_target("idle", "0")
        pid = winrun.fault_fields(ended.readline(timeout=120))["pid"]
        ended.proc.wait(timeout=30)
        # Its process object may outlive it for a moment (the 64-bit prefix).
        assert winrun.run(winrun.BIN / "crash_target.exe", ["wait-gone", str(pid)]).code == 0
        crash.run("--process-type=renderer", f"--pid={pid}", "--tid=1", "--exptr=4096")
        assert list(crash.only_folder().iterdir()) == []
        assert crash.archives() == []

    @pytest.mark.parametrize("exptr", ["16", "4294967295", "99999999999"])
    def test_exception_address_pointing_nowhere(self, crash, server, faulted, exptr):
        crash.run("--process-type=renderer", f"--pid={faulted['pid']}",
                  f"--tid={faulted['tid']}", f"--exptr={exptr}")
        # The dump was begun and failed: the run ends with its file in place.
        folder = crash.only_folder()
        assert [p.name for p in folder.iterdir()] == ["Process.dmp"]
        assert crash.archives() == [] and posts(server) == []

    def test_target_ending_during_the_dump(self, crash, server, start_target):
        target = start_target("fault", "1")
        info = winrun.fault_fields(target.readline(timeout=120))
        crash.run("--process-type=renderer", f"--pid={info['pid']}", f"--tid={info['tid']}",
                  f"--exptr={info['exptr']}")
        # Either the dump was taken before the end and the report went out,
        # or it failed and the folder stays with what was begun.
        if crash.archives():
            assert crash.folders() == [] and len(posts(server)) == 1
        else:
            assert [p.name for p in crash.only_folder().iterdir()] in ([], ["Process.dmp"])
            assert posts(server) == []

    def test_read_only_dumps_folder(self, crash, server, tmp_path):
        crash.dumps.mkdir()
        winrun.wine_command("attrib", "+r", winrun.win_path(crash.dumps))
        os.chmod(crash.dumps, 0o555)
        try:
            writable = os.access(crash.dumps, os.W_OK)  # as root it still is
            source = write(tmp_path / "browser.dmp", b"dump")
            crash.run("--process-type=renderer", f"--dump-file={winrun.win_path(source)}")
        finally:
            os.chmod(crash.dumps, 0o755)
        if writable:
            # The read-only bit of a folder does not stop files being made in it.
            assert len(posts(server)) == 1 and crash.folders() == []
            assert len(crash.archives()) == 1
        else:
            # No report folder: the move and the packing fail, nothing is sent.
            assert crash.entries() == [] and posts(server) == []
            assert source.read_bytes() == b"dump"

    @pytest.mark.parametrize("folder_units", [250, 262, 400],
                             ids=["files-past-260", "folder-past-260", "folder-past-400"])
    def test_report_folder_past_the_classic_limit_goes_after_upload(
            self, tmp_path, server, machine_id, folder_units):
        """The program creates the report folder and its files at any length
        the system takes, and removes the folder after the upload all the
        same. The executable's own path stays within 260 units."""
        machine_id("m")
        name_units = len("\\Dumps\\browser_renderer_" + "v" * 8 + "_m_" + "0" * 32 + "_0")
        app_units = min(folder_units - name_units, 259 - len("\\reporter.exe"))
        version = "v" * (8 + folder_units - name_units - app_units)
        deep = tmp_path / ("d" * (app_units - len(winrun.win_path(tmp_path)) - 1))
        deep.mkdir()
        crash = CrashReporter(deep, server)
        source = write(tmp_path / "browser.dmp", b"dump")
        log = write(tmp_path / "browser.log", b"log")
        crash.run("--process-type=renderer", f"--version={version}",
                  f"--dump-file={winrun.win_path(source)}", f"--log-file={winrun.win_path(log)}")
        archive = crash.only_archive()
        assert len(winrun.win_path(archive)) == folder_units + len(".zip")
        assert crash.folders() == []
        [post] = posts(server)
        upload = read_upload(post)
        # The path as the program knows it, not the form handed to the system.
        assert upload.filename == winrun.win_path(archive)
        assert upload.entries() == [("Process.dmp", b"dump"), ("browser_info.log", b""),
                                    ("debug.log", b"log")]

    def test_killed_while_packing_leaves_no_archive_under_its_name(self, crash, tmp_path):
        """A run killed while it packs leaves its archive under the partial
        name only, beside the folder that holds the whole report."""
        dump = os.urandom(48 << 20)
        source = write(tmp_path / "browser.dmp", dump)
        run = winrun.Background(crash.placed.exe, ["--type=dump-process", "--process-type=renderer",
                                                "--no-upload", f"--dump-file={winrun.win_path(source)}"])
        try:
            deadline = time.monotonic() + 60
            while not list(crash.dumps.glob("*.zip.partial")) and time.monotonic() < deadline:
                if run.proc.poll() is not None:
                    pytest.fail(f"the run ended before it was killed: {crash.entries()}")
                time.sleep(0.02)
        finally:
            run.stop()
        [partial] = crash.dumps.glob("*.zip.partial")
        folder = crash.only_folder()
        assert partial.name == folder.name + ".zip.partial"
        assert crash.archives() == []
        assert (folder / "Process.dmp").read_bytes() == dump

    def test_archive_that_cannot_be_closed_whole_keeps_the_folder(self, crash, server, tmp_path):
        """A close that fails (here the file may grow no further once the
        entries are in) is a failed packing: nothing is sent, no archive
        stays, and the folder keeps the report."""
        dump = os.urandom(20000)
        source = write(tmp_path / "whole.dmp", dump)
        crash.run("--process-type=renderer", "--no-upload", f"--dump-file={winrun.win_path(source)}")
        whole = crash.only_archive().read_bytes()
        directory_offset = int.from_bytes(whole[-6:-2], "little")
        crash.only_archive().unlink()

        source = write(tmp_path / "browser.dmp", dump)
        result = winrun.run_with_file_size_limit(
            crash.placed.exe, ["--type=dump-process", "--process-type=renderer",
                            f"--dump-file={winrun.win_path(source)}"], directory_offset)
        assert result.returncode == 0 and result.stdout == b"" and result.stderr == b""
        assert posts(server) == []
        assert crash.entries() == [crash.only_folder().name]
        assert (crash.only_folder() / "Process.dmp").read_bytes() == dump


def test_names_from_the_command_line_stay_inside_dumps(crash, tmp_path):
    """Switch values become one folder name: separators and other units that
    a name cannot hold do not lead out of "Dumps"."""
    victim = tmp_path / "victim"
    victim.mkdir()
    write(victim / "keep.txt", b"keep")
    source = write(tmp_path / "d.dmp", b"dump")
    # Sampled: the folder of that name is removed with everything in it.
    run_drawn(Placed(crash.folder, FIXED_DRAW), 0, "--process-type=a/../..", "--version=b:c*d?",
              "--no-upload", "--shutdown=1\\..\\..\\..\\victim",
              f"--dump-file={winrun.win_path(source)}")
    assert crash.folders() == []
    assert len(crash.archives()) == 1
    assert (victim / "keep.txt").read_bytes() == b"keep"
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.endswith(".dmp")) == [
        "app", "victim"]
    for archive in crash.archives():
        assert archive.name.startswith("browser_a_.._.._b_c_d__")
        assert archive.stem.endswith("_1_.._.._.._victim")
