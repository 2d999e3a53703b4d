"""The signature's rules, case by case: which frames the skip list takes
(and every frame above one), how its entries and the store's file read,
how unnamed frames are keyed, and lldb's lines of the stack scan; and the
readers of function starts, which take any bytes without failing."""
from __future__ import annotations

import os
import random

import pytest

import minidump_summary as md
from receiver import code_places, signature, stack
from receiver.signature import parse_skip_list
from receiver.symbol_files import MSF_MAGIC


def frame(function=None, module="a.exe", offset=0x10, system=False, start=None):
    return {"module": module, "function": function, "module_offset": offset, "address": 0x400000 + offset,
            "system": system, "function_start": start}


CLIENT = frame("zcc_made_failure")
RAISE = frame(None, "msvcrt.dll", 0x4df4, system=True)


@pytest.mark.parametrize("frames, extra, expected", [
    # abort() from the browser: the client's handler, raise and abort above it.
    ([CLIENT, RAISE, frame("abort", "msvcrt.dll", system=True), frame("net::Check"), frame("net::Run")],
     "", "a.exe!net::Check | a.exe!net::Run"),
    # An uncaught throw: the unnamed part of the runtime above terminate goes too.
    ([RAISE, frame(None, offset=0x2b5d0, start=0x2b558), frame("__cxxabiv1::__terminate(void (*)())"),
      frame("std::terminate()"), frame("__cxa_throw"), frame("tabs::Restore"), frame("browser::Run")],
     "", "a.exe!tabs::Restore | a.exe!browser::Run"),
    ([frame("__cxa_pure_virtual"), frame("ui::Panel::Attach"), frame("ui::Build"), frame("main"), frame("start")],
     "", "a.exe!ui::Panel::Attach | a.exe!ui::Build | a.exe!main"),
    # An operator's entries: by module and function, by function anywhere,
    # a module's every frame, the module's case ignored.
    ([frame("zarn::Fatal(int)"), frame("zarn::Load"), frame("main")], "a.exe!zarn::Fatal",
     "a.exe!zarn::Load | a.exe!main"),
    ([frame("zarn::Fatal(int)"), frame("zarn::Load"), frame("main")], "zarn::Fatal(int)",
     "a.exe!zarn::Load | a.exe!main"),
    ([frame(None, "vendor.dll", 0x40), frame("cb"), frame("main")], "VENDOR.DLL!*", "a.exe!cb | a.exe!main"),
    ([frame(None, "vendor.dll", 0x40), frame("cb"), frame("main")], "cb",
     "a.exe!main"),
    # A function pattern never takes an unnamed frame; a pattern is not a substring.
    ([frame(None, offset=0x40), frame("aborted_load"), frame("main")], "",
     "a.exe+0x40 | a.exe!aborted_load | a.exe!main"),
    # Unnamed frames by their function's start when it is known.
    ([frame(None, offset=0x1234, start=0x1200), frame(None, offset=0x99)], "", "a.exe+0x1200 | a.exe+0x99"),
    # abort() in main: the start-up code below it, named or not, is no one's bug.
    ([CLIENT, frame("abort", "msvcrt.dll", system=True), frame("main"), frame(None, offset=0x13af, start=0x1390),
      frame("mainCRTStartup"), frame("BaseThreadInitThunk", "kernel32.dll", system=True)], "", "a.exe!main"),
    # A name that the skip list holds among the program's frames takes only itself.
    ([frame("zarn::Paint"), frame("__gxx_personality_seh0"), frame("zarn::Draw"), frame("main")], "",
     "a.exe!zarn::Paint | a.exe!__gxx_personality_seh0 | a.exe!zarn::Draw"),
    ([frame("zarn::Paint"), frame("abort"), frame("zarn::Draw"), frame("main")], "",
     "a.exe!zarn::Paint | a.exe!zarn::Draw | a.exe!main"),
    # An unnamed frame of the program above its named frames, with nothing
    # skipped: it is the failing code, kept.
    ([frame(None, "vendor.dll", 0x40), frame("cb"), frame("main")], "", "vendor.dll+0x40 | a.exe!cb | a.exe!main"),
    # Nothing but skipped frames: the signature still names them.
    ([CLIENT, frame("ZarnCrashClientReportNow")], "", "a.exe!zcc_made_failure | a.exe!ZarnCrashClientReportNow"),
    # Only system frames: those, as before.
    ([frame("RtlRaise", "ntdll.dll", system=True), frame(None, "kernel32.dll", system=True)], "",
     "ntdll.dll!RtlRaise | kernel32.dll+0x10"),
], ids=["abort", "uncaught-throw", "pure-call", "operator-module-function", "operator-function",
        "operator-module-all", "operator-skips-what-a-callback-called", "no-substring", "function-starts",
        "abort-in-main", "not-a-listed-name", "a-listed-name-among-the-programs", "unnamed-on-top",
        "only-skipped", "only-system"])
