"""What is done to a report after it was stored: the texts its page shows,
then the crashing thread's stack. It runs in a child process of its own
(see `pool`), under time and memory limits. A step that fails leaves a note
in the record; the archive and the record stay whatever happens, and a
report whose processing never finished is taken up again when the receiver
starts."""
from __future__ import annotations

import collections
import json
import mmap
import os
import shutil
import time
import traceback
import zipfile
from dataclasses import dataclass
from pathlib import Path

import minidump_summary as md

from .signature import skip_list
from .stack import Lldb, crash_stack, no_stack
from .store import UNFINISHED, WITHOUT_LLDB, is_crash_record, now_text
from .symbols import SymbolFolder

DUMP_ENTRY = md.ARCHIVE_DUMP_ENTRY
INFO_ENTRY = "browser_info.log"
LOG_ENTRY = "debug.log"
ANNOTATIONS_ENTRY = "annotations.json"
# The entries every crash report may have; any other is an attachment.
REPORT_ENTRIES = (DUMP_ENTRY, INFO_ENTRY, LOG_ENTRY, ANNOTATIONS_ENTRY)
MAX_ANNOTATIONS_BYTES = 256 * 1024
MAX_ANNOTATIONS = 256
MAX_ANNOTATION_KEY_CHARS = 200
MAX_ATTACHMENTS = 16
ATTACHMENT_TAIL_LINES = 50
LOG_TAIL_LINES = 200
MAX_LINE_CHARS = 2000
MAX_INFO_BYTES = 64 * 1024
MAX_MODULES = 1024
MAX_MODULE_NAME_CHARS = 1024
MAX_NOTES = 64
MAX_THREADS = 256
MAX_NOTE_CHARS = 1000


DEFAULT_DUMP_BYTES = 1 << 30
DEFAULT_KEEP_FREE_BYTES = 1 << 30


@dataclass
class Settings:
    symbols: SymbolFolder | None
    lldb: Lldb | None
    max_dump_bytes: int = DEFAULT_DUMP_BYTES
    # Free disk that unpacking a dump must leave on the work folder's file system.
    keep_free_bytes: int = DEFAULT_KEEP_FREE_BYTES


class NoRoom(Exception):
    """Too little free disk to unpack the dump now; the report is worked
    out again at the next start."""


def log_tail(stream, lines: int = LOG_TAIL_LINES) -> tuple[list[str], int]:
    """The last `lines` lines of a log and how many it has, reading it once
    in pieces; each kept line is cut at MAX_LINE_CHARS. Only the lines that
    can still be among the last are ever split out of a piece, so a log of
    a billion short lines costs the time to inflate it, no more."""
    cap = MAX_LINE_CHARS * 4
    tail: collections.deque[bytes] = collections.deque(maxlen=lines)
    count = 0
    pending = b""  # the start of the line not yet ended, as much as is shown
    while True:
        chunk = stream.read(1 << 20)
        if not chunk:
            break
        last_end = chunk.rfind(b"\n")
        if last_end < 0:
            pending = (pending + chunk[:cap])[:cap]
            continue
        ends = chunk.count(b"\n")
        count += ends
        # The lines this piece ends: the first continues `pending`; when
        # there are more than `lines`, the first piece of the split holds
        # the ones that can no longer be in the tail.
        ended = chunk[:last_end].rsplit(b"\n", lines)
        if ends > lines:
            ended = ended[1:]
        else:
            ended[0] = (pending + ended[0][:cap])[:cap]
        tail.extend(line[:cap] for line in ended)
        pending = chunk[last_end + 1:last_end + 1 + cap]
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
    if ANNOTATIONS_ENTRY in names:
        try:
            texts["annotations"], more = read_annotations(archive)
            notes += more
        except Exception as e:
            notes.append(f"{ANNOTATIONS_ENTRY} could not be read: {e}")
    texts["attachments"], more = read_attachments(archive)
    notes += more
    if not texts["attachments"]:
        del texts["attachments"]
    return texts, notes


