"""Symbols as Windows builds ship them: real crashes of clang/lld builds
whose symbols are in PDB files, filed into a symbol store by
tools/add-symbols or sent to POST /symbols, walked by lldb-19 for 32- and
64-bit dumps; DWARF builds of GCC and clang in a folder of builds; every
thread of the dump; and a PDB of another build, which is never used."""
from __future__ import annotations

import base64
import html
import shutil
from pathlib import Path

import pytest

from headless_browser import HeadlessBrowser, chromium_program
from receiver_support import BOUNDARY, ReceiverProcess, symbols_folder
from symbol_support import (WIN64, BUILDS, DEMO_SOURCE, DEMO_STACK, OTHER_BUILD, PDB_SOURCE, PDB_STACK, add_symbols,
                            codeview_of, filed, form_body, processed_upload, program_module, shared_symbol_crashes,
                            source_line)


@pytest.fixture(scope="module")
def crashes(tmp_path_factory):
    return shared_symbol_crashes(tmp_path_factory)


def own_frames(frames: list[dict]) -> list[dict]:
    return [f for f in frames if not f["system"]]


def pe_key(record: dict, file_name: str) -> str:
    """The store key of a module, from the dump's own module list."""
    m = program_module(record["crash"], file_name)
    return f"{m['time_date_stamp']:08X}{m['size']:x}"


def pdb_key(program: Path) -> str:
    guid, age, _ = codeview_of(program)
    return f"{guid}{age:x}"


def assert_pdb_stack(crash: dict, file_name: str = "pdb_browser.exe") -> None:
    frames = own_frames(crash["frames"])
    assert [f["function"] for f in frames] == PDB_STACK
    assert {f["module"] for f in frames} == {file_name}
    assert all(Path(f["file"]).name == "pdb_browser.c" and f["line"] for f in frames)
    assert frames[0]["line"] == source_line(PDB_SOURCE, "FAULT: tab-title")
    assert frames[0]["address"] == crash["exception"]["address"]
    assert crash["signature"] == " | ".join(f"{file_name}!{f}" for f in PDB_STACK[:3])


@pytest.mark.parametrize("build_id", ["i686-O0", "i686-O2", "x64-O0", "x64-O2"])
def test_a_clang_build_filed_with_add_symbols_shows_by_function_file_and_line(crashes, tmp_path, build_id):
    build = BUILDS[build_id]
    store = tmp_path / "store"
    # The PE file is given; the PDB that it names lies beside it and is filed with it.
    result = add_symbols(store, build.program)
    assert result.returncode == 0, result
    with ReceiverProcess(tmp_path / "received", "--symbols", str(store)) as receiver:
        folder, record = processed_upload(receiver, crashes, build_id)
        crash = record["crash"]
        exe_place = f"pdb_browser.exe/{pe_key(record, 'pdb_browser.exe')}/pdb_browser.exe"
        pdb_place = f"pdb_browser.pdb/{pdb_key(build.program)}/pdb_browser.pdb"
        assert result.stdout.splitlines() == [f"filed pdb_browser.exe as {exe_place}",
                                              f"filed pdb_browser.pdb as {pdb_place}"]
        assert (store / exe_place).read_bytes() == build.program.read_bytes()
        assert (store / pdb_place).read_bytes() == build.pdb.read_bytes()

        assert crash["stack_source"] == "lldb" and crash["symbolicated"], crash["notes"]
        assert_pdb_stack(crash)
        module = program_module(crash, "pdb_browser.exe")
        assert (module["symbols"], module["pdb_symbols"]) == (str(store / exe_place), str(store / pdb_place))
        # Wine's dumps carry no CodeView record: the PE file names the PDB.
        assert module["pdb"]["from"] == "executable" and module["pdb"]["file"] == "pdb_browser.pdb"
        assert crash["notes"] == []

        # Every thread, the crashing one first; the network thread waits in
        # its own function, which the stack shows by line. In a 64-bit dump
        # lldb cannot leave the system DLL the thread waits in without that
        # DLL's unwind data, so the frames above are found by the scan.
        threads = crash["threads"]
        assert threads[0]["crashing"] and threads[0]["id"] == crash["exception"]["thread"]
        assert threads[0]["frames"] == crash["frames"]
        assert len(threads) >= 3 and not any(t["crashing"] for t in threads[1:])
        assert len({t["id"] for t in threads}) == len(threads)
        others = [f for t in threads[1:] for f in t["frames"]]
        main = [f for f in others if f["function"] == "main"]
        assert [f["scanned"] for f in main] == [build.wide]
        # At -O2 the 64-bit build jumps to the wait: no frame of its own.
        if not (build.wide and build_id.endswith("O2")):
            waiting = [f for f in others if f["function"] == "wait_for_network"]
            assert [f["line"] for f in waiting] == [source_line(PDB_SOURCE, "WAIT: network")]
            assert [f["scanned"] for f in waiting] == [build.wide]

        page = receiver.page(f"/reports/{folder}")
        assert "parse_tab_title" in page and f"pdb_browser.c:{source_line(PDB_SOURCE, 'FAULT: tab-title')}" in page
        assert html.escape(str(store / pdb_place)) in page


