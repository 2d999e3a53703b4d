"""The integrator's symbols folder: a symbol store in the Windows
symbol-server layout (what tools/add-symbols and POST /symbols write), a
folder of builds in any layout of subfolders, or both at once. Every file is
known by the keys read from its own content, never by where it lies: a PE
file stands for a module of a dump only when its name, PE time stamp and
image size are the module's, and a PDB only for the module whose PDB name,
GUID and age it carries. So one build's file never explains another
build's dump, and a file filed under a wrong key is never used.

A module is looked for first at its place in the store's layout; only when
it is not there is the folder searched, and then only the files of the
module's name are read."""
from __future__ import annotations

import os
import stat
from dataclasses import dataclass
from pathlib import Path

from .symbol_files import PdbIdentity, PeIdentity, guid_text, identify, pdb_key, pe_key, place_in_store

Identity = PeIdentity | PdbIdentity


@dataclass
class Match:
    path: Path | None          # the file that stands for the module, when one does
    other_builds: int = 0      # files of the same name that are other builds
    identity: Identity | None = None


class SymbolFolder:
    """Reads each file's keys once while the file stays as it was, so a
    folder that grows between reports is seen anew."""

    def __init__(self, root: Path):
        self.root = root
        self._identities: dict[Path, tuple[int, int, Identity | None]] = {}

    def identity(self, path: Path) -> Identity | None:
        try:
            st = path.stat()
        except OSError:
            return None
        if not stat.S_ISREG(st.st_mode):  # a pipe or device would block or never end
            return None
        cached = self._identities.get(path)
        if cached and cached[:2] == (st.st_mtime_ns, st.st_size):
            return cached[2]
        found = identify(path)
        self._identities[path] = (st.st_mtime_ns, st.st_size, found)
        return found

    def files_by_name(self) -> dict[str, list[Path]]:
        """Every file of the folder and its subfolders, by name without case."""
        by_name: dict[str, list[Path]] = {}
        for folder, subfolders, files in os.walk(self.root):
            subfolders.sort()
            for name in sorted(files):
                by_name.setdefault(name.lower(), []).append(Path(folder) / name)
        return by_name

    def matcher(self) -> Matcher:
        """A lookup over the folder as it is now."""
        return Matcher(self)


class Matcher:
    def __init__(self, folder: SymbolFolder):
        self.folder = folder
        self._by_name: dict[str, list[Path]] | None = None

    def _find(self, name: str, key: str, kind: type, same) -> Match:
        if name.strip(".") and not any(c in name for c in "/\\\0"):
            filed, _ = place_in_store(self.folder.root, name, key)
            identity = self.folder.identity(filed) if filed.is_file() else None
            if isinstance(identity, kind) and same(identity):
                return Match(filed, 0, identity)
        if self._by_name is None:
            self._by_name = self.folder.files_by_name()
        candidates = [(i, p) for p in self._by_name.get(name.lower(), [])
                      if isinstance(i := self.folder.identity(p), kind)]
        found = next(((i, p) for i, p in candidates if same(i)), (None, None))
        return Match(found[1], sum(1 for i, _ in candidates if not same(i)), found[0])

    def pe(self, file_name: str, time_date_stamp: int, size_of_image: int) -> Match:
        return self._find(file_name, pe_key(time_date_stamp, size_of_image), PeIdentity,
                          lambda i: i.same_build(time_date_stamp, size_of_image))

    def pdb(self, pdb_name: str, guid: str, age: int) -> Match:
        """guid: the 32 hex digits of its textual form."""
        guid = guid.upper()
        return self._find(pdb_name, pdb_key(guid, age), PdbIdentity,
                          lambda i: (guid_text(i.guid), i.age) == (guid, age))

