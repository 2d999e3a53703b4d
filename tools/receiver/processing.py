"""What is done to a report after it was stored, one report after another:
the texts its page shows, then the crashing thread's stack. A step that
fails leaves a note in the record; the archive and the record stay whatever
happens, and a report whose processing never finished is taken up again when
the receiver starts."""
from __future__ import annotations

import collections
import queue
import shutil
import tempfile
import threading
import time
import traceback
import zipfile
from dataclasses import dataclass
from pathlib import Path

import minidump_summary as md

from .stack import Lldb, crash_stack, no_stack
from .store import Store, is_crash_record, now_text
from .symbols import SymbolFolder

DUMP_ENTRY = md.ARCHIVE_DUMP_ENTRY
INFO_ENTRY = "browser_info.log"
LOG_ENTRY = "debug.log"
LOG_TAIL_LINES = 200
MAX_LINE_CHARS = 2000
MAX_INFO_BYTES = 64 * 1024


@dataclass
class Settings:
    symbols: SymbolFolder | None
    lldb: Lldb | None


def log_tail(stream, lines: int = LOG_TAIL_LINES) -> tuple[list[str], int]:
    """The last `lines` lines of a log and how many it has, reading it once
    in pieces; each kept line is cut at MAX_LINE_CHARS."""
    tail: collections.deque[bytes] = collections.deque(maxlen=lines)
    count = 0
    pending = b""
    while True:
        chunk = stream.read(1 << 20)
        if not chunk:
            break
        pending += chunk
        *complete, pending = pending.split(b"\n")
        for line in complete:
            tail.append(line[:MAX_LINE_CHARS * 4])
            count += 1
        # A line without an end keeps only what can be shown of it.
        pending = pending[:MAX_LINE_CHARS * 4]
    if pending:
        tail.append(pending)
        count += 1
    text = [line.rstrip(b"\r").decode("utf-8", "replace")[:MAX_LINE_CHARS] for line in tail]
    return text, count


def read_texts(archive: zipfile.ZipFile) -> tuple[dict, list[str]]:
    texts: dict = {}
    notes: list[str] = []
    names = set(archive.namelist())
    if INFO_ENTRY in names:
        try:
            with archive.open(INFO_ENTRY) as f:
                data = f.read(MAX_INFO_BYTES + 1)
            texts["browser_info"] = data[:MAX_INFO_BYTES].decode("utf-8", "replace")
            texts["browser_info_cut"] = len(data) > MAX_INFO_BYTES
        except Exception as e:  # a damaged entry leaves the others readable
            notes.append(f"{INFO_ENTRY} could not be read: {e}")
    if LOG_ENTRY in names:
        try:
            with archive.open(LOG_ENTRY) as f:
                texts["log_tail"], texts["log_lines"] = log_tail(f)
        except Exception as e:
            notes.append(f"{LOG_ENTRY} could not be read: {e}")
    return texts, notes


def extract_dump(archive: zipfile.ZipFile, target: Path) -> str | None:
    """Copies Process.dmp out of the archive; returns why it could not."""
    try:
        info = md.archived_dump(archive)
    except md.NotAMinidump as e:
        return f"{e}; it was not read"
    with archive.open(info) as source, open(target, "wb") as out:
        shutil.copyfileobj(source, out, 1 << 20)
    return None


def dump_stack(archive: zipfile.ZipFile, settings: Settings) -> dict:
    with tempfile.TemporaryDirectory(prefix="report-receiver-") as work_name:
        work = Path(work_name)
        dump = work / DUMP_ENTRY
        refused = extract_dump(archive, dump)
        if refused:
            return no_stack("dump too large", [refused])
        try:
            summary = md.read(str(dump))
        except (OSError, md.NotAMinidump) as e:
            return no_stack("unreadable minidump", [f"the minidump cannot be read: {e}"])
        match = settings.symbols.matcher() if settings.symbols else None
        return crash_stack(dump, summary, match, settings.lldb, work)


def process(folder: Path, record: dict, settings: Settings) -> dict:
    """The record with what could be worked out from the report's archive."""
    started = time.monotonic()
    record = dict(record)
    notes: list[str] = []
    try:
        with zipfile.ZipFile(folder / record["archive"]) as archive:
            record["texts"], notes = read_texts(archive)
            if DUMP_ENTRY in archive.namelist():
                record["crash"] = dump_stack(archive, settings)
        state = "done"
    except Exception as e:  # whatever went wrong, the report stays stored and listed
        notes.append("processing failed: " + "".join(traceback.format_exception_only(type(e), e)).strip())
        state = "failed"
        if is_crash_record(record):
            record["crash"] = no_stack("processing failed", [])
    record["processing"] = {"state": state, "time": now_text(),
                            "seconds": round(time.monotonic() - started, 3), "notes": notes}
    return record


class Worker:
    """Processes stored reports on one thread, in the order they were queued."""

    def __init__(self, store: Store, settings: Settings, announce):
        self.store = store
        self.settings = settings
        self.announce = announce
        self.queue: queue.Queue[Path] = queue.Queue()
        self.thread = threading.Thread(target=self._run, name="report-processing", daemon=True)

    def start(self) -> None:
        self.thread.start()

    def add(self, folder: Path) -> None:
        self.queue.put(folder)

    def _run(self) -> None:
        while True:
            folder = self.queue.get()
            try:
                record = process(folder, self.store.read_record(folder), self.settings)
                self.store.write_record(folder, record)
                crash = record.get("crash")
                what = ("stack: " + crash["signature"] + (" (symbolicated)" if crash["symbolicated"] else "")
                        if crash else "no minidump")
                self.announce(f"{folder.name} processed, {what}")
            except Exception as e:  # the next report must still be processed
                self.announce(f"{folder.name} could not be processed: {e}")
