"""The crashing thread's stack of a minidump. Debian's lldb reads the dump, in
batch mode and under a time limit, with the integrator's matching PE files
beside it, and walks the stack; where its walk stops short, a scan of the
stack inside lldb (lldb_scan) finds the return addresses above, marked as
found so. This module decides which files lldb may see, reads back what it
printed and names the frames lldb left unnamed from the modules' own unwind
data and public symbols (code_places). Without lldb the stack is the one
frame that the exception record names."""
from __future__ import annotations

import json
import os
import re
import mmap
import secrets
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import minidump_summary as md

from . import lifetime
from .code_places import Places, module_places
from .signature import BUILT_IN, Pattern, is_symbolicated, signature, signature_frames
from .symbol_files import bare_name, guid_text, pdb_key
from .upload import base_name

EXCEPTION_NAMES = {
    0x80000001: "EXCEPTION_GUARD_PAGE",
    0x80000002: "EXCEPTION_DATATYPE_MISALIGNMENT",
    0x80000003: "EXCEPTION_BREAKPOINT",
    0x80000004: "EXCEPTION_SINGLE_STEP",
    0xC0000005: "EXCEPTION_ACCESS_VIOLATION",
    0xC0000006: "EXCEPTION_IN_PAGE_ERROR",
    0xC0000008: "EXCEPTION_INVALID_HANDLE",
    0xC000001D: "EXCEPTION_ILLEGAL_INSTRUCTION",
    0xC0000025: "EXCEPTION_NONCONTINUABLE_EXCEPTION",
    0xC0000026: "EXCEPTION_INVALID_DISPOSITION",
    0xC000008C: "EXCEPTION_ARRAY_BOUNDS_EXCEEDED",
    0xC000008D: "EXCEPTION_FLT_DENORMAL_OPERAND",
    0xC000008E: "EXCEPTION_FLT_DIVIDE_BY_ZERO",
    0xC000008F: "EXCEPTION_FLT_INEXACT_RESULT",
    0xC0000090: "EXCEPTION_FLT_INVALID_OPERATION",
    0xC0000091: "EXCEPTION_FLT_OVERFLOW",
    0xC0000092: "EXCEPTION_FLT_STACK_CHECK",
    0xC0000093: "EXCEPTION_FLT_UNDERFLOW",
    0xC0000094: "EXCEPTION_INT_DIVIDE_BY_ZERO",
    0xC0000095: "EXCEPTION_INT_OVERFLOW",
    0xC0000096: "EXCEPTION_PRIV_INSTRUCTION",
    0xC00000FD: "EXCEPTION_STACK_OVERFLOW",
    0xC0000374: "STATUS_HEAP_CORRUPTION",
    0xC0000409: "STATUS_STACK_BUFFER_OVERRUN",
    0xE06D7363: "C++ exception",
}
ACCESS_KINDS = {0: "reading", 1: "writing", 8: "executing"}
# MINIDUMP_SYSTEM_INFO.ProcessorArchitecture: the processor as the dumped
# process saw it (a 32-bit process on 64-bit Windows sees x86).
ARCHITECTURES = {0: ("x86", 32), 5: ("ARM", 32), 6: ("IA-64", 64), 9: ("x86-64", 64), 12: ("ARM64", 64)}
# Names of the versions of desktop Windows (a workstation's product type);
# builds from 22000 on of 10.0 are Windows 11.
WORKSTATION = 1
WINDOWS_NAMES = {(5, 1): "Windows XP", (6, 0): "Windows Vista", (6, 1): "Windows 7", (6, 2): "Windows 8",
                 (6, 3): "Windows 8.1", (10, 0): "Windows 10"}

MAX_FRAMES = 128
MAX_THREADS = 256
MAX_OTHER_FRAMES = 64
MAX_SCANNED_FRAMES = 32
MAX_SCANNED_BYTES = 256 << 10
SEPARATOR = "\x1f"
SCAN_SCRIPT = Path(__file__).with_name("lldb_scan.py")
X86 = 0  # MINIDUMP_SYSTEM_INFO.ProcessorArchitecture of 32-bit x86
SYSTEM_FOLDER = re.compile(r"(?:\\\\\?\\)?[a-z]:\\windows\\", re.I)
# Names that lldb makes up for code it has no symbol for.
UNNAMED_SYMBOL = re.compile(r"_*lldb_unnamed_symbol", re.I)
# An i386 C function's name as its symbol spells it: __stdcall "_f@8",
# __fastcall "@f@8".
DECORATED_C_NAME = re.compile(r"[_@]([A-Za-z_$][\w$]*)@\d+")


