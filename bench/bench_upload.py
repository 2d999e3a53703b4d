"""Report upload: peak working set and time of posting an N MiB archive,
N = 64, 256 and 1024.

Memory: the program streams the archive from the file in fixed pieces, so
its peak working set is a bound, whatever the size: at most 24 MiB, the
process itself included. The 1024 MiB upload must succeed in the plain
32-bit process (the 32-bit upload_bench.exe is not large-address-aware).
The 64-bit build (REPORTER_ARCH=x64) is measured the same way against the
same tools built x86-64, its baseline a bare 64-bit WinInet POST.
Time: at most 0.8 x what a bare WinInet program takes to put N MiB into
fresh memory and post them from that one buffer (`HttpSendRequestW` with the
whole body) to the same loopback server, in the same run, best of five, both
timed inside the process from the start of the job to the status. The
baseline program is the same tool built large-address-aware, so that it has
every chance at 1024 MiB (a 64-bit one is so already); even so that post
fails under Wine in the 32-bit build (WinInet cannot
allocate its copy of the body and sends the request head without it), so
that size has no ratio and its line says so. The ratio to native curl is printed for reference only.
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
from figures import judged, unjudged
from servers import LoopbackListener, parse_request, read_head

SIZES_MIB = (64, 256, 1024)
ROUNDS = 5
MIB = 1 << 20
PEAK_BOUND_MIB = 24
TIME_LIMIT = 0.8


class SinkServer(LoopbackListener):
    """Reads each request (headers, then its Content-Length body, dropped)
    and answers 200 with a short body, only to a body that arrived whole: a
    cut-short upload must never count as a timed success."""

    def __init__(self):
        super().__init__(max_seconds=24 * 3600)

    def handle(self, conn):
        # A client that sends nothing for this long has given up.
        conn.settimeout(15)
        try:
            request = read_head(conn)
            if request is None:
                return
            head, rest = request
            length = int(parse_request(head + b"\r\n\r\n").header("Content-Length") or 0)
            got = len(rest)
            buffer = bytearray(4 * MIB)
            view = memoryview(buffer)
            while got < length:
                n = conn.recv_into(view, min(len(buffer), length - got))
                if not n:
                    break
                got += n
            if got < length:
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK")
        except OSError:
            pass
        finally:
            conn.close()


def run_tool(exe: Path, args: list[str]) -> dict:
    out = winrun.run(exe, args, timeout=600)
    if out.code != 0:
        raise RuntimeError(f"{exe.name} {args[0]} failed: {out.code} {out.stderr!r}")
    return json.loads(out.stdout.decode())


def curl_seconds(url: str, archive: Path) -> float:
    start = time.monotonic()
    subprocess.run(["curl", "-s", "-o", os.devnull, "-H", "Expect:", "-F", "action=upfile",
                    "-F", f"upfile=@{archive}", url], check=True)
    return time.monotonic() - start


def write_archive(path: Path, mib: int) -> None:
    with open(path, "wb") as f:
        block = os.urandom(MIB)
        for _ in range(mib):
            f.write(block)


def measure(endpoint: str, work: Path) -> bool:
    """Prints the figures of every size; true when one misses its target."""
    failed = False
    ours_exe = Placed(work, "upload_bench.exe", endpoint=endpoint).exe
    bare_exe = winrun.BIN / "upload_bench_laa.exe"
    for size in SIZES_MIB:
        archive = work / f"report-{size}.zip"
        write_archive(archive, size)
        ours, bare, curl, peaks, sent = [], [], [], [], True
        bare_failed = False
        for _ in range(ROUNDS):
            if not bare_failed:
                result = run_tool(bare_exe, ["bare", endpoint, str(size)])
                if result["ok"]:
                    bare.append(result["seconds"])
                else:
                    bare_failed = True
            result = run_tool(ours_exe, ["report", winrun.win_path(archive)])
            sent &= result["ok"]
            ours.append(result["seconds"])
            peaks.append(result["peak_working_set"])
            if shutil.which("curl"):
                curl.append(curl_seconds(endpoint, archive))
        archive.unlink()

        peak = max(peaks) / MIB
        failed |= judged(f"upload peak working set, {size} MiB", f"{peak:.1f} MiB",
                         f"bound, the largest of {ROUNDS} uploads", f"<= {PEAK_BOUND_MIB} MiB",
                         sent and peak <= PEAK_BOUND_MIB,
                         "every upload succeeded" if sent else "an upload FAILED")

        reference = ""
        if curl:
            reference = (f"curl {min(curl):.3f} s, ratio to curl {min(ours) / min(curl):.2f} "
                         f"(for reference)")
        if bare_failed:
            unjudged(f"upload time, {size} MiB", f"{min(ours):.3f} s",
                     f"a bare single-buffer WinInet POST of {size} MiB failed in this run, "
                     f"so there is no baseline", reference)
            continue
        ratio = min(ours) / min(bare)
        failed |= judged(f"upload time, {size} MiB", f"{ratio:.2f}",
                         "ratio to a bare single-buffer WinInet POST of the same size in the "
                         f"same run, best of {ROUNDS}", f"<= {TIME_LIMIT:.2f}",
                         sent and ratio <= TIME_LIMIT,
                         f"upload {min(ours):.3f} s, bare {min(bare):.3f} s"
                         + (f"; {reference}" if reference else ""))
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
