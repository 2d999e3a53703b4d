"""The store's index: one SQLite file (index.sqlite) that holds what the
pages and the start need of every report, so that neither reads a report's
folder. The folders stay the truth: the index is kept up to date as each
record is written, and brought back in line with the folders at start (a
folder it does not know, or one whose record was written since it was
read, is read again; one gone is dropped), so deleting it loses nothing but the time to rebuild
it.

The per-signature counts (in all, per day, per version, per process type)
are kept by triggers on the reports table, so that a page reads a few rows
per signature however many reports the store holds."""
from __future__ import annotations

import contextlib
import datetime
import hashlib
import os
import queue
import re
import sqlite3
import threading
import zlib
from dataclasses import dataclass
from pathlib import Path

from .charts import version_key

FILE = "index.sqlite"
SCHEMA_VERSION = 5
NOT_WORKED_OUT = "(stack not yet worked out)"
UNKNOWN = "unknown"
# The periods whose counts the index keeps up to date, as it does those of
# all time: a page of one of them reads its rows alone. Another period is
# summed from the days when it is asked for.
COUNTED_PERIODS = (1, 7, 30, 90)
# Connections for readers: a page waits for one when all are in use, so
# that many readers at once cost no more memory than these (each holds a
# page cache of its own, of READER_CACHE_KIB at most).
READERS = 4
READER_CACHE_KIB = 2048

