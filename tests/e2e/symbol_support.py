"""Builds whose symbols the receiver must find, for the symbol tests: the
PDB browser as clang and lld build it for both architectures (and with
clang's DWARF), the demo browser with GCC's DWARF 5; their real crash
reports, made once per run; and tools/add-symbols run as integrators run it."""
from __future__ import annotations

import shutil
import struct
import subprocess
import sys
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

import locks
import winrun
from receiver_support import (CREDENTIALS, DEMO_SOURCE, ReceiverProcess, report_client_crash,
                              report_crash_of, shared_once)
from apps import settings_text
from readme_blocks import fenced_block

ADD_SYMBOLS = winrun.REPO / "tools" / "add-symbols"
PDB_SOURCE = winrun.REPO / "tests" / "support" / "pdb_browser" / "pdb_browser.c"
# Both builds, whichever one the run is of: each crash is dumped by the
# reporter.exe of its own architecture.
BIN32 = winrun.BUILD / "bin"
BIN64 = winrun.BUILD / "bin64"
WIN64 = {"WINEARCH": "win64", "WINEPREFIX": str(winrun.BUILD / "wineprefix-win64")}
# The crashing thread's functions in the PDB browser, at every level of
# optimisation (each is kept out of line).
PDB_STACK = ["parse_tab_title", "render_tab", "render_tab", "render_tab", "open_window", "tab_thread"]
DEMO_STACK = ["demo::MeasureTabTitle(demo::Tab const&)", "demo::RenderTab(demo::Tab const&, int)",
              "demo::RenderTab(demo::Tab const&, int)", "demo::RenderTab(demo::Tab const&, int)",
              "demo::OpenWindow(int)", "demo::BrowserThread(void*)"]


@dataclass(frozen=True)
class Build:
    id: str
    program: Path
    args: tuple[str, ...]
    wide: bool = False          # a 64-bit program, dumped by the 64-bit reporter.exe

    @property
    def folder(self) -> Path:
        return self.program.parent

    @property
    def pdb(self) -> Path:
        return self.folder / "pdb_browser.pdb"


def pdb_build(bin_folder: Path, name: str, wide: bool = False) -> Build:
    arch = "x64" if wide else "i686"
    return Build(f"{arch}-{name}", bin_folder / "pdb" / name / "pdb_browser.exe", ("crash", "120"), wide)


BUILDS = {b.id: b for b in [
    pdb_build(BIN32, "O0"), pdb_build(BIN32, "O2"), pdb_build(BIN32, "O2-dwarf"),
    pdb_build(BIN64, "O0", True), pdb_build(BIN64, "O2", True), pdb_build(BIN64, "O2-dwarf", True),
    Build("i686-gcc-dwarf5", BIN32 / "dwarf5" / "demo_browser.exe", ("crash", "tab-title", "120")),
    Build("x64-gcc-dwarf4", BIN64 / "demo_browser.exe", ("crash", "tab-title", "120"), True),
    Build("x64-gcc-dwarf5", BIN64 / "dwarf5" / "demo_browser.exe", ("crash", "tab-title", "120"), True),
]}
OTHER_BUILD = {False: pdb_build(BIN32, "O2-other"), True: pdb_build(BIN64, "O2-other", True)}

# The programs that compile the crash client in.
CLIENT_BUILT_IN = ("demo_browser", "cpp_browser")
CPP_SOURCE = winrun.REPO / "tests" / "support" / "cpp_browser" / "cpp_browser.cpp"
# The C++ browser's ways to fail: the browser's function that failed or
# threw, which each signature must begin with, and the exception code.
CPP_FAILURES = {
    "throw": ("tabs::RestoreSession", 0x40000015),
    "pure": ("ui::Panel::Attach", 0x40000015),
    "abort": ("net::CheckCertificate", 0x40000015),
    "access": ("dom::ReadNodeName", 0xC0000005),
}


def cpp_build(kind: str, wide: bool) -> Build:
    return Build(f"{'x64' if wide else 'i686'}-cpp-{kind}", (BIN64 if wide else BIN32) / "cpp" / "cpp_browser.exe",
                 ("crash", kind, "120"), wide)


CPP_BUILDS = {b.id: b for b in (cpp_build(kind, wide) for wide in (False, True) for kind in CPP_FAILURES)}


def source_line(source: Path, marker: str) -> int:
    for number, line in enumerate(source.read_text().splitlines(), 1):
        if marker in line:
            return number
    raise AssertionError(f"no {marker!r} in {source}")


def codeview_of(program: Path) -> tuple[str, int, str]:
    """The PDB key and name that a program's RSDS record carries, read the
    plain way: the record is the one "RSDS" of the file."""
    data = program.read_bytes()
    at = data.find(b"RSDS")
    assert at > 0 and data.find(b"RSDS", at + 1) < 0
    guid = uuid.UUID(bytes_le=data[at + 4:at + 20]).hex.upper()
    (age,) = struct.unpack_from("<I", data, at + 20)
    name = data[at + 24:data.index(b"\0", at + 24)].decode()
    return guid, age, name


def add_symbols(*args) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(ADD_SYMBOLS), *map(str, args)], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


def filed(store: Path, *files: Path) -> Path:
    """A store with the files filed by tools/add-symbols."""
    result = add_symbols(store, *files)
    assert result.returncode == 0, result
    return store


