"""The upload body: a multipart/form-data document with the field "action"
and one file part "upfile" holding a ZIP archive."""
from __future__ import annotations

import io
import re
import zipfile


class BadUpload(Exception):
    pass


def parse_multipart(content_type: str, body: bytes) -> tuple[dict[str, str], list[dict]]:
    """Splits a multipart/form-data body into its text fields and file parts."""
    match = re.match(r'multipart/form-data;\s*boundary=("?)([^";]+)\1\s*$', content_type or "", re.I)
    if not match:
        raise BadUpload("no multipart boundary")
    delimiter = b"--" + match.group(2).encode("ascii", "replace")
    if not body.startswith(delimiter + b"\r\n"):
        raise BadUpload("body does not start with the delimiter")
    closing = b"\r\n" + delimiter + b"--"
    end = body.rfind(closing)
    if end < 0 or body[end + len(closing):] not in (b"", b"\r\n"):
        raise BadUpload("no closing delimiter")
    inner = body[len(delimiter) + 2:end]
    fields: dict[str, str] = {}
    files: list[dict] = []
    for part in inner.split(b"\r\n" + delimiter + b"\r\n"):
        head, sep, content = part.partition(b"\r\n\r\n")
        if not sep:
            raise BadUpload("part without a blank line after its headers")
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
        if "filename" in params:
            files.append({"name": params["name"], "filename": params["filename"],
                          "content_type": headers.get("content-type", ""), "data": content})
        else:
            fields[params["name"]] = content.decode("utf-8", "replace")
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


def archive_entries(data: bytes) -> list[dict]:
    """The entries of a ZIP archive whose every entry passes its CRC check."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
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
    """The last component of the name the client sent, made safe to store."""
    base = re.sub(r"[^A-Za-z0-9._-]", "_", base_name(sent)).strip(".")
    return base or "upload.zip"
