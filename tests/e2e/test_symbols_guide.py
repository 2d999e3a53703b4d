"""The symbols guide's recipes, compiled from the guide's own text for both
widths (C and C++, symbols in a PDB and in the program), each program
crashed and its stack read back by the receiver with function, file and
line; and the guide's word on which frames carry names, checked against
what lldb shows."""
from __future__ import annotations

from pathlib import Path

import pytest

from receiver.signature import bare_function
from receiver_support import ReceiverProcess
from symbol_support import RECIPES, processed_upload, shared_recipe_crashes, source_line

C_STACK = ["parse_tab_title", "render_tab", "render_tab", "render_tab", "open_window"]
CPP_STACK = ["browser::ParseTabTitle", "browser::RenderTab", "browser::RenderTab", "browser::RenderTab",
             "browser::OpenWindow"]
RECIPE_BUILDS = [f"{name}-{width}" for name in RECIPES for width in ("i686", "x64")]


@pytest.fixture(scope="module")
def crashes(tmp_path_factory):
    return shared_recipe_crashes(tmp_path_factory)


@pytest.mark.parametrize("build_id", RECIPE_BUILDS)
def test_each_recipe_builds_a_browser_whose_stack_reads_back(crashes, tmp_path, build_id):
    recipe = build_id.rsplit("-", 1)[0]
    source = RECIPES[recipe]
    program = Path(crashes[build_id]["program"])
    assert (program.with_suffix(".pdb").is_file()) == recipe.endswith("-pdb")
    with ReceiverProcess(tmp_path / "received", "--symbols", str(program.parent)) as receiver:
        crash = processed_upload(receiver, crashes, build_id)[1]["crash"]
    frames = [f for f in crash["frames"] if f["module"] == "zarnbrowser.exe"]
    named = [bare_function(f["function"]) for f in frames[:5]]
    assert named == (CPP_STACK if recipe.startswith("cpp") else C_STACK), crash["frames"]
    assert all(Path(f["file"]).name == "browser" + source.suffix and f["line"] for f in frames[:5])
    assert frames[0]["line"] == source_line(source, "FAULT: tab-title")
    assert crash["signature"].startswith(f"zarnbrowser.exe!{frames[0]['function']} | ")
    # What the guide says carries a name: the program's own code by its
    # source; below it, the runtime and start-up code by the PDB's public
    # symbols or their function's start, or, with DWARF, by the symbol table.
    below = frames[5:]
    assert below
    if recipe.endswith("-pdb"):
        assert all(f["function"] or f["function_start"] is not None for f in below), below
    else:
        assert all(f["function"] for f in below), below
    # The main thread waits in main for the others: walked or, where lldb
    # stops in the system DLL, found by the scan. In the 32-bit DWARF build
    # of C++ lldb crosses the threads library's pthread_join by a guess
    # (the guide says so) and lands below main.
    others = [bare_function(f["function"]) for t in crash["threads"][1:] for f in t["frames"] if f["function"]]
    assert ("main" in others) != (build_id == "cpp-dwarf-i686"), others
