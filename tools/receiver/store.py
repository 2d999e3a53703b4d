"""The store: one folder per report, holding the archive as it arrived and
its record, report.json. A record is written whole or not at all, so a
receiver stopped at any moment leaves every stored report readable. What
the pages and the start need of the records is kept in the store's index
(see `index`); the folders are its source."""
from __future__ import annotations

import datetime
import hashlib
import itertools
import json
import multiprocessing
import os
import re
import shutil
import sqlite3
import threading
import zipfile
from pathlib import Path

import minidump_summary as md

from . import report_name
from .escaping import json_line
from .index import Index, folder_mark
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
FOLDER_NAME = re.compile(r"report-[0-9]{8}-[0-9]{6}-[0-9]{4,20}")
# Records read at start are written to the index this many at a time.
LOAD_BATCH = 2000
# A start that finds this many folders or more looks at their records from
# this many processes.
STAT_APART = 20_000
STAT_PROCESSES = 4
# A start that has this many records to read says so first.
READ_TOLD = 1000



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


def record_stamp(folder: Path | str) -> int:
    """The time its record was last written, as the index keeps it: a
    start that finds another one reads the folder again. 0 when it has
    none."""
    try:
        return os.stat(os.path.join(folder, RECORD)).st_mtime_ns
    except OSError:
        return 0


def record_stamps_of(root: str, names: list[str]) -> tuple[list[int], int]:
    """The stamps of these folders' records (relative to the store's folder,
    which is then not looked up again for each), and the sum of their marks."""
    stamps = []
    marks = 0
    descriptor = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in names:
            try:
                stamp = os.stat(name + "/" + RECORD, dir_fd=descriptor).st_mtime_ns
            except OSError:
                stamp = 0
            stamps.append(stamp)
            marks += folder_mark(name, stamp)
    finally:
        os.close(descriptor)
    return stamps, marks


def record_stamps(root: Path) -> tuple[dict[str, int], int]:
    """The stamp of each report folder of the store, from a listing of the
    store and one stat of each record; and the sum of their marks. The
    stats of a large store are shared among a few processes: a stat costs
    little, but 100,000 of them in one Python thread take half a second,
    and threads would only queue for the interpreter."""
    with os.scandir(root) as entries:
        names = [e.name for e in entries if FOLDER_NAME.fullmatch(e.name) and e.is_dir(follow_symlinks=False)]
    parts = [names]
    found = None
    if len(names) >= STAT_APART:
        parts = [names[i::STAT_PROCESSES] for i in range(STAT_PROCESSES)]
        try:
            with multiprocessing.get_context("fork").Pool(STAT_PROCESSES) as pool:
                found = pool.starmap(record_stamps_of, [(str(root), part) for part in parts])
        except (OSError, multiprocessing.ProcessError):
            parts = [names]  # then here, as for a small store
    if found is None:
        found = [record_stamps_of(str(root), names)]
    stamps = dict(zip(itertools.chain(*parts), itertools.chain(*(f[0] for f in found))))
    return stamps, sum(f[1] for f in found)


def is_crash_record(record: dict) -> bool:
    entries = record.get("entries")
    return isinstance(entries, list) and any(
        isinstance(e, dict) and e.get("name") == md.ARCHIVE_DUMP_ENTRY for e in entries)


def part_of(record: dict, key: str) -> dict:
    value = record.get(key)
    return value if isinstance(value, dict) else {}


