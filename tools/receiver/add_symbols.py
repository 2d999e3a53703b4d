"""tools/add-symbols: files a release's executables, DLLs and PDBs into a
symbol store, and checks which of a dump's modules the store can explain."""
from __future__ import annotations

import argparse
import sys
import textwrap
from pathlib import Path

import minidump_summary as md

from .filing import DONE, companion_pdb, file_symbol
from .stack import describe_modules
from .symbol_files import PeIdentity
from .symbols import SymbolFolder

USAGE_EPILOG = """\
Exit status: 0 every file was filed, replaced or already there (with --check: every
module outside the Windows folder has its file, and its PDB when it names
one); 1 a file was refused or skipped (with --check: something is missing,
or the dump cannot be read); 2 wrong command line."""


def shown(text: str) -> str:
    """A name from a file or a dump, as it may reach the terminal."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in text)


def file_all(store: Path, files: list[Path], replace: bool = False) -> int:
    store.mkdir(parents=True, exist_ok=True)
    given = {f.resolve() for f in files}
    status = 0
    queue = list(files)
    while queue:
        path = queue.pop(0)
        if not path.is_file():
            print(f"skipped {shown(str(path))}: " + ("not a regular file" if path.exists() else "no such file"))
            status = 1
            continue
        outcome = file_symbol(store, path, replace=replace)
        print(shown(outcome.line()))
        if outcome.result not in DONE:
            status = 1
        identity = outcome.identity
        if isinstance(identity, PeIdentity) and identity.codeview and outcome.result in DONE:
            pdb = companion_pdb(path, identity)
            cv = identity.codeview
            if pdb is not None and pdb.resolve() not in given:
                given.add(pdb.resolve())
                queue.append(pdb)
            elif pdb is None:
                print(shown(f"note: {path.name} names its PDB {cv.pdb_file} ({cv.key}), which is not "
                            f"beside it; give that file too"))
    return status


def check(store: Path, dump: Path) -> int:
    try:
        summary = md.read(str(dump))
    except (OSError, md.NotAMinidump) as e:
        print(f"{shown(str(dump))}: not a readable minidump ({e})")
        return 1
    matcher = SymbolFolder(store).matcher()
    modules = describe_modules(summary, matcher)
    missing = 0

    def relative(path: str) -> str:
        try:
            return str(Path(path).relative_to(store))
        except ValueError:
            return path

    def found(path: str | None, other_builds: int, system: bool) -> str:
        nonlocal missing
        if path:
            return relative(path)
        missing += not system
        return "missing" + (" (the store holds other builds of it)" if other_builds else "")

    for m in modules:
        place = "Windows folder" if m["system"] else "program"
        key = f"{m['time_date_stamp']:08X}{m['size']:x}"
        print(shown(f"{m['file']}  {key}  {found(m['symbols'], m['other_builds'], m['system'])}  [{place}]"))
        pdb = m["pdb"]
        if pdb:
            print(shown(f"  PDB {pdb['file']}  {pdb['key']}  "
                        f"{found(m['pdb_symbols'], m['pdb_other_builds'], m['system'])}"))
    program = sum(1 for m in modules if not m["system"])
    print(f"{program} module{'s' * (program != 1)} outside the Windows folder, {missing} file"
          f"{'s' * (missing != 1)} missing")
    return 1 if missing else 0


def main(argv: list[str] | None = None, description: str = "") -> int:
    parser = argparse.ArgumentParser(prog="add-symbols", description=textwrap.fill(description, 78),
                                     epilog=USAGE_EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true",
                        help="list each module of DUMP_OR_ARCHIVE with the store file that matches it, "
                             "or what is missing")
    parser.add_argument("--replace", action="store_true",
                        help="replace a different file already filed under a file's key (by default it "
                             "is kept and the new one refused); the pages of the reports read with "
                             "either file say so")
    parser.add_argument("store", metavar="STORE", help="the symbol store (made when missing)")
    parser.add_argument("files", metavar="FILE", nargs="+",
                        help="executables, DLLs and PDBs to file; with --check, one minidump or report archive")
    args = parser.parse_args(argv)
    store = Path(args.store)
    if args.replace and args.check:
        parser.error("--replace files; --check only reads")
    if args.check:
        if len(args.files) != 1:
            parser.error("--check takes one dump or archive")
        if not store.is_dir():
            print(f"add-symbols: the store {store} does not exist", file=sys.stderr)
            return 1
        return check(store, Path(args.files[0]))
    return file_all(store, [Path(f) for f in args.files], replace=args.replace)

