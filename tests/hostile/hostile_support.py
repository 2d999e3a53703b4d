"""Pieces that several hostile suites share."""
from __future__ import annotations

import winrun


def is_exception_status(code: int) -> bool:
    """An exit status that an unhandled exception gives (0xC0000005, the
    breakpoint of a fatal stop, ...) rather than a job."""
    u = code & 0xFFFFFFFF
    return u >= 0xC0000000 or u == 0x80000003


def crashed(result: winrun.Result, allowed: tuple[int, ...] = ()) -> int:
    """1 when the run hung or ended by an exception; `allowed` holds exit codes
    that the job itself gives and that only look like one (-1 of "sync")."""
    if result.timed_out:
        return 1
    return int(result.code not in allowed and is_exception_status(result.code))
