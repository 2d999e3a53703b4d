"""The command line as the real process receives it: the system splitter's
quotes and backslashes, trimming, the switch table, and long values."""
import json

import pytest

import winrun

PROBE = winrun.BIN / "cmdline_probe.exe"


def probe(tail: str) -> dict:
    line = winrun.quote_arg(winrun.win_path(PROBE)) + (" " + tail if tail else "")
    result = winrun.run_raw(line, timeout=30)
    assert result.code == 0, result.stderr
    data = json.loads(result.stdout.decode("ascii"))
    data["args"] = data["items"][1:]
    return data


def values(data: dict) -> dict:
    return {name: entry["wide"] for name, entry in data["switches"].items()}


@pytest.mark.parametrize("tail, switches, args", [
    ('--type=dump-process -pid=12 /tid=3', {"type": "dump-process", "pid": "12", "tid": "3"},
     ["--type=dump-process", "-pid=12", "/tid=3"]),
    ('"--log-file=C:\\Users\\A B\\debug.log"', {"log-file": "C:\\Users\\A B\\debug.log"},
     ["--log-file=C:\\Users\\A B\\debug.log"]),
    ('"  --pid=12  "', {"pid": "12"}, ["--pid=12"]),
    ('--v="a b" c', {"v": "a b"}, ["--v=a b", "c"]),
    ('--v=a\\"b', {"v": 'a"b'}, ['--v=a"b']),
    ('"--dir=C:\\x\\\\" --n=1', {"dir": "C:\\x\\", "n": "1"}, ["--dir=C:\\x\\", "--n=1"]),
    ('--v=C:\\a\\b\\', {"v": "C:\\a\\b\\"}, ["--v=C:\\a\\b\\"]),
    ('"--v=unbalanced quote', {"v": "unbalanced quote"}, ["--v=unbalanced quote"]),
    ('--a==== --b=x=y', {"a": "===", "b": "x=y"}, ["--a====", "--b=x=y"]),
    ('--A=1 --a=2 -- --c=3', {"a": "2"}, ["--a=1", "--a=2", "--", "--c=3"]),
    ('\t --x=1 \t', {"x": "1"}, ["--x=1"]),
], ids=["prefixes", "quoted-path", "quoted-padding", "quoted-value", "escaped-quote",
        "backslashes-before-quote", "trailing-backslash", "unbalanced", "runs-of-equals",
        "fold-last-wins-marker", "outer-blank"])
def test_real_command_lines(tail, switches, args):
    data = probe(tail)
    assert values(data) == switches
    assert data["args"] == args
    assert data["items"][0].lower().endswith("cmdline_probe.exe")


def test_non_ascii_value_is_whole_wide_and_empty_ascii():
    data = probe('"--browser-info=C:\\Dokumente\\Z\u00fcrich \u65e5\u672c\\info.txt"')
    entry = data["switches"]["browser-info"]
    assert entry["wide"] == "C:\\Dokumente\\Z\u00fcrich \u65e5\u672c\\info.txt"
    assert entry["ascii"] == ""


def test_non_ascii_name_does_not_alias_an_ascii_name():
    # U+0174 and U+0165 narrowed to their low bytes would read "type".
    data = probe("--\u0174yp\u0165=dump-process")
    assert "type" not in data["switches"]
    assert data["args"] == ["--\u0174yp\u0165=dump-process"]


def test_value_at_the_command_line_limit_comes_back_whole():
    head = winrun.quote_arg(winrun.win_path(PROBE)) + " --sync="
    value = "x" * (32767 - 1 - len(head))
    data = probe("--sync=" + value)
    assert data["switches"]["sync"]["wide"] == value
    assert data["switches"]["sync"]["ascii"] == value


def test_blank_only_tail_gives_no_switches():
    data = probe("   \t  ")
    assert data["switches"] == {} and data["args"] == []
