"""The README's quick starts that run by hand, run as they stand: their
commands are taken from the README and their output is compared with the
output the README shows, so the two cannot drift apart."""
from __future__ import annotations

import os
import re
import subprocess

import pytest

import readme_blocks
import winrun
from servers import closed_port


def run_block(marker: str, tmp_path) -> subprocess.CompletedProcess:
    commands = readme_blocks.fenced_block(readme_blocks.readme(), marker)
    commands = commands.replace("8080", str(closed_port()))
    build = os.path.relpath(winrun.BUILD, winrun.REPO)
    if build != "build":
        commands = re.sub(r"(?<![\w/])build/", str(winrun.BUILD) + "/", commands)
    env = winrun.wine_env({"REPORTER_BUILD_DIR": str(winrun.BUILD), "TMPDIR": str(tmp_path)})
    return subprocess.run(["bash", "-c", commands], cwd=winrun.REPO, env=env,
                          capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL, start_new_session=True)


def the_report_arrived_whole(tmp_path) -> None:
    # The receiver kept the very archive that Dumps keeps, and nothing of
    # the report is left to send.
    (work,) = [p for p in tmp_path.iterdir() if p.name.startswith("tmp.")]
    (archive,) = (work / "app" / "Dumps").iterdir()
    assert archive.suffix == ".zip"
    (kept,) = (work / "received").glob("report-*/" + archive.name)
    assert kept.read_bytes() == archive.read_bytes()


@pytest.mark.parametrize("block, output", [
    ("quick start: a crash by hand", "output of the quick start"),
])
def test_quick_start_prints_what_the_readme_shows(tmp_path, registry_lock, running_shared, block, output):
    # registry_lock: no other test stores a machine identifier meanwhile,
    # so the report name has the empty one the README shows.
    result = run_block(block, tmp_path)
    expected = readme_blocks.fenced_block(readme_blocks.readme(), output)
    assert readme_blocks.normalized(result.stdout) == readme_blocks.normalized(expected), \
        result.stdout + result.stderr
    # Nothing of the blocks' own went wrong on the way (a wait that looked
    # for a file not yet there, a command not found).
    assert result.stderr == "", result.stderr
    the_report_arrived_whole(tmp_path)
