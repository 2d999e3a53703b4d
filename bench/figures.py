"""The one form of a benchmark's line:

    <build> <figure>: <value> (<what the value is>, target <target>) ok|FAIL; <detail>

<build> is "32-bit" or "64-bit", the program the run measures (REPORTER_ARCH,
see tests/e2e/winrun.py); both builds are measured the same way. A value is
either a ratio to a baseline measured in the same run on the same machine,
or a measure held to a fixed bound; the line says which. "ok" means
the target was met, "FAIL" that it was missed; a figure that cannot be
judged in a run says why in place of its target and verdict."""
from __future__ import annotations

import winrun

BUILD = {"x86": "32-bit", "x64": "64-bit"}[winrun.ARCH]


def judged(figure: str, value: str, what: str, target: str, met: bool, detail: str = "") -> bool:
    """Prints the figure's line; true when it missed its target."""
    verdict = "ok" if met else "FAIL"
    print(f"{BUILD} {figure}: {value} ({what}, target {target}) {verdict}"
          + (f"; {detail}" if detail else ""))
    return not met


def unjudged(figure: str, value: str, why: str, detail: str = "") -> None:
    """Prints the line of a figure that has no target in this run, and why."""
    print(f"{BUILD} {figure}: {value} (not judged: {why})" + (f"; {detail}" if detail else ""))
