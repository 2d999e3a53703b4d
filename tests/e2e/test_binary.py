"""What the built executable is: its imports, exports, manifest and the
status of a fatal stop."""
import re
import subprocess

import winrun

import pytest

# DLLs that ship with every supported Windows release, 32-bit and 64-bit.
SYSTEM_DLLS = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "shell32.dll", "wininet.dll",
               "dbghelp.dll", "iphlpapi.dll", "ole32.dll", "user32.dll", "ws2_32.dll",
               "rpcrt4.dll", "shlwapi.dll", "version.dll", "crypt32.dll", "secur32.dll"}

# Both programs, whichever build the run's tests use: (folder, file format, machine).
BUILDS = [("bin", "pei-i386", "i386"), ("bin64", "pei-x86-64", "x86-64")]


@pytest.fixture(params=BUILDS, ids=["32-bit", "64-bit"])
def build(request):
    folder, file_format, machine = request.param
    exe = winrun.BUILD / folder / "reporter.exe"
    return exe, file_format, machine


def objdump(path) -> str:
    return subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(path)], check=True,
                          capture_output=True, text=True).stdout


def test_imports_only_system_dlls(build):
    exe, file_format, _ = build
    dump = objdump(exe)
    imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
    assert "kernel32.dll" in imported
    assert imported <= SYSTEM_DLLS, imported - SYSTEM_DLLS
    assert f"file format {file_format}" in dump


def test_console_subsystem_of_its_width(build):
    exe, file_format, _ = build
    dump = objdump(exe)
    assert re.search(r"Subsystem\s+00000003", dump)  # Windows CUI
    assert f"file format {file_format}" in dump
    # PE32 for the 32-bit program, PE32+ for the 64-bit one.
    magic = "010b" if file_format == "pei-i386" else "020b"
    assert re.search(rf"Magic\s+{magic}", dump)


def test_manifest_is_embedded(build):
    exe, file_format, _ = build
    data = exe.read_bytes()
    assert b'level="asInvoker"' in data
    architecture = b"x86" if file_format == "pei-i386" else b"amd64"
    assert b'processorArchitecture="' + architecture + b'"' in data
    for guid in (b"e2011457-1546-43c5-a5fe-008deee3d3f0", b"35138b9a-5d96-4fbd-8e2d-a2440225f93a",
                 b"4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", b"1f676c76-80e1-4239-95bb-83d0f6d0da78",
                 b"8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"):
        assert guid in data


def test_fatal_stop_ends_with_breakpoint_status_and_writes_nothing(tmp_path):
    result = winrun.run(winrun.BIN / "fatal_stop_probe.exe", [], cwd=tmp_path, timeout=30)
    assert result.code == -0x7FFFFFFD  # 0x80000003 as a signed status
    assert result.stdout == b"" and result.stderr == b""
    assert list(tmp_path.iterdir()) == []
