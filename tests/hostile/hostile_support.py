"""Pieces that several hostile suites share."""
from __future__ import annotations

import shutil
from pathlib import Path

import winrun


def app_folder(base: Path, port: int, name: str = "app") -> Path:
    """reporter.exe copied into base/name, its report endpoint on a loopback port."""
    app = base / name
    app.mkdir(parents=True)
    shutil.copy2(winrun.BIN / "reporter.exe", app / "reporter.exe")
    (app / "reporter.ini").write_text(
        f"[Settings]\r\nReportEndpointUrl=http://127.0.0.1:{port}/up_pass/browserupload.php\r\n",
        encoding="utf-8")
    return app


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
