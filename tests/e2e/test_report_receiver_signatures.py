"""Signatures that tell bugs apart: real crashes of a C++ browser built with
clang++ and lld (the C++ runtime linked statically, the crash client
compiled in, symbols in a PDB), one for each way a C++ program fails, in
32- and 64-bit builds. The runtime's machinery and the client's own frames
are skipped, so each signature begins with the browser's function that
failed or threw, the same in both widths; an operator's skip entry moves
it; the pages show the processor, Windows and the crashing module's
version."""
from __future__ import annotations

import html
from pathlib import Path

import pytest

from receiver_support import ReceiverProcess
from symbol_support import (CPP_BUILDS, CPP_FAILURES, CPP_SOURCE, add_symbols, processed_upload,
                            shared_cpp_crashes, source_line)

PROGRAM = "cpp_browser.exe"
KINDS = list(CPP_FAILURES)


@pytest.fixture(scope="module")
def crashes(tmp_path_factory):
    return shared_cpp_crashes(tmp_path_factory)


def symbols_store(tmp_path: Path, build, with_pdb: bool = True) -> Path:
    store = tmp_path / "symbols"
    files = [build.program] + ([build.program.with_suffix(".pdb")] if with_pdb else [])
    lone = tmp_path / "files"
    lone.mkdir(parents=True)
    for f in files:
        (lone / f.name).write_bytes(f.read_bytes())
    result = add_symbols(store, *(lone / f.name for f in files))
    assert result.returncode == 0, result
    return store


def first_function(crash: dict) -> str:
    return crash["signature"].split(" | ")[0]


def processed_line(receiver: ReceiverProcess, folder: str) -> str:
    return receiver.wait_for_line(f"{folder} processed")


@pytest.mark.parametrize("build_id", list(CPP_BUILDS))
def test_each_failure_is_signed_by_the_browsers_function(crashes, tmp_path, build_id):
    build = CPP_BUILDS[build_id]
    kind = build.args[1]
    function, code = CPP_FAILURES[kind]
    with ReceiverProcess(tmp_path / "received", "--symbols", str(symbols_store(tmp_path, build))) as receiver:
        folder, record = processed_upload(receiver, crashes, build_id)
        crash = record["crash"]
        assert crash["exception"]["code"] == code
        assert first_function(crash) == f"{PROGRAM}!{function}", crash["frames"]
        assert crash["symbolicated"] and processed_line(receiver, folder).endswith(" (symbolicated)")
        # The frame the signature begins with is the failing line of the source.
        [first] = [f for f in crash["frames"] if f["function"] == function][:1]
        assert Path(first["file"]).name == CPP_SOURCE.name
        assert first["line"] == source_line(CPP_SOURCE, f"FAULT: {kind}")
        # Below it, the thread's own callers.
        below = [f["function"] for f in crash["frames"][first["index"] + 1:] if f["module"] == PROGRAM]
        assert below[-1] == "browser::WindowThread"
        # Above it, for the failures that go through the runtime: its
        # machinery, named from the PDB's public symbols though it has no
        # debug records of its own.
        above = {f["function"] for f in crash["frames"][:first["index"]] if f["module"] == PROGRAM}
        if kind in ("throw", "pure"):
            assert "std::terminate()" in above
            assert ("__cxa_throw" if kind == "throw" else "__cxa_pure_virtual") in above
        assert crash["system"]["bits"] == (64 if build.wide else 32)
        assert crash["system"]["cpu"] == ("x86-64" if build.wide else "x86")
        assert crash["module_version"] == {"module": PROGRAM, "version": "4.2.0.17"}
        page = receiver.page(f"/reports/{folder}")
        assert html.escape(f"{PROGRAM}!{function}") in page
        assert f"x86-64 (64-bit)" in page if build.wide else "x86 (32-bit)" in page
        system = crash["system"]
        assert f"version {system['windows']} build {system['build']}" in page
        assert f"{PROGRAM}, version 4.2.0.17" in page
        assert "not symbolicated" not in page
        # lldb's 32-bit walk stops in the runtime's terminate machinery: the
        # browser's frames below it are found by the scan, and marked.
        scanned = [f for f in crash["frames"] if f["scanned"]]
        assert bool(scanned) == (not build.wide and kind in ("throw", "pure"))
        crashing_table = page.split("Stack of the crashing thread", 1)[1].split("</table>", 1)[0]
        assert ("by scanning the stack" in crashing_table) == bool(scanned)
        assert any("found by scanning the stack" in n for n in crash["notes"]) == bool(scanned)
        if scanned:
            assert first["scanned"]


