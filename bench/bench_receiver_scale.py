"""The report receiver at a browser's scale, on stores the bench makes:
10,000 signatures over 10,000 and then 100,000 processed crash reports
received over the last 90 days (a few signatures hold most reports, as in
the field), each store with its index built first. For each store:

- start: from starting tools/report-receiver to its first line, the index
  present (a bound; target <= 1 s);
- the index page (all time, a period of 7 days, a deep page), a signature's
  page (of the largest signature, first and last page) and a report's page
  (a record of a real crash's size): the median time of a request over
  loopback, from connecting to the last byte (bounds; targets <= 50 ms,
  <= 50 ms and <= 20 ms);
- uploads answered while 40 clients read the index page slowly (each with
  a 4 KiB receive buffer, reading 4 KiB every 0.25 s): the slowest of 20
  uploads (a bound; target <= 1 s, each answered 200);
- the receiver's peak resident memory over all of it (VmHWM, its children
  not counted; a bound; target <= 100 MiB).

Then how each figure grew from 10,000 to 100,000 reports (not judged). The
time to build an index from the folders alone is printed too (not judged:
it is paid once, when the index file is missing)."""
from __future__ import annotations

import concurrent.futures
import datetime
import json
import os
import random
import socket
import statistics
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

sys.path[:0] = [str(Path(__file__).resolve().parents[1] / p) for p in ("tools", "tests/e2e", "bench")]

from figures import judged, unjudged  # noqa: E402
from receiver.index import signature_id  # noqa: E402
from receiver_support import OPERATOR, ReceiverProcess, archive, multipart  # noqa: E402

SIGNATURES = 10_000
SIZES = (10_000, 100_000)
DAYS = 90
REQUESTS = 20
SLOW_READERS = 40
UPLOADS = 20
NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
VERSIONS = [f"1.{minor}.{patch}" for minor in range(8) for patch in range(4)]
TYPES = ["browser", "renderer", "gpu-process", "utility"]


def frames(n: int, seed: int) -> list[dict]:
    return [{"index": i, "module": "zarncore.dll", "function": f"zarn::Function{(seed + i) % 997}(int)",
             "offset": 0x40 + i, "file": f"src/zarn/part{(seed + i) % 97}.cc", "line": 100 + i, "system": False,
             "address": 0x10001000 + 16 * i, "module_offset": 0x1000 + 16 * i} for i in range(n)]


def modules(n: int) -> list[dict]:
    return [{"name": f"C:\\Program Files\\Zarn\\module{i}.dll", "base_hex": f"0x{0x10000000 + i * 0x100000:08X}",
             "size": 0x80000, "time_date_stamp_hex": "0x5F000000", "symbols": None, "other_builds": 0,
             "pdb": {"file": f"module{i}.pdb", "guid": "0123456789ABCDEF0123456789ABCDEF", "age": 1},
             "pdb_symbols": None, "pdb_other_builds": 0, "system": i % 3 == 0} for i in range(n)]


def record(n: int, when: datetime.datetime, sig: int, rng: random.Random, full: bool = False) -> dict:
    """A processed crash report's record: compact for the bulk of the
    store, which no start and no page but its own reads; of a real crash's
    size when `full` (the report page's figure)."""
    signature = f"zarncore.dll!zarn::Function{sig}(int) | zarncore.dll!zarn::Caller{sig % 101}() | zarn.exe!main"
    version, process_type = rng.choice(VERSIONS), rng.choice(TYPES)
    name = f"browser_{process_type}_{version}_MID_{uuid.UUID(int=rng.getrandbits(128)).hex}_0.zip"
    crash_frames = frames(64 if full else 8, sig)
    return {
        "time": when.isoformat(), "client": "127.0.0.1", "user_agent": "bench", "fields": {"action": "upfile"},
        "file_name": f"C:\\Zarn\\Dumps\\{name}", "content_type": "application/zip", "archive": "a.zip",
        "size": 22, "entries": [{"name": "Process.dmp", "size": 1, "compressed_size": 1, "crc": "00000000"}],
        "report": {"process_type": process_type, "version": version, "machine_id": "MID"},
        "texts": {"browser_info": "Zarn Browser\n" * (150 if full else 5),
                  "log_tail": [f"[{n}] line {i} of the browser log, as long as such lines are"
                               for i in range(200 if full else 10)], "log_lines": 5000},
        "crash": {"exception": {"code": "0xC0000005", "name": "EXCEPTION_ACCESS_VIOLATION", "thread": 1,
                                "summary": "EXCEPTION_ACCESS_VIOLATION (0xC0000005) reading 0x00000000"},
                  "frames": crash_frames, "signature": signature, "symbolicated": True, "stack_source": "lldb",
                  "thread": 1, "notes": [],
                  "threads": [{"id": t + 1, "crashing": t == 0, "frames": crash_frames if t == 0 else frames(16, t)}
                              for t in range(40 if full else 2)],
                  "modules": modules(120 if full else 12)},
        "processing": {"state": "done", "time": when.isoformat(), "seconds": 1.5, "notes": []}}


