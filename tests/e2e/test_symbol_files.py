"""The keys symbol files are filed and found by, read from the clang/lld
builds of the test programs and from damaged copies of them; the copy of a
dump that lldb reads; and tools/add-symbols as an integrator runs it."""
from __future__ import annotations

import errno
import io
import os
import shutil
import struct
import uuid
import zipfile
from pathlib import Path

import pytest

import minidump_summary as md
from receiver import filing, stack
from receiver.symbol_files import PdbIdentity, PeIdentity, identify
from receiver_support import windows_minidump
from symbol_support import BUILDS, OTHER_BUILD, add_symbols, codeview_of, crash_archive, shared_symbol_crashes

O2 = BUILDS["i686-O2"]
X64 = BUILDS["x64-O2"]


def objdump_header(program: Path) -> tuple[int, int]:
    """Time stamp and SizeOfImage as the PE headers give them, read by offset."""
    data = program.read_bytes()
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    (stamp,) = struct.unpack_from("<I", data, pe + 8)
    (size,) = struct.unpack_from("<I", data, pe + 24 + 56)
    return stamp, size


@pytest.mark.parametrize("build", [O2, X64, BUILDS["i686-O0"], OTHER_BUILD[False]], ids=lambda b: b.id)
def test_a_pe_file_and_its_pdb_give_the_keys_windows_uses(build):
    pe = identify(build.program)
    assert isinstance(pe, PeIdentity)
    stamp, size = objdump_header(build.program)
    assert (pe.time_date_stamp, pe.size_of_image, pe.key) == (stamp, size, f"{stamp:08X}{size:x}")
    guid, age, name = codeview_of(build.program)
    assert (pe.codeview.pdb_name, pe.codeview.key) == (name, f"{guid}{age:x}")
    pdb = identify(build.pdb)
    assert isinstance(pdb, PdbIdentity) and pdb.key == pe.codeview.key
    assert len(pdb.key) == 33 and pdb.key == pdb.key.upper()


def test_a_dwarf_build_names_no_pdb():
    pe = identify(BUILDS["i686-O2-dwarf"].program)
    assert isinstance(pe, PeIdentity) and pe.codeview is None


@pytest.mark.parametrize("source", [O2.program, O2.pdb, X64.program], ids=["pe32", "pdb", "pe32+"])
def test_damaged_files_give_a_key_or_none_never_an_error(tmp_path, source):
    data = source.read_bytes()
    target = tmp_path / "damaged"
    # Every cut in the headers, then cuts and flipped bytes through the rest.
    cuts = list(range(0, 1024)) + list(range(1024, len(data), 997))
    for cut in cuts:
        target.write_bytes(data[:cut])
        identify(target)
    for at in range(0, min(len(data), 16384), 7):
        damaged = bytearray(data)
        damaged[at] ^= 0xFF
        target.write_bytes(bytes(damaged))
        found = identify(target)
        assert found is None or isinstance(found, (PeIdentity, PdbIdentity))


@pytest.mark.parametrize("content", [b"", b"MZ", b"MZ" + b"\xff" * 62, b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0" +
                                     struct.pack("<IIIIII", 4096, 1, 0xFFFFFFFF, 1 << 30, 0, 0xFFFFFFFF),
                                     b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0" + struct.pack("<IIIIII", 3, 1, 1, 1, 0, 0),
                                     b"#!/bin/sh\n"],
                         ids=["empty", "mz-alone", "header-offset-past-the-end", "huge-directory", "odd-block-size",
                              "script"])
def test_files_that_are_no_symbol_files(tmp_path, content):
    (tmp_path / "f").write_bytes(content)
    assert identify(tmp_path / "f") is None


def test_a_pipe_or_folder_of_a_modules_name_is_no_symbol_file(tmp_path):
    from receiver import symbols
    os.mkfifo(tmp_path / "pdb_browser.exe")
    (tmp_path / "sub" / "pdb_browser.pdb").mkdir(parents=True)
    pe = identify(O2.program)
    matcher = symbols.SymbolFolder(tmp_path).matcher()
    assert matcher.pe("pdb_browser.exe", pe.time_date_stamp, pe.size_of_image) == symbols.Match(None, 0, None)
    assert identify(tmp_path / "pdb_browser.exe") is None and identify(tmp_path / "sub") is None
    result = add_symbols(tmp_path / "store", tmp_path / "pdb_browser.exe")
    assert (result.returncode, result.stdout) == (1, f"skipped {tmp_path / 'pdb_browser.exe'}: not a regular file\n")


