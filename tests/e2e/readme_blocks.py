"""The README's quick starts as text: the fenced blocks it marks, and the
comparison of a block of shown output with what a run printed, so that the
README and the programs cannot drift apart."""
from __future__ import annotations

import re

import winrun

README = winrun.REPO / "README.md"


def readme() -> str:
    return README.read_text(encoding="utf-8")


def fenced_block(text: str, marker: str) -> str:
    """The fenced block that follows the comment `<!-- marker -->`."""
    found = re.search(r"<!-- " + re.escape(marker) + r" -->\n```[a-z]*\n(.*?)```\n", text, re.S)
    assert found, f"README has no block after <!-- {marker} -->"
    return found.group(1)


def normalized(lines: str) -> list[str]:
    """The lines with what differs between runs (the demo's run folder, the
    temporary folder, GUIDs, numbers, column padding) reduced to
    placeholders; empty lines dropped."""
    result = []
    for line in lines.splitlines():
        line = re.sub(r"\S*[/\\]demo[/\\]\d{8}-\d{6}-\w+", "<run>", line)
        line = re.sub(r"\S*/tmp\.[A-Za-z0-9]+", "<work>", line)
        line = re.sub(r"[0-9a-f]{32}", "<guid>", line)
        line = re.sub(r"0x[0-9A-Fa-f]+", "<hex>", line)
        line = re.sub(r"\d+", "<n>", line)
        line = " ".join(line.split())
        if line:
            result.append(line)
    return result


def _line_matches(shown: str, printed: str) -> bool:
    # A shown line that ends in " ..." stands for any line that starts so.
    if shown.endswith(" ..."):
        return printed.startswith(shown[:-4])
    return shown == printed


def shown_in(shown: str, printed: str) -> bool:
    """Whether the output a README block shows is what a run printed, line
    for line once normalized. A line "..." in the block stands for any
    number of printed lines; elsewhere the lines must follow each other,
    from the first printed line to the last."""
    want, got = normalized(shown), normalized(printed)
    segments: list[list[str]] = [[]]
    for line in want:
        if line == "...":
            segments.append([])
        else:
            segments[-1].append(line)
    at = 0
    for i, segment in enumerate(segments):
        first, last = i == 0, i == len(segments) - 1
        candidates = [at] if first else range(at, len(got) - len(segment) + 1)
        for start in candidates:
            end = start + len(segment)
            if end <= len(got) and all(_line_matches(s, p) for s, p in zip(segment, got[start:end])) \
                    and (not last or not segment or end == len(got)):
                at = end
                break
        else:
            return False
    return True
