#!/usr/bin/env python3
"""Reads a Windows minidump and summarises it: signature, stream directory,
exception record, threads, modules and the module holding the faulting
address. Standard library only.

    minidump_summary.py FILE

FILE is a minidump (.dmp) or a crash report archive (.zip), whose
"Process.dmp" entry is read. Prints the summary as JSON, with every code,
flag set, address and size also given in hexadecimal beside the decimal
value (as "<name>_hex"). Exit status 0 when a minidump was read, 1 when the
file is not one or cannot be read (the JSON then carries an "error"), 2 for a
wrong command line.
"""
from __future__ import annotations

import argparse
import json
import struct
import sys
import zipfile
from dataclasses import asdict, dataclass, field

from receiver.symbol_files import guid_text, parse_codeview

SIGNATURE = b"MDMP"

STREAM_NAMES = {
    0: "UnusedStream",
    3: "ThreadListStream",
    4: "ModuleListStream",
    5: "MemoryListStream",
    6: "ExceptionStream",
    7: "SystemInfoStream",
    8: "ThreadExListStream",
    9: "Memory64ListStream",
    10: "CommentStreamA",
    11: "CommentStreamW",
    12: "HandleDataStream",
    13: "FunctionTableStream",
    14: "UnloadedModuleListStream",
    15: "MiscInfoStream",
    16: "MemoryInfoListStream",
    17: "ThreadInfoListStream",
    18: "HandleOperationListStream",
    19: "TokenStream",
}

THREAD_LIST, MODULE_LIST, MEMORY_LIST, EXCEPTION, SYSTEM_INFO = 3, 4, 5, 6, 7
MEMORY64_LIST, HANDLE_DATA, UNLOADED_MODULES = 9, 12, 14

MODULE_SIZE = 108   # MINIDUMP_MODULE, packed to 4 bytes
THREAD_SIZE = 48    # MINIDUMP_THREAD
CV_RECORD_AT = 76   # MINIDUMP_MODULE.CvRecord, after the VS_FIXEDFILEINFO
VERSION_INFO_AT = 24  # MINIDUMP_MODULE.VersionInfo
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
MAX_SERVICE_PACK_CHARS = 256
MAX_CV_RECORD = 4096
# MINIDUMP_SYSTEM_INFO.PlatformId values that say Windows: Win32s, Windows
# 9x, NT and CE.
WINDOWS_PLATFORMS = (0, 1, 2, 3)


class NotAMinidump(ValueError):
    pass


@dataclass
class Stream:
    type: int
    name: str
    size: int
    rva: int


@dataclass
class ExceptionRecord:
    thread_id: int
    code: int
    flags: int
    address: int
    parameters: list[int]


@dataclass
class Module:
    name: str
    base: int
    size: int
    # As the module's PE header gave them: with the name, they tell one build
    # of a file from another.
    time_date_stamp: int = 0
    checksum: int = 0
    # The module's CodeView record (RSDS), when the dump carries one: the
    # PDB that holds its symbols, by name, GUID and age.
    pdb_name: str | None = None
    pdb_guid: str | None = None
    pdb_age: int | None = None
    # The file version of the module's version resource, "a.b.c.d", when
    # the dump carries one.
    file_version: str | None = None


@dataclass
class Summary:
    signature: str
    version: int
    flags: int
    size: int
    streams: list[Stream] = field(default_factory=list)
    exception: ExceptionRecord | None = None
    threads: list[int] = field(default_factory=list)
    modules: list[Module] = field(default_factory=list)
    unloaded_modules: list[Module] = field(default_factory=list)
    processor_architecture: int | None = None
    platform_id: int | None = None
    # The system's version as the dump records it: major, minor, build,
    # and the service pack's name.
    os_version: tuple[int, int, int] | None = None
    service_pack: str | None = None
    product_type: int | None = None  # 1 a workstation, 2 a domain controller, 3 a server
    memory_ranges: int = 0
    memory_bytes: int = 0
    handle_count: int | None = None
    faulting_module: str | None = None

    def stream(self, stream_type: int) -> Stream | None:
        return next((s for s in self.streams if s.type == stream_type), None)

    def to_json(self) -> dict:
        return asdict(self)

    def claims_windows(self) -> bool:
        return self.platform_id in WINDOWS_PLATFORMS


class _Reader:
    def __init__(self, data: bytes):
        self.data = data

    def unpack(self, fmt: str, offset: int) -> tuple:
        size = struct.calcsize(fmt)
        if offset < 0 or offset + size > len(self.data):
            raise NotAMinidump(f"record at {offset:#x} runs past the end of the file")
        return struct.unpack_from(fmt, self.data, offset)

    def string(self, rva: int) -> str:
        (length,) = self.unpack("<I", rva)
        if rva + 4 + length > len(self.data):
            raise NotAMinidump(f"string at {rva:#x} runs past the end of the file")
        return self.data[rva + 4:rva + 4 + length].decode("utf-16-le", "replace")


def _fits(s: Stream, needed: int) -> None:
    if needed > s.size:
        raise NotAMinidump(f"{s.name} holds more than its size")


