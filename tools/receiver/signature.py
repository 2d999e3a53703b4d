"""A crash's signature: the first frames of the crashing thread that are
someone's bug, by which the receiver groups reports. The frames that are no
one's bug (the C and C++ runtimes' abort, raise, terminate and throw
machinery, the system's exception dispatch, the crash client's own frames)
are skipped by a list of patterns: the built-in one below, and the lines of
the file SKIP_FILE in the store, which an operator adds to. A frame named
by an entry is skipped; above the program's code, so is every frame above
it (the machinery it called: a terminate handler, abort, the client's
handler), and below it, every frame below (the start-up code).

A line of the list is `MODULE!FUNCTION` or `FUNCTION`, each part a pattern
(`*` any text, `?` one character); the module is compared without case, the
function with case, by its name as the pages show it. `MODULE!*` also takes
the module's unnamed frames. Blank lines and lines starting with `#` are
comments."""
from __future__ import annotations

import fnmatch
from dataclasses import dataclass
from pathlib import Path

SIGNATURE_FRAMES = 3
SKIP_FILE = "signature-skip.txt"
MAX_SKIP_LINES = 1000
MAX_SKIP_LINE_CHARS = 500

BUILT_IN_SKIP = """
# C runtimes: the end of a program that gave up
abort
raise
_exit
exit
_invoke_watson
_invalid_parameter*
_purecall
__report_gsfailure
__security_check_cookie
__fastfail
# C++ runtimes (GCC's and clang's Itanium ABI, and Microsoft's): terminate,
# throw, catch, rethrow, pure and deleted virtual calls, the unwinder; every
# __cxa_ function is the ABI's runtime
std::terminate*
std::__terminate*
std::unexpected*
std::rethrow_exception*
__cxxabiv1::*
__gnu_cxx::__verbose_terminate_handler*
__cxa_*
_Unwind_*
_CxxThrowException
__CxxFrameHandler*
__InternalCxxFrameHandler*
terminate
# the system's exception dispatch
RaiseException
RtlRaiseException
RtlRaiseStatus
RaiseFailFastException
KiUserExceptionDispatcher
RtlDispatchException
RtlUnwind*
__C_specific_handler
UnhandledExceptionFilter
# the start of a program and of a thread, below the program's own code
mainCRTStartup
wmainCRTStartup
WinMainCRTStartup
wWinMainCRTStartup
__tmainCRTStartup
__scrt_common_main*
invoke_main
_initterm*
BaseThreadInitThunk
RtlUserThreadStart
pthread_create_wrapper
_threadstartex
_callthreadstartex
thread_start<*
# the crash client compiled into the program
zcc_*
ZarnCrashClient*
"""


@dataclass(frozen=True)
class Pattern:
    module: str | None     # casefolded glob, or None for any module
    function: str

    def matches(self, frame: dict) -> bool:
        if self.module is not None and not fnmatch.fnmatchcase((frame.get("module") or "").casefold(),
                                                               self.module):
            return False
        name = frame.get("function")
        if name is None:
            return self.module is not None and self.function == "*"
        # A C++ name matches by its whole text, or by the name before its
        # parameters ("std::terminate" for "std::terminate()").
        return fnmatch.fnmatchcase(name, self.function) or fnmatch.fnmatchcase(bare_function(name),
                                                                                self.function)


def bare_function(name: str) -> str:
    """A function's name without its parameter list."""
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        if name[i] == ")":
            depth += 1
        elif name[i] == "(":
            depth -= 1
            if depth == 0:
                return name[:i]
    return name


def parse_skip_list(text: str) -> list[Pattern]:
    patterns = []
    for line in text.splitlines()[:MAX_SKIP_LINES]:
        line = line.strip()[:MAX_SKIP_LINE_CHARS]
        if not line or line.startswith("#"):
            continue
        module, bang, function = line.rpartition("!")
        if bang and module:
            patterns.append(Pattern(module.casefold(), function or "*"))
        else:
            patterns.append(Pattern(None, function))
    return patterns


BUILT_IN = parse_skip_list(BUILT_IN_SKIP)


def skip_list(store: Path | None) -> tuple[list[Pattern], list[str]]:
    """The built-in list with the store's own lines after it, and notes
    on a file that could not be read."""
    if store is None:
        return BUILT_IN, []
    path = store / SKIP_FILE
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_SKIP_LINES * (MAX_SKIP_LINE_CHARS + 2))
    except FileNotFoundError:
        return BUILT_IN, []
    except OSError as e:
        return BUILT_IN, [f"{SKIP_FILE} could not be read ({e.strerror or e}): only the built-in skip list is used"]
    return BUILT_IN + parse_skip_list(data.decode("utf-8", "replace")), []


def frame_key(frame: dict) -> str:
    """A frame as the signature names it: function without offset, or for
    code without a name the start of its function in its module (or, when
    nothing bounds the function, the place itself), which stays the same
    from run to run of one build."""
    if frame["function"]:
        return f"{frame['module'] or '?'}!{frame['function']}"
    if frame["module"]:
        start = frame.get("function_start")
        return f"{frame['module']}+0x{start if start is not None else frame['module_offset']:x}"
    return f"0x{frame['address']:08x}"


def signature_frames(frames: list[dict], skip: list[Pattern] = BUILT_IN) -> list[dict]:
    """The frames a signature rests on. Above the program's first named
    frame, and below its last, lie the machinery and the start-up code:
    there, frames without a name are the runtime's too, and everything above
    the deepest frame that the skip list names, or below the first such frame
    under the program's code, is left out. Of the rest, every frame the list
    names is left out, and the program's own frames come before the system's."""
    skipped = [any(p.matches(f) for p in skip) for f in frames]

    def machinery(i: int) -> bool:
        return skipped[i] or frames[i]["system"] or not frames[i]["function"]

    top = 0
    while top < len(frames) and machinery(top):
        top += 1
    start = max((i for i in range(top) if skipped[i]), default=-1) + 1
    bottom = len(frames)
    while bottom > start and machinery(bottom - 1):
        bottom -= 1
    end = bottom if any(skipped[bottom:]) else len(frames)
    rest = [f for i, f in enumerate(frames) if start <= i < end and not skipped[i]]
    rest = rest or [f for i, f in enumerate(frames) if not skipped[i]] or frames
    own = [f for f in rest if not f["system"]] or rest
    return own[:SIGNATURE_FRAMES]


def signature(frames: list[dict], exception: dict | None, skip: list[Pattern] = BUILT_IN) -> str:
    chosen = signature_frames(frames, skip)
    if chosen:
        return " | ".join(frame_key(f) for f in chosen)
    return "(no stack: " + ("no exception record" if exception is None else "unreadable") + ")"


def is_symbolicated(frames: list[dict], skip: list[Pattern] = BUILT_IN) -> bool:
    """Whether the signature names a function: one resting only on unnamed
    frames tells bugs apart only by where their code lies in one build."""
    return any(f["function"] for f in signature_frames(frames, skip))

