"""The README's Layout names every folder under src/: an area in a row of its own, a folder
inside an area as `child/` in the row of the area that holds it, a folder of areas by theirs."""

from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def layout_rows(readme: str) -> dict[str, str]:
    section = readme.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        match = re.fullmatch(r"\| `src/([^`]+)/` \| (.*) \|", line)
        if match:
            rows[match.group(1)] = match.group(2)
    return rows


def source_folders(src: Path) -> list[str]:
    folders = []
    for path in sorted(src.rglob("*")):
        parts = path.relative_to(src).parts
        if path.is_dir() and "detail" not in parts and "__pycache__" not in parts:
            folders.append("/".join(parts))
    return folders


def named(folder: str, rows: dict[str, str]) -> bool:
    # A folder that only groups areas (src/commands/) is named by their rows.
    if folder in rows or any(row.startswith(folder + "/") for row in rows):
        return True
    parts = folder.split("/")
    for cut in range(len(parts) - 1, 0, -1):
        owner, rest = "/".join(parts[:cut]), "/".join(parts[cut:])
        if owner in rows and f"`{rest}/`" in rows[owner]:
            return True
    return False


def unnamed(readme: str, src: Path) -> list[str]:
    rows = layout_rows(readme)
    return [folder for folder in source_folders(src) if not named(folder, rows)]


def test_every_source_folder_is_named_in_the_layout():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert layout_rows(readme), "no Layout table in the README"
    assert unnamed(readme, ROOT / "src") == []


def test_a_folder_missing_from_the_layout_is_reported(tmp_path):
    for folder in ["base", "git/transport", "git/detail", "git/merge", "cmds/pull", "group/area"]:
        (tmp_path / folder).mkdir(parents=True)
    readme = (
        "# x\n\n## Layout\n\n| folder | what |\n| --- | --- |\n"
        "| `src/base/` | helpers |\n| `src/git/` | Git; `transport/` remotes |\n| `src/group/area/` | an area |\n\n"
        "## Next\n\n"
        "| `src/cmds/pull/` | outside the Layout |\n"
    )
    assert unnamed(readme, tmp_path) == ["cmds", "cmds/pull", "git/merge"]
