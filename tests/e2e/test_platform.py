"""The platform services as the built program presents them to the other
modules of its process."""
import struct

import winrun

EXE = winrun.BIN / "reporter.exe"


def export_names(data: bytes) -> list[str]:
    """Names in the PE export directory, read straight from the file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    assert struct.unpack_from("<H", data, optional)[0] == 0x10B  # PE32
    export_rva, export_size = struct.unpack_from("<II", data, optional + 96)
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


def test_exports_the_handle_verifier_and_nothing_else():
    assert export_names(EXE.read_bytes()) == ["GetHandleVerifier"]
