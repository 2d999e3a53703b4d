"""The receiver's pages as a person sees them: Debian's Chromium, headless,
loads them from a receiver holding real crash reports, and the test reads
the live DOM."""
from __future__ import annotations

import base64

import pytest

from headless_browser import HeadlessBrowser, chromium_program
from receiver_support import (CREDENTIALS, CRASHES, TAB_TITLE_STACK, ReceiverProcess, copy_store,
                              shared_crash_store)



@pytest.fixture(scope="module")
def receiver(tmp_path_factory):
    crashes = shared_crash_store(tmp_path_factory)
    store = copy_store(crashes, tmp_path_factory.mktemp("pages") / "store")
    with ReceiverProcess(store) as r:
        yield r, crashes


def test_pages_in_a_real_browser(receiver):
    r, crashes = receiver
    program = chromium_program()
    assert program, "chromium is not installed (scripts/bootstrap installs it)"
    user_password = base64.b64decode(CREDENTIALS).decode()
    base = f"http://{user_password}@127.0.0.1:{r.port}"
    with HeadlessBrowser(program) as browser:
        browser.load(base + "/")
        groups = browser.evaluate("""Array.from(document.querySelectorAll('tr.group')).map(row => ({
            signature: row.querySelector('.signature').innerText,
            count: row.querySelector('.count').textContent,
            versions: row.querySelector('.versions').textContent,
            types: row.querySelector('.process-types').textContent,
            links: Array.from(row.querySelectorAll('.reports a')).map(a => a.getAttribute('href'))}))""")
        assert len(groups) == 2
        # Newest first: the bookmarks crash came last.
        assert [g["count"] for g in groups] == ["1", "3"]
        assert "demo::AverageBookmarkVisits" in groups[0]["signature"]
        assert "demo::MeasureTabTitle" in groups[1]["signature"]
        assert groups[1]["versions"] == "1.0.0, 1.0.1" and groups[1]["types"] == "browser, renderer"
        tab_reports = [c["folder"] for c in crashes["reports"][:3]]
        assert groups[1]["links"] == [f"/reports/{f}" for f in reversed(tab_reports)]

        browser.load(base + groups[1]["links"][-1])
        frames = browser.evaluate("""Array.from(document.querySelectorAll('tr.frame:not(.system)')).map(row =>
            [row.querySelector('.module').textContent, row.querySelector('.function').textContent,
             row.querySelector('.source').textContent])""")
        assert [f[1] for f in frames] == TAB_TITLE_STACK
        assert all(f[0] == "demo_browser.exe" and "demo_browser_tool.cpp:" in f[2] for f in frames)
        assert "EXCEPTION_ACCESS_VIOLATION (0xC0000005)" in browser.evaluate(
            "document.querySelector('.exception').textContent")
        log = browser.evaluate("document.querySelector('pre.log').textContent").split("\n")
        assert len(log) == 200 and log[-1] == "line 250 <i>of the browser log</i>"
        assert browser.evaluate("document.querySelector('a.download').getAttribute('href')").endswith("/archive")

        # The information text of the second crash holds markup and a script.
        browser.load(base + f"/reports/{crashes['reports'][1]['folder']}")
        assert browser.evaluate("document.querySelector('pre.info').textContent") == CRASHES[1][3]
        assert browser.evaluate("document.scripts.length") == 0
        assert browser.evaluate("document.querySelectorAll('pre.info *').length") == 0
        assert browser.evaluate("document.body.getAttribute('data-owned')") is None


@pytest.mark.parametrize("auth", [None, "Basic " + base64.b64encode(b"integrator:wrong").decode()],
                         ids=["none", "wrong"])
@pytest.mark.parametrize("path", ["/", "/reports/{folder}", "/reports/{folder}/archive"])
def test_pages_need_the_upload_credentials(receiver, auth, path):
    r, crashes = receiver
    status, headers, body = r.request("GET", path.format(folder=crashes["reports"][0]["folder"]), auth=auth)
    assert status == 401 and headers["www-authenticate"].startswith("Basic ")
    assert b"demo::" not in body and not body.startswith(b"PK")


def test_a_report_archive_downloads_as_it_arrived(receiver):
    r, crashes = receiver
    folder = crashes["reports"][0]["folder"]
    record = r.record(folder)
    status, headers, body = r.request("GET", f"/reports/{folder}/archive")
    assert status == 200 and headers["content-type"] == "application/zip"
    assert headers["content-disposition"] == f'attachment; filename="{record["archive"]}"'
    assert body == (r.store / folder / record["archive"]).read_bytes()


@pytest.mark.parametrize("path", ["/reports/report-20000101-000000-0001", "/reports/..%2f..%2fetc",
                                  "/reports/", "/reports/{folder}/../../x"])
def test_unknown_reports_get_404(receiver, path):
    r, crashes = receiver
    status, _, _ = r.request("GET", path.format(folder=crashes["reports"][0]["folder"]))
    assert status == 404
