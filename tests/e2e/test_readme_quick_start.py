"""The README's quick starts, run as they stand: their commands are taken
from the README and their output is compared with the output the README
shows, so the two cannot drift apart. (The demo's is in test_demo.py.)"""
from __future__ import annotations

import base64
import os
import re
import shutil
import signal
import subprocess

import pytest

import readme_blocks
import locks
import servers
import winrun
from servers import closed_port


def run_block(marker: str, tmp_path, prefix: dict | None = None) -> subprocess.CompletedProcess:
    commands = readme_blocks.fenced_block(readme_blocks.readme(), marker)
    commands = commands.replace("8080", str(closed_port()))
    build = os.path.relpath(winrun.BUILD, winrun.REPO)
    if build != "build":
        commands = re.sub(r"(?<![\w/])build/", str(winrun.BUILD) + "/", commands)
    env = winrun.wine_env({"REPORTER_BUILD_DIR": str(winrun.BUILD), "TMPDIR": str(tmp_path), **(prefix or {})})
    proc = subprocess.Popen(["bash", "-c", commands], cwd=winrun.REPO, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        out, err = "", "the block did not end within 120 s"
    finally:
        # Whatever the block left running (a receiver it did not stop) is in
        # its process group, and goes with it.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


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
    ("quick start: sent later", "output of the quick start: sent later"),
])
def test_quick_start_prints_what_the_readme_shows(tmp_path, block, output):
    # The report name has the empty machine identifier the README shows, as
    # on a fresh machine: the blocks run in a prefix of their own, where no
    # test stores one (the shared prefix's registry is every test's to
    # change), one block at a time, as a reader runs them.
    prefix = winrun.private_prefix("readme")
    with locks.running_record(shared=False, prefix=prefix["WINEPREFIX"]):
        result = run_block(block, tmp_path, prefix)
    expected = readme_blocks.fenced_block(readme_blocks.readme(), output)
    assert readme_blocks.normalized(result.stdout) == readme_blocks.normalized(expected), \
        result.stdout + result.stderr
    # Nothing of the blocks' own went wrong on the way (a wait that looked
    # for a file not yet there, a command not found).
    assert result.stderr == "", result.stderr
    the_report_arrived_whole(tmp_path)


def test_a_build_for_your_own_server_sends_there_with_its_credentials(tmp_path):
    text = readme_blocks.readme()
    build, undo = (readme_blocks.fenced_block(text, marker) for marker in
                   ("quick start: own server", "quick start: own server, undone"))
    shown = readme_blocks.fenced_block(text, "output of the quick start: own server")
    url = "https://reports.example.com/up_pass/browserupload.php"
    assert url in build
    folder = tmp_path / "build-myserver"
    with servers.RecordingServer() as server:
        ours = f"http://127.0.0.1:{server.port}/up_pass/browserupload.php"
        done = subprocess.run(["bash", "-c", build.replace("build-myserver", str(folder)).replace(url, ours)],
                              cwd=winrun.REPO, capture_output=True, text=True, timeout=600,
                              stdin=subprocess.DEVNULL)
        assert done.returncode == 0, done.stdout + done.stderr
        printed = [line for line in done.stdout.splitlines() if line.strip()]
        assert readme_blocks.normalized("\n".join(printed[-2:])) == readme_blocks.normalized(shown), done.stdout

        # The program it made, alone in a folder without reporter.ini, posts
        # a log report to that server with those credentials.
        app = tmp_path / "app"
        app.mkdir()
        shutil.copy2(folder / "bin" / "reporter.exe", app / "reporter.exe")
        log = app / "zarnwifi.log"
        log.write_bytes(b"wifi log\r\n")
        result = winrun.run(app / "reporter.exe", ["--type=upload-wifi-report", f"--wifi-log={winrun.win_path(log)}"],
                            timeout=120)
        assert result.code == 0
        (request,) = server.wait_for(1)
    assert request.method == "POST" and request.target == "/up_pass/browserupload.php"
    assert request.header("Authorization") == "Basic " + base64.b64encode(b"user:password").decode()

    # Undone, the folder builds the built-in values again.
    done = subprocess.run(["bash", "-c", undo.replace("build-myserver", str(folder))], cwd=winrun.REPO,
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    cache = (folder / "CMakeCache.txt").read_text()
    assert ours not in cache and base64.b64encode(b"user:password").decode() not in cache
    assert re.search(r"^REPORTER_ENDPOINT_URL:\w+=http://reports\.zarnbrowser\.invalid/", cache, re.M), cache


def test_the_64_bit_build_for_your_own_server_is_made_as_the_readme_says(tmp_path):
    text = readme_blocks.readme()
    build = readme_blocks.fenced_block(text, "quick start: own server")
    # The flag the README's text says to add, added as it says.
    (flag,) = set(re.findall(r"`(-DCMAKE_TOOLCHAIN_FILE=\S+?)`", text))
    url = "https://reports.example.com/up_pass/browserupload.php"
    folder = tmp_path / "build-myserver64"
    commands = build.replace("build-myserver", str(folder)).replace("cmake -S . ", f"cmake -S . {flag} ", 1)
    done = subprocess.run(["bash", "-c", commands], cwd=winrun.REPO, capture_output=True, text=True,
                          timeout=600, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    program = (folder / "bin" / "reporter.exe").read_bytes()
    pe = int.from_bytes(program[0x3C:0x40], "little")
    assert program[pe:pe + 4] == b"PE\0\0"
    assert int.from_bytes(program[pe + 4:pe + 6], "little") == 0x8664  # x86-64
    assert url.encode("utf-16-le") in program
