"""A recorded upload read back: the exact bytes a multipart POST must carry,
and a reader that takes a report upload apart into its file name, fields and
archive."""
from __future__ import annotations

import io
import os
import re
import zipfile
from dataclasses import dataclass

from apps import ENDPOINT_PATH
from servers import Request

BOUNDARY = re.compile(rb"-{27}[0-9A-F]{16}")


def boundary_of(request: Request) -> bytes:
    content_type = request.header("Content-Type") or ""
    match = re.fullmatch(rb"multipart/form-data; boundary=(" + BOUNDARY.pattern + rb")",
                         content_type.encode("latin-1"))
    assert match, content_type
    return match.group(1)


def expected_frame(boundary: bytes, fields: list[tuple[str, str]], part: str,
                   filename: str) -> tuple[bytes, bytes]:
    """What a multipart POST sends before the file's bytes, and after them."""
    head = b""
    for name, value in fields:
        head += b"--" + boundary + b"\r\n"
        head += b'Content-Disposition: form-data; name="' + name.encode() + b'"\r\n\r\n'
        head += value.encode() + b"\r\n"
    head += b"--" + boundary + b"\r\n"
    head += (b'Content-Disposition: form-data; name="' + part.encode() + b'"; filename="'
             + filename.encode("utf-8") + b'"\r\n')
    head += b"Content-Type: application/octet-stream\r\n\r\n"
    return head, b"\r\n--" + boundary + b"--\r\n"


def expected_body(boundary: bytes, fields: list[tuple[str, str]], part: str, filename: str,
                  data: bytes) -> bytes:
    head, closing = expected_frame(boundary, fields, part, filename)
    return head + data + closing


def archive_entries(archive: bytes | os.PathLike) -> list[tuple[str, bytes]]:
    """Every entry's name and bytes, in the archive's order, after checking
    every entry's CRC."""
    source = io.BytesIO(archive) if isinstance(archive, bytes) else archive
    with zipfile.ZipFile(source) as z:
        assert z.testzip() is None
        return [(i.filename, z.read(i)) for i in z.infolist()]


@dataclass
class Upload:
    filename: str            # the upfile part's file name: the archive's full path
    archive: bytes
    fields: dict[str, bytes]

    def entries(self) -> list[tuple[str, bytes]]:
        return archive_entries(self.archive)


def read_upload(request: Request) -> Upload:
    """A report upload as the endpoint received it, its framing checked."""
    assert request.method == "POST" and request.target == ENDPOINT_PATH
    assert request.complete
    delimiter = b"--" + boundary_of(request)
    body = request.body
    assert body.startswith(delimiter + b"\r\n") and body.endswith(b"\r\n" + delimiter + b"--\r\n")
    fields, filename, archive = {}, None, None
    for part in body[len(delimiter) + 2:-(len(delimiter) + 6)].split(b"\r\n" + delimiter + b"\r\n"):
        head, content = part.split(b"\r\n\r\n", 1)
        disposition = head.split(b"\r\n")[0].decode("utf-8")
        name = re.search(r' name="([^"]*)"', disposition).group(1)
        file_match = re.search(r'filename="([^"]*)"', disposition)
        if file_match:
            assert name == "upfile"
            filename, archive = file_match.group(1), content
        else:
            fields[name] = content
    assert filename is not None
    return Upload(filename, archive, fields)
