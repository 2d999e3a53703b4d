"""The receiver's pages: plain HTML with its style inline and no script.
Every text that came with a report is escaped before it is placed."""
from __future__ import annotations

import datetime
import hashlib
import html
import re
from urllib.parse import quote

from . import charts
from .store import is_crash_record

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


def group_reports(summaries: list[dict]) -> list[dict]:
    """Crash reports by signature, the group seen last first; each group's
    reports newest first."""
    groups: dict[str, dict] = {}
    for s in summaries:
        if s["kind"] != "crash":
            continue
        key = s["signature"] or "(stack not yet worked out)"
        g = groups.setdefault(key, {"signature": key, "reports": [], "versions": set(),
                                    "process_types": set()})
        g["reports"].append(s)
        g["versions"].add(s["version"] or "unknown")
        g["process_types"].add(s["process_type"] or "unknown")
    out = []
    for g in groups.values():
        g["reports"].sort(key=lambda r: (r["time"], r["folder"]), reverse=True)
        g["first_seen"] = min(r["time"] for r in g["reports"])
        g["last_seen"] = g["reports"][0]["time"]
        out.append(g)
    out.sort(key=lambda g: (g["last_seen"], g["signature"]), reverse=True)
    return out


def signature_html(signature: str) -> str:
    return "<br>".join(f"<code>{e(part)}</code>" for part in signature.split(" | "))


def signature_id(signature: str) -> str:
    """The name of a signature in a URL: a digest, so that any text fits."""
    return hashlib.sha256(signature.encode("utf-8", "surrogatepass")).hexdigest()[:16]


def signature_href(signature: str) -> str:
    return "/signatures/" + signature_id(signature)


def utc_today() -> datetime.date:
    return datetime.datetime.now(datetime.timezone.utc).date()


def groups_table(groups: list[dict], newest_links: int | None, today: datetime.date) -> str:
    rows = ["<table class=\"groups\"><thead><tr><th>Signature</th><th>Reports</th>"
            f"<th>Last {charts.DAYS} days</th><th>Per version</th>"
            "<th>Versions</th><th>Process types</th><th>First seen</th><th>Last seen</th>"
            "<th>Newest reports</th></tr></thead><tbody>"]
    for g in groups:
        shown = g["reports"] if newest_links is None else g["reports"][:newest_links]
        links = ", ".join(f"<a href=\"{e(report_href(r['folder']))}\">{e(shown_time(r['time']))}</a>"
                          for r in shown)
        more = len(g["reports"]) - len(shown)
        if more > 0:
            links += f" <span class=\"muted\">and {more} more</span>"
        days, versions = charts.group_charts(g["reports"], today)
        rows.append(
            f"<tr class=\"group\" id=\"sig-{e(signature_id(g['signature']))}\">"
            f"<td class=\"signature\"><a href=\"{e(signature_href(g['signature']))}\">"
            f"{signature_html(g['signature'])}</a></td>"
            f"<td class=\"count\">{len(g['reports'])}</td>"
            f"<td class=\"per-day\">{days}</td><td class=\"per-version\">{versions}</td>"
            f"<td class=\"versions\">{e(', '.join(sorted(g['versions'])))}</td>"
            f"<td class=\"process-types\">{e(', '.join(sorted(g['process_types'])))}</td>"
            f"<td class=\"first-seen\">{e(shown_time(g['first_seen']))}</td>"
            f"<td class=\"last-seen\">{e(shown_time(g['last_seen']))}</td>"
            f"<td class=\"reports\">{links}</td></tr>")
    rows.append("</tbody></table>")
    return "".join(rows)


def index_page(summaries: list[dict], newest_links: int = 5, today: datetime.date | None = None) -> bytes:
    groups = group_reports(summaries)
    others = sorted((s for s in summaries if s["kind"] != "crash"), key=lambda s: s["time"], reverse=True)
    crashes = sum(len(g["reports"]) for g in groups)
    body = [f"<h1>Crash reports</h1><p class=\"totals\">{crashes} crash report{'s' * (crashes != 1)} "
            f"in {len(groups)} signature{'s' * (len(groups) != 1)}; {len(others)} other "
            f"upload{'s' * (len(others) != 1)}.</p>"]
    if groups:
        body.append(groups_table(groups, newest_links, today or utc_today()))
    if others:
        body.append("<h2>Other uploads (no minidump)</h2><table class=\"uploads\"><thead><tr>"
                    "<th>Received</th><th>File name as sent</th></tr></thead><tbody>")
        for s in others:
            body.append(f"<tr class=\"upload\"><td><a href=\"{e(report_href(s['folder']))}\">"
                        f"{e(shown_time(s['time']))}</a></td><td class=\"mono\">{e(s['file_name'])}</td></tr>")
        body.append("</tbody></table>")
    return page("Crash reports", "".join(body))


