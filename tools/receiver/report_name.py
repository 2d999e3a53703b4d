"""Report names as reporter.exe composes them:

    browser_<process type>_<version>_<machine id>_<GUID>_<shutdown>

each part but the GUID a plain file name part that may itself hold "_" (the
program writes "1/2" as "1_2"). The GUID is 32 lowercase hexadecimal digits;
type, version and shutdown are never empty, the machine identifier may be.
The log reports use the same form with the report kind in the last place.
The receiver and the tests read names by this one rule."""
from __future__ import annotations

import re
from dataclasses import asdict, dataclass

PREFIX = "browser_"
GUID_DIGITS = 32
GUID_BETWEEN = re.compile(r"_(?=([0-9a-f]{32})_)")
# What a plain file name part may not hold: controls and the characters
# Windows refuses in names.
NOT_PLAIN = re.compile(r'[\x00-\x1f\\/:*?"<>|]')
# Longer than any name reporter.exe makes (its versions and machine
# identifiers are short); a longer one is no report name, and is never
# searched for a GUID.
MAX_NAME_CHARS = 8192


@dataclass(frozen=True)
class ReportName:
    process_type: str
    version: str
    machine_id: str
    guid: str
    shutdown: str

    def parts(self) -> dict[str, str]:
        return asdict(self)


def _split_head(head: str) -> tuple[str, str, str] | None:
    """type_version_machine: the type ends at its first "_" (browser process
    types are written with "-"), the machine identifier starts after the last
    one (an adapter address holds none), the version is all between."""
    type_end = head.find("_", 1)
    machine_start = head.rfind("_") + 1
    if type_end < 0 or machine_start < type_end + 3:
        return None
    return head[:type_end], head[type_end + 1:machine_start - 1], head[machine_start:]


def parse(name: str) -> ReportName | None:
    """The parts of a report name (without ".zip" or another suffix); None
    for a name that reporter.exe would not take for a report's. Where the
    GUID could stand at more than one place, the last one is the GUID: the
    shutdown flag is a short number, the stored machine identifier any
    text."""
    if len(name) > MAX_NAME_CHARS or not name.startswith(PREFIX) or NOT_PLAIN.search(name):
        return None
    rest = name[len(PREFIX):]
    for match in reversed(list(GUID_BETWEEN.finditer(rest))):
        at = match.start()
        shutdown = rest[at + 2 + GUID_DIGITS:]
        head = _split_head(rest[:at])
        if not shutdown or head is None:
            continue
        return ReportName(*head, guid=match.group(1), shutdown=shutdown)
    return None


def parse_archive_name(file_name: str) -> ReportName | None:
    """The report name of an archive's file name ("<report name>.zip")."""
    if not file_name.lower().endswith(".zip"):
        return None
    return parse(file_name[:-4])
