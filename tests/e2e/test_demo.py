"""scripts/demo end to end: a real crash, dump, upload and account; the
README's account of it; and --serve of an earlier run's reports."""
import base64
import re
import signal
import subprocess
import urllib.error
import urllib.request

import pytest

import locks
import readme_blocks
import winrun

DEMO = winrun.REPO / "scripts" / "demo"


@pytest.fixture(scope="module")
def demo_output():
    # The suite's own Wine environment and server.
    env = winrun.wine_env({"REPORTER_BUILD_DIR": str(winrun.BUILD), "REPORTER_KEEP_WINE_SERVER": "1"})
    # The demo's crash report removes the browser's "Running" record, which
    # the record tests hold exclusively while they check it.
    with locks.running_record(shared=True):
        result = subprocess.run([str(DEMO)], env=env, capture_output=True,
                                text=True, timeout=400, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_demo_reports_a_real_crash_end_to_end(demo_output):
    out = demo_output
    assert out.rstrip().endswith("demo passed")
    assert re.search(r"report folder: Dumps\\browser_browser_1\.0\.0-demo_[^_]*_[0-9a-f]{32}_0 ", out)
    assert re.search(r"Process\.dmp\s+\d+ bytes", out) and "browser_info.log" in out and "debug.log" in out
    assert re.search(r"minidump: exception 0xC0000005 in thread \d+ at 0x[0-9A-F]{8,16} in .*demo_browser\.exe", out)
    assert re.search(r"#0 +demo_browser\.exe +demo::MeasureTabTitle\(demo::Tab const&\) \+0x[0-9A-F]+ +at "
                     r"demo_browser_tool\.cpp:\d+", out)
    assert re.search(r"#4 +demo_browser\.exe +demo::OpenWindow\(int\)", out)
    assert re.search(r"report page: http://127\.0\.0\.1:\d+/reports/report-[0-9-]+", out)
    stored = re.search(r"received report stored in (\S+)", out).group(1)
    assert (winrun.Path(stored) / "report.json").is_file()


def build_shown() -> str:
    """The build folder as the demo names it: relative to the clone when inside it."""
    try:
        return str(winrun.BUILD.relative_to(winrun.REPO))
    except ValueError:
        return str(winrun.BUILD)


def test_demo_says_what_it_does_before_its_first_result(demo_output):
    # The set-up, the build and Wine's start print nothing of their own.
    first = demo_output.splitlines()[:3]
    assert [line.split(" (")[0] for line in first] == [
        "demo: checking the set-up", "demo: building into " + build_shown(), "demo: starting Wine"]


def test_readme_shows_what_the_demo_prints(demo_output):
    expected = readme_blocks.fenced_block(readme_blocks.readme(), "output of the demo")
    assert readme_blocks.shown_in(expected, demo_output), demo_output


def serve(run: str, credentials: str) -> subprocess.Popen:
    """--serve with `credentials` as the operator's, which the pages take."""
    env = dict(winrun.wine_env(), REPORTER_BUILD_DIR=str(winrun.BUILD),
               REPORT_RECEIVER_OPERATOR_CREDENTIALS=credentials)
    return subprocess.Popen([str(DEMO), "--serve", run], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)


def test_serve_shows_an_earlier_runs_reports_without_a_new_demo(demo_output):
    stored = winrun.Path(re.search(r"received report stored in (\S+)", demo_output).group(1))
    run = stored.parent.parent
    reports_before = sorted(p.name for p in (run / "received").iterdir())
    credentials = base64.b64encode(b"viewer:another-password").decode()
    proc = serve(str(run), credentials)
    try:
        assert proc.stdout.readline().strip() == f"the reports of {run}"
        serving = proc.stdout.readline()
        page = re.search(r"serving the reports page at (http://127\.0\.0\.1:\d+/) ", serving).group(1)
        request = urllib.request.Request(page, headers={"Authorization": "Basic " + credentials})
        with urllib.request.urlopen(request, timeout=30) as answer:
            assert stored.name in answer.read().decode()
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(page, timeout=30)
        assert refused.value.code == 401
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, out + err
    # Its receiver went with it, and no demo ran: the store holds what it held.
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(page, timeout=5)
    assert sorted(p.name for p in (run / "received").iterdir()) == reports_before


@pytest.mark.parametrize("run, says", [
    ("/nonexistent-demo-run", "is not a demo run: it has no received/ folder"),
    ("last", None),
])
def test_serve_without_credentials_or_run_says_so(demo_output, run, says):
    if says:
        proc = serve(run, base64.b64encode(b"a:b").decode())
        code, message = 1, says
    else:
        proc = serve(run, "")
        code, message = 2, "--serve needs REPORT_RECEIVER_OPERATOR_CREDENTIALS"
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == code and message in err, out + err