def test_signature_rules(frames, extra, expected):
    assert signature.signature(frames, {}, signature.BUILT_IN + parse_skip_list(extra)) == expected


@pytest.mark.parametrize("frames, named", [
    ([frame(None), frame(None, offset=0x20)], False),
    ([frame("std::terminate()"), frame(None)], False),
    ([frame(None), frame("main")], True),
], ids=["unnamed", "only-skipped-frames-named", "one-named"])
def test_a_signature_of_unnamed_frames_is_not_symbolicated(frames, named):
    assert signature.is_symbolicated(frames) == named


def test_the_store_file_adds_to_the_built_in_list_and_a_bad_one_is_noted(tmp_path):
    assert signature.skip_list(tmp_path) == (signature.BUILT_IN, [])
    (tmp_path / signature.SKIP_FILE).write_bytes(b"# ours\n\n  zarn::Fatal*  \n\xff\xfe!x\n" + b"y" * 10000)
    skip, notes = signature.skip_list(tmp_path)
    assert notes == [] and skip[:len(signature.BUILT_IN)] == signature.BUILT_IN
    assert skip[len(signature.BUILT_IN):] == [signature.Pattern(None, "zarn::Fatal*"),
                                             signature.Pattern("\ufffd\ufffd", "x"),
                                             signature.Pattern(None, "y" * signature.MAX_SKIP_LINE_CHARS)]
    os.remove(tmp_path / signature.SKIP_FILE)
    (tmp_path / signature.SKIP_FILE).mkdir()
    skip, notes = signature.skip_list(tmp_path)
    assert skip == signature.BUILT_IN and len(notes) == 1 and "only the built-in skip list is used" in notes[0]


@pytest.mark.parametrize("raw, i386, name", [
    ("___cxa_throw", True, "__cxa_throw"),
    ("_abort", True, "abort"),
    ("__ZSt9terminatev", True, "__ZSt9terminatev"),
    ("_WinMain@16", True, "_WinMain@16"),
    ("__cxa_throw", False, "__cxa_throw"),
], ids=["c-name", "c-name-short", "itanium", "stdcall", "x64"])
def test_public_names_lose_the_i386_decoration(raw, i386, name):
    assert stack.public_name(raw, i386) == name


def test_the_scan_lines_extend_only_the_thread_they_name():
    s = stack.SEPARATOR
    out = "\n".join([
        f"  @@Tn{s}1{s}0x24",
        f"    @@Fn{s}0{s}0x7bc0c51c{s}{s}{s}{s}",
        f"    @@Fn{s}1{s}0x00401000{s}{s}{s}{s}",
        f"  @@Tn{s}2{s}0x30",
        f"    @@Fn{s}0{s}0x7bc0c51c{s}{s}{s}{s}",
        f"@@Cn{s}36{s}0",
        f"@@Sn{s}36{s}0x401234{s}0x1000{s}main{s}20{s}/src/a.c{s}7",
        f"@@Sn{s}36{s}0x401300{s}0x1010{s}{s}{s}{s}",
        # Another nonce, an unknown thread, a scan line before its thread's cut.
        f"@@Sx{s}36{s}0x401400{s}0x1020{s}forged{s}{s}{s}",
        f"@@Sn{s}99{s}0x401400{s}0x1020{s}forged{s}{s}{s}",
        f"@@Sn{s}48{s}0x401400{s}0x1020{s}forged{s}{s}{s}",
    ])
    threads = stack.parse_backtraces(out, "n")
    assert "cut" not in threads[1]
    walked = stack.walk_with_scan(threads[0])
    assert [(f["index"], f["pc"], f["function"], f.get("scanned", False)) for f in walked] == [
        (0, 0x7BC0C51C, None, False), (1, 0x401234, "main", True), (2, 0x401300, None, True)]
    assert walked[1]["file"] == "/src/a.c" and walked[1]["line"] == 7 and walked[1]["pc_offset"] == 20
    assert stack.walk_with_scan(threads[1]) == threads[1]["frames"]


