"""Fixtures shared by the end-to-end tests."""
from __future__ import annotations

import pytest

from apps import Placed
from netprobe import NetProbe
from servers import RecordingServer


@pytest.fixture
def reporter(tmp_path) -> Placed:
    """reporter.exe in a fresh folder of its own, without settings."""
    return Placed(tmp_path / "app")


@pytest.fixture
def probe(tmp_path) -> NetProbe:
    return NetProbe(tmp_path / "probe")


@pytest.fixture
def server():
    """A loopback server that records every request and answers 200."""
    with RecordingServer() as s:
        yield s
