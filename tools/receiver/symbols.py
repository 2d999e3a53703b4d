"""The integrator's symbols folder: PE files (executables and DLLs, with
DWARF or a symbol table) in any layout of subfolders. A file stands for a
module of a dump only when its name, its PE time stamp and its image size
are the ones that the dump's module list records, so one build's file never
explains another build's dump."""
from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from pathlib import Path

MAX_HEADER_OFFSET = 1 << 20


@dataclass(frozen=True)
class PeIdentity:
    time_date_stamp: int
    size_of_image: int


def pe_identity(path: Path) -> PeIdentity | None:
    """The time stamp of the COFF header and SizeOfImage of the optional
    header; None when the file is not a PE file."""
    try:
        with open(path, "rb") as f:
            dos = f.read(64)
            if len(dos) < 64 or dos[:2] != b"MZ":
                return None
            (offset,) = struct.unpack_from("<I", dos, 60)
            if offset > MAX_HEADER_OFFSET:
                return None
            f.seek(offset)
            header = f.read(24 + 60)
    except OSError:
        return None
    if len(header) < 24 + 60 or header[:4] != b"PE\0\0":
        return None
    (stamp,) = struct.unpack_from("<I", header, 8)
    (optional_size,) = struct.unpack_from("<H", header, 20)
    (magic,) = struct.unpack_from("<H", header, 24)
    if optional_size < 60 or magic not in (0x10B, 0x20B):  # PE32, PE32+
        return None
    # SizeOfImage lies at the same offset in both optional header forms.
    (size_of_image,) = struct.unpack_from("<I", header, 24 + 56)
    return PeIdentity(stamp, size_of_image)


@dataclass
class Match:
    path: Path | None          # the file that stands for the module, when one does
    other_builds: int = 0      # files of the same name that are other builds


class SymbolFolder:
    """Finds a module's file; reads each file's header once while the file
    stays as it was, so a folder that grows between reports is seen anew."""

    def __init__(self, root: Path):
        self.root = root
        self._headers: dict[Path, tuple[int, int, PeIdentity | None]] = {}

    def _scan(self) -> dict[str, list[tuple[PeIdentity, Path]]]:
        by_name: dict[str, list[tuple[PeIdentity, Path]]] = {}
        seen: dict[Path, tuple[int, int, PeIdentity | None]] = {}
        for folder, subfolders, files in os.walk(self.root):
            subfolders.sort()
            for name in sorted(files):
                path = Path(folder) / name
                try:
                    st = path.stat()
                except OSError:
                    continue
                cached = self._headers.get(path)
                if cached and cached[:2] == (st.st_mtime_ns, st.st_size):
                    identity = cached[2]
                else:
                    identity = pe_identity(path)
                seen[path] = (st.st_mtime_ns, st.st_size, identity)
                if identity is not None:
                    by_name.setdefault(name.lower(), []).append((identity, path))
        self._headers = seen
        return by_name

    def matcher(self):
        """A lookup over the folder as it is now: (module file name, time
        stamp, image size) -> Match."""
        by_name = self._scan()

        def match(file_name: str, time_date_stamp: int, size_of_image: int) -> Match:
            candidates = by_name.get(file_name.lower(), [])
            wanted = PeIdentity(time_date_stamp, size_of_image)
            others = sum(1 for identity, _ in candidates if identity != wanted)
            for identity, path in candidates:
                if identity == wanted:
                    return Match(path, others)
            return Match(None, others)

        return match
