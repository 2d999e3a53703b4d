"""HTTP: uploads at the endpoint's path, the pages, symbol filing and
statistics GETs, served by aiohttp's low-level server on one event loop, so
that an idle or slow connection costs no thread. Every answer is logged on
standard output, one line each, and closes its connection."""
from __future__ import annotations

import asyncio
import datetime
import mmap
import os
import re
import shutil
import signal
import sys
import threading
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from aiohttp import web
from aiohttp.http_exceptions import HttpProcessingError
from aiohttp.web_protocol import RequestHandler

from . import credentials as roles
from . import filing, pages
from .connections import ANONYMOUS, ANSWER, BODY, Connections
from .escaping import printable
from .options import argument_parser  # noqa: F401  (the command line, as tests and tools read it)
from .options import parse_arguments
from .pool import ChildSettings, Limits, Pool
from .store import Store, now_text
from .upload import BadUpload, TooLarge, archive_entries, multipart_parts, parse_multipart, the_report_file

SYMBOLS_PATH = "/symbols"
# A body refused with credentials (too large, busy) is still read and
# dropped up to this size, within the connection time-out, so that the
# sender sees the answer.
DROPPED_BODY_LIMIT = 64 * 1024 * 1024
REPORT_PATH = re.compile(r"/reports/([A-Za-z0-9-]+)(/archive)?")
SIGNATURE_PATH = re.compile(r"/signatures/([0-9a-f]{16})")
PAGE_PATH = re.compile(r"/(?:reports(?:/.*)?|signatures/.*)?")
REPORT_ID = re.compile(r"[0-9A-Fa-f]{32}")
TEXT = "text/plain; charset=utf-8"
HTML = "text/html; charset=utf-8"
PAGE_HEADERS = [
    # The pages run no script and load nothing; a text that escaped its
    # escaping could still do nothing.
    ("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'"),
    ("X-Content-Type-Options", "nosniff"),
    ("Cache-Control", "no-store"),
]
ASK_FOR_CREDENTIALS = [("WWW-Authenticate", 'Basic realm="report receiver", charset="UTF-8"')]
LINE_LIMIT = 4000
PIECE = 64 * 1024
# The HTTP layer's own limits on a request's head.
MAX_LINE_BYTES = 65536
MAX_FIELD_BYTES = 16384
MAX_HEADERS = 100


@dataclass
class Answer:
    status: int
    body: bytes = b""
    content_type: str = TEXT
    note: str = ""
    headers: list[tuple[str, str]] = field(default_factory=list)
    file: Path | None = None   # sent from disk in pieces, in place of body


def text_answer(status: int, text: str, headers: list[tuple[str, str]] = (), note: str | None = None) -> Answer:
    return Answer(status, (text + "\n").encode("utf-8"), note=text if note is None else note,
                  headers=list(headers))


