"""The receiver reads report names by the program's own rule: both read the
one table of tests/data/report_names.tsv (the program's side is
tests/unit/store/report_name_cases_test.cpp)."""
from __future__ import annotations

import pytest

from case_tables import rows
from receiver import report_name

CASES = rows("report_names.tsv")


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_name_reads_as_the_table_says(case):
    _, name, *parts = case
    read = report_name.parse(name)
    if parts == ["-"]:
        assert read is None
    else:
        assert read is not None
        assert [read.process_type, read.version, read.machine_id, read.guid, read.shutdown] == parts


def test_the_table_holds_names_and_non_names():
    assert sum(c[2:] == ["-"] for c in CASES) >= 5
    assert sum(c[2:] != ["-"] for c in CASES) >= 5
