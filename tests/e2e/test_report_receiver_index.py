"""The store's index: whatever happened to it, a start leaves it equal to
the index built from the folders alone; and the pages that read it, page by
page, at the edges of their pages."""
from __future__ import annotations

import datetime
import json
import os
import re
import shutil
from pathlib import Path

import pytest

from receiver import index as index_module
from receiver import pages, stack, store
from receiver_support import ReceiverProcess, write_report

GUID = "0123456789abcdef0123456789abcdef"
NOW = datetime.datetime(2026, 12, 21, 12, 0, tzinfo=datetime.timezone.utc)
TODAY = NOW.date()


class Stopped(BaseException):
    """The receiver ended at that moment (not an error it could handle)."""


def report_name(n: int, process_type: str = "renderer", version: str = "1.0") -> str:
    return f"C:\\Zarn\\Dumps\\browser_{process_type}_{version}_MID_{GUID[:-4]}{n:04d}_0.zip"


def upload(s: store.Store, file_name: str, crash: bool = True) -> Path:
    entries = [{"name": "Process.dmp" if crash else "wifi.log", "size": 1, "compressed_size": 1, "crc": "0"}]
    return s.save_upload(data=b"PK\5\6" + bytes(18), file_name=file_name, content_type="application/zip",
                         fields={"action": "upfile"}, entries=entries, client="127.0.0.1", user_agent="test")


def processed(s: store.Store, folder: Path, state: str, signature: str | None, received: datetime.datetime,
              summary: str | None = "EXCEPTION_ACCESS_VIOLATION (0xC0000005)") -> None:
    record = s.read_record(folder)
    record["time"] = received.isoformat()
    record["processing"] = {"state": state, "notes": []}
    if signature is not None:
        record["crash"] = {"signature": signature, "exception": {"summary": summary} if summary else None,
                           "frames": [], "modules": [], "notes": [], "symbolicated": True}
    elif state == "failed" and store.is_crash_record(record):
        record["crash"] = stack.no_stack("processing failed", [])
    s.write_record(folder, record)


def no_reports(s: store.Store) -> None:
    pass


def one_report(s: store.Store) -> None:
    processed(s, upload(s, report_name(1)), "done", "a.exe!f() | a.exe!g()", NOW)


def every_kind(s: store.Store) -> None:
    """Each kind of report and each state it can be in, over days,
    versions and process types, one report reprocessed into another
    signature and one sent under a name that is no report's."""
    day = datetime.timedelta(days=1)
    processed(s, upload(s, report_name(1)), "done", "a.exe!f() | a.exe!g()", NOW)
    processed(s, upload(s, report_name(2, "browser", "1.10")), "done", "a.exe!f() | a.exe!g()", NOW - day)
    processed(s, upload(s, report_name(3, "gpu-process", "1.9")), "done", "a.exe!f() | a.exe!g()", NOW - 40 * day)
    processed(s, upload(s, report_name(4)), "done without lldb", "a.exe+0x1a2b", NOW - 2 * day, summary=None)
    processed(s, upload(s, report_name(5)), "failed", None, NOW - 3 * day)
    upload(s, report_name(6))  # still pending
    processed(s, upload(s, f"C:\\Zarn\\Logs\\browser_freewifi_nover_MID_{GUID}_6.zip", crash=False),
              "done", None, NOW - day)
    upload(s, "installer-logs.zip", crash=False)
    moved = upload(s, report_name(7, "renderer", "2.0"))
    processed(s, moved, "done", "a.exe!f() | a.exe!g()", NOW)
    processed(s, moved, "done", "b.dll!h()", NOW)
    # A record of a time that is not one, and of a version with a digit that is not ASCII.
    processed(s, upload(s, report_name(8, "renderer", "1.\u00b2")), "done", "c.dll!k()", NOW)
    record = s.read_record(s.root / s.index.folders()[-1])
    record["time"] = "not a time"
    s.write_record(s.root / s.index.folders()[-1], record)


