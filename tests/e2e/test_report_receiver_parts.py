"""The receiver's readings of what arrives, case by case: report names,
symbol names as lldb prints them, system modules, log tails, lldb's output."""
from __future__ import annotations

import io
from pathlib import Path

import pytest

from receiver import processing, stack, store

GUID = "0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize("name, parts", [
    (f"C:\\Zarn\\Dumps\\browser_gpu-process_1.2.3_ABC123_{GUID}_0.zip",
     {"process_type": "gpu-process", "version": "1.2.3", "machine_id": "ABC123", "guid": GUID, "shutdown": "0"}),
    (f"browser_browser_nover__{GUID}_1.zip",
     {"process_type": "browser", "version": "nover", "machine_id": "", "guid": GUID, "shutdown": "1"}),
    (f"browser_renderer_1_2_ID_{GUID}_00.zip",
     {"process_type": "renderer", "version": "1_2", "machine_id": "ID", "guid": GUID, "shutdown": "00"}),
    (f"browser_renderer_1_2__{GUID}_0.zip",
     {"process_type": "renderer", "version": "1_2", "machine_id": "", "guid": GUID, "shutdown": "0"}),
    (f"browser_renderer_1.0_ID_{GUID}_1_2.zip",
     {"process_type": "renderer", "version": "1.0", "machine_id": "ID", "guid": GUID, "shutdown": "1_2"}),
    # A stored machine identifier may look like a GUID; the GUID is the last.
    (f"browser_renderer_1.0_{'f' * 32}_{GUID}_0.zip",
     {"process_type": "renderer", "version": "1.0", "machine_id": "f" * 32, "guid": GUID, "shutdown": "0"}),
    (f"browser_freewifi_nover_0a1b2c3d4e5f_{GUID}_6.zip",
     {"process_type": "freewifi", "version": "nover", "machine_id": "0a1b2c3d4e5f", "guid": GUID, "shutdown": "6"}),
    ("C:\\App\\Dumps\\browser-1.0_ID_G_0.zip", {}),
    (f"browser_browser_1.0_ID_{GUID}_0.dmp", {}),
    (f"browser__1.0_ID_{GUID}_0.zip", {}),
    (f"browser_renderer_1.0_ID_{GUID}_.zip", {}),
    (f"browser_renderer_1.0_ID_{GUID.upper()}_0.zip", {}),
    (f"browser_renderer_1.0_{GUID}_0.zip", {}),
    (f"browser_renderer_1.0_I:D_{GUID}_0.zip", {}),
    (f"browser_browser_{'9' * 4301}_ID_{GUID}_0.zip",
     {"process_type": "browser", "version": "9" * 4301, "machine_id": "ID", "guid": GUID, "shutdown": "0"}),
    (f"browser_browser_1.\u00b2_ID_{GUID}_0.zip",
     {"process_type": "browser", "version": "1.\u00b2", "machine_id": "ID", "guid": GUID, "shutdown": "0"}),
    # Far longer than reporter.exe makes: not searched for GUIDs at all.
    (f"browser_browser_{('_' + GUID) * 400}_ID_{GUID}_0.zip", {}),
], ids=["full-path", "empty-machine-id", "version-with-underscore", "version-with-underscore-no-machine-id",
        "shutdown-with-underscore", "machine-id-like-a-guid", "log-report", "not-a-report-name", "not-an-archive",
        "empty-type", "empty-shutdown", "upper-case-guid", "no-machine-id-field", "not-a-plain-name",
        "4301-digit-version", "superscript-version", "too-long"])
def test_report_names(name, parts):
    assert store.report_name_parts(name) == parts


@pytest.mark.parametrize("printed, function", [
    ("demo::RenderTab(demo::Tab const&, int)", "demo::RenderTab(demo::Tab const&, int)"),
    ("__ZN4demo9RenderTabERKNS_3TabEi", "demo::RenderTab(demo::Tab const&, int)"),  # COFF symbol table
    ("_ZN4demo13BrowserThreadEPv@4", "demo::BrowserThread(void*)"),                # stdcall
    ("::wmain(int, wchar_t **)", "wmain(int, wchar_t **)"),
    ("BaseThreadInitThunk", "BaseThreadInitThunk"),
    ("_tab_thread@4", "tab_thread"),                                                # C stdcall
    ("@fast_path@8", "fast_path"),                                                  # C fastcall
    ("_not_decorated", "_not_decorated"),
    ("___lldb_unnamed_symbol42$$demo_browser.exe", None),
    ("", None),
], ids=["dwarf", "symbol-table", "stdcall", "global-scope", "c-name", "c-stdcall", "c-fastcall",
        "c-name-with-underscore", "unnamed", "empty"])