@dataclass
class Lldb:
    program: str
    timeout: float
    # Runs given to one dump when lldb fails or passes its time limit,
    # each begun only while a whole run still fits before `until` (a
    # time.monotonic() value: the end of the report's processing).
    attempts: int = 1
    until: float | None = None


def is_system_module(path: str) -> bool:
    """Whether a module was loaded from the Windows folder."""
    return bool(SYSTEM_FOLDER.match(path.replace("/", "\\")))


def exception_record(summary: md.Summary) -> dict | None:
    e = summary.exception
    if e is None:
        return None
    module = md.module_at(summary.modules, e.address)
    name = EXCEPTION_NAMES.get(e.code, "unknown exception")
    where = (f"{base_name(module.name)}+0x{e.address - module.base:X}" if module
             else f"0x{e.address:08X}, in no module")
    detail = None
    if e.code in (0xC0000005, 0xC0000006) and len(e.parameters) >= 2:
        kind = ACCESS_KINDS.get(e.parameters[0], f"access kind {e.parameters[0]} to")
        detail = f"{kind} 0x{e.parameters[1]:08X}"
    text = f"{name} (0x{e.code:08X}) at {where}" + (f": {detail}" if detail else "")
    return {"code": e.code, "code_hex": f"0x{e.code:08X}", "name": name,
            "address": e.address, "address_hex": f"0x{e.address:08X}",
            "thread": e.thread_id, "module": base_name(module.name) if module else None,
            "module_offset": e.address - module.base if module else None,
            "detail": detail, "summary": text}


def module_pdb(m: md.Module, found) -> dict | None:
    """The PDB that a module names: from the dump's CodeView record, or,
    when the dump carries none (Wine writes none), from the record of the
    PE file that matched the module."""
    if m.pdb_name and m.pdb_guid:
        name, guid, age, source = m.pdb_name, m.pdb_guid, m.pdb_age or 0, "dump"
    elif found and found.identity and found.identity.codeview:
        cv = found.identity.codeview
        name, guid, age, source = cv.pdb_name, guid_text(cv.guid), cv.age, "executable"
    else:
        return None
    return {"name": name, "file": bare_name(name), "guid": guid, "age": age, "key": pdb_key(guid, age),
            "from": source}


def describe_modules(summary: md.Summary, matcher) -> list[dict]:
    out = []
    for m in summary.modules:
        file_name = base_name(m.name)
        found = matcher.pe(file_name, m.time_date_stamp, m.size) if matcher else None
        pdb = module_pdb(m, found)
        pdb_found = matcher.pdb(pdb["file"], pdb["guid"], pdb["age"]) if matcher and pdb else None
        out.append({"name": m.name, "file": file_name, "base": m.base, "base_hex": f"0x{m.base:08X}",
                    "size": m.size, "time_date_stamp": m.time_date_stamp,
                    "time_date_stamp_hex": f"0x{m.time_date_stamp:08X}",
                    "system": is_system_module(m.name),
                    "symbols": str(found.path) if found and found.path else None,
                    "other_builds": found.other_builds if found else 0,
                    "pdb": pdb,
                    "pdb_symbols": str(pdb_found.path) if pdb_found and pdb_found.path else None,
                    "pdb_other_builds": pdb_found.other_builds if pdb_found else 0})
    return out


