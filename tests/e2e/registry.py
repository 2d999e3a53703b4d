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


MACHINE_ID_VALUES = ("MachineIDEx", "MachineID")
# Where an identifier may be stored: each root, and for HKEY_LOCAL_MACHINE
# each registry view (one and the same in a 32-bit prefix).
_MACHINE_ID_PLACES = (("HKLM", "32"), ("HKLM", "64"), ("HKCU", "32"))


def _stored_value(root: str, view: str, value_name: str) -> str | None:
    result = reg("query", rf"{root}\{MACHINE_ID_KEY}", "/v", value_name, view=view)
    if result.returncode != 0:
        return None
    for line in result.stdout.splitlines():
        name, _, rest = line.strip().partition("    ")
        if name.lower() == value_name.lower() and rest.startswith("REG_SZ"):
            return rest[len("REG_SZ"):].strip()
    return None


@contextmanager
def machine_ids_as_found():
    """Every stored machine identifier, in every place, as it was before the
    block, whatever the block stored or removed: the prefix is shared, and
    a test after this one reads what it finds. Hold `registry_lock`."""
    before = {(root, view, name): _stored_value(root, view, name)
              for root, view in _MACHINE_ID_PLACES for name in MACHINE_ID_VALUES}
    try:
        yield
    finally:
        for (root, view, name), value in before.items():
            key = rf"{root}\{MACHINE_ID_KEY}"
            if value is None:
                reg("delete", key, "/v", name, "/f", view=view)
            else:
                reg("add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f", view=view)
        after = {place: _stored_value(*place) for place in before}
        assert after == before, (before, after)


@contextmanager
def no_machine_id():
    """No machine identifier stored anywhere for the block; afterwards all is
    as it was. Hold `registry_lock`."""
    with machine_ids_as_found():
        for name in MACHINE_ID_VALUES:
            set_machine_id(name, None)
            reg("delete", rf"HKLM\{MACHINE_ID_KEY}", "/v", name, "/f", view="64")
        yield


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


@contextmanager
def stored_machine_id(value_name: str, value: str | None):
    """set_machine_id for the duration; afterwards every identifier is as it
    was."""
    with machine_ids_as_found():
        set_machine_id(value_name, value)
        yield


@contextmanager
def machine_id_in_both_views(value_name: str, view32: str, view64: str):
    """`value_name` stored under HKEY_LOCAL_MACHINE in each registry view
    with a value of its own, the 64-bit one first (in a 32-bit prefix, where
    both are one, the 32-bit value stays); stored nowhere afterwards."""
    key = rf"HKLM\{MACHINE_ID_KEY}"
    with machine_ids_as_found():
        set_machine_id(value_name, None)
        for view, value in (("64", view64), ("32", view32)):
            added = reg("add", key, "/v", value_name, "/t", "REG_SZ", "/d", value, "/f", view=view)
            assert added.returncode == 0, added.stderr
        yield
