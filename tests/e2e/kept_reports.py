"""Crash reports kept in "Dumps" for later: reading and playing with their
markers, making report groups of a chosen age, the tests' own view of the
report names, a report endpoint that answers as told, and the user's own
place of "Dumps" in a Wine prefix.
The tests play the clock: a marker becomes due when its "last" time (and
its "not_before", when it has one) is written back far enough."""
from __future__ import annotations

import contextlib
import datetime
import io
import os
import pwd
import shutil
import threading
import time
import uuid
import zipfile
from pathlib import Path, PureWindowsPath

import locks
import winrun
from receiver import report_name
from servers import RecordingServer, http_response
from uploads import read_upload

TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"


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
    """The marker's name=value lines, checked to be the program's own form:
    three lines, and a fourth, "not_before", when the server asked for time."""
    text = path.read_bytes().decode("utf-8")
    assert text.endswith("\n") and "\r" not in text, repr(text)
    names = [line.split("=", 1)[0] for line in text.splitlines()]
    assert names in (["attempts", "first", "last"], ["attempts", "first", "last", "not_before"]), text
    return dict(line.split("=", 1) for line in text.splitlines())


def marker_time(text: str) -> datetime.datetime:
    return datetime.datetime.strptime(text, TIME_FORMAT).replace(tzinfo=datetime.timezone.utc)


def make_due(marker: Path, attempts: int | None = None) -> None:
    """Writes the marker's "last" back a day: past any back-off (and any
    "not_before", which is dropped)."""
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
            if entry.name.endswith(suffix) and report_name.parse(entry.name[:len(entry.name) - len(suffix)]):
                if (suffix == "") == entry.is_dir():
                    names.add(entry.name[:len(entry.name) - len(suffix)])
                    break
    return names


def entries(dumps: Path) -> list[str]:
    return sorted(p.name for p in dumps.iterdir()) if dumps.exists() else []


# --- a report endpoint ----------------------------------------------

class Endpoint(RecordingServer):
    """A report endpoint that answers every POST with `status` (after
    `delay` seconds), and with `headers` added, or, while `script` holds
    answers, with the next of them, (status, headers) each; every GET with
    200. The answer to an upload whose report name contains `hold` waits
    until `release` (`arrived` is set once such an upload came)."""

    def __init__(self, status: int = 200, delay: float = 0,
                 headers: list[tuple[str, str]] | None = None):
        self.status = status
        self.delay = delay
        self.headers = list(headers or [])
        self.script: list[tuple[int, list[tuple[str, str]]]] = []
        self.hold: str | None = None
        self.arrived = threading.Event()
        self.released = threading.Event()
        super().__init__(self._answer)

    def _answer(self, request):
        if request.method != "POST":
            return http_response()
        if self.hold and self.hold in PureWindowsPath(read_upload(request).filename).stem:
            self.arrived.set()
            self.released.wait(120)
        time.sleep(self.delay)
        status, headers = self.script.pop(0) if self.script else (self.status, self.headers)
        return http_response(status, b"answer", reason="Answer", headers=headers)

    def release(self) -> None:
        self.released.set()

    def posts(self) -> list:
        return [r for r in self.requests if r.method == "POST"]

    def sent_names(self) -> list[str]:
        """The report name of each upload, in order."""
        return [PureWindowsPath(read_upload(r).filename).stem for r in self.posts()]


# --- the user's own place -------------------------------------------------------------

USER_DUMPS_PREFIX = "user-dumps"


def user_dumps_folder(prefix: Path, user: str | None = None) -> Path:
    """Where %LOCALAPPDATA%\\ZarnBrowser\\Dumps of `user` (this process's own
    user when none) lies in the Wine prefix `prefix`."""
    user = user or pwd.getpwuid(os.getuid()).pw_name
    return prefix / "drive_c" / "users" / user / "AppData" / "Local" / "ZarnBrowser" / "Dumps"


@contextlib.contextmanager
def user_dumps_prefix():
    """A Wine prefix of its own whose user's place of "Dumps" one test at a
    time may fill: the shared prefix's must stay empty, or every test's
    delivery pass would find other tests' reports there. Yields the
    prefix's environment and that folder, empty, and empties it again."""
    env = winrun.private_prefix(USER_DUMPS_PREFIX)
    dumps = user_dumps_folder(Path(env["WINEPREFIX"]))
    with locks.prefix_settings(USER_DUMPS_PREFIX):
        shutil.rmtree(dumps.parent, ignore_errors=True)
        try:
            yield env, dumps
        finally:
            shutil.rmtree(dumps.parent, ignore_errors=True)