def write_reports(root: str, jobs: list[tuple[int, str, int]], seed: int) -> None:
    rng = random.Random(seed)
    for n, when_text, sig in jobs:
        when = datetime.datetime.fromisoformat(when_text)
        folder = Path(root) / f"report-{when:%Y%m%d-%H%M%S}-{n:06d}"
        folder.mkdir()
        (folder / "a.zip").write_bytes(b"PK\5\6" + bytes(18))
        (folder / "report.json").write_text(json.dumps(record(n, when, sig, rng)), encoding="utf-8")


def make_store(root: Path, reports: int) -> dict:
    """A store of `reports` crash reports in SIGNATURES signatures: one each
    first, the rest falling on signature k with a weight of 1/k."""
    rng = random.Random(reports)
    sigs = list(range(SIGNATURES)) + rng.choices(range(SIGNATURES), weights=[1 / (k + 1) for k in range(SIGNATURES)],
                                                 k=reports - SIGNATURES)
    span = DAYS * 86400
    jobs = [(n + 1, (NOW - datetime.timedelta(seconds=rng.randrange(span))).isoformat(), sig)
            for n, sig in enumerate(sigs)]
    root.mkdir(parents=True)
    pieces = [jobs[i::8] for i in range(8)]
    with concurrent.futures.ProcessPoolExecutor(8) as pool:
        list(pool.map(write_reports, [str(root)] * 8, pieces, range(8)))
    # One report of a real crash's size, in the largest signature.
    when = NOW - datetime.timedelta(minutes=5)
    full = root / f"report-{when:%Y%m%d-%H%M%S}-{reports + 1:06d}"
    full.mkdir()
    (full / "a.zip").write_bytes(b"PK\5\6" + bytes(18))
    data = json.dumps(record(reports + 1, when, 0, rng, full=True), indent=2)
    (full / "report.json").write_text(data, encoding="utf-8")
    counts: dict[int, int] = {}
    for sig in sigs:
        counts[sig] = counts.get(sig, 0) + 1
    largest = max(counts, key=counts.get)
    signature = (f"zarncore.dll!zarn::Function{largest}(int) | zarncore.dll!zarn::Caller{largest % 101}() | "
                 "zarn.exe!main")
    return {"largest": signature_id(signature), "largest_reports": counts[largest] + (largest == 0),
            "full": full.name, "full_bytes": len(data)}


def timed_get(port: int, path: str) -> tuple[float, int, int]:
    """Seconds from connecting to the answer's last byte, its status and size."""
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {OPERATOR}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = bytearray()
        while chunk := s.recv(1 << 16):
            data += chunk
    took = time.perf_counter() - started
    return took, int(data[9:12]), len(data)


def median_get(port: int, path: str) -> tuple[float, str]:
    timed_get(port, path)
    runs = [timed_get(port, path) for _ in range(REQUESTS)]
    assert all(status == 200 for _, status, _ in runs), (path, runs[0])
    times = sorted(t for t, _, _ in runs)
    return statistics.median(times), (f"median of {REQUESTS}, slowest {times[-1] * 1000:.1f} ms, "
                                      f"{runs[0][2] >> 10} KiB")


