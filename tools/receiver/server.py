"""HTTP: uploads at the endpoint's path, the pages, statistics GETs; and the
command line. Every answer is logged on standard output, one line each."""
from __future__ import annotations

import argparse
import datetime
import hmac
import os
import re
import shutil
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from . import filing, pages
from .connections import (ACCEPT_PAUSE, Connections, accept_failed_for_lack_of_descriptors,
                          default_max_connections)
from .pool import ChildSettings, Limits, Pool, default_workers
from .store import REQUESTS_LOG_BYTES, REQUESTS_LOG_KEPT, Store, now_text
from .upload import BadUpload, TooLarge, archive_entries, parse_multipart, the_report_file

CREDENTIALS_VARIABLE = "REPORT_RECEIVER_CREDENTIALS"
SYMBOLS_PATH = "/symbols"
# A body refused as too large is still read (and dropped) up to this size.
DROPPED_BODY_LIMIT = 64 * 1024 * 1024
REPORT_PATH = re.compile(r"/reports/([A-Za-z0-9-]+)(/archive)?")
SIGNATURE_PATH = re.compile(r"/signatures/([0-9a-f]{16})")
PAGE_HEADERS = [
    # The pages run no script and load nothing; a text that escaped its
    # escaping could still do nothing.
    ("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'"),
    ("X-Content-Type-Options", "nosniff"),
    ("Cache-Control", "no-store"),
]


LINE_LIMIT = 4000
# Controls, and the characters that change how a terminal shows what
# follows them (bidirectional overrides, line and paragraph separators).
UNPRINTABLE = re.compile(r"[\x00-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2066-\u2069\ufeff]")


def spelled_out(character: str) -> str:
    code = ord(character)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def printable(text: str, limit: int = 300) -> str:
    """A text from outside as it may appear on the integrator's terminal."""
    text = UNPRINTABLE.sub(lambda m: spelled_out(m.group()), text)
    return text if len(text) <= limit else text[:limit] + "..."