@pytest.mark.parametrize("build_id", ["x64-O0", "x64-O2"])
def test_with_the_system_dlls_filed_every_thread_is_walked_to_its_start(crashes, tmp_path, build_id):
    """The 64-bit system DLLs of the machine that crashed, filed beside the
    program, give lldb their unwind data: every thread's stack is walked
    whole, down to the system's thread start, and none is scanned."""
    build = BUILDS[build_id]
    system32 = Path(WIN64["WINEPREFIX"]) / "drive_c" / "windows" / "system32"
    dlls = [system32 / n for n in ("ntdll.dll", "kernelbase.dll", "kernel32.dll")]
    store = filed(tmp_path / "store", build.program, *dlls)
    with ReceiverProcess(tmp_path / "received", "--symbols", str(store)) as receiver:
        crash = processed_upload(receiver, crashes, build_id)[1]["crash"]
    assert_pdb_stack(crash)
    for thread in crash["threads"]:
        frames = thread["frames"]
        assert not any(f["scanned"] for f in frames), thread
        assert frames[-1]["module"] == "ntdll.dll" and frames[-1]["function"], thread
        assert "BaseThreadInitThunk" in [f["function"] for f in frames], thread
    assert [f["function"] for t in crash["threads"] for f in t["frames"]].count("main") == 1


# lldb-19 reads no file names from the DWARF 5 line tables that GCC writes
# into PE files (lldb 14 read none either); functions and lines are kept.
@pytest.mark.parametrize("build_id, source, stack, file_names", [
    ("i686-gcc-dwarf5", DEMO_SOURCE, DEMO_STACK, False),
    ("i686-O2-dwarf", PDB_SOURCE, PDB_STACK, True),
    ("x64-gcc-dwarf4", DEMO_SOURCE, DEMO_STACK, True),
    ("x64-gcc-dwarf5", DEMO_SOURCE, DEMO_STACK, False),
    ("x64-O2-dwarf", PDB_SOURCE, PDB_STACK, True),
])
def test_dwarf_builds_in_a_folder_of_builds_show_by_function_and_line(crashes, tmp_path, build_id, source,
                                                                      stack, file_names):
    build = BUILDS[build_id]
    symbols = symbols_folder(tmp_path / "symbols", ("2.0.0", build.program))
    with ReceiverProcess(tmp_path / "received", "--symbols", str(symbols)) as receiver:
        crash = processed_upload(receiver, crashes, build_id)[1]["crash"]
    frames = own_frames(crash["frames"])
    assert [f["function"] for f in frames] == stack
    assert all(f["line"] for f in frames)
    assert all((Path(f["file"]).name == source.name) if file_names else f["file"] in (None, "") or
               Path(f["file"]).name == source.name for f in frames)
    assert frames[0]["line"] == source_line(source, "FAULT: tab-title")
    assert program_module(crash, build.program.name)["pdb_symbols"] is None


def store_with(tmp_path: Path, build, other, how: str) -> Path:
    store = tmp_path / "store"
    lone = tmp_path / "lone"
    lone.mkdir()
    shutil.copy2(build.program, lone)          # the PE file without its PDB beside it
    filed(store, lone / build.program.name)
    if how in ("other-build-filed", "both-filed"):
        filed(store, other.program)            # with the other build's PDB
    if how == "both-filed":
        filed(store, build.pdb)
    if how == "other-pdb-under-this-builds-key":
        place = store / "pdb_browser.pdb" / pdb_key(build.program) / "pdb_browser.pdb"
        place.parent.mkdir(parents=True)
        shutil.copy2(other.pdb, place)
    return store


