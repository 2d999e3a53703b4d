"""Running Windows programs under Wine for the end-to-end tests.

Every program goes through launcher.exe, which starts it with an exact
command line (given as UTF-16 text) and reports its whole 32-bit exit code;
it can also run many command lines in one go. The Wine environment (prefix,
architecture, debug and DLL-override values) is the one scripts/wine-env
defines, so a caller picks another prefix the same way for every runner.

REPORTER_ARCH chooses which build runs: "x86" (the default) the 32-bit
programs of DIR/bin, "x64" the 64-bit ones of DIR/bin64 (in the 64-bit
prefix, which scripts/wine-env then picks). Every program a test starts,
the launcher and the crash targets included, comes from that one folder.
"""
from __future__ import annotations

import os
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("REPORTER_BUILD_DIR", REPO / "build"))
ARCH = os.environ.get("REPORTER_ARCH", "x86")
if ARCH not in ("x86", "x64"):
    raise RuntimeError(f"REPORTER_ARCH is x86 or x64, not {ARCH!r}")
BIN = BUILD / ("bin64" if ARCH == "x64" else "bin")
# The other build's folder, for the tests that pit one against the other.
OTHER_BIN = BUILD / ("bin" if ARCH == "x64" else "bin64")


def _wine_settings() -> dict[str, str]:
    """The WINE* variables as scripts/wine-env sets them: its defaults, or the
    caller's own values. Read through bash, so that file stays their one
    definition."""
    done = subprocess.run(["bash", "-c", '. "$1" && env -0', "wine-env",
                           str(REPO / "scripts" / "wine-env")],
                          env=dict(os.environ, REPORTER_BUILD_DIR=str(BUILD)),
                          stdin=subprocess.DEVNULL, capture_output=True, check=True)
    pairs = (item.split("=", 1) for item in done.stdout.decode().split("\0") if "=" in item)
    return {name: value for name, value in pairs if name.startswith("WINE")}


WINE_SETTINGS = _wine_settings()
WINEPREFIX = Path(WINE_SETTINGS["WINEPREFIX"])
WINEARCH = WINE_SETTINGS["WINEARCH"]
if ARCH == "x64" and WINEARCH == "win32":
    raise RuntimeError("the 64-bit programs need a 64-bit prefix: leave WINEARCH unset or win64")


def wine_env(extra: dict | None = None) -> dict:
    env = dict(os.environ)
    env.update(WINE_SETTINGS)
    # The tests talk to servers on loopback only; no proxy may stand between.
    for key in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(key, None)
    if extra:
        env.update(extra)
    return env


def ensure_prefix(env: dict | None = None) -> None:
    """Makes the prefix (the one of `env`, when it names another) on first
    use, and keeps its Wine server up."""
    subprocess.run([str(REPO / "scripts" / "wine-prefix")], check=True, env=wine_env(env),
                   stdout=subprocess.DEVNULL)


def private_prefix(name: str) -> dict:
    """The environment of a Wine prefix of its own, `name`, made on first use
    (about 15 s): for tests that change what every program in a prefix sees,
    such as its proxy or its trusted certificates, so the shared prefix never
    sees it. Pass it as `env` to the runners. Another architecture keeps
    another prefix of that name."""
    suffix = "" if WINEARCH == "win32" else f"-{WINEARCH}"
    env = {"WINEPREFIX": str(BUILD / f"wineprefix-{name}{suffix}")}
    ensure_prefix(env)
    return env


def wine_command(*args: str, timeout: float = 60,
                 env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs one of Wine's own commands (reg, attrib, ...) in the prefix (the
    one of `env`, when it names another) and returns its exit status and
    output as text."""
    # Output through files, not pipes: a Wine server that this call happens
    # to start would hold a pipe open long after the command itself ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(["wine", *args], env=wine_env(env), stdout=out, stderr=err,
                              stdin=subprocess.DEVNULL, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(done.args, done.returncode,
                                           out.read().decode("utf-8", "replace"),
                                           err.read().decode("utf-8", "replace"))


def win_path(path: os.PathLike | str) -> str:
    """The Windows form of a Linux path, through Wine's Z: drive."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def quote_arg(arg: str) -> str:
    """Quotes one argument the way CommandLineToArgvW reads it back."""
    if arg and not any(c in arg for c in ' \t\n\v"'):
        return arg
    out, backslashes = ['"'], 0
    for c in arg:
        if c == "\\":
            backslashes += 1
        elif c == '"':
            out.append("\\" * (2 * backslashes + 1) + '"')
            backslashes = 0
        else:
            out.append("\\" * backslashes + c)
            backslashes = 0
    out.append("\\" * (2 * backslashes) + '"')
    return "".join(out)


def command_line(exe: os.PathLike | str, args: list[str]) -> str:
    return " ".join([quote_arg(win_path(exe))] + [quote_arg(a) for a in args])


@dataclass
class Result:
    code: int | None        # whole Windows exit code (signed), None when timed out
    stdout: bytes
    stderr: bytes
    timed_out: bool = False
    ms: int | None = None   # how long the run took, as the launcher measured it