class Receiver(ThreadingHTTPServer):
    daemon_threads = True
    # Connections wait here while the accepting thread makes room.
    request_queue_size = 128
    max_unpacked_bytes = 1 << 30
    symbols_store: Path | None = None   # where POST /symbols files, the --symbols folder

    def __init__(self, address, store: Store, path: str, credentials: str, max_bytes: int,
                 settings: ChildSettings, limits: Limits, connections: Connections,
                 connection_timeout: float):
        super().__init__(address, Handler)
        self.store = store
        self.endpoint_path = path
        self.credentials = credentials
        self.max_bytes = max_bytes
        # A loaded service: every busy_every-th upload (0: none) gets 503
        # with this Retry-After.
        self.busy_every = 0
        self.retry_after = "60"
        self.uploads_seen = 0
        self.busy_lock = threading.Lock()
        self.output_lock = threading.Lock()
        self.connections = connections
        self.connection_timeout = connection_timeout
        self.worker = Pool(store, settings, limits, self.announce)

    def announce(self, line: str) -> None:
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
        # Whatever part of the line came from outside, it reaches the
        # terminal as one line with its control characters spelled out.
        with self.output_lock:
            print(f"{stamp} {printable(line, LINE_LIMIT)}", flush=True)

    # Connections: each is admitted, timed and released here.

    def get_request(self):
        try:
            return super().get_request()
        except OSError as e:
            if accept_failed_for_lack_of_descriptors(e):
                # The listening socket stays readable: without a pause the
                # loop would spin on accept() until a descriptor frees.
                self.connections.make_room()
                time.sleep(ACCEPT_PAUSE)
            raise

    def process_request(self, request, client_address):
        if not self.connections.admit(request):
            self.close_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.connections.release(request)
            raise

    def shutdown_request(self, request):
        self.connections.release(request)
        super().shutdown_request(request)

    def server_close(self):
        self.connections.stop()
        super().server_close()

    def handle_error(self, request, client_address):
        # A caller that went away, or was closed for its time-out, is no
        # error of the receiver's; anything else gets one line, not a
        # traceback a caller could fill the terminal with.
        error = sys.exc_info()[1]
        if isinstance(error, OSError):
            return
        self.announce(f"{client_address[0]} request failed: {type(error).__name__}: {error}")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: Receiver
    note = ""

    def setup(self):
        # No read or write of the connection waits longer than this.
        self.timeout = self.server.connection_timeout
        super().setup()

    def parse_request(self) -> bool:
        whole = super().parse_request()
        self.server.connections.head_received(self.connection)
        return whole

    # One line per answer, written by log_request, which every answer passes
    # through (send_error too); the server's own lines are not wanted.
    def log_message(self, format, *args):
        pass

    def log_request(self, code="-", size="-"):
        method = printable(self.command or "-")
        target = printable(getattr(self, "path", "") or "-")
        self.server.announce(f"{self.client_address[0]} {method} {target} {code} {printable(self.note)}".rstrip())

    def send_error(self, code, message=None, explain=None):
        self.note = message or ""
        super().send_error(code, message, explain)

    def answer(self, status: int, body: bytes, content_type: str = "text/plain; charset=utf-8",
               note: str = "", headers: list[tuple[str, str]] = ()) -> None:
        self.note = note
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def answer_text(self, status: int, text: str, headers: list[tuple[str, str]] = ()) -> None:
        self.answer(status, (text + "\n").encode("utf-8"), note=text, headers=headers)

    def busy_now(self) -> bool:
        server = self.server
        if server.busy_every <= 0:
            return False
        with server.busy_lock:
            server.uploads_seen += 1
            return server.uploads_seen % server.busy_every == 0

    def whole_body(self, length: int) -> bytes | None:
        """The body, or None once a body cut short was answered."""
        body = self.rfile.read(length)
        if len(body) != length:
            self.answer_text(400, "body shorter than its Content-Length")
            return None
        return body

    def drop_body(self, length: int) -> None:
        """Reads the body and drops it in pieces, so that the sender sees the
        answer and no body is ever held for it. A body refused is given the
        connection time-out in all: a sender that drips it cannot hold a
        connection for long."""
        left = length
        deadline = time.monotonic() + self.server.connection_timeout
        while left > 0 and time.monotonic() < deadline:
            piece = self.rfile.read1(min(left, 1 << 20))
            if not piece:
                break
            left -= len(piece)

    def authorized(self) -> bool:
        given = self.headers.get("Authorization", "")
        expected = "Basic " + self.server.credentials
        return hmac.compare_digest(given.encode("utf-8", "replace"), expected.encode("utf-8"))

    # Pages

    def do_GET(self):
        path = urlsplit(self.path).path
        if path == "/" or path.startswith("/reports/") or path.startswith("/signatures/"):
            self.serve_page(path)
        elif path == "/favicon.ico":
            self.answer_text(404, "no such page")
        else:
            self.statistics_get()

    def serve_page(self, path: str) -> None:
        if not self.authorized():
            self.answer_text(401, "wrong credentials",
                             headers=[("WWW-Authenticate", 'Basic realm="report receiver", charset="UTF-8"')])
            return
        query = {k: v[0] for k, v in parse_qs(urlsplit(self.path).query, keep_blank_values=True).items()}
        if path == "/":
            body = pages.index_page(self.server.store.index, query)
            if body is None:
                self.answer_text(404, "no such page of the index")
            else:
                self.answer(200, body, "text/html; charset=utf-8", "index page", PAGE_HEADERS)
            return
        signature = SIGNATURE_PATH.fullmatch(path)
        if signature:
            body = pages.signature_page(self.server.store.index, signature.group(1), query)
            if body is None:
                self.answer_text(404, "no such signature, or page of it")
            else:
                self.answer(200, body, "text/html; charset=utf-8", f"signature page {signature.group(1)}",
                            PAGE_HEADERS)
            return
        match = REPORT_PATH.fullmatch(path)
        folder = self.server.store.folder(match.group(1)) if match else None
        if folder is None:
            self.answer_text(404, "no such report")
            return
        if match.group(2):
            try:
                record = self.server.store.read_record(folder)
            except (OSError, ValueError):
                self.answer_text(404, "the report's record cannot be read")
                return
            self.send_archive(folder / record["archive"])
            return
        body = pages.stored_report_page(self.server.store, folder)
        if body is None:
            self.answer_text(404, "the report's record cannot be read")
            return
        self.answer(200, body, "text/html; charset=utf-8", f"report page {folder.name}", PAGE_HEADERS)

    def send_archive(self, archive: Path) -> None:
        try:
            source = open(archive, "rb")
        except OSError:
            self.answer_text(404, "the report's archive cannot be read")
            return
        with source:
            self.note = f"archive {archive.parent.name}/{archive.name}"
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(os.fstat(source.fileno()).st_size))
            # The stored name holds only letters, digits, ".", "_" and "-".
            self.send_header("Content-Disposition", f'attachment; filename="{archive.name}"')
            self.send_header("X-Content-Type-Options", "nosniff")
            self.send_header("Connection", "close")
            self.end_headers()
            shutil.copyfileobj(source, self.wfile, 1 << 20)
        self.close_connection = True

    def symbols_post(self) -> None:
        """POST /symbols: a multipart body whose every file part is an
        executable, DLL or PDB, filed into the symbols folder as
        tools/add-symbols files it. 200 when each was filed or already
        there, 409 when one was refused (a different file holds its key),
        400 when one is not a symbol file or the body is not multipart."""
        length = self.admitted_length()
        if length is None:
            return
        store = self.server.symbols_store
        if store is None:
            self.drop_body(length)
            self.answer_text(404, "no symbols folder: start the receiver with --symbols DIR")
            return
        body = self.whole_body(length)
        if body is None:
            return
        try:
            _fields, files = parse_multipart(self.headers.get("Content-Type", ""), body)
        except BadUpload as e:
            self.answer_text(400, f"malformed upload: {e}")
            return
        del body
        if not files:
            self.answer_text(400, "no file parts")
            return
        outcomes = []
        for part in files:
            incoming = filing.incoming_file(store)
            try:
                incoming.write_bytes(part["data"])
            except OSError as e:
                incoming.unlink(missing_ok=True)
                self.answer_text(500, f"the symbols could not be stored: {e.strerror or e}")
                return
            part["data"] = b""
            outcomes.append(filing.file_symbol(store, incoming, part["filename"], move=True))
        results = {o.result for o in outcomes}
        status = 400 if filing.SKIPPED in results else 409 if filing.REFUSED in results else 200
        lines = [printable(o.line(), 1000) for o in outcomes]
        body = ("\n".join(lines) + "\n").encode("utf-8")
        self.answer(status, body, note=printable("; ".join(lines)))

    def statistics_get(self) -> None:
        self.server.store.log_request_line({
            "time": now_text(), "method": "GET", "path": self.path, "client": self.client_address[0],
            "user_agent": self.headers.get("User-Agent", "")})
        self.answer_text(200, "ok")

    # Uploads

    def content_length(self) -> int | str | None:
        """The body's length; None when no Content-Length came, the reason
        for a 400 when it is not one number of bytes."""
        values = self.headers.get_all("Content-Length") or []
        if not values:
            return None
        if len({v.strip() for v in values}) != 1 or not re.fullmatch(r"[0-9]+", values[0].strip()):
            return "the Content-Length is not a number of bytes"
        return int(values[0].strip())

    def admitted_length(self) -> int | None:
        """The length of a POST's body that may be read; None once the
        request was answered. Credentials come first, so that a caller
        without them learns nothing of the limits."""
        length = self.content_length()
        if not self.authorized():
            if isinstance(length, int) and length <= min(self.server.max_bytes, DROPPED_BODY_LIMIT):
                self.drop_body(length)
            self.answer_text(401, "wrong credentials")
            return None
        if length is None:
            self.answer_text(411, "a Content-Length is required")
            return None
        if not isinstance(length, int):
            self.answer_text(400, length)
            return None
        if length > self.server.max_bytes:
            # Read and dropped when that costs little, so that the sender
            # sees the answer and gives the archive up, rather than a
            # connection cut under its send.
            if length <= DROPPED_BODY_LIMIT:
                self.drop_body(length)
            self.answer_text(413, "too large")
            return None
        return length

    def do_POST(self):
        if urlsplit(self.path).path == SYMBOLS_PATH and self.path != self.server.endpoint_path:
            self.symbols_post()
            return
        if self.path != self.server.endpoint_path:
            self.answer_text(404, "no such endpoint")
            return
        length = self.admitted_length()
        if length is None:
            return
        if self.busy_now():
            self.drop_body(length)
            self.answer_text(503, "busy, try again later",
                             headers=[("Retry-After", self.server.retry_after)])
            return
        body = self.whole_body(length)
        if body is None:
            return
        try:
            fields, files = parse_multipart(self.headers.get("Content-Type", ""), body)
            upload = the_report_file(fields, files)
            entries = archive_entries(upload["data"], self.server.max_unpacked_bytes)
        except TooLarge as e:
            self.answer_text(413, f"too large: {e}")
            return
        except BadUpload as e:
            self.answer_text(400, f"malformed upload: {e}")
            return
        store = self.server.store
        # A report sent again (its first answer never reached the sender) is
        # taken, and only the first copy kept.
        first_copy = store.stored_copy(upload["filename"])
        if first_copy is not None:
            store.log_request_line({"time": now_text(), "method": "POST", "path": self.path,
                                    "client": self.client_address[0], "duplicate_of": first_copy})
            self.answer_text(200, f"already stored as {first_copy}")
            return
        folder = None
        try:
            folder = store.save_upload(data=upload["data"], file_name=upload["filename"],
                                       content_type=upload["content_type"], fields=fields, entries=entries,
                                       client=self.client_address[0],
                                       user_agent=self.headers.get("User-Agent", ""))
        except OSError as e:
            # Anything but 200 tells reporter.exe to keep its report.
            self.answer_text(500, f"the report could not be stored: {e.strerror or e}")
            return
        finally:
            store.name_stored(upload["filename"], folder)
        store.log_request_line({"time": now_text(), "method": "POST", "path": self.path,
                                "client": self.client_address[0], "stored": folder.name})
        # Stored first; the stack is worked out afterwards, off the upload's time.
        self.server.worker.add(folder)
        self.answer_text(200, f"stored {folder.name}")


