"""The test prefix's registry, through Wine's own `reg`: the program's fixed
keys are shared by every test, so take `registry_lock` before changing them."""
from __future__ import annotations

import subprocess
from contextlib import contextmanager

import winrun

MACHINE_ID_KEY = r"Software\ZarnBrowserPID"


def reg(*args: str, view: str = "32") -> subprocess.CompletedProcess:
    # The 32-bit view, the one the 32-bit program reads: in a 64-bit prefix
    # `wine reg` itself would see the other view of HKEY_LOCAL_MACHINE\SOFTWARE.
    # A 32-bit prefix has that one view only, whichever is asked for.
    return winrun.wine_command("reg", *args, f"/reg:{view}")


def reg_state(key: str) -> tuple[dict[str, str], list[str]] | None:
    """(values, subkeys) of a key, or None when it does not exist."""
    result = reg("query", key)
    if result.returncode != 0:
        return None
    # reg prints the root in full ("HKEY_CURRENT_USER\..."): compare below it.
    below_root = key.split("\\", 1)[1].upper() + "\\"
    values, subkeys = {}, []
    for line in result.stdout.splitlines():
        if line.startswith("    "):
            name, _type, *data = line.strip().split("    ")
            values[name] = data[0] if data else ""
        elif "\\" in line:
            path = line.strip().split("\\", 1)[1]
            if path.upper().startswith(below_root):
                subkeys.append(path[len(below_root):])
    return values, subkeys


def set_machine_id(value_name: str, value: str | None) -> None:
    """The browser's stored machine identifier `value_name` ("MachineIDEx" for
    crash reports, "MachineID" for log reports) as the jobs read it: `value`
    under HKEY_CURRENT_USER alone, or, for None, stored nowhere."""
    for root in ("HKLM", "HKCU"):
        reg("delete", rf"{root}\{MACHINE_ID_KEY}", "/v", value_name, "/f")
    if value is not None:
        added = reg("add", rf"HKCU\{MACHINE_ID_KEY}", "/v", value_name, "/t", "REG_SZ", "/d", value,
                    "/f")
        assert added.returncode == 0, added.stderr


def forget_machine_id(value_name: str) -> None:
    """Undoes set_machine_id, which writes under HKEY_CURRENT_USER only."""
    reg("delete", rf"HKCU\{MACHINE_ID_KEY}", "/v", value_name, "/f")


@contextmanager
def stored_machine_id(value_name: str, value: str | None):
    """set_machine_id for the duration; none is stored afterwards."""
    set_machine_id(value_name, value)
    try:
        yield
    finally:
        if value is not None:
            forget_machine_id(value_name)


@contextmanager
def machine_id_in_both_views(value_name: str, view32: str, view64: str):
    """`value_name` stored under HKEY_LOCAL_MACHINE in each registry view
    with a value of its own, the 64-bit one first (in a 32-bit prefix, where
    both are one, the 32-bit value stays); stored nowhere afterwards."""
    set_machine_id(value_name, None)
    key = rf"HKLM\{MACHINE_ID_KEY}"
    try:
        for view, value in (("64", view64), ("32", view32)):
            added = reg("add", key, "/v", value_name, "/t", "REG_SZ", "/d", value, "/f", view=view)
            assert added.returncode == 0, added.stderr
        yield
    finally:
        for view in ("64", "32"):
            reg("delete", key, "/v", value_name, "/f", view=view)