# The dump as lldb reads it.

def test_lldb_reads_the_dump_with_its_module_and_pdb_names_made_bare(tmp_path):
    names = ["\\\\?\\C:\\Program Files\\Zarn\\zarn.exe", "/etc/passwd", "..\\..\\x.dll", "plain.dll",
             "C:\\trailing\\"]
    dump = dump_with_modules(names, codeview=b"RSDS" + bytes(16) + struct.pack("<I", 1) + b"/home/b/out/zarn.pdb\0")
    source = tmp_path / "Process.dmp"
    source.write_bytes(dump)
    # Patched where it lies: the dump is the child's own unpacked copy.
    copy = tmp_path / "patched.dmp"
    copy.write_bytes(dump)
    stack.patch_for_lldb(copy)
    copied = md.read(str(copy))
    assert [m.name for m in copied.modules] == ["zarn.exe", "passwd", "x.dll", "plain.dll", ""]
    assert copied.modules[0].pdb_name == "zarn.pdb" and copied.modules[0].pdb_guid == "0" * 32
    # Everything else is as it was.
    original = md.read(str(source))
    assert [(m.base, m.size, m.time_date_stamp) for m in copied.modules] == \
        [(m.base, m.size, m.time_date_stamp) for m in original.modules]
    assert (copied.exception, copied.threads) == (original.exception, original.threads)
    assert len(copy.read_bytes()) == len(dump)


def dump_with_modules(names: list[str], codeview: bytes = b"", platform_id: int = 2) -> bytes:
    return windows_minidump([(n, 0x400000 + i * 0x100000, 0x10000) for i, n in enumerate(names)], 0x401000,
                            platform_id=platform_id, codeview=codeview)


@pytest.mark.parametrize("platform_id, windows", [(0, True), (1, True), (2, True), (3, True), (4, False),
                                                  (0x8201, False), (0x8101, False)])
def test_the_platforms_that_claim_windows(platform_id, windows):
    assert md.parse(dump_with_modules(["a.exe"], platform_id=platform_id)).claims_windows() is windows


@pytest.mark.parametrize("codeview, expected", [
    (b"RSDS" + uuid.UUID("01234567-89ab-cdef-0123-456789abcdef").bytes_le + struct.pack("<I", 10) + b"C:\\o\\a.pdb\0",
     ("C:\\o\\a.pdb", "0123456789ABCDEF0123456789ABCDEF", 10)),
    (b"NB10" + bytes(12) + b"a.pdb\0", (None, None, None)),       # the old form, not read
    (b"RSDS" + bytes(20), (None, None, None)),                  # no name
    (b"RSDS" + bytes(20) + b"a.pdb", ("a.pdb", "0" * 32, 0)),    # no final NUL
], ids=["rsds", "nb10", "no-name", "no-nul"])
def test_codeview_records_of_a_dump(codeview, expected):
    m = md.parse(dump_with_modules(["a.exe"], codeview=codeview)).modules[0]
    assert (m.pdb_name, m.pdb_guid, m.pdb_age) == expected


def test_a_codeview_record_out_of_bounds_is_no_record():
    dump = bytearray(dump_with_modules(["a.exe"], codeview=b"RSDS" + bytes(20) + b"a.pdb\0"))
    modules_at = md.parse(bytes(dump)).stream(md.MODULE_LIST).rva
    struct.pack_into("<II", dump, modules_at + 4 + md.CV_RECORD_AT, 30, len(dump) - 10)
    assert md.parse(bytes(dump)).modules[0].pdb_name is None


# tools/add-symbols

