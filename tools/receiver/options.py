"""The receiver's command line."""
from __future__ import annotations

import argparse

from .connections import default_max_connections
from .credentials import OPERATOR_VARIABLE, UPLOAD_VARIABLE
from .pool import (DEFAULT_DUMP_BYTES, DEFAULT_KEEP_FREE_BYTES, DEFAULT_LLDB_ATTEMPTS, default_memory_mib,
                   default_workers)
from .store import REQUESTS_LOG_BYTES, REQUESTS_LOG_KEPT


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
        epilog=f"Credentials are the Base64 text of user:password, as reporter.exe sends it after \"Basic \". "
               f"The upload credentials (${UPLOAD_VARIABLE} or --credentials-file), which every reporter.exe "
               f"carries, may only upload; the operator credentials (${OPERATOR_VARIABLE} or "
               f"--operator-credentials-file), which must differ, read the pages and archives and file "
               f"symbols. The receiver starts only with both.")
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
                        help=f"file holding the Base64 upload credentials, those of reporter.ini "
                             f"(default: ${UPLOAD_VARIABLE})")
    parser.add_argument("--operator-credentials-file", metavar="FILE",
                        help=f"file holding the Base64 operator credentials, which read the pages and "
                             f"archives and file symbols (default: ${OPERATOR_VARIABLE})")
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
                        help="time limit of one lldb run; a report whose runs all pass it keeps the "
                             "exception's frame alone (default 60)")
    parser.add_argument("--lldb-attempts", type=positive_int, default=DEFAULT_LLDB_ATTEMPTS, metavar="N",
                        help="lldb runs given to one report when lldb fails or passes its time limit, "
                             "within --process-timeout; the report's notes say how many failed "
                             f"(default {DEFAULT_LLDB_ATTEMPTS})")
    parser.add_argument("--reprocess", action="store_true",
                        help="work out the stack of every stored report again at start, for instance "
                             "after symbols were added or replaced")
    memory = default_memory_mib()
    parser.add_argument("--workers", type=positive_int, default=None, metavar="N",
                        help="reports worked out at once, each by a child process of its own (default: "
                             "the number of processors, fewer when workers times --process-memory "
                             "would pass half of the machine's memory; here "
                             f"{default_workers(memory)})")
    parser.add_argument("--process-timeout", type=positive_seconds, default=120.0, metavar="SECONDS",
                        help="time limit of the whole processing of one report, lldb included; a "
                             "report that passes it is listed with a note (default 120)")
    parser.add_argument("--process-memory", type=positive_int, default=memory, metavar="MiB",
                        help="memory limit of the processing of one report, lldb included "
                             "(default 2048, or half of the machine's memory when that is less; "
                             "here %(default)s)")
    parser.add_argument("--max-unpacked-bytes", type=positive_int, default=1 << 30, metavar="N",
                        help="largest total size of an upload's archive entries once unpacked; a "
                             "larger one gets 413 before any entry is read (default 1 GiB)")
    parser.add_argument("--max-dump-bytes", type=positive_int, default=DEFAULT_DUMP_BYTES, metavar="N",
                        help="largest minidump unpacked to be worked out; a report with a larger one "
                             "is kept and listed with a note, its stack not worked out (default 1 GiB)")
    parser.add_argument("--keep-free-bytes", type=non_negative_count, default=DEFAULT_KEEP_FREE_BYTES,
                        metavar="N",
                        help="free disk that unpacking a minidump must leave in the store's file system; "
                             "a report whose dump would leave less is listed with a note and worked "
                             "out again at the next start (default 1 GiB)")
    parser.add_argument("--connection-timeout", type=positive_seconds, default=30.0, metavar="SECONDS",
                        help="time a connection may take to send its request's head, and the longest "
                             "wait for any read or write on it (default 30)")
    parser.add_argument("--body-timeout", type=positive_seconds, default=300.0, metavar="SECONDS",
                        help="time a request's whole body may take to arrive, however steadily it "
                             "comes; a later one gets 408 (default 300)")
    parser.add_argument("--max-connections", type=positive_int, default=default_max_connections(),
                        metavar="N",
                        help="connections held at once; when all are taken, the oldest that has not "
                             "sent valid credentials is closed, else the one whose body comes slowest "
                             "(default: 256, or fewer when the descriptor limit is lower; here %(default)s)")
    parser.add_argument("--max-log-bytes", type=positive_int, default=REQUESTS_LOG_BYTES, metavar="N",
                        help="size at which requests.log is rotated; requests.log.1 to .%d keep the "
                             "older lines (default 16 MiB)" % REQUESTS_LOG_KEPT)
    return parser


def parse_arguments(argv, description: str) -> argparse.Namespace:
    args = argument_parser(description).parse_args(argv)
    if args.workers is None:
        args.workers = default_workers(args.process_memory)
    return args