def test_function_names_as_lldb_prints_them(printed, function):
    assert stack.function_name(printed, stack.demangle([printed])) == function


@pytest.mark.parametrize("path, system", [
    ("C:\\windows\\system32\\ntdll.dll", True),
    ("c:\\WINDOWS\\SysWOW64\\kernel32.dll", True),
    ("\\\\?\\C:\\Windows\\System32\\user32.dll", True),
    ("D:\\Windows\\system32\\msvcrt.dll", True),
    ("Z:\\work\\windows\\demo_browser.exe", False),
    ("C:\\Program Files\\Zarn\\windows\\zarn.dll", False),
    ("C:\\windowsapps\\zarn.dll", False),
])
def test_system_modules_are_those_of_the_windows_folder(path, system):
    assert stack.is_system_module(path) is system


@pytest.mark.parametrize("log, tail, count", [
    (b"a\r\nb\r\nc\r\n", ["a", "b", "c"], 3),
    (b"a\nb", ["a", "b"], 2),
    (b"", [], 0),
    (b"".join(b"%d\n" % i for i in range(1, 501)), [str(i) for i in range(301, 501)], 500),
    (b"x" * (3 << 20) + b"\nend", ["x" * processing.MAX_LINE_CHARS, "end"], 2),
    ("caf\u00e9 \ufffd\n".encode() + b"\xff\xfe\n", ["caf\u00e9 \ufffd", "\ufffd\ufffd"], 2),
    # Lines across the reads' boundaries, and reads that end no line.
    (b"".join(b"%07d\n" % i for i in range(400000)), ["%07d" % i for i in range(399800, 400000)], 400000),
    (b"head\n" + b"y" * (5 << 20) + b"\n" + b"\n" * 300 + b"z",
     [""] * 199 + ["z"], 303),
    (b"a\n" + b"b" * ((1 << 20) - 2) + b"\nc\n", ["a", "b" * processing.MAX_LINE_CHARS, "c"], 3),
], ids=["crlf", "no-final-newline", "empty", "more-than-200", "line-longer-than-a-read", "not-utf8",
        "many-lines-across-reads", "long-line-then-many", "line-ending-at-a-read"])
def test_log_tails(log, tail, count):
    assert processing.log_tail(io.BytesIO(log)) == (tail, count)


def test_lldb_output_is_read_only_from_its_own_marked_lines():
    s = stack.SEPARATOR
    out = "\n".join([
        f"  @@Tnonce{s}1{s}0x24",
        f"    @@Fnonce{s}0{s}0x7bc0c51c{s}{s}{s}{s}",
        f"* @@Tnonce{s}2{s}0x108",
        f"  * @@Fnonce{s}0{s}0x0040827a{s}demo::F(){s} + 34{s}/src/a.cpp{s}55",
        f"    @@Fnonce{s}1{s}0x004082ca{s}demo::G(){s} + 4{s}{s}",
        # A line that is not lldb's frame line: another marker, or a field too many.
        f"    @@Fother{s}2{s}0x00400000{s}forged(){s}{s}{s}",
        f"    @@Fnonce{s}2{s}0x00400000{s}a{s}b(){s}{s}{s}",
        "error: demo_browser.exe {0x00001f03}: DIE has DW_AT_ranges",
    ])
    threads = stack.parse_backtraces(out, "nonce")
    assert [(t["id"], t["selected"], len(t["frames"])) for t in threads] == [(0x24, False, 1), (0x108, True, 2)]
    assert threads[1]["frames"] == [
        {"index": 0, "pc": 0x40827A, "function": "demo::F()", "pc_offset": 34, "file": "/src/a.cpp", "line": 55},
        {"index": 1, "pc": 0x4082CA, "function": "demo::G()", "pc_offset": 4, "file": None, "line": None}]


