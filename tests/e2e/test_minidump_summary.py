"""The minidump reader that the crash report tests and the demo rely on,
checked on dumps built here byte by byte."""
from __future__ import annotations

import json
import struct
import subprocess
import sys

import pytest

import minidump_summary as md
import minidumps
import winrun

TOOL = winrun.REPO / "tools" / "minidump_summary.py"


def build_dump(*, exception_address: int = 0x401010, with_exception: bool = True) -> bytes:
    streams = [(md.THREAD_LIST, minidumps.thread_list([36, 252]))]
    if with_exception:
        streams.append((md.EXCEPTION, minidumps.exception_stream(252, 0xC0000005, exception_address, [1, 0x10])))
    streams.append((md.SYSTEM_INFO, struct.pack("<H", 0) + bytes(54)))
    streams.append((md.MEMORY_LIST, struct.pack("<I", 1) + struct.pack("<QII", 0x10000, 4096, 0)))
    modules = [("C:\\app\\browser.exe", 0x400000, 0x10000),
               ("C:\\windows\\system32\\ntdll.dll", 0x7BC00000, 0x100000)]
    return minidumps.minidump(streams, modules, flags=0x160)


def test_reads_every_part():
    d = md.parse(build_dump())
    assert (d.signature, d.version, d.flags) == ("MDMP", 0xA793, 0x160)
    assert [s.name for s in d.streams] == ["ThreadListStream", "ExceptionStream",
                                           "SystemInfoStream", "MemoryListStream",
                                           "ModuleListStream"]
    assert d.threads == [36, 252]
    assert (d.exception.thread_id, d.exception.code, d.exception.address) == (
        252, 0xC0000005, 0x401010)
    assert d.exception.parameters == [1, 0x10]
    assert [(m.name, m.base, m.size) for m in d.modules] == [
        ("C:\\app\\browser.exe", 0x400000, 0x10000),
        ("C:\\windows\\system32\\ntdll.dll", 0x7BC00000, 0x100000)]
    assert d.faulting_module == "C:\\app\\browser.exe"
    assert (d.processor_architecture, d.memory_ranges, d.memory_bytes) == (0, 1, 4096)


@pytest.mark.parametrize("address, module", [
    (0x7BC00000, "C:\\windows\\system32\\ntdll.dll"),  # first byte of a module
    (0x410000, None),                                  # one past the end of the first
])
def test_faulting_module_bounds(address, module):
    assert md.parse(build_dump(exception_address=address)).faulting_module == module


def test_no_exception_stream():
    d = md.parse(build_dump(with_exception=False))
    assert d.exception is None and d.faulting_module is None
    assert d.stream(md.EXCEPTION) is None


def test_every_truncation_is_refused_cleanly():
    data = build_dump()
    for length in range(len(data)):
        with pytest.raises(md.NotAMinidump):
            md.parse(data[:length])


def test_command_line_prints_json(tmp_path):
    good = tmp_path / "good.dmp"
    good.write_bytes(build_dump())
    bad = tmp_path / "bad.dmp"
    bad.write_bytes(b"MDMP" + bytes(10))
    out = subprocess.run([sys.executable, str(TOOL), str(good)], capture_output=True, text=True)
    assert out.returncode == 0
    assert json.loads(out.stdout)["exception"]["code"] == 0xC0000005
    out = subprocess.run([sys.executable, str(TOOL), str(bad)], capture_output=True, text=True)
    assert out.returncode == 1 and "error" in json.loads(out.stdout)
