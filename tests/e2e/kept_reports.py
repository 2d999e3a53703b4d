"""Crash reports kept in "Dumps" for later: reading and playing with their
markers, making report groups of a chosen age, and the tests' own view of
the report names. The tests play the clock: a marker becomes due when its
"last" time is written back far enough."""
from __future__ import annotations

import datetime
import io
import os
import re
import time
import uuid
import zipfile
from pathlib import Path

TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"
# browser_<type>_<version>_<machine id>_<guid>_<shutdown>, matched whole; the
# tests keep "_" out of the parts they choose, so <head> is the first three.
REPORT_NAME = re.compile(r"browser_(?P<head>.*)_(?P<guid>[0-9a-f]{32})_(?P<shutdown>.*)")


def utc_text(moment: datetime.datetime) -> str:
    return moment.astimezone(datetime.timezone.utc).strftime(TIME_FORMAT)


def utc_now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def ago(**delta) -> str:
    """The marker text of a moment that long before now."""
    return utc_text(utc_now() - datetime.timedelta(**delta))


def marker_text(attempts: int, first: str, last: str) -> str:
    return f"attempts={attempts}\nfirst={first}\nlast={last}\n"


def read_marker(path: Path) -> dict[str, str]:
    """The marker's name=value lines, checked to be the program's own form."""
    text = path.read_bytes().decode("utf-8")
    assert text.endswith("\n") and "\r" not in text, repr(text)
    pairs = dict(line.split("=", 1) for line in text.splitlines())
    assert sorted(pairs) == ["attempts", "first", "last"], text
    return pairs


def marker_time(text: str) -> datetime.datetime:
    return datetime.datetime.strptime(text, TIME_FORMAT).replace(tzinfo=datetime.timezone.utc)


def make_due(marker: Path, attempts: int | None = None) -> None:
    """Writes the marker's "last" back a day: past any back-off."""
    pairs = read_marker(marker)
    count = int(pairs["attempts"]) if attempts is None else attempts
    marker.write_text(marker_text(count, pairs["first"], ago(days=1, minutes=1)))


def new_report_name(kind: str = "renderer", version: str = "1.0", shutdown: str = "0") -> str:
    return f"browser_{kind}_{version}_machine_{uuid.uuid4().hex}_{shutdown}"


def archive_bytes(size: int = 0, label: str = "") -> bytes:
    """A sound report archive; `size` bytes of random data make it that much
    larger, since they do not compress."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Process.dmp", b"MDMP" + label.encode() + os.urandom(size))
        z.writestr("browser_info.log", label.encode())
    return buf.getvalue()


def make_group(dumps: Path, name: str, *, age_days: float, size: int = 0,
               pending: str | None = None, folder: bool = True) -> Path:
    """A report group as the crash job leaves one, its archive last written
    `age_days` ago; with `pending`, the marker's text beside it."""
    dumps.mkdir(parents=True, exist_ok=True)
    archive = dumps / f"{name}.zip"
    archive.write_bytes(archive_bytes(size, name))
    if folder:
        (dumps / name).mkdir()
        (dumps / name / "Process.dmp").write_bytes(b"MDMP")
    if pending is not None:
        (dumps / f"{name}.pending").write_text(pending)
    moment = time.time() - age_days * 86400
    for path in (archive, dumps / name):
        if path.exists():
            os.utime(path, (moment, moment))
    return archive


def group_names(dumps: Path) -> set[str]:
    """The report names that own something in "Dumps" (the tests' own reading)."""
    names = set()
    for entry in dumps.iterdir() if dumps.exists() else []:
        for suffix in (".zip.partial", ".zip", ".pending", ".abandoned", "-full.dmp", ""):
            if entry.name.endswith(suffix) and REPORT_NAME.fullmatch(entry.name[:len(entry.name) - len(suffix)]):
                if (suffix == "") == entry.is_dir():
                    names.add(entry.name[:len(entry.name) - len(suffix)])
                    break
    return names


def entries(dumps: Path) -> list[str]:
    return sorted(p.name for p in dumps.iterdir()) if dumps.exists() else []
