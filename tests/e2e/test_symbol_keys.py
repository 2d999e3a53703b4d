"""The store place of a PDB names its age in hexadecimal, as symbol servers
do. Every test build's PDB has an age below 10, where decimal and
hexadecimal agree, so these tests give a build an age of 26 (0x1a): its
executable's record and its PDB's two streams, patched the plain way."""
from __future__ import annotations

import shutil
import struct
from pathlib import Path

import pytest

from receiver import stack
from receiver.symbol_files import CodeView, PdbIdentity, identify, pdb_key
from receiver.symbols import SymbolFolder
from symbol_support import BUILDS, add_symbols, codeview_of

O2 = BUILDS["i686-O2"]
AGE = 26


def patch_program_age(program: Path, age: int) -> None:
    data = bytearray(program.read_bytes())
    at = data.find(b"RSDS")
    struct.pack_into("<I", data, at + 20, age)
    program.write_bytes(bytes(data))


def patch_pdb_age(pdb: Path, age: int) -> None:
    """The age in the information stream (1) and the debug-information
    stream (3) of an MSF 7.00 file, found through its stream directory."""
    data = bytearray(pdb.read_bytes())
    block_size, _free, _blocks, directory_bytes, _unknown, map_block = struct.unpack_from("<6I", data, 32)
    directory_blocks = (directory_bytes + block_size - 1) // block_size
    indices = struct.unpack_from(f"<{directory_blocks}I", data, map_block * block_size)
    directory = b"".join(data[i * block_size:(i + 1) * block_size] for i in indices)
    (streams,) = struct.unpack_from("<I", directory, 0)
    sizes = struct.unpack_from(f"<{streams}I", directory, 4)
    at = 4 + 4 * streams
    first_block = []
    for size in sizes:
        count = 0 if size == 0xFFFFFFFF else (size + block_size - 1) // block_size
        first_block.append(struct.unpack_from("<I", directory, at)[0] if count else None)
        at += 4 * count
    # Information stream: version, signature, age. Debug information:
    # signature, version, age.
    struct.pack_into("<I", data, first_block[1] * block_size + 8, age)
    struct.pack_into("<I", data, first_block[3] * block_size + 8, age)
    pdb.write_bytes(bytes(data))


@pytest.fixture
def aged_build(tmp_path):
    folder = tmp_path / "build"
    folder.mkdir()
    program = Path(shutil.copy2(O2.program, folder / O2.program.name))
    pdb = Path(shutil.copy2(O2.pdb, folder / O2.pdb.name))
    patch_program_age(program, AGE)
    patch_pdb_age(pdb, AGE)
    return program, pdb


@pytest.mark.parametrize("age, tail", [(1, "1"), (9, "9"), (10, "a"), (15, "f"), (16, "10"), (26, "1a"),
                                       (255, "ff"), (0xFFFFFFFF, "ffffffff")])
def test_a_pdb_key_ends_in_its_age_in_hexadecimal(age, tail):
    guid = bytes(range(16))
    text = "03020100050407060809" + "0A0B0C0D0E0F"
    assert pdb_key(guid, age) == text + tail
    assert pdb_key(text.lower(), age) == text + tail
    assert PdbIdentity(guid, age).key == CodeView("x.pdb", guid, age).key == text + tail


def test_a_pdb_of_age_26_is_filed_at_1a_and_found_there(tmp_path, aged_build):
    program, pdb = aged_build
    guid, age, _ = codeview_of(program)
    assert age == AGE
    assert identify(pdb) == PdbIdentity(identify(pdb).guid, AGE)
    store = tmp_path / "store"
    result = add_symbols(store, program, pdb)
    assert result.returncode == 0, result.stdout + result.stderr
    place = store / "pdb_browser.pdb" / f"{guid}1a" / "pdb_browser.pdb"
    assert place.is_file(), sorted(str(p.relative_to(store)) for p in store.rglob("*"))
    assert not (store / "pdb_browser.pdb" / f"{guid}26").exists()
    # The lookup goes to that place first and finds the PDB there.
    found = SymbolFolder(store).matcher().pdb("pdb_browser.pdb", guid, AGE)
    assert found.path == place and found.other_builds == 0
    # The executable's record names the same key.
    assert identify(program).codeview.key == f"{guid}1a"


def test_a_module_names_its_pdb_by_the_hexadecimal_key(aged_build):
    program, _ = aged_build
    guid, _, _ = codeview_of(program)

    class Found:
        identity = identify(program)

    class Module:
        pdb_name = pdb_guid = pdb_age = None

    assert stack.module_pdb(Module(), Found())["key"] == f"{guid}1a"
