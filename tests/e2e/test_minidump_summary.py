"""The minidump reader that the crash report tests and the demo rely on,
checked on dumps built here byte by byte."""
from __future__ import annotations

import json
import struct
import subprocess
import sys

import pytest

import minidump_summary as md
import winrun

TOOL = winrun.REPO / "tools" / "minidump_summary.py"


def module_record(base: int, size: int, name_rva: int) -> bytes:
    record = struct.pack("<QIIII", base, size, 0, 0, name_rva) + bytes(52 + 8 + 8 + 16)
    assert len(record) == md.MODULE_SIZE
    return record


def build_dump(*, exception_address: int = 0x401010, with_exception: bool = True) -> bytes:
    """Header, directory, then each stream; RVAs are computed as it grows."""
    names = ["C:\\app\\browser.exe", "C:\\windows\\system32\\ntdll.dll"]
    streams: list[tuple[int, bytes]] = []
    threads = struct.pack("<I", 2) + b"".join(
        struct.pack("<IIII", tid, 0, 0, 0) + bytes(8 + 16 + 8) for tid in (36, 252))
    streams.append((md.THREAD_LIST, threads))
    if with_exception:
        exception = struct.pack("<IIIIQQII", 252, 0, 0xC0000005, 0, 0, exception_address, 2, 0)
        exception += struct.pack("<15Q", 1, 0x10, *([0] * 13)) + bytes(8)
        streams.append((md.EXCEPTION, exception))
    streams.append((md.SYSTEM_INFO, struct.pack("<H", 0) + bytes(54)))
    memory = struct.pack("<I", 1) + struct.pack("<QII", 0x10000, 4096, 0)
    streams.append((md.MEMORY_LIST, memory))

    count = len(streams) + 1  # and the module list, whose names follow it
    offset = 32 + 12 * count
    directory, body = b"", b""
    for stype, data in streams:
        directory += struct.pack("<III", stype, len(data), offset + len(body))
        body += data
    module_rva = offset + len(body)
    module_list_size = 4 + 2 * md.MODULE_SIZE
    name_rvas, strings = [], b""
    for name in names:
        name_rvas.append(module_rva + module_list_size + len(strings))
        encoded = name.encode("utf-16-le")
        strings += struct.pack("<I", len(encoded)) + encoded
    modules = struct.pack("<I", 2) + module_record(0x400000, 0x10000, name_rvas[0]) + \
        module_record(0x7BC00000, 0x100000, name_rvas[1])
    directory += struct.pack("<III", md.MODULE_LIST, len(modules), module_rva)
    body += modules + strings
    header = struct.pack("<4sIIIIIQ", b"MDMP", 0xA793, count, 32, 0, 0, 0x160)
    return header + directory + body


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
