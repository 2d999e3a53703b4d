"""Crash stacks in the report receiver: real crashes of the demo browser,
reported by reporter.exe and walked by lldb with the symbols folder; and
every way that can go wrong, which must leave the report stored and shown."""
from __future__ import annotations

import html
import io
import json
import os
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

import winrun
from receiver_support import (CRASHES, DEMO_BROWSER, LOG_LINES, OTHER_BUILD, TAB_TITLE_STACK, ReceiverProcess,
                              copy_store, shared_crash_store, source_line, stored_archive, stored_record,
                              symbols_folder)

BOOKMARKS_STACK = ["demo::AverageBookmarkVisits(demo::BookmarkFolder const&)", "demo::LoadBookmarks()",
                   "demo::BrowserThread(void*)"]
TAB_TITLE_SIGNATURE = " | ".join("demo_browser.exe!" + f for f in TAB_TITLE_STACK[:3])
WINE_KERNEL32 = winrun.WINEPREFIX / "drive_c" / "windows" / "system32" / "kernel32.dll"


@pytest.fixture(scope="session")
def crashes(tmp_path_factory):
    return shared_crash_store(tmp_path_factory)


def own_frames(crash: dict) -> list[dict]:
    return [f for f in crash["frames"] if not f["system"]]


@pytest.mark.parametrize("index, code, stack, fault_marker", [
    (0, 0xC0000005, TAB_TITLE_STACK, "FAULT: tab-title"),
    (3, 0xC0000094, BOOKMARKS_STACK, "FAULT: bookmarks"),
], ids=["access-violation", "divide-by-zero"])
def test_a_real_crash_names_its_functions_in_order_with_the_faulting_line(crashes, index, code, stack,
                                                                           fault_marker):
    record = stored_record(crashes, index)
    assert record["processing"]["state"] == "done"
    crash = record["crash"]
    assert crash["stack_source"] == "lldb" and crash["symbolicated"]
    assert (crash["exception"]["code"], crash["exception"]["module"]) == (code, "demo_browser.exe")
    assert crash["thread"] == crash["exception"]["thread"]
    frames = own_frames(crash)
    assert [f["function"] for f in frames] == stack
    assert {f["module"] for f in frames} == {"demo_browser.exe"}
    assert all(Path(f["file"]).name == "demo_browser_tool.cpp" and f["line"] for f in frames)
    assert frames[0]["line"] == source_line(fault_marker)
    assert frames[0]["address"] == crash["exception"]["address"]
    # The thread's start lies in the system's modules, below the program's
    # frames. A 64-bit walk goes on into them only with their files, which
    # this store was not given (docs/symbols.md): it ends at the thread's
    # own function.
    below = crash["frames"][len(frames):]
    assert all(f["system"] for f in below)
    if winrun.ARCH != "x64":
        assert below
    matched = [m for m in crash["modules"] if m["file"] == "demo_browser.exe"]
    assert len(matched) == 1 and matched[0]["symbols"].endswith("1.0.x/demo_browser.exe")


def test_crashes_of_one_kind_share_a_signature_and_the_texts_are_kept(crashes):
    records = [stored_record(crashes, i) for i in range(len(CRASHES))]
    signatures = [r["crash"]["signature"] for r in records]
    assert signatures[:3] == [TAB_TITLE_SIGNATURE] * 3
    assert signatures[3] == " | ".join("demo_browser.exe!" + f for f in BOOKMARKS_STACK)
    for record, (_, version, process_type, info) in zip(records, CRASHES):
        assert (record["report"]["version"], record["report"]["process_type"]) == (version, process_type)
        assert record["texts"]["browser_info"] == info
        assert record["texts"]["log_lines"] == LOG_LINES
        assert record["texts"]["log_tail"] == [f"line {i:03d} <i>of the browser log</i>"
                                               for i in range(LOG_LINES - 199, LOG_LINES + 1)]


