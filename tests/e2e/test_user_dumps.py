"""Where "Dumps" beside the program cannot be made or written, the crash job
uses the user's own %LOCALAPPDATA%\\ZarnBrowser\\Dumps, with the same
layout, and delivery passes and bounds look after both places, each bounded
on its own. Tried as a user who really cannot write the program folder: a
second Linux user, made by the test (so it needs root, which CI has), runs
Wine in a prefix of its own against a program folder that root owns."""
from __future__ import annotations

import os
import pwd
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

import locks
import winrun
from apps import Placed, report_endpoint
from crash_runs import CrashReporter
from kept_reports import (Endpoint, ago, entries, group_names, make_group, marker_text,
                          new_report_name, read_marker, user_dumps_folder, user_dumps_prefix)

USER = "zrdumpsuser"


# --- the second user ---------------------------------------------------------------

class SecondUser:
    """A Linux user that is not root, with a home and a Wine prefix of its
    own under the build folder, and a folder of its test runs that it may
    traverse but not write unless a test says so."""

    def __init__(self, name: str):
        self.name = name
        # Another architecture keeps a place of its own, prefix and all, as
        # the shared prefixes do: the two lanes of a run may use it at once.
        suffix = "" if winrun.WINEARCH == "win32" else f"-{winrun.WINEARCH}"
        self.root = winrun.BUILD / f"second-user{suffix}"
        self.home = self.root / "home"
        self.prefix = self.root / "wineprefix"
        self.runs = self.root / "runs"
        entry = pwd.getpwnam(name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.dumps = user_dumps_folder(self.prefix, name)

    def env(self) -> dict:
        env = {key: value for key, value in winrun.wine_env().items()
               if key in ("LANG", "LC_ALL", "WINEARCH", "WINEDEBUG", "WINEDLLOVERRIDES")}
        env.update(HOME=str(self.home), USER=self.name, LOGNAME=self.name,
                   PATH="/usr/local/bin:/usr/bin:/bin",
                   WINEPREFIX=str(self.prefix))
        return env

    def command(self, *args: str) -> list[str]:
        # runuser drops root entirely; the environment is the one given here.
        return ["runuser", "-u", self.name, "--", "env", "-i",
                *[f"{k}={v}" for k, v in self.env().items()], *args]

    def run(self, *args: str, timeout: float = 180) -> subprocess.CompletedProcess:
        return subprocess.run(self.command(*args), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, start_new_session=True)

    def make_prefix(self) -> None:
        if (self.prefix / ".ready").exists():
            return
        shutil.rmtree(self.prefix, ignore_errors=True)
        # Wine takes only a prefix its user owns.
        self.prefix.mkdir()
        os.chown(self.prefix, self.uid, self.gid)
        done = self.run("wineboot", "-i", timeout=300)
        assert done.returncode == 0, done.stderr[-2000:]
        self.run("wineserver", "-w", timeout=300)
        # Wine's DLLs, shared with the lane's prefix (read-only to this user).
        if (winrun.WINEPREFIX / ".ready").exists():
            subprocess.run([str(winrun.REPO / "scripts" / "share-prefix-files"), str(self.prefix),
                            str(winrun.WINEPREFIX)], check=True, timeout=300)
        (self.prefix / ".ready").touch()

    def stop_server(self) -> None:
        self.run("wineserver", "-k", timeout=60)


def make_user(name: str) -> None:
    try:
        pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "--no-create-home", "--shell", "/bin/sh", name], check=True,
                       capture_output=True)


@pytest.fixture(scope="module")
def second_user():
    if os.geteuid() != 0:
        pytest.skip("making a second user and running Wine as it needs root (CI runs as root)")
    if not shutil.which("useradd") or not shutil.which("runuser"):
        pytest.skip("useradd and runuser are needed to run as a second user")
    make_user(USER)
    user = SecondUser(USER)
    for folder in (user.root, user.runs):
        folder.mkdir(parents=True, exist_ok=True)
        folder.chmod(0o755)
    # The user's prefix and place of "Dumps" serve one test at a time, of
    # whichever worker.
    with locks.prefix_settings("second-user"):
        for folder in (user.home, user.prefix):
            folder.mkdir(parents=True, exist_ok=True)
            os.chown(folder, user.uid, user.gid)
        user.make_prefix()
    yield user
    with locks.prefix_settings("second-user"):
        user.stop_server()


