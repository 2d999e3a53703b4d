"""Shared pieces of the hostile-condition suites: the fixtures they share
with the end-to-end tests, and the table of figures printed at the end of a
run."""
from __future__ import annotations

import json
import shutil
import uuid

import pytest

import winrun
from suite_fixtures import running_shared, wine_prefix  # noqa: F401

FIGURES_DIR = winrun.BUILD / "hostile-figures"
COLUMNS = ("runs", "crashes", "lost", "leaked", "gaps")


def pytest_sessionstart(session):
    if not hasattr(session.config, "workerinput"):  # the controller, or a plain run
        shutil.rmtree(FIGURES_DIR, ignore_errors=True)
        FIGURES_DIR.mkdir(parents=True, exist_ok=True)


@pytest.fixture
def figures():
    """record(suite, runs=, crashes=, lost=, leaked=, gaps=) adds to the final table."""
    def record(suite: str, **counts):
        unknown = set(counts) - set(COLUMNS)
        assert not unknown, unknown
        FIGURES_DIR.mkdir(parents=True, exist_ok=True)
        row = {"suite": suite, **{c: int(counts.get(c, 0)) for c in COLUMNS}}
        (FIGURES_DIR / f"{uuid.uuid4().hex}.json").write_text(json.dumps(row))
    return record


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if hasattr(config, "workerinput") or not FIGURES_DIR.is_dir():
        return
    totals: dict[str, dict[str, int]] = {}
    for path in sorted(FIGURES_DIR.glob("*.json")):
        row = json.loads(path.read_text())
        acc = totals.setdefault(row["suite"], dict.fromkeys(COLUMNS, 0))
        for c in COLUMNS:
            acc[c] += row[c]
    if not totals:
        return
    write = terminalreporter.write_line
    write("")
    write("hostile conditions: figures")
    write(f"{'suite':<28}{'runs tried':>12}{'crashes':>10}{'reports lost':>14}{'handles leaked':>16}"
          f"{'known Wine gap':>16}")
    grand = dict.fromkeys(COLUMNS, 0)
    for suite in sorted(totals):
        t = totals[suite]
        for c in COLUMNS:
            grand[c] += t[c]
        write(f"{suite:<28}{t['runs']:>12}{t['crashes']:>10}{t['lost']:>14}{t['leaked']:>16}{t['gaps']:>16}")
    write(f"{'all':<28}{grand['runs']:>12}{grand['crashes']:>10}{grand['lost']:>14}{grand['leaked']:>16}"
          f"{grand['gaps']:>16}")
    write("(known Wine gap: runs whose outcome a listed Wine gap decides; they are not counted as crashes)")
