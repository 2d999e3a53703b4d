"""Generated command lines through the real reporter.exe: every run ends by
itself with the exit code its switches choose, never an exception status, and
writes nothing outside the folders its job may write."""
from __future__ import annotations

import os
import random
import re
import sys
from pathlib import Path

import pytest

import winrun
from apps import Placed, report_endpoint
from hostile_support import is_exception_status
from servers import closed_port

SEED = int(os.environ.get("REPORTER_FUZZ_SEED", "20261220"))
BATCHES = 40
RUNS_PER_BATCH = 50  # 2,000 command lines in all
LIMIT_MS = 30000

BLANKS = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(chr(c) for c in range(0x2000, 0x200B)) + \
         "\u2028\u2029\u202f\u205f\u3000"
KNOWN = ["type", "sync", "stats-url", "process-type", "version", "shutdown", "pid", "tid", "exptr",
         "browser-info", "dump-file", "log-file", "fulldump", "event", "no-upload", "wifi-log",
         "wifi-net-info", "upload-wifi-event", "vantle-log", "vantle-no-elevate-log",
         "close-browser-stats", "browser_process_id", "normal-stats1", "normal-stats2",
         "normal-stats3"]
TYPES = ["dump-process", "jank-process", "upload-wifi-report", "upload-vantle-log", "Dump-Process",
         "dump-process ", "", "x", "dump-proc\u00e9ss"]
# Numbers at and past the 32-bit limits; none names a live process.
NUMBERS = ["0", "-1", "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295",
           "4294967296", "99999999999999999999", "+7", "  -0", "12abc", "abc", "0x10", "1e9", ""]
WAITABLE_NUMBERS = [n for n in NUMBERS if n not in ("12abc",)]



class Generator:
    def __init__(self, rng: random.Random, port: int, work: Path):
        self.rng = rng
        self.port = port
        self.work = work

    def text(self) -> str:
        r = self.rng
        kind = r.randrange(9)
        if kind == 0:
            return ""
        if kind == 1:
            return "".join(r.choice("abcXYZ019 ._-\\/:") for _ in range(r.randrange(1, 20)))
        if kind == 2:
            return "".join(chr(r.choice([0xe9, 0x4e2d, 0x0174, 0x0165, 0xfffd, 0x20ac, 0xd83d]))
                           for _ in range(r.randrange(1, 8)))
        if kind == 3:
            return r.choice(['"', '\\"', '\\\\', 'a\\', 'say "hi"', '\\\\"\\', '"""'])
        if kind == 4:
            return "=" * r.randrange(1, 6) + r.choice(["", "x", "=y"])
        if kind == 5:
            return r.choice(NUMBERS)
        if kind == 6:
            return self.path()
        if kind == 7:
            return self.url()
        return r.choice(BLANKS) + "v" + r.choice(BLANKS)

    def path(self) -> str:
        r = self.rng
        return r.choice([
            "C:\\no\\such\\folder\\x.log",
            "..\\..\\..\\..\\..\\no-such-" + str(r.randrange(10**6)) + ".log",
            "missing.log", "sub\\..\\..\\missing.dmp", "\\\\?\\C:\\nope\\x", ".", "..", "C:",
            "Z:" + str(self.work).replace("/", "\\") + "\\logs\\wifi.log",
            "Z:" + str(self.work).replace("/", "\\") + "\\logs",
            "x" * 300 + ".log", "C:\\" + "d\\" * 130 + "x.log", "a.dmp", "abc",
        ])

    def url(self) -> str:
        r = self.rng
        return r.choice([
            f"http://127.0.0.1:{self.port}/", f"http://127.0.0.1:{self.port}/stats?a=1&b=\u00e9",
            f"https://127.0.0.1:{self.port}/x", "ftp://127.0.0.1/x", "http://", "://", "http:///x",
            "http://127.0.0.1:99999/", f"http://127.0.0.1:{self.port}/" + "p" * 300,
            "no url at all",
        ])

    def value_for(self, name: str) -> str:
        r = self.rng
        lname = name.lower()
        if lname == "type":
            return r.choice(TYPES) if r.random() < 0.8 else self.text()
        if lname in ("pid", "tid", "exptr"):
            return r.choice(NUMBERS)
        if lname == "browser_process_id":
            return r.choice(WAITABLE_NUMBERS)
        if lname in ("sync", "stats-url", "close-browser-stats") or lname.startswith("normal-stats"):
            return self.url() if r.random() < 0.7 else self.text()
        if lname == "dump-file":
            # The job moves the file it names; only names of nothing here.
            return r.choice(["missing.dmp", "C:\\no\\such\\x.dmp", "..\\..\\gone.dmp", "", "a"])
        if lname in ("log-file", "wifi-log", "wifi-net-info", "vantle-log",
                     "vantle-no-elevate-log"):
            return self.path() if r.random() < 0.8 else self.text()
        return self.text()

    def switch(self) -> str:
        r = self.rng
        name = r.choice(KNOWN) if r.random() < 0.8 else r.choice(
            ["", "-", "x", "typ", "types", "\u0174yp\u0165", "t\u00ffpe", "sync2", "=", "a b"])
        name = "".join(c.upper() if r.random() < 0.3 else c for c in name)
        prefix = r.choice(["--", "-", "/", "---", ""]) if r.random() < 0.95 else ""
        sep = r.choice(["=", "=", "=", "", "=="])
        value = "" if sep == "" else self.value_for(name)
        arg = prefix + name + sep + value
        if r.random() < 0.1:
            arg = r.choice(BLANKS) + arg + r.choice(BLANKS)
        return arg

    def args(self) -> list[str]:
        r = self.rng
        args = [self.switch() for _ in range(r.randrange(0, 8))]
        if r.random() < 0.05:
            args.insert(r.randrange(len(args) + 1), "--")
        if r.random() < 0.05:
            args.insert(r.randrange(len(args) + 1), r.choice(["-", "/", "loose", ""]))
        return args