@pytest.fixture
def install(second_user, request):
    """A program folder for one test, owned by root and not writable by the
    second user, and that user's place of "Dumps", emptied before and after."""
    folder = second_user.runs / request.node.name.replace("[", "-").replace("]", "")
    with locks.prefix_settings("second-user"):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        shutil.rmtree(second_user.dumps.parent, ignore_errors=True)
        try:
            yield folder
        finally:
            shutil.rmtree(second_user.dumps.parent, ignore_errors=True)
            shutil.rmtree(folder, ignore_errors=True)


def owned_by(path: Path, user: SecondUser) -> None:
    for item in [path, *path.rglob("*")]:
        os.chown(item, user.uid, user.gid)


class UserApp:
    """reporter.exe in `folder`, run by the second user."""

    def __init__(self, user: SecondUser, folder: Path, endpoint, settings: dict | None = None):
        self.user = user
        self.placed = Placed(folder / "app", endpoint=report_endpoint(endpoint), settings=settings)
        self.folder = self.placed.folder
        self.sources = folder / "sources"
        self.sources.mkdir(exist_ok=True)
        os.chown(self.sources, user.uid, user.gid)
        for path in (self.folder, self.placed.exe, self.folder / "reporter.ini"):
            path.chmod(path.stat().st_mode | stat.S_IRGRP | stat.S_IROTH
                       | (stat.S_IXOTH | stat.S_IXGRP if path.is_dir() else 0))

    def run(self, *args: str) -> None:
        done = self.user.run("wine", str(self.placed.exe), *args)
        assert done.returncode == 0 and done.stdout == b"", (done.returncode, done.stdout, done.stderr)

    def crash(self, *args: str) -> None:
        source = self.sources / f"{os.urandom(6).hex()}.dmp"
        source.write_bytes(b"MDMP the browser's own dump")
        os.chown(source, self.user.uid, self.user.gid)
        self.run("--type=dump-process", "--process-type=user", "--version=3.0",
                 f"--dump-file={winrun.win_path(source)}", *args)


def test_the_second_user_cannot_write_the_program_folder(second_user, install):
    probe = second_user.run("sh", "-c", f"touch '{install}/probe'")
    assert probe.returncode != 0 and not (install / "probe").exists()


def test_a_report_is_made_and_sent_from_the_users_place(second_user, install, endpoint):
    app = UserApp(second_user, install, endpoint)
    app.crash()
    assert not (app.folder / "Dumps").exists()
    [name] = group_names(second_user.dumps)
    assert entries(second_user.dumps) == [f"{name}.zip"]
    [upload] = endpoint.sent_names()
    assert upload == name
    filename = endpoint.posts()[0]
    assert b"\\AppData\\Local\\ZarnBrowser\\Dumps\\" + name.encode() + b".zip" in filename.raw


def test_a_report_kept_in_the_users_place_is_delivered_later(second_user, install, endpoint):
    app = UserApp(second_user, install, endpoint, {"PendingBackoffMinutes": "0"})
    endpoint.status = 503
    app.crash()
    [name] = group_names(second_user.dumps)
    assert entries(second_user.dumps) == [name, f"{name}.pending", f"{name}.zip"]
    assert read_marker(second_user.dumps / f"{name}.pending")["attempts"] == "1"
    endpoint.status = 200
    app.run()  # the statistics pings' pass
    assert endpoint.sent_names() == [name, name]
    assert entries(second_user.dumps) == [f"{name}.zip"]


def test_the_users_place_is_bounded(second_user, install, endpoint):
    app = UserApp(second_user, install, endpoint, {"KeepReports": "2"})
    old = [new_report_name() for _ in range(3)]
    for age, name in zip((3, 2, 1), old):
        make_group(second_user.dumps, name, age_days=age)
    owned_by(second_user.dumps.parent, second_user)
    app.crash()
    made = group_names(second_user.dumps) - set(old)
    assert group_names(second_user.dumps) == {old[2], *made} and len(made) == 1