def test_four_failures_give_four_signatures_the_same_in_both_widths(crashes, tmp_path):
    firsts: dict[tuple[str, bool], str] = {}
    signatures = set()
    for build_id, build in CPP_BUILDS.items():
        with ReceiverProcess(tmp_path / build_id / "received", "--symbols",
                             str(symbols_store(tmp_path / build_id, build))) as receiver:
            crash = processed_upload(receiver, crashes, build_id)[1]["crash"]
        firsts[(build.args[1], build.wide)] = first_function(crash)
        signatures.add(crash["signature"])
    assert len(signatures) == len(CPP_BUILDS) or len({s.split(" | ")[0] for s in signatures}) == len(KINDS)
    for kind in KINDS:
        assert firsts[(kind, False)] == firsts[(kind, True)] == f"{PROGRAM}!{CPP_FAILURES[kind][0]}"


@pytest.mark.parametrize("entry", ["cpp_browser.exe!net::CheckCertificate", "net::*", "CPP_BROWSER.EXE!net::Check*"])
@pytest.mark.parametrize("build_id", ["i686-cpp-abort", "x64-cpp-abort"])
def test_a_skip_entry_of_the_store_moves_the_signature(crashes, tmp_path, build_id, entry):
    build = CPP_BUILDS[build_id]
    symbols = symbols_store(tmp_path, build)
    store = tmp_path / "received"
    store.mkdir(parents=True)
    (store / "signature-skip.txt").write_text(f"# the certificate check aborts by design\n\n{entry}\n")
    with ReceiverProcess(store, "--symbols", str(symbols)) as receiver:
        crash = processed_upload(receiver, crashes, build_id)[1]["crash"]
    own = [f for f in crash["frames"] if f["module"] == PROGRAM]
    at = next(i for i, f in enumerate(own) if f["function"] == "net::CheckCertificate")
    assert first_function(crash) == f"{PROGRAM}!{own[at + 1]['function']}"
    assert "net::CheckCertificate" not in crash["signature"]


@pytest.mark.parametrize("build_id", ["i686-cpp-access", "x64-cpp-access", "i686-cpp-throw", "x64-cpp-throw"])
def test_unnamed_frames_are_signed_by_their_functions_start(crashes, tmp_path, build_id):
    """Without the PDB the program's frames have no names; each is signed
    by where its function begins (from the program's unwind data), which
    the named walk of the same dump confirms."""
    build = CPP_BUILDS[build_id]
    with ReceiverProcess(tmp_path / "named", "--symbols", str(symbols_store(tmp_path / "a", build))) as receiver:
        named = processed_upload(receiver, crashes, build_id)[1]["crash"]
    with ReceiverProcess(tmp_path / "unnamed", "--symbols",
                         str(symbols_store(tmp_path / "b", build, with_pdb=False))) as receiver:
        folder, record = processed_upload(receiver, crashes, build_id)
        crash = record["crash"]
        assert not crash["symbolicated"]
        assert processed_line(receiver, folder).endswith(" (not symbolicated)")
        page = receiver.page(f"/reports/{folder}")
        assert "not symbolicated" in page
    function = CPP_FAILURES[build.args[1]][0]
    failed = next(f for f in named["frames"] if f["function"] == function)
    start = failed["module_offset"] - failed["offset"]
    if build.args[1] == "access":
        # The fault is the function's first instruction.
        assert first_function(crash) == f"{PROGRAM}+0x{start:x}"
    else:
        # Unnamed, the runtime's frames cannot be told from the browser's:
        # the signature rests on them, by where their functions begin.
        assert all(f["function_start"] is not None for f in crash["frames"][:3] if f["module"] == PROGRAM)
    # Every caller of the browser's code begins where its name says.
    callers = [f for f in named["frames"] if f["index"] > 0 and f["module"] == PROGRAM
               and f["function"] in ("browser::RunTask", "browser::WindowThread", function)]
    assert callers
    for f in callers:
        same = next(u for u in crash["frames"] if u["address"] == f["address"])
        assert same["function"] is None and same["function_start"] == f["module_offset"] - f["offset"], f
