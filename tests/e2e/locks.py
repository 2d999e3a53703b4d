"""File locks between tests that share the one Wine prefix's registry.

Every crash report run removes a "Running" record of the browser's; the
tests that check that record hold `running_record` exclusively, every other
crash report run holds it shared. Tests of the program's other fixed
registry keys hold `registry` exclusively."""
from __future__ import annotations

import contextlib
import fcntl

import winrun


@contextlib.contextmanager
def _flock(name: str, mode: int):
    with open(winrun.WINEPREFIX.parent / name, "w") as f:
        fcntl.flock(f, mode)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def registry():
    return _flock("registry-tests.lock", fcntl.LOCK_EX)


def running_record(shared: bool):
    return _flock("running-record-tests.lock", fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
