"""Where a module's functions begin, for the frames lldb gives no name: the
module's unwind data bounds each function (a 64-bit PE's exception
directory, the .eh_frame records of a 32-bit MinGW build), and the public
symbols of its PDB name those that are external, such as the functions of a
statically linked C and C++ runtime, which carry no debug records of their
own. Files are untrusted: whatever they hold gives places or none, never an
exception, and every read is bounded."""
from __future__ import annotations

import bisect
import struct
from dataclasses import dataclass, field

from .symbol_files import MsfStreams, PDB_DBI_STREAM, _read_at

MAX_SECTIONS = 96
MAX_UNWIND_BYTES = 64 << 20
MAX_SYMBOL_BYTES = 64 << 20
MAX_CHAIN = 8
S_PUB32 = 0x110E
PUBLIC_FUNCTION = 0x2
DBI_HEADER = 64
SECTION_HEADERS = 5   # the optional debug header's entry for the section headers' stream


@dataclass
class Section:
    name: bytes
    rva: int
    size: int
    raw_offset: int
    raw_size: int


@dataclass
class Places:
    """Function starts (RVAs) with their ends where known, and names."""
    starts: list[int] = field(default_factory=list)
    ends: list[int | None] = field(default_factory=list)
    names: dict[int, str] = field(default_factory=dict)

    def function_at(self, rva: int) -> tuple[int, str | None] | None:
        """The start and name of the function holding `rva`: the bounded
        one around it, or a named one below it when no bounds are known."""
        i = bisect.bisect_right(self.starts, rva) - 1
        if i < 0:
            return None
        start, end = self.starts[i], self.ends[i]
        if end is not None and rva >= end:
            return None
        if end is None and start not in self.names:
            return None
        return start, self.names.get(start)


@dataclass
class PeLayout:
    machine: int
    image_base: int
    sections: list[Section]
    exception_rva: int = 0
    exception_size: int = 0

    def section_of(self, rva: int) -> Section | None:
        return next((s for s in self.sections if s.rva <= rva < s.rva + max(s.size, s.raw_size)), None)

    def read(self, f, rva: int, size: int) -> bytes:
        s = self.section_of(rva)
        if s is None or rva - s.rva >= s.raw_size:
            return b""
        return _read_at(f, s.raw_offset + rva - s.rva, min(size, s.raw_size - (rva - s.rva)))


