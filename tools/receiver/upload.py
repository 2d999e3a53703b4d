"""The upload body: a multipart/form-data document with the field "action"
and one file part "upfile" holding a ZIP archive."""
from __future__ import annotations

import io
import re
import zipfile
from dataclasses import dataclass


class BadUpload(Exception):
    pass


@dataclass
class Part:
    """One part of a multipart body: its form name, its file name (None for
    a text field), its content type and where its content lies in the body."""
    name: str
    filename: str | None
    content_type: str
    start: int
    end: int


def multipart_parts(content_type: str, body) -> list[Part]:
    """The parts of a multipart/form-data body, found by their offsets:
    `body` may be bytes or a mapping of a file, and no part's content is
    copied, so a body on disk is split without being read into memory."""
    match = re.match(r'multipart/form-data;\s*boundary=("?)([^";]+)\1\s*$', content_type or "", re.I)
    if not match:
        raise BadUpload("no multipart boundary")
    delimiter = b"--" + match.group(2).encode("ascii", "replace")
    if body[:len(delimiter) + 2] != delimiter + b"\r\n":
        raise BadUpload("body does not start with the delimiter")
    closing = b"\r\n" + delimiter + b"--"
    end = body.rfind(closing)
    if end < 0 or body[end + len(closing):] not in (b"", b"\r\n"):
        raise BadUpload("no closing delimiter")
    parts: list[Part] = []
    separator = b"\r\n" + delimiter + b"\r\n"
    start = len(delimiter) + 2
    while True:
        next_part = body.find(separator, start, end)
        part_end = end if next_part < 0 else next_part
        blank = body.find(b"\r\n\r\n", start, part_end)
        if blank < 0:
            raise BadUpload("part without a blank line after its headers")
        head = body[start:blank]
        content_start = blank + 4
        start = part_end + len(separator)
        headers = {}
        for line in head.split(b"\r\n"):
            name, colon, value = line.partition(b":")
            if not colon:
                raise BadUpload("malformed part header")
            headers[name.strip().lower().decode("ascii", "replace")] = value.strip().decode("utf-8", "replace")
        disposition = headers.get("content-disposition", "")
        if not disposition.lower().startswith("form-data"):
            raise BadUpload("part is not form-data")
        params = dict(re.findall(r';\s*(\w+)="([^"]*)"', disposition))
        if "name" not in params:
            raise BadUpload("part without a name")
        parts.append(Part(params["name"], params.get("filename"), headers.get("content-type", ""),
                          content_start, part_end))
        if next_part < 0:
            return parts


def parse_multipart(content_type: str, body: bytes) -> tuple[dict[str, str], list[dict]]:
    """Splits a multipart/form-data body held in memory into its text fields
    and file parts; each content is copied out once, so a large archive is
    held twice at most."""
    fields: dict[str, str] = {}
    files: list[dict] = []
    for part in multipart_parts(content_type, body):
        content = body[part.start:part.end]
        if part.filename is not None:
            files.append({"name": part.name, "filename": part.filename, "content_type": part.content_type,
                          "data": content})
        else:
            fields[part.name] = bytes(content).decode("utf-8", "replace")
    return fields, files


def the_report_file(fields: dict[str, str], files: list[dict]) -> dict:
    """The one archive part of a report upload; BadUpload when the form is not one."""
    if fields.get("action") != "upfile":
        raise BadUpload('field "action" is not "upfile"')
    uploads = [f for f in files if f["name"] == "upfile"]
    if len(uploads) != 1 or len(files) != 1:
        raise BadUpload('exactly one file part "upfile" is required')
    return uploads[0]


def describe_entries(archive: zipfile.ZipFile) -> list[dict]:
    return [{"name": info.filename, "size": info.file_size,
             "compressed_size": info.compress_size, "crc": f"{info.CRC:08x}"}
            for info in archive.infolist()]


MAX_ENTRIES = 256
MAX_ENTRY_NAME_CHARS = 1024


class TooLarge(BadUpload):
    """An archive that unpacks to more than the receiver takes."""


def check_entry_list(infos: list[zipfile.ZipInfo], max_unpacked: int) -> None:
    """What the central directory says, checked before any entry is read:
    how many entries, their names and their total unpacked size. Reading an
    entry can never produce more than its listed size (a longer one fails
    its check), so this bounds the work of the whole archive."""
    if len(infos) > MAX_ENTRIES:
        raise BadUpload(f"the archive has {len(infos)} entries, more than {MAX_ENTRIES}")
    names = [info.filename for info in infos]
    if any(not name or len(name) > MAX_ENTRY_NAME_CHARS for name in names):
        raise BadUpload(f"an entry name is empty or longer than {MAX_ENTRY_NAME_CHARS} characters")
    if len(set(names)) != len(names):
        raise BadUpload("two entries have the same name")
    total = sum(info.file_size for info in infos)
    if total > max_unpacked:
        raise TooLarge(f"the archive unpacks to {total} bytes, more than {max_unpacked}")


def archive_entries(data: bytes, max_unpacked: int) -> list[dict]:
    """The entries of a ZIP archive whose every entry passes its CRC check."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            check_entry_list(archive.infolist(), max_unpacked)
            bad = archive.testzip()
            if bad is not None:
                raise BadUpload(f"archive entry {bad!r} fails its CRC")
            return describe_entries(archive)
    except BadUpload:
        raise
    except Exception as e:  # zipfile and zlib raise many kinds on damaged input
        raise BadUpload(f"not a sound ZIP archive: {e}") from None


def base_name(sent: str) -> str:
    """The last component of the name the client sent, a Windows path as a rule."""
    return re.split(r"[\\/]", sent)[-1]


def safe_file_name(sent: str) -> str:
    """The last component of the name the client sent, made safe to store.
    It always ends in ".zip", so it can never be the record's own name (or
    its temporary one) and a rebuilt record always finds it."""
    base = re.sub(r"[^A-Za-z0-9._-]", "_", base_name(sent)).strip(".")
    if not base:
        return "upload.zip"
    return base if base.lower().endswith(".zip") else base + ".zip"