def read_credentials(args) -> str | None:
    if args.credentials_file:
        return Path(args.credentials_file).read_text(encoding="utf-8").strip()
    value = os.environ.get(CREDENTIALS_VARIABLE, "").strip()
    return value or None


def count_from(least: int):
    """An option's type: a whole number of at least `least`."""
    def count(text: str) -> int:
        value = int(text)
        if value < least:
            raise argparse.ArgumentTypeError(f"must be {least} or more")
        return value
    return count


positive_int = count_from(1)
non_negative_count = count_from(0)


def positive_seconds(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be more than 0")
    return value


def header_value(text: str) -> str:
    if not text.strip() or any(ord(c) < 32 or ord(c) > 126 for c in text):
        raise argparse.ArgumentTypeError("must be printable ASCII on one line")
    return text.strip()


def argument_parser(description: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="report-receiver", description=description,
        epilog=f"The credentials are the Base64 text of user:password, as reporter.exe sends it after "
               f"\"Basic \"; they come from the environment variable {CREDENTIALS_VARIABLE} or from "
               f"--credentials-file. Uploads and the pages both need them.")
    parser.add_argument("--store", required=True, metavar="DIR",
                        help="folder that keeps the reports: one folder per report (the archive and "
                             "report.json), and requests.log, one JSON line for each statistics GET "
                             "and each upload stored or recognised as a repeat")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1: this machine only)")
    parser.add_argument("--port", type=int, default=8080,
                        help="port to listen on (default 8080; 0 picks a free one)")
    parser.add_argument("--path", default="/up_pass/browserupload.php",
                        help="path that uploads are posted to (default /up_pass/browserupload.php)")
    parser.add_argument("--credentials-file", metavar="FILE",
                        help=f"file holding the Base64 credentials (default: ${CREDENTIALS_VARIABLE})")
    parser.add_argument("--max-bytes", type=int, default=512 * 1024 * 1024, metavar="N",
                        help="largest upload body taken; a larger one gets 413 (default 512 MiB)")
    parser.add_argument("--busy-every", type=non_negative_count, default=0, metavar="N",
                        help="answer every N-th upload with 503 and Retry-After, like a loaded "
                             "service (default 0: never)")
    parser.add_argument("--retry-after", type=header_value, default="60", metavar="S",
                        help="the Retry-After of those answers: seconds, or an HTTP date (default 60)")
    parser.add_argument("--symbols", metavar="DIR",
                        help="symbol store (the Windows symbol-server layout that tools/add-symbols and "
                             "POST /symbols write) or folder of builds, searched with its subfolders: "
                             "PE files (with DWARF or a symbol table) and PDBs; a PE file is used for "
                             "a dump's module only when its name, time stamp and image size are the "
                             "module's, a PDB only when its name, GUID and age are the ones the "
                             "module names")
    parser.add_argument("--lldb", default="lldb-19", metavar="PROGRAM",
                        help="the lldb that walks the crashing thread's stack (default: lldb-19 on PATH)")
    parser.add_argument("--lldb-timeout", type=positive_seconds, default=60.0, metavar="SECONDS",
                        help="time limit of one lldb run; a report whose run passes it keeps the "
                             "exception's frame alone (default 60)")
    parser.add_argument("--reprocess", action="store_true",
                        help="work out the stack of every stored report again at start, for instance "
                             "after symbols were added")
    parser.add_argument("--workers", type=positive_int, default=default_workers(), metavar="N",
                        help="reports worked out at once, each by a child process of its own "
                             "(default: the number of processors, here %(default)s)")
    parser.add_argument("--process-timeout", type=positive_seconds, default=120.0, metavar="SECONDS",
                        help="time limit of the whole processing of one report, lldb included; a "
                             "report that passes it is listed with a note (default 120)")
    parser.add_argument("--process-memory", type=positive_int, default=2048, metavar="MiB",
                        help="memory limit of the processing of one report, lldb included "
                             "(default 2048)")
    parser.add_argument("--max-unpacked-bytes", type=positive_int, default=1 << 30, metavar="N",
                        help="largest total size of an upload's archive entries once unpacked; a "
                             "larger one gets 413 before any entry is read (default 1 GiB)")
    parser.add_argument("--connection-timeout", type=positive_seconds, default=30.0, metavar="SECONDS",
                        help="time a connection may take to send its request's head, and the longest "
                             "wait for any read or write on it (default 30)")
    parser.add_argument("--max-connections", type=positive_int, default=default_max_connections(),
                        metavar="N",
                        help="connections held at once; when all are taken, the one that has waited "
                             "longest without sending its request's head is closed (default: 256, or "
                             "fewer when the descriptor limit is lower; here %(default)s)")
    parser.add_argument("--max-log-bytes", type=positive_int, default=REQUESTS_LOG_BYTES, metavar="N",
                        help="size at which requests.log is rotated; requests.log.1 to .%d keep the "
                             "older lines (default 16 MiB)" % REQUESTS_LOG_KEPT)
    return parser