SCHEMA = """
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE reports (
    folder TEXT PRIMARY KEY,
    stamp INTEGER NOT NULL,          -- its record's change time when it was read
    mark INTEGER NOT NULL,           -- folder_mark of the folder and stamp
    time TEXT NOT NULL,
    day TEXT NOT NULL,               -- YYYY-MM-DD of the time, '' when it has none
    kind TEXT NOT NULL,              -- 'crash' or 'upload'
    state TEXT NOT NULL,
    signature TEXT,                  -- crash reports only
    sig TEXT,                        -- the signature's id
    process_type TEXT NOT NULL,
    version TEXT NOT NULL,
    version_order TEXT NOT NULL,     -- version_order of the version
    exception TEXT,
    file_name TEXT NOT NULL,
    name_key TEXT,                   -- the report name it was sent under, when it has one
    report_id TEXT                   -- the GUID of that name, lower case
);
CREATE INDEX reports_by_id ON reports (report_id) WHERE report_id IS NOT NULL;
CREATE INDEX reports_of_signature ON reports (sig, time DESC, folder DESC) WHERE sig IS NOT NULL;
CREATE INDEX uploads_by_time ON reports (time DESC, folder DESC) WHERE kind = 'upload';
CREATE INDEX reports_by_name ON reports (name_key) WHERE name_key IS NOT NULL;
CREATE INDEX reports_by_state ON reports (state);

CREATE TABLE signatures (
    sig TEXT PRIMARY KEY, signature TEXT NOT NULL, reports INTEGER NOT NULL,
    first_seen TEXT NOT NULL, last_seen TEXT NOT NULL);
CREATE INDEX signatures_top ON signatures (reports DESC, last_seen DESC, sig);
CREATE TABLE signature_days (sig TEXT, day TEXT, reports INTEGER NOT NULL, PRIMARY KEY (sig, day))
    WITHOUT ROWID;
CREATE INDEX signature_days_by_day ON signature_days (day, sig, reports);
CREATE TABLE signature_versions (sig TEXT, version TEXT, version_order TEXT NOT NULL, reports INTEGER NOT NULL,
    PRIMARY KEY (sig, version)) WITHOUT ROWID;
CREATE INDEX signature_versions_in_order ON signature_versions (sig, version_order DESC, version DESC);
CREATE TABLE signature_types (sig TEXT, process_type TEXT, reports INTEGER NOT NULL,
    PRIMARY KEY (sig, process_type)) WITHOUT ROWID;

-- The counted periods, each from the day it was last brought to, and
-- their counts: made from the days when a period's first day moves on,
-- kept by the triggers in between.
CREATE TABLE periods (days INTEGER PRIMARY KEY, since TEXT NOT NULL);
CREATE TABLE period_signatures (days INTEGER, sig TEXT, reports INTEGER NOT NULL, last_day TEXT NOT NULL,
    PRIMARY KEY (days, sig)) WITHOUT ROWID;
CREATE INDEX period_top ON period_signatures (days, reports DESC, last_day DESC, sig);
CREATE TABLE period_uploads (days INTEGER PRIMARY KEY, uploads INTEGER NOT NULL);

CREATE TRIGGER period_upload_added AFTER INSERT ON reports WHEN NEW.kind = 'upload' BEGIN
    UPDATE period_uploads SET uploads = uploads + 1 WHERE days IN (SELECT days FROM periods WHERE NEW.day >= since);
END;
CREATE TRIGGER period_upload_removed AFTER DELETE ON reports WHEN OLD.kind = 'upload' BEGIN
    UPDATE period_uploads SET uploads = uploads - 1 WHERE days IN (SELECT days FROM periods WHERE OLD.day >= since);
END;

-- The browser's annotations of each report, and per signature the reports
-- with each value of each key.
CREATE TABLE report_annotations (folder TEXT, key TEXT, value TEXT NOT NULL, sig TEXT,
    PRIMARY KEY (folder, key)) WITHOUT ROWID;
CREATE TABLE signature_annotations (sig TEXT, key TEXT, value TEXT, reports INTEGER NOT NULL,
    PRIMARY KEY (sig, key, value)) WITHOUT ROWID;
CREATE TRIGGER annotation_added AFTER INSERT ON report_annotations WHEN NEW.sig IS NOT NULL BEGIN
    INSERT INTO signature_annotations VALUES (NEW.sig, NEW.key, NEW.value, 1)
        ON CONFLICT DO UPDATE SET reports = reports + 1;
END;
CREATE TRIGGER annotation_removed AFTER DELETE ON report_annotations WHEN OLD.sig IS NOT NULL BEGIN
    UPDATE signature_annotations SET reports = reports - 1
        WHERE sig = OLD.sig AND key = OLD.key AND value = OLD.value;
    DELETE FROM signature_annotations WHERE sig = OLD.sig AND key = OLD.key AND value = OLD.value
        AND reports <= 0;
END;

CREATE TRIGGER report_added AFTER INSERT ON reports WHEN NEW.sig IS NOT NULL BEGIN
    INSERT INTO signatures VALUES (NEW.sig, NEW.signature, 1, NEW.time, NEW.time)
        ON CONFLICT (sig) DO UPDATE SET reports = reports + 1,
            first_seen = min(first_seen, excluded.first_seen), last_seen = max(last_seen, excluded.last_seen);
    INSERT INTO signature_days VALUES (NEW.sig, NEW.day, 1)
        ON CONFLICT DO UPDATE SET reports = reports + 1;
    INSERT INTO signature_versions VALUES (NEW.sig, NEW.version, NEW.version_order, 1)
        ON CONFLICT DO UPDATE SET reports = reports + 1;
    INSERT INTO signature_types VALUES (NEW.sig, NEW.process_type, 1)
        ON CONFLICT DO UPDATE SET reports = reports + 1;
    INSERT INTO period_signatures SELECT days, NEW.sig, 1, NEW.day FROM periods WHERE NEW.day >= since
        ON CONFLICT (days, sig) DO UPDATE SET reports = reports + 1, last_day = max(last_day, excluded.last_day);
END;

CREATE TRIGGER report_removed AFTER DELETE ON reports WHEN OLD.sig IS NOT NULL BEGIN
    UPDATE signatures SET reports = reports - 1,
        first_seen = coalesce((SELECT min(time) FROM reports WHERE sig = OLD.sig), first_seen),
        last_seen = coalesce((SELECT max(time) FROM reports WHERE sig = OLD.sig), last_seen)
        WHERE sig = OLD.sig;
    DELETE FROM signatures WHERE sig = OLD.sig AND reports <= 0;
    UPDATE signature_days SET reports = reports - 1 WHERE sig = OLD.sig AND day = OLD.day;
    DELETE FROM signature_days WHERE sig = OLD.sig AND day = OLD.day AND reports <= 0;
    UPDATE signature_versions SET reports = reports - 1 WHERE sig = OLD.sig AND version = OLD.version;
    DELETE FROM signature_versions WHERE sig = OLD.sig AND version = OLD.version AND reports <= 0;
    UPDATE signature_types SET reports = reports - 1 WHERE sig = OLD.sig AND process_type = OLD.process_type;
    DELETE FROM signature_types WHERE sig = OLD.sig AND process_type = OLD.process_type AND reports <= 0;
    -- After signature_days, which no longer counts the report.
    UPDATE period_signatures SET reports = reports - 1,
        last_day = coalesce((SELECT max(d.day) FROM signature_days d WHERE d.sig = OLD.sig
                             AND d.day >= (SELECT since FROM periods p WHERE p.days = period_signatures.days)), '')
        WHERE sig = OLD.sig AND days IN (SELECT days FROM periods WHERE OLD.day >= since);
    DELETE FROM period_signatures WHERE sig = OLD.sig AND reports <= 0;
END;
"""

