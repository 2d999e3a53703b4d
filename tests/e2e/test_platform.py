"""The platform services as the built program presents them to the other
modules of its process."""
import struct

import pytest

import winrun

# The data directories follow the optional header's fixed part, which PE32+
# (the 64-bit program) makes 16 bytes longer.
DIRECTORIES_AT = {0x10B: 96, 0x20B: 112}


def export_names(data: bytes) -> list[str]:
    """Names in the PE export directory, read straight from the file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    assert magic in DIRECTORIES_AT  # PE32 or PE32+
    export_rva, export_size = struct.unpack_from("<II", data, optional + DIRECTORIES_AT[magic])
    if not export_rva:
        return []
    table = optional + optional_size

    def offset(rva: int) -> int:
        for i in range(sections):
            _, vsize, vaddr, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            if vaddr <= rva < vaddr + max(vsize, rsize):
                return rva - vaddr + raw
        raise AssertionError(f"RVA {rva:#x} outside every section")

    directory = offset(export_rva)
    count, _, names_rva = struct.unpack_from("<III", data, directory + 24)
    names = []
    for i in range(count):
        name_rva = struct.unpack_from("<I", data, offset(names_rva) + 4 * i)[0]
        start = offset(name_rva)
        names.append(data[start:data.index(b"\0", start)].decode("ascii"))
    return names


@pytest.mark.parametrize("folder", ["bin", "bin64"], ids=["32-bit", "64-bit"])
def test_exports_the_handle_verifier_and_nothing_else(folder):
    assert export_names((winrun.BUILD / folder / "reporter.exe").read_bytes()) == ["GetHandleVerifier"]
