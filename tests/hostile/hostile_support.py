"""Pieces that several hostile suites share."""
from __future__ import annotations

import shutil
from pathlib import Path

import winrun


def app_folder(base: Path, port: int, name: str = "app") -> Path:
    """reporter.exe copied into base/name, its report endpoint on a loopback port."""
    app = base / name
    app.mkdir(parents=True)
    shutil.copy2(winrun.BIN / "reporter.exe", app / "reporter.exe")
    (app / "reporter.ini").write_text(
        f"[Settings]\r\nReportEndpointUrl=http://127.0.0.1:{port}/up_pass/browserupload.php\r\n",
        encoding="utf-8")
    return app
