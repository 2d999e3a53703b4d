"""The case tables of tests/data, which the program's C++ tests read too."""
from __future__ import annotations

import re

import winrun

DATA = winrun.REPO / "tests" / "data"


def rows(file_name: str) -> list[list[str]]:
    """Every row of a tab-separated table: its fields, "\\xNN" in each read
    as that character; comment lines (#) and empty lines left out."""
    out = []
    for line in (DATA / file_name).read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        out.append([re.sub(r"\\x([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), field)
                    for field in line.split("\t")])
    return out