def test_a_file_in_the_way_sends_the_run_to_the_users_place(second_user, install, endpoint):
    app = UserApp(second_user, install, endpoint)
    # The program folder is the user's own this time; only the file stops it.
    owned_by(app.folder, second_user)
    (app.folder / "Dumps").write_bytes(b"not a folder")
    app.crash()
    assert (app.folder / "Dumps").read_bytes() == b"not a folder"
    [name] = group_names(second_user.dumps)
    assert endpoint.sent_names() == [name]


def test_a_dumps_folder_that_takes_no_file_sends_the_run_to_the_users_place(second_user, install,
                                                                          endpoint):
    app = UserApp(second_user, install, endpoint)
    # "Dumps" is there beside the program, empty, and the user may read it
    # but not write it: it takes no report.
    dumps = app.folder / "Dumps"
    dumps.mkdir()
    dumps.chmod(0o755)
    app.crash()
    assert list(dumps.iterdir()) == []
    [name] = group_names(second_user.dumps)
    assert entries(second_user.dumps) == [f"{name}.zip"]
    assert endpoint.sent_names() == [name]


def test_beside_the_program_stays_the_first_choice(second_user, install, endpoint):
    app = UserApp(second_user, install, endpoint)
    owned_by(app.folder, second_user)
    endpoint.status = 503
    app.crash()
    [name] = group_names(app.folder / "Dumps")
    assert (app.folder / "Dumps" / f"{name}.pending").exists()
    assert not second_user.dumps.parent.exists()


# --- both places, in one user's prefix ---------------------------------------------------

def test_each_place_is_bounded_on_its_own_and_both_are_delivered_from(tmp_path, running_shared):
    with Endpoint() as endpoint, user_dumps_prefix() as (env, user_dumps):
        app = CrashReporter(tmp_path / "app", endpoint, {"KeepReports": "2"}, env=env)
        beside = [new_report_name(kind="beside") for _ in range(2)]
        own = [new_report_name(kind="own") for _ in range(2)]
        for n, (a, b) in enumerate(zip(beside, own)):
            make_group(app.dumps, a, age_days=4 - n)
            make_group(user_dumps, b, age_days=2 - n)
        app.pings()
        # Two in each: within a bound of two, each on its own.
        assert group_names(app.dumps) == set(beside)
        assert group_names(user_dumps) == set(own)

        # A pending report in each place: one pass sends both, the first
        # place first.
        pending = {new_report_name(kind="pa"): app.dumps, new_report_name(kind="pb"): user_dumps}
        for name, dumps in pending.items():
            make_group(dumps, name, age_days=0.1,
                       pending=marker_text(1, ago(days=1), ago(days=1)))
        app.point_at(endpoint, {"KeepReports": "0"})
        app.pings()
        assert endpoint.sent_names() == list(pending)
        for name, dumps in pending.items():
            assert entries(dumps).count(f"{name}.zip") == 1
            assert not (dumps / f"{name}.pending").exists()


def test_a_report_no_place_can_take_leaves_the_users_place_alone(tmp_path, running_shared):
    # A version so long that the report's name fits no path.
    with Endpoint() as endpoint, user_dumps_prefix() as (env, user_dumps):
        app = CrashReporter(tmp_path / "app", endpoint, env=env)
        app.run(*app.crash_args("--version=" + "v" * 32000)[1:])
        assert not user_dumps.parent.exists()
        assert endpoint.posts() == []


def test_a_failed_upload_in_the_first_place_holds_the_other_back(tmp_path, running_shared):
    with Endpoint(status=503) as endpoint, user_dumps_prefix() as (env, user_dumps):
        app = CrashReporter(tmp_path / "app", endpoint, env=env)
        first, second = new_report_name(kind="pa"), new_report_name(kind="pb")
        make_group(app.dumps, first, age_days=1, pending=marker_text(1, ago(days=1), ago(days=1)))
        make_group(user_dumps, second, age_days=1, pending=marker_text(1, ago(days=1), ago(days=1)))
        app.pings()
        assert endpoint.sent_names() == [first]
        assert read_marker(user_dumps / f"{second}.pending")["attempts"] == "1"
