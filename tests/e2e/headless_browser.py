"""Debian's Chromium, run headless, driven over its DevTools pipe: load a
page, then ask the live DOM questions in JavaScript. Standard library only."""
from __future__ import annotations

import json
import os
import select
import shutil
import subprocess
import tempfile
import time


def chromium_program() -> str | None:
    return os.environ.get("CHROMIUM") or shutil.which("chromium")


class HeadlessBrowser:
    def __init__(self, program: str, timeout: float = 60):
        self.timeout = timeout
        self.profile = tempfile.TemporaryDirectory(prefix="receiver-browser-")
        # Chromium reads commands on descriptor 3 and answers on 4.
        commands_read, self._commands = os.pipe()
        self._answers, answers_write = os.pipe()

        def place_pipes():
            high_read, high_write = os.dup(commands_read), os.dup(answers_write)
            os.dup2(high_read, 3)
            os.dup2(high_write, 4)

        args = [program, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-quic", "--disable-extensions",
                f"--user-data-dir={self.profile.name}", "--remote-debugging-pipe", "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium will not start as root with its sandbox
        self.log = open(os.path.join(self.profile.name, "chromium.log"), "w+")
        self.proc = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=place_pipes, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log, start_new_session=True)
        os.close(commands_read)
        os.close(answers_write)
        self._buffer = b""
        self._next_id = 0
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable", session=True)

    def _message(self, wanted, deadline: float) -> dict:
        while True:
            while b"\0" in self._buffer:
                raw, self._buffer = self._buffer.split(b"\0", 1)
                message = json.loads(raw)
                if wanted(message):
                    return message
            left = deadline - time.monotonic()
            ready = select.select([self._answers], [], [], max(left, 0))[0] if left > 0 else []
            if not ready:
                raise TimeoutError(f"Chromium did not answer in {self.timeout} s: {self.chromium_log()}")
            chunk = os.read(self._answers, 1 << 20)
            if not chunk:
                raise RuntimeError(f"Chromium closed its pipe: {self.chromium_log()}")
            self._buffer += chunk

    def call(self, method: str, params: dict | None = None, session: bool = False) -> dict:
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        answer = self._message(lambda m: m.get("id") == message["id"], time.monotonic() + self.timeout)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer["result"]

    def load(self, url: str) -> None:
        """Opens `url` and returns once the page has loaded."""
        result = self.call("Page.navigate", {"url": url}, session=True)
        if result.get("errorText"):
            raise RuntimeError(f"{url}: {result['errorText']}")
        self._message(lambda m: m.get("method") == "Page.loadEventFired" and m.get("sessionId") == self.session,
                      time.monotonic() + self.timeout)

    def evaluate(self, expression: str):
        """The value of a JavaScript expression in the page, as JSON gives it."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def chromium_log(self) -> str:
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-2000:]

    def close(self) -> None:
        try:
            self.call("Browser.close")
        except (OSError, RuntimeError, TimeoutError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(10)
        os.close(self._commands)
        os.close(self._answers)
        self.log.close()
        self.profile.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