def symbol_notes(modules: list[dict]) -> list[str]:
    """Why a module of the program has no symbols."""
    notes = []
    for m in modules:
        if m["system"]:
            continue
        if not m["symbols"]:
            if m["other_builds"]:
                notes.append(f"no symbols for {m['file']} (time stamp {m['time_date_stamp_hex']}, image size "
                             f"0x{m['size']:X}): the symbols folder holds only other builds of it")
            else:
                notes.append(f"no symbols for {m['file']}: the symbols folder has no file of that name")
        pdb = m["pdb"]
        if pdb and not m["pdb_symbols"]:
            which = (f"{pdb['file']} (GUID {pdb['guid']}, age {pdb['age']})")
            notes.append(f"no PDB for {m['file']}: the symbols folder holds "
                         + ("only other builds of " if m["pdb_other_builds"] else "no file named ") + which)
    return notes


def link_symbol_files(modules: list[dict], folder: Path) -> None:
    """Puts the matched files where lldb looks for a module: a folder with
    each file under the module's name. A name shared by modules that do not
    all match the same file is left out, so lldb cannot take one module's
    file for the other."""
    by_name: dict[str, list[dict]] = {}
    for m in modules:
        by_name.setdefault(m["file"].lower(), []).append(m)
    folder.mkdir(parents=True, exist_ok=True)
    for group in by_name.values():
        targets = {m["symbols"] for m in group}
        if len(targets) != 1 or None in targets:
            continue
        target = Path(targets.pop()).resolve()
        # The name matched an existing file's name, so it is a plain file name.
        for name in {m["file"] for m in group}:
            link = folder / name
            if not link.exists():
                os.symlink(target, link)


def patch_for_lldb(dump: Path) -> None:
    """Makes the dump what lldb reads, in place: every module name, and
    every PDB name of a CodeView record, cut to its bare file name, so that
    lldb finds a module only in the folder of matched files and opens no
    path the dump names. Only those bytes are written: the dump is the
    child's own unpacked copy, and a second whole copy would double the
    disk a large dump takes."""
    with open(dump, "r+b") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        patches = md.module_name_patches(data, bare_name)
    with open(dump, "r+b") as f:
        for offset, content, zeros in patches:
            f.seek(offset)
            f.write(content)
            while zeros > 0:
                zeros -= f.write(bytes(min(zeros, 1 << 20)))


def lldb_commands(dump: Path, modules_folder: Path, nonce: str, pdbs: list[str] = (),
                  scan: Path | None = None) -> str:
    def quoted(path: Path) -> str:
        return '"' + str(path).replace("\\", "\\\\").replace('"', '\\"') + '"'

    s = "\\x1f"  # the separator, as lldb's format strings write it
    thread = f"@@T{nonce}{s}${{thread.index}}{s}${{thread.id}}\\n"
    frame = (f"@@F{nonce}{s}${{frame.index}}{s}${{frame.pc}}{s}{{${{function.name}}}}{s}"
             f"{{${{function.pc-offset}}}}{s}{{${{line.file.fullpath}}}}{s}{{${{line.number}}}}\\n")
    return "\n".join([
        f"settings set target.exec-search-paths {quoted(modules_folder)}",
        f"settings set target.debug-file-search-paths {quoted(modules_folder)}",
        f'settings set thread-format "{thread}"',
        f'settings set thread-stop-format "{thread}"',
        f'settings set frame-format "{frame}"',
        f"target create --core {quoted(dump)}",
        # lldb adds a PDB only to the module whose GUID and age it carries.
        *(f"target symbols add {quoted(Path(p))}" for p in pdbs),
        f"thread backtrace all -c {MAX_FRAMES}",
        *([f"command script import {quoted(SCAN_SCRIPT)}", f"stack-scan {quoted(scan)}"] if scan else []),
        ""])


def scan_settings(summary: md.Summary, nonce: str) -> dict:
    return {"nonce": nonce, "system_bases": [m.base for m in summary.modules if is_system_module(m.name)],
            "max_bytes": MAX_SCANNED_BYTES, "max_frames": MAX_SCANNED_FRAMES}


def run_lldb_with_retries(lldb: Lldb, commands: Path, work: Path) -> tuple[str | None, str | None]:
    """run_lldb up to lldb.attempts times while it fails or passes its time
    limit (a loaded machine, a crash of lldb's own); why there is no output
    says how many runs failed. An lldb that cannot be started is not tried
    again."""
    failure, runs = None, 0
    while runs < lldb.attempts:
        if runs and lldb.until is not None and lldb.until - time.monotonic() < lldb.timeout:
            return None, f"{failure}; {runs} of {lldb.attempts} runs failed, no time was left for another"
        text, failure = run_lldb(lldb, commands, work)
        runs += 1
        if text is not None:
            return text, None
        if failure.startswith(LLDB_NOT_STARTED):
            return None, failure
    if lldb.attempts > 1:
        failure += f"; all {lldb.attempts} runs failed"
    return None, failure