def _modules(r: _Reader, s: Stream, entry_size_from_header: bool) -> list[Module]:
    if entry_size_from_header:
        # MINIDUMP_UNLOADED_MODULE_LIST: header size, entry size, count.
        header_size, entry_size, count = r.unpack("<III", s.rva)
        offset = s.rva + header_size
    else:
        (count,) = r.unpack("<I", s.rva)
        entry_size, offset = MODULE_SIZE, s.rva + 4
    if entry_size < 24:
        raise NotAMinidump(f"{s.name} entries are too small")
    _fits(s, offset - s.rva + count * entry_size)
    out = []
    for i in range(count):
        base, size, checksum, stamp, name_rva = r.unpack("<QIIII", offset + i * entry_size)
        module = Module(name=r.string(name_rva), base=base, size=size, time_date_stamp=stamp,
                        checksum=checksum)
        if not entry_size_from_header:
            _codeview(r, module, offset + i * entry_size)
            module.file_version = _file_version(r, offset + i * entry_size)
        out.append(module)
    return out


def _codeview(r: _Reader, module: Module, entry: int) -> None:
    """The module's PDB from its CodeView record; a record that is missing,
    of another kind or out of bounds leaves the module without one."""
    size, rva = r.unpack("<II", entry + CV_RECORD_AT)
    if not size or size > MAX_CV_RECORD or rva + size > len(r.data):
        return
    record = parse_codeview(r.data[rva:rva + size])
    if record:
        module.pdb_name, module.pdb_guid, module.pdb_age = record.pdb_name, guid_text(record.guid), record.age


def _file_version(r: _Reader, entry: int) -> str | None:
    signature, _struct_version, high, low = r.unpack("<IIII", entry + VERSION_INFO_AT)
    if signature != FIXED_FILE_INFO_SIGNATURE:
        return None
    return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"


def _system_info(r: _Reader, s: Stream, summary: Summary) -> None:
    """MINIDUMP_SYSTEM_INFO: the processor, then the system's version, its
    platform and the RVA of the service pack's name."""
    (summary.processor_architecture,) = r.unpack("<H", s.rva)
    if s.size < 24:
        return
    (summary.product_type,) = r.unpack("<B", s.rva + 7)
    major, minor, build, summary.platform_id = r.unpack("<IIII", s.rva + 8)
    summary.os_version = (major, minor, build)
    if s.size < 28:
        return
    (name_rva,) = r.unpack("<I", s.rva + 24)
    if name_rva:
        try:
            summary.service_pack = r.string(name_rva)[:MAX_SERVICE_PACK_CHARS] or None
        except NotAMinidump:
            summary.service_pack = None


def parse(data: bytes) -> Summary:
    if len(data) < 32 or data[:4] != SIGNATURE:
        raise NotAMinidump("no MDMP signature")
    r = _Reader(data)
    _sig, version, count, directory, _checksum, _stamp, flags = r.unpack("<4sIIIIIQ", 0)
    summary = Summary(signature=SIGNATURE.decode(), version=version & 0xFFFF, flags=flags,
                      size=len(data))
    if directory + 12 * count > len(data):
        raise NotAMinidump("stream directory runs past the end of the file")
    for i in range(count):
        stype, size, rva = r.unpack("<III", directory + 12 * i)
        if stype == 0:
            continue
        if rva + size > len(data):
            raise NotAMinidump(f"stream {stype} runs past the end of the file")
        summary.streams.append(Stream(stype, STREAM_NAMES.get(stype, f"Stream{stype}"), size, rva))

    for s in summary.streams:
        if s.type == EXCEPTION:
            tid, _align, code, eflags, _rec, address, nparams, _unused = r.unpack(
                "<IIIIQQII", s.rva)
            params = list(r.unpack("<15Q", s.rva + 40))[:min(nparams, 15)]
            summary.exception = ExceptionRecord(tid, code, eflags, address, params)
        elif s.type == THREAD_LIST:
            (n,) = r.unpack("<I", s.rva)
            _fits(s, 4 + n * THREAD_SIZE)
            summary.threads = [r.unpack("<I", s.rva + 4 + i * THREAD_SIZE)[0] for i in range(n)]
        elif s.type == MODULE_LIST:
            summary.modules = _modules(r, s, entry_size_from_header=False)
        elif s.type == UNLOADED_MODULES:
            summary.unloaded_modules = _modules(r, s, entry_size_from_header=True)
        elif s.type == SYSTEM_INFO:
            _system_info(r, s, summary)
        elif s.type == MEMORY_LIST:
            (n,) = r.unpack("<I", s.rva)
            _fits(s, 4 + 16 * n)
            summary.memory_ranges += n
            for i in range(n):
                _start, size, _rva = r.unpack("<QII", s.rva + 4 + 16 * i)
                summary.memory_bytes += size
        elif s.type == MEMORY64_LIST:
            n, _base_rva = r.unpack("<QQ", s.rva)
            _fits(s, 16 + 16 * n)
            summary.memory_ranges += n
            for i in range(n):
                _start, size = r.unpack("<QQ", s.rva + 16 + 16 * i)
                summary.memory_bytes += size
        elif s.type == HANDLE_DATA:
            _header, _desc, summary.handle_count, _reserved = r.unpack("<IIII", s.rva)

    if summary.exception:
        module = module_at(summary.modules, summary.exception.address)
        if module:
            summary.faulting_module = module.name
    return summary


