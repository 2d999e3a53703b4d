"""The store: one folder per report, holding the archive as it arrived and
its record, report.json. A record is written whole or not at all, so a
receiver stopped at any moment leaves every stored report readable."""
from __future__ import annotations

import datetime
import hashlib
import itertools
import json
import os
import re
import shutil
import threading
import zipfile
from pathlib import Path

import minidump_summary as md

from . import report_name
from .escaping import json_line
from .upload import base_name, describe_entries, safe_file_name

RECORD = "report.json"
REQUESTS_LOG = "requests.log"
REQUESTS_LOG_BYTES = 16 << 20
REQUESTS_LOG_KEPT = 3
MAX_LOGGED_TEXT = 2000
# The state of a report processed while lldb was missing: a start that
# finds lldb takes it up again.
WITHOUT_LLDB = "done without lldb"
UNFINISHED = "pending"
# The archive is written under its name with this added until it is whole.
PARTIAL = ".part"
FOLDER_NAME = re.compile(r"report-\d{8}-\d{6}-\d{4,}")



def now_text() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def report_name_key(file_name: str) -> str | None:
    """The report name an upload's file name carries, as the receiver
    compares it; None for a name that is not a report's. Each report name
    holds a fresh GUID, so a second upload of one name is the same report
    sent again."""
    base = base_name(file_name)
    return base.lower() if report_name.parse_archive_name(base) else None


def report_name_parts(file_name: str) -> dict[str, str]:
    """Process type, version, machine identifier and shutdown flag from the
    name of a report archive; empty when the name is not a report's."""
    name = report_name.parse_archive_name(base_name(file_name))
    return name.parts() if name else {}


