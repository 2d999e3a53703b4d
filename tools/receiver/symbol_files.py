"""Symbol files and the keys they are filed and found by, as Windows
debuggers and symbol servers name them. A PE file (executable or DLL) is
known by its COFF time stamp and SizeOfImage, and names the PDB holding its
symbols in the CodeView record of its debug directory (the PDB's name, GUID
and age). A PDB is known by the GUID of its information stream and the age
of its debug-information stream. The store keeps each file at

    <file>/<TIMESTAMP %08X><SizeOfImage %x>/<file>      PE files
    <pdb name>/<GUID, 32 hex digits><age %x>/<pdb name>  PDB files

and names are compared without case. Every reader takes untrusted files:
whatever a file holds, it gives a key or None, never an exception."""
from __future__ import annotations

import os
import re
import stat
import struct
import uuid
from dataclasses import dataclass
from pathlib import Path

MAX_HEADER_OFFSET = 1 << 20
MAX_SECTIONS = 96
MAX_DEBUG_ENTRIES = 64
MAX_CODEVIEW_BYTES = 4096
IMAGE_DEBUG_TYPE_CODEVIEW = 2

MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
MSF_BLOCK_SIZES = (512, 1024, 2048, 4096, 8192, 16384, 32768)
MAX_MSF_DIRECTORY = 64 << 20
PDB_INFO_STREAM, PDB_DBI_STREAM = 1, 3


@dataclass(frozen=True)
class CodeView:
    """A PE file's reference to its PDB (an RSDS record)."""
    pdb_name: str       # as the linker wrote it, often a full path of the build machine
    guid: bytes         # 16 bytes, in the GUID's memory order
    age: int

    @property
    def pdb_file(self) -> str:
        return bare_name(self.pdb_name)

    @property
    def key(self) -> str:
        return pdb_key(self.guid, self.age)


@dataclass(frozen=True)
class PeIdentity:
    time_date_stamp: int
    size_of_image: int
    codeview: CodeView | None = None
    machine: int = 0

    @property
    def key(self) -> str:
        return pe_key(self.time_date_stamp, self.size_of_image)

    def same_build(self, time_date_stamp: int, size_of_image: int) -> bool:
        return (self.time_date_stamp, self.size_of_image) == (time_date_stamp, size_of_image)


@dataclass(frozen=True)
class PdbIdentity:
    guid: bytes
    age: int

    @property
    def key(self) -> str:
        return pdb_key(self.guid, self.age)


def bare_name(name: str) -> str:
    """The last component of a Windows or POSIX path."""
    return re.split(r"[\\/]", name)[-1]


def guid_text(guid: bytes) -> str:
    """A GUID in memory order as the 32 hex digits of its textual form."""
    return uuid.UUID(bytes_le=guid).hex.upper()


def pe_key(time_date_stamp: int, size_of_image: int) -> str:
    return f"{time_date_stamp:08X}{size_of_image:x}"


def pdb_key(guid: bytes | str, age: int) -> str:
    """guid: its 16 bytes, or the 32 hex digits of its textual form. The age
    is in hexadecimal, as symbol servers name the place."""
    text = guid_text(guid) if isinstance(guid, bytes) else guid.upper()
    return f"{text}{age:x}"


def entry(folder: Path, name: str) -> Path:
    """folder/name, or the entry of folder whose name is the same but for case."""
    wanted = name.lower()
    try:
        with os.scandir(folder) as entries:
            for found in entries:
                if found.name.lower() == wanted:
                    return folder / found.name
    except OSError:
        pass
    return folder / name


def place_in_store(store: Path, name: str, key: str) -> tuple[Path, str]:
    """Where the store keeps a file of that name and key, following the
    folders already there whatever their case: the path, and the place as
    '<name>/<key>/<name>'."""
    top = entry(store, name)
    middle = entry(top, key)
    target = entry(middle, name)
    return target, f"{top.name}/{middle.name}/{target.name}"


def parse_codeview(data: bytes) -> CodeView | None:
    """An RSDS record: signature, GUID, age, then the PDB's name ended by NUL."""
    if len(data) < 25 or data[:4] != b"RSDS":
        return None
    guid = bytes(data[4:20])
    (age,) = struct.unpack_from("<I", data, 20)
    name = bytes(data[24:]).split(b"\0", 1)[0].decode("utf-8", "replace")
    if not name:
        return None
    return CodeView(name, guid, age)


def _read_at(f, offset: int, size: int) -> bytes:
    f.seek(offset)
    return f.read(size)


def read_pe_identity(f) -> PeIdentity | None:
    dos = _read_at(f, 0, 64)
    if len(dos) < 64 or dos[:2] != b"MZ":
        return None
    (offset,) = struct.unpack_from("<I", dos, 60)
    if offset > MAX_HEADER_OFFSET:
        return None
    header = _read_at(f, offset, 24)
    if len(header) < 24 or header[:4] != b"PE\0\0":
        return None
    machine, sections, stamp = struct.unpack_from("<HHI", header, 4)
    (optional_size,) = struct.unpack_from("<H", header, 20)
    optional = _read_at(f, offset + 24, optional_size)
    if optional_size < 60 or len(optional) < optional_size:
        return None
    (magic,) = struct.unpack_from("<H", optional, 0)
    if magic not in (0x10B, 0x20B):  # PE32, PE32+
        return None
    # SizeOfImage lies at the same offset in both optional header forms.
    (size_of_image,) = struct.unpack_from("<I", optional, 56)
    codeview = None
    try:
        codeview = _pe_codeview(f, optional, offset + 24 + optional_size, min(sections, MAX_SECTIONS))
    except (struct.error, OSError, ValueError):
        codeview = None
    return PeIdentity(stamp, size_of_image, codeview, machine)