def parsed_names(args: list[str]) -> dict[str, str]:
    """The switch table that the program's parser builds from these arguments."""
    table: dict[str, str] = {}
    for arg in args:
        item = arg.strip(BLANKS)
        if item == "--":
            break
        p = 2 if item.startswith("--") else (1 if item[:1] in ("-", "/") else 0)
        if p == 0 or p == len(item):
            continue
        text, _, value = item.partition("=")
        key = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)
        kp = 2 if key.startswith("--") else (1 if key[:1] in ("-", "/") else 0)
        table[key[kp:]] = value
    return table


# Wine 8.0's URL opener crashes on a URL whose scheme is empty or "ftp" with no
# "//" after it (tests/wine-gaps.md); Windows refuses such a URL instead.
WINE_GAP_URL = re.compile(r"(?i)(ftp)?:(?!//)")


def meets_wine_gap(args: list[str]) -> bool:
    """True when the job would hand such a URL to the URL opener."""
    table = parsed_names(args)
    if "type" in table:
        fetched = [table.get("stats-url", "")] if table["type"] == "dump-process" else []
    elif "sync" in table:
        fetched = []
    else:
        fetched = [table.get("close-browser-stats", "")]
        n = 1
        while table.get(f"normal-stats{n}", ""):
            fetched.append(table[f"normal-stats{n}"])
            n += 1
    return any(WINE_GAP_URL.match(url) for url in fetched if url)


def expected_code(args: list[str]) -> int:
    table = parsed_names(args)
    if "type" in table:
        return 0
    if "sync" in table:
        return -1  # no URL here reaches a server that answers
    return 0


def snapshot(root: Path) -> dict[str, tuple[int, int]]:
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            st = p.lstat()
            out[str(p.relative_to(root))] = (st.st_size if p.is_file() else -1, st.st_mtime_ns)
    return out