def test_add_symbols_files_a_pe_file_and_the_pdb_beside_it(tmp_path):
    store = tmp_path / "store"
    first = add_symbols(store, O2.program)
    pe, pdb = identify(O2.program), identify(O2.pdb)
    exe_place = f"pdb_browser.exe/{pe.key}/pdb_browser.exe"
    pdb_place = f"pdb_browser.pdb/{pdb.key}/pdb_browser.pdb"
    assert (first.returncode, first.stdout.splitlines()) == (0, [f"filed pdb_browser.exe as {exe_place}",
                                                                   f"filed pdb_browser.pdb as {pdb_place}"])
    assert sorted(p.relative_to(store).as_posix() for p in store.rglob("*") if p.is_file()) == \
        sorted([exe_place, pdb_place])
    again = add_symbols(store, O2.program, O2.pdb)
    assert (again.returncode, again.stdout.splitlines()) == (
        0, [f"already filed pdb_browser.exe as {exe_place} (the same file)",
            f"already filed pdb_browser.pdb as {pdb_place} (the same file)"])


def test_add_symbols_never_overwrites_a_different_file_under_the_same_key(tmp_path):
    store = tmp_path / "store"
    add_symbols(store, O2.program)
    changed = tmp_path / "changed" / "pdb_browser.exe"
    changed.parent.mkdir()
    data = O2.program.read_bytes()
    changed.write_bytes(data[:-1] + bytes([data[-1] ^ 1]))
    result = add_symbols(store, changed)
    place = f"pdb_browser.exe/{identify(O2.program).key}/pdb_browser.exe"
    assert result.returncode == 1
    assert result.stdout.splitlines()[0] == \
        f"refused pdb_browser.exe: {place} in the store is a different file; it was kept"
    assert (store / place).read_bytes() == data
    assert not [p for p in store.rglob(".*") if p.is_file()]


def test_add_symbols_names_the_pdb_it_was_not_given_and_skips_what_is_no_symbol_file(tmp_path):
    lone = tmp_path / "lone"
    lone.mkdir()
    shutil.copy2(O2.program, lone)
    (lone / "readme.txt").write_text("not a symbol file")
    result = add_symbols(tmp_path / "store", lone / "pdb_browser.exe", lone / "readme.txt", lone / "missing.dll")
    guid, age, _ = codeview_of(O2.program)
    assert result.returncode == 1
    assert result.stdout.splitlines()[1:] == [
        f"note: pdb_browser.exe names its PDB pdb_browser.pdb ({guid}{age:x}), which is not beside it; "
        "give that file too",
        "skipped readme.txt: not an executable, DLL or PDB",
        f"skipped {lone / 'missing.dll'}: no such file"]


def test_add_symbols_follows_the_stores_folders_whatever_their_case(tmp_path):
    store = tmp_path / "store"
    key = identify(O2.program).key
    (store / "PDB_BROWSER.EXE" / key.lower()).mkdir(parents=True)
    result = add_symbols(store, O2.program)
    assert result.stdout.splitlines()[0] == f"filed pdb_browser.exe as PDB_BROWSER.EXE/{key.lower()}/pdb_browser.exe"
    assert [p.name for p in store.iterdir()] != [] and not (store / "pdb_browser.exe").exists()


@pytest.fixture(scope="module")
def crashes(tmp_path_factory):
    return shared_symbol_crashes(tmp_path_factory)


def test_add_symbols_check_lists_each_module_with_its_store_file(crashes, tmp_path):
    data, _ = crash_archive(crashes, "i686-O2")
    archive = tmp_path / "report.zip"
    archive.write_bytes(data)
    store = tmp_path / "store"
    add_symbols(store, O2.program)
    pe, pdb = identify(O2.program), identify(O2.pdb)

    found = add_symbols("--check", store, archive)
    lines = found.stdout.splitlines()
    assert found.returncode == 0, found.stdout
    assert lines[0] == f"pdb_browser.exe  {pe.key}  pdb_browser.exe/{pe.key}/pdb_browser.exe  [program]"
    assert lines[1] == f"  PDB pdb_browser.pdb  {pdb.key}  pdb_browser.pdb/{pdb.key}/pdb_browser.pdb"
    assert any(line.startswith("ntdll.dll  ") and line.endswith("missing  [Windows folder]") for line in lines)
    assert lines[-1] == "1 module outside the Windows folder, 0 files missing"

    # The PDB of another build only: the module's is missing.
    os.remove(store / f"pdb_browser.pdb/{pdb.key}/pdb_browser.pdb")
    add_symbols(store, OTHER_BUILD[False].pdb)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        (tmp_path / "Process.dmp").write_bytes(z.read("Process.dmp"))
    missing = add_symbols("--check", store, tmp_path / "Process.dmp")
    assert missing.returncode == 1
    assert f"  PDB pdb_browser.pdb  {pdb.key}  missing (the store holds other builds of it)" in \
        missing.stdout.splitlines()
    assert missing.stdout.splitlines()[-1] == "1 module outside the Windows folder, 1 file missing"


