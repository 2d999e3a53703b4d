"""The processing pool: stored reports are worked out by child processes,
`workers` at a time, each under a time and a memory limit, so that one slow
or hostile report never delays the others. A child works in a folder of its
own under the store's work folder; the receiver removes that folder when the
child ends, every work folder left by an earlier run when it starts, and
kills its children when it stops. A child dies with the receiver in any case
(see `lifetime`)."""
from __future__ import annotations

import json
import os
import queue
import secrets
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import asdict, dataclass
from pathlib import Path

from .processing import DEFAULT_DUMP_BYTES, DEFAULT_KEEP_FREE_BYTES
from .stack import no_stack
from .store import Store, is_crash_record, now_text

WORK_FOLDER = ".work"
CHILD = Path(__file__).resolve().with_name("child.py")
RESULT = "result.json"
MAX_RESULT_BYTES = 64 << 20
DEFAULT_MEMORY_MIB = 2048
DEFAULT_LLDB_ATTEMPTS = 2


@dataclass
class ChildSettings:
    """What a child needs to know to process a report."""
    symbols: str | None
    lldb: str | None
    lldb_timeout: float
    lldb_attempts: int = DEFAULT_LLDB_ATTEMPTS
    max_dump_bytes: int = DEFAULT_DUMP_BYTES
    keep_free_bytes: int = DEFAULT_KEEP_FREE_BYTES


@dataclass
class Limits:
    workers: int
    seconds: float
    memory_bytes: int


def processors() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def machine_memory_bytes() -> int | None:
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return None


def default_memory_mib() -> int:
    """Per child: DEFAULT_MEMORY_MIB, or half the machine's memory when that
    is less."""
    memory = machine_memory_bytes()
    if memory is None:
        return DEFAULT_MEMORY_MIB
    return max(64, min(DEFAULT_MEMORY_MIB, (memory // 2) >> 20))


def default_workers(memory_mib: int) -> int:
    """One child per processor, as many as fit in half the machine's memory
    at `memory_mib` each: children at their limit leave the other half to
    the receiver, its page builds and the rest of the machine."""
    memory = machine_memory_bytes()
    fitting = processors() if memory is None else (memory // 2) // (memory_mib << 20)
    return max(1, min(processors(), fitting))


def remove_stale_work(store_root: Path) -> None:
    """Work folders of an earlier run (stopped by SIGKILL, or the machine
    went down) hold copies of dumps that nobody removes otherwise."""
    shutil.rmtree(store_root / WORK_FOLDER, ignore_errors=True)


def failed_record(record: dict, started: float, note: str) -> dict:
    """The record of a report whose child gave no result."""
    record = dict(record)
    if is_crash_record(record):
        record["crash"] = no_stack("processing failed", [])
    record["processing"] = {"state": "failed", "time": now_text(),
                            "seconds": round(time.monotonic() - started, 3), "notes": [note]}
    return record


class Pool:
    def __init__(self, store: Store, settings: ChildSettings, limits: Limits, announce):
        self.store = store
        self.settings = settings
        self.limits = limits
        self.announce = announce
        self.queue: queue.Queue[Path | None] = queue.Queue()
        self.lock = threading.Lock()
        self.running: dict[int, subprocess.Popen] = {}
        self.stopping = False
        self.threads = [threading.Thread(target=self._run, name=f"report-processing-{i}", daemon=True)
                        for i in range(limits.workers)]

    def start(self) -> None:
        remove_stale_work(self.store.root)
        for thread in self.threads:
            thread.start()

    def add(self, folder: Path) -> None:
        self.queue.put(folder)

    def stop(self) -> None:
        """Kills the running children; their threads remove their work."""
        with self.lock:
            self.stopping = True
            children = list(self.running.values())
        for child in children:
            try:
                child.send_signal(signal.SIGKILL)
            except OSError:
                pass
        for _ in self.threads:
            self.queue.put(None)
        deadline = time.monotonic() + 10
        for thread in self.threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        remove_stale_work(self.store.root)

    def _run(self) -> None:
        while True:
            folder = self.queue.get()
            if folder is None or self.stopping:
                return
            try:
                record = self.work_out(folder)
                if record is None:
                    return  # stopped: the report stays pending for the next start
                self.store.write_record(folder, record)
                crash = record.get("crash")
                what = ("stack: " + crash["signature"]
                        + (" (symbolicated)" if crash["symbolicated"] else " (not symbolicated)")
                        if crash else "no minidump")
                self.announce(f"{folder.name} processed, {what}")
            except Exception as e:  # the next report must still be processed
                self.announce(f"{folder.name} could not be processed: {e}")

    def work_out(self, folder: Path) -> dict | None:
        """The report's record as its child worked it out, or as a failure
        that the child's end explains; None when the pool stopped."""
        record = self.store.read_record(folder)
        started = time.monotonic()
        work_root = self.store.root / WORK_FOLDER
        work = work_root / f"{folder.name}-{secrets.token_hex(4)}"
        with self.lock:
            work.mkdir(parents=True)
        try:
            outcome = self._run_child(folder, work)
            if outcome is None:
                return None
            result = work / RESULT
            if outcome == 0 and result.is_file() and result.stat().st_size <= MAX_RESULT_BYTES:
                worked_out = json.loads(result.read_text(encoding="utf-8"))
                if isinstance(worked_out, dict) and isinstance(worked_out.get("processing"), dict):
                    return worked_out
                return failed_record(record, started, "processing failed: the child gave no record")
            return failed_record(record, started, self._why(outcome, work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
            # An idle receiver's store holds nothing but reports.
            with self.lock:
                try:
                    work_root.rmdir()
                except OSError:
                    pass

    def _why(self, outcome, work: Path) -> str:
        if outcome == "timeout":
            return f"processing did not finish within {self.limits.seconds:g} s and was stopped"
        errors = ""
        try:
            with open(work / "child.err", "rb") as f:
                f.seek(max(0, os.fstat(f.fileno()).st_size - 2000))
                errors = f.read().decode("utf-8", "replace")
        except OSError:
            pass
        if "MemoryError" in errors:
            return f"processing ran out of its {self.limits.memory_bytes >> 20} MiB of memory and was stopped"
        if isinstance(outcome, int) and outcome < 0:
            name = signal.Signals(-outcome).name if -outcome in signal.Signals._value2member_map_ else -outcome
            if -outcome == signal.SIGXCPU:
                return f"processing used more than {self.limits.seconds:g} s of processor time and was stopped"
            return f"processing was stopped by signal {name}"
        last = [line for line in errors.splitlines() if line.strip()][-1:]
        return f"processing failed (exit status {outcome})" + (f": {last[0][:300]}" if last else "")

    def _run_child(self, folder: Path, work: Path):
        """The child's exit status, "timeout", or None when the pool stopped."""
        job = {"folder": str(folder), "work": str(work), "parent": os.getpid(),
               "settings": asdict(self.settings), "seconds": self.limits.seconds,
               "memory_bytes": self.limits.memory_bytes}
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": str(work)}
        with self.lock:
            if self.stopping:
                return None
            with open(work / "child.err", "wb") as errors:
                child = subprocess.Popen([sys.executable, "-I", str(CHILD), json.dumps(job)], cwd=work, env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                                         start_new_session=True)
            self.running[child.pid] = child
        try:
            try:
                status = child.wait(self.limits.seconds)
            except subprocess.TimeoutExpired:
                # Its lldb dies with it.
                child.kill()
                child.wait()
                status = "timeout"
        finally:
            with self.lock:
                self.running.pop(child.pid, None)
                stopped = self.stopping
        return None if stopped else status