def with_dump(data: bytes, dump: Callable[[bytes], bytes]) -> bytes:
    """The archive with its Process.dmp replaced, every other entry kept."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for info in source.infolist():
            content = source.read(info)
            z.writestr(info.filename, dump(content) if info.filename == "Process.dmp" else content)
    return out.getvalue()


def lldb_children(pid: int) -> list[str]:
    """The lldb processes among the receiver's descendants (its processing
    children start them)."""
    parents: dict[int, int] = {}
    names: dict[int, str] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except (OSError, ValueError):
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        names[int(entry.name)] = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(entry.name)] = int(fields[1])

    def descends(p: int) -> bool:
        while p > 1:
            p = parents.get(p, 0)
            if p == pid:
                return True
        return False

    return [name for p, name in names.items() if "lldb" in name and descends(p)]


@dataclass
class Degraded:
    id: str
    args: Callable[[Path], list[str]]
    check: Callable[[dict, dict], None]        # (crash, the symbolicated crash of the same dump)
    note: str
    dump: Callable[[bytes], bytes] = field(default=lambda d: d)
    # Without lldb the next start that finds it works the report out again.
    state: str = "done"


def unnamed_program_frames(crash: dict, good: dict) -> None:
    assert crash["stack_source"] == "lldb" and not crash["symbolicated"]
    assert [f["address"] for f in crash["frames"]] == [f["address"] for f in good["frames"]]
    frames = own_frames(crash)
    assert frames and all(f["function"] is None and f["offset"] == f["module_offset"] for f in frames)
    assert crash["signature"] == " | ".join(f"demo_browser.exe+0x{f['module_offset']:x}" for f in frames[:3])


def exception_frame_alone(crash: dict, good: dict) -> None:
    assert crash["stack_source"] == "exception record"
    [frame] = crash["frames"]
    assert (frame["module"], frame["address"]) == ("demo_browser.exe", good["exception"]["address"])
    assert frame["module_offset"] == good["exception"]["module_offset"]
    assert crash["signature"] == f"demo_browser.exe+0x{frame['module_offset']:x}"


def no_stack(crash: dict, good: dict) -> None:
    assert crash["frames"] == [] and crash["exception"] is None
    assert crash["signature"] == "(no stack: unreadable minidump)"


def system_dll_named(crash: dict, good: dict) -> None:
    assert crash["signature"] == TAB_TITLE_SIGNATURE
    assert [f["function"] for f in own_frames(crash)] == TAB_TITLE_STACK
    named = {f["module"]: f["function"] for f in crash["frames"] if f["system"] and f["function"]}
    assert named == {"kernel32.dll": "BaseThreadInitThunk"}


DEGRADED = [
    Degraded("no-symbols-folder", lambda tmp: [], unnamed_program_frames,
             "no symbols folder: frames show module and offset"),
    Degraded("another-build-of-the-same-file",
             lambda tmp: ["--symbols", str(symbols_folder(tmp / "symbols", ("1.0.x", OTHER_BUILD)))],
             unnamed_program_frames, "the symbols folder holds only other builds of it"),
    Degraded("a-system-dll-among-the-symbols",
             lambda tmp: ["--symbols", str(symbols_folder(tmp / "symbols", ("1.0.x", DEMO_BROWSER),
                                                          ("wine", WINE_KERNEL32)))],
             system_dll_named, ""),
    Degraded("cut-dump", lambda tmp: [], no_stack, "the minidump cannot be read",
             dump=lambda d: d[:len(d) // 2]),
    Degraded("garbage-dump", lambda tmp: [], no_stack, "the minidump cannot be read: no MDMP signature",
             dump=lambda d: b"<not a dump>" * 300),
    Degraded("lldb-times-out",
             lambda tmp: ["--symbols", str(symbols_folder(tmp / "symbols", ("1.0.x", DEMO_BROWSER))),
                          "--lldb-timeout", "0.01"],
             exception_frame_alone, "lldb did not finish within 0.01 s and was stopped"),
    Degraded("no-lldb", lambda tmp: ["--lldb", "/nonexistent/lldb"], exception_frame_alone,
             "lldb was not found", state="done without lldb"),
]


@pytest.mark.parametrize("case", DEGRADED, ids=[c.id for c in DEGRADED])
def test_a_report_is_stored_and_shown_whatever_its_stack_gives(crashes, tmp_path, case):
    good = stored_record(crashes, 0)["crash"]
    data, name = stored_archive(crashes, 0)
    data = with_dump(data, case.dump)
    with ReceiverProcess(tmp_path / "store", *case.args(tmp_path)) as receiver:
        folder = receiver.upload(data, name)
        record = receiver.processed(folder)
        assert lldb_children(receiver.proc.pid) == []
        crash = record["crash"]
        case.check(crash, good)
        assert not case.note or any(case.note in n for n in crash["notes"]), crash["notes"]
        assert record["processing"]["state"] == case.state
        assert (tmp_path / "store" / folder / record["archive"]).read_bytes() == data
        page = receiver.page(f"/reports/{folder}")
        assert html.escape(crash["signature"].split(" | ")[0]) in page
        assert all(html.escape(n) in page for n in crash["notes"])
        assert html.escape(good["exception"]["summary"]) in page or crash["exception"] is None
        assert f"/reports/{folder}" in receiver.page("/")
        assert receiver.proc.poll() is None


def test_reports_whose_processing_never_finished_are_taken_up_at_start(crashes, tmp_path):
    store = copy_store(crashes, tmp_path / "store")
    first, last = crashes["reports"][0]["folder"], crashes["reports"][-1]["folder"]
    # Stopped after storing, before processing: the record as the upload left it.
    record = json.loads((store / first / "report.json").read_text())
    for key in ("crash", "texts"):
        record.pop(key)
    record["processing"] = {"state": "pending"}
    (store / first / "report.json").write_text(json.dumps(record))
    # Stopped between the archive and its record.
    os.remove(store / last / "report.json")
    symbols = symbols_folder(tmp_path / "symbols", ("1.0.x", DEMO_BROWSER))
    with ReceiverProcess(store, "--symbols", str(symbols)) as receiver:
        assert receiver.processed(first)["crash"]["signature"] == TAB_TITLE_SIGNATURE
        rebuilt = receiver.processed(last)
        assert rebuilt["rebuilt"] and rebuilt["crash"]["signature"] == stored_record(crashes, 3)["crash"]["signature"]
        assert rebuilt["report"]["version"] == "1.0.1"
        index = receiver.page("/")
        assert all(f"/reports/{r['folder']}" in index for r in crashes["reports"])


def test_reprocess_works_every_stack_out_again(crashes, tmp_path):
    store = copy_store(crashes, tmp_path / "store")
    with ReceiverProcess(store, "--reprocess") as receiver:  # now without symbols
        for report in crashes["reports"]:
            crash = receiver.processed(report["folder"])["crash"]
            assert crash["stack_source"] == "lldb" and not crash["symbolicated"]
            assert crash["signature"].startswith("demo_browser.exe+0x")
