"""Pieces shared by the end-to-end tests of the two log report jobs: what
each job is called and how it names its archive, folder snapshots and drive
letters."""
from __future__ import annotations

import os
import re
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import winrun
from apps import Placed

GUID = "[0-9a-f]{32}"


@dataclass(frozen=True)
class LogJob:
    type: str              # the --type value
    kind: str              # the archive name's second part
    number: str            # the archive name's last part
    first: str             # the switch naming the first log, whose folder is the working folder
    second: str            # the switch naming the second file
    first_entry: str | None   # each file's entry name; None: the file's own name
    second_entry: str | None

    def __str__(self) -> str:
        return self.type

    def run(self, reporter: Placed, *args: str, **kwargs) -> winrun.Result:
        return reporter.run_job(f"--type={self.type}", *args, **kwargs)

    def archive_pattern(self, folder: Path | str, version: str, machine_id: str = ".*") -> str:
        """The archive's full path, as the upload names it, for a working
        folder given as a path or as Windows text."""
        folder = folder if isinstance(folder, str) else winrun.win_path(folder)
        return (re.escape(folder) + rf"\\browser_{self.kind}_{re.escape(version)}_{machine_id}_"
                rf"{GUID}_{self.number}\.zip")

    def entry_name(self, switch: str, path: Path) -> str:
        """The entry that the file named by `switch` is packed as."""
        fixed = self.first_entry if switch == self.first else self.second_entry
        return fixed or path.name


WIFI = LogJob("upload-wifi-report", "freewifi", "6", "wifi-log", "wifi-net-info",
              "zarnwifi.log", "zarnwifi_net_info.json")
INSTALLER = LogJob("upload-vantle-log", "vantle", "7", "vantle-log", "vantle-no-elevate-log",
                   None, None)
JOBS = [WIFI, INSTALLER]


def snapshot(folder: Path) -> dict[str, tuple[bytes, int]]:
    """Every file below the folder with its bytes and modification time."""
    return {str(p.relative_to(folder)): (p.read_bytes(), p.stat().st_mtime_ns)
            for p in sorted(folder.rglob("*")) if p.is_file()}


@contextmanager
def drive_letter(target: Path):
    """Maps a free drive letter of the test prefix to `target` for the
    duration, so a test can use a drive root of its own."""
    devices = winrun.WINEPREFIX / "dosdevices"
    for letter in "mnopqrstuvwxy":
        link = devices / f"{letter}:"
        try:
            os.symlink(target, link)
        except FileExistsError:
            continue
        try:
            yield f"{letter.upper()}:"
        finally:
            os.unlink(link)
        return
    raise RuntimeError("no free drive letter")
