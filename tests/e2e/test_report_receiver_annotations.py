"""What a browser knew at its failure, on the receiver's pages: a report's
annotations and attachments on its page, the report found by its id, and a
signature's reports counted by version and by the value of an annotation
key. Archives are built here as reporter.exe packs them."""
from __future__ import annotations

import json
import re
import uuid

import pytest

from receiver_support import ReceiverProcess, archive, windows_minidump, PROGRAM


def report_archive(annotations: dict | None, attachments: list[tuple[str, bytes]] = ()) -> bytes:
    entries = [("Process.dmp", windows_minidump([PROGRAM], 0x401010)), ("browser_info.log", b""),
               ("debug.log", b"log\r\n")]
    if annotations is not None:
        entries.append(("annotations.json", json.dumps(annotations, sort_keys=True).encode()))
    return archive(entries + list(attachments))


def report_name(version: str, guid: str) -> str:
    return f"C:\\Zarn\\Dumps\\browser_browser_{version}_machine_{guid}_0.zip"


@pytest.fixture(scope="module")
def received(tmp_path_factory):
    """Four reports of one signature: three with annotations, one from a
    browser that set none; their folders by id."""
    store = tmp_path_factory.mktemp("annotations") / "store"
    sent = [("1.0", {"channel": "beta", "gpu": "Ærø <b>"}, [("gpu.txt", b"line 1\nline 2\n")]),
            ("1.0", {"channel": "beta"}, []),
            ("2.0", {"channel": "stable", "tabs": "3"}, []),
            ("2.0", None, [])]
    with ReceiverProcess(store) as receiver:
        ids = {}
        for version, annotations, attachments in sent:
            guid = uuid.uuid4().hex
            folder = receiver.upload(report_archive(annotations, attachments), report_name(version, guid))
            receiver.processed(folder)
            ids[guid] = folder
        yield receiver, ids


def test_a_reports_page_shows_its_annotations_attachments_and_id(received):
    receiver, ids = received
    guid, folder = next(iter(ids.items()))
    record = receiver.record(folder)
    assert record["texts"]["annotations"] == {"channel": "beta", "gpu": "Ærø <b>"}
    assert record["texts"]["attachments"] == [{"name": "gpu.txt", "size": 14, "tail": ["line 1", "line 2"],
                                               "lines": 2}]
    page = receiver.page(f"/reports/{folder}")
    assert '<td class="mono key">gpu</td><td class="mono value">Ærø &lt;b&gt;</td>' in page
    assert '<td class="mono key">channel</td><td class="mono value">beta</td>' in page
    assert 'data-name="gpu.txt"' in page and "line 1\nline 2" in page
    assert f"<dt>Report id</dt><dd>{guid}</dd>" in page


def test_a_report_without_annotations_says_the_browser_set_none_only_when_it_had_the_entry(received):
    receiver, ids = received
    folders = list(ids.values())
    assert "Annotations" not in receiver.page(f"/reports/{folders[3]}")
    assert "attachments" not in receiver.record(folders[1])["texts"]


def test_a_report_is_found_by_its_id(received):
    receiver, ids = received
    for guid, folder in ids.items():
        for asked in (guid, guid.upper()):
            status, _, body = receiver.request("GET", f"/reports?id={asked}")
            assert status == 200
            assert f"<h1>Crash report {folder}</h1>" in body.decode()


@pytest.mark.parametrize("query", ["id=" + "0" * 32, "id=" + "g" * 32, "id=abc", "id=", "", "id=" + "a" * 33])
def test_an_unknown_or_malformed_id_finds_nothing(received, query):
    receiver, _ = received
    status, _, _ = receiver.request("GET", f"/reports?{query}")
    assert status == 404


def test_the_id_search_needs_the_operator(received):
    receiver, ids = received
    status, _, _ = receiver.request("GET", f"/reports?id={next(iter(ids))}", auth="upload")
    assert status in (401, 403)


def signature_href(receiver, folder) -> str:
    page = receiver.page(f"/reports/{folder}")
    return re.search(r'<p class="signature"><a href="(/signatures/[0-9a-f]{16})">', page).group(1)


def counts(page: str, kind: str) -> list[tuple[str, str]]:
    table = re.search(rf'<table class="counts {kind}">.*?</table>', page, re.S).group(0)
    return re.findall(r'<tr><td class="mono">([^<]*)</td><td>(\d+)</td></tr>', table)


def test_a_signatures_page_counts_its_reports_by_version_and_by_an_annotation(received):
    receiver, ids = received
    href = signature_href(receiver, next(iter(ids.values())))
    page = receiver.page(href)
    assert counts(page, "versions") == [("1.0", "2"), ("2.0", "2")]
    keys = re.findall(r'<a class="annotation-key" href="([^"]*)">([^<]*)</a>', page)
    assert [k for _, k in keys] == ["channel", "gpu", "tabs"]
    by_channel = receiver.page(dict((k, h) for h, k in keys)["channel"].replace("&amp;", "&"))
    assert counts(by_channel, "annotation") == [("beta", "2"), ("stable", "1"), ("(not set)", "1")]
    by_tabs = receiver.page(href + "?key=tabs")
    assert counts(by_tabs, "annotation") == [("3", "1"), ("(not set)", "3")]
    unknown = receiver.page(href + "?key=nothing")
    assert counts(unknown, "annotation") == [("(not set)", "4")]
    # Each report's id beside it, as /reports?id= takes it.
    assert sorted(re.findall(r'<td class="mono report-id">([0-9a-f]{32})</td>', page)) == sorted(ids)


@pytest.mark.parametrize("content, note", [
    (b"[1, 2]", "annotations.json holds no JSON object"),
    (b"{\"a\": ", "annotations.json could not be read"),
    (b"{\"a\": \"\xff\"}", "annotations.json could not be read"),
    (b"{\"a\": \"" + b"x" * (300 * 1024) + b"\"}", "annotations.json is larger than 262144 bytes"),
], ids=["not-an-object", "cut-short", "not-utf-8", "too-large"])
def test_an_annotations_entry_that_is_not_one_leaves_a_note_and_the_rest_of_the_report(tmp_path, content, note):
    with ReceiverProcess(tmp_path / "store") as receiver:
        data = archive([("Process.dmp", windows_minidump([PROGRAM], 0x401010)), ("debug.log", b"log\r\n"),
                        ("annotations.json", content)])
        folder = receiver.upload(data, report_name("1.0", uuid.uuid4().hex))
        record = receiver.processed(folder)
        assert record["processing"]["state"] != "failed", record["processing"]
        assert any(n.startswith(note) for n in record["processing"]["notes"]), record["processing"]["notes"]
        assert record["texts"]["log_tail"] == ["log"]
        assert record.get("crash", {}).get("signature")
        receiver.page(f"/reports/{folder}")


def test_values_that_are_not_strings_are_shown_as_json_and_keys_kept_to_their_bound(tmp_path):
    with ReceiverProcess(tmp_path / "store") as receiver:
        many = {f"k{i:04d}": "v" for i in range(300)}
        data = archive([("Process.dmp", windows_minidump([PROGRAM], 0x401010)),
                        ("annotations.json", json.dumps({"n": 3, "list": [1], **many}).encode())])
        folder = receiver.upload(data, report_name("1.0", uuid.uuid4().hex))
        record = receiver.processed(folder)
        annotations = record["texts"]["annotations"]
        assert len(annotations) == 256
        assert annotations["n"] == "3" and annotations["list"] == "[1]"
        assert any("has 302 keys; the first 256 are kept" in n for n in record["processing"]["notes"])
