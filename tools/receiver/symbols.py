"""The integrator's symbols folder: a symbol store in the Windows
symbol-server layout (what tools/add-symbols and POST /symbols write), a
folder of builds in any layout of subfolders, or both at once. Every file is
known by the keys read from its own content, never by where it lies: a PE
file stands for a module of a dump only when its name, PE time stamp and
image size are the module's, and a PDB only for the module whose PDB name,
GUID and age it carries. So one build's file never explains another
build's dump, and a file filed under a wrong key is never used."""
from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

from .symbol_files import PdbIdentity, PeIdentity, guid_text, identify


@dataclass
class Match:
    path: Path | None          # the file that stands for the module, when one does
    other_builds: int = 0      # files of the same name that are other builds
    identity: PeIdentity | PdbIdentity | None = None


class Matcher:
    """A lookup over the folder as it was scanned."""

    def __init__(self, by_name: dict[str, list[tuple[PeIdentity | PdbIdentity, Path]]]):
        self.by_name = by_name

    def _find(self, name: str, kind: type, same) -> Match:
        candidates = [(i, p) for i, p in self.by_name.get(name.lower(), []) if isinstance(i, kind)]
        found = next(((i, p) for i, p in candidates if same(i)), (None, None))
        return Match(found[1], sum(1 for i, _ in candidates if not same(i)), found[0])

    def pe(self, file_name: str, time_date_stamp: int, size_of_image: int) -> Match:
        return self._find(file_name, PeIdentity, lambda i: i.same_build(time_date_stamp, size_of_image))

    def pdb(self, pdb_name: str, guid: str, age: int) -> Match:
        """guid: the 32 hex digits of its textual form."""
        return self._find(pdb_name, PdbIdentity, lambda i: (guid_text(i.guid), i.age) == (guid.upper(), age))


class SymbolFolder:
    """Finds a module's files; reads each file's header once while the file
    stays as it was, so a folder that grows between reports is seen anew."""

    def __init__(self, root: Path):
        self.root = root
        self._headers: dict[Path, tuple[int, int, PeIdentity | PdbIdentity | None]] = {}

    def _scan(self) -> dict[str, list[tuple[PeIdentity | PdbIdentity, Path]]]:
        by_name: dict[str, list[tuple[PeIdentity | PdbIdentity, Path]]] = {}
        seen: dict[Path, tuple[int, int, PeIdentity | PdbIdentity | None]] = {}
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
                    identity = identify(path)
                seen[path] = (st.st_mtime_ns, st.st_size, identity)
                if identity is not None:
                    by_name.setdefault(name.lower(), []).append((identity, path))
        self._headers = seen
        return by_name

    def matcher(self) -> Matcher:
        """A lookup over the folder as it is now."""
        return Matcher(self._scan())