@pytest.mark.parametrize("how", ["other-build-filed", "other-pdb-under-this-builds-key", "both-filed"])
@pytest.mark.parametrize("build_id", ["i686-O2", "x64-O2"])
def test_a_pdb_of_another_build_is_never_used(crashes, tmp_path, build_id, how):
    build = BUILDS[build_id]
    other = OTHER_BUILD[build.wide]
    assert codeview_of(build.program)[2] == codeview_of(other.program)[2] == "pdb_browser.pdb"
    assert pdb_key(build.program) != pdb_key(other.program)
    store = store_with(tmp_path, build, other, how)
    with ReceiverProcess(tmp_path / "received", "--symbols", str(store)) as receiver:
        crash = processed_upload(receiver, crashes, build_id)[1]["crash"]
    module = program_module(crash, "pdb_browser.exe")
    assert module["symbols"] and module["pdb"]["key"] == pdb_key(build.program)
    if how == "both-filed":
        assert module["pdb_symbols"] == str(store / "pdb_browser.pdb" / pdb_key(build.program) / "pdb_browser.pdb")
        assert_pdb_stack(crash)
        return
    assert module["pdb_symbols"] is None and module["pdb_other_builds"] == 1
    frames = own_frames(crash["frames"])
    assert frames and all(f["function"] is None and f["file"] is None for f in frames)
    assert crash["signature"].startswith("pdb_browser.exe+0x")
    guid, age, _ = codeview_of(build.program)
    assert (f"no PDB for pdb_browser.exe: the symbols folder holds only other builds of pdb_browser.pdb "
            f"(GUID {guid}, age {age})") in crash["notes"]


def symbols_body(*files: tuple[str, bytes], fields=()) -> bytes:
    return form_body(BOUNDARY.encode(), list(files), list(fields))


def post_symbols(receiver: ReceiverProcess, body: bytes, auth="default", content_type=None) -> tuple[int, str]:
    status, text = receiver.post(body, auth=auth, path="/symbols",
                                 headers={"Content-Type": content_type} if content_type else None)
    return status, text


@pytest.mark.parametrize("build_id", ["i686-O2", "x64-O2"])
def test_symbols_sent_over_http_are_filed_and_used(crashes, tmp_path, build_id):
    build = BUILDS[build_id]
    exe, pdb = build.program.read_bytes(), build.pdb.read_bytes()
    store = tmp_path / "store"
    store.mkdir()
    with ReceiverProcess(tmp_path / "received", "--symbols", str(store)) as receiver:
        status, text = post_symbols(receiver, symbols_body(("pdb_browser.exe", exe), ("pdb_browser.pdb", pdb)))
        assert status == 200, text
        exe_line, pdb_line = text.splitlines()
        assert exe_line.startswith("filed pdb_browser.exe as pdb_browser.exe/")
        assert pdb_line == f"filed pdb_browser.pdb as pdb_browser.pdb/{pdb_key(build.program)}/pdb_browser.pdb"
        folder, record = processed_upload(receiver, crashes, build_id)
        crash = record["crash"]
        assert_pdb_stack(crash)
        assert program_module(crash, "pdb_browser.exe")["pdb_symbols"].startswith(str(store))
        page = receiver.page(f"/reports/{folder}")
        assert f"pdb_browser.c:{source_line(PDB_SOURCE, 'FAULT: tab-title')}" in page
        assert f"POST /symbols 200 {exe_line}; {pdb_line}" in "\n".join(receiver.lines)


def changed_copy(data: bytes) -> bytes:
    """The same PE file with one byte of its last section changed: the same
    keys, another file."""
    return data[:-1] + bytes([data[-1] ^ 1])


@pytest.mark.parametrize("case", [
    "no-credentials", "wrong-credentials", "same-again", "different-file-same-key", "not-a-symbol-file",
    "path-in-the-name", "dot-dot-name", "not-multipart", "no-file-parts"])