@pytest.mark.parametrize("batch", range(BATCHES))
def test_generated_command_lines(batch, tmp_path, figures, running_shared):
    rng = random.Random(SEED * 1000 + batch)
    work = tmp_path / "work"
    (work / "logs").mkdir(parents=True)
    (work / "logs" / "wifi.log").write_bytes(b"wifi log line\r\n" * 20)
    port = closed_port()
    app = Placed(tmp_path / "app", endpoint=report_endpoint(port)).folder
    exe = app / "reporter.exe"
    gen = Generator(rng, port, work)

    lines, expected, arg_lists = [], [], []
    exe_text = winrun.quote_arg(winrun.win_path(exe))
    for i in range(RUNS_PER_BATCH):
        args = gen.args()
        if i == 0 and batch % 8 == 0:
            # One value at the length limit of a whole command line.
            name = rng.choice(["sync", "version", "log-file", "type"])
            head = exe_text + f" --{name}="
            args = [f"--{name}=" + "v" * (32767 - 1 - len(head))]
        line = " ".join([exe_text] + [winrun.quote_arg(a) for a in args])
        if len(line) > 32766:
            continue
        lines.append(line)
        arg_lists.append(args)
        expected.append(expected_code(args))

    before_work = snapshot(work)
    results, out, err = winrun.run_lines(lines, limit_ms=LIMIT_MS, cwd=work,
                                         timeout=LIMIT_MS / 1000 * len(lines) + 60)

    codes = [status for status, _ in results]
    gaps = [meets_wine_gap(a) for a in arg_lists]
    crashes = sum(1 for c, e, g in zip(codes, expected, gaps)
                  if not g and c != str(e) and (c == "timeout" or (c.lstrip("-").isdigit() and
                                                                   is_exception_status(int(c)))))
    slow = sorted(((ms, a) for (_, ms), a in zip(results, arg_lists)), key=lambda x: -x[0])[:3]
    figures("command-line fuzzing", runs=len(results), crashes=crashes, gaps=sum(gaps))
    print(f"slowest runs: {slow}", file=sys.stderr)
    assert len(results) == len(lines)
    wrong = [(arg_lists[i], codes[i], expected[i]) for i in range(len(lines))
             if codes[i] != str(expected[i]) and not gaps[i]]
    assert not wrong, f"seed {SEED} batch {batch}: {wrong[:3]}"
    assert out == b"" and err == b""

    # Only "Dumps" may appear beside the program; the working folder, which
    # the log jobs write into and clean, must be as it was.
    assert {p.name for p in app.iterdir()} <= {"Dumps", "reporter.exe", "reporter.ini"}
    assert snapshot(work) == before_work
    leftovers = sorted(p.name for p in tmp_path.iterdir())
    assert leftovers == ["app", "work"]


@pytest.mark.xfail(strict=True, reason="known Wine gap: the URL opener crashes on ':x' and 'ftp:x' "
                   "(tests/wine-gaps.md); Windows refuses the URL and the ping job ends with 0")
@pytest.mark.parametrize("url", [":Z", "ftp:x"])
def test_ping_of_a_url_without_scheme_ends_with_zero(tmp_path, url):
    result = winrun.run(winrun.BIN / "reporter.exe", [f"--normal-stats1={url}"], cwd=tmp_path, timeout=30)
    assert result.code == 0


def test_the_url_opener_probe_shows_the_wine_gap(tmp_path):
    """The probe for the gap above, outside the program: if this starts to
    pass through without a crash, the gap is gone and its entry can go."""
    crashed = winrun.run(winrun.BIN / "url_open_probe.exe", [":Z"], cwd=tmp_path, timeout=30)
    refused = winrun.run(winrun.BIN / "url_open_probe.exe", ["gopher://a"], cwd=tmp_path, timeout=30)
    assert refused.code == 0 and refused.stdout.startswith(b"failed")
    assert crashed.code == -0x3FFFFFFB  # 0xC0000005, inside the platform's own URL opener
