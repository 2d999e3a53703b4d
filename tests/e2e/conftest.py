"""Fixtures shared by the end-to-end tests."""
from __future__ import annotations

import shutil
from pathlib import Path

import pytest

import locks
import winrun
from servers import RecordingServer


@pytest.fixture(scope="session", autouse=True)
def wine_prefix():
    winrun.ensure_prefix()
    yield


class Reporter:
    """reporter.exe copied into a fresh folder of its own."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.exe = folder / "reporter.exe"
        shutil.copy2(winrun.BIN / "reporter.exe", self.exe)

    def run(self, args: list[str], timeout: float = 60, **kwargs) -> winrun.Result:
        return winrun.run(self.exe, args, timeout=timeout, **kwargs)

    def run_raw(self, tail: str, timeout: float = 60, **kwargs) -> winrun.Result:
        """Runs with the exact text `tail` after the quoted program path."""
        line = winrun.quote_arg(winrun.win_path(self.exe)) + (" " + tail if tail else "")
        return winrun.run_raw(line, timeout=timeout, **kwargs)

    def write_ini(self, text: str) -> None:
        (self.folder / "reporter.ini").write_text(text.replace("\n", "\r\n"), encoding="utf-8")


@pytest.fixture
def reporter(tmp_path) -> Reporter:
    folder = tmp_path / "app"
    folder.mkdir()
    return Reporter(folder)


@pytest.fixture
def server():
    """A loopback server that records every request and answers 200."""
    with RecordingServer() as s:
        yield s


@pytest.fixture
def registry_lock():
    """Serialises tests that touch the program's fixed registry keys, which all
    tests share through the one Wine prefix."""
    with locks.registry():
        yield