def test_post_symbols_answers(tmp_path, case):
    build = BUILDS["i686-O2"]
    exe = build.program.read_bytes()
    store = tmp_path / "store"
    filed(store, build.program)
    before = {p: p.read_bytes() for p in store.rglob("*") if p.is_file()}
    key_place = next(p for p in before if p.name == "pdb_browser.exe").relative_to(store).as_posix()
    cases = {
        "no-credentials": (symbols_body(("pdb_browser.exe", exe)), None, None, 401, "wrong credentials"),
        "wrong-credentials": (symbols_body(("pdb_browser.exe", exe)), "Basic d3Jvbmc6d3Jvbmc=", None, 401,
                              "wrong credentials"),
        "same-again": (symbols_body(("pdb_browser.exe", exe)), "default", None, 200,
                       f"already filed pdb_browser.exe as {key_place} (the same file)"),
        "different-file-same-key": (symbols_body(("pdb_browser.exe", changed_copy(exe))), "default", None, 409,
                                    f"refused pdb_browser.exe: {key_place} in the store is a different file; "
                                    "it was kept"),
        "not-a-symbol-file": (symbols_body(("notes.txt", b"MZ but not a PE file")), "default", None, 400,
                              "skipped notes.txt: not an executable, DLL or PDB"),
        "path-in-the-name": (symbols_body(("..\\..\\evil.exe", exe)), "default", None, 200,
                             f"filed ..\\..\\evil.exe as evil.exe/{key_place.split('/')[1]}/evil.exe"),
        "dot-dot-name": (symbols_body(("..", exe)), "default", None, 400, "skipped ..: not a plain file name"),
        "not-multipart": (exe, "default", "application/octet-stream", 400, "malformed upload: no multipart boundary"),
        "no-file-parts": (symbols_body(fields=[("action", "upfile")]), "default", None, 400, "no file parts"),
    }
    body, auth, content_type, status, text = cases[case]
    with ReceiverProcess(tmp_path / "received", "--symbols", str(store)) as receiver:
        got = post_symbols(receiver, body, auth=auth, content_type=content_type)
        assert got == (status, text + "\n")
        assert receiver.proc.poll() is None
    after = {p: p.read_bytes() for p in store.rglob("*") if p.is_file()}
    added = {p.relative_to(store).as_posix() for p in set(after) - set(before)}
    assert all(after[p] == data for p, data in before.items())
    assert added == ({f"evil.exe/{key_place.split('/')[1]}/evil.exe"} if case == "path-in-the-name" else set())
    assert [p for p in tmp_path.parent.rglob("evil*") if "store" not in p.relative_to(tmp_path.parent).parts] == []
    assert not any((store / ".incoming").glob("*"))


def test_post_symbols_without_a_symbols_folder_is_404(tmp_path):
    build = BUILDS["i686-O2"]
    with ReceiverProcess(tmp_path / "received") as receiver:
        status, text = post_symbols(receiver, symbols_body(("pdb_browser.exe", build.program.read_bytes())))
    assert (status, text) == (404, "no symbols folder: start the receiver with --symbols DIR\n")



def test_the_report_page_of_a_pdb_build_in_a_real_browser(crashes, tmp_path):
    program = chromium_program()
    assert program, "chromium is not installed (scripts/bootstrap installs it)"
    build = BUILDS["i686-O2"]
    store = filed(tmp_path / "store", build.program)
    with ReceiverProcess(tmp_path / "received", "--symbols", str(store)) as receiver:
        folder, record = processed_upload(receiver, crashes, "i686-O2")
        user_password = base64.b64decode(receiver.operator).decode()
        with HeadlessBrowser(program) as browser:
            browser.load(f"http://{user_password}@127.0.0.1:{receiver.port}/reports/{folder}")
            frames = browser.evaluate("""Array.from(document.querySelectorAll('table.frames')[0]
                .querySelectorAll('tr.frame:not(.system)')).map(row =>
                [row.querySelector('.function').textContent, row.querySelector('.source').textContent])""")
            threads = browser.evaluate("""Array.from(document.querySelectorAll('details.thread')).map(d => ({
                id: d.dataset.thread, open: d.open, summary: d.querySelector('summary').textContent,
                functions: Array.from(d.querySelectorAll('.function')).map(f => f.textContent)}))""")
            pdb_cells = browser.evaluate("""Array.from(document.querySelectorAll('tr.module')).filter(row =>
                row.cells[0].textContent.endsWith('pdb_browser.exe')).map(row =>
                [row.querySelector('.pdb').innerText, row.querySelector('.pdb-used').textContent])""")
            assert browser.evaluate("document.scripts.length") == 0
    fault = source_line(PDB_SOURCE, "FAULT: tab-title")
    assert [f[0] for f in frames] == PDB_STACK
    assert frames[0][1].endswith(f"pdb_browser.c:{fault}")
    crash = record["crash"]
    others = [t for t in crash["threads"] if not t["crashing"]]
    # The other threads come folded, in the dump's order, each under its id.
    assert [t["id"] for t in threads] == [str(t["id"]) for t in others]
    assert not any(t["open"] for t in threads)
    network = [t for t in threads if "wait_for_network" in t["functions"]]
    assert len(network) == 1 and network[0]["summary"].endswith(": wait_for_network")
    guid, age, _ = codeview_of(build.program)
    [(named, used)] = pdb_cells
    assert named.split() == ["pdb_browser.pdb", guid, "age", str(age)]
    assert used == str(store / "pdb_browser.pdb" / f"{guid}{age:x}" / "pdb_browser.pdb")
