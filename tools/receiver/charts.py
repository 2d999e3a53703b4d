"""The index's small charts, drawn as inline SVG (no script, nothing
loaded): a signature's reports per day over the last days, and per version,
so that a new crash or one that grows with a release stands out."""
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


def report_day(iso: str) -> datetime.date | None:
    match = re.match(r"(\d{4})-(\d\d)-(\d\d)", iso or "")
    if not match:
        return None
    try:
        return datetime.date(*map(int, match.groups()))
    except ValueError:
        return None


def per_day(times: list[str], today: datetime.date, days: int = DAYS) -> list[tuple[datetime.date, int]]:
    """(day, reports) for each of the `days` days up to today, oldest first."""
    first = today - datetime.timedelta(days=days - 1)
    counts = {first + datetime.timedelta(days=i): 0 for i in range(days)}
    for t in times:
        day = report_day(t)
        if day in counts:
            counts[day] += 1
    return sorted(counts.items())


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


def per_version(versions: list[str]) -> list[tuple[str, int]]:
    """(version, reports), the newest MAX_VERSIONS versions in release order."""
    counts: dict[str, int] = {}
    for v in versions:
        counts[v] = counts.get(v, 0) + 1
    ordered = sorted(counts.items(), key=lambda item: version_key(item[0]))
    return ordered[-MAX_VERSIONS:]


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


def group_charts(reports: list[dict], today: datetime.date) -> tuple[str, str]:
    """The two charts of one signature's reports (their summaries)."""
    versions = [r.get("version") or "unknown" for r in reports]
    shown = per_version(versions)
    more = len(set(versions)) - len(shown)
    return days_chart(per_day([r.get("time", "") for r in reports], today)), versions_chart(shown, more)


STYLE = """
svg.chart { display: block; overflow: visible; }
svg.chart rect.bar { fill: #c0392b; }
svg.chart rect.bar.empty { fill: #dde1e6; }
svg.by-version rect.bar { fill: #2f6f9f; }
svg.by-version text { font: 10px system-ui, sans-serif; fill: #1d232a; }
"""