def the_index_is_deleted(root: Path) -> None:
    for name in os.listdir(root):
        if name.startswith(index_module.FILE):
            os.remove(root / name)


def the_index_is_damaged(root: Path) -> None:
    path = root / index_module.FILE
    data = bytearray(path.read_bytes())
    data[100:4096] = b"\xa5" * (4096 - 100)
    path.write_bytes(bytes(data))


def the_index_is_cut_short(root: Path) -> None:
    path = root / index_module.FILE
    with open(path, "r+b") as f:
        f.truncate(path.stat().st_size // 2)


def nothing_happens(root: Path) -> None:
    pass


def a_report_is_removed(root: Path) -> None:
    folders = sorted(p for p in root.iterdir() if store.FOLDER_NAME.fullmatch(p.name))
    if folders:
        shutil.rmtree(folders[0])


def a_record_was_rewritten_while_stopped(root: Path) -> None:
    """Another program changed a record (a retention tool, an operator), in
    place: the folder's own change time stays."""
    folders = sorted(p for p in root.iterdir() if store.FOLDER_NAME.fullmatch(p.name))
    if folders:
        record = json.loads((folders[-1] / store.RECORD).read_text())
        record["report"]["version"] = "9.9"
        (folders[-1] / store.RECORD).write_text(json.dumps(record))


def the_record_is_gone(root: Path) -> None:
    folders = sorted(p for p in root.iterdir() if store.FOLDER_NAME.fullmatch(p.name))
    if folders:
        (folders[-1] / store.RECORD).unlink()


STORES = {"empty": no_reports, "one report": one_report, "every kind": every_kind}
MISHAPS = {"nothing": nothing_happens, "deleted index": the_index_is_deleted,
           "damaged index": the_index_is_damaged, "index cut short": the_index_is_cut_short,
           "report removed": a_report_is_removed, "record rewritten": a_record_was_rewritten_while_stopped,
           "record gone": the_record_is_gone}


def rebuilt_from_folders(root: Path) -> tuple[dict, list[str]]:
    """The index a store with no index gets, and the folders it would take up."""
    copy = root.parent / "copy"
    # With the records' change times as they were: the index keeps them.
    shutil.copytree(root, copy, copy_function=shutil.copy2,
                    ignore=shutil.ignore_patterns(index_module.FILE + "*"))
    fresh = store.Store(copy)
    unfinished = [p.name for p in fresh.load()]
    dump = fresh.index.dump()
    fresh.close()
    shutil.rmtree(copy)
    return dump, unfinished


@pytest.mark.parametrize("mishap", MISHAPS.values(), ids=MISHAPS.keys())
@pytest.mark.parametrize("make", STORES.values(), ids=STORES.keys())
def test_a_start_leaves_the_index_equal_to_one_built_from_the_folders(tmp_path, make, mishap):
    root = tmp_path / "store"
    root.mkdir()
    kept = store.Store(root)
    kept.load()
    make(kept)
    kept_dump = kept.index.dump()
    kept.close()
    mishap(root)

    started = store.Store(root)
    unfinished = [p.name for p in started.load()]
    dump = started.index.dump()
    started.close()
    rebuilt, rebuilt_unfinished = rebuilt_from_folders(root)
    assert dump == rebuilt
    assert unfinished == rebuilt_unfinished
    if mishap in (nothing_happens, the_index_is_deleted, the_index_is_damaged, the_index_is_cut_short):
        # No folder changed: what was kept up to date is what the folders say.
        assert kept_dump == rebuilt
    # Every report is there, and the counts add up to them.
    folders = sorted(p.name for p in root.iterdir() if store.FOLDER_NAME.fullmatch(p.name))
    assert [r[0] for r in dump["reports"]] == folders
    kind = index_module.COLUMNS.index("kind")
    crashes = [r for r in dump["reports"] if r[kind] == "crash"]
    assert sum(r[2] for r in dump["signatures"]) == len(crashes)
    for table in ("signature_days", "signature_versions", "signature_types"):
        assert sum(r[2] for r in dump[table]) == len(crashes)


def test_every_kind_of_report_is_indexed_as_its_record_says(tmp_path):
    s = store.Store(tmp_path)
    s.load()
    every_kind(s)
    rows = {r[0]: dict(zip(index_module.COLUMNS, r)) for r in s.index.dump()["reports"]}
    by_state = {}
    for row in rows.values():
        by_state.setdefault(row["state"], []).append(row)
    assert sorted((k, len(v)) for k, v in by_state.items()) == [
        ("done", 6), ("done without lldb", 1), ("failed", 1), ("pending", 2)]
    uploads = [r for r in rows.values() if r["kind"] == "upload"]
    assert sorted(r["file_name"] for r in uploads) == [
        f"C:\\Zarn\\Logs\\browser_freewifi_nover_MID_{GUID}_6.zip", "installer-logs.zip"]
    assert all(r["sig"] is None for r in uploads)
    pending = [r for r in rows.values() if r["state"] == "pending" and r["kind"] == "crash"]
    assert {r["signature"] for r in pending} == {index_module.NOT_WORKED_OUT}
    odd = next(r for r in rows.values() if r["signature"] == "c.dll!k()")
    assert (odd["day"], odd["version"]) == ("", "1.\u00b2")
    # The report reprocessed into another signature left the first one.
    signatures = {r[1]: r[2] for r in s.index.dump()["signatures"]}
    assert signatures["a.exe!f() | a.exe!g()"] == 3 and signatures["b.dll!h()"] == 1
    # Report names are known to the index: a second upload of one is the same report.
    assert s.stored_copy(report_name(2, "browser", "1.10")) == sorted(rows)[1]
    assert s.stored_copy("installer-logs.zip") is None
    assert [p.name for p in s.load(redo_without_lldb=True)] == sorted(
        r["folder"] for r in rows.values() if r["state"] in ("pending", "done without lldb"))


def test_an_upload_stopped_between_record_and_index_is_indexed_at_the_next_start(tmp_path, monkeypatch):
    s = store.Store(tmp_path)
    s.load()
    one_report(s)
    folder = upload(s, report_name(2))

    def stopped(*args):
        raise Stopped()

    monkeypatch.setattr(index_module.Index, "put", stopped)
    with pytest.raises(Stopped):
        processed(s, folder, "done", "b.dll!h()", NOW)
    monkeypatch.undo()
    s.close()
    restarted = store.Store(tmp_path)
    assert restarted.load() == []
    assert restarted.index.signature(index_module.signature_id("b.dll!h()")).total == 1


def test_a_start_reads_no_folder_that_the_index_knows(tmp_path, monkeypatch):
    s = store.Store(tmp_path)
    s.load()
    every_kind(s)
    s.close()
    read = []
    real = store.Store.read_record
    monkeypatch.setattr(store.Store, "read_record", lambda self, folder: read.append(folder) or real(self, folder))
    again = store.Store(tmp_path)
    again.load()
    assert read == []
    new = upload(again, report_name(9))
    os.utime(tmp_path / again.index.folders()[0] / store.RECORD)  # a record touched while stopped
    again.close()
    third = store.Store(tmp_path)
    third.load()
    assert sorted(p.name for p in read) == [sorted(f.name for f in tmp_path.iterdir()
                                                   if store.FOLDER_NAME.fullmatch(f.name))[0]]
    assert third.folder(new.name) == new


# --- pages, at the edges of their pages -----------------------------------------

def index_of(root: Path) -> index_module.Index:
    s = store.Store(root)
    s.load()
    return s.index


def rows_of(body: bytes) -> list[str]:
    return re.findall(r'<tr class="group" id="sig-([0-9a-f]{16})"', body.decode())


def report_links(body: bytes) -> list[str]:
    cell = re.findall(r'<td class="reports">(.*?)</td>', body.decode())
    return re.findall(r'href="/reports/([^"]+)"', "".join(cell))


def pager_links(body: bytes) -> dict[str, str]:
    return {rel: href.replace("&amp;", "&") for rel, href in re.findall(r'<a rel="(prev|next)" href="([^"]*)"',
                                                                        body.decode())}


def signatures_store(root: Path, count: int) -> list[str]:
    """`count` signatures, signature n with n reports over the last days
    (so that the order is known), newest first; the ids in the index's order."""
    n = 0
    for sig in range(1, count + 1):
        for k in range(sig):
            n += 1
            write_report(root, n, NOW - datetime.timedelta(hours=k), f"m.dll!f{sig}()", f"1.{k % 3}")
    return [index_module.signature_id(f"m.dll!f{sig}()") for sig in range(count, 0, -1)]


@pytest.mark.parametrize("count, page, shown, rest, links", [
    (0, None, 0, None, {}),
    (1, None, 1, None, {}),
    (pages.PAGE_SIGNATURES, None, pages.PAGE_SIGNATURES, None, {}),
    (pages.PAGE_SIGNATURES + 1, None, pages.PAGE_SIGNATURES, 1, {"next": "/?page=2"}),
    (pages.PAGE_SIGNATURES + 1, "1", pages.PAGE_SIGNATURES, 1, {"next": "/?page=2"}),
    (pages.PAGE_SIGNATURES + 1, "2", 1, None, {"prev": "/"}),
    (2 * pages.PAGE_SIGNATURES + 1, "2", pages.PAGE_SIGNATURES, 1, {"prev": "/", "next": "/?page=3"}),
], ids=["empty", "one", "one-full-page", "one-more-than-a-page", "page-1-named", "last-page-of-one",
        "middle-page"])
def test_index_pages(tmp_path, count, page, shown, rest, links):
    order = signatures_store(tmp_path, count)
    index = index_of(tmp_path)
    body = pages.index_page(index, {} if page is None else {"page": page}, TODAY)
    first = (int(page or 1) - 1) * pages.PAGE_SIGNATURES
    assert rows_of(body) == order[first:first + shown]
    assert pager_links(body) == links
    found = re.search(r'<p class="rest" data-signatures="(\d+)" data-reports="(\d+)"', body.decode())
    if rest is None:
        assert found is None
    else:
        # The rest are the signatures with the fewest reports: 1 each, the last `rest` of them.
        assert found.groups() == (str(rest), str(sum(range(1, rest + 1))))
    if count > 1:
        assert f"{count * (count + 1) // 2:,} crash reports in {count:,} signatures" in body.decode()


@pytest.mark.parametrize("query", [
    {"page": "0"}, {"page": "-1"}, {"page": "x"}, {"page": ""}, {"page": "1e3"}, {"page": "9" * 10},
    {"page": "3"}, {"days": "0"}, {"days": "x"}, {"days": "99999"}, {"uploads": "2"}, {"uploads": "0"},
], ids=lambda q: "&".join(f"{k}={v}" for k, v in q.items()))
def test_pages_that_are_not_there(tmp_path, query):
    signatures_store(tmp_path, pages.PAGE_SIGNATURES + 1)
    assert pages.index_page(index_of(tmp_path), query, TODAY) is None


def test_a_period_counts_only_its_days(tmp_path):
    old, new = "old.dll!f()", "new.dll!g()"
    for n in range(5):
        write_report(tmp_path, n + 1, NOW - datetime.timedelta(days=40 + n), old, "1.0")
    for n in range(2):
        write_report(tmp_path, n + 10, NOW - datetime.timedelta(days=n), new, "2.0")
    write_report(tmp_path, 20, NOW - datetime.timedelta(days=50), None, "1.0")
    write_report(tmp_path, 21, NOW, None, "2.0")
    index = index_of(tmp_path)
    every = pages.index_page(index, {}, TODAY)
    assert rows_of(every) == [index_module.signature_id(old), index_module.signature_id(new)]
    assert "7 crash reports in 2 signatures; 2 other uploads." in every.decode()
    recent = pages.index_page(index, {"days": "30"}, TODAY)
    assert rows_of(recent) == [index_module.signature_id(new)]
    assert '<td class="count">2</td>' in recent.decode()
    assert "2 crash reports in 1 signature; 1 other upload received in the last 30 days." in recent.decode()
    assert len(re.findall(r'<tr class="upload">', recent.decode())) == 1
    today = pages.index_page(index, {"days": "1"}, TODAY)
    assert '<td class="count">1</td>' in today.decode()
    # Within a period the pages link to pages of the same period.
    signatures_store(tmp_path / "many", pages.PAGE_SIGNATURES + 1)
    assert pager_links(pages.index_page(index_of(tmp_path / "many"), {"days": "7"}, TODAY)) == {
        "next": "/?days=7&page=2"}


@pytest.mark.parametrize("reports, page, shown, links", [
    (1, None, 1, {}),
    (pages.PAGE_REPORTS, None, pages.PAGE_REPORTS, {}),
    (pages.PAGE_REPORTS + 1, None, pages.PAGE_REPORTS, {"next": "?page=2"}),
    (pages.PAGE_REPORTS + 1, "2", 1, {"prev": ""}),
], ids=["one", "one-full-page", "one-more-than-a-page", "last-page-of-one"])
def test_signature_pages(tmp_path, reports, page, shown, links):
    signature = "m.dll!f()"
    folders = [write_report(tmp_path, n + 1, NOW - datetime.timedelta(minutes=n), signature, "1.0")
               for n in range(reports)]
    index = index_of(tmp_path)
    sig = index_module.signature_id(signature)
    body = pages.signature_page(index, sig, {} if page is None else {"page": page}, TODAY)
    first = (int(page or 1) - 1) * pages.PAGE_REPORTS
    # Newest first, a page at a time, in the row and in the table below it.
    assert report_links(body) == folders[first:first + shown]
    assert len(re.findall(r'<tr class="report">', body.decode())) == shown
    assert pager_links(body) == {rel: f"/signatures/{sig}{href}" for rel, href in links.items()}
    assert "more</span>" not in body.decode()
    assert pages.signature_page(index, sig, {"page": str(int(page or 1) + 1)}, TODAY) is None or links.get("next")
    for bad in ("0", "x", ""):
        assert pages.signature_page(index, sig, {"page": bad}, TODAY) is None


def test_uploads_are_paged(tmp_path):
    for n in range(pages.PAGE_UPLOADS + 1):
        write_report(tmp_path, n + 1, NOW - datetime.timedelta(minutes=n), None, "1.0")
    index = index_of(tmp_path)
    first = pages.index_page(index, {}, TODAY).decode()
    assert len(re.findall(r'<tr class="upload">', first)) == pages.PAGE_UPLOADS
    assert pager_links(first.encode()) == {"next": "/?uploads=2"}
    second = pages.index_page(index, {"uploads": "2"}, TODAY).decode()
    assert len(re.findall(r'<tr class="upload">', second)) == 1


def test_the_receiver_answers_pages_that_are_not_there_with_404(tmp_path):
    signatures_store(tmp_path, 2)
    with ReceiverProcess(tmp_path) as r:
        assert r.request("GET", "/?page=1")[0] == 200
        assert r.request("GET", "/?days=7&page=1&uploads=1")[0] == 200
        assert r.request("GET", "/?page=2")[0] == 404
        sig = index_module.signature_id("m.dll!f2()")
        assert r.request("GET", f"/signatures/{sig}?page=1")[0] == 200
        assert r.request("GET", f"/signatures/{sig}?page=2")[0] == 404


def test_the_records_of_a_large_store_are_looked_at_apart_to_the_same_stamps(tmp_path, monkeypatch):
    s = store.Store(tmp_path)
    s.load()
    every_kind(s)
    (tmp_path / s.index.folders()[0] / store.RECORD).unlink()
    at_once = store.record_stamps(tmp_path)
    monkeypatch.setattr(store, "STAT_APART", 1)
    assert store.record_stamps(tmp_path) == at_once
    assert at_once[0][s.index.folders()[0]] == 0 and sorted(at_once[0]) == s.index.folders()
