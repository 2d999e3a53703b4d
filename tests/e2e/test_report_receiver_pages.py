"""The receiver's pages as a person sees them: Debian's Chromium, headless,
loads them from a receiver holding real crash reports, and the test reads
the live DOM."""
from __future__ import annotations

import base64
import datetime
import itertools
import json
from pathlib import Path

import pytest

from headless_browser import HeadlessBrowser, chromium_program
from receiver_support import (CRASHES, OPERATOR, TAB_TITLE_STACK, ReceiverProcess, copy_store,
                              shared_crash_store, write_report)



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
    user_password = base64.b64decode(OPERATOR).decode()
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
        # The signature with the most reports first, though the bookmarks crash came last.
        assert [g["count"] for g in groups] == ["3", "1"]
        assert "demo::MeasureTabTitle" in groups[0]["signature"]
        assert "demo::AverageBookmarkVisits" in groups[1]["signature"]
        assert groups[0]["versions"] == "1.0.0, 1.0.1" and groups[0]["types"] == "browser, renderer"
        tab_reports = [c["folder"] for c in crashes["reports"][:3]]
        assert groups[0]["links"] == [f"/reports/{f}" for f in reversed(tab_reports)]

        browser.load(base + groups[0]["links"][-1])
        # The crashing thread's table comes first; the other threads' are folded below it.
        frames = browser.evaluate("""Array.from(document.querySelector('table.frames')
            .querySelectorAll('tr.frame:not(.system)')).map(row =>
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
def test_pages_need_credentials(receiver, auth, path):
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


# --- the index's charts -----------------------------------------------------------

GROWING = "zarncore.dll!zarn::Paint() | zarncore.dll!zarn::Layout()"
STEADY = "zarnbrowser.exe+0x1a2b"


@pytest.fixture
def chart_store(tmp_path) -> Path:
    """Two crashes over the last weeks: one grows with release 1.10, one comes
    once a day; and a report older than the charts' 30 days."""
    store = tmp_path / "store"
    now = datetime.datetime.now(datetime.timezone.utc).replace(hour=12, minute=0, second=0, microsecond=0)
    n = itertools.count(1)
    for days_ago in range(10):
        write_report(store, next(n), now - datetime.timedelta(days=days_ago), STEADY, "1.9.0")
    for days_ago, count in ((0, 6), (1, 4), (2, 2)):
        for _ in range(count):
            write_report(store, next(n), now - datetime.timedelta(days=days_ago), GROWING, "1.10.0")
    write_report(store, next(n), now - datetime.timedelta(days=3), GROWING, "1.9.0")
    write_report(store, next(n), now - datetime.timedelta(days=45), GROWING, "1.2.0")
    return store


def test_each_signature_shows_its_reports_per_day_and_per_version(chart_store):
    program = chromium_program()
    assert program, "chromium is not installed (scripts/bootstrap installs it)"
    with ReceiverProcess(chart_store) as r, HeadlessBrowser(program) as browser:
        user_password = base64.b64decode(OPERATOR).decode()
        base = f"http://{user_password}@127.0.0.1:{r.port}"
        browser.load(base + "/")
        groups = browser.evaluate("""Array.from(document.querySelectorAll('tr.group')).map(row => {
            const days = row.querySelector('svg.chart.by-day');
            const bars = Array.from(days.querySelectorAll('rect'));
            return {
              signature: row.querySelector('.signature').innerText,
              link: row.querySelector('.signature a').getAttribute('href'),
              days: bars.map(b => [b.dataset.day, Number(b.dataset.count), b.getBoundingClientRect().height]),
              width: days.getBoundingClientRect().width,
              fill: getComputedStyle(bars.find(b => Number(b.dataset.count) > 0)).fill,
              versions: Array.from(row.querySelectorAll('svg.chart.by-version g.version')).map(g =>
                [g.dataset.version, Number(g.dataset.count), g.querySelector('rect').getBoundingClientRect().width,
                 g.querySelector('text').textContent])};
          })""")
        assert browser.evaluate("document.scripts.length") == 0
        by_signature = {g["signature"].replace("\n", " | "): g for g in groups}
        assert set(by_signature) == {GROWING, STEADY}
        today = datetime.datetime.now(datetime.timezone.utc).date()
        expected_days = [(today - datetime.timedelta(days=29 - i)).isoformat() for i in range(30)]
        for g in groups:
            assert [d[0] for d in g["days"]] == expected_days
            assert g["width"] > 100
            assert g["fill"] == "rgb(192, 57, 43)"  # the page's own style reaches the SVG
        growing = by_signature[GROWING]
        # The report 45 days old is outside the chart; today's six are the peak.
        assert [d[1] for d in growing["days"]][-4:] == [1, 2, 4, 6] and sum(d[1] for d in growing["days"]) == 13
        heights = [d[2] for d in growing["days"]]
        assert heights[-1] > heights[-2] > heights[-3] > heights[-4] > 0
        assert heights[-1] == max(heights)
        # Versions in release order (1.10 after 1.9), bars as long as their counts.
        assert [(v[0], v[1]) for v in growing["versions"]] == [("1.2.0", 1), ("1.9.0", 1), ("1.10.0", 12)]
        assert growing["versions"][2][2] > 10 * growing["versions"][1][2] > 0
        assert growing["versions"][2][3] == "1.10.0 (12)"
        steady = by_signature[STEADY]
        assert [d[1] for d in steady["days"]] == [0] * 20 + [1] * 10
        assert len({d[2] for d in steady["days"] if d[1]}) == 1

        # The signature leads to all of its reports, and a report back to its signature.
        browser.load(base + growing["link"])
        reports = browser.evaluate("Array.from(document.querySelectorAll('tr.group .reports a')).map(a => a.href)")
        assert len(reports) == 14
        assert browser.evaluate("document.querySelectorAll('svg.chart.by-day rect').length") == 30
        browser.load(reports[0])
        assert browser.evaluate("document.querySelector('p.signature a').getAttribute('href')") == growing["link"]
        status, _, _ = r.request("GET", "/signatures/0123456789abcdef")
        assert status == 404
        assert r.request("GET", growing["link"], auth=None)[0] == 401