def signature_page(summaries: list[dict], wanted_id: str, today: datetime.date | None = None) -> bytes | None:
    """Every report of one signature; None for an unknown signature."""
    group = next((g for g in group_reports(summaries) if signature_id(g["signature"]) == wanted_id), None)
    if group is None:
        return None
    body = [f"<h1>Signature</h1><p class=\"signature\">{signature_html(group['signature'])}</p>",
            groups_table([group], None, today or utc_today())]
    return page("Signature " + group["signature"][:100], "".join(body))


def frames_table(frames: list[dict]) -> str:
    rows = ["<table class=\"frames\"><thead><tr><th>#</th><th>Module</th><th>Function</th><th>Offset</th>"
            "<th>Source</th></tr></thead><tbody>"]
    for f in frames:
        source = ""
        if f.get("file") or f.get("line"):
            source = e(f.get("file") or "?") + (f":{e(f['line'])}" if f.get("line") else "")
        offset = f"+0x{f['offset']:X}" if isinstance(f.get("offset"), int) else ""
        rows.append(f"<tr class=\"frame{' system' if f.get('system') else ''}\">"
                    f"<td>{e(f['index'])}</td><td class=\"module\">{e(f.get('module') or '?')}</td>"
                    f"<td class=\"function mono\">{e(f.get('function') or '')}</td>"
                    f"<td class=\"offset mono\">{offset}</td><td class=\"source mono\">{source}</td></tr>")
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
             ("Archive size", f"{record.get('size', 0)} bytes")]
    # Read from the archive's entries, so a log upload is never called a
    # crash report while it waits for its turn.
    is_crash = bool(crash) or is_crash_record(record)
    body = [f"<h1>{'Crash report' if is_crash else 'Upload'} "
            f"{e(folder)}</h1><dl class=\"facts\">"]
    body += [f"<dt>{e(k)}</dt><dd>{e(v)}</dd>" for k, v in facts]
    body.append(f"<dt>Archive</dt><dd><a class=\"download\" href=\"{e(report_href(folder))}/archive\">"
                f"download {e(record.get('archive', ''))}</a></dd></dl>")
    if is_crash and processing.get("state", "pending") == "pending":
        body.append("<p class=\"muted\">The stack of this report is being worked out; reload the page "
                    "in a moment.</p>")
    notes = list(processing.get("notes") or [])
    if crash:
        exception = crash.get("exception")
        body.append("<h2>Exception</h2>")
        if exception:
            body.append(f"<p class=\"exception\">{e(exception['summary'])}</p>"
                        f"<p>Thread {e(exception['thread'])}</p>")
        else:
            body.append("<p class=\"muted\">The dump holds no exception record.</p>")
        body.append(f"<h2>Signature</h2><p class=\"signature\"><a href=\"{e(signature_href(crash['signature']))}\">"
                    f"{signature_html(crash['signature'])}</a></p>")
        source = {"lldb": "walked by lldb", "exception record": "the exception's frame only"}.get(
            crash.get("stack_source"), "none")
        thread = f"thread {e(crash['thread'])}, " if crash.get("thread") is not None else ""
        body.append(f"<h2>Stack of the crashing thread</h2><p class=\"muted\">{thread}{e(source)}</p>")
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
    body.append("<h2>Archive entries</h2><table class=\"entries\"><thead><tr><th>Name</th><th>Size</th>"
                "<th>Packed</th></tr></thead><tbody>")
    for entry in record.get("entries", []):
        body.append(f"<tr><td class=\"mono\">{e(entry.get('name', ''))}</td><td>{e(entry.get('size', ''))}</td>"
                    f"<td>{e(entry.get('compressed_size', ''))}</td></tr>")
    body.append("</tbody></table>")
    return page(f"Report {folder}", "".join(body))
