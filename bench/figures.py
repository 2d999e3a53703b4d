"""The one form of a benchmark's line:

    <figure>: <value> (<what the value is>, target <target>) ok|FAIL; <detail>

A value is either a ratio to a baseline measured in the same run on the same
machine, or a measure held to a fixed bound; the line says which. "ok" means
the target was met, "FAIL" that it was missed; a figure that cannot be
judged in a run says why in place of its target and verdict."""
from __future__ import annotations


def judged(figure: str, value: str, what: str, target: str, met: bool, detail: str = "") -> bool:
    """Prints the figure's line; true when it missed its target."""
    verdict = "ok" if met else "FAIL"
    print(f"{figure}: {value} ({what}, target {target}) {verdict}" + (f"; {detail}" if detail else ""))
    return not met


def unjudged(figure: str, value: str, why: str, detail: str = "") -> None:
    """Prints the line of a figure that has no target in this run, and why."""
    print(f"{figure}: {value} (not judged: {why})" + (f"; {detail}" if detail else ""))
