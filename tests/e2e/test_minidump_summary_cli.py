"""minidump_summary.py as a newcomer runs it: by its own name, on a dump or
on a report archive, with --help, printing hex beside decimal."""
from __future__ import annotations

import json
import subprocess

import pytest

import winrun
from receiver_support import archive as zipped
from test_minidump_summary import TOOL, build_dump


def run_tool(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(TOOL), *args], capture_output=True, text=True, timeout=60)


def test_it_runs_by_its_own_name_and_answers_help():
    mode = subprocess.run(["git", "ls-files", "-s", str(TOOL)], cwd=winrun.REPO, capture_output=True,
                          text=True).stdout.split()[0]
    assert mode == "100755"
    out = run_tool("--help")
    assert out.returncode == 0
    assert "FILE" in out.stdout and ".zip" in out.stdout and "Process.dmp" in out.stdout
    assert run_tool().returncode == 2


def test_a_report_archive_reads_as_its_dump(tmp_path):
    dump = build_dump()
    (tmp_path / "Process.dmp").write_bytes(dump)
    (tmp_path / "report.zip").write_bytes(zipped([("Process.dmp", dump), ("debug.log", b"log\r\n")]))
    from_dump, from_archive = run_tool(str(tmp_path / "Process.dmp")), run_tool(str(tmp_path / "report.zip"))
    assert from_dump.returncode == from_archive.returncode == 0
    assert json.loads(from_archive.stdout) == json.loads(from_dump.stdout)


@pytest.mark.parametrize("content, error", [
    (zipped([("debug.log", b"log")]), "the archive holds no Process.dmp"),
    (zipped([("Process.dmp", b"MDMP")]), "no MDMP signature"),
    (b"PK\x03\x04" + b"\0" * 40, "not a readable archive"),
], ids=["no-dump-entry", "dump-entry-not-a-dump", "damaged-archive"])
def test_an_archive_without_a_readable_dump_is_an_error(tmp_path, content, error):
    (tmp_path / "report.zip").write_bytes(content)
    out = run_tool(str(tmp_path / "report.zip"))
    assert out.returncode == 1
    assert error in json.loads(out.stdout)["error"]


def test_codes_and_addresses_are_also_in_hex(tmp_path):
    (tmp_path / "Process.dmp").write_bytes(build_dump(exception_address=0x7BC01234))
    summary = json.loads(run_tool(str(tmp_path / "Process.dmp")).stdout)
    exception = summary["exception"]
    assert (exception["code"], exception["code_hex"]) == (0xC0000005, "0xC0000005")
    assert (exception["address"], exception["address_hex"]) == (0x7BC01234, "0x7BC01234")
    assert exception["parameters_hex"] == ["0x00000001", "0x00000010"]
    assert [(m["base_hex"], m["size_hex"]) for m in summary["modules"]] == [
        ("0x00400000", "0x00010000"), ("0x7BC00000", "0x00100000")]
    assert summary["flags_hex"] == "0x00000160"
    assert exception["thread_id"] == 252 and "thread_id_hex" not in exception