LLDB_NOT_STARTED = "lldb could not be started"


def run_lldb(lldb: Lldb, commands: Path, work: Path) -> tuple[str | None, str | None]:
    """lldb's output, or None and why there is none."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work), "LANG": "C.UTF-8"}
    try:
        proc = subprocess.Popen([lldb.program, "--no-lldbinit", "--batch", "--source", str(commands)],
                                cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True,
                                preexec_fn=lifetime.tied_to_this_process())
    except OSError as e:
        return None, f"{LLDB_NOT_STARTED}: {e}"
    try:
        out, err = proc.communicate(timeout=lldb.timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.communicate()
        return None, f"lldb did not finish within {lldb.timeout:g} s and was stopped"
    text = out.decode("utf-8", "replace")
    if "@@F" not in text:
        errors = [line.strip() for line in err.decode("utf-8", "replace").splitlines()
                  if line.strip().startswith("error:")]
        why = errors[-1][:300] if errors else f"exit status {proc.returncode}"
        return None, f"lldb gave no stack ({why})"
    return text, None


def _frame_fields(index: str, pc: str, function: str, pc_offset: str, file: str, line_number: str) -> dict | None:
    try:
        frame = {"index": int(index), "pc": int(pc, 16)}
    except ValueError:
        return None
    offset = re.search(r"\+\s*(\d+)", pc_offset)
    if offset:
        pc_offset = int(offset.group(1))
    elif pc_offset.isdigit():
        pc_offset = int(pc_offset)
    else:
        # lldb prints no offset at a function's first instruction.
        pc_offset = 0 if function.strip() and not pc_offset.strip() else None
    frame.update(function=function.strip() or None, pc_offset=pc_offset,
                 file=file.strip() or None,
                 line=int(line_number) if line_number.strip().isdigit() else None)
    return frame


def parse_backtraces(text: str, nonce: str) -> list[dict]:
    """The threads of lldb's output: id, whether lldb selected it, frames as
    printed (index, pc, function, pc offset, file, line); and for a thread
    whose walk the scan went on from, the last frame of the walk kept
    (`cut`) and the frames the scan found (`scanned`)."""
    thread_mark, frame_mark = f"@@T{nonce}{SEPARATOR}", f"@@F{nonce}{SEPARATOR}"
    cut_mark, scan_mark = f"@@C{nonce}{SEPARATOR}", f"@@S{nonce}{SEPARATOR}"
    threads: list[dict] = []
    by_id: dict[int, dict] = {}
    for raw in text.splitlines():
        line = raw.lstrip()
        selected = line.startswith("* ")
        if selected:
            line = line[2:]
        if line.startswith(thread_mark):
            fields = line[len(thread_mark):].split(SEPARATOR)
            try:
                threads.append({"id": int(fields[1], 0), "selected": selected, "frames": []})
            except (IndexError, ValueError):
                continue
            by_id.setdefault(threads[-1]["id"], threads[-1])
        elif line.startswith(frame_mark) and threads:
            fields = line[len(frame_mark):].split(SEPARATOR)
            frame = _frame_fields(*fields) if len(fields) == 6 else None
            if frame:
                threads[-1]["frames"].append(frame)
        elif line.startswith(cut_mark):
            fields = line[len(cut_mark):].split(SEPARATOR)
            thread = by_id.get(int(fields[0])) if len(fields) == 2 and fields[0].isdigit() else None
            if thread is not None and fields[1].isdigit() and "cut" not in thread:
                thread["cut"], thread["scanned"] = int(fields[1]), []
        elif line.startswith(scan_mark):
            fields = line[len(scan_mark):].split(SEPARATOR)
            thread = by_id.get(int(fields[0])) if len(fields) == 7 and fields[0].isdigit() else None
            if thread is None or "cut" not in thread or len(thread["scanned"]) >= MAX_SCANNED_FRAMES:
                continue
            frame = _frame_fields(str(len(thread["scanned"])), fields[1], *fields[3:])
            if frame:
                thread["scanned"].append(frame)
    return threads


def walk_with_scan(thread: dict) -> list[dict]:
    """A thread's frames: lldb's walk up to the frame the scan went on
    from, then the frames the scan found, numbered on. A scan that found
    nothing (lldb has none of the modules' files) leaves lldb's walk whole:
    its guesses are then all there is."""
    if "cut" not in thread or not thread["scanned"]:
        return thread["frames"]
    kept = thread["frames"][:thread["cut"] + 1]
    return kept + [dict(f, index=len(kept) + i, scanned=True) for i, f in enumerate(thread["scanned"])]


def itanium_name(name: str) -> str | None:
    """The form that c++filt reads of a symbol as lldb printed it: the i386
    COFF "_" in front and the stdcall "@<bytes>" behind taken off; None for a
    name that is not mangled."""
    core = re.sub(r"@\d+$", "", name)
    if core.startswith("__Z"):
        core = core[1:]
    return core if core.startswith("_Z") else None


def demangle(names: list[str]) -> dict[str, str]:
    """Mangled name -> its C++ form, for the names c++filt could read."""
    wanted = sorted({n for n in names if itanium_name(n)})
    program = shutil.which("c++filt") or shutil.which("i686-w64-mingw32-c++filt")
    if not wanted or not program:
        return {}
    try:
        result = subprocess.run([program], input="\n".join(itanium_name(n) for n in wanted) + "\n",
                                capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return {}
    lines = result.stdout.splitlines()
    if result.returncode != 0 or len(lines) != len(wanted):
        return {}
    return {n: d for n, d in zip(wanted, lines) if not d.startswith("_Z")}


def function_name(printed: str | None, demangled: dict[str, str]) -> str | None:
    if not printed or UNNAMED_SYMBOL.match(printed):
        return None
    if itanium_name(printed):
        return demangled.get(printed, printed)
    decorated = DECORATED_C_NAME.fullmatch(printed)
    if decorated:
        return decorated.group(1)
    return printed[2:] if printed.startswith("::") else printed


class Namer:
    """Names and function starts from the files that stand for each module
    (code_places), read once per module and only for frames lldb left
    unnamed."""

    def __init__(self, described: list[dict]):
        self.files = {m["base"]: (m.get("symbols"), m.get("pdb_symbols")) for m in described}
        self.places: dict[int, Places] = {}

    def module_places(self, module: md.Module) -> Places | None:
        pe, pdb = self.files.get(module.base, (None, None))
        if not pe and not pdb:
            return None
        if module.base not in self.places:
            self.places[module.base] = module_places(pe, pdb)
        return self.places[module.base]

    def lookup(self, module: md.Module, address: int) -> tuple[int, str | None] | None:
        places = self.module_places(module)
        return places.function_at(address - module.base) if places else None

    def impossible_return(self, module: md.Module, address: int, i386: bool) -> bool:
        """Whether a word the scan took for a return address cannot be one:
        the call before it would end on a function's first byte, or, in a
        64-bit module whose unwind data bounds its functions (every function
        that calls has an entry there), outside every function."""
        places = self.module_places(module)
        if not places or not places.starts:
            return False
        hit = places.function_at(address - 1 - module.base)
        if hit is None:
            return not i386 and any(end is not None for end in places.ends)
        return hit[0] == address - 1 - module.base


def public_name(raw: str, i386: bool) -> str:
    """A public symbol's name as lldb prints a function's: an i386 C name
    without the "_" that its decoration put in front."""
    if i386 and raw.startswith("_") and not itanium_name(raw) and not DECORATED_C_NAME.fullmatch(raw):
        return raw[1:]
    return raw


def frames_of(thread: dict, modules: list[md.Module], namer: Namer | None = None, i386: bool = False) -> list[dict]:
    walked = walk_with_scan(thread)
    found = []
    for f in walked:
        module = md.module_at(modules, f["pc"])
        if f.get("scanned") and module and namer and namer.impossible_return(module, f["pc"], i386):
            continue
        printed = None if not f["function"] or UNNAMED_SYMBOL.match(f["function"]) else f["function"]
        start = None
        if module and namer and not printed:
            # A return address is looked up at the call before it: after a
            # call that never returns it is already the next function's start.
            caller = f["index"] > 0 or f.get("scanned")
            hit = namer.lookup(module, f["pc"] - 1 if caller else f["pc"])
            if hit:
                start, raw = hit
                printed = public_name(raw, i386) if raw else None
        found.append((f, module, printed, start))
    demangled = demangle([p for _, _, p, _ in found if p])
    out = []
    for index, (f, module, printed, start) in enumerate(found):
        f = dict(f, index=index)
        function = function_name(printed, demangled)
        module_offset = f["pc"] - module.base if module else None
        offset = f["pc_offset"] if function and f["function"] == printed else None
        if function and offset is None and start is not None:
            offset = module_offset - start
        out.append({"index": f["index"], "address": f["pc"], "address_hex": f"0x{f['pc']:08X}",
                    "module": base_name(module.name) if module else None,
                    "module_offset": module_offset,
                    "function": function,
                    "function_start": start,
                    "offset": offset if function else module_offset,
                    "file": f["file"], "line": f["line"],
                    "system": bool(module and is_system_module(module.name)),
                    "scanned": bool(f.get("scanned"))})
    return out


def exception_frame(exception: dict) -> dict:
    return {"index": 0, "address": exception["address"], "address_hex": exception["address_hex"],
            "module": exception["module"], "module_offset": exception["module_offset"],
            "function": None, "function_start": None, "offset": exception["module_offset"], "file": None,
            "line": None, "system": False, "scanned": False}


def no_stack(reason: str, notes: list[str]) -> dict:
    """The stack record of a dump that could not be walked at all."""
    return {"exception": None, "thread": None, "frames": [], "threads": [], "stack_source": None,
            "symbolicated": False, "signature": f"(no stack: {reason})", "modules": [], "notes": notes}


def walked_threads(threads: list[dict], exception: dict | None, modules: list[md.Module],
                   notes: list[str], namer: Namer | None = None, i386: bool = False) -> list[dict]:
    """Every thread lldb listed, the crashing one first (the exception's, or
    the one lldb selected when the dump names none), the others in the
    dump's order."""
    chosen = None
    if exception:
        chosen = next((t for t in threads if t["id"] == exception["thread"]), None)
    if chosen is None and threads:
        chosen = next((t for t in threads if t["selected"]), threads[0])
        notes.append("the stack shown is of thread %d: %s" % (
            chosen["id"], "the dump has no exception record" if exception is None
            else "lldb did not list the exception's thread"))
    if chosen is None:
        return []
    ordered = [chosen] + [t for t in threads if t is not chosen]
    if len(ordered) > MAX_THREADS:
        notes.append(f"the dump lists {len(ordered)} threads: the first {MAX_THREADS} are kept")
        ordered = ordered[:MAX_THREADS]
    # The other threads keep fewer frames: a dump of hundreds of threads
    # must not make a record (and a page) of tens of thousands.
    return [{"id": t["id"], "crashing": t is chosen,
             "frames": frames_of(t, modules, namer, i386)[:MAX_FRAMES + MAX_SCANNED_FRAMES if t is chosen
                                                             else MAX_OTHER_FRAMES]}
            for t in ordered]


def not_windows(summary: md.Summary) -> dict | None:
    """The record of a dump that does not claim to come from Windows: lldb
    would take its module list for paths of this machine, so it is not read."""
    if summary.claims_windows():
        return None
    claim = ("names no system" if summary.platform_id is None
             else f"claims platform 0x{summary.platform_id:X}")
    return no_stack("not a Windows dump", [f"the dump {claim}, not Windows: its stack was not worked out"])


def system_record(summary: md.Summary) -> dict:
    """The processor and the Windows version and build the dump records."""
    cpu, bits = ARCHITECTURES.get(summary.processor_architecture, (None, None))
    if cpu is None and summary.processor_architecture is not None:
        cpu = f"processor architecture {summary.processor_architecture}"
    record = {"cpu": cpu, "bits": bits, "windows": None, "build": None, "service_pack": summary.service_pack,
              "windows_name": None}
    if summary.os_version:
        major, minor, build = summary.os_version
        record.update(windows=f"{major}.{minor}", build=build)
        name = WINDOWS_NAMES.get((major, minor)) if summary.product_type == WORKSTATION else None
        record["windows_name"] = "Windows 11" if (major, minor) == (10, 0) and build >= 22000 else name
    return record


def crashing_module_version(summary: md.Summary, first: dict | None) -> dict | None:
    """The crashing module with its file version: the module of the frame
    the signature begins with (for an abort, the program's module, not the
    runtime's that raised), or else the one of the exception's address."""
    module = md.module_at(summary.modules, first["address"]) if first and first.get("module") else None
    if module is None and summary.exception is not None:
        module = md.module_at(summary.modules, summary.exception.address)
    if module is None:
        return None
    return {"module": base_name(module.name), "version": module.file_version}


def scan_note(frames: list[dict]) -> list[str]:
    scanned = [f for f in frames if f["scanned"]]
    if not scanned:
        return []
    return [f"lldb's walk of the crashing thread stopped after frame {scanned[0]['index'] - 1}: frames "
            f"{scanned[0]['index']} to {scanned[-1]['index']} were found by scanning the stack for return "
            "addresses, and one of them may be a value left over from an earlier call"]


def crash_stack(dump: Path, summary: md.Summary, matcher, lldb: Lldb | None, work: Path,
                skip: list[Pattern] = BUILT_IN) -> dict:
    """What a stored crash report records of its dump: the exception, the
    modules with the files that stand for them, every thread's frames (the
    crashing thread's also as `frames`), the signature and the system."""
    refused = not_windows(summary)
    if refused:
        return refused
    exception = exception_record(summary)
    modules = describe_modules(summary, matcher)
    notes = symbol_notes(modules) if matcher else ["no symbols folder: frames show module and offset"]

    frames: list[dict] = []
    threads: list[dict] = []
    thread_id = None
    source = None
    prepared = False
    if lldb is None:
        notes.append("lldb was not found: the stack is the exception's frame alone")
    else:
        modules_folder = work / "modules"
        link_symbol_files(modules, modules_folder)
        try:
            patch_for_lldb(dump)
            prepared = True
        except (OSError, ValueError) as e:  # NotAMinidump is a ValueError
            notes.append(f"the dump could not be prepared for lldb: {e}")
    if lldb is not None and prepared:
        nonce = secrets.token_hex(6)
        commands = work / "commands.lldb"
        scan = work / "scan.json"
        scan.write_text(json.dumps(scan_settings(summary, nonce)), encoding="utf-8")
        pdbs = sorted({m["pdb_symbols"] for m in modules if m["pdb_symbols"]})
        commands.write_text(lldb_commands(dump, modules_folder, nonce, pdbs, scan), encoding="utf-8")
        # lldb runs in an empty folder, so a bare name resolves to nothing there.
        home = work / "lldb-home"
        home.mkdir(exist_ok=True)
        text, failure = run_lldb_with_retries(lldb, commands, home)
        if failure:
            notes.append(failure)
        else:
            threads = walked_threads(parse_backtraces(text, nonce), exception, summary.modules, notes,
                                     Namer(modules), summary.processor_architecture == X86)
            if threads:
                frames, thread_id, source = threads[0]["frames"], threads[0]["id"], "lldb"
                notes += scan_note(frames)
    if not frames and exception:
        frames, thread_id, source = [exception_frame(exception)], exception["thread"], "exception record"
        threads = [{"id": thread_id, "crashing": True, "frames": frames}]
    return {"exception": exception, "thread": thread_id, "frames": frames, "threads": threads,
            "stack_source": source, "symbolicated": is_symbolicated(frames, skip),
            "signature": signature(frames, exception, skip), "modules": modules, "notes": notes,
            "system": system_record(summary),
            "module_version": crashing_module_version(summary, next(iter(signature_frames(frames, skip)), None))}
