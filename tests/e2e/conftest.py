"""Fixtures shared by the end-to-end tests."""
from __future__ import annotations

import pytest

from apps import Placed
from crash_runs import CrashReporter
from kept_reports import Endpoint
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


@pytest.fixture
def endpoint():
    """A report endpoint for kept reports (kept_reports.Endpoint)."""
    with Endpoint() as server:
        yield server


@pytest.fixture
def app(tmp_path, endpoint, running_shared, request) -> CrashReporter:
    """The crash job's reporter.exe sending to `endpoint`, with the settings
    of the test module's APP_SETTINGS, if it has any."""
    return CrashReporter(tmp_path / "app", endpoint, getattr(request.module, "APP_SETTINGS", None))
