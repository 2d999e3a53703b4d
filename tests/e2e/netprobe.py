"""net_probe.exe, which calls the HTTP transport directly, copied into a
fresh folder of its own so that a reporter.ini beside it is its settings."""
from __future__ import annotations

import json
import shutil
from dataclasses import dataclass
from pathlib import Path

import winrun


@dataclass
class ProbeResult:
    result: bool
    code: int | None
    body: str | None
    stderr: bytes


class NetProbe:
    def __init__(self, folder: Path):
        self.folder = folder
        self.exe = folder / "net_probe.exe"
        shutil.copy2(winrun.BIN / "net_probe.exe", self.exe)

    def write_ini(self, text: str) -> None:
        (self.folder / "reporter.ini").write_text(text.replace("\n", "\r\n"), encoding="utf-8")

    def run(self, args: list[str], timeout: float = 60) -> ProbeResult:
        out = winrun.run(self.exe, args, timeout=timeout)
        assert out.code == 0, (out.code, out.stdout, out.stderr)
        data = json.loads(out.stdout.decode("ascii"))
        return ProbeResult(data["result"], data.get("code"), data.get("body"), out.stderr)

    def post(self, url: str, file: Path | str, part: str = "upfile", fields=(), headers=(),
             timeout_ms: int | None = None) -> ProbeResult:
        args = ["post", url, file if isinstance(file, str) else winrun.win_path(file), part]
        for name, value in fields:
            args += ["-f", name, value]
        for name, value in headers:
            args += ["-h", name, value]
        if timeout_ms is not None:
            args += ["-t", str(timeout_ms)]
        return self.run(args)

    def upload(self, archive: Path | str) -> ProbeResult:
        return self.run(["upload", archive if isinstance(archive, str) else winrun.win_path(archive)])

    def get(self, url: str, timeout_ms: int | None = None, body: bool = False) -> ProbeResult:
        args = ["get", url]
        if timeout_ms is not None:
            args += ["-t", str(timeout_ms)]
        if body:
            args.append("-body")
        return self.run(args)

    def fetch(self, url: str) -> ProbeResult:
        return self.run(["fetch", url])


def built_in_credentials() -> str:
    """The credentials this build was configured with, from the CMake cache."""
    for line in (winrun.BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("REPORTER_UPLOAD_CREDENTIALS:"):
            return line.split("=", 1)[1]
    raise AssertionError("REPORTER_UPLOAD_CREDENTIALS not in the CMake cache")
