"""What a dump names, taken as hostile: the platform it claims, the module
paths and the PDB paths of its CodeView records. lldb must open no path the
dump chose; a dump that does not claim Windows is not given to lldb at all;
the PDB named by a dump's own CodeView record is the one used, when the
dump carries one (Windows writes it; Wine does not)."""
from __future__ import annotations

import io
import os
import struct
import tempfile
import uuid
import zipfile
from pathlib import Path

import pytest

import minidump_summary as md
from receiver_support import ReceiverProcess
from symbol_support import (BUILDS, OTHER_BUILD, PDB_SOURCE, PDB_STACK, codeview_of, crash_archive, filed,
                            program_module, shared_symbol_crashes, source_line)
from test_report_receiver_stacks import lldb_children, with_dump

PROGRAM = "pdb_browser.exe"


@pytest.fixture(scope="module")
def crashes(tmp_path_factory):
    return shared_symbol_crashes(tmp_path_factory)


# Dumps changed the way a hostile sender would change them.

def streams(dump: bytes) -> dict[int, tuple[int, int, int]]:
    """Stream type -> (directory entry offset, size, rva)."""
    _, _, count, directory = struct.unpack_from("<4sIII", dump, 0)
    out = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", dump, directory + 12 * i)
        out.setdefault(kind, (directory + 12 * i, size, rva))
    return out


def module_entry(dump: bytes, file_name: str) -> int:
    _, _, rva = streams(dump)[md.MODULE_LIST]
    (count,) = struct.unpack_from("<I", dump, rva)
    for i in range(count):
        entry = rva + 4 + i * md.MODULE_SIZE
        (name_rva,) = struct.unpack_from("<I", dump, entry + 20)
        (length,) = struct.unpack_from("<I", dump, name_rva)
        name = dump[name_rva + 4:name_rva + 4 + length].decode("utf-16-le")
        if name.lower().replace("/", "\\").endswith("\\" + file_name.lower()):
            return entry
    raise AssertionError(f"no module {file_name}")


def claiming_platform(platform_id: int | None):
    def change(dump: bytes) -> bytes:
        out = bytearray(dump)
        entry, _, rva = streams(dump)[md.SYSTEM_INFO]
        if platform_id is None:
            struct.pack_into("<I", out, entry, 0)   # the stream becomes an unused one
        else:
            struct.pack_into("<I", out, rva + 20, platform_id)
        return bytes(out)
    return change


def renaming(names: dict[str, str]):
    """Module (by file name) -> a new name, appended to the dump."""
    def change(dump: bytes) -> bytes:
        out = bytearray(dump)
        for file_name, new in names.items():
            entry = module_entry(dump, file_name)
            encoded = new.encode("utf-16-le")
            struct.pack_into("<I", out, entry + 20, len(out))
            out += struct.pack("<I", len(encoded)) + encoded + b"\0\0"
        return bytes(out)
    return change


def with_codeview(file_name: str, program: Path, pdb_name: str):
    """The module gets the CodeView record that Windows would have written:
    the GUID and age of `program`'s PDB, named `pdb_name`."""
    guid, age, _ = codeview_of(program)
    record = b"RSDS" + uuid.UUID(hex=guid).bytes_le + struct.pack("<I", age) + pdb_name.encode() + b"\0"

    def change(dump: bytes) -> bytes:
        out = bytearray(dump)
        entry = module_entry(dump, file_name)
        struct.pack_into("<II", out, entry + md.CV_RECORD_AT, len(record), len(out))
        return bytes(out + record)
    return change


def then(*changes):
    def change(dump: bytes) -> bytes:
        for c in changes:
            dump = c(dump)
        return dump
    return change


def upload(receiver: ReceiverProcess, crashes: dict, change) -> tuple[str, dict]:
    data, name = crash_archive(crashes, "i686-O2")
    folder = receiver.upload(with_dump(data, change), name)
    record = receiver.processed(folder)
    assert lldb_children(receiver.proc.pid) == []
    return folder, record


def own_frames(crash: dict) -> list[dict]:
    return [f for f in crash["frames"] if not f["system"]]


@pytest.fixture
def bait(tmp_path):
    """A short folder outside every symbols folder holding the crashed build
    with its PDB, and a pipe that blocks whoever opens it for reading."""
    folder = Path(tempfile.mkdtemp(prefix="m", dir="/tmp"))
    build = BUILDS["i686-O2"]
    for source in (build.program, build.pdb):
        (folder / source.name).write_bytes(source.read_bytes())
    os.mkfifo(folder / "pipe")
    yield folder
    for entry in folder.iterdir():
        entry.unlink()
    folder.rmdir()


