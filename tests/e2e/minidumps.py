"""Minidumps built here byte by byte, for the tests of the readers of dumps
(the summary tool, the receiver): the one writer the tests share."""
from __future__ import annotations

import struct

THREAD_LIST, MODULE_LIST, EXCEPTION, SYSTEM_INFO, MEMORY_LIST = 3, 4, 6, 7, 5
MODULE_RECORD_SIZE = 108


def thread_list(thread_ids: list[int]) -> bytes:
    return struct.pack("<I", len(thread_ids)) + b"".join(
        struct.pack("<IIII", tid, 0, 0, 0) + bytes(8 + 16 + 8) for tid in thread_ids)


def exception_stream(thread_id: int, code: int, address: int, parameters: list[int]) -> bytes:
    record = struct.pack("<IIIIQQII", thread_id, 0, code, 0, 0, address, len(parameters), 0)
    return record + struct.pack("<15Q", *parameters, *([0] * (15 - len(parameters)))) + bytes(8)


def minidump(streams: list[tuple[int, bytes]], modules: list[tuple[str, int, int]], *,
             flags: int = 0, module_time_stamp: int = 0, codeview: bytes = b"",
             extra: bytes = b"") -> bytes:
    """Header, directory, the `streams` (type, bytes) in their order, then
    the module list of (name, base, size) with its names after it (modules
    of one name share one string), the first module's `codeview` record,
    and `extra` bytes at the end. RVAs are computed as it grows."""
    count = len(streams) + 1
    offset = 32 + 12 * count
    directory, body = b"", b""
    for stream_type, data in streams:
        directory += struct.pack("<III", stream_type, len(data), offset + len(body))
        body += data
    module_rva = offset + len(body)
    list_size = 4 + MODULE_RECORD_SIZE * len(modules)
    strings, name_rvas = b"", {}
    for name, _, _ in modules:
        if name not in name_rvas:
            name_rvas[name] = module_rva + list_size + len(strings)
            encoded = name.encode("utf-16-le")
            strings += struct.pack("<I", len(encoded)) + encoded
    codeview_rva = module_rva + list_size + len(strings)
    records = b"".join(
        struct.pack("<QIIII", base, size, 0, module_time_stamp, name_rvas[name]) + bytes(52) +
        (struct.pack("<II", len(codeview), codeview_rva) if i == 0 and codeview else bytes(8)) +
        bytes(MODULE_RECORD_SIZE - 84)
        for i, (name, base, size) in enumerate(modules))
    module_list = struct.pack("<I", len(modules)) + records
    directory += struct.pack("<III", MODULE_LIST, len(module_list), module_rva)
    body += module_list + strings + codeview
    header = struct.pack("<4sIIIIIQ", b"MDMP", 0xA793, count, 32, 0, 0, flags)
    return header + directory + body + extra
