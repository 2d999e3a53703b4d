"""A built Windows program copied into a folder of its own, with the
reporter.ini beside it that holds its settings. The suites, the benchmarks
and the demo all place reporter.exe (and the probes that link its modules)
this way."""
from __future__ import annotations

import shutil
from collections.abc import Mapping
from pathlib import Path

import winrun

ENDPOINT_PATH = "/up_pass/browserupload.php"


def report_endpoint(where) -> str:
    """The report endpoint on a loopback server: one with a `url`, or a port."""
    base = f"http://127.0.0.1:{where}" if isinstance(where, int) else where.url
    return base + ENDPOINT_PATH


def settings_text(endpoint: str | None = None, settings: Mapping[str, str] | None = None) -> str:
    """A [Settings] section: the endpoint first, then each further setting."""
    lines = ["[Settings]"]
    if endpoint is not None:
        lines.append(f"ReportEndpointUrl={endpoint}")
    lines += [f"{name}={value}" for name, value in (settings or {}).items()]
    return "\n".join(lines) + "\n"


class Placed:
    """`program` from the build, copied into `folder` (made when missing; a
    copy already there is kept), with a reporter.ini beside it when an
    endpoint or settings are given."""

    def __init__(self, folder: Path, program: str = "reporter.exe", *,
                 endpoint: str | None = None, settings: Mapping[str, str] | None = None):
        folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder
        self.exe = folder / program
        if not self.exe.exists():
            shutil.copy2(winrun.BIN / program, self.exe)
        if endpoint is not None or settings:
            self.write_settings(endpoint, settings)

    def write_ini(self, text: str) -> None:
        """reporter.ini as given, with its lines ended the Windows way."""
        (self.folder / "reporter.ini").write_text(text.replace("\n", "\r\n"), encoding="utf-8")

    def write_settings(self, endpoint: str | None = None,
                       settings: Mapping[str, str] | None = None) -> None:
        self.write_ini(settings_text(endpoint, settings))

    def point_at(self, where, settings: Mapping[str, str] | None = None) -> None:
        """Reports go to the endpoint on `where` (a loopback server or port)."""
        self.write_settings(report_endpoint(where), settings)

    def run(self, args: list[str], timeout: float = 60, **kwargs) -> winrun.Result:
        return winrun.run(self.exe, args, timeout=timeout, **kwargs)

    def run_job(self, *args: str, **kwargs) -> winrun.Result:
        """Runs one job and checks what every job but the one-shot GET
        promises: exit code 0, and not a byte of output."""
        result = self.run(list(args), **kwargs)
        assert result.code == 0
        assert result.stdout == b"" and result.stderr == b""
        return result