@pytest.mark.parametrize("platform_id, claim", [
    (0x8201, "claims platform 0x8201"),   # Linux, as breakpad writes it
    (0x8101, "claims platform 0x8101"),   # macOS
    (None, "names no system"),
], ids=["linux", "macos", "no-system-info"])
def test_a_dump_that_does_not_claim_windows_is_not_given_to_lldb(crashes, tmp_path, bait, platform_id, claim):
    store = filed(tmp_path / "store", BUILDS["i686-O2"].program)
    change = then(claiming_platform(platform_id), renaming({"ntdll.dll": str(bait / "pipe"),
                                                            PROGRAM: str(bait / PROGRAM)}))
    with ReceiverProcess(tmp_path / "received", "--symbols", str(store), "--lldb-timeout", "30") as receiver:
        folder, record = upload(receiver, crashes, change)
        page = receiver.page(f"/reports/{folder}")
    crash = record["crash"]
    assert record["processing"]["state"] == "done"
    assert (crash["frames"], crash["threads"], crash["stack_source"]) == ([], [], None)
    assert crash["signature"] == "(no stack: not a Windows dump)"
    assert crash["notes"] == [f"the dump {claim}, not Windows: its stack was not worked out"]
    assert "not a Windows dump" in page


@pytest.mark.parametrize("with_store", [False, True], ids=["no-symbols", "the-build-filed"])
def test_lldb_opens_no_path_that_the_dump_names(crashes, tmp_path, bait, with_store):
    """The program's module names a copy of the build with its PDB beside
    it, ntdll a pipe: lldb, reading the names as paths, would take its
    symbols from the one and wait on the other until its time limit."""
    args = ["--lldb-timeout", "30"]
    store = None
    if with_store:
        store = filed(tmp_path / "store", BUILDS["i686-O2"].program)
        args += ["--symbols", str(store)]
    change = renaming({"ntdll.dll": str(bait / "pipe"), PROGRAM: str(bait / PROGRAM),
                       "kernel32.dll": "/dev/stdin"})
    with ReceiverProcess(tmp_path / "received", *args) as receiver:
        _, record = upload(receiver, crashes, change)
    crash = record["crash"]
    assert crash["stack_source"] == "lldb", crash["notes"]
    assert not any("did not finish" in n for n in crash["notes"])
    module = program_module(crash, PROGRAM)
    assert module["name"] == str(bait / PROGRAM)
    frames = own_frames(crash)
    if with_store:
        # Matched by its bare name and keys, the filed build explains it.
        assert module["symbols"].startswith(str(store))
        # The renamed system modules now count as the program's own.
        assert [f["function"] for f in frames][:len(PDB_STACK)] == PDB_STACK
    else:
        assert module["symbols"] is None
        assert frames and all(f["function"] is None for f in frames)


def test_the_pdb_named_by_the_dumps_own_codeview_record_is_used(crashes, tmp_path):
    """As a dump written on Windows: the record names the PDB, and the PDB
    alone (no PE file filed) names the crashing function."""
    build = BUILDS["i686-O2"]
    store = filed(tmp_path / "store", build.pdb)
    change = with_codeview(PROGRAM, build.program, "C:\\build\\out\\pdb_browser.pdb")
    with ReceiverProcess(tmp_path / "received", "--symbols", str(store)) as receiver:
        _, record = upload(receiver, crashes, change)
    crash = record["crash"]
    module = program_module(crash, PROGRAM)
    guid, age, _ = codeview_of(build.program)
    assert module["pdb"] == {"name": "C:\\build\\out\\pdb_browser.pdb", "file": "pdb_browser.pdb", "guid": guid,
                             "age": age, "key": f"{guid}{age:x}", "from": "dump"}
    assert module["pdb_symbols"] == str(store / "pdb_browser.pdb" / f"{guid}{age:x}" / "pdb_browser.pdb")
    assert module["symbols"] is None
    top = own_frames(crash)[0]
    assert (top["function"], top["line"]) == ("parse_tab_title", source_line(PDB_SOURCE, "FAULT: tab-title"))


def test_a_dump_whose_record_names_another_build_gets_no_pdb(crashes, tmp_path, bait):
    """The record carries the other build's GUID (and names, as a path, the
    crashed build's PDB): the store's PDB of the crashed build is not the
    one the module names, and the named path is never opened."""
    build, other = BUILDS["i686-O2"], OTHER_BUILD[False]
    store = filed(tmp_path / "store", build.program)
    change = with_codeview(PROGRAM, other.program, str(bait / "pdb_browser.pdb"))
    with ReceiverProcess(tmp_path / "received", "--symbols", str(store)) as receiver:
        _, record = upload(receiver, crashes, change)
    crash = record["crash"]
    module = program_module(crash, PROGRAM)
    guid, age, _ = codeview_of(other.program)
    assert module["pdb"]["key"] == f"{guid}{age:x}"
    assert module["pdb_symbols"] is None and module["pdb_other_builds"] == 1
    assert all(f["function"] is None for f in own_frames(crash))


def test_wine_writes_no_codeview_record(crashes):
    """The known Wine gap: the program carries an RSDS record, its module
    in Wine's dump none (Windows copies the record into the dump)."""
    data, _ = crash_archive(crashes, "i686-O2")
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        summary = md.parse(z.read("Process.dmp"))
    [module] = [m for m in summary.modules if m.name.lower().endswith(PROGRAM)]
    assert codeview_of(BUILDS["i686-O2"].program)[2] == "pdb_browser.pdb"
    assert (module.pdb_name, module.pdb_guid) == (None, None)
