"""Programs that compile the crash client in, run as a browser runs: from
their own folder, with reporter.exe beside them. The client writes two lines
to the standard output these programs hand it: the failure's ids when it
catches one, and how the reporter went."""
from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

import winrun


def exit_code(code: int) -> int:
    """An exception code as the whole exit code reads it (a signed 32-bit number)."""
    return code - (1 << 32) if code >= 1 << 31 else code


@dataclass
class ClientRun:
    result: winrun.Result
    ids: dict[str, int] | None      # pid, tid, exptr, code, address of the report
    outcome: str | None             # set-the-event, ended-without-the-event, timed-out, not-started
    lines: list[str]                # every line of standard output

    @property
    def code(self) -> int | None:
        return self.result.code


def read_run(result: winrun.Result) -> ClientRun:
    lines = result.stdout.decode(errors="replace").splitlines()
    ids = next((winrun.fault_fields(line) for line in lines if line.startswith("pid=")), None)
    outcome = next((line.split("=", 1)[1] for line in lines if line.startswith("reporter=")), None)
    return ClientRun(result, ids, outcome, lines)


def run_program(program: os.PathLike | str, args: list[str], timeout: float = 120, **kwargs) -> ClientRun:
    return read_run(winrun.run(program, args, timeout=timeout, **kwargs))
