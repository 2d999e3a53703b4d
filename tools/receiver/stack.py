"""The crashing thread's stack of a minidump. Debian's lldb reads the dump, in
batch mode and under a time limit, with the integrator's matching PE files
beside it, and walks the stack; this module decides which files lldb may see
and reads back what it printed. It never walks a stack itself: without lldb
the stack is the one frame that the exception record names."""
from __future__ import annotations

import os
import re
import mmap
import secrets
import shutil
import signal
import subprocess
from dataclasses import dataclass
from pathlib import Path

import minidump_summary as md

from . import lifetime
from .symbol_files import bare_name, guid_text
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

MAX_FRAMES = 128
MAX_THREADS = 256
MAX_OTHER_FRAMES = 64
SIGNATURE_FRAMES = 3
SEPARATOR = "\x1f"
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
    # Runs given to one dump when lldb fails or passes its time limit.
    attempts: int = 1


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
    return {"name": name, "file": bare_name(name), "guid": guid, "age": age, "key": f"{guid}{age:x}",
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


def lldb_commands(dump: Path, modules_folder: Path, nonce: str, pdbs: list[str] = ()) -> str:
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
        ""])


def run_lldb_with_retries(lldb: Lldb, commands: Path, work: Path) -> tuple[str | None, str | None]:
    """run_lldb up to lldb.attempts times while it fails or passes its time
    limit (a loaded machine, a crash of lldb's own); why there is no output
    says how many runs failed. An lldb that cannot be started is not tried
    again."""
    failure = None
    for attempt in range(1, lldb.attempts + 1):
        text, failure = run_lldb(lldb, commands, work)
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


def parse_backtraces(text: str, nonce: str) -> list[dict]:
    """The threads of lldb's output: id, whether lldb selected it, frames as
    printed (index, pc, function, pc offset, file, line)."""
    thread_mark, frame_mark = f"@@T{nonce}{SEPARATOR}", f"@@F{nonce}{SEPARATOR}"
    threads: list[dict] = []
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
        elif line.startswith(frame_mark) and threads:
            fields = line[len(frame_mark):].split(SEPARATOR)
            if len(fields) != 6:
                continue
            index, pc, function, pc_offset, file, line_number = fields
            try:
                frame = {"index": int(index), "pc": int(pc, 16)}
            except ValueError:
                continue
            offset = re.search(r"\+\s*(\d+)", pc_offset)
            frame.update(function=function.strip() or None, pc_offset=int(offset.group(1)) if offset else None,
                         file=file.strip() or None,
                         line=int(line_number) if line_number.strip().isdigit() else None)
            threads[-1]["frames"].append(frame)
    return threads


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


def frames_of(thread: dict, modules: list[md.Module]) -> list[dict]:
    demangled = demangle([f["function"] for f in thread["frames"] if f["function"]])
    out = []
    for f in thread["frames"]:
        module = md.module_at(modules, f["pc"])
        function = function_name(f["function"], demangled)
        module_offset = f["pc"] - module.base if module else None
        out.append({"index": f["index"], "address": f["pc"], "address_hex": f"0x{f['pc']:08X}",
                    "module": base_name(module.name) if module else None,
                    "module_offset": module_offset,
                    "function": function,
                    "offset": f["pc_offset"] if function else module_offset,
                    "file": f["file"], "line": f["line"],
                    "system": bool(module and is_system_module(module.name))})
    return out


def exception_frame(exception: dict) -> dict:
    return {"index": 0, "address": exception["address"], "address_hex": exception["address_hex"],
            "module": exception["module"], "module_offset": exception["module_offset"],
            "function": None, "offset": exception["module_offset"], "file": None, "line": None,
            "system": False}


def frame_key(frame: dict) -> str:
    """A frame as the signature names it: function without offset, or for
    code without symbols the place in its module, which stays the same from
    run to run of one build."""
    if frame["function"]:
        return f"{frame['module'] or '?'}!{frame['function']}"
    if frame["module"]:
        return f"{frame['module']}+0x{frame['module_offset']:x}"
    return f"0x{frame['address']:08x}"


def signature(frames: list[dict], exception: dict | None) -> str:
    own = [f for f in frames if not f["system"]] or frames
    if own:
        return " | ".join(frame_key(f) for f in own[:SIGNATURE_FRAMES])
    return "(no stack: " + ("no exception record" if exception is None else "unreadable") + ")"


def no_stack(reason: str, notes: list[str]) -> dict:
    """The stack record of a dump that could not be walked at all."""
    return {"exception": None, "thread": None, "frames": [], "threads": [], "stack_source": None,
            "symbolicated": False, "signature": f"(no stack: {reason})", "modules": [], "notes": notes}


def walked_threads(threads: list[dict], exception: dict | None, modules: list[md.Module],
                   notes: list[str]) -> list[dict]:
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
             "frames": frames_of(t if t is chosen else dict(t, frames=t["frames"][:MAX_OTHER_FRAMES]), modules)}
            for t in ordered]


def not_windows(summary: md.Summary) -> dict | None:
    """The record of a dump that does not claim to come from Windows: lldb
    would take its module list for paths of this machine, so it is not read."""
    if summary.claims_windows():
        return None
    claim = ("names no system" if summary.platform_id is None
             else f"claims platform 0x{summary.platform_id:X}")
    return no_stack("not a Windows dump", [f"the dump {claim}, not Windows: its stack was not worked out"])


def crash_stack(dump: Path, summary: md.Summary, matcher, lldb: Lldb | None, work: Path) -> dict:
    """What a stored crash report records of its dump: the exception, the
    modules with the files that stand for them, every thread's frames (the
    crashing thread's also as `frames`) and the signature."""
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
        pdbs = sorted({m["pdb_symbols"] for m in modules if m["pdb_symbols"]})
        commands.write_text(lldb_commands(dump, modules_folder, nonce, pdbs), encoding="utf-8")
        # lldb runs in an empty folder, so a bare name resolves to nothing there.
        home = work / "lldb-home"
        home.mkdir(exist_ok=True)
        text, failure = run_lldb_with_retries(lldb, commands, home)
        if failure:
            notes.append(failure)
        else:
            threads = walked_threads(parse_backtraces(text, nonce), exception, summary.modules, notes)
            if threads:
                frames, thread_id, source = threads[0]["frames"], threads[0]["id"], "lldb"
    if not frames and exception:
        frames, thread_id, source = [exception_frame(exception)], exception["thread"], "exception record"
        threads = [{"id": thread_id, "crashing": True, "frames": frames}]
    return {"exception": exception, "thread": thread_id, "frames": frames, "threads": threads,
            "stack_source": source,
            "symbolicated": any(f["function"] for f in frames if not f["system"]),
            "signature": signature(frames, exception), "modules": modules, "notes": notes}