def stop_on_sigterm() -> None:
    """SIGTERM ends the receiver as Ctrl-C does, through the same clean-up."""
    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)


def main(argv=None, description: str = "A report receiver for integrators.") -> int:
    args = argument_parser(description).parse_args(argv)
    credentials = read_credentials(args)
    if not credentials:
        print(f"report-receiver: set {CREDENTIALS_VARIABLE} or give --credentials-file", file=sys.stderr)
        return 2
    if args.symbols and not Path(args.symbols).is_dir():
        print(f"report-receiver: the symbols folder {args.symbols} does not exist", file=sys.stderr)
        return 2
    lldb_program = shutil.which(args.lldb)
    if lldb_program is None:
        print(f"report-receiver: {args.lldb} was not found; stacks will hold the exception's frame "
              "alone until a start that finds it (scripts/bootstrap installs lldb)", file=sys.stderr)
    settings = ChildSettings(symbols=str(Path(args.symbols).resolve()) if args.symbols else None,
                             lldb=lldb_program, lldb_timeout=args.lldb_timeout)
    limits = Limits(workers=args.workers, seconds=args.process_timeout,
                    memory_bytes=args.process_memory << 20)
    store = Store(Path(args.store), log_bytes=args.max_log_bytes)
    store.root.mkdir(parents=True, exist_ok=True)
    unfinished = store.load(redo_without_lldb=lldb_program is not None)
    stop_on_sigterm()
    server = Receiver((args.host, args.port), store, args.path, credentials, args.max_bytes, settings, limits,
                      Connections(args.max_connections, args.connection_timeout), args.connection_timeout)
    server.max_unpacked_bytes = args.max_unpacked_bytes
    server.busy_every = args.busy_every
    server.retry_after = args.retry_after
    server.symbols_store = Path(args.symbols) if args.symbols else None
    if server.symbols_store:
        filing.clear_incoming(server.symbols_store)
    host, port = server.server_address[:2]
    print(f"listening on http://{host}:{port}{args.path}", flush=True)
    print(f"reports page: http://{host}:{port}/", flush=True)
    server.connections.start()
    server.worker.start()
    if args.reprocess:
        unfinished = store.folders()
    for folder in unfinished:
        server.worker.add(folder)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.worker.stop()
        server.server_close()
    return 0
