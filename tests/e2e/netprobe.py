"""net_probe.exe, which calls the HTTP transport directly, copied into a
fresh folder of its own so that a reporter.ini beside it is its settings."""
from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path

import winrun
from apps import Placed


@dataclass
class ProbeResult:
    result: bool
    code: int | None
    body: str | None
    stderr: bytes
    retry_after: str | None = None


def _win(path: Path | str) -> str:
    return path if isinstance(path, str) else winrun.win_path(path)


class NetProbe(Placed):
    def __init__(self, folder: Path):
        super().__init__(folder, "net_probe.exe")

    def probe(self, args: list[str], timeout: float = 60) -> ProbeResult:
        out = self.run(args, timeout=timeout)
        assert out.code == 0, (out.code, out.stdout, out.stderr)
        data = json.loads(out.stdout.decode("ascii"))
        return ProbeResult(data["result"], data.get("code"), data.get("body"), out.stderr,
                           data.get("retry_after"))

    def post(self, url: str, file: Path | str, part: str = "upfile", fields=(), headers=(),
             timeout_ms: int | None = None) -> ProbeResult:
        args = ["post", url, _win(file), part]
        for name, value in fields:
            args += ["-f", name, value]
        for name, value in headers:
            args += ["-h", name, value]
        if timeout_ms is not None:
            args += ["-t", str(timeout_ms)]
        return self.probe(args)

    def upload(self, archive: Path | str, timeout: float = 60) -> ProbeResult:
        return self.probe(["upload", _win(archive)], timeout=timeout)

    def get(self, url: str, timeout_ms: int | None = None, body: bool = False) -> ProbeResult:
        args = ["get", url]
        if timeout_ms is not None:
            args += ["-t", str(timeout_ms)]
        if body:
            args.append("-body")
        return self.probe(args)

    def fetch(self, url: str) -> ProbeResult:
        return self.probe(["fetch", url])


def built_in_credentials() -> str:
    """The credentials this build was configured with, from the CMake cache."""
    for line in (winrun.BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("REPORTER_UPLOAD_CREDENTIALS:"):
            return line.split("=", 1)[1]
    raise AssertionError("REPORTER_UPLOAD_CREDENTIALS not in the CMake cache")
