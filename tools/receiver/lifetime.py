"""Child processes that cannot outlive the receiver: each asks the kernel to
kill it when the process that started it ends, whatever way that ends
(SIGKILL included), so no lldb or processing child runs on without a limit."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import signal

PR_SET_PDEATHSIG = 1
_libc = None


def _prctl():
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    return _libc.prctl


def die_with_parent(expected_parent: int | None = None) -> None:
    """Makes the calling process get SIGKILL when its parent ends. With
    `expected_parent`, a parent that ended before the request took effect
    ends this process at once. Safe between fork and exec (a preexec_fn):
    it allocates nothing once loaded."""
    if _prctl()(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if expected_parent is not None and os.getppid() != expected_parent:
        os._exit(1)


def tied_to_this_process():
    """A preexec_fn for the programs that a single-threaded process starts
    (a processing child starting lldb): they end when it ends."""
    parent = os.getpid()
    _prctl()  # loaded now: nothing is loaded between fork and exec

    def tie() -> None:
        die_with_parent(parent)

    return tie