# The tables that the folders alone decide; the counted periods' depend on
# the days pages were asked for as well.
TABLES = ("reports", "signatures", "signature_days", "signature_versions", "signature_types", "report_annotations",
          "signature_annotations")
COLUMNS = ("folder", "stamp", "mark", "time", "day", "kind", "state", "signature", "sig", "process_type", "version",
           "version_order", "exception", "file_name", "name_key", "report_id")
SIGNATURE_COLUMNS = "s.sig, s.signature, s.reports, s.first_seen, s.last_seen"


def signature_id(signature: str) -> str:
    """The name of a signature in a URL: a digest, so that any text fits."""
    return hashlib.sha256(signature.encode("utf-8", "surrogatepass")).hexdigest()[:16]


def folder_mark(folder: str, stamp: int) -> int:
    """A number of a folder's name and stamp. The sum of every folder's
    mark and their count tell, with no row read into Python, whether the
    index holds the very folders and stamps that a start found."""
    return zlib.crc32(folder.encode("utf-8", "surrogatepass")) + (stamp & 0xFFFFFFFF)


def version_order(version: str) -> str:
    """A text that sorts as the version sorts in release order (its
    version_key), so that the index can give a signature's newest
    versions without reading them all."""
    def part(key: tuple) -> str:
        kind, length, digits, text = key
        return f"0{length:03d}{digits}" if kind == 0 else "1" + text
    return "\x00".join(part(key) for key in version_key(version))


def report_day(iso: str) -> str:
    match = re.match(r"(\d{4})-(\d\d)-(\d\d)", iso or "")
    if not match:
        return ""
    try:
        return datetime.date(*map(int, match.groups())).isoformat()
    except ValueError:
        return ""


def text_or(value, default: str) -> str:
    return value if isinstance(value, str) and value else default


def row_of(folder: str, stamp: int, summary: dict) -> tuple:
    """The reports row of a folder, from the summary store.summarize made."""
    crash = summary["kind"] == "crash"
    signature = text_or(summary.get("signature"), NOT_WORKED_OUT) if crash else None
    exception = summary.get("exception")
    time = text_or(summary.get("time"), "")
    version = text_or(summary.get("version"), UNKNOWN)
    return (folder, stamp, folder_mark(folder, stamp), time, report_day(time), summary["kind"],
            text_or(summary.get("state"), "pending"), signature, signature_id(signature) if crash else None,
            text_or(summary.get("process_type"), UNKNOWN), version, version_order(version),
            exception if isinstance(exception, str) else None, text_or(summary.get("file_name"), ""),
            summary.get("name_key"), summary.get("report_id"))


def annotation_rows(folder: str, summary: dict) -> list[tuple]:
    """The report_annotations rows of a folder: its annotations as strings,
    counted under its signature when it is a crash report."""
    annotations = summary.get("annotations")
    if not isinstance(annotations, dict):
        return []
    sig = signature_id(text_or(summary.get("signature"), NOT_WORKED_OUT)) if summary["kind"] == "crash" else None
    return [(folder, key, value, sig) for key, value in annotations.items()
            if isinstance(key, str) and isinstance(value, str)]


