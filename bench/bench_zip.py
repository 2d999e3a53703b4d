"""Archive writer benchmark.

Corpus, made here: a full-memory minidump of a live Wine process followed by
50 MB of synthetic browser log lines, as one file. Figures:

- packing time against the library's own raw Deflate of the same bytes with
  the same settings (zlib_deflate.exe), both of the build measured (i686 or
  x86-64, REPORTER_ARCH) under Wine, same run;
- archive size against that Deflate stream plus the headers;
- peak working set packing an 8 MiB and a 256 MiB source.
"""
from __future__ import annotations

import random
import shutil
import sys
import tempfile
import zipfile
from pathlib import Path

import winrun
from figures import judged

TIME_LIMIT = 1.05
MEMORY_LIMIT_MIB = 1.0
ROUNDS = 3
LOG_BYTES = 50_000_000
ENTRY = "Process.dmp"


def log_lines(count_bytes: int, seed: int) -> bytes:
    """Browser-like log lines: varied sources, levels, ids, URLs and numbers."""
    rng = random.Random(seed)
    sources = ["browser_main.cc", "render_process_host_impl.cc", "network_service.cc",
               "gpu_process_host.cc", "tab_strip_model.cc", "url_loader.cc", "sandbox_win.cc",
               "profile_impl.cc", "extension_system.cc", "cache_storage.cc"]
    levels = ["INFO", "INFO", "INFO", "WARNING", "ERROR", "VERBOSE1"]
    words = ("load tab frame navigation commit request response cache miss hit socket "
             "reused closed timeout retry renderer crashed gpu context lost restored "
             "profile sync token refreshed extension update download started finished").split()
    hosts = ["www.example.com", "cdn.example.net", "static.example.org", "api.example.com"]
    out, size = [], 0
    while size < count_bytes:
        pid, tid = rng.randrange(1000, 30000), rng.randrange(1000, 30000)
        line = "[%d:%d:%02d%02d/%02d%02d%02d.%03d:%s:%s(%d)] %s %s https://%s/%s?id=%x %d\r\n" % (
            pid, tid, rng.randrange(1, 13), rng.randrange(1, 29), rng.randrange(24),
            rng.randrange(60), rng.randrange(60), rng.randrange(1000), rng.choice(levels),
            rng.choice(sources), rng.randrange(50, 2500), rng.choice(words), rng.choice(words),
            rng.choice(hosts), rng.choice(words), rng.getrandbits(48), rng.randrange(100000))
        data = line.encode()
        out.append(data)
        size += len(data)
    return b"".join(out)[:count_bytes]


def run_tool(name: str, args: list[str]) -> dict[str, str]:
    result = winrun.run(winrun.BIN / f"{name}.exe", args, timeout=900)
    if result.code != 0:
        raise RuntimeError(f"{name} failed ({result.code}): {result.stdout!r} {result.stderr!r}")
    values = {}
    for line in result.stdout.decode().splitlines():
        key, _, value = line.partition(" ")
        values.setdefault(key, value)
        if key == "add":
            values["add_status"] = value.rsplit(" ", 1)[1]
    return values


def pack(archive: Path, source: Path) -> dict[str, str]:
    values = run_tool("zip_pack", ["pack", winrun.win_path(archive), ENTRY, winrun.win_path(source)])
    if values.get("add_status") != "0x0" or values.get("close") != "0x0":
        raise RuntimeError(f"packing failed: {values}")
    return values


def main() -> int:
    winrun.ensure_prefix()
    work = Path(tempfile.mkdtemp(prefix="bench-zip-", dir=winrun.BUILD))
    status = 0
    try:
        dump = work / "full.dmp"
        run_tool("fulldump", [winrun.win_path(dump)])
        corpus = work / "corpus.bin"
        with open(corpus, "wb") as f:
            f.write(dump.read_bytes())
            f.write(log_lines(LOG_BYTES, 1))
        corpus_bytes = corpus.stat().st_size

        archive, stream = work / "corpus.zip", work / "corpus.deflate"
        zip_times, zlib_times = [], []
        for _ in range(ROUNDS):
            zlib_times.append(float(run_tool("zlib_deflate", [winrun.win_path(corpus),
                                                              winrun.win_path(stream)])["seconds"]))
            zip_times.append(float(pack(archive, corpus)["seconds"]))
        with zipfile.ZipFile(archive) as z:
            if z.testzip() is not None or z.getinfo(ENTRY).file_size != corpus_bytes:
                raise RuntimeError("the benchmark archive does not read back")

        ratio = min(zip_times) / min(zlib_times)
        status |= judged("zip packing time vs zlib deflate", f"{ratio:.3f}",
                         f"ratio to zlib's raw Deflate of the same bytes in the same run, best of "
                         f"{ROUNDS}", f"<= {TIME_LIMIT}", ratio <= TIME_LIMIT,
                         f"zip {min(zip_times):.2f} s, deflate {min(zlib_times):.2f} s, "
                         f"{corpus_bytes / 1e6:.1f} MB corpus ({dump.stat().st_size / 1e6:.1f} MB "
                         f"dump)")

        n = len(ENTRY)
        headers = (30 + n + 17) + (46 + n + 9) + 22
        expected = stream.stat().st_size + headers
        size_ratio = archive.stat().st_size / expected
        status |= judged("zip archive size vs deflate stream + headers", f"{size_ratio:.6f}",
                         "ratio to the same run's Deflate stream plus the ZIP headers", "<= 1.0",
                         size_ratio <= 1.0,
                         f"archive {archive.stat().st_size} B, stream {stream.stat().st_size} B "
                         f"+ {headers} B")
        for path in (archive, stream, corpus, dump):
            path.unlink()

        peaks = {}
        for mib in (8, 256):
            source = work / f"log{mib}.log"
            chunk = log_lines(8 << 20, mib)
            with open(source, "wb") as f:
                for _ in range(mib // 8):
                    f.write(chunk)
            peaks[mib] = int(pack(work / f"log{mib}.zip", source)["peak_working_set"])
            source.unlink()
        growth = (peaks[256] - peaks[8]) / (1 << 20)
        status |= judged("zip peak working set growth, 8 MiB to 256 MiB source",
                         f"{growth:.2f} MiB", "bound", f"< {MEMORY_LIMIT_MIB} MiB",
                         growth < MEMORY_LIMIT_MIB,
                         f"peaks {peaks[8] / (1 << 20):.1f} MiB and "
                         f"{peaks[256] / (1 << 20):.1f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if status else 0


if __name__ == "__main__":
    sys.exit(main())
