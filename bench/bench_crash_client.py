"""Crash client benchmark. Figures:

- time from a failure to the process's end: a program with the crash client
  (client_crash.exe, whose reporter.exe beside it dumps the process from
  outside) against a program whose own exception filter writes the same
  kind of minidump of itself in the failed process (self_dump.exe). Each is
  timed from start to end with and without the failure; the failure's cost
  is the difference. A ratio, best of five each, interleaved.
- the client's install cost: the median time of ZarnCrashClientInstall (and
  of ZarnCrashClientUninstall) over 200 rounds inside one process; a bound.
"""
from __future__ import annotations

import shutil
import sys
import tempfile
from pathlib import Path

import winrun
from apps import Placed
from figures import judged

ROUNDS = 5
# The client starts a second program that dumps from outside, the price of
# working where the failed process cannot; held to twice the in-process dump
# (about 1.4 measured under Wine).
RATIO_LIMIT = 2.0
INSTALL_LIMIT_US = 5000.0
ACCESS_VIOLATION = -1073741819


def timed(exe: Path, args: list[str], expected: int) -> int:
    result = winrun.run(exe, args, timeout=120)
    if result.code != expected:
        raise RuntimeError(f"{exe.name} {args} ended with {result.code}, not {expected}: {result.stdout!r}")
    return result.ms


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
            client_fail.append(timed(client, ["access-violation", "--wait=60000", "--process-type=bench"],
                                     ACCESS_VIOLATION))
            client_clean.append(timed(client, ["clean", "--process-type=bench"], 0))
            self_fail.append(timed(baseline, ["fail", dump], ACCESS_VIOLATION))
            self_clean.append(timed(baseline, ["clean"], 0))
        client_cost = max(min(client_fail) - min(client_clean), 1)
        self_cost = max(min(self_fail) - min(self_clean), 1)
        ratio = client_cost / self_cost
        status |= judged("failure to end", f"{ratio:.2f}", "ratio to an in-process self-dump",
                         f"<= {RATIO_LIMIT}", ratio <= RATIO_LIMIT,
                         f"client {client_cost} ms (run {min(client_fail)} ms, clean {min(client_clean)} ms), "
                         f"self-dump {self_cost} ms (run {min(self_fail)} ms, clean {min(self_clean)} ms), "
                         f"best of {ROUNDS}")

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
