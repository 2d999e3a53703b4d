"""Fixtures and hooks of the whole Python test run, the end-to-end and the
hostile-condition suites alike: the Wine prefix, the locks around the
prefix's shared registry keys, and the hostile suites' table of figures.
Here, above both suites, pytest loads it in every process of a run (the
table is printed by the controller, which collects no tests itself)."""
from __future__ import annotations

import json
import shutil
import uuid

import pytest

import locks
import winrun


@pytest.fixture(scope="session", autouse=True)
def wine_prefix():
    winrun.ensure_prefix()
    yield


@pytest.fixture
def registry_lock():
    """Serialises tests that touch the program's fixed registry keys, which all
    tests share through the one Wine prefix."""
    with locks.registry():
        yield


@pytest.fixture
def running_shared():
    """Crash report runs remove a "Running" record of the browser's; the
    tests that check that record hold this lock exclusively, and every other
    run uses only process types that those tests leave alone."""
    with locks.running_record(shared=True):
        yield


@pytest.fixture
def running_exclusive(registry_lock):
    with locks.running_record(shared=False):
        yield


# --- the hostile suites' figures ---------------------------------------------

# One folder per prefix and build: scripts/test runs the prefixes' sessions
# side by side, and each session starts by emptying its own.
FIGURES_DIR = winrun.BUILD / f"hostile-figures-{winrun.WINEPREFIX.name}-{winrun.ARCH}"
COLUMNS = ("runs", "crashes", "lost", "leaked", "gaps", "delivered")


def pytest_sessionstart(session):
    if not hasattr(session.config, "workerinput"):  # the controller, or a plain run
        shutil.rmtree(FIGURES_DIR, ignore_errors=True)
        FIGURES_DIR.mkdir(parents=True, exist_ok=True)


@pytest.fixture
def figures():
    """record(suite, runs=, crashes=, lost=, leaked=, gaps=, delivered=) adds to the final
    table; `delivered` counts the reports a run kept that a later pass sent."""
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
    headings = {"runs": "runs tried", "crashes": "crashes", "lost": "reports lost",
                "leaked": "handles leaked", "gaps": "known Wine gap",
                "delivered": "kept, then delivered"}
    widths = {"runs": 12, "crashes": 10, "lost": 14, "leaked": 16, "gaps": 16, "delivered": 22}

    def line(name: str, values: dict) -> str:
        return f"{name:<28}" + "".join(f"{values[c]:>{widths[c]}}" for c in COLUMNS)

    write(line("suite", headings))
    grand = dict.fromkeys(COLUMNS, 0)
    for suite in sorted(totals):
        t = totals[suite]
        for c in COLUMNS:
            grand[c] += t[c]
        write(line(suite, t))
    write(line("all", grand))
    write("(known Wine gap: runs whose outcome a listed Wine gap decides; they are not counted as crashes)")
    write("(kept, then delivered: reports a faulty server made a run keep that the next delivery pass sent)")
