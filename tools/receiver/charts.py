"""The index's small charts, drawn as inline SVG (no script, nothing
loaded): a signature's reports per day over the last days, and per version,
so that a new crash or one that grows with a release stands out. The
counts come from the store's index; only the drawing is done here."""
from __future__ import annotations

import datetime
import html
import re

DAYS = 30
MAX_VERSIONS = 12
BAR_WIDTH = 6
BAR_GAP = 1
HEIGHT = 36
VERSION_BAR = 10
VERSION_WIDTH = 120


def e(value) -> str:
    return html.escape(str(value), quote=True)


def first_day(today: datetime.date, days: int = DAYS) -> datetime.date:
    return today - datetime.timedelta(days=days - 1)


def per_day(counts: dict[str, int], today: datetime.date, days: int = DAYS) -> list[tuple[datetime.date, int]]:
    """(day, reports) for each of the `days` days up to today, oldest first,
    from the reports of each day (YYYY-MM-DD)."""
    first = first_day(today, days)
    return [(day, counts.get(day.isoformat(), 0))
            for day in (first + datetime.timedelta(days=i) for i in range(days))]


ASCII_NUMBER = re.compile(r"[0-9]+")
MAX_VERSION_CHARS = 200


def version_key(version: str) -> tuple:
    """Versions in release order: numbers compared as numbers. A number is
    ASCII digits only (other digits, such as "²", are text) and is
    compared by its length and digits, never converted, so a version of
    any length sorts; a version longer than MAX_VERSION_CHARS sorts by its
    start."""
    def part(p: str) -> tuple:
        if ASCII_NUMBER.fullmatch(p):
            digits = p.lstrip("0") or "0"
            return (0, len(digits), digits, "")
        return (1, 0, "", p)
    return tuple(part(p) for p in re.split(r"[._-]", version[:MAX_VERSION_CHARS]))


def release_order(counts: list[tuple[str, int]]) -> list[tuple[str, int]]:
    """(version, reports) in release order."""
    return sorted(counts, key=lambda item: version_key(item[0]))


def days_chart(days: list[tuple[datetime.date, int]]) -> str:
    peak = max((n for _, n in days), default=0) or 1
    width = len(days) * (BAR_WIDTH + BAR_GAP)
    total = sum(n for _, n in days)
    bars = []
    for i, (day, n) in enumerate(days):
        x = i * (BAR_WIDTH + BAR_GAP)
        h = max(1, round(n / peak * (HEIGHT - 2))) if n else 1
        cls = "bar" if n else "bar empty"
        bars.append(f'<rect class="{cls}" x="{x}" y="{HEIGHT - h}" width="{BAR_WIDTH}" height="{h}" '
                    f'data-day="{day.isoformat()}" data-count="{n}"><title>{day.isoformat()}: {n} '
                    f'report{"s" * (n != 1)}</title></rect>')
    label = f"{total} report{'s' * (total != 1)} in the last {len(days)} days, at most {peak if total else 0} a day"
    return (f'<svg class="chart by-day" xmlns="http://www.w3.org/2000/svg" width="{width}" height="{HEIGHT}" '
            f'viewBox="0 0 {width} {HEIGHT}" role="img" aria-label="{e(label)}"><title>{e(label)}</title>'
            + "".join(bars) + "</svg>")


def shortened(text: str, limit: int = 24) -> str:
    return text if len(text) <= limit else text[:limit - 1] + "\u2026"


def versions_chart(versions: list[tuple[str, int]], more: int) -> str:
    peak = max((n for _, n in versions), default=0) or 1
    rows = []
    for i, (version, n) in enumerate(versions):
        y = i * (VERSION_BAR + 3)
        w = max(1, round(n / peak * VERSION_WIDTH))
        rows.append(f'<g class="version" data-version="{e(version)}" data-count="{n}">'
                    f'<title>{e(version)}: {n} report{"s" * (n != 1)}</title>'
                    f'<rect class="bar" x="0" y="{y}" width="{w}" height="{VERSION_BAR}"></rect>'
                    f'<text x="{w + 4}" y="{y + VERSION_BAR - 1}">{e(shortened(version))} ({n})</text></g>')
    height = max(1, len(versions) * (VERSION_BAR + 3))
    label = f"reports per version, {len(versions)} version{'s' * (len(versions) != 1)}"
    svg = (f'<svg class="chart by-version" xmlns="http://www.w3.org/2000/svg" width="{VERSION_WIDTH + 110}" '
           f'height="{height}" viewBox="0 0 {VERSION_WIDTH + 110} {height}" role="img" aria-label="{e(label)}">'
           f'<title>{e(label)}</title>' + "".join(rows) + "</svg>")
    if more:
        svg += f'<div class="muted">and {more} older version{"s" * (more != 1)}</div>'
    return svg


def signature_charts(days: dict[str, int], versions: list[tuple[str, int]],
                     today: datetime.date) -> tuple[str, str]:
    """The two charts of one signature: its reports per day (of the last
    DAYS days at least) and per version, in release order."""
    shown = versions[-MAX_VERSIONS:]
    return days_chart(per_day(days, today)), versions_chart(shown, len(versions) - len(shown))


STYLE = """
svg.chart { display: block; overflow: visible; }
svg.chart rect.bar { fill: #c0392b; }
svg.chart rect.bar.empty { fill: #dde1e6; }
svg.by-version rect.bar { fill: #2f6f9f; }
svg.by-version text { font: 10px system-ui, sans-serif; fill: #1d232a; }
"""