def peak_memory(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def slow_reader(port: int, stop: threading.Event) -> None:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {OPERATOR}\r\n\r\n".encode())
        while not stop.is_set() and s.recv(4096):
            stop.wait(0.25)
    except OSError:
        pass
    finally:
        s.close()


def uploads_while_read_slowly(receiver: ReceiverProcess) -> tuple[float, str]:
    stop = threading.Event()
    readers = [threading.Thread(target=slow_reader, args=(receiver.port, stop)) for _ in range(SLOW_READERS)]
    for reader in readers:
        reader.start()
    time.sleep(1)
    data = archive([("wifi.log", b"log line\r\n" * 100)])
    times = []
    try:
        for _ in range(UPLOADS):
            started = time.perf_counter()
            status, text = receiver.post(multipart(data, file_name=f"browser_freewifi_nover_MID_{uuid.uuid4().hex}_6.zip"))
            times.append(time.perf_counter() - started)
            assert status == 200, (status, text)
            time.sleep(0.1)
    finally:
        stop.set()
        for reader in readers:
            reader.join(30)
    return max(times), f"median {statistics.median(times) * 1000:.0f} ms, {SLOW_READERS} slow readers"


def measure(work: Path, reports: int) -> tuple[bool, dict[str, float]]:
    failed = False
    root = work / f"store-{reports}"
    started = time.monotonic()
    facts = make_store(root, reports)
    made = time.monotonic() - started
    size = f"{reports:,} reports"
    started = time.monotonic()
    with ReceiverProcess(root, "--workers", "2"):
        built = time.monotonic() - started
    unjudged(f"receiver index built from the folders, {size}", f"{built:.1f} s",
             "paid once, when the index is missing", f"store made in {made:.0f} s")
    figures: dict[str, float] = {}
    started = time.monotonic()
    with ReceiverProcess(root, "--workers", "2") as receiver:
        figures["start"] = time.monotonic() - started
        failed |= judged(f"receiver start, {size}", f"{figures['start']:.2f} s", "bound", "<= 1 s",
                         figures["start"] <= 1.0, "the index present")
        deep = (SIGNATURES // 50) // 2
        pages = [("index page", "/", 0.050), ("index page of 7 days", "/?days=7", 0.050),
                 (f"index page {deep}", f"/?page={deep}", 0.050),
                 ("signature page", f"/signatures/{facts['largest']}", 0.050),
                 ("signature page, last", f"/signatures/{facts['largest']}?page="
                                          f"{-(-facts['largest_reports'] // 100)}", 0.050),
                 ("report page", f"/reports/{facts['full']}", 0.020)]
        for name, path, bound in pages:
            took, detail = median_get(receiver.port, path)
            figures[name] = took
            failed |= judged(f"receiver {name}, {size}", f"{took * 1000:.1f} ms", "bound",
                             f"<= {bound * 1000:.0f} ms", took <= bound, detail)
        slowest, detail = uploads_while_read_slowly(receiver)
        figures["uploads while read slowly"] = slowest
        failed |= judged(f"receiver uploads while {SLOW_READERS} clients read slowly, {size}",
                         f"{slowest * 1000:.0f} ms", "the slowest of 20, bound", "<= 1000 ms", slowest <= 1.0, detail)
        figures["memory"] = peak_memory(receiver.proc.pid)
        failed |= judged(f"receiver memory, {size}", f"{figures['memory']:.0f} MiB", "peak resident size, bound",
                         "<= 100 MiB", figures["memory"] <= 100, f"largest signature {facts['largest_reports']} "
                         f"reports, report page's record {facts['full_bytes'] >> 10} KiB")
    return failed, figures


def main() -> int:
    failed = False
    results = {}
    with tempfile.TemporaryDirectory(prefix="bench-receiver-scale-") as name:
        for reports in SIZES:
            missed, results[reports] = measure(Path(name), reports)
            failed |= missed
    small, large = (results[n] for n in SIZES)
    growth = ", ".join(f"{k} x{large[k] / small[k]:.2f}" for k in small if small[k] > 0)
    unjudged(f"receiver growth from {SIZES[0]:,} to {SIZES[1]:,} reports", growth,
             "how each figure grows with the store")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
