"""The README's crash quick start, run as it stands: its commands
are taken from the README and their output is compared with the output the
README shows, so the two cannot drift apart."""
from __future__ import annotations

import os
import re
import subprocess

import winrun
from servers import closed_port

README = winrun.REPO / "README.md"


def fenced_block(text: str, marker: str) -> str:
    """The fenced block that follows the comment `<!-- marker -->`."""
    found = re.search(r"<!-- " + re.escape(marker) + r" -->\n```[a-z]*\n(.*?)```\n", text, re.S)
    assert found, f"README has no block after <!-- {marker} -->"
    return found.group(1)


def normalized(lines: str) -> list[str]:
    """The lines with what differs between runs (the temporary folder,
    GUIDs, numbers, column padding) reduced to placeholders."""
    result = []
    for line in lines.splitlines():
        line = re.sub(r"\S*/tmp\.[A-Za-z0-9]+", "<work>", line)
        line = re.sub(r"[0-9a-f]{32}", "<guid>", line)
        line = re.sub(r"\d+", "<n>", line)
        line = " ".join(line.split())
        if line:
            result.append(line)
    return result


def test_the_crash_quick_start_prints_what_the_readme_shows(tmp_path, registry_lock, running_shared):
    # registry_lock: no other test stores a machine identifier meanwhile,
    # so the report name has the empty one the README shows.
    text = README.read_text(encoding="utf-8")
    commands = fenced_block(text, "quick start: a crash through the client")
    expected = fenced_block(text, "output of the quick start")

    commands = commands.replace("8080", str(closed_port()))
    build = os.path.relpath(winrun.BUILD, winrun.REPO)
    if build != "build":
        commands = re.sub(r"(?<![\w/])build/", str(winrun.BUILD) + "/", commands)

    env = winrun.wine_env({"REPORTER_BUILD_DIR": str(winrun.BUILD), "TMPDIR": str(tmp_path)})
    result = subprocess.run(["bash", "-c", commands], cwd=winrun.REPO, env=env,
                            capture_output=True, text=True, timeout=120,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    assert normalized(result.stdout) == normalized(expected), result.stdout + result.stderr

    # The report went whole: the receiver kept the archive it was sent.
    (work,) = [p for p in tmp_path.iterdir() if p.name.startswith("tmp.")]
    (archive,) = (work / "app" / "Dumps").iterdir()
    (kept,) = (work / "received").glob("report-*/" + archive.name)
    assert kept.read_bytes() == archive.read_bytes()