def write_json_atomically(path: Path, value: dict) -> None:
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(json.dumps(value, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    os.replace(temporary, path)


def is_crash_record(record: dict) -> bool:
    return any(e.get("name") == md.ARCHIVE_DUMP_ENTRY for e in record.get("entries", []))


def summarize(folder_name: str, record: dict) -> dict:
    """What the index page needs of one report."""
    crash = record.get("crash") or {}
    exception = crash.get("exception") or {}
    parts = record.get("report") or {}
    return {"folder": folder_name, "time": record.get("time", ""),
            "kind": "crash" if is_crash_record(record) else "upload",
            "state": (record.get("processing") or {}).get("state", "pending"),
            "signature": crash.get("signature"),
            "process_type": parts.get("process_type"), "version": parts.get("version"),
            "exception": exception.get("summary"), "file_name": record.get("file_name", "")}


def name_limit(folder: Path) -> int:
    """The longest file name, in bytes, that the store's file system takes."""
    try:
        return int(os.pathconf(folder, "PC_NAME_MAX"))
    except (OSError, ValueError):
        return 255


def stored_archive_name(sent: str, limit: int) -> str:
    """The name an archive is stored under: the sent name made safe, and
    when it would not fit the file system with its temporary ending, its
    start with a digest of the whole, so that two long names stay apart."""
    name = safe_file_name(sent)
    room = limit - len(PARTIAL)
    if len(name.encode("utf-8")) <= room:
        return name
    digest = hashlib.sha256(base_name(sent).encode("utf-8", "surrogatepass")).hexdigest()[:16]
    tail = f"-{digest}.zip"
    return name[:room - len(tail)] + tail


def bounded_log_value(value):
    if isinstance(value, str) and len(value) > MAX_LOGGED_TEXT:
        return value[:MAX_LOGGED_TEXT] + "..."
    return value


class Store:
    def __init__(self, root: Path, log_bytes: int = REQUESTS_LOG_BYTES):
        self.root = root
        self.log_bytes = log_bytes
        self.log_size: int | None = None
        self.lock = threading.Lock()
        self.counter = itertools.count(1)
        self.summaries: dict[str, dict] = {}
        # Report names already stored, and those being stored right now: a
        # second upload of a name waits for the first to end, then is
        # dropped when the first was stored.
        self.names: dict[str, str] = {}
        self.names_changed = threading.Condition()
        self.names_saving: set[str] = set()

    def new_folder(self) -> Path:
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
        with self.lock:
            while True:
                folder = self.root / f"report-{stamp}-{next(self.counter):04d}"
                try:
                    folder.mkdir(parents=True)
                    return folder
                except FileExistsError:
                    continue

    def stored_copy(self, file_name: str) -> str | None:
        """The folder that already holds the report of this file name, or
        None; then the name is the caller's to store until it calls
        name_stored."""
        key = report_name_key(file_name)
        if key is None:
            return None
        with self.names_changed:
            while key in self.names_saving:
                self.names_changed.wait()
            if key in self.names:
                return self.names[key]
            self.names_saving.add(key)
            return None

    def name_stored(self, file_name: str, folder: Path | None) -> None:
        """Ends what stored_copy began: `folder` holds the report now, or
        None when it could not be stored."""
        key = report_name_key(file_name)
        if key is None:
            return
        with self.names_changed:
            self.names_saving.discard(key)
            if folder is not None:
                self.names[key] = folder.name
            self.names_changed.notify_all()

    def save_upload(self, *, data: bytes, file_name: str, content_type: str, fields: dict,
                    entries: list[dict], client: str, user_agent: str) -> Path:
        """Stores the archive and its first record, before anything is worked
        out from it. Raises OSError, leaving nothing behind, when either
        cannot be written; the sender then keeps its report."""
        folder = self.new_folder()
        try:
            stored = folder / stored_archive_name(file_name, name_limit(folder))
            # Under its name only whole: a receiver stopped while writing must
            # not leave half an archive that a restart takes for the report.
            partial = stored.with_name(stored.name + PARTIAL)
            partial.write_bytes(data)
            os.replace(partial, stored)
            record = {
                "time": now_text(), "client": client, "user_agent": user_agent,
                "fields": fields, "file_name": file_name, "content_type": content_type,
                "archive": stored.name, "size": len(data), "entries": entries,
                "report": report_name_parts(file_name), "processing": {"state": "pending"}}
            self.write_record(folder, record)
        except OSError:
            shutil.rmtree(folder, ignore_errors=True)
            raise
        return folder

    def write_record(self, folder: Path, record: dict) -> None:
        write_json_atomically(folder / RECORD, record)
        self._known(folder, record)

    def _known(self, folder: Path, record: dict) -> None:
        with self.lock:
            self.summaries[folder.name] = summarize(folder.name, record)
        key = report_name_key(str(record.get("file_name", "")))
        if key is not None:
            with self.names_changed:
                self.names.setdefault(key, folder.name)

    def folder(self, name: str) -> Path | None:
        """The folder of a stored report, for a name that came from outside."""
        if not FOLDER_NAME.fullmatch(name):
            return None
        with self.lock:
            known = name in self.summaries
        return self.root / name if known else None

    def read_record(self, folder: Path) -> dict:
        return json.loads((folder / RECORD).read_text(encoding="utf-8"))

    def snapshot(self) -> list[dict]:
        with self.lock:
            return list(self.summaries.values())

    def load(self, redo_without_lldb: bool = False) -> list[Path]:
        """Reads every stored report; returns the folders whose processing
        never finished, and with `redo_without_lldb` those processed while
        lldb was missing. A folder whose record is missing or unreadable (the
        receiver stopped between the archive and the record) gets a record
        rebuilt from its archive, and the unreadable one is kept aside."""
        unfinished = []
        for folder in sorted(p for p in self.root.iterdir() if p.is_dir() and FOLDER_NAME.fullmatch(p.name)):
            try:
                record = self.read_record(folder)
                if not isinstance(record, dict) or not isinstance(record.get("archive"), str):
                    raise ValueError("not a report record")
            except (OSError, ValueError):
                record = self._rebuilt_record(folder)
                if record is None:
                    continue
                self.write_record(folder, record)
            else:
                self._known(folder, record)
            state = (record.get("processing") or {}).get("state", UNFINISHED)
            if state == UNFINISHED or (redo_without_lldb and state == WITHOUT_LLDB):
                unfinished.append(folder)
        return unfinished

    def _rebuilt_record(self, folder: Path) -> dict | None:
        archives = sorted(p for p in folder.iterdir() if p.suffix.lower() == ".zip")
        if not archives:
            return None
        old = folder / RECORD
        if old.exists():
            os.replace(old, folder / (RECORD + ".unreadable"))
        try:
            with zipfile.ZipFile(archives[0]) as archive:
                entries = describe_entries(archive)
        except Exception:  # a damaged archive is still listed, with no entries
            entries = []
        stamp = datetime.datetime.fromtimestamp(archives[0].stat().st_mtime, datetime.timezone.utc)
        return {"time": stamp.isoformat(), "file_name": archives[0].name, "archive": archives[0].name,
                "size": archives[0].stat().st_size, "entries": entries,
                "report": report_name_parts(archives[0].name), "rebuilt": True,
                "processing": {"state": "pending"}}

    def log_request_line(self, record: dict) -> None:
        """Adds a line to requests.log; at its size limit the log is rotated
        (requests.log.1 the newest of REQUESTS_LOG_KEPT older ones), so that
        requests without credentials can never fill the disk."""
        data = json_line({k: bounded_log_value(v) for k, v in record.items()}).encode("utf-8")
        log = self.root / REQUESTS_LOG
        with self.lock:
            if self.log_size is None:
                try:
                    self.log_size = log.stat().st_size
                except OSError:
                    self.log_size = 0
            if self.log_size and self.log_size + len(data) > self.log_bytes:
                self._rotate_log(log)
            with open(log, "ab") as out:
                out.write(data)
            self.log_size += len(data)

    def _rotate_log(self, log: Path) -> None:
        for n in range(REQUESTS_LOG_KEPT - 1, 0, -1):
            older = log.with_name(f"{REQUESTS_LOG}.{n}")
            if older.exists():
                os.replace(older, log.with_name(f"{REQUESTS_LOG}.{n + 1}"))
        os.replace(log, log.with_name(f"{REQUESTS_LOG}.1"))
        self.log_size = 0