def _pe_codeview(f, optional: bytes, section_table: int, sections: int) -> CodeView | None:
    count_at = 92 if optional[:2] == b"\x0b\x01" else 108
    if len(optional) < count_at + 4:
        return None
    (directories,) = struct.unpack_from("<I", optional, count_at)
    debug_at = count_at + 4 + 6 * 8  # IMAGE_DIRECTORY_ENTRY_DEBUG
    if directories <= 6 or len(optional) < debug_at + 8:
        return None
    debug_rva, debug_size = struct.unpack_from("<II", optional, debug_at)
    if not debug_rva or not debug_size:
        return None
    table = _read_at(f, section_table, 40 * sections)
    debug_offset = None
    for i in range(len(table) // 40):
        vsize, vaddr, raw_size, raw_offset = struct.unpack_from("<IIII", table, 40 * i + 8)
        if vaddr <= debug_rva < vaddr + max(vsize, raw_size) and debug_rva - vaddr < raw_size:
            debug_offset = raw_offset + debug_rva - vaddr
            break
    if debug_offset is None:
        return None
    entries = _read_at(f, debug_offset, 28 * min(debug_size // 28, MAX_DEBUG_ENTRIES))
    for i in range(len(entries) // 28):
        kind, size, _rva, pointer = struct.unpack_from("<IIII", entries, 28 * i + 12)
        if kind == IMAGE_DEBUG_TYPE_CODEVIEW and size:
            record = parse_codeview(_read_at(f, pointer, min(size, MAX_CODEVIEW_BYTES)))
            if record:
                return record
    return None


class MsfStreams:
    """The streams of a PDB's multi-stream file, read block by block from
    an open file; raises ValueError (or struct.error) for a file that is
    not one or is cut short."""

    def __init__(self, f):
        head = _read_at(f, 0, 56)
        if len(head) < 56 or head[:32] != MSF_MAGIC:
            raise ValueError("not a PDB")
        block_size, _free_map, self.block_count, directory_bytes, _unknown, block_map = struct.unpack_from(
            "<IIIIII", head, 32)
        if block_size not in MSF_BLOCK_SIZES or directory_bytes > MAX_MSF_DIRECTORY or not directory_bytes:
            raise ValueError("not a PDB")
        self.f, self.block_size = f, block_size
        map_entries = self._blocks_of(directory_bytes)
        if map_entries * 4 > block_size:
            raise ValueError("a directory larger than one block of block numbers")
        indices = struct.unpack_from(f"<{map_entries}I", self._block(block_map))
        directory = b"".join(self._block(i) for i in indices)[:directory_bytes]
        (streams,) = struct.unpack_from("<I", directory, 0)
        if 4 + 4 * streams > len(directory):
            raise ValueError("directory cut short")
        sizes = struct.unpack_from(f"<{streams}I", directory, 4)
        self.sizes = [0 if s == 0xFFFFFFFF else s for s in sizes]
        at = 4 + 4 * streams
        self.blocks = []
        for size in self.sizes:
            n = self._blocks_of(size)
            if at + 4 * n > len(directory):
                raise ValueError("directory cut short")
            self.blocks.append(struct.unpack_from(f"<{n}I", directory, at))
            at += 4 * n

    def _block(self, index: int) -> bytes:
        if index >= self.block_count:
            raise ValueError("block past the end")
        data = _read_at(self.f, index * self.block_size, self.block_size)
        if len(data) < self.block_size:
            raise ValueError("file cut short")
        return data

    def _blocks_of(self, size: int) -> int:
        return -(-size // self.block_size)

    def size(self, index: int) -> int:
        return self.sizes[index] if 0 <= index < len(self.sizes) else 0

    def head(self, index: int, size: int) -> bytes | None:
        """The first `size` bytes of a stream; None when it is shorter."""
        if self.size(index) < size:
            return None
        return b"".join(self._block(i) for i in self.blocks[index][:self._blocks_of(size)])[:size]


def read_pdb_identity(f) -> PdbIdentity | None:
    try:
        msf = MsfStreams(f)
        info = msf.head(PDB_INFO_STREAM, 28)
        if info is None:
            return None
        _version, _signature, age = struct.unpack_from("<III", info, 0)
        guid = info[12:28]
        # The debug-information stream's age is the one a PE's record
        # carries; the information stream's grows with each rewrite.
        dbi = msf.head(PDB_DBI_STREAM, 12)
        if dbi is not None:
            signature, _dbi_version, dbi_age = struct.unpack_from("<iII", dbi, 0)
            if signature == -1:
                age = dbi_age
        return PdbIdentity(guid, age)
    except (struct.error, ValueError):
        return None


def identify(path) -> PeIdentity | PdbIdentity | None:
    """The key-giving identity of a file: a PE's, a PDB's, or None."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):  # a pipe would block, a device never end
            return None
        with open(path, "rb") as f:
            head = f.read(2)
            if head == b"MZ":
                return read_pe_identity(f)
            if head == MSF_MAGIC[:2]:
                return read_pdb_identity(f)
    except OSError:
        return None
    return None


def pe_identity(path) -> PeIdentity | None:
    found = identify(path)
    return found if isinstance(found, PeIdentity) else None
