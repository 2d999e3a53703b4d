"""The receiver's pages: plain HTML with its style inline and no script.
Every text that came with a report is escaped before it is placed. The
index and a signature's page read the store's index, a page of rows at a
time; a report's page reads that report's record alone."""
from __future__ import annotations

import concurrent.futures
import datetime
import functools
import html
import re
import threading
from pathlib import Path
from typing import Mapping
from urllib.parse import quote, urlencode

from . import charts
from .signature import is_hang
from .index import COUNTED_PERIODS, Index, Report, Signature, signature_id
from .store import Store, is_crash_record

# A page of the index lists this many signatures, and of other uploads;
# a signature's page this many reports.
PAGE_SIGNATURES = 50
PAGE_UPLOADS = 50
PAGE_REPORTS = 100
NEWEST_LINKS = 5
# Annotation keys linked on a signature's page, and values counted for one.
MAX_KEY_LINKS = 64
MAX_COUNTED_VALUES = 50
# Versions listed by name in a row; the chart shows its own number.
MAX_LISTED = 20
PERIODS = COUNTED_PERIODS
MAX_PERIOD_DAYS = 3660
# The threads that build every page. A page's text is built in pieces
# that cost a few times its size, and the C allocator keeps what a thread
# freed for that thread: built on the threads of 40 readers, pages would
# leave 40 times that memory behind; built here, twice.
BUILDERS = concurrent.futures.ThreadPoolExecutor(2, thread_name_prefix="page-builder")


def built_apart(build):
    """A page builder that runs on one of the BUILDERS threads."""
    @functools.wraps(build)
    def on_builder(*args, **kwargs):
        if threading.current_thread().name.startswith("page-builder"):
            return build(*args, **kwargs)
        return BUILDERS.submit(build, *args, **kwargs).result()
    return on_builder

STYLE = """
body { font: 14px/1.45 system-ui, sans-serif; margin: 0; color: #1d232a; background: #f6f7f9; }
header { background: #24303d; color: #fff; padding: .6em 1.5em; }
header a { color: #fff; text-decoration: none; font-weight: 600; }
main { padding: 1em 1.5em 3em; max-width: 110em; }
h1 { font-size: 1.4em; margin: .4em 0 .6em; }
h2 { font-size: 1.1em; margin: 1.6em 0 .5em; }
table { border-collapse: collapse; background: #fff; width: 100%; }
th, td { text-align: left; vertical-align: top; padding: .35em .6em; border-bottom: 1px solid #e1e4e8; }
th { background: #eef1f4; font-weight: 600; }
code, pre, .mono { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 13px; }
pre { background: #fff; border: 1px solid #e1e4e8; padding: .6em; overflow-x: auto; white-space: pre-wrap;
      word-break: break-all; }
td.count { font-weight: 600; text-align: right; }
tr.system td { color: #7a838c; }
tr.scanned td { font-style: italic; }
.unsymbolicated { color: #8a4b00; font-weight: 600; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: .2em 1em; }
dl.facts dt { font-weight: 600; }
dl.facts dd { margin: 0; }
ul.notes { color: #8a4b00; }
.exception { font-weight: 600; color: #9b1c1c; }
.muted { color: #7a838c; }
details.thread { margin: .3em 0; }
details.thread summary { cursor: pointer; font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
td.signature a { color: inherit; }
""" + charts.STYLE

CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def e(value) -> str:
    """A text made safe for HTML content and attribute values."""
    return html.escape(CONTROL.sub("\ufffd", str(value)), quote=True)


def shown_time(iso: str) -> str:
    """2026-01-02T03:04:05.678+00:00 -> 2026-01-02 03:04:05 UTC."""
    match = re.match(r"(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)", iso or "")
    return f"{match.group(1)} {match.group(2)} UTC" if match else (iso or "unknown")


def report_href(folder: str) -> str:
    return "/reports/" + quote(folder)


