"""Debian's tinyproxy as a real HTTP proxy on 127.0.0.1, and the system
proxy setting of a Wine prefix of the tests' own, where WinInet reads it."""
from __future__ import annotations

import re
import socket
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

import locks
import winrun
from servers import closed_port

INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
# Windows sends requests for loopback addresses past the proxy unless the
# bypass list says "<-loopback>"; Wine sends them through it either way
# (tests/wine-gaps.md). With it, both go through the proxy.
THROUGH_LOOPBACK = "<-loopback>"

CONFIG = """Port {port}
Listen 127.0.0.1
Timeout 60
LogFile "{log}"
LogLevel Connect
MaxClients 50
Allow 127.0.0.1
DisableViaHeader Yes
"""


class Tinyproxy:
    """tinyproxy on a free loopback port, logging each request it forwards.
    Use as a context manager."""

    def __init__(self, folder: Path):
        folder.mkdir(parents=True, exist_ok=True)
        self.log = folder / "tinyproxy.log"
        # A free port may be taken by someone else before tinyproxy binds it.
        for _attempt in range(3):
            if self._start(folder):
                return
        raise RuntimeError(f"tinyproxy did not start: {self.log_text()}")

    def _start(self, folder: Path) -> bool:
        self.port = closed_port()
        self.address = f"127.0.0.1:{self.port}"
        config = folder / "tinyproxy.conf"
        config.write_text(CONFIG.format(port=self.port, log=self.log))
        self._proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(config)],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
        end = time.monotonic() + 20
        while self._proc.poll() is None and time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        self.stop()
        return False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self) -> None:
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()

    def log_text(self) -> str:
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def requests(self) -> list[str]:
        """The request lines it took, as the client sent them ("GET
        http://host:port/path HTTP/1.1")."""
        return re.findall(r"Request \(file descriptor \d+\): (.*)", self.log_text())


def set_internet_settings(env: dict, values: dict[str, str | int | None]) -> None:
    """Writes (or, for None, deletes) values of the user's Internet Settings
    in the prefix of `env`."""
    for name, value in values.items():
        if value is None:
            winrun.wine_command("reg", "delete", INTERNET_SETTINGS, "/v", name, "/f", env=env)
            continue
        kind = "REG_DWORD" if isinstance(value, int) else "REG_SZ"
        done = winrun.wine_command("reg", "add", INTERNET_SETTINGS, "/v", name, "/t", kind,
                                   "/d", str(value), "/f", env=env)
        assert done.returncode == 0, done.stderr


@contextmanager
def system_proxy(env: dict, address: str | None, bypass: str | None = THROUGH_LOOPBACK):
    """The prefix's system proxy set to `address` (None: no proxy) for the
    duration, one test at a time; no proxy afterwards."""
    with locks.prefix_settings(env["WINEPREFIX"].rsplit("/", 1)[-1]):
        set_internet_settings(env, {"ProxyEnable": int(address is not None),
                                    "ProxyServer": address, "ProxyOverride": bypass})
        try:
            yield
        finally:
            set_internet_settings(env, {"ProxyEnable": 0, "ProxyServer": None,
                                        "ProxyOverride": None})
