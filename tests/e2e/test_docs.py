"""The README and the guides as a newcomer meets them: the README stays
short, and every relative link leads somewhere (the file exists, and an
anchor names a heading of the file it points into)."""
from __future__ import annotations

import re
from pathlib import Path

import pytest

import winrun

DOCUMENTS = sorted([winrun.REPO / "README.md", winrun.REPO / "bench" / "README.md",
                    *(winrun.REPO / "docs").glob("*.md")])

LINK = re.compile(r"(?<!!)\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def prose(text: str) -> str:
    """The text without fenced blocks, indented code blocks and code spans,
    where a bracket is code and not a link."""
    text = re.sub(r"^(```|~~~).*?^\1[^\n]*$", "", text, flags=re.S | re.M)
    lines: list[str] = []
    in_code, previous_blank = False, True
    for line in text.splitlines():
        blank = not line.strip()
        if line.startswith("    ") and (previous_blank or in_code):
            in_code = True
            lines.append("")
        else:
            in_code = in_code and blank
            lines.append(line)
        previous_blank = blank
    return re.sub(r"`[^`\n]*`", "", "\n".join(lines))


def slug(heading: str) -> str:
    """A heading's anchor as the usual Markdown renderers make it."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip())
    text = text.replace("`", "").lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path: Path) -> set[str]:
    found: set[str] = set()
    counts: dict[str, int] = {}
    for line in prose(path.read_text(encoding="utf-8")).splitlines():
        heading = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            base = slug(heading.group(1))
            n = counts.get(base, 0)
            counts[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
    return found


def relative_links(path: Path) -> list[str]:
    return [target for target in LINK.findall(prose(path.read_text(encoding="utf-8")))
            if not re.match(r"[a-z][a-z0-9+.-]*:", target, re.I)]


def test_the_readme_stays_short():
    assert len((winrun.REPO / "README.md").read_text(encoding="utf-8").splitlines()) <= 300


def test_the_guides_the_readme_names_exist():
    assert {p.name for p in DOCUMENTS} >= {"README.md", "reference.md", "endpoint.md"}


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: str(p.relative_to(winrun.REPO)))
def test_every_relative_link_resolves(document):
    broken = []
    for target in relative_links(document):
        file_part, _, anchor = target.partition("#")
        destination = (document.parent / file_part).resolve() if file_part else document
        if not destination.exists():
            broken.append(f"{target}: no such file")
        elif anchor and destination.suffix == ".md" and anchor not in anchors(destination):
            broken.append(f"{target}: no heading #{anchor} in {destination.name}")
    assert not broken, f"{document.name}: " + "; ".join(broken)


@pytest.mark.parametrize("heading, anchor", [
    ("Retries, back-off and delivery", "retries-back-off-and-delivery"),
    ("Exit codes and output", "exit-codes-and-output"),
    ("The crash report (`type=dump-process`)", "the-crash-report-typedump-process"),
    ("The hostile suites' table of figures", "the-hostile-suites-table-of-figures"),
    ("A report from a real crash, by hand", "a-report-from-a-real-crash-by-hand"),
])
def test_anchors_are_made_as_renderers_make_them(heading, anchor):
    assert slug(heading) == anchor


def test_links_in_code_are_not_links(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("# Title\n\nSee [the title](#title) and [gone](missing.md).\n\n"
                    "    [in an indented block](nowhere.md)\n\n```\n[in a fence](nowhere.md)\n```\n"
                    "and `[in a span](nowhere.md)`.\n", encoding="utf-8")
    assert relative_links(page) == ["#title", "missing.md"]
    assert anchors(page) == {"title"}


def settings_rows() -> list[tuple[str, str, str]]:
    """(setting, CMake variable, built-in value) of the reference's table."""
    text = (winrun.REPO / "docs" / "reference.md").read_text(encoding="utf-8")
    section = text[text.index("\n## Settings\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"^\| `(\w+)` \| `(REPORTER_\w+)` \|\s*([^|]*?)\s*\|", section, re.M)


def test_the_reference_gives_every_setting_its_built_in_value():
    rows = settings_rows()
    cmake = (winrun.REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    defaults = dict(re.findall(r'^set\((REPORTER_\w+) +"?([^"\s]*)"?\s+CACHE STRING', cmake, re.M))
    sources = "".join(p.read_text(encoding="utf-8", errors="replace")
                      for p in (winrun.REPO / "src").rglob("*.cpp"))
    assert {variable for _, variable, _ in rows} == set(defaults), "settings missing from the reference"
    for setting, variable, shown in rows:
        assert f'L"{setting}"' in sources, f"{setting} is read nowhere"
        if shown:
            assert shown.strip("`") == defaults[variable], (setting, shown, defaults[variable])
