"""Filing symbol files into a store in the Windows symbol-server layout, by
the keys read from each file's own content (see symbol_files). Shared by
tools/add-symbols and the receiver's POST /symbols. A file already filed
under its key is left as it is: the same file is "already filed", a
different one under the same key is refused, unless the operator asks for
it to be replaced; a replaced file leaves a note beside it (REPLACED_SUFFIX)
that the pages of the reports read with either file show."""
from __future__ import annotations

import datetime
import errno
import filecmp
import json
import os
import re
import secrets
import shutil
from dataclasses import dataclass
from pathlib import Path

from .symbol_files import PdbIdentity, PeIdentity, bare_name, entry, identify, place_in_store

FILED, ALREADY, REFUSED, SKIPPED, REPLACED = "filed", "already filed", "refused", "skipped", "replaced"
# Beside a replaced file: when it was replaced, one JSON line each time.
REPLACED_SUFFIX = ".replaced"
DONE = (FILED, ALREADY, REPLACED)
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
        if self.result in DONE:
            same = " (the same file)" if self.result == ALREADY else ""
            return f"{self.result} {self.name} as {self.where}{same}"
        return f"{self.result} {self.name}: {self.why}"


def usable_name(name: str) -> str | None:
    base = bare_name(name)
    return base if FILE_NAME.fullmatch(base) and base.strip(" .") == base else None


def file_symbol(store: Path, source: Path, name: str | None = None, move: bool = False,
                replace: bool = False) -> Outcome:
    """Files `source` under `name` (default: its own name). With move, the
    source (a temporary file of the caller's on the store's file system) is
    taken away whatever the outcome. With replace, a different file under
    the same key is replaced (an operator's choice, for a file filed wrong
    or by someone else)."""
    given = name or source.name
    try:
        return _file(store, source, given, move, replace)
    finally:
        if move:
            try:
                source.unlink()
            except FileNotFoundError:
                pass


def _file(store: Path, source: Path, given: str, move: bool, replace: bool) -> Outcome:
    identity = identify(source)
    if identity is None:
        return Outcome(given, SKIPPED, why="not an executable, DLL or PDB")
    name = usable_name(given)
    if name is None:
        return Outcome(given, SKIPPED, why="not a plain file name", identity=identity)
    target, where = place_in_store(store, name, identity.key)
    if target.exists():
        outcome = _same_or_refused(source, given, target, where, identity)
        if outcome.result == REFUSED and replace:
            return _replace(source, given, target, where, identity, move)
        return outcome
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


def _replace(source: Path, given: str, target: Path, where: str, identity, move: bool) -> Outcome:
    """Puts the new file under the key in one step (a lookup sees the old
    file or the new one, never half of either), then notes when."""
    temporary = target.parent / f".{secrets.token_hex(8)}.tmp"
    try:
        if move:
            os.replace(source, temporary)
        else:
            shutil.copyfile(source, temporary)
        os.replace(temporary, target)
        note = target.with_name(target.name + REPLACED_SUFFIX)
        with open(note, "a", encoding="utf-8") as out:
            out.write(json.dumps({"time": datetime.datetime.now(datetime.timezone.utc).isoformat()}) + "\n")
    except OSError as e:
        return Outcome(given, REFUSED, where, f"could not be replaced: {e.strerror or e}", identity)
    finally:
        temporary.unlink(missing_ok=True)
    return Outcome(given, REPLACED, where, identity=identity)


def replaced_times(symbol_file: Path) -> list[str]:
    """When the file at this place in the store was replaced, oldest first."""
    try:
        lines = symbol_file.with_name(symbol_file.name + REPLACED_SUFFIX).read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError):
        return []
    times = []
    for line in lines[-100:]:
        try:
            value = json.loads(line).get("time")
        except (ValueError, AttributeError):
            continue
        if isinstance(value, str):
            times.append(value)
    return times


def later(first: str, second: str) -> bool:
    try:
        return datetime.datetime.fromisoformat(first) > datetime.datetime.fromisoformat(second)
    except ValueError:
        return first > second


def replacements_since(store: Path, record: dict) -> list[str]:
    """What a report's page says of the symbol files its stack was read
    with that an operator replaced: after the report was worked out (its
    stack names the earlier file's functions), or before."""
    root = store.resolve()
    worked_out = str((record.get("processing") or {}).get("time") or "")
    said = []
    seen = set()
    for module in (record.get("crash") or {}).get("modules") or []:
        for key in ("symbols", "pdb_symbols"):
            used = module.get(key)
            if not isinstance(used, str) or used in seen:
                continue
            seen.add(used)
            path = Path(used)
            try:
                path.resolve().relative_to(root)
            except (OSError, ValueError):
                continue  # only the store's own files are replaced
            times = replaced_times(path)
            if not times:
                continue
            last = times[-1]
            if worked_out and later(last, worked_out):
                said.append(f"{path.name} ({module.get('file', '')}) was replaced in the symbol store at {last}, "
                            "after this report was worked out: its stack was read with the earlier file; "
                            "start the receiver with --reprocess to read it again")
            else:
                said.append(f"{path.name} ({module.get('file', '')}) was replaced in the symbol store at {last}, "
                            "before this report was worked out: its stack was read with the new file")
    return said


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
