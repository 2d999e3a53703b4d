"""Filing symbol files into a store in the Windows symbol-server layout, by
the keys read from each file's own content (see symbol_files). Shared by
tools/add-symbols and the receiver's POST /symbols. A file already filed
under its key is left as it is: the same file is "already filed", a
different one under the same key is refused, never overwritten."""
from __future__ import annotations

import errno
import filecmp
import os
import re
import secrets
import shutil
from dataclasses import dataclass
from pathlib import Path

from .symbol_files import PdbIdentity, PeIdentity, bare_name, entry, identify, place_in_store

FILED, ALREADY, REFUSED, SKIPPED = "filed", "already filed", "refused", "skipped"
# Names a store keeps: one plain path component, as build outputs name files.
FILE_NAME = re.compile(r"[A-Za-z0-9_+~ -][A-Za-z0-9._+~ -]{0,199}")
INCOMING = ".incoming"


@dataclass
class Outcome:
    name: str                   # the file's name as given
    result: str                 # FILED, ALREADY, REFUSED or SKIPPED
    where: str | None = None    # its place in the store, relative and '/'-separated
    why: str = ""
    identity: PeIdentity | PdbIdentity | None = None

    def line(self) -> str:
        if self.result in (FILED, ALREADY):
            same = " (the same file)" if self.result == ALREADY else ""
            return f"{self.result} {self.name} as {self.where}{same}"
        return f"{self.result} {self.name}: {self.why}"


def usable_name(name: str) -> str | None:
    base = bare_name(name)
    return base if FILE_NAME.fullmatch(base) and base.strip(" .") == base else None


def file_symbol(store: Path, source: Path, name: str | None = None, move: bool = False) -> Outcome:
    """Files `source` under `name` (default: its own name). With move, the
    source (a temporary file of the caller's on the store's file system) is
    taken away whatever the outcome."""
    given = name or source.name
    try:
        return _file(store, source, given, move)
    finally:
        if move:
            try:
                source.unlink()
            except FileNotFoundError:
                pass


def _file(store: Path, source: Path, given: str, move: bool) -> Outcome:
    identity = identify(source)
    if identity is None:
        return Outcome(given, SKIPPED, why="not an executable, DLL or PDB")
    name = usable_name(given)
    if name is None:
        return Outcome(given, SKIPPED, why="not a plain file name", identity=identity)
    target, where = place_in_store(store, name, identity.key)
    if target.exists():
        return _same_or_refused(source, given, target, where, identity)
    temporary = None
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        temporary = target.parent / f".{secrets.token_hex(8)}.tmp"
        if move:
            os.replace(source, temporary)
        else:
            shutil.copyfile(source, temporary)
        put_in_place(temporary, target)
    except FileExistsError:
        return _same_or_refused(temporary or source, given, target, where, identity)
    except OSError as e:
        return Outcome(given, REFUSED, where, f"could not be written: {e.strerror or e}", identity)
    finally:
        if temporary is not None:
            try:
                temporary.unlink()
            except FileNotFoundError:
                pass
    return Outcome(given, FILED, where, identity=identity)


def put_in_place(temporary: Path, target: Path) -> None:
    """Gives the whole file its name, never over a file of that name: a
    link fails when the name exists. Where the file system has no links,
    the name is claimed first (an empty file, which no lookup takes for a
    symbol file) and the file then moved over it."""
    try:
        os.link(temporary, target)
        return
    except FileExistsError:
        raise
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK, errno.EXDEV):
            raise
    os.close(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
    os.replace(temporary, target)


def _same_or_refused(source: Path, given: str, target: Path, where: str, identity) -> Outcome:
    try:
        same = filecmp.cmp(source, target, shallow=False)
    except OSError:
        same = False
    if same:
        return Outcome(given, ALREADY, where, identity=identity)
    return Outcome(given, REFUSED, where, f"{where} in the store is a different file; it was kept", identity)


def companion_pdb(pe: Path, identity: PeIdentity) -> Path | None:
    """The PDB that a PE file names, when a file of that name lies beside it."""
    if identity.codeview is None:
        return None
    found = entry(pe.parent, identity.codeview.pdb_file)
    return found if found.is_file() else None


def incoming_file(store: Path) -> Path:
    """A fresh temporary name on the store's file system for a file that
    arrives over HTTP; file_symbol(..., move=True) takes it away."""
    folder = store / INCOMING
    folder.mkdir(parents=True, exist_ok=True)
    return folder / secrets.token_hex(12)


def clear_incoming(store: Path) -> None:
    """Removes what a stopped receiver left of files being received."""
    shutil.rmtree(store / INCOMING, ignore_errors=True)
