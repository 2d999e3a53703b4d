"""The crash client writes the Running value the table says for each process
type, the one reporter.exe removes (the program's side of the table is
tests/unit/crash/running_record_test.cpp)."""
from __future__ import annotations

import winrun
from case_tables import DATA, rows

CASES = winrun.BIN / "running_value_cases.exe"


def test_the_client_writes_and_removes_each_tables_value(running_exclusive):
    # The fixed Running key is the browser's: running_exclusive keeps every
    # other crash run off it meanwhile.
    result = winrun.run(CASES, [winrun.win_path(DATA / "running_values.tsv")], timeout=120)
    lines = result.stdout.decode(errors="replace").splitlines()
    assert result.code == 0, lines
    assert [line.split(" ", 1)[0] for line in lines] == ["ok"] * len(rows("running_values.tsv")), lines
