"""File locks between tests that share the one Wine prefix's registry.

Every crash report run removes a "Running" record of the browser's; the
tests that check that record hold `running_record` exclusively, every other
crash report run holds it shared. Tests of the program's other fixed
registry keys hold `registry` exclusively."""
from __future__ import annotations

import contextlib
import fcntl
from pathlib import Path

import winrun


def _path(name: str, prefix=None):
    # The registry these locks guard is the prefix's own: sessions in other
    # prefixes, which scripts/test runs side by side, take other locks.
    prefix = winrun.WINEPREFIX if prefix is None else Path(prefix)
    return prefix.parent / f"{prefix.name}.{name}"


@contextlib.contextmanager
def _flock(name: str, mode: int, prefix=None):
    with open(_path(name, prefix), "w") as f:
        fcntl.flock(f, mode)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def registry():
    return _flock("registry-tests.lock", fcntl.LOCK_EX)


@contextlib.contextmanager
def running_record(shared: bool, prefix=None):
    # Every taker passes a turnstile first, and an exclusive one keeps it
    # until it holds the record: otherwise workers whose shared holds
    # overlap without a gap would keep an exclusive taker waiting for
    # as long as they run, idle. `prefix`: another prefix's record (a test
    # that runs programs there too).
    with open(_path("running-record-tests.lock", prefix), "w") as record:
        with _flock("running-record-turnstile.lock", fcntl.LOCK_EX, prefix):
            fcntl.flock(record, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(record, fcntl.LOCK_UN)


def prefix_settings(name: str):
    """Held by the tests that change what every program in the private
    prefix `name` sees (its system proxy), one test at a time."""
    return _flock(f"prefix-{name}-settings.lock", fcntl.LOCK_EX)
