"""The report receiver's work per report, on reports made to cost:

- the log's tail of a 1 GiB debug.log of newlines packed into 1 MiB: the
  time to work the report's texts out against inflating the entry alone
  (a ratio; target <= 1.5);
- the memory of working out a report whose Process.dmp is 1 GiB: the peak
  resident size of the process that does it (a bound; target <= 160 MiB);
- throughput: 12 reports whose lldb takes 1 s each, worked out with
  --workers 4 against --workers 1 (a ratio of wall times; target <= 0.40,
  judged on a machine of 4 processors or more)."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
import uuid
import zipfile
import zlib
from pathlib import Path

sys.path[:0] = [str(Path(__file__).resolve().parents[1] / p) for p in ("tools", "tests/e2e", "bench")]

from figures import judged, unjudged  # noqa: E402
from receiver import processing  # noqa: E402
from receiver_support import CREDENTIALS, ReceiverProcess, archive, fake_lldb, windows_minidump  # noqa: E402

GIB = 1 << 30


def streamed_entry(path: Path, name: str, head: bytes, filler: bytes, size: int) -> None:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z, z.open(name, "w", force_zip64=True) as out:
        out.write(head)
        left = size - len(head)
        piece = filler * ((1 << 20) // len(filler))
        while left > 0:
            out.write(piece[:left])
            left -= len(piece)


def log_tail_figure(work: Path) -> bool:
    packed = work / "log.zip"
    streamed_entry(packed, "debug.log", b"", b"\n", GIB)
    # The baseline: the entry's raw Deflate stream inflated and dropped.
    baseline_started = time.monotonic()
    with open(packed, "rb") as f:
        z = zipfile.ZipFile(f)
        info = z.getinfo("debug.log")
        f.seek(info.header_offset)
        header = f.read(30)
        f.seek(info.header_offset + 30 + int.from_bytes(header[26:28], "little")
               + int.from_bytes(header[28:30], "little"))
        inflate = zlib.decompressobj(-15)
        left = info.compress_size
        while left > 0:
            chunk = f.read(min(left, 64 << 10))
            left -= len(chunk)
            # In pieces of at most 1 MiB, as the receiver reads the entry.
            while chunk:
                inflate.decompress(chunk, 1 << 20)
                chunk = inflate.unconsumed_tail
    baseline = time.monotonic() - baseline_started
    started = time.monotonic()
    with zipfile.ZipFile(packed) as z:
        texts, _ = processing.read_texts(z)
    took = time.monotonic() - started
    assert texts["log_lines"] == GIB and len(texts["log_tail"]) == 200
    ratio = took / baseline
    return judged("receiver log tail of 1 GiB of newlines", f"{ratio:.2f}", "time / inflating the entry alone",
                  "<= 1.5", ratio <= 1.5, f"{took:.2f} s against {baseline:.2f} s, "
                  f"{packed.stat().st_size >> 10} KiB packed")


CHILD = """
import json, sys
from pathlib import Path
from receiver.processing import Settings, process
folder, work = Path(sys.argv[1]), Path(sys.argv[2])
record = json.loads((folder / "report.json").read_text())
result = process(folder, record, Settings(symbols=None, lldb=None), work)
# VmHWM: this program's own peak; getrusage would count the parent's before exec.
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(json.dumps({"peak_kib": peak,
                  "notes": result["crash"]["notes"], "signature": result["crash"]["signature"]}))
"""


def dump_memory_figure(work: Path) -> bool:
    folder = work / "report"
    folder.mkdir()
    head = windows_minidump([("C:\\Zarn\\zarnbrowser.exe", 0x400000, 0x10000)], 0x401010)
    streamed_entry(folder / "a.zip", "Process.dmp", head, b"\0", GIB)
    (folder / "report.json").write_text(json.dumps({"archive": "a.zip", "entries": [{"name": "Process.dmp"}]}))
    (work / "dump").mkdir()
    env = {**os.environ, "PYTHONPATH": str(Path(__file__).resolve().parents[1] / "tools")}
    out = subprocess.run([sys.executable, "-c", CHILD, str(folder), str(work / "dump")], env=env,
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    peak = result["peak_kib"] / 1024
    return judged("receiver memory for a 1 GiB dump", f"{peak:.0f} MiB", "peak resident size of the processing",
                  "<= 160 MiB", peak <= 160, result["signature"])


def throughput_figure(work: Path) -> bool:
    lldb = fake_lldb(work / "bin", f"bench-lldb-{uuid.uuid4().hex}", "sleep 1; exit 1")
    data = archive([("Process.dmp", windows_minidump([("C:\\Zarn\\zarnbrowser.exe", 0x400000, 0x10000)],
                                                     0x401010)), ("debug.log", b"log\r\n")])
    times = {}
    for workers in (1, 4):
        with ReceiverProcess(work / f"store-{workers}", "--lldb", str(lldb), "--workers", str(workers),
                             credentials=CREDENTIALS) as receiver:
            started = time.monotonic()
            folders = [receiver.upload(data, f"browser_browser_1.0_m_{uuid.uuid4().hex}_0.zip") for _ in range(12)]
            for folder in folders:
                receiver.processed(folder, timeout=120)
            times[workers] = time.monotonic() - started
    ratio = times[4] / times[1]
    detail = f"{times[4]:.1f} s against {times[1]:.1f} s"
    if len(os.sched_getaffinity(0)) < 4:
        unjudged("receiver throughput, 4 workers", f"{ratio:.2f}", "fewer than 4 processors", detail)
        return False
    return judged("receiver throughput, 4 workers", f"{ratio:.2f}", "wall time / 1 worker", "<= 0.40",
                  ratio <= 0.40, detail)


def main() -> int:
    failed = False
    with tempfile.TemporaryDirectory(prefix="bench-receiver-") as name:
        for figure in (log_tail_figure, dump_memory_figure, throughput_figure):
            work = Path(name) / figure.__name__
            work.mkdir()
            failed |= figure(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