def _encode_utf16(text: str) -> bytes:
    # surrogatepass keeps lone surrogates, which the fuzzing tests send on purpose.
    return text.encode("utf-16-le", "surrogatepass")


def run_lines(lines: list[str], *, limit_ms: int, cwd: os.PathLike | str | None = None,
              env: dict | None = None, stdin_data: bytes | None = None,
              timeout: float | None = None,
              together: bool = False) -> tuple[list[tuple[str, int]], bytes, bytes]:
    """Runs exact Windows command lines one after another through one
    launcher, or with `together` all at once (each then has `limit_ms` from
    the first start). Each result is (exit code in decimal, or "timeout" when
    the run passed `limit_ms` and was ended, or "nostart"; its time in ms).
    Raises subprocess.TimeoutExpired, after killing everything, when the
    whole batch passes `timeout` seconds."""
    with tempfile.TemporaryDirectory(prefix="zr-run-") as work:
        cmd_file = Path(work) / "cmds.txt"
        result_file = Path(work) / "results.txt"
        cmd_file.write_bytes(b"".join(_encode_utf16(line) + b"\0\0" for line in lines))
        proc = subprocess.Popen(
            ["wine", str(BIN / "launcher.exe"), win_path(cmd_file), win_path(result_file),
             str(limit_ms), *(["together"] if together else [])],
            cwd=cwd, env=wine_env(env), stdin=subprocess.PIPE if stdin_data else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(stdin_data, timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_group(proc)
            proc.communicate()
            raise
        if proc.returncode != 0 or not result_file.exists():
            raise RuntimeError(f"launcher failed ({proc.returncode}): {err.decode(errors='replace')}")
        results = []
        for line in result_file.read_text().splitlines():
            status, ms = line.split()
            results.append((status, int(ms)))
        return results, out, err


def run_raw(raw_command_line: str, *, cwd: os.PathLike | str | None = None, timeout: float = 60,
            env: dict | None = None, stdin_data: bytes | None = None) -> Result:
    """Runs an exact Windows command line and returns its whole exit code."""
    try:
        # The launcher ends the run at the limit; the outer bound only catches
        # a launcher that hangs itself.
        results, out, err = run_lines([raw_command_line], limit_ms=int(timeout * 1000), cwd=cwd,
                                      env=env, stdin_data=stdin_data, timeout=timeout + 30)
    except subprocess.TimeoutExpired:
        return Result(None, b"", b"", timed_out=True)
    status, ms = results[0]
    if status == "timeout":
        return Result(None, out, err, timed_out=True, ms=ms)
    if status == "nostart":
        raise RuntimeError(f"the launcher could not start: {raw_command_line[:200]}")
    return Result(int(status), out, err, ms=ms)


def run(exe: os.PathLike | str, args: list[str], **kwargs) -> Result:
    return run_raw(command_line(exe, args), **kwargs)


def run_with_file_size_limit(exe: os.PathLike | str, args: list[str], limit: int,
                             timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs a program with `wine` itself (so only the low 8 bits of its exit
    code come back) under a limit on the size its files may grow to: a write
    past `limit` bytes fails as it would on a full disk."""
    import resource

    def limited():
        # A write past the limit raises SIGXFSZ, which would end the process;
        # ignored, the write fails with EFBIG instead.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    ensure_prefix()  # the Wine server must not be started under the limit
    return subprocess.run(["wine", str(exe), *args], env=wine_env(), preexec_fn=limited,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          start_new_session=True)


def kill_group(proc: subprocess.Popen) -> None:
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def fault_fields(line: str) -> dict[str, int]:
    """The numbers a crash program prints when it has faulted, one line of
    "name=value" pairs (pid=.. tid=.. exptr=.. ...)."""
    return {k: int(v) for k, v in (item.split("=", 1) for item in line.split())}


class Background:
    """A Windows program left running while a test works, killed at the end."""

    def __init__(self, exe: os.PathLike | str, args: list[str], cwd=None, env=None):
        self.proc = subprocess.Popen(
            ["wine", str(exe)] + list(args), cwd=cwd, env=wine_env(env),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        self._pending = b""

    def readline(self, timeout: float = 30) -> str:
        """The next line of output. Reads the pipe itself, unbuffered, so a
        line that already arrived is never left waiting in a file buffer."""
        import select
        end = time.monotonic() + timeout
        while b"\n" not in self._pending:
            left = end - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                raise TimeoutError("no output from background program")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                line, self._pending = self._pending, b""
                return line.decode(errors="replace").strip()
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode(errors="replace").strip()

    def rest(self) -> str:
        """Everything not yet returned by readline, up to the end of output."""
        data = self._pending + self.proc.stdout.read()
        self._pending = b""
        return data.decode(errors="replace")

    def stop(self) -> None:
        if self.proc.poll() is None:
            kill_group(self.proc)
        self.proc.communicate()