def pe_like(rng: random.Random) -> bytes:
    """Bytes that start as a PE with sections and directories, then garbage."""
    head = bytearray(rng.randbytes(4096))
    head[:2] = b"MZ"
    head[60:64] = (64).to_bytes(4, "little")
    head[64:68] = b"PE\0\0"
    head[68:70] = rng.choice([b"\x4c\x01", b"\x64\x86"])
    head[84:86] = (240).to_bytes(2, "little")
    head[88:90] = rng.choice([b"\x0b\x01", b"\x0b\x02"])
    return bytes(head)


def test_function_start_readers_take_any_bytes(tmp_path):
    rng = random.Random(34)
    msf = tmp_path / "x.pdb"
    pe = tmp_path / "x.exe"
    for i in range(300):
        pe.write_bytes(pe_like(rng)[:rng.randrange(64, 4096)])
        block = rng.choice([512, 1024, 4096])
        pdb = bytearray(rng.randbytes(block * 8))
        pdb[:32] = MSF_MAGIC
        pdb[32:36] = block.to_bytes(4, "little")
        pdb[40:44] = (8).to_bytes(4, "little")
        pdb[44:48] = rng.randrange(1, block).to_bytes(4, "little")
        pdb[52:56] = rng.randrange(0, 8).to_bytes(4, "little")
        msf.write_bytes(bytes(pdb)[:rng.randrange(56, len(pdb))])
        places = code_places.module_places(str(pe), str(msf))
        assert len(places.starts) == len(places.ends)
        places.function_at(rng.randrange(0, 1 << 20))
    assert code_places.module_places(str(tmp_path / "missing.exe"), str(tmp_path / "missing.pdb")).starts == []


@pytest.mark.parametrize("address, i386, impossible", [
    (0x401050, False, False),   # a call inside a function
    (0x401001, False, True),    # the call would end on the function's first byte
    (0x401100, False, False),   # a call that never returns, at the function's end
    (0x401801, False, True),    # between functions: no function calls from there
    (0x401801, True, False),    # 32-bit code has no unwind data for every function
], ids=["inside", "on-a-start", "at-the-end", "between-64-bit", "between-32-bit"])
def test_words_that_cannot_be_return_addresses_are_dropped(address, i386, impossible):
    module = md.Module(name="C:\\app\\a.exe", base=0x400000, size=0x10000)
    namer = stack.Namer([{"base": module.base, "symbols": "a.exe", "pdb_symbols": None}])
    namer.places[module.base] = code_places.Places(starts=[0x1000, 0x2000], ends=[0x1100, 0x2100])
    assert namer.impossible_return(module, address, i386) == impossible
    thread = {"id": 1, "frames": [{"index": 0, "pc": 0x7BC0C51C, "function": None, "pc_offset": None,
                                   "file": None, "line": None}], "cut": 0,
              "scanned": [{"index": 0, "pc": address, "function": "f", "pc_offset": 3, "file": None, "line": None},
                          {"index": 1, "pc": 0x401050, "function": "g", "pc_offset": 5, "file": None, "line": None}]}
    frames = stack.frames_of(thread, [module], namer, i386)
    assert [f["function"] for f in frames] == [None] + ([] if impossible else ["f"]) + ["g"]
    assert [f["index"] for f in frames] == list(range(len(frames)))