def page(title: str, body: str) -> bytes:
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{e(title)}</title><style>{STYLE}</style></head>"
            f"<body><header><a href=\"/\">Report receiver</a></header><main>{body}</main></body></html>\n"
            ).encode("utf-8")


def signature_html(signature: str) -> str:
    return "<br>".join(f"<code>{e(part)}</code>" for part in signature.split(" | "))


def signature_href(signature: str) -> str:
    return "/signatures/" + signature_id(signature)


def utc_today() -> datetime.date:
    return datetime.datetime.now(datetime.timezone.utc).date()


def page_number(text: str | None) -> int | None:
    """A page asked for in a query (1 when none was); None for anything but
    a page number."""
    if text is None:
        return 1
    if not re.fullmatch(r"[0-9]{1,9}", text) or int(text) < 1:
        return None
    return int(text)


def period_days(text: str | None) -> int | None:
    """The days of a period asked for: 0 for all of them; None when the text
    is not a period."""
    if text is None or text == "all":
        return 0
    if not re.fullmatch(r"[0-9]{1,4}", text) or not 1 <= int(text) <= MAX_PERIOD_DAYS:
        return None
    return int(text)


def pages_of(count: int, size: int) -> int:
    return max(1, -(-count // size))


def plural(n: int, word: str) -> str:
    return f"{n:,} {word}{'s' * (n != 1)}"


def query_href(path: str, values: dict[str, int | str]) -> str:
    """A page's address with its query, leaving out what is the default."""
    kept = {k: v for k, v in values.items() if v not in (1, 0, "all", None)}
    return path + ("?" + urlencode(kept) if kept else "")


def pager(what: str, first: int, shown: int, count: int, page: int, href) -> str:
    """'<what> 51-100 of 1,234' with links to the pages beside this one."""
    if count == 0:
        return ""
    links = []
    if page > 1:
        links.append(f"<a rel=\"prev\" href=\"{e(href(page - 1))}\">previous</a>")
    if first + shown < count:
        links.append(f"<a rel=\"next\" href=\"{e(href(page + 1))}\">next</a>")
    span = f"{first + 1:,}\u2013{first + shown:,}" if shown else "none"
    return (f"<p class=\"pager\" data-page=\"{page}\" data-pages=\"{pages_of(count, max(shown, 1))}\">"
            f"{e(what)} {span} of {count:,}{' &middot; ' if links else ''}{' '.join(links)}</p>")


def signature_rows(index: Index, signatures: list[Signature], today: datetime.date,
                   links: dict[str, list[Report]]) -> list[dict]:
    """What a row of the signatures table shows, read from the index for the
    signatures of one page only."""
    sigs = [s.sig for s in signatures]
    days = index.days(sigs, charts.first_day(today).isoformat())
    versions = index.versions(sigs, max(MAX_LISTED, charts.MAX_VERSIONS))
    types = index.process_types(sigs, MAX_LISTED)
    rows = []
    for s in signatures:
        newest, count = versions[s.sig]
        listed = [v for v, _ in newest[-MAX_LISTED:]]
        rows.append({"signature": s, "days": days[s.sig], "versions": newest, "version_count": count,
                     "listed": listed, "unlisted": count - len(listed), "types": types[s.sig],
                     "links": links[s.sig]})
    return rows


def groups_table(rows: list[dict], today: datetime.date, counted: str) -> str:
    rows_html = ["<table class=\"groups\"><thead><tr><th>Signature</th>"
                 f"<th>Reports{e(counted)}</th><th>Last {charts.DAYS} days</th><th>Per version</th>"
                 "<th>Versions</th><th>Process types</th><th>First seen</th><th>Last seen</th>"
                 "<th>Reports received</th></tr></thead><tbody>"]
    for row in rows:
        s: Signature = row["signature"]
        shown = row["links"]
        links = ", ".join(f"<a href=\"{e(report_href(r.folder))}\">{e(shown_time(r.time))}</a>" for r in shown)
        more = s.total - len(shown)
        if more > 0 and row.get("more_text", True):
            links += f" <span class=\"muted\">and {more:,} more</span>"
        days, versions = charts.signature_charts(row["days"], row["versions"], row["version_count"], today)
        listed = ", ".join(row["listed"]) + (f" and {row['unlisted']} older" if row["unlisted"] else "")
        rows_html.append(
            f"<tr class=\"group\" id=\"sig-{e(s.sig)}\" data-reports=\"{s.reports}\" data-total=\"{s.total}\">"
            f"<td class=\"signature\"><a href=\"{e(signature_href(s.signature))}\">"
            f"{signature_html(s.signature)}</a></td>"
            f"<td class=\"count\">{s.reports}</td>"
            f"<td class=\"per-day\">{days}</td><td class=\"per-version\">{versions}</td>"
            f"<td class=\"versions\">{e(listed)}</td>"
            f"<td class=\"process-types\">{e(row['types'])}</td>"
            f"<td class=\"first-seen\">{e(shown_time(s.first_seen))}</td>"
            f"<td class=\"last-seen\">{e(shown_time(s.last_seen))}</td>"
            f"<td class=\"reports\">{links}</td></tr>")
    rows_html.append("</tbody></table>")
    return "".join(rows_html)


def period_links(days: int) -> str:
    choices = [(0, "all time")] + [(d, f"last {d} day{'s' * (d != 1)}") for d in PERIODS]
    parts = []
    for value, label in choices:
        if value == days:
            parts.append(f"<strong>{e(label)}</strong>")
        else:
            parts.append(f"<a href=\"{e(query_href('/', {'days': value or 'all'}))}\">{e(label)}</a>")
    if days and days not in PERIODS:
        parts.append(f"<strong>last {days} days</strong>")
    return "<p class=\"periods\">Period: " + " | ".join(parts) + "</p>"


@built_apart
def index_page(index: Index, query: Mapping[str, str], today: datetime.date | None = None) -> bytes | None:
    """The top signatures of a period (`days`, all when none), a page of
    them at a time (`page`), then the uploads without a minidump of that
    period (`uploads`, their page); None for a page or period that is not
    there. What it reads does not grow with the store."""
    today = today or utc_today()
    days = period_days(query.get("days"))
    number, uploads_page = page_number(query.get("page")), page_number(query.get("uploads"))
    if days is None or number is None or uploads_page is None:
        return None
    since = charts.first_day(today, days).isoformat() if days else None
    first = (number - 1) * PAGE_SIGNATURES
    ranking = index.top(since, first, PAGE_SIGNATURES, days)
    top = ranking.signatures
    crashes, signature_count, upload_count = ranking.reports, ranking.signature_count, ranking.uploads
    if number > pages_of(signature_count, PAGE_SIGNATURES) or uploads_page > pages_of(upload_count, PAGE_UPLOADS):
        return None
    rows = signature_rows(index, top, today, {s.sig: index.reports_of(s.sig, 0, NEWEST_LINKS) for s in top})
    period = "" if not days else f" received in the last {plural(days, 'day')}"
    body = [f"<h1>Crash reports</h1>{period_links(days)}<p class=\"totals\">{plural(crashes, 'crash report')} "
            f"in {plural(signature_count, 'signature')}; {plural(upload_count, 'other upload')}{e(period)}.</p>"]

    def href(**changed):
        return query_href("/", {"days": days or "all", "page": number, "uploads": uploads_page, **changed})

    if rows:
        body.append(groups_table(rows, today, " in the period" if days else ""))
        body.append(pager("Signatures", first, len(top), signature_count, number, lambda n: href(page=n)))
        rest = signature_count - first - len(top)
        if rest > 0:
            rest_reports = ranking.rest
            body.append(f"<p class=\"rest\" data-signatures=\"{rest}\" data-reports=\"{rest_reports}\">"
                        f"and {plural(rest, 'more signature')} with {plural(rest_reports, 'report')}</p>")
    if upload_count:
        first_upload = (uploads_page - 1) * PAGE_UPLOADS
        uploads = index.uploads(since, first_upload, PAGE_UPLOADS)
        body.append("<h2>Other uploads (no minidump)</h2><table class=\"uploads\"><thead><tr>"
                    "<th>Received</th><th>File name as sent</th></tr></thead><tbody>")
        for r in uploads:
            body.append(f"<tr class=\"upload\"><td><a href=\"{e(report_href(r.folder))}\">"
                        f"{e(shown_time(r.time))}</a></td><td class=\"mono\">{e(r.file_name)}</td></tr>")
        body.append("</tbody></table>")
        body.append(pager("Uploads", first_upload, len(uploads), upload_count, uploads_page,
                          lambda n: href(uploads=n)))
    return page("Crash reports", "".join(body))


@built_apart
def signature_page(index: Index, wanted_id: str, query: Mapping[str, str] | None = None,
                   today: datetime.date | None = None) -> bytes | None:
    """One signature and a page of its reports, newest first (`page`); None
    for an unknown signature or a page it does not have."""
    today = today or utc_today()
    found = index.signature(wanted_id)
    number = page_number((query or {}).get("page"))
    if found is None or number is None or number > pages_of(found.total, PAGE_REPORTS):
        return None
    first = (number - 1) * PAGE_REPORTS
    reports = index.reports_of(found.sig, first, PAGE_REPORTS)
    rows = signature_rows(index, [found], today, {found.sig: reports})
    rows[0]["more_text"] = False
    body = [f"<h1>Signature</h1><p class=\"signature\">{signature_html(found.signature)}</p>",
            groups_table(rows, today, ""),
            pager("Reports", first, len(reports), found.total, number,
                  lambda n: query_href(signature_href(found.signature), {"page": n})),
            "<table class=\"signature-reports\"><thead><tr><th>Received</th><th>Version</th>"
            "<th>Process type</th><th>Exception</th><th>State</th><th>Report id</th></tr></thead><tbody>"]
    for r in reports:
        body.append(f"<tr class=\"report\"><td><a href=\"{e(report_href(r.folder))}\">{e(shown_time(r.time))}</a>"
                    f"</td><td>{e(r.version)}</td><td>{e(r.process_type)}</td>"
                    f"<td>{e(r.exception or '')}</td><td>{e(r.state)}</td>"
                    f"<td class=\"mono report-id\">{e(r.report_id or '')}</td></tr>")
    body.append("</tbody></table>")
    body.append(signature_counts(index, found, (query or {}).get("key")))
    return page("Signature " + found.signature[:100], "".join(body))


def counts_table(kind: str, heading: str, rows: list[tuple[str, int]]) -> str:
    cells = "".join(f"<tr><td class=\"mono\">{e(value)}</td><td>{n}</td></tr>" for value, n in rows)
    return (f"<table class=\"counts {kind}\"><thead><tr><th>{e(heading)}</th><th>Reports</th></tr></thead>"
            f"<tbody>{cells}</tbody></table>")


def signature_counts(index: Index, found: Signature, key: str | None) -> str:
    """The signature's reports by version, and by the value of the
    annotation key asked for (`key`; links to the keys its reports carry)."""
    # The newest versions, as many as values of a key are counted, the
    # most reports first.
    newest, _ = index.versions([found.sig], MAX_COUNTED_VALUES)[found.sig]
    versions = sorted(newest, key=lambda r: (-r[1], r[0]))
    parts = ["<h2>Reports by version</h2>", counts_table("versions", "Version", versions)]
    keys = index.annotation_keys(found.sig)
    if keys:
        links = " ".join(
            f"<a class=\"annotation-key\" href=\"{e(query_href(signature_href(found.signature), {'key': k}))}\">"
            f"{e(k)}</a>" for k in keys[:MAX_KEY_LINKS])
        parts.append(f"<h2>Reports by annotation</h2><p class=\"annotation-keys\">Count by: {links}</p>")
    if key:
        rows = index.annotation_counts(found.sig, key, MAX_COUNTED_VALUES)
        counted = sum(n for _, n in rows)
        parts.append(f"<h3>By <span class=\"mono\">{e(key)}</span></h3>"
                     + counts_table("annotation", key, rows + [("(not set)", max(found.total - counted, 0))]
                                    if len(rows) < MAX_COUNTED_VALUES else rows))
    return "".join(parts)


def frames_table(frames: list[dict]) -> str:
    rows = ["<table class=\"frames\"><thead><tr><th>#</th><th>Module</th><th>Function</th><th>Offset</th>"
            "<th>Source</th><th>Found</th></tr></thead><tbody>"]
    for f in frames:
        source = ""
        if f.get("file") or f.get("line"):
            source = e(f.get("file") or "?") + (f":{e(f['line'])}" if f.get("line") else "")
        offset = f"+0x{f['offset']:X}" if isinstance(f.get("offset"), int) else ""
        found = "by scanning the stack" if f.get("scanned") else "walked"
        rows.append(f"<tr class=\"frame{' system' if f.get('system') else ''}{' scanned' if f.get('scanned') else ''}\">"
                    f"<td>{e(f['index'])}</td><td class=\"module\">{e(f.get('module') or '?')}</td>"
                    f"<td class=\"function mono\">{e(f.get('function') or '')}</td>"
                    f"<td class=\"offset mono\">{offset}</td><td class=\"source mono\">{source}</td>"
                    f"<td class=\"found\">{found}</td></tr>")
    rows.append("</tbody></table>")
    return "".join(rows)


def symbols_cell(path: str | None, other_builds: int) -> str:
    if path:
        return f"<span class=\"mono\">{e(path)}</span>"
    if other_builds:
        return "<span class=\"muted\">only other builds of it</span>"
    return "<span class=\"muted\">none</span>"


def modules_table(modules: list[dict]) -> str:
    rows = ["<table class=\"modules\"><thead><tr><th>Module</th><th>Base</th><th>Size</th>"
            "<th>Time stamp</th><th>Symbols</th><th>PDB</th><th>PDB used</th></tr></thead><tbody>"]
    for m in modules:
        pdb = m.get("pdb")
        named = (f"<span class=\"mono\">{e(pdb['file'])}</span><br><span class=\"mono muted\">"
                 f"{e(pdb['guid'])} age {e(pdb['age'])}</span>") if pdb else "<span class=\"muted\">none named</span>"
        used = symbols_cell(m.get("pdb_symbols"), m.get("pdb_other_builds", 0)) if pdb else ""
        rows.append(f"<tr class=\"module{' system' if m.get('system') else ''}\">"
                    f"<td class=\"mono\">{e(m['name'])}</td><td class=\"mono\">{e(m['base_hex'])}</td>"
                    f"<td class=\"mono\">0x{m['size']:X}</td><td class=\"mono\">{e(m['time_date_stamp_hex'])}</td>"
                    f"<td class=\"symbols\">{symbols_cell(m.get('symbols'), m.get('other_builds', 0))}</td>"
                    f"<td class=\"pdb\">{named}</td><td class=\"pdb-used\">{used}</td></tr>")
    rows.append("</tbody></table>")
    return "".join(rows)


def other_threads(crash: dict) -> str:
    """The threads but the crashing one, each folded under its id; a
    details element opens without script."""
    others = [t for t in crash.get("threads") or [] if not t.get("crashing")]
    if not others:
        return ""
    parts = [f"<h2>Other threads ({len(others)})</h2><div class=\"threads\">"]
    for t in others:
        frames = t.get("frames") or []
        top = next((f for f in frames if f.get("function") and not f.get("system")), None)
        hint = f": {e(top['function'])}" if top else ""
        parts.append(f"<details class=\"thread\" data-thread=\"{e(t['id'])}\"><summary>thread {e(t['id'])}, "
                     f"{len(frames)} frame{'s' * (len(frames) != 1)}{hint}</summary>"
                     f"{frames_table(frames)}</details>")
    parts.append("</div>")
    return "".join(parts)


def annotations_table(annotations: dict | None) -> str:
    """What the browser knew at the failure, key by key in their order."""
    if annotations is None:
        return ""
    if not annotations:
        return "<h2>Annotations</h2><p class=\"muted\">The browser set none.</p>"
    rows = [f"<tr class=\"annotation\"><td class=\"mono key\">{e(k)}</td><td class=\"mono value\">{e(v)}</td></tr>"
            for k, v in annotations.items()]
    return ("<h2>Annotations</h2><table class=\"annotations\"><thead><tr><th>Key</th><th>Value</th></tr></thead>"
            f"<tbody>{''.join(rows)}</tbody></table>")


def attachments_list(attachments: list[dict] | None) -> str:
    """Each attachment with its size and the tail of its lines."""
    if not attachments:
        return ""
    parts = [f"<h2>Attachments ({len(attachments)})</h2><div class=\"attachments\">"]
    for a in attachments:
        tail = a.get("tail")
        shown = f", the last {len(tail)} of {e(a.get('lines', len(tail)))} lines" if tail is not None else ""
        parts.append(f"<details class=\"attachment\" data-name=\"{e(a.get('name', ''))}\"><summary>"
                     f"<span class=\"mono\">{e(a.get('name', ''))}</span>, {e(a.get('size', ''))} bytes{shown}"
                     f"</summary><pre class=\"attachment\">{e(chr(10).join(tail or []))}</pre></details>")
    parts.append("</div>")
    return "".join(parts)


def crash_facts(crash: dict | None) -> list[tuple[str, str]]:
    """The processor, the Windows version and build, and the crashing
    module's version, as the dump records them."""
    if not crash or not crash.get("system"):
        return []
    system = crash["system"]
    cpu = system.get("cpu") or "unknown"
    if system.get("bits"):
        cpu += f" ({system['bits']}-bit)"
    windows = "unknown"
    if system.get("windows"):
        windows = f"{system['windows_name'] + ', ' if system.get('windows_name') else ''}" \
                  f"version {system['windows']} build {system['build']}"
        if system.get("service_pack"):
            windows += f", {system['service_pack']}"
    facts = [("CPU", cpu), ("Windows", windows)]
    module = crash.get("module_version")
    if module:
        facts.append(("Crashing module", f"{module['module']}, version {module['version'] or 'not recorded'}"))
    return facts


@built_apart
def stored_report_page(store: Store, folder: Path, replaced=lambda record: []) -> bytes | None:
    """The page of a stored report, its record read on the builder's
    thread; `replaced` gives report_page's from the record. None when the
    record cannot be read."""
    try:
        record = store.read_record(folder)
    except (OSError, ValueError):
        return None
    return report_page(folder.name, record, replaced(record))


@built_apart
def report_page(folder: str, record: dict, replaced: list[str] = ()) -> bytes:
    """`replaced`: what the page says of symbol files that an operator
    replaced in the store since or before the report was worked out."""
    parts = record.get("report") or {}
    processing = record.get("processing") or {}
    crash = record.get("crash")
    texts = record.get("texts") or {}
    facts = [("Received", shown_time(record.get("time", ""))),
             ("File name as sent", record.get("file_name", "")),
             ("Process type", parts.get("process_type") or "unknown"),
             ("Version", parts.get("version") or "unknown"),
             ("Machine identifier", parts.get("machine_id") or "none"),
             ("Report id", (parts.get("guid") or "none").lower()),
             ("Archive size", f"{record.get('size', 0)} bytes")]
    # Read from the archive's entries, so a log upload is never called a
    # crash report while it waits for its turn.
    is_crash = bool(crash) or is_crash_record(record)
    body = [f"<h1>{'Crash report' if is_crash else 'Upload'} "
            f"{e(folder)}</h1><dl class=\"facts\">"]
    facts += crash_facts(crash)
    body += [f"<dt>{e(k)}</dt><dd>{e(v)}</dd>" for k, v in facts]
    body.append(f"<dt>Archive</dt><dd><a class=\"download\" href=\"{e(report_href(folder))}/archive\">"
                f"download {e(record.get('archive', ''))}</a></dd></dl>")
    if is_crash and processing.get("state", "pending") == "pending":
        body.append("<p class=\"muted\">The stack of this report is being worked out; reload the page "
                    "in a moment.</p>")
    notes = list(processing.get("notes") or [])
    if crash:
        exception = crash.get("exception")
        hang = is_hang(exception)
        body.append("<h2>Hang</h2>" if hang else "<h2>Exception</h2>")
        if exception:
            body.append(f"<p class=\"exception\">{e(exception['summary'])}</p>"
                        f"<p>Thread {e(exception['thread'])}</p>")
        else:
            body.append("<p class=\"muted\">The dump holds no exception record.</p>")
        body.append(f"<h2>Signature</h2><p class=\"signature\"><a href=\"{e(signature_href(crash['signature']))}\">"
                    f"{signature_html(crash['signature'])}</a></p>")
        if not crash.get("symbolicated"):
            body.append("<p class=\"unsymbolicated\">not symbolicated: the signature rests only on frames "
                        "without a function name</p>")
        source = {"lldb": "walked by lldb", "exception record": "the exception's frame only"}.get(
            crash.get("stack_source"), "none")
        thread = f"thread {e(crash['thread'])}, " if crash.get("thread") is not None else ""
        body.append(f"<h2>Stack of the {'hung' if hang else 'crashing'} thread</h2>"
                    f"<p class=\"muted\">{thread}{e(source)}</p>")
        if crash.get("frames"):
            body.append(frames_table(crash["frames"]))
        body.append(other_threads(crash))
        notes += crash.get("notes") or []
    if notes:
        body.append("<ul class=\"notes\">" + "".join(f"<li>{e(n)}</li>" for n in notes) + "</ul>")
    if replaced:
        body.append("<h2>Replaced symbols</h2><ul class=\"notes replaced\">"
                    + "".join(f"<li>{e(n)}</li>" for n in replaced) + "</ul>")
    if crash and crash.get("modules"):
        body.append("<h2>Modules</h2>" + modules_table(crash["modules"]))
    if "browser_info" in texts:
        cut = " (cut at 64 KiB)" if texts.get("browser_info_cut") else ""
        body.append(f"<h2>Information text{cut}</h2><pre class=\"info\">{e(texts['browser_info'])}</pre>")
    if "log_tail" in texts:
        shown = len(texts["log_tail"])
        body.append(f"<h2>Log: the last {shown} of {e(texts.get('log_lines', shown))} lines</h2>"
                    f"<pre class=\"log\">{e(chr(10).join(texts['log_tail']))}</pre>")
    body.append(annotations_table(texts.get("annotations")))
    body.append(attachments_list(texts.get("attachments")))
    body.append("<h2>Archive entries</h2><table class=\"entries\"><thead><tr><th>Name</th><th>Size</th>"
                "<th>Packed</th></tr></thead><tbody>")
    for entry in record.get("entries", []):
        body.append(f"<tr><td class=\"mono\">{e(entry.get('name', ''))}</td><td>{e(entry.get('size', ''))}</td>"
                    f"<td>{e(entry.get('compressed_size', ''))}</td></tr>")
    body.append("</tbody></table>")
    return page(f"Report {folder}", "".join(body))