def summarize(folder_name: str, record: dict) -> dict:
    """What the index needs of one report. A record of the wrong shape (a
    hand-edited one) gives what it can: no field of it stops a start."""
    crash = part_of(record, "crash")
    parts = part_of(record, "report")
    file_name = record.get("file_name")
    file_name = file_name if isinstance(file_name, str) else ""
    return {"folder": folder_name, "time": record.get("time", ""),
            "kind": "crash" if is_crash_record(record) else "upload",
            "state": part_of(record, "processing").get("state", "pending"),
            "signature": crash.get("signature"),
            "process_type": parts.get("process_type"), "version": parts.get("version"),
            "exception": part_of(crash, "exception").get("summary"), "file_name": file_name,
            "name_key": report_name_key(file_name),
            "report_id": guid.lower() if isinstance(guid := parts.get("guid"), str) and guid else None,
            "annotations": annotations if isinstance(annotations := part_of(record, "texts").get("annotations"),
                                                     dict) else {}}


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
        self._index: Index | None = None
        # Report names being stored right now: a second upload of a name
        # waits for the first to end, then is dropped when the first was
        # stored (the index knows the names stored).
        self.names_changed = threading.Condition()
        self.names_saving: set[str] = set()

    @property
    def index(self) -> Index:
        with self.lock:
            if self._index is None:
                index = Index(self.root)
                index.open()
                self._index = index
            return self._index

    def close(self) -> None:
        with self.lock:
            if self._index is not None:
                self._index.close()
                self._index = None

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
            first = self.index.folder_of_name(key)
            if first is not None:
                return first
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
        except (OSError, sqlite3.Error) as e:
            # A report the index cannot list is not kept either: the
            # sender keeps it and sends it again.
            shutil.rmtree(folder, ignore_errors=True)
            if isinstance(e, OSError):
                raise
            raise OSError(f"the index cannot be written: {e}") from e
        return folder

    def write_record(self, folder: Path, record: dict) -> None:
        write_json_atomically(folder / RECORD, record)
        self.index.put(folder.name, record_stamp(folder), summarize(folder.name, record))

    def folder(self, name: str) -> Path | None:
        """The folder of a stored report, for a name that came from outside."""
        if not FOLDER_NAME.fullmatch(name) or not self.index.has(name):
            return None
        return self.root / name

    def read_record(self, folder: Path) -> dict:
        return json.loads((folder / RECORD).read_text(encoding="utf-8"))

    def folders(self) -> list[Path]:
        """Every stored report's folder, in order."""
        return [self.root / name for name in self.index.folders()]

    def load(self, redo_without_lldb: bool = False, reading=None) -> list[Path]:
        """Brings the index in line with the folders, reading only the
        folders it does not know or that changed since it read them (every
        one when the index is missing); returns the folders whose processing
        never finished, and with `redo_without_lldb` those processed while
        lldb was missing. A folder whose record is missing or unreadable (the
        receiver stopped between the archive and the record) gets a record
        rebuilt from its archive, and the unreadable one is kept aside.
        `reading(n)` is told first when there are READ_TOLD records or more
        to read (a missing index), which takes a while."""
        index = self.index
        found, marks = record_stamps(self.root)
        try:
            if index.marks() == (len(found), marks):
                known, found = {}, {}  # the very folders it holds: nothing to read
            else:
                known = index.stamps()
        except sqlite3.DatabaseError:
            # Damaged where opening it did not look: made anew.
            index.make_anew()
            known = {}
        changed = []
        for name, stamp in found.items():
            if known.pop(name, None) != stamp:
                changed.append((name, stamp))
        if reading is not None and len(changed) >= READ_TOLD:
            reading(len(changed))
        # What is left of `known` are the folders removed since.
        gone = list(known)
        rows = []
        for name, stamp in sorted(changed):
            folder = self.root / name
            try:
                record = self.read_record(folder)
                if not isinstance(record, dict) or not isinstance(record.get("archive"), str):
                    raise ValueError("not a report record")
            except (OSError, ValueError):
                record = self._rebuilt_record(folder)
                if record is None:
                    continue
                write_json_atomically(folder / RECORD, record)
                stamp = record_stamp(folder)
            rows.append((name, stamp, summarize(name, record)))
            if len(rows) >= LOAD_BATCH:
                index.put_many(rows, gone)
                rows, gone = [], []
        index.put_many(rows, gone)
        states = (UNFINISHED, WITHOUT_LLDB) if redo_without_lldb else (UNFINISHED,)
        return [self.root / name for name in index.folders(states)]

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