def module_at(modules: list[Module], address: int) -> Module | None:
    """The module whose image holds `address`."""
    for m in modules:
        if m.base <= address < m.base + m.size:
            return m
    return None


ARCHIVE_DUMP_ENTRY = "Process.dmp"
MAX_ARCHIVED_DUMP = 1 << 30


def archived_dump(archive: zipfile.ZipFile) -> zipfile.ZipInfo:
    """The minidump entry of a report archive; NotAMinidump when it has none
    or one too large to read."""
    try:
        info = archive.getinfo(ARCHIVE_DUMP_ENTRY)
    except KeyError:
        raise NotAMinidump(f"the archive holds no {ARCHIVE_DUMP_ENTRY}") from None
    if info.file_size > MAX_ARCHIVED_DUMP:
        raise NotAMinidump(f"{ARCHIVE_DUMP_ENTRY} in the archive is larger than 1 GiB")
    return info


def read_dump_bytes(path: str) -> bytes:
    """The minidump in `path`: the file itself, or the "Process.dmp" entry of
    a report archive."""
    with open(path, "rb") as f:
        head = f.read(4)
        if head != b"PK\x03\x04":
            return head + f.read()
    try:
        with zipfile.ZipFile(path) as archive:
            return archive.read(archived_dump(archive))
    except NotAMinidump:
        raise
    except Exception as e:  # zipfile and zlib raise many kinds on damaged input
        raise NotAMinidump(f"not a readable archive: {e}") from None


def read(path: str) -> Summary:
    return parse(read_dump_bytes(path))


def module_name_patches(data, rename) -> list[tuple[int, bytes, int]]:
    """Where and what to write into a minidump (bytes, or a read-only map of
    the file) so that its module names, and the PDB names of their CodeView
    records, become rename(name): (offset, bytes, zero bytes after them),
    each new name written in place of the old one and cut to its length. A
    debugger that reads the patched dump opens no path that the dump's
    maker chose. Each name is read once, however many modules share it."""
    r = _Reader(data)
    _sig, _version, count, directory = r.unpack("<4sIII", 0)
    stream = None
    for i in range(count):
        stype, size, rva = r.unpack("<III", directory + 12 * i)
        if stype == MODULE_LIST:
            stream = rva
            break
    if stream is None:
        return []
    patches = []
    seen: set[int] = set()
    (modules,) = r.unpack("<I", stream)
    for i in range(modules):
        entry = stream + 4 + i * MODULE_SIZE
        (name_rva,) = r.unpack("<I", entry + 20)
        if name_rva not in seen:
            seen.add(name_rva)
            (length,) = r.unpack("<I", name_rva)
            new = rename(r.string(name_rva)).encode("utf-16-le")[:length - length % 2]
            patches.append((name_rva, struct.pack("<I", len(new)) + new, length - len(new)))
        size, rva = r.unpack("<II", entry + CV_RECORD_AT)
        if 25 <= size <= MAX_CV_RECORD and rva + size <= len(data) and data[rva:rva + 4] == b"RSDS" \
                and rva not in seen:
            seen.add(rva)
            old = bytes(data[rva + 24:rva + size]).split(b"\0", 1)[0]
            bare = rename(old.decode("utf-8", "replace")).encode("utf-8")[:len(old)]
            patches.append((rva + 24, bare, size - 24 - len(bare)))
    return patches


# Integer fields that are codes, flag sets, addresses or sizes: shown in
# hexadecimal too, as Windows tools and lldb print them.
HEX_FIELDS = {"code", "flags", "address", "parameters", "base", "size", "time_date_stamp",
              "checksum", "rva", "version"}


def with_hex(value):
    """A copy of a JSON value where each field named in HEX_FIELDS gets a
    "<name>_hex" sibling."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            out[k] = with_hex(v)
            if k in HEX_FIELDS and isinstance(v, int) and not isinstance(v, bool):
                out[k + "_hex"] = f"0x{v:08X}"
            elif k in HEX_FIELDS and isinstance(v, list) and all(isinstance(x, int) for x in v):
                out[k + "_hex"] = [f"0x{x:08X}" for x in v]
        return out
    if isinstance(value, list):
        return [with_hex(v) for v in value]
    return value


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="minidump_summary.py", description=__doc__.split("\n\n")[0].replace("\n", " "),
        epilog="Exit status: 0 a minidump was read; 1 it could not be (the JSON holds an "
               "\"error\"); 2 wrong command line.")
    parser.add_argument("file", metavar="FILE",
                        help="a minidump (.dmp) or a crash report archive (.zip) holding Process.dmp")
    args = parser.parse_args(argv[1:])
    try:
        summary = read(args.file)
    except (OSError, NotAMinidump) as e:
        print(json.dumps({"error": str(e)}))
        return 1
    print(json.dumps(with_hex(summary.to_json()), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
