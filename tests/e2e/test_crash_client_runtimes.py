"""The crash client's handlers of the C runtime's own failures, reached
through a program linked to the UCRT (tests/support/ucrt_client.c), and what
an uninstall gives back to the program."""
from __future__ import annotations

import pytest

import winrun
from crash_client import exit_code, run_program

UCRT_CLIENT = winrun.BIN / "ucrt_client.exe"
INVALID_PARAMETER = 0xC0000417
PURE_CALL = 0xE0000001
ABORT = 0x40000015


@pytest.mark.parametrize("kind, code", [
    ("invalid-parameter", INVALID_PARAMETER),
    ("pure-call", PURE_CALL),
], ids=["invalid-parameter", "pure-call"])
def test_a_runtime_failure_is_reported_with_its_own_code(tmp_path, kind, code):
    # No reporter to start: the ids come before it, and the program ends
    # with the failure's code all the same.
    missing = winrun.win_path(tmp_path / "no-reporter.exe")
    run = run_program(UCRT_CLIENT, [kind, "--wait=3000", f"--reporter={missing}"], timeout=60)
    assert run.ids is not None, run
    assert run.ids["code"] == code != ABORT, run
    assert run.code == exit_code(code), run
    assert run.outcome == "not-started", run
    assert "went on" not in run.lines


def test_uninstalling_puts_the_programs_own_filter_back(tmp_path):
    run = run_program(UCRT_CLIENT, ["own-filter"], timeout=60)
    assert run.lines[:2] == ["filter=own", "own filter ran"], run
    assert run.code == 7, run
    assert run.ids is None, run