def make_symbol_crashes(base: Path, builds: dict = BUILDS) -> dict:
    """One real crash report of each build, sent by the reporter.exe of its
    architecture to a receiver without symbols; the archives as sent."""
    store = base / "store"
    apps = {}
    for wide, bin_folder in ((False, BIN32), (True, BIN64)):
        app = base / ("app64" if wide else "app")
        app.mkdir(parents=True)
        shutil.copy2(bin_folder / "reporter.exe", app / "reporter.exe")
        apps[wide] = app
    winrun.ensure_prefix(WIN64)
    made = {}
    with ReceiverProcess(store) as receiver:
        for app in apps.values():
            (app / "reporter.ini").write_text(
                settings_text(receiver.endpoint, {"UploadCredentials": CREDENTIALS}).replace("\n", "\r\n"))
        # A crash report removes the browser's "Running" record, which the
        # record tests hold exclusively while they check it: in this run's
        # prefix and in the 64-bit one, where the 64-bit builds report.
        with locks.running_record(shared=True), \
                locks.running_record(shared=True, prefix=WIN64["WINEPREFIX"]):
            for count, build in enumerate(builds.values(), 1):
                # The demo and C++ browsers install the crash client, which starts
                # the reporter itself; the PDB browsers wait to be dumped from outside.
                report = report_client_crash if build.program.stem in CLIENT_BUILT_IN else report_crash_of
                report(build.program, list(build.args), apps[build.wide], "2.0.0", "browser",
                       env=WIN64 if build.wide else None)
                deadline = time.monotonic() + 30
                while len(receiver.stored_folders()) < count and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert len(receiver.stored_folders()) == count, receiver.lines
                folder = receiver.stored_folders()[-1]
                record = receiver.record(folder)
                made[build.id] = {"archive": str(store / folder / record["archive"]),
                                  "file_name": record["file_name"]}
    return made


def shared_symbol_crashes(tmp_path_factory) -> dict:
    return shared_once(tmp_path_factory, "symbol-crashes", make_symbol_crashes)


GUIDE = winrun.REPO / "docs" / "symbols.md"
RECIPES = {"c-pdb": PDB_SOURCE, "cpp-pdb": PDB_SOURCE.with_suffix(".cpp"), "c-dwarf": PDB_SOURCE,
           "cpp-dwarf": PDB_SOURCE.with_suffix(".cpp")}
GUIDE_TARGET = "TARGET=x86_64-w64-mingw32"


def recipe_text(name: str, wide: bool) -> str:
    """A recipe of the symbols guide as it stands there, for the 64-bit
    target; for the 32-bit one its first line names the other target, as
    the guide says."""
    text = fenced_block(GUIDE.read_text(encoding="utf-8"), f"recipe: {name}")
    first, rest = text.split("\n", 1)
    assert first == GUIDE_TARGET, text
    return (first if wide else "TARGET=i686-w64-mingw32") + "\n" + rest


def build_recipes(base: Path) -> dict:
    """Every recipe of the guide, run by bash in a folder of its own with
    the browser's source; the builds by id."""
    builds = {}
    for name, source in RECIPES.items():
        for wide in (False, True):
            folder = base / f"{name}-{'x64' if wide else 'i686'}"
            (folder / "out").mkdir(parents=True)
            shutil.copy2(source, folder / ("browser" + source.suffix))
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", recipe_text(name, wide)], cwd=folder,
                                  capture_output=True, text=True, timeout=300)
            assert done.returncode == 0, (name, wide, done.stderr)
            builds[folder.name] = Build(folder.name, folder / "out" / "zarnbrowser.exe", ("crash", "120"), wide)
    return builds


def make_recipe_crashes(base: Path) -> dict:
    builds = build_recipes(base / "builds")
    made = make_symbol_crashes(base / "crashes", builds)
    return {id: dict(made[id], program=str(b.program), wide=b.wide) for id, b in builds.items()}


def shared_recipe_crashes(tmp_path_factory) -> dict:
    return shared_once(tmp_path_factory, "recipe-crashes", make_recipe_crashes)


def shared_cpp_crashes(tmp_path_factory) -> dict:
    return shared_once(tmp_path_factory, "cpp-crashes", lambda base: make_symbol_crashes(base, CPP_BUILDS))


def crash_archive(crashes: dict, build_id: str) -> tuple[bytes, str]:
    return Path(crashes[build_id]["archive"]).read_bytes(), crashes[build_id]["file_name"]


def processed_upload(receiver: ReceiverProcess, crashes: dict, build_id: str) -> tuple[str, dict]:
    """The stored folder and processed record of a build's crash report."""
    data, name = crash_archive(crashes, build_id)
    folder = receiver.upload(data, name)
    return folder, receiver.processed(folder)


def form_body(boundary: bytes, files: list[tuple[str, bytes]], fields: list[tuple[str, str]] = ()) -> bytes:
    """multipart/form-data with text fields, then one file part "symbols" per file."""
    parts = [b'Content-Disposition: form-data; name="%s"\r\n\r\n%s' % (n.encode(), v.encode()) for n, v in fields]
    parts += [b'Content-Disposition: form-data; name="symbols"; filename="%s"\r\n'
              b"Content-Type: application/octet-stream\r\n\r\n" % n.encode() + d for n, d in files]
    delimiter = b"--" + boundary
    return b"".join(delimiter + b"\r\n" + part + b"\r\n" for part in parts) + delimiter + b"--\r\n"


def program_module(crash: dict, file_name: str) -> dict:
    [module] = [m for m in crash["modules"] if m["file"] == file_name]
    return module