def frame(module, function=None, offset=0x10, system=False):
    return {"module": module, "function": function, "module_offset": offset, "address": 0x400000 + offset,
            "system": system}


@pytest.mark.parametrize("frames, expected", [
    ([frame("ntdll.dll", "RtlRaise", system=True), frame("a.exe", "f()"), frame("a.exe", "g()"),
      frame("b.dll", offset=0x2a), frame("a.exe", "main")], "a.exe!f() | a.exe!g() | b.dll+0x2a"),
    ([frame("ntdll.dll", "A", system=True), frame("kernel32.dll", system=True)],
     "ntdll.dll!A | kernel32.dll+0x10"),
    ([frame(None, offset=-0x400000)], "0x00000000"),
    ([], "(no stack: unreadable)"),
], ids=["skips-system-frames", "only-system-frames", "no-module", "no-frames"])
def test_signatures(frames, expected):
    assert stack.signature(frames, exception={}) == expected


class Stopped(BaseException):
    """The receiver ended at that moment (not an error it could handle)."""


def test_an_archive_cut_short_by_a_stop_never_stands_for_the_report(tmp_path, monkeypatch):
    """A receiver stopped while writing an archive sent no 200, so the report
    comes again after the restart: what the stop left must neither be listed
    nor make the new copy a duplicate."""
    name = f"browser_renderer_1.0_ID_{GUID}_0.zip"
    data = b"PK\x03\x04" + b"\0" * 200
    real_write = Path.write_bytes

    def stopped_half_way(path, content):
        real_write(path, content[:len(content) // 2])
        raise Stopped()

    monkeypatch.setattr(Path, "write_bytes", stopped_half_way)
    with pytest.raises(Stopped):
        store.Store(tmp_path).save_upload(data=data, file_name=name, content_type="application/zip",
                                          fields={"action": "upfile"}, entries=[], client="127.0.0.1",
                                          user_agent="test")
    monkeypatch.undo()

    restarted = store.Store(tmp_path)
    assert restarted.load() == []
    assert restarted.folders() == []
    assert restarted.stored_copy(name) is None


def test_every_thread_is_kept_the_crashing_one_first_and_the_others_bounded():
    threads = [{"id": 10 + i, "selected": False, "frames": [{"index": n, "pc": 0x401000 + n, "function": None,
                                                             "pc_offset": None, "file": None, "line": None}
                                                            for n in range(stack.MAX_FRAMES)]}
               for i in range(stack.MAX_THREADS + 5)]
    notes: list[str] = []
    kept = stack.walked_threads(threads, {"thread": 12}, [], notes)
    assert [t["id"] for t in kept[:4]] == [12, 10, 11, 13]
    assert [t["crashing"] for t in kept[:2]] == [True, False]
    assert len(kept) == stack.MAX_THREADS
    assert len(kept[0]["frames"]) == stack.MAX_FRAMES
    assert {len(t["frames"]) for t in kept[1:]} == {stack.MAX_OTHER_FRAMES}
    assert notes == [f"the dump lists {stack.MAX_THREADS + 5} threads: the first {stack.MAX_THREADS} are kept"]
    # Without an exception record, the thread lldb selected is the crashing one.
    threads[3]["selected"] = True
    notes = []
    assert stack.walked_threads(threads[:5], None, [], notes)[0]["id"] == 13
    assert notes == ["the stack shown is of thread 13: the dump has no exception record"]


def test_a_crash_record_keeps_a_bounded_number_of_threads_and_notes():
    threads = [{"id": i, "crashing": i == 299, "frames": []} for i in range(300)]
    crash = processing.bounded_crash({"threads": threads, "notes": [f"note {i}" for i in range(100)]})
    assert len(crash["threads"]) == processing.MAX_THREADS
    assert crash["threads"][0]["id"] == 299 and crash["threads"][0]["crashing"]
    assert len(crash["notes"]) == processing.MAX_NOTES + 1
    assert crash["notes"][-1] == f"and {100 + 1 - processing.MAX_NOTES} more notes"
    few = processing.bounded_crash({"threads": threads[:3], "notes": ["x" * 5000]})
    assert few["threads"] == threads[:3] and few["notes"] == ["x" * processing.MAX_NOTE_CHARS + "..."]
