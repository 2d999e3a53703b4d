"""Archives made by the writer (through zip_pack.exe), checked with readers
this project did not write: Python's zipfile, Info-ZIP unzip -t and zipinfo -v."""
from __future__ import annotations

import os
import random
import re
import resource
import signal
import struct
import subprocess
import zipfile
from pathlib import Path

import pytest

import winrun

TOOL = winrun.BIN / "zip_pack.exe"
MTIME = 1614834368   # 2021-03-04 05:06:08 UTC
ATIME = 1657271411   # 2022-07-08 09:10:11 UTC


def log_text(lines: int) -> bytes:
    return b"".join(b"[1220/231854.%03d:INFO:browser_main.cc(%d)] tab %d loaded\r\n"
                    % (i % 1000, i % 997, i * 7919 % 104729) for i in range(lines))


def noise(count: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(count)


class Packer:
    """Writes sources into one folder and packs them with zip_pack.exe."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.sources: list[Path] = []

    def source(self, name: str, data: bytes) -> Path:
        path = self.folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        self.sources.append(path)
        return path

    acp = 0

    def pack(self, archive: str, pairs: list[tuple[str, Path]],
             times: tuple[int, int] = (ATIME, MTIME)) -> tuple[Path, list[int], int]:
        # Reading a source moves its access time; every archive starts alike.
        for path in self.sources:
            os.utime(path, times)
        out = self.folder / archive
        args = ["pack", winrun.win_path(out)]
        for name, path in pairs:
            args += [name, winrun.win_path(path)]
        result = winrun.run(TOOL, args, timeout=120)
        assert result.code == 0, result.stdout + result.stderr
        lines = result.stdout.decode().splitlines()
        adds = [int(line.rsplit(" ", 1)[1], 16) for line in lines if line.startswith("add ")]
        close = [int(line.split()[1], 16) for line in lines if line.startswith("close ")]
        assert len(adds) == len(pairs) and len(close) == 1, lines
        self.acp = next(int(line.split()[1]) for line in lines if line.startswith("acp "))
        return out, adds, close[0]


@pytest.fixture
def packer(tmp_path) -> Packer:
    return Packer(tmp_path)


def unzip_test(archive: Path) -> str:
    result = subprocess.run(["unzip", "-t", str(archive)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "No errors detected" in result.stdout
    return result.stdout


def zipinfo_entries(archive: Path) -> dict[str, str]:
    """zipinfo -v output split per central directory entry, keyed by name."""
    result = subprocess.run(["zipinfo", "-v", str(archive)], capture_output=True, text=True,
                            errors="replace")
    assert result.returncode == 0, result.stdout + result.stderr
    blocks = re.split(r"\nCentral directory entry #\d+:\n-+\n", result.stdout)[1:]
    entries = {}
    for block in blocks:
        name = block.strip().splitlines()[0].strip()
        entries[name] = block
    return entries


def field(block: str, label: str) -> str:
    match = re.search(r"^\s*" + re.escape(label) + r":\s+(.*?)\s*$", block, re.M)
    assert match, f"{label!r} missing in:\n{block}"
    return match.group(1)


ENTRIES = [
    # name given, name stored, content, method
    ("Process.dmp", "Process.dmp", noise(70_000, 1) + log_text(4000) + noise(30_000, 2), 8),
    ("debug.log", "debug.log", log_text(800), 8),
    ("README", "README", b"no suffix at all", 8),
    ("dir\\file.txt", "dir/file.txt", b"inside a folder", 8),
    ("inner.ZIP", "inner.ZIP", noise(40_000, 3), 0),
    ("logs.tgz", "logs.tgz", b"already packed", 0),
    ("empty.log", "empty.log", b"", 8),
]


def test_independent_readers_accept_every_entry(packer):
    pairs = [(given, packer.source(f"src{i}", data)) for i, (given, _, data, _) in enumerate(ENTRIES)]
    archive, adds, close = packer.pack("out.zip", pairs)
    assert adds == [0] * len(ENTRIES) and close == 0

    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        infos = z.infolist()
        assert [i.filename for i in infos] == [stored for _, stored, _, _ in ENTRIES]
        for info, (_, stored, data, method) in zip(infos, ENTRIES):
            assert z.read(info) == data, stored
            assert info.compress_type == method, stored
            assert info.flag_bits == (0x0002 if method == 8 else 0), stored
            assert (info.create_system, info.create_version) == (11, 23), stored
            assert info.extract_version == 20, stored
            assert info.date_time == (2021, 3, 4, 5, 6, 8), stored
            assert info.external_attr == 0x81800020, stored
            assert info.extra == b"UT\x05\x00\x07" + struct.pack("<I", MTIME), stored
            assert info.file_size == len(data), stored
            if method == 0:
                assert info.compress_size == len(data), stored
        # No directory entry stands for "dir".
        assert not any(i.is_dir() for i in infos)

    # The local headers: final values, the 17-byte timestamp field, and each
    # entry's data followed at once by the next header (no data descriptor).
    raw = archive.read_bytes()
    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
    for index, info in enumerate(infos):
        at = info.header_offset
        nlen = len(info.filename.encode("ascii"))
        for offset, width, value in [
                (0, 4, 0x04034B50),           # signature "PK\3\4"
                (4, 2, 20),                   # version needed
                (6, 2, info.flag_bits),
                (8, 2, info.compress_type),
                (14, 4, info.CRC),
                (18, 4, info.compress_size),
                (22, 4, info.file_size),
                (26, 2, nlen),                # name length
                (28, 2, 17)]:                 # extra length
            assert int.from_bytes(raw[at + offset:at + offset + width], "little") == value, (
                info.filename, offset)
        xlen = 17
        extra = raw[at + 30 + nlen: at + 30 + nlen + 17]
        assert extra[:5] == b"UT\x0d\x00\x07"
        modified, accessed, _created = struct.unpack("<III", extra[5:])
        assert (modified, accessed) == (MTIME, ATIME)
        end = at + 30 + nlen + xlen + info.compress_size
        following = infos[index + 1].header_offset if index + 1 < len(infos) else None
        assert end == following or raw[end:end + 4] == b"PK\x01\x02"

    out = unzip_test(archive)
    for _, stored, _, _ in ENTRIES:
        assert re.search(r"testing: " + re.escape(stored) + r"\s+OK", out), out

    entries = zipinfo_entries(archive)
    assert sorted(entries) == sorted(stored for _, stored, _, _ in ENTRIES)
    for _, stored, data, method in ENTRIES:
        block = entries[stored]
        assert field(block, "file system or operating system of origin") == "NTFS"
        assert field(block, "version of encoding software") == "2.3"
        assert field(block, "minimum software version required to extract") == "2.0"
        assert field(block, "extended local header") == "no"
        assert field(block, "file security status") == "not encrypted"
        assert field(block, "file last modified on (DOS date/time)") == "2021 Mar 4 05:06:08"
        assert field(block, "file last modified on (UT extra field modtime)").startswith(
            "2021 Mar 4 05:06:08")
        assert field(block, "non-MSDOS external file attributes") == "818000 hex"
        assert field(block, "MS-DOS file attributes (20 hex)") == "arc"
        assert field(block, "length of extra field") == "9 bytes"
        assert "A subfield with ID 0x5455 (universal time) and 5 data bytes" in block
        assert "local extra field has UTC/GMT modification/access/creation times" in block
        if method == 8:
            assert field(block, "compression method") == "deflated"
            assert field(block, "compression sub-type (deflation)") == "maximum"
        else:
            assert field(block, "compression method") == "none (stored)"
        assert field(block, "uncompressed size") == f"{len(data)} bytes"


def test_empty_archive_is_the_end_record_alone(packer):
    archive, adds, close = packer.pack("empty.zip", [])
    assert close == 0
    assert archive.read_bytes() == b"PK\x05\x06" + bytes(18)
    with zipfile.ZipFile(archive) as z:
        assert z.infolist() == []


def test_unopenable_source_leaves_the_archive_as_without_it(packer):
    a = packer.source("a.log", log_text(100))
    b = packer.source("b.bin", noise(5000, 4))
    missing = packer.folder / "missing.log"
    with_failure, adds, close = packer.pack("with.zip", [("a.log", a), ("x.log", missing),
                                                         ("b.bin", b)])
    assert adds == [0, 0x200, 0] and close == 0
    without, adds, close = packer.pack("without.zip", [("a.log", a), ("b.bin", b)])
    assert adds == [0, 0] and close == 0
    assert with_failure.read_bytes() == without.read_bytes()
    unzip_test(with_failure)


def test_source_held_open_for_writing_by_another_process(packer):
    a = packer.source("a.log", b"first")
    held = packer.source("held.log", b"written elsewhere")
    holder = winrun.Background(TOOL, ["hold", winrun.win_path(held), "60"])
    try:
        assert holder.readline() == "ready"
        archive, adds, close = packer.pack("out.zip", [("held.log", held), ("a.log", a)])
    finally:
        holder.stop()
    assert adds == [0x200, 0] and close == 0
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        assert z.namelist() == ["a.log"]
    # Once the other process is gone the same source packs.
    archive, adds, _ = packer.pack("after.zip", [("held.log", held)])
    assert adds == [0]


def test_read_only_and_executable_image_attributes(packer):
    read_only = packer.source("ro.log", b"read only")
    image = packer.source("copy.exe", (winrun.BIN / "cmdline_probe.exe").read_bytes())
    fake = packer.source("fake.exe", b"MZ" + b" " * 200)
    read_only.chmod(0o444)
    archive, adds, close = packer.pack("out.zip", [("ro.log", read_only), ("copy.exe", image),
                                                   ("fake.exe", fake)])
    assert adds == [0, 0, 0] and close == 0
    with zipfile.ZipFile(archive) as z:
        attrs = {i.filename: i.external_attr for i in z.infolist()}
        assert z.read("copy.exe") == image.read_bytes()
    assert attrs == {"ro.log": 0x81000021, "copy.exe": 0x81C00020, "fake.exe": 0x81800020}
    unzip_test(archive)
    entries = zipinfo_entries(archive)
    assert field(entries["ro.log"], "non-MSDOS external file attributes") == "810000 hex"
    assert field(entries["ro.log"], "MS-DOS file attributes (21 hex)") == "rdo arc"
    assert field(entries["copy.exe"], "non-MSDOS external file attributes") == "81C000 hex"


def test_names_are_in_the_ansi_code_page(packer):
    source = packer.source("src.log", b"accented")
    archive, adds, close = packer.pack("out.zip", [("caf\u00e9\\na\u00efve.log", source)])
    assert adds == [0] and close == 0
    if packer.acp != 1252:
        pytest.skip(f"expects the Western European ANSI code page, not {packer.acp}")
    with zipfile.ZipFile(archive) as z:
        (info,) = z.infolist()
        # No UTF-8 flag: readers take the name as raw code-page bytes.
        assert info.flag_bits & 0x800 == 0
        assert info.filename.encode("cp437") == "caf\u00e9/na\u00efve.log".encode("cp1252")
        assert z.read(info) == b"accented"


def pack_limited(packer: Packer, archive: Path, pairs: list[tuple[str, Path]],
                 limit: int) -> list[str]:
    """Packs under a file size limit, so that a write crossing it falls short
    and later ones fail; returns the tool's lines."""
    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    keeper = packer.folder / "keeper.txt"
    keeper.write_bytes(b"")
    # A client kept alive so that the limited process never starts the Wine
    # server itself, which would then inherit the limit.
    holder = winrun.Background(TOOL, ["hold", winrun.win_path(keeper), "60"])
    try:
        assert holder.readline() == "ready"
        for path in packer.sources:
            os.utime(path, (ATIME, MTIME))
        args = [str(TOOL), "pack", winrun.win_path(archive)]
        for name, path in pairs:
            args += [name, winrun.win_path(path)]
        result = subprocess.run(["wine"] + args, env=winrun.wine_env(), preexec_fn=limited,
                                capture_output=True, timeout=60)
    finally:
        holder.stop()
    return result.stdout.decode().splitlines()


def test_failed_write_of_compressed_data(packer):
    """A write of compressed data falls short part way through an entry: that
    entry fails, and the archive stays valid with the entries before and
    after it."""
    a = packer.source("a.log", log_text(200))
    b = packer.source("b.bin", noise(300_000, 5))
    c = packer.source("c.log", b"tail line\r\n" * 50)
    limit = 100_000
    archive = packer.folder / "limited.zip"
    lines = pack_limited(packer, archive, [("a.log", a), ("b.bin", b), ("c.log", c)], limit)
    assert lines[:4] == ["add a.log 0x0", "add b.bin 0x400", "add c.log 0x0", "close 0x0"], lines
    assert archive.stat().st_size < limit
    expected, adds, _ = packer.pack("expected.zip", [("a.log", a), ("c.log", c)])
    assert adds == [0, 0]
    assert archive.read_bytes() == expected.read_bytes()
    unzip_test(archive)


def test_failed_write_of_the_central_directory(packer):
    a = packer.source("a.log", log_text(200))
    expected, adds, close = packer.pack("expected.zip", [("a.log", a)])
    assert adds == [0] and close == 0
    # Room for the entry, not for its central header and the end record.
    limit = expected.stat().st_size - 40
    archive = packer.folder / "limited.zip"
    lines = pack_limited(packer, archive, [("a.log", a)], limit)
    assert lines[:2] == ["add a.log 0x0", "close 0x400"], lines
    assert archive.read_bytes() == expected.read_bytes()[:limit]


@pytest.mark.parametrize("mtime, dos, unix", [
    # 1975-06-01 12:34:56 UTC: before DOS time, so its first second; the
    # extended timestamp has it as it is.
    (170858096, (1980, 1, 1, 0, 0, 0), 170858096),
    # 1965-05-06 07:08:09 UTC: the extended timestamp keeps the time of day
    # on 1970-01-01.
    (-146940711, (1980, 1, 1, 0, 0, 0), 25689),
    # 2110-03-04 05:06:07 UTC: past DOS time, so its last second; the extended
    # timestamp keeps the time of day on 2037-12-31.
    (4423352767, (2107, 12, 31, 23, 59, 58), 2145848767),
], ids=["before-1980", "before-1970", "after-2107"])
def test_times_outside_the_ranges_are_clamped(packer, mtime, dos, unix):
    source = packer.source("old.log", b"out of range")
    archive, adds, close = packer.pack("out.zip", [("old.log", source)], times=(mtime, mtime))
    assert adds == [0] and close == 0
    with zipfile.ZipFile(archive) as z:
        (info,) = z.infolist()
        assert info.date_time == dos
        assert info.extra == b"UT\x05\x00\x07" + struct.pack("<I", unix)
        assert z.read(info) == b"out of range"
    unzip_test(archive)