@dataclass
class Signature:
    sig: str
    signature: str
    reports: int          # in all, or in the period asked for
    total: int            # in all
    first_seen: str
    last_seen: str


@dataclass
class Top:
    signatures: list[Signature]
    signature_count: int   # signatures of the period
    reports: int           # their crash reports in the period
    rest: int              # the reports of the signatures after these
    uploads: int           # other uploads of the period


@dataclass
class Report:
    folder: str
    time: str
    state: str
    process_type: str
    version: str
    exception: str | None
    file_name: str
    report_id: str | None = None


REPORT_COLUMNS = "folder, time, state, process_type, version, exception, file_name, report_id"


class Index:
    """The index of one store. Every method may be called from any thread."""

    def __init__(self, root: Path):
        self.path = root / FILE
        self.write_lock = threading.Lock()
        self.writer: sqlite3.Connection | None = None
        self.readers: queue.LifoQueue[sqlite3.Connection] = queue.LifoQueue()
        self.reader_slots = threading.BoundedSemaphore(READERS)

    # Opening

    def _connect(self) -> sqlite3.Connection:
        connection = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False, timeout=30)
        connection.execute("PRAGMA busy_timeout = 30000")
        return connection

    def open(self) -> bool:
        """Opens the index, made anew when it is missing, unreadable or of
        another layout; true when it was made anew (every folder must then
        be read)."""
        connection = None
        try:
            connection = self._connect()
            version = connection.execute("SELECT value FROM meta WHERE key = 'schema'").fetchone()
            if version and version[0] == str(SCHEMA_VERSION) and self._whole(connection):
                self._ready(connection)
                return False
        except sqlite3.DatabaseError:
            pass
        if connection is not None:
            connection.close()
        self.make_anew()
        return True

    def _whole(self, connection: sqlite3.Connection) -> bool:
        """False for a file shorter than its pages: cut short. (Reading
        every page to check it would cost the start as much as reading a
        tenth of the store. A fault in the reports' rows is found by the
        start's sum over them; one elsewhere fails the pages that meet it,
        each with a 500, until the index is deleted.)"""
        if os.path.exists(str(self.path) + "-wal"):
            return True  # its last pages may be there
        pages = connection.execute("PRAGMA page_count").fetchone()[0]
        size = connection.execute("PRAGMA page_size").fetchone()[0]
        return os.path.getsize(self.path) >= pages * size

    def make_anew(self) -> None:
        """An empty index in place of whatever was there. Called before the
        receiver serves: no reader holds a connection then."""
        with self.write_lock:
            if self.writer is not None:
                self.writer.close()
                self.writer = None
            self._close_readers()
            self._remove_files()
            connection = self._connect()
            connection.execute("PRAGMA journal_mode = WAL")
            connection.executescript("BEGIN;" + SCHEMA +
                                     f"INSERT INTO meta VALUES ('schema', '{SCHEMA_VERSION}'); COMMIT;")
            self._ready(connection)

    def _ready(self, connection: sqlite3.Connection) -> None:
        connection.execute("PRAGMA journal_mode = WAL")
        # A lost last transaction is found again at start: its folder's
        # change time no longer matches.
        connection.execute("PRAGMA synchronous = NORMAL")
        self.writer = connection

    def _remove_files(self) -> None:
        for suffix in ("", "-wal", "-shm", "-journal"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(str(self.path) + suffix)

    def close(self) -> None:
        with self.write_lock:
            if self.writer is not None:
                self.writer.close()
                self.writer = None
        self._close_readers()

    def _close_readers(self) -> None:
        """Closes the readers' connections not in use: a file made anew is
        not the one they read."""
        while True:
            try:
                self.readers.get_nowait().close()
            except queue.Empty:
                break

    @contextlib.contextmanager
    def reading(self):
        """A connection for reading, one of READERS; readers never wait for
        the writer (the index is in WAL mode)."""
        with self.reader_slots:
            try:
                connection = self.readers.get_nowait()
            except queue.Empty:
                connection = self._connect()
                connection.execute("PRAGMA query_only = 1")
                connection.execute(f"PRAGMA cache_size = -{READER_CACHE_KIB}")
            try:
                yield connection
            finally:
                self.readers.put(connection)

    # Writing

    @contextlib.contextmanager
    def _transaction(self):
        with self.write_lock:
            self.writer.execute("BEGIN IMMEDIATE")
            try:
                yield self.writer
            except BaseException:
                self.writer.execute("ROLLBACK")
                raise
            self.writer.execute("COMMIT")

    def put(self, folder: str, stamp: int, summary: dict) -> None:
        self.put_many([(folder, stamp, summary)], [])

    def put_many(self, changed: list[tuple[str, int, dict]], gone: list[str]) -> None:
        """Replaces the rows of the changed folders and drops those of the
        folders gone, in one transaction."""
        with self._transaction() as db:
            # A delete then an insert, so that the triggers move every count.
            for table in ("reports", "report_annotations"):
                db.executemany(f"DELETE FROM {table} WHERE folder = ?", [(f,) for f in gone])
                db.executemany(f"DELETE FROM {table} WHERE folder = ?", [(f,) for f, _, _ in changed])
            db.executemany(f"INSERT INTO reports ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * len(COLUMNS))})",
                           [row_of(f, stamp, summary) for f, stamp, summary in changed])
            db.executemany("INSERT INTO report_annotations VALUES (?, ?, ?, ?)",
                           [row for f, _, summary in changed for row in annotation_rows(f, summary)])

    def marks(self) -> tuple[int, int]:
        """The number of folders and the sum of their marks."""
        with self.reading() as db:
            return db.execute("SELECT count(*), coalesce(sum(mark), 0) FROM reports").fetchone()

    def stamps(self) -> dict[str, int]:
        with self.reading() as db:
            return dict(db.execute("SELECT folder, stamp FROM reports"))

    # Reading

    def has(self, folder: str) -> bool:
        with self.reading() as db:
            return db.execute("SELECT 1 FROM reports WHERE folder = ?", (folder,)).fetchone() is not None

    def folder_of_name(self, name_key: str) -> str | None:
        with self.reading() as db:
            row = db.execute("SELECT folder FROM reports WHERE name_key = ? ORDER BY folder LIMIT 1",
                             (name_key,)).fetchone()
        return row[0] if row else None

    def folder_of_id(self, report_id: str) -> str | None:
        """The report whose name carries this GUID (any case)."""
        with self.reading() as db:
            row = db.execute("SELECT folder FROM reports WHERE report_id = ? ORDER BY folder LIMIT 1",
                             (report_id.lower(),)).fetchone()
        return row[0] if row else None

    def annotation_keys(self, sig: str) -> list[str]:
        """The annotation keys a signature's reports carry."""
        with self.reading() as db:
            return [r[0] for r in db.execute("SELECT DISTINCT key FROM signature_annotations WHERE sig = ? "
                                             "ORDER BY key", (sig,))]

    def annotation_counts(self, sig: str, key: str, limit: int) -> list[tuple[str, int]]:
        """A signature's reports per value of an annotation key, the most
        first, at most `limit` values."""
        with self.reading() as db:
            return db.execute("SELECT value, reports FROM signature_annotations WHERE sig = ? AND key = ? "
                              "ORDER BY reports DESC, value LIMIT ?", (sig, key, limit)).fetchall()

    def folders(self, states: tuple[str, ...] | None = None) -> list[str]:
        """Every folder, or those whose processing is in one of `states`, in order."""
        with self.reading() as db:
            if states is None:
                rows = db.execute("SELECT folder FROM reports ORDER BY folder")
            else:
                rows = db.execute(f"SELECT folder FROM reports WHERE state IN ({', '.join('?' * len(states))}) "
                                  "ORDER BY folder", states)
            return [r[0] for r in rows]

    def _counted(self, days: int, since: str) -> None:
        """Brings the counts of a counted period to the days from `since` on."""
        with self.reading() as db:
            row = db.execute("SELECT since FROM periods WHERE days = ?", (days,)).fetchone()
        if row and row[0] == since:
            return
        with self._transaction() as db:
            row = db.execute("SELECT since FROM periods WHERE days = ?", (days,)).fetchone()
            if row and row[0] == since:
                return  # brought there meanwhile
            db.execute("DELETE FROM period_signatures WHERE days = ?", (days,))
            db.execute("INSERT OR REPLACE INTO periods VALUES (?, ?)", (days, since))
            db.execute("INSERT INTO period_signatures SELECT ?, sig, sum(reports), max(day) FROM signature_days "
                       "WHERE day >= ? GROUP BY sig", (days, since))
            db.execute("INSERT OR REPLACE INTO period_uploads VALUES "
                       "(?, (SELECT count(*) FROM reports WHERE kind = 'upload' AND day >= ?))", (days, since))

    def top(self, since: str | None, offset: int, limit: int, days: int | None = None) -> Top:
        """The signatures with the most reports received on `since` (a
        YYYY-MM-DD day, the first of the last `days`) or later, in all when
        None, then the one seen last first: those from `offset` on, at most
        `limit`, and the counts around them. In all and in a counted period
        it reads the rows it shows (and sums a row per signature); for
        another period, a row per signature and day of the period."""
        if since is not None and days in COUNTED_PERIODS:
            self._counted(days, since)
        with self.reading() as db:
            if since is None:
                count, crashes = db.execute("SELECT count(*), coalesce(sum(reports), 0) FROM signatures").fetchone()
                uploads = db.execute("SELECT count(*) FROM reports WHERE kind = 'upload'").fetchone()[0]
                rows = db.execute(f"SELECT {SIGNATURE_COLUMNS}, s.reports FROM signatures s "
                                  "ORDER BY s.reports DESC, s.last_seen DESC, s.sig LIMIT ? OFFSET ?",
                                  (limit, offset)).fetchall()
                before = db.execute("SELECT coalesce(sum(reports), 0) FROM (SELECT reports FROM signatures "
                                    "ORDER BY reports DESC, last_seen DESC, sig LIMIT ?)",
                                    (offset + len(rows),)).fetchone()[0]
            elif days in COUNTED_PERIODS:
                count, crashes = db.execute("SELECT count(*), coalesce(sum(reports), 0) FROM period_signatures "
                                            "WHERE days = ?", (days,)).fetchone()
                uploads = db.execute("SELECT uploads FROM period_uploads WHERE days = ?", (days,)).fetchone()[0]
                rows = db.execute(f"SELECT {SIGNATURE_COLUMNS}, p.reports FROM period_signatures p "
                                  "JOIN signatures s ON s.sig = p.sig WHERE p.days = ? "
                                  "ORDER BY p.reports DESC, p.last_day DESC, p.sig LIMIT ? OFFSET ?",
                                  (days, limit, offset)).fetchall()
                before = db.execute("SELECT coalesce(sum(reports), 0) FROM (SELECT reports FROM period_signatures "
                                    "WHERE days = ? ORDER BY reports DESC, last_day DESC, sig LIMIT ?)",
                                    (days, offset + len(rows))).fetchone()[0]
            else:
                # One pass over the period's days: a row per signature and
                # day, however many reports they hold. Of two signatures with
                # as many reports, the one seen on a later day comes first.
                ranked = db.execute(
                    "SELECT sig, sum(reports) AS n FROM signature_days WHERE day >= ? GROUP BY sig "
                    "ORDER BY n DESC, max(day) DESC, sig", (since,)).fetchall()
                uploads = db.execute("SELECT count(*) FROM reports WHERE kind = 'upload' AND day >= ?",
                                     (since,)).fetchone()[0]
                count, crashes = len(ranked), sum(n for _, n in ranked)
                shown = ranked[offset:offset + limit]
                before = sum(n for _, n in ranked[:offset + len(shown)])
                found = {row[0]: row for row in db.execute(
                    f"SELECT {SIGNATURE_COLUMNS} FROM signatures s WHERE s.sig IN ({', '.join('?' * len(shown))})",
                    [sig for sig, _ in shown])} if shown else {}
                rows = [found[sig] + (n,) for sig, n in shown]
        return Top([Signature(sig, signature, n, total, first, last) for sig, signature, total, first, last, n in rows],
                   count, crashes, crashes - before, uploads)

    def signature(self, sig: str) -> Signature | None:
        with self.reading() as db:
            row = db.execute(f"SELECT {SIGNATURE_COLUMNS} FROM signatures s WHERE s.sig = ?", (sig,)).fetchone()
        if row is None:
            return None
        sig, signature, total, first, last = row
        return Signature(sig, signature, total, total, first, last)

    def _per_signature(self, sql: str, sigs: list[str], *args) -> dict[str, list[tuple]]:
        out: dict[str, list[tuple]] = {s: [] for s in sigs}
        if not sigs:
            return out
        with self.reading() as db:
            for row in db.execute(sql.format(sigs=", ".join("?" * len(sigs))), (*sigs, *args)):
                out[row[0]].append(row[1:])
        return out

    def days(self, sigs: list[str], since: str) -> dict[str, dict[str, int]]:
        """Each signature's reports per day, from `since` on."""
        rows = self._per_signature("SELECT sig, day, reports FROM signature_days WHERE sig IN ({sigs}) "
                                   "AND day >= ?", sigs, since)
        return {s: dict(r) for s, r in rows.items()}

    def versions(self, sigs: list[str], newest: int) -> dict[str, tuple[list[tuple[str, int]], int]]:
        """Each signature's `newest` versions in release order with their
        reports, and how many versions it has."""
        out = {}
        with self.reading() as db:
            for sig in sigs:
                rows = db.execute("SELECT version, reports FROM signature_versions WHERE sig = ? "
                                  "ORDER BY version_order DESC, version DESC LIMIT ?", (sig, newest)).fetchall()
                count = db.execute("SELECT count(*) FROM signature_versions WHERE sig = ?", (sig,)).fetchone()[0]
                out[sig] = (rows[::-1], count)
        return out

    def process_types(self, sigs: list[str], listed: int) -> dict[str, str]:
        """Each signature's process types in order, the first `listed` by
        name and how many more."""
        out = {}
        with self.reading() as db:
            for sig in sigs:
                names = [r[0] for r in db.execute("SELECT process_type FROM signature_types WHERE sig = ? "
                                                  "ORDER BY process_type LIMIT ?", (sig, listed + 1))]
                text = ", ".join(names[:listed])
                if len(names) > listed:
                    more = db.execute("SELECT count(*) FROM signature_types WHERE sig = ?", (sig,)).fetchone()[0]
                    text += f" and {more - listed} more"
                out[sig] = text
        return out

    def reports_of(self, sig: str, offset: int, limit: int) -> list[Report]:
        """A signature's reports, newest first."""
        with self.reading() as db:
            rows = db.execute(f"SELECT {REPORT_COLUMNS} FROM reports WHERE sig = ? "
                              "ORDER BY time DESC, folder DESC LIMIT ? OFFSET ?", (sig, limit, offset))
            return [Report(*r) for r in rows]

    def uploads(self, since: str | None, offset: int, limit: int) -> list[Report]:
        """The uploads that hold no minidump, newest first."""
        with self.reading() as db:
            rows = db.execute(f"SELECT {REPORT_COLUMNS} FROM reports WHERE kind = 'upload' AND day >= ? "
                              "ORDER BY time DESC, folder DESC LIMIT ? OFFSET ?", (since or "", limit, offset))
            return [Report(*r) for r in rows]

    def dump(self) -> dict[str, list[tuple]]:
        """Every row of every table, in order: two indexes of the same
        folders compare equal."""
        with self.reading() as db:
            return {t: db.execute(f"SELECT * FROM {t} ORDER BY 1, 2").fetchall() for t in TABLES}
