"""scripts/demo end to end: a real crash, dump, upload and account."""
import re
import subprocess

import locks
import winrun


def test_demo_reports_a_real_crash_end_to_end():
    # The suite's own Wine environment and server.
    env = winrun.wine_env({"REPORTER_BUILD_DIR": str(winrun.BUILD), "REPORTER_KEEP_WINE_SERVER": "1"})
    # The demo's crash report removes the browser's "Running" record, which
    # the record tests hold exclusively while they check it.
    with locks.running_record(shared=True):
        result = subprocess.run([str(winrun.REPO / "scripts" / "demo")], env=env, capture_output=True,
                                text=True, timeout=400, stdin=subprocess.DEVNULL)
    out = result.stdout
    assert result.returncode == 0, out + result.stderr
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
