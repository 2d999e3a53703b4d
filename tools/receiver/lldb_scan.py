"""An lldb command, run inside lldb's own Python, that goes on where lldb's
walk of a thread stopped short: it reads the thread's stack upward from the
last frame lldb found and takes each word that is a return address into a
module's code (one that a call instruction just before it leads to) for a
frame, named by lldb's symbols. Such frames are guesses, and are marked so.

lldb stops where a function has no unwind data it can read: in 32-bit
programs, inside a statically linked runtime compiled without frame
pointers, whose functions no symbol bounds; in 64-bit ones, in a system DLL
whose file (with its unwind tables) the receiver does not have.

    command script import lldb_scan.py
    stack-scan SETTINGS.json

SETTINGS names the nonce that marks the printed lines, the bases of the
system modules and the bounds of the scan. A thread is scanned when its
walk ended outside the system modules (a thread starts inside them), after
a single frame, or (32-bit) at a frame of the program without a symbol.
For each, one line names the thread and the last frame of the walk kept
(`@@C`), then one line each frame found (`@@S`): thread, address, where
on the stack, function, offset, file, line."""
import bisect
import json
import shlex

import lldb

SEPARATOR = "\x1f"


def code_ranges(target) -> list[tuple[int, int]]:
    """The load ranges of every executable section that lldb has a file for."""
    ranges = []
    for module in target.module_iter():
        for i in range(module.GetNumSections()):
            section = module.GetSectionAtIndex(i)
            if not section.GetPermissions() & lldb.ePermissionsExecutable or not section.GetFileByteSize():
                continue
            start = section.GetLoadAddress(target)
            if start != lldb.LLDB_INVALID_ADDRESS:
                ranges.append((start, start + section.GetByteSize()))
    return sorted(ranges)


def inside(ranges: list[tuple[int, int]], address: int) -> bool:
    i = bisect.bisect_right(ranges, (address, float("inf"))) - 1
    return i >= 0 and ranges[i][0] <= address < ranges[i][1]


def bytes_before(target, address: int, count: int) -> bytes:
    """The `count` bytes of the module's file that end at `address`."""
    start = target.ResolveLoadAddress(address - count)
    section = start.GetSection()
    if not section.IsValid():
        return b""
    data = section.GetSectionData(start.GetOffset(), count)
    error = lldb.SBError()
    raw = data.ReadRawData(error, 0, count) if data.GetByteSize() >= count else None
    return bytes(raw) if raw and error.Success() else b""


def follows_call(code: bytes) -> bool:
    """Whether the bytes just before a return address end in a call: near
    relative (E8), or indirect (FF /2) through a register or memory."""
    n = len(code)
    if n >= 5 and code[n - 5] == 0xE8:
        return True

    def indirect(length: int, ok) -> bool:
        return n >= length and code[n - length] == 0xFF and ok(code[n - length + 1])

    return (indirect(2, lambda m: 0xD0 <= m <= 0xD7 or (0x10 <= m <= 0x17 and m not in (0x14, 0x15)))
            or indirect(3, lambda m: 0x50 <= m <= 0x57 and m != 0x54 or m == 0x14)
            or indirect(4, lambda m: m == 0x54)
            or indirect(6, lambda m: 0x90 <= m <= 0x97 and m != 0x94 or m == 0x15)
            or indirect(7, lambda m: m == 0x94))


def describe(target, pc: int) -> list[str]:
    """Function, offset, file and line of a return address, looked up at
    the call before it."""
    place = target.ResolveLoadAddress(pc - 1)
    context = place.GetSymbolContext(lldb.eSymbolContextEverything)
    name, start = "", None
    if context.GetFunction().IsValid():
        name, start = context.GetFunction().GetName(), context.GetFunction().GetStartAddress()
    elif context.GetSymbol().IsValid():
        name, start = context.GetSymbol().GetName(), context.GetSymbol().GetStartAddress()
    offset = ""
    if start is not None and start.GetLoadAddress(target) != lldb.LLDB_INVALID_ADDRESS:
        offset = str(pc - start.GetLoadAddress(target))
    line = context.GetLineEntry()
    file, number = "", ""
    if line.IsValid() and line.GetFileSpec().IsValid():
        file, number = line.GetFileSpec().fullpath or "", str(line.GetLine() or "")
    return [name or "", offset, file, number]


def is_system(target, module, settings: dict) -> bool:
    return module.GetObjectFileHeaderAddress().GetLoadAddress(target) in settings["system_bases"]


def walk_end(target, thread, settings: dict) -> int | None:
    """The last frame of lldb's walk that is to be trusted, when the walk
    stopped short of the thread's start; None when it did not. On 32-bit x86
    lldb crosses a function it has no symbol for by guessing, through the
    frame-pointer chain, which the runtime's code does not keep: nothing
    past such a frame of the program's modules is trusted."""
    frames = thread.GetNumFrames()
    if frames == 0:
        return None
    if target.GetAddressByteSize() == 4:
        for i in range(frames):
            frame = thread.GetFrameAtIndex(i)
            module = frame.GetModule()
            if (module.IsValid() and not is_system(target, module, settings)
                    and not frame.GetFunction().IsValid() and not frame.GetSymbol().IsValid()):
                return i
    last = thread.GetFrameAtIndex(frames - 1)
    if not last.GetModule().IsValid():
        return None
    return frames - 1 if frames == 1 or not is_system(target, last.GetModule(), settings) else None


def scan_thread(target, process, thread, settings: dict, ranges, out) -> None:
    end = walk_end(target, thread, settings)
    if end is None:
        return
    frame = thread.GetFrameAtIndex(end)
    out.append(SEPARATOR.join([f"@@C{settings['nonce']}", str(thread.GetThreadID()), str(end)]))
    width = target.GetAddressByteSize()
    sp = frame.GetSP()
    region = lldb.SBMemoryRegionInfo()
    if process.GetMemoryRegionInfo(sp, region).Fail() or not region.IsReadable():
        return
    size = min(region.GetRegionEnd() - sp, settings["max_bytes"])
    error = lldb.SBError()
    stack = process.ReadMemory(sp, size, error) if size > 0 else None
    if not stack or error.Fail():
        return
    found = 0
    for at in range(0, len(stack) - width + 1, width):
        value = int.from_bytes(stack[at:at + width], "little")
        if value < 8 or not inside(ranges, value) or not follows_call(bytes_before(target, value, 7)):
            continue
        if found == 0 and value == frame.GetPC():
            continue  # the walk's own last frame
        fields = [f"@@S{settings['nonce']}", str(thread.GetThreadID()), f"0x{value:x}", f"0x{sp + at:x}"]
        out.append(SEPARATOR.join(fields + describe(target, value)))
        found += 1
        if found >= settings["max_frames"]:
            return


def stack_scan(debugger, command, result, internal_dict) -> None:
    with open(shlex.split(command)[0], encoding="utf-8") as f:
        settings = json.load(f)
    settings["system_bases"] = set(settings["system_bases"])
    target = debugger.GetSelectedTarget()
    process = target.GetProcess()
    ranges = code_ranges(target)
    out: list[str] = []
    for thread in process:
        scan_thread(target, process, thread, settings, ranges, out)
    print("\n".join(out))


def __lldb_init_module(debugger, internal_dict) -> None:
    debugger.HandleCommand(f"command script add -f {__name__}.stack_scan stack-scan")
