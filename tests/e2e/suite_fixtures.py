"""Fixtures that the end-to-end and the hostile-condition suites share; each
suite's conftest takes in the ones it uses by name."""
from __future__ import annotations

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
