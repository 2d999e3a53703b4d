"""Texts from outside as the receiver writes them down: on the terminal,
one line each with every control character spelled out; in requests.log,
JSON whose every control character is an escape. Both use one list of
characters: the C0 and C1 controls, and those that change how a terminal
shows what follows them (bidirectional overrides, line and paragraph
separators)."""
from __future__ import annotations

import json
import re

UNPRINTABLE = re.compile(r"[\x00-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2066-\u2069\ufeff"
                         r"\ud800-\udfff]")


# Bytes of a request that were not UTF-8, as the HTTP layer hands them on
# (Python's "surrogateescape"): shown as the byte they were, read as Latin-1.
ESCAPED_BYTE = re.compile(r"[\udc80-\udcff]")


def as_latin1(text: str) -> str:
    return ESCAPED_BYTE.sub(lambda m: chr(ord(m.group()) - 0xDC00), text)


def spelled_out(character: str) -> str:
    code = ord(character)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def printable(text: str, limit: int = 300) -> str:
    """A text from outside as it may appear on the integrator's terminal."""
    text = UNPRINTABLE.sub(lambda m: spelled_out(m.group()), as_latin1(text))
    return text if len(text) <= limit else text[:limit] + "..."


def json_line(value) -> str:
    """One JSON line in which no character of UNPRINTABLE stands raw: such
    characters only occur inside strings, where \\uXXXX is their escape (a
    byte that was not UTF-8 is first read as Latin-1, and any other lone
    surrogate escaped too)."""
    text = as_latin1(json.dumps(value, ensure_ascii=False))
    return UNPRINTABLE.sub(lambda m: f"\\u{ord(m.group()):04x}", text) + "\n"
