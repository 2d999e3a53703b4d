"""reporter.exe placed for crash reports, and the one view of what they
leave in "Dumps" that the crash report and kept report suites share."""
from __future__ import annotations

import time
from pathlib import Path

import winrun
from apps import Placed
from kept_reports import entries, group_names


class CrashReporter:
    """reporter.exe in `folder` (copied there when missing), its reports
    posted to the endpoint on `where` (a loopback server or port), with
    further settings in the reporter.ini beside it; and what its crash
    reports leave in "Dumps"."""

    def __init__(self, folder: Path, where, settings: dict | None = None):
        self.placed = Placed(folder)
        self.placed.point_at(where, settings)
        self.folder = folder
        self.dumps = folder / "Dumps"

    def point_at(self, where, settings: dict | None = None) -> None:
        self.placed.point_at(where, settings)

    # --- runs ---------------------------------------------------------------

    def run(self, *args: str, **kwargs) -> None:
        """One crash report job with these switches."""
        self.placed.run_job("--type=dump-process", *args, **kwargs)

    @property
    def sources(self) -> Path:
        """A folder beside the program's for the dumps the browser wrote."""
        path = self.folder.parent / "sources"
        path.mkdir(exist_ok=True)
        return path

    def crash(self, *args: str) -> str | None:
        """One crash report of a dump the browser wrote; the report name it
        made, or None when it made none."""
        before = self.names()
        source = self.sources / f"{time.monotonic_ns()}.dmp"
        source.write_bytes(b"MDMP the browser's own dump " + source.name.encode())
        self.run("--process-type=pending", "--version=2.0",
                 f"--dump-file={winrun.win_path(source)}", *args, timeout=120)
        made = self.names() - before
        assert len(made) <= 1, made
        return made.pop() if made else None

    def pings(self, *args: str) -> None:
        """The statistics job, and with it a delivery pass."""
        self.placed.run_job(*args, timeout=120)

    # --- what "Dumps" holds -------------------------------------------------------

    def entries(self) -> list[str]:
        return entries(self.dumps)

    def names(self) -> set[str]:
        """The report names that own something in "Dumps"."""
        return group_names(self.dumps)

    def folders(self) -> list[Path]:
        return sorted(p for p in self.dumps.iterdir() if p.is_dir()) if self.dumps.exists() else []

    def archives(self) -> list[Path]:
        return sorted(self.dumps.glob("*.zip")) if self.dumps.exists() else []

    def full_dumps(self) -> list[Path]:
        return sorted(self.dumps.glob("*-full.dmp")) if self.dumps.exists() else []

    def marker(self, name: str) -> Path:
        return self.dumps / f"{name}.pending"

    def only_folder(self) -> Path:
        folders = self.folders()
        assert len(folders) == 1, self.entries()
        return folders[0]

    def only_archive(self) -> Path:
        archives = self.archives()
        assert len(archives) == 1, self.entries()
        return archives[0]
