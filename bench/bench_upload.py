"""Report upload: peak working set and time of posting an N MiB archive.

Memory: the program holds the archive once, read straight into the request
body; WinInet under Wine copies the body it is handed once more, so the
target is a peak working set of at most 2.1 x N + 16 MiB.
Time: at most 1.2 x what a bare WinInet program takes to put N MiB into
fresh memory and post them to the same loopback server, in the same run
(both timed inside the process, from the start of the job to the status;
the program's part covers reading the archive and building the body). The ratio to native curl is
printed for reference only.
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import winrun
from apps import Placed, report_endpoint
from servers import LoopbackListener

SIZES_MIB = (64, 256)
ROUNDS = 5
MIB = 1 << 20


class SinkServer(LoopbackListener):
    """Reads each request (headers, then its Content-Length body, dropped)
    and answers 200 with a short body."""

    def __init__(self):
        super().__init__(max_seconds=24 * 3600)
        self.received: list[int] = []

    def handle(self, conn):
        conn.settimeout(60)
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                head += chunk
            head, rest = head.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            got = len(rest)
            buffer = bytearray(4 * MIB)
            view = memoryview(buffer)
            while got < length:
                n = conn.recv_into(view, min(len(buffer), length - got))
                if not n:
                    break
                got += n
            self.received.append(got)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK")
        except OSError:
            pass
        finally:
            conn.close()


def run_tool(exe: Path, args: list[str]) -> dict:
    out = winrun.run(exe, args, timeout=300)
    if out.code != 0:
        raise RuntimeError(f"{exe.name} {args[0]} failed: {out.code} {out.stderr!r}")
    return json.loads(out.stdout.decode())


def curl_seconds(url: str, archive: Path) -> float:
    start = time.monotonic()
    subprocess.run(["curl", "-s", "-o", os.devnull, "-H", "Expect:", "-F", "action=upfile",
                    "-F", f"upfile=@{archive}", url], check=True)
    return time.monotonic() - start


def measure(endpoint: str, work: Path) -> bool:
    """Prints the figures of every size; true when one misses its target."""
    failed = False
    exe = Placed(work, "upload_bench.exe", endpoint=endpoint).exe
    for size in SIZES_MIB:
        archive = work / f"report-{size}.zip"
        with open(archive, "wb") as f:
            block = os.urandom(MIB)
            for _ in range(size):
                f.write(block)
        ours, bare, curl, peaks = [], [], [], []
        for _ in range(ROUNDS):
            result = run_tool(exe, ["bare", endpoint, str(size)])
            if not result["ok"]:
                raise RuntimeError("the bare WinInet POST failed")
            bare.append(result["seconds"])
            result = run_tool(exe, ["report", winrun.win_path(archive)])
            if not result["ok"]:
                raise RuntimeError("the report upload failed")
            ours.append(result["seconds"])
            peaks.append(result["peak_working_set"])
            if shutil.which("curl"):
                curl.append(curl_seconds(endpoint, archive))
        archive.unlink()

        peak = max(peaks) / MIB
        limit = 2.1 * size + 16
        ratio = peak / limit
        failed |= ratio > 1.0
        print(f"upload peak working set, {size} MiB: {ratio:.2f} (target <= 1.00) "
              f"peak {peak:.1f} MiB, limit 2.1 x {size} + 16 = {limit:.1f} MiB")

        time_ratio = min(ours) / min(bare)
        failed |= time_ratio > 1.2
        detail = f"upload {min(ours):.3f} s, bare WinInet {min(bare):.3f} s"
        if curl:
            detail += f"; curl {min(curl):.3f} s (ratio to curl {min(ours) / min(curl):.2f})"
        print(f"upload time, {size} MiB: {time_ratio:.2f} (target <= 1.20) {detail}")
    return failed


def main() -> int:
    winrun.ensure_prefix()
    work = Path(tempfile.mkdtemp(prefix="zr-bench-upload-"))
    try:
        with SinkServer() as server:
            failed = measure(report_endpoint(server), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
