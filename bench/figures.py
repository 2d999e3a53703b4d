"""One line per benchmark figure, in one form for every benchmark:

    PASS  <what the figure is>: <value> (target <op> <limit>) <detail>

or FAIL in place of PASS when the figure misses its target. A figure is
either a ratio to a baseline measured in the same run on the same machine,
or a bound that the program's own measure must keep."""
from __future__ import annotations

import operator

_COMPARE = {"<=": operator.le, "<": operator.lt, ">=": operator.ge}


def figure(what: str, value: float, op: str, limit: float, detail: str = "", *,
           digits: int = 3, unit: str = "") -> bool:
    """Prints the figure's line; True when it met its target."""
    met = _COMPARE[op](value, limit)
    shown = f"{value:.{digits}f}{unit}"
    target = f"{limit:g}{unit}"
    print(f"{'PASS' if met else 'FAIL'}  {what}: {shown} (target {op} {target})"
          + (f" {detail}" if detail else ""), flush=True)
    return met