def read_annotations(archive: zipfile.ZipFile) -> tuple[dict[str, str], list[str]]:
    """The browser's annotations: one JSON object of strings, at most
    MAX_ANNOTATIONS of them, keys and values cut to what a page shows."""
    with archive.open(ANNOTATIONS_ENTRY) as f:
        data = f.read(MAX_ANNOTATIONS_BYTES + 1)
    if len(data) > MAX_ANNOTATIONS_BYTES:
        return {}, [f"{ANNOTATIONS_ENTRY} is larger than {MAX_ANNOTATIONS_BYTES} bytes; it was not read"]
    value = json.loads(data.decode("utf-8"))
    if not isinstance(value, dict):
        return {}, [f"{ANNOTATIONS_ENTRY} holds no JSON object; it was not read"]
    notes = []
    kept = {}
    for key, text in value.items():
        if len(kept) == MAX_ANNOTATIONS:
            notes.append(f"{ANNOTATIONS_ENTRY} has {len(value)} keys; the first {MAX_ANNOTATIONS} are kept")
            break
        if not isinstance(text, str):
            text = json.dumps(text)
        kept[key[:MAX_ANNOTATION_KEY_CHARS]] = text[:MAX_LINE_CHARS]
    return dict(sorted(kept.items())), notes


def read_attachments(archive: zipfile.ZipFile) -> tuple[list[dict], list[str]]:
    """Every entry past the report's own: its name, size and the tail of
    its lines, for the first MAX_ATTACHMENTS of them."""
    others = [i for i in archive.infolist() if i.filename not in REPORT_ENTRIES and not i.is_dir()]
    notes = []
    if len(others) > MAX_ATTACHMENTS:
        notes.append(f"the archive has {len(others)} attachments; the first {MAX_ATTACHMENTS} are shown")
    shown = []
    for info in others[:MAX_ATTACHMENTS]:
        attachment = {"name": info.filename[:MAX_ANNOTATION_KEY_CHARS], "size": info.file_size}
        try:
            with archive.open(info) as f:
                attachment["tail"], attachment["lines"] = log_tail(f, ATTACHMENT_TAIL_LINES)
        except Exception as e:  # a damaged entry leaves the others readable
            notes.append(f"{info.filename[:MAX_ANNOTATION_KEY_CHARS]} could not be read: {e}")
        shown.append(attachment)
    return shown, notes


def free_bytes(folder: Path) -> int:
    info = os.statvfs(folder)
    return info.f_bavail * info.f_frsize


def extract_dump(archive: zipfile.ZipFile, target: Path, settings: Settings) -> str | None:
    """Unpacks Process.dmp, the one copy of it that is worked out (lldb
    reads it too); returns why it was not. Its size is the archive's
    listing of it, which unpacking cannot pass: it is checked against the
    limit and the free disk before a byte is written. NoRoom when the disk
    has too little room for it now."""
    try:
        info = md.archived_dump(archive)
    except md.NotAMinidump as e:
        return f"{e}; it was not read"
    if info.file_size > settings.max_dump_bytes:
        return (f"the minidump unpacks to {info.file_size} bytes, more than the {settings.max_dump_bytes} "
                "the receiver works out (--max-dump-bytes); it was not read")
    free = free_bytes(target.parent)
    if free - info.file_size < settings.keep_free_bytes:
        raise NoRoom(f"the minidump ({info.file_size} bytes) was not unpacked: the disk has {free} bytes free "
                     f"and must keep {settings.keep_free_bytes} (--keep-free-bytes); it is worked out again "
                     "at the next start")
    with archive.open(info) as source, open(target, "wb") as out:
        shutil.copyfileobj(source, out, 1 << 20)
    return None


def bounded_summary(summary: md.Summary) -> tuple[md.Summary, list[str]]:
    """The dump's module list as far as a record and a page may hold it:
    MAX_MODULES modules, each name cut to its last MAX_MODULE_NAME_CHARS
    characters (a Windows path is never longer; the file name is its end)."""
    notes = []
    if len(summary.modules) > MAX_MODULES:
        notes.append(f"the dump lists {len(summary.modules)} modules; the first {MAX_MODULES} are kept")
        summary.modules = summary.modules[:MAX_MODULES]
    summary.unloaded_modules = summary.unloaded_modules[:MAX_MODULES]
    cut = 0
    for module in summary.modules + summary.unloaded_modules:
        if len(module.name) > MAX_MODULE_NAME_CHARS:
            module.name = module.name[-MAX_MODULE_NAME_CHARS:]
            cut += 1
    if cut:
        notes.append(f"{cut} module names longer than {MAX_MODULE_NAME_CHARS} characters were cut to their end")
    return summary, notes


