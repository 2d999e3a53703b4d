"""The installer's entry of the runtime exception module, made and removed
by reporter.exe in the prefix's real registry: a REG_DWORD 0 named by the
module's full path under the system's key, per machine in both views of
HKEY_LOCAL_MACHINE\\SOFTWARE (in a 64-bit prefix they differ), or per user;
the exit code says whether it was done."""
from __future__ import annotations

import pytest

import winrun
from apps import Placed
from registry import reg

KEY = r"SOFTWARE\Microsoft\Windows\Windows Error Reporting\RuntimeExceptionHelperModules"
ROOTS = {"machine": "HKLM", "user": "HKCU"}
ERROR_BAD_PATHNAME = 161


def entry(root: str, name: str, view: str) -> str | None:
    """The value's type and data as `reg` prints them, or None."""
    result = reg("query", rf"{root}\{KEY}", "/v", name, view=view)
    if result.returncode != 0:
        return None
    for line in result.stdout.splitlines():
        if line.strip().lower().startswith(name.lower()):
            return " ".join(line.strip()[len(name):].split())
    return None


def views(root: str, name: str) -> dict[str, str | None]:
    return {view: entry(root, name, view) for view in ("64", "32")}


def scope_switches(scope: str) -> list[str]:
    return ["--per-user"] if scope == "user" else []


@pytest.mark.parametrize("scope", ["machine", "user"])
def test_the_entry_of_the_module_beside_the_program_is_added_and_removed(tmp_path, scope):
    placed = Placed(tmp_path / "Zarn Browser")
    module = winrun.win_path(placed.folder / "zarn_crash_module.dll")
    root = ROOTS[scope]
    try:
        added = placed.run(["--type=add-exception-module", *scope_switches(scope)])
        assert added.code == 0, added
        # HKEY_CURRENT_USER\SOFTWARE is one key for both views.
        assert views(root, module) == {"64": "REG_DWORD 0x0", "32": "REG_DWORD 0x0"}
        if scope == "user":
            assert views("HKLM", module) == {"64": None, "32": None}
        else:
            assert views("HKCU", module) == {"64": None, "32": None}

        again = placed.run(["--type=add-exception-module", *scope_switches(scope)])
        assert again.code == 0 and views(root, module)["64"] == "REG_DWORD 0x0"

        removed = placed.run(["--type=remove-exception-module", *scope_switches(scope)])
        assert removed.code == 0, removed
        assert views(root, module) == {"64": None, "32": None}
        # Removing what is not there is no failure: an uninstaller may run twice.
        assert placed.run(["--type=remove-exception-module", *scope_switches(scope)]).code == 0
    finally:
        reg("delete", rf"{root}\{KEY}", "/v", module, "/f", view="64")
        reg("delete", rf"{root}\{KEY}", "/v", module, "/f", view="32")


def test_a_named_module_is_entered_by_its_full_path_and_other_entries_stay(tmp_path):
    placed = Placed(tmp_path / "browser")
    other = winrun.win_path(tmp_path / "other vendor" / "their_module.dll")
    named = tmp_path / "modules" / "zarn_crash_module.dll"
    full = winrun.win_path(named)
    assert reg("add", rf"HKLM\{KEY}", "/v", other, "/t", "REG_DWORD", "/d", "0", "/f", view="64").returncode == 0
    try:
        # Relative to the current folder, as an installer's command may give it.
        added = placed.run(["--type=add-exception-module", r"--module=..\modules\zarn_crash_module.dll"],
                           cwd=placed.folder)
        assert added.code == 0, added
        assert views("HKLM", full) == {"64": "REG_DWORD 0x0", "32": "REG_DWORD 0x0"}
        assert placed.run(["--type=remove-exception-module", f"--module={full}"]).code == 0
        assert views("HKLM", full) == {"64": None, "32": None}
        assert entry("HKLM", other, "64") == "REG_DWORD 0x0"
    finally:
        for name in (other, full):
            for view in ("64", "32"):
                reg("delete", rf"HKLM\{KEY}", "/v", name, "/f", view=view)


def test_an_empty_module_path_is_refused_with_its_error(tmp_path):
    placed = Placed(tmp_path / "browser")
    for job in ("add-exception-module", "remove-exception-module"):
        result = placed.run([f"--type={job}", "--module="])
        assert result.code == ERROR_BAD_PATHNAME, result
        assert result.stdout == b"" and result.stderr == b""
