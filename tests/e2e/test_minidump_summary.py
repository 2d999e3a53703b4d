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
from receiver import stack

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


def with_system(data: bytes, arch: int, product: int, version: tuple[int, int, int], service_pack: str | None,
                file_version: tuple[int, int] | None) -> bytes:
    """The dump with its system information and its first module's version
    resource filled in; the service pack's name appended (or an RVA past
    the end for None)."""
    d = md.parse(data)
    out = bytearray(data)
    system = d.stream(md.SYSTEM_INFO).rva
    name_rva = len(out) if service_pack is not None else len(out) + 1000
    struct.pack_into("<HHHBBIIIII", out, system, arch, 6, 0, 4, product, *version, 2, name_rva)
    if service_pack is not None:
        encoded = service_pack.encode("utf-16-le")
        out += struct.pack("<I", len(encoded)) + encoded
    if file_version:
        entry = d.stream(md.MODULE_LIST).rva + 4
        struct.pack_into("<IIII", out, entry + md.VERSION_INFO_AT, md.FIXED_FILE_INFO_SIGNATURE, 0x10000,
                         *file_version)
    return bytes(out)


@pytest.mark.parametrize("arch, product, version, service_pack, file_version, facts", [
    (0, 1, (6, 1, 7601), "Service Pack 1", (0x40002, 0x11),
     {"cpu": "x86", "bits": 32, "windows": "6.1", "build": 7601, "service_pack": "Service Pack 1",
      "windows_name": "Windows 7", "version": "4.2.0.17"}),
    (9, 1, (10, 0, 22631), "", None,
     {"cpu": "x86-64", "bits": 64, "windows": "10.0", "build": 22631, "service_pack": None,
      "windows_name": "Windows 11", "version": None}),
    (9, 3, (10, 0, 17763), None, (0xA0000, 0x456304AB),
     {"cpu": "x86-64", "bits": 64, "windows": "10.0", "build": 17763, "service_pack": None,
      "windows_name": None, "version": "10.0.17763.1195"}),
    (12, 1, (10, 0, 19045), None, None,
     {"cpu": "ARM64", "bits": 64, "windows": "10.0", "build": 19045, "service_pack": None,
      "windows_name": "Windows 10", "version": None}),
    (77, 1, (6, 3, 9600), None, None,
     {"cpu": "processor architecture 77", "bits": None, "windows": "6.3", "build": 9600, "service_pack": None,
      "windows_name": "Windows 8.1", "version": None}),
], ids=["windows-7-32-bit", "windows-11", "a-server-and-a-name-past-the-end", "arm64", "unknown-processor"])
def test_the_system_and_the_crashing_modules_version(arch, product, version, service_pack, file_version, facts):
    d = md.parse(with_system(build_dump(), arch, product, version, service_pack, file_version))
    record = stack.system_record(d)
    assert record == {k: v for k, v in facts.items() if k != "version"}
    assert stack.crashing_module_version(d, None) == {"module": "browser.exe", "version": facts["version"]}