class Receiver:
    """What the receiver holds while it runs, and its answers."""

    def __init__(self, store: Store, path: str, credentials: roles.Credentials, max_bytes: int,
                 settings: ChildSettings, limits: Limits, connections: Connections,
                 connection_timeout: float, body_timeout: float):
        self.store = store
        self.endpoint_path = path
        self.credentials = credentials
        self.max_bytes = max_bytes
        self.max_unpacked_bytes = 1 << 30
        self.symbols_store: Path | None = None   # where POST /symbols files, the --symbols folder
        # A loaded service: every busy_every-th upload (0: none) gets 503
        # with this Retry-After.
        self.busy_every = 0
        self.retry_after = "60"
        self.uploads_seen = 0
        self.output_lock = threading.Lock()
        self.connections = connections
        self.connection_timeout = connection_timeout
        self.body_timeout = body_timeout
        self.worker = Pool(store, settings, limits, self.announce)

    def announce(self, line: str) -> None:
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
        # Whatever part of the line came from outside, it reaches the
        # terminal as one line with its control characters spelled out.
        with self.output_lock:
            print(f"{stamp} {printable(line, LINE_LIMIT)}", flush=True)

    def log_answer(self, client: str, method: str, target: str, status: int, note: str) -> None:
        self.announce(f"{client} {printable(method or '-')} {printable(target or '-')} {status} "
                      f"{printable(note)}".rstrip())

    # Requests

    async def handle(self, request: web.BaseRequest) -> web.StreamResponse:
        # The head is in; until its credentials are found valid the
        # connection is among the first to go.
        self.connections.advance(request.protocol, ANONYMOUS, self.connection_timeout)
        try:
            answer = await self.route(request)
        except asyncio.CancelledError:
            raise
        except Exception as e:  # one request's fault is answered, never the end of the others
            if gone(request):
                # Closed under it (its time-out passed, or the caller left):
                # there is nobody to answer.
                return web.Response()
            answer = text_answer(500, "the request could not be answered",
                                 note=f"the request could not be answered: {type(e).__name__}: {e}")
        return await self.send(request, answer)

    async def route(self, request: web.BaseRequest) -> Answer:
        path = urlsplit(request.raw_path).path
        if request.method == "GET":
            if PAGE_PATH.fullmatch(path):
                return await self.page(request, path, urlsplit(request.raw_path).query)
            if path == "/favicon.ico":
                return text_answer(404, "no such page")
            return self.statistics_get(request)
        if request.method == "POST":
            if path == SYMBOLS_PATH and request.raw_path != self.endpoint_path:
                return await self.symbols_post(request)
            if request.raw_path != self.endpoint_path:
                return text_answer(404, "no such endpoint")
            return await self.upload_post(request)
        return text_answer(501, "unsupported method")

    def allowed(self, request: web.BaseRequest, *wanted: str) -> Answer | None:
        """None when the request's credentials are of a wanted role; else
        the answer: 401 without valid credentials, 403 with the upload
        credentials where the operator's are needed. The connection's
        place is then among the first to go."""
        role = self.credentials.role(request.headers.get("Authorization"))
        if role is None:
            return text_answer(401, "wrong credentials", ASK_FOR_CREDENTIALS)
        if role not in wanted:
            return text_answer(403, "the upload credentials may only upload; this needs the operator "
                                    "credentials", note="upload credentials refused: operator only")
        return None

    def statistics_get(self, request: web.BaseRequest) -> Answer:
        self.store.log_request_line({
            "time": now_text(), "method": "GET", "path": request.raw_path, "client": client_of(request),
            "user_agent": request.headers.get("User-Agent", "")})
        return text_answer(200, "ok")

    # Pages

    async def page(self, request: web.BaseRequest, path: str, query: str = "") -> Answer:
        refused = self.allowed(request, roles.OPERATOR)
        if refused:
            return refused
        # Its writes are timed once it is built.
        self.connections.advance(request.protocol, ANSWER, self.body_timeout)
        try:
            # Built off the loop: a large page never holds up an upload.
            return await asyncio.to_thread(self.built_page, path, query)
        except Exception as e:  # noqa: BLE001  a page that fails is one 500, never the page for others
            return text_answer(500, "the page could not be built",
                               note=f"the page could not be built: {type(e).__name__}: {e}")

    def built_page(self, path: str, query: str = "") -> Answer:
        store = self.store
        # The first value of each name; a page's other names are no page's.
        asked = {k: v[0] for k, v in parse_qs(query, keep_blank_values=True).items()}
        if path == "/":
            body = pages.index_page(store.index, asked)
            if body is None:
                return text_answer(404, "no such page of the index")
            return Answer(200, body, HTML, "index page", PAGE_HEADERS)
        signature = SIGNATURE_PATH.fullmatch(path)
        if signature:
            body = pages.signature_page(store.index, signature.group(1), asked)
            if body is None:
                return text_answer(404, "no such signature, or page of it")
            return Answer(200, body, HTML, f"signature page {signature.group(1)}", PAGE_HEADERS)
        if path == "/reports":
            # A report found by its id, the GUID in its name.
            wanted = asked.get("id", "")
            found = store.index.folder_of_id(wanted) if REPORT_ID.fullmatch(wanted) else None
            folder, archive_asked = (store.folder(found) if found else None), False
        else:
            match = REPORT_PATH.fullmatch(path)
            folder = store.folder(match.group(1)) if match else None
            archive_asked = bool(match and match.group(2))
        if folder is None:
            return text_answer(404, "no such report")
        if not archive_asked:
            symbols = self.symbols_store
            body = pages.stored_report_page(
                store, folder, lambda record: filing.replacements_since(symbols, record) if symbols else [])
            if body is None:
                return text_answer(404, "the report's record cannot be read")
            return Answer(200, body, HTML, f"report page {folder.name}", PAGE_HEADERS)
        try:
            record = store.read_record(folder)
        except (OSError, ValueError):
            return text_answer(404, "the report's record cannot be read")
        archive = folder / record["archive"]
        if not archive.is_file():
            return text_answer(404, "the report's archive cannot be read")
        # The stored name holds only letters, digits, ".", "_" and "-".
        return Answer(200, content_type="application/zip", note=f"archive {folder.name}/{archive.name}",
                      headers=[("Content-Disposition", f'attachment; filename="{archive.name}"'),
                               ("X-Content-Type-Options", "nosniff")], file=archive)

    # Bodies

    def content_length(self, request: web.BaseRequest) -> int | str | None:
        """The body's length; None when no Content-Length came, the reason
        for a 400 when it is not one number of bytes."""
        values = request.headers.getall("Content-Length", [])
        if not values:
            return None
        if len({v.strip() for v in values}) != 1 or not re.fullmatch(r"[0-9]{1,19}", values[0].strip()):
            return "the Content-Length is not a number of bytes"
        return int(values[0].strip())

    async def admitted_length(self, request: web.BaseRequest, *wanted: str) -> int | Answer:
        """The length of a POST's body that may be read, or the answer that
        ends the request. Credentials come first, before any byte of the
        body is read and before any 100 Continue: a caller without them
        learns nothing of the limits, and costs no more than its head."""
        refused = self.allowed(request, *wanted)
        if refused:
            return refused
        # The body's own deadlines are kept as it is read; this one, later,
        # ends a connection that nothing else did.
        self.connections.advance(request.protocol, BODY, self.body_timeout + self.connection_timeout)
        length = self.content_length(request)
        if length is None:
            return text_answer(411, "a Content-Length is required")
        if not isinstance(length, int):
            return text_answer(400, length)
        if length > self.max_bytes:
            # Read and dropped when that costs little, so that the sender
            # sees the answer and gives the archive up, rather than a
            # connection cut under its send.
            if length <= DROPPED_BODY_LIMIT:
                await self.drop_body(request)
            return text_answer(413, "too large")
        return length

    async def continue_if_asked(self, request: web.BaseRequest) -> None:
        if expects_continue(request):
            await request.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")

    async def drop_body(self, request: web.BaseRequest) -> None:
        """Reads what the sender sends of its body and drops it, for no
        longer than the connection time-out in all; nothing when it waits
        for a 100 Continue that will not come."""
        if expects_continue(request):
            return
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.connection_timeout
        self.connections.extend(request.protocol, 2 * self.connection_timeout)
        try:
            while loop.time() < deadline:
                async with asyncio.timeout(deadline - loop.time()):
                    if not await request.content.readany():
                        return
        except (TimeoutError, ConnectionError):
            return

    async def body_pieces(self, request: web.BaseRequest, length: int):
        """The body in pieces as they come, each within the connection
        time-out, the whole within the body time-out; a body cut short or
        late raises BodyLate or BodyShort."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.body_timeout
        left = length
        while left > 0:
            wait = min(self.connection_timeout, deadline - loop.time())
            if wait <= 0:
                raise BodyLate(f"the body did not arrive within {self.body_timeout:g} s")
            try:
                async with asyncio.timeout(wait):
                    piece = await request.content.read(min(left, 1 << 20))
            except TimeoutError:
                raise BodyLate(f"no part of the body came for {wait:g} s" if wait == self.connection_timeout
                               else f"the body did not arrive within {self.body_timeout:g} s") from None
            if not piece:
                raise BodyShort("body shorter than its Content-Length")
            left -= len(piece)
            yield piece

    # Uploads

    def busy_now(self) -> bool:
        if self.busy_every <= 0:
            return False
        self.uploads_seen += 1
        return self.uploads_seen % self.busy_every == 0

    async def upload_post(self, request: web.BaseRequest) -> Answer:
        length = await self.admitted_length(request, roles.UPLOADER, roles.OPERATOR)
        if isinstance(length, Answer):
            return length
        if self.busy_now():
            await self.drop_body(request)
            return text_answer(503, "busy, try again later", [("Retry-After", self.retry_after)])
        await self.continue_if_asked(request)
        body = bytearray()
        try:
            async for piece in self.body_pieces(request, length):
                body += piece
        except BodyLate as e:
            return text_answer(408, str(e))
        except BodyShort as e:
            return text_answer(400, str(e))
        self.connections.advance(request.protocol, ANSWER, self.connection_timeout + self.body_timeout)
        return await asyncio.to_thread(self.store_upload, body, request.headers.get("Content-Type", ""),
                                       request.headers.get("User-Agent", ""), client_of(request), request.raw_path)

    def store_upload(self, body: bytearray, content_type: str, user_agent: str, client: str, target: str) -> Answer:
        try:
            fields, files = parse_multipart(content_type, body)
            upload = the_report_file(fields, files)
            entries = archive_entries(upload["data"], self.max_unpacked_bytes)
        except TooLarge as e:
            return text_answer(413, f"too large: {e}")
        except BadUpload as e:
            return text_answer(400, f"malformed upload: {e}")
        finally:
            # The archive is a copy of its own now: the body's memory goes
            # back at once, not when the request ends.
            body.clear()
        store = self.store
        # A report sent again (its first answer never reached the sender) is
        # taken, and only the first copy kept.
        first_copy = store.stored_copy(upload["filename"])
        if first_copy is not None:
            store.log_request_line({"time": now_text(), "method": "POST", "path": target,
                                    "client": client, "duplicate_of": first_copy})
            return text_answer(200, f"already stored as {first_copy}")
        folder = None
        try:
            folder = store.save_upload(data=upload["data"], file_name=upload["filename"],
                                       content_type=upload["content_type"], fields=fields, entries=entries,
                                       client=client, user_agent=user_agent)
        except OSError as e:
            # Anything but 200 tells reporter.exe to keep its report.
            return text_answer(500, f"the report could not be stored: {e.strerror or e}")
        finally:
            store.name_stored(upload["filename"], folder)
        store.log_request_line({"time": now_text(), "method": "POST", "path": target,
                                "client": client, "stored": folder.name})
        # Stored first; the stack is worked out afterwards, off the upload's time.
        self.worker.add(folder)
        return text_answer(200, f"stored {folder.name}")

    # Symbols

    async def symbols_post(self, request: web.BaseRequest) -> Answer:
        """POST /symbols, by an operator: a multipart body whose every file
        part is an executable, DLL or PDB, filed into the symbols folder as
        tools/add-symbols files it (with ?replace=1, or a field "replace"
        = 1, as its --replace). 200
        when each was filed, replaced or already there, 409 when one was
        refused (a different file holds its key), 400 when one is not a
        symbol file or the body is not multipart. The body goes to disk as
        it comes and its parts are copied out from there: a PDB of hundreds
        of megabytes is never held in memory."""
        length = await self.admitted_length(request, roles.OPERATOR)
        if isinstance(length, Answer):
            return length
        store = self.symbols_store
        if store is None:
            await self.drop_body(request)
            return text_answer(404, "no symbols folder: start the receiver with --symbols DIR")
        replace = asked_to_replace(parse_qs(urlsplit(request.raw_path).query).get("replace", [""])[-1])
        await self.continue_if_asked(request)
        received = filing.incoming_file(store)
        try:
            with open(received, "wb") as out:
                try:
                    async for piece in self.body_pieces(request, length):
                        out.write(piece)
                except BodyLate as e:
                    return text_answer(408, str(e))
                except BodyShort as e:
                    return text_answer(400, str(e))
            self.connections.advance(request.protocol, ANSWER, self.connection_timeout + self.body_timeout)
            return await asyncio.to_thread(self.file_symbols, store, received,
                                           request.headers.get("Content-Type", ""), replace)
        except OSError as e:
            return text_answer(500, f"the symbols could not be stored: {e.strerror or e}")
        finally:
            received.unlink(missing_ok=True)

    def file_symbols(self, store: Path, received: Path, content_type: str, replace: bool) -> Answer:
        with open(received, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if size == 0:
                return text_answer(400, "malformed upload: body does not start with the delimiter")
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as body:
                try:
                    every_part = multipart_parts(content_type, body)
                except BadUpload as e:
                    return text_answer(400, f"malformed upload: {e}")
                parts = [p for p in every_part if p.filename is not None]
                # A form field "replace" asks what ?replace=1 asks.
                replace = replace or any(
                    p.name == "replace" and p.end - p.start <= 8
                    and asked_to_replace(body[p.start:p.end].decode("utf-8", "replace"))
                    for p in every_part if p.filename is None)
                if not parts:
                    return text_answer(400, "no file parts")
                outcomes = []
                for part in parts:
                    incoming = filing.incoming_file(store)
                    try:
                        with open(incoming, "wb") as out:
                            for start in range(part.start, part.end, 1 << 20):
                                out.write(body[start:min(part.end, start + (1 << 20))])
                    except OSError as e:
                        incoming.unlink(missing_ok=True)
                        return text_answer(500, f"the symbols could not be stored: {e.strerror or e}")
                    outcomes.append(filing.file_symbol(store, incoming, part.filename, move=True, replace=replace))
        results = {o.result for o in outcomes}
        status = 400 if filing.SKIPPED in results else 409 if filing.REFUSED in results else 200
        lines = [printable(o.line(), 1000) for o in outcomes]
        return Answer(status, ("\n".join(lines) + "\n").encode("utf-8"), note="; ".join(lines))

    # Answers

    async def send(self, request: web.BaseRequest, answer: Answer) -> web.StreamResponse:
        """Sends the answer in pieces, each write within the connection
        time-out: a caller that reads slowly holds no more than this one
        answer, and is closed when it stops reading."""
        response = web.StreamResponse(status=answer.status)
        response.headers["Content-Type"] = answer.content_type
        for name, value in answer.headers:
            response.headers[name] = value
        response.force_close()
        self.log_answer(client_of(request), request.method, request.raw_path, answer.status, answer.note)
        try:
            if answer.file is not None:
                with open(answer.file, "rb") as source:
                    response.content_length = os.fstat(source.fileno()).st_size
                    await self.written(request, response, None)
                    while piece := source.read(1 << 20):
                        await self.written(request, response, piece)
            else:
                response.content_length = len(answer.body)
                await self.written(request, response, None)
                view = memoryview(answer.body)
                for start in range(0, len(view), PIECE):
                    await self.written(request, response, view[start:start + PIECE])
        except (ConnectionError, OSError):
            pass  # the caller went away, or was closed for its time-out
        return response

    async def written(self, request: web.BaseRequest, response: web.StreamResponse, piece) -> None:
        self.connections.extend(request.protocol, self.connection_timeout)
        if piece is None:
            await response.prepare(request)
        else:
            await response.write(piece)


class BodyLate(Exception):
    pass


class BodyShort(Exception):
    pass


def asked_to_replace(value: str) -> bool:
    return value.strip().lower() in ("1", "yes", "true", "on")


def gone(request: web.BaseRequest) -> bool:
    transport = request.transport
    return transport is None or transport.is_closing()


def expects_continue(request: web.BaseRequest) -> bool:
    return (request.version >= (1, 1)
            and request.headers.get("Expect", "").strip().lower() == "100-continue")


def client_of(request: web.BaseRequest) -> str:
    return request.remote or "-"


class Protocol(RequestHandler):
    """One connection: its bytes noted until its head is in, and what the
    HTTP layer refuses of it (a head too large or not HTTP) answered and
    logged as the receiver answers everything."""

    def __init__(self, manager, receiver: Receiver, **kwargs):
        super().__init__(manager, **kwargs)
        self.receiver = receiver

    def data_received(self, data: bytes) -> None:
        self.receiver.connections.received(self, data)
        super().data_received(data)

    def handle_error(self, request, status=500, exc=None, message=None):
        if request.writer.output_size > 0:
            raise ConnectionError("the answer was under way")
        line = self.receiver.connections.request_start(self).split(b"\r\n", 1)[0].decode("latin-1")
        method, _, rest = line.partition(" ")
        target = rest.rsplit(" ", 1)[0] if " HTTP/" in rest else rest
        why = exc.message if isinstance(exc, HttpProcessingError) and exc.message else (message or "")
        text = "malformed request" if status == 400 else "the request could not be answered"
        note = f"{text}: {why}" if why else text
        self.receiver.log_answer(self.transport.get_extra_info("peername", ("-",))[0] if self.transport else "-",
                                 method, target, status, note)
        response = web.Response(status=status, body=(text + "\n").encode("utf-8"), headers={"Content-Type": TEXT})
        response.force_close()
        return response


class HttpServer(web.Server):
    """aiohttp's server with the receiver's connections: each is admitted
    (or refused when every place is taken by a caller that authenticated),
    watched against its deadline and released."""

    def __init__(self, receiver: Receiver, **kwargs):
        super().__init__(receiver.handle, **kwargs)
        self.receiver = receiver
        self.protocol_settings = kwargs

    def __call__(self) -> Protocol:
        return Protocol(self, self.receiver, loop=asyncio.get_running_loop(), **self.protocol_settings)

    def connection_made(self, handler, transport) -> None:
        super().connection_made(handler, transport)
        if not self.receiver.connections.admit(handler, transport):
            transport.abort()

    def connection_lost(self, handler, exc=None) -> None:
        self.receiver.connections.release(handler)
        super().connection_lost(handler, exc)


OUT_OF_DESCRIPTORS_MESSAGE = "out of system resource"


def loop_exception_handler(receiver: Receiver):
    """The event loop's complaints: accept() without a descriptor makes
    room (the loop itself pauses accepting); anything else is one line, not
    a traceback a caller could fill the terminal with."""
    def handle(loop, context):
        if OUT_OF_DESCRIPTORS_MESSAGE in context.get("message", ""):
            receiver.connections.make_room()
            return
        error = context.get("exception")
        if isinstance(error, (ConnectionError, asyncio.CancelledError)):
            return
        receiver.announce(f"internal error: {context.get('message', '')}"
                          + (f": {type(error).__name__}: {error}" if error else ""))
    return handle


async def serve(receiver: Receiver, host: str, port: int, path: str, started) -> int:
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(loop_exception_handler(receiver))
    stopping = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stopping.set)
    http = HttpServer(receiver, access_log=None, lingering_time=0, keepalive_timeout=receiver.connection_timeout,
                      max_line_size=MAX_LINE_BYTES, max_field_size=MAX_FIELD_BYTES, max_headers=MAX_HEADERS,
                      logger=QUIET)
    try:
        listening = await loop.create_server(http, host, port, backlog=128, reuse_address=True)
    except OSError as e:
        print(f"report-receiver: cannot listen on {host}:{port}: {e.strerror or e}", file=sys.stderr)
        return 2
    bound_host, bound_port = listening.sockets[0].getsockname()[:2]
    print(f"listening on http://{bound_host}:{bound_port}{path}", flush=True)
    print(f"reports page: http://{bound_host}:{bound_port}/", flush=True)
    receiver.connections.start()
    started()
    try:
        await stopping.wait()
    finally:
        receiver.connections.stop()
        listening.close()
        receiver.connections.close_all()
    return 0


class _Quiet:
    """The HTTP layer's logger: what it would log is answered and logged by
    the receiver itself."""

    def __getattr__(self, name):
        return lambda *args, **kwargs: None


QUIET = _Quiet()


def main(argv=None, description: str = "A report receiver for integrators.") -> int:
    args = parse_arguments(argv, description)
    credentials = roles.read(args.credentials_file, args.operator_credentials_file)
    if isinstance(credentials, str):
        print(f"report-receiver: {credentials}", file=sys.stderr)
        return 2
    if args.symbols and not Path(args.symbols).is_dir():
        print(f"report-receiver: the symbols folder {args.symbols} does not exist", file=sys.stderr)
        return 2
    lldb_program = shutil.which(args.lldb)
    if lldb_program is None:
        print(f"report-receiver: {args.lldb} was not found; stacks will hold the exception's frame "
              "alone until a start that finds it (scripts/bootstrap installs lldb)", file=sys.stderr)
    settings = ChildSettings(symbols=str(Path(args.symbols).resolve()) if args.symbols else None,
                             lldb=lldb_program, lldb_timeout=args.lldb_timeout, lldb_attempts=args.lldb_attempts,
                             max_dump_bytes=args.max_dump_bytes, keep_free_bytes=args.keep_free_bytes)
    limits = Limits(workers=args.workers, seconds=args.process_timeout, memory_bytes=args.process_memory << 20)
    store = Store(Path(args.store), log_bytes=args.max_log_bytes)
    store.root.mkdir(parents=True, exist_ok=True)
    unfinished = store.load(redo_without_lldb=lldb_program is not None, reading=lambda n: print(
        f"report-receiver: reading {n} report records into the store's index (it was missing, or older than "
        "they are); the receiver listens once it is done", file=sys.stderr, flush=True))
    receiver = Receiver(store, args.path, credentials, args.max_bytes, settings, limits,
                        Connections(args.max_connections, args.connection_timeout), args.connection_timeout,
                        args.body_timeout)
    receiver.max_unpacked_bytes = args.max_unpacked_bytes
    receiver.busy_every = args.busy_every
    receiver.retry_after = args.retry_after
    receiver.symbols_store = Path(args.symbols) if args.symbols else None
    if receiver.symbols_store:
        filing.clear_incoming(receiver.symbols_store)

    def started() -> None:
        receiver.worker.start()
        for folder in store.folders() if args.reprocess else unfinished:
            receiver.worker.add(folder)

    try:
        return asyncio.run(serve(receiver, args.host, args.port, args.path, started))
    except KeyboardInterrupt:
        return 0
    finally:
        receiver.worker.stop()
