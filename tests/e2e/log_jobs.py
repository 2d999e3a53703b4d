"""Pieces shared by the end-to-end tests of the log report jobs: the report
server, the archive read back from an upload, drive letters and stored
machine identifiers."""
from __future__ import annotations

import io
import os
import re
import subprocess
import zipfile
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import servers
import winrun

ENDPOINT_PATH = "/up_pass/browserupload.php"
GUID = "[0-9a-f]{32}"


def point_at(reporter, server: servers.RecordingServer) -> None:
    reporter.write_ini(f"[Settings]\nReportEndpointUrl={server.url}{ENDPOINT_PATH}\n")


@dataclass
class Upload:
    filename: str            # the upfile part's file name: the archive's full path
    archive: bytes
    fields: dict[str, bytes]

    def zip(self) -> zipfile.ZipFile:
        return zipfile.ZipFile(io.BytesIO(self.archive))

    def entries(self) -> list[tuple[str, bytes]]:
        with self.zip() as z:
            assert z.testzip() is None
            return [(i.filename, z.read(i)) for i in z.infolist()]


def read_upload(request: servers.Request) -> Upload:
    assert request.method == "POST" and request.target == ENDPOINT_PATH
    assert request.complete
    match = re.search(r"boundary=(\S+)", request.header("Content-Type") or "")
    assert match, request.head
    delimiter = b"--" + match.group(1).encode()
    body = request.body
    assert body.startswith(delimiter + b"\r\n") and body.endswith(b"\r\n" + delimiter + b"--\r\n")
    fields, filename, archive = {}, None, None
    for part in body[len(delimiter) + 2:-(len(delimiter) + 4)].split(b"\r\n" + delimiter + b"\r\n"):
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


def snapshot(folder: Path) -> dict[str, tuple[bytes, int]]:
    """Every file below the folder with its bytes and modification time."""
    return {str(p.relative_to(folder)): (p.read_bytes(), p.stat().st_mtime_ns)
            for p in sorted(folder.rglob("*")) if p.is_file()}


@contextmanager
def drive_letter(target: Path):
    """Maps a free drive letter of the test prefix to `target` for the
    duration, so a test can use a drive root of its own."""
    devices = winrun.WINEPREFIX / "dosdevices"
    for letter in "mnopqrstuvwxy":
        link = devices / f"{letter}:"
        try:
            os.symlink(target, link)
        except FileExistsError:
            continue
        try:
            yield f"{letter.upper()}:"
        finally:
            os.unlink(link)
        return
    raise RuntimeError("no free drive letter")


def _reg(*args: str) -> None:
    subprocess.run(["wine", "reg", *args], env=winrun.wine_env(), check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


KEY = r"SOFTWARE\ZarnBrowserPID"


@contextmanager
def stored_machine_id(value: str | None):
    """The stored "MachineID" as the jobs read it: `value` under
    HKEY_CURRENT_USER, or none at all; take `registry_lock` first."""
    for root in ("HKLM", "HKCU"):
        _reg("delete", f"{root}\\{KEY}", "/v", "MachineID", "/f")
    if value is not None:
        _reg("add", f"HKCU\\{KEY}", "/v", "MachineID", "/t", "REG_SZ", "/d", value, "/f")
    try:
        yield
    finally:
        _reg("delete", f"HKCU\\{KEY}", "/v", "MachineID", "/f")