def read_layout(f) -> PeLayout | None:
    dos = _read_at(f, 0, 64)
    if len(dos) < 64 or dos[:2] != b"MZ":
        return None
    (offset,) = struct.unpack_from("<I", dos, 60)
    header = _read_at(f, offset, 24)
    if len(header) < 24 or header[:4] != b"PE\0\0":
        return None
    machine, count = struct.unpack_from("<HH", header, 4)
    (optional_size,) = struct.unpack_from("<H", header, 20)
    optional = _read_at(f, offset + 24, optional_size)
    if len(optional) < optional_size or optional_size < 96:
        return None
    wide = optional[:2] == b"\x0b\x02"
    image_base = struct.unpack_from("<Q" if wide else "<I", optional, 24 if wide else 28)[0]
    directories_at = 112 if wide else 96
    layout = PeLayout(machine, image_base, [])
    if len(optional) >= directories_at + 4 * 8:
        layout.exception_rva, layout.exception_size = struct.unpack_from("<II", optional, directories_at + 3 * 8)
    table = _read_at(f, offset + 24 + optional_size, 40 * min(count, MAX_SECTIONS))
    for i in range(len(table) // 40):
        name = table[40 * i:40 * i + 8].rstrip(b"\0")
        vsize, vaddr, raw_size, raw_offset = struct.unpack_from("<IIII", table, 40 * i + 8)
        layout.sections.append(Section(name, vaddr, vsize, raw_offset, raw_size))
    return layout


def pdata_places(f, layout: PeLayout, places: Places) -> None:
    """The 64-bit exception directory: RUNTIME_FUNCTION begin, end and
    unwind data; a chained entry is part of the function it chains to."""
    data = layout.read(f, layout.exception_rva, min(layout.exception_size, MAX_UNWIND_BYTES))
    bounds: dict[int, int] = {}
    for i in range(len(data) // 12):
        begin, end, unwind = struct.unpack_from("<III", data, 12 * i)
        if not begin or end <= begin:
            continue
        for _ in range(MAX_CHAIN):
            info = layout.read(f, unwind & ~1, 4)
            if len(info) < 4 or not info[0] >> 3 & 0x4:  # UNW_FLAG_CHAININFO
                break
            codes = info[2] + (info[2] & 1)
            parent = layout.read(f, (unwind & ~1) + 4 + 2 * codes, 12)
            if len(parent) < 12:
                break
            begin, _end, unwind = struct.unpack_from("<III", parent)
        bounds[begin] = max(bounds.get(begin, 0), end)
    for begin in sorted(bounds):
        places.starts.append(begin)
        places.ends.append(bounds[begin])


def _uleb(data: bytes, at: int) -> tuple[int, int]:
    value = shift = 0
    while at < len(data):
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80 or shift > 63:
            break
    return value, at


def _encoded(data: bytes, at: int, encoding: int, field_va: int, pointer_size: int) -> tuple[int | None, int]:
    """A DW_EH_PE-encoded value; only the forms a PE's .eh_frame uses."""
    form = encoding & 0x0F
    sizes = {0x0: pointer_size, 0x2: 2, 0x3: 4, 0x4: 8, 0xA: 2, 0xB: 4, 0xC: 8}
    if encoding == 0xFF or form not in sizes or at + sizes[form] > len(data):
        return None, at
    size = sizes[form]
    value = int.from_bytes(data[at:at + size], "little", signed=form >= 0x9)
    if encoding & 0x70 == 0x10:  # pc-relative
        value += field_va
    elif encoding & 0x70:
        return None, at + size
    return value & ((1 << 64) - 1), at + size


def eh_frame_places(f, layout: PeLayout, places: Places) -> None:
    """The address ranges of the FDEs of a .eh_frame section (the name is
    cut to eight characters in an image)."""
    section = next((s for s in layout.sections if s.name in (b".eh_fram", b".eh_frame")), None)
    if section is None:
        return
    data = _read_at(f, section.raw_offset, min(section.raw_size, section.size or section.raw_size, MAX_UNWIND_BYTES))
    pointer_size = 8 if layout.machine == 0x8664 else 4
    base_va = layout.image_base + section.rva
    encodings: dict[int, int] = {}
    bounds: dict[int, int] = {}
    at = 0
    while at + 8 <= len(data):
        (length,) = struct.unpack_from("<I", data, at)
        if length == 0 or length == 0xFFFFFFFF or at + 4 + length > len(data):
            break
        record, body, at = at, at + 8, at + 4 + length
        (cie_pointer,) = struct.unpack_from("<I", data, record + 4)
        if cie_pointer == 0:
            encodings[record] = _cie_encoding(data[body:at])
            continue
        encoding = encodings.get(record + 4 - cie_pointer)
        if encoding is None:
            continue
        begin, next_at = _encoded(data, body, encoding, base_va + body, pointer_size)
        size, _ = _encoded(data, next_at, encoding & 0x0F, 0, pointer_size)
        if begin is None or not size or begin < layout.image_base:
            continue
        rva = begin - layout.image_base
        bounds[rva] = max(bounds.get(rva, 0), rva + size)
    for begin in sorted(bounds):
        places.starts.append(begin)
        places.ends.append(bounds[begin])


def _cie_encoding(cie: bytes) -> int:
    """The FDE pointer encoding a CIE gives (absolute when it names none)."""
    if not cie:
        return 0
    version = cie[0]
    end = cie.find(b"\0", 1)
    if end < 0:
        return 0xFF
    augmentation, at = cie[1:end], end + 1
    if b"eh" in augmentation:
        return 0xFF
    _, at = _uleb(cie, at)                   # code alignment
    _, at = _uleb(cie, at)                   # data alignment (the sign does not matter here)
    at = at + 1 if version == 1 else _uleb(cie, at)[1]   # return address register
    if not augmentation.startswith(b"z"):
        return 0
    _, at = _uleb(cie, at)
    for letter in augmentation[1:]:
        if at >= len(cie):
            return 0xFF
        if letter == ord("R"):
            return cie[at]
        if letter == ord("P"):
            personality = cie[at]
            sizes = {0x0: 4, 0x2: 2, 0x3: 4, 0x4: 8, 0xA: 2, 0xB: 4, 0xC: 8}
            at += 1 + sizes.get(personality & 0x0F, 4)
        elif letter == ord("L"):
            at += 1
        elif letter not in b"SB":
            return 0xFF
    return 0


def public_names(f) -> list[tuple[int, int, str]]:
    """The PDB's public functions as (RVA, name), each section placed by
    the PDB's own copy of the section headers."""
    msf = MsfStreams(f)
    dbi = msf.head(PDB_DBI_STREAM, DBI_HEADER)
    if dbi is None:
        return []
    symbols_stream = struct.unpack_from("<H", dbi, 20)[0]
    sizes = struct.unpack_from("<iiiiiIii", dbi, 24)
    if any(s < 0 for s in sizes[:5]) or sizes[6] < 0 or sizes[7] < 0:
        return []
    optional_at = DBI_HEADER + sum(sizes[:5]) + sizes[7]
    dbi_all = msf.head(PDB_DBI_STREAM, min(msf.size(PDB_DBI_STREAM), optional_at + sizes[6]))
    if dbi_all is None or len(dbi_all) < optional_at + 2 * (SECTION_HEADERS + 1):
        return []
    (headers_stream,) = struct.unpack_from("<H", dbi_all, optional_at + 2 * SECTION_HEADERS)
    headers = msf.head(headers_stream, min(msf.size(headers_stream), 40 * MAX_SECTIONS)) or b""
    section_rvas = [struct.unpack_from("<I", headers, 40 * i + 12)[0] for i in range(len(headers) // 40)]
    records = msf.head(symbols_stream, min(msf.size(symbols_stream), MAX_SYMBOL_BYTES)) or b""
    out = []
    at = 0
    while at + 4 <= len(records):
        length, kind = struct.unpack_from("<HH", records, at)
        if length < 2:
            break
        end = at + 2 + length
        if kind == S_PUB32 and end <= len(records) and length >= 12:
            flags, offset, segment = struct.unpack_from("<IIH", records, at + 4)
            if flags & PUBLIC_FUNCTION and 1 <= segment <= len(section_rvas):
                name = records[at + 14:end].split(b"\0", 1)[0].decode("utf-8", "replace")
                out.append((section_rvas[segment - 1] + offset, name))
        at = end
    return out


def module_places(pe_path: str | None, pdb_path: str | None) -> Places:
    """What a module's files tell of where its functions begin."""
    places = Places()
    if pe_path:
        try:
            with open(pe_path, "rb") as f:
                layout = read_layout(f)
                if layout is not None:
                    if layout.exception_size:
                        pdata_places(f, layout, places)
                    else:
                        eh_frame_places(f, layout, places)
        except (OSError, struct.error, ValueError):
            places = Places()
    if pdb_path:
        try:
            with open(pdb_path, "rb") as f:
                named = public_names(f)
        except (OSError, struct.error, ValueError):
            named = []
        bounded = set(places.starts)
        for rva, name in named:
            places.names.setdefault(rva, name)
            if not bounded:
                places.starts.append(rva)
                places.ends.append(None)
        if not bounded:
            order = sorted(set(places.starts))
            places.starts, places.ends = order, [None] * len(order)
    return places
