"""Crash client benchmark. Figures:

- time from a failure to the process's end: a program with the crash client
  (client_crash.exe, whose watcher, reporter.exe --type=watcher, waits
  beside it and dumps it from outside) against a program whose own
  exception filter writes the same kind of minidump of itself in the failed
  process (self_dump.exe). Each is timed from start to end with and without
  the failure, the client's once its watcher is there; the failure's cost
  is the difference. A ratio of medians of seven each, interleaved.
- the watcher's cost while it waits: its private bytes (commit charge) and
  its CPU time over 60 s of waiting, against a program that only waits on
  the same handles the same way (wait_only.exe). CPU time is read from the
  Linux side of the Wine processes (/proc), since Wine's GetProcessTimes
  reports no user time (tests/wine-gaps.md). Two ratios.
- the client's install cost: the median time of ZarnCrashClientInstall (and
  of ZarnCrashClientUninstall) over 200 rounds inside one process; a bound.
"""
from __future__ import annotations

import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

import winrun
from apps import Placed
from figures import judged

ROUNDS = 7
# The watcher has the process open before the failure, so the failure costs
# what dumping it costs, as an in-process dump does.
RATIO_LIMIT = 1.0
INSTALL_LIMIT_US = 5000.0
WAIT_SECONDS = 60
# A waiting watcher holds its report code and settings beside what the
# baseline holds; neither spends CPU while it waits.
PRIVATE_RATIO_LIMIT = 2.0
CPU_RATIO_LIMIT = 2.0
ACCESS_VIOLATION = -1073741819


def timed(exe: Path, args: list[str], expected: int) -> int:
    result = winrun.run(exe, args, timeout=120)
    if result.code != expected:
        raise RuntimeError(f"{exe.name} {args} ended with {result.code}, not {expected}: {result.stdout!r}")
    return result.ms


def linux_process(marker: str) -> int:
    """The Linux process of a Wine program whose command line holds `marker`."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if marker in line:
            return int(entry)
    raise RuntimeError(f"no process with {marker!r}")


def cpu_seconds(pid: int) -> float:
    """User and system time of every thread of a Linux process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def waiting_cost(client: Path, folder: Path) -> dict[str, float]:
    program = winrun.Background(client, ["watch-cost", str(WAIT_SECONDS), "--process-type=bench"], cwd=folder)
    try:
        program.readline(timeout=60)  # "watcher=ID baseline=ID": the waiting starts
        watcher = linux_process(winrun.win_path(folder) + "\\reporter.exe --type=watcher")
        baseline = linux_process(winrun.win_path(folder) + "\\wait_only.exe")
        start = cpu_seconds(watcher), cpu_seconds(baseline)
        line = program.readline(timeout=WAIT_SECONDS + 60)
        end = cpu_seconds(watcher), cpu_seconds(baseline)
    finally:
        program.stop()
    values = {k: float(v) for k, v in (pair.split("=", 1) for pair in line.split())}
    values["watcher_cpu_s"] = end[0] - start[0]
    values["baseline_cpu_s"] = end[1] - start[1]
    return values


def main() -> int:
    winrun.ensure_prefix()
    work = Path(tempfile.mkdtemp(prefix="bench-client-", dir=winrun.BUILD))
    status = 0
    try:
        # The reporter dumps, copies and sets the event; its upload goes
        # nowhere and happens after the program has ended.
        app = Placed(work / "browser", endpoint="http://127.0.0.1:9/up_pass/browserupload.php")
        client = app.folder / "client_crash.exe"
        shutil.copy2(winrun.BIN / "client_crash.exe", client)
        baseline = work / "self_dump.exe"
        shutil.copy2(winrun.BIN / "self_dump.exe", baseline)
        dump = winrun.win_path(work / "self.dmp")
        client_fail, client_clean, self_fail, self_clean = [], [], [], []
        for _ in range(ROUNDS):
            client_fail.append(timed(client, ["access-violation", "--after-watcher", "--wait=60000",
                                              "--process-type=bench"], ACCESS_VIOLATION))
            client_clean.append(timed(client, ["exit", "--after-watcher", "--process-type=bench"], 0))
            self_fail.append(timed(baseline, ["fail", dump], ACCESS_VIOLATION))
            self_clean.append(timed(baseline, ["clean"], 0))
        median = statistics.median
        client_cost = max(median(client_fail) - median(client_clean), 1)
        self_cost = max(median(self_fail) - median(self_clean), 1)
        ratio = client_cost / self_cost
        status |= judged("failure to end", f"{ratio:.2f}", f"ratio to an in-process self-dump, median of {ROUNDS}",
                         f"<= {RATIO_LIMIT}", ratio <= RATIO_LIMIT,
                         f"client {client_cost:.0f} ms (run {median(client_fail):.0f} ms, clean "
                         f"{median(client_clean):.0f} ms), self-dump {self_cost:.0f} ms (run "
                         f"{median(self_fail):.0f} ms, clean {median(self_clean):.0f} ms)")

        shutil.copy2(winrun.BIN / "wait_only.exe", app.folder / "wait_only.exe")
        cost = waiting_cost(client, app.folder)
        private_ratio = cost["watcher_private"] / max(cost["baseline_private"], 1)
        status |= judged("watcher waiting, private bytes", f"{private_ratio:.2f}",
                         f"ratio to a program that only waits, after {WAIT_SECONDS} s",
                         f"<= {PRIVATE_RATIO_LIMIT}", private_ratio <= PRIVATE_RATIO_LIMIT,
                         f"watcher {cost['watcher_private'] / 1048576:.2f} MiB, "
                         f"baseline {cost['baseline_private'] / 1048576:.2f} MiB")
        # A clock tick is the finest CPU time there is; both are floored at one.
        tick = 1 / os.sysconf("SC_CLK_TCK")
        cpu_ratio = max(cost["watcher_cpu_s"], tick) / max(cost["baseline_cpu_s"], tick)
        status |= judged("watcher waiting, CPU time", f"{cpu_ratio:.2f}",
                         f"ratio to a program that only waits, over {WAIT_SECONDS} s",
                         f"<= {CPU_RATIO_LIMIT}", cpu_ratio <= CPU_RATIO_LIMIT,
                         f"watcher {cost['watcher_cpu_s'] * 1000:.0f} ms, "
                         f"baseline {cost['baseline_cpu_s'] * 1000:.0f} ms")

        result = winrun.run(client, ["install-cost", "200", "--process-type=bench"], timeout=300)
        values = dict(line.split("=", 1) for line in result.stdout.decode().split())
        install_us, uninstall_us = float(values["install_us"]), float(values["uninstall_us"])
        status |= judged("install", f"{install_us:.0f} us", "median of 200 installs, a bound",
                         f"<= {INSTALL_LIMIT_US:.0f} us", install_us <= INSTALL_LIMIT_US,
                         f"uninstall {uninstall_us:.0f} us")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if status else 0


if __name__ == "__main__":
    sys.exit(main())