def read_summary(dump: Path) -> md.Summary:
    """The dump's summary, read through a mapping of the file: a large dump
    is paged in as it is read, never held in memory whole."""
    with open(dump, "rb") as f:
        if os.fstat(f.fileno()).st_size == 0:
            raise md.NotAMinidump("the file is empty")
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            return md.parse(data)


def dump_stack(archive: zipfile.ZipFile, settings: Settings, work: Path, store: Path | None = None) -> dict:
    dump = work / DUMP_ENTRY
    refused = extract_dump(archive, dump, settings)
    if refused:
        return no_stack("dump too large", [refused])
    try:
        summary, notes = bounded_summary(read_summary(dump))
    except (OSError, ValueError, md.NotAMinidump) as e:
        return no_stack("unreadable minidump", [f"the minidump cannot be read: {e}"])
    match = settings.symbols.matcher() if settings.symbols else None
    # The store's skip list is read anew for each report: an operator's
    # change holds from the next report on (and for all with --reprocess).
    skip, skip_notes = skip_list(store)
    crash = crash_stack(dump, summary, match, settings.lldb, work, skip)
    crash["notes"] = notes + crash["notes"] + skip_notes
    return crash


def bounded_notes(notes: list[str]) -> list[str]:
    kept = [n if len(n) <= MAX_NOTE_CHARS else n[:MAX_NOTE_CHARS] + "..." for n in notes[:MAX_NOTES]]
    if len(notes) > MAX_NOTES:
        kept.append(f"and {len(notes) - MAX_NOTES} more notes")
    return kept


def bounded_crash(crash: dict) -> dict:
    """A crash record of a size a page can show: MAX_THREADS threads (the
    crashing one always among them) and MAX_NOTES notes."""
    threads = crash.get("threads") or []
    if len(threads) > MAX_THREADS:
        kept = [t for t in threads if t.get("crashing")][:1]
        kept += [t for t in threads if not t.get("crashing")][:MAX_THREADS - len(kept)]
        crash["notes"] = list(crash.get("notes") or []) + [
            f"the dump has {len(threads)} threads; {len(kept)} are shown"]
        crash["threads"] = kept
    crash["notes"] = bounded_notes(list(crash.get("notes") or []))
    return crash


def process(folder: Path, record: dict, settings: Settings, work: Path) -> dict:
    """The record with what could be worked out from the report's archive;
    `work` is an empty folder of its own for the dump's copy."""
    started = time.monotonic()
    record = dict(record)
    notes: list[str] = []
    state = "done"
    try:
        with zipfile.ZipFile(folder / record["archive"]) as archive:
            record["texts"], notes = read_texts(archive)
            if DUMP_ENTRY in archive.namelist():
                try:
                    record["crash"] = bounded_crash(dump_stack(archive, settings, work, folder.parent))
                except NoRoom as e:
                    record["crash"] = no_stack("no room to unpack the dump", [str(e)])
                    state = UNFINISHED
                else:
                    if settings.lldb is None:
                        # Worked out again at the next start, when lldb may be there.
                        state = WITHOUT_LLDB
    except MemoryError:
        raise  # the end of the child, which the pool explains by its limit
    except Exception as e:  # whatever went wrong, the report stays stored and listed
        notes.append("processing failed: " + "".join(traceback.format_exception_only(type(e), e)).strip())
        state = "failed"
        if is_crash_record(record):
            record["crash"] = no_stack("processing failed", [])
    record["processing"] = {"state": state, "time": now_text(),
                            "seconds": round(time.monotonic() - started, 3), "notes": bounded_notes(notes)}
    return record