@pytest.mark.parametrize("args, status", [
    (["--check", "STORE", "NOT_A_DUMP"], 1),
    (["--check", "STORE"], 2),
    (["--check", "STORE", "A", "B"], 2),
    (["STORE"], 2),
    ([], 2),
])
def test_add_symbols_exit_status(tmp_path, args, status):
    (tmp_path / "store").mkdir()
    (tmp_path / "not-a-dump").write_bytes(b"MDMP" + bytes(8))
    paths = {"STORE": tmp_path / "store", "NOT_A_DUMP": tmp_path / "not-a-dump", "A": O2.program, "B": O2.pdb}
    assert add_symbols(*[paths.get(a, a) for a in args]).returncode == status


def test_filing_moves_a_received_file_in_and_leaves_nothing_behind(tmp_path):
    store = tmp_path / "store"
    incoming = filing.incoming_file(store)
    shutil.copy2(O2.pdb, incoming)
    outcome = filing.file_symbol(store, incoming, "pdb_browser.pdb", move=True)
    assert outcome.result == filing.FILED and not incoming.exists()
    assert (store / outcome.where).read_bytes() == O2.pdb.read_bytes()
    refused = filing.incoming_file(store)
    refused.write_bytes(b"MZ not a PE")
    assert filing.file_symbol(store, refused, "x.exe", move=True).result == filing.SKIPPED
    assert list((store / filing.INCOMING).iterdir()) == []


def test_a_module_filed_in_the_store_is_found_by_its_place_without_reading_the_rest(tmp_path, monkeypatch):
    from receiver import symbols
    store = tmp_path / "store"
    pe = identify(O2.program)
    # Filed by hand under other cases of its names.
    place = store / "PDB_BROWSER.EXE" / pe.key.lower() / "Pdb_Browser.exe"
    place.parent.mkdir(parents=True)
    shutil.copy2(O2.program, place)
    other = OTHER_BUILD[False].program
    for n in range(40):
        (store / "builds" / str(n)).mkdir(parents=True)
        shutil.copy2(other, store / "builds" / str(n) / "pdb_browser.exe")
    read = []
    monkeypatch.setattr(symbols, "identify", lambda path: read.append(path) or identify(path))

    matcher = symbols.SymbolFolder(store).matcher()
    found = matcher.pe("pdb_browser.exe", pe.time_date_stamp, pe.size_of_image)
    assert (found.path, found.other_builds, read) == (place, 0, [place])
    # Not filed by its key: the files of its name are read, the others not.
    wanted = identify(other)
    found = matcher.pe("PDB_BROWSER.exe", wanted.time_date_stamp, wanted.size_of_image)
    assert found.path == store / "builds" / "0" / "pdb_browser.exe" and found.other_builds == 1
    assert len(read) == 1 + 40       # the filed file's keys were read once
    assert matcher.pe("kernel32.dll", 1, 2) == symbols.Match(None, 0, None)
    assert len(read) == 41


def test_filing_where_the_file_system_has_no_links(tmp_path, monkeypatch):
    def no_links(source, target):
        raise PermissionError(errno.EPERM, "links not supported")

    monkeypatch.setattr(filing.os, "link", no_links)
    store = tmp_path / "store"
    first = filing.file_symbol(store, O2.pdb)
    assert first.result == filing.FILED and (store / first.where).read_bytes() == O2.pdb.read_bytes()
    assert filing.file_symbol(store, O2.pdb).result == filing.ALREADY
    changed = tmp_path / "pdb_browser.pdb"
    changed.write_bytes(O2.pdb.read_bytes() + b"\0")
    assert filing.file_symbol(store, changed).result == filing.REFUSED
    assert (store / first.where).read_bytes() == O2.pdb.read_bytes()
    assert [p.name for p in (store / first.where).parent.iterdir()] == ["pdb_browser.pdb"]
