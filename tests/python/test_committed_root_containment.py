"""A workspace root someone else committed, cloned with plain `git clone`, reaches nothing outside the clone: its
own directories (`qvt.conf`, `.qvt` and those below them) committed or made as links elsewhere are refused by every
command, local state it commits under `.qvt` is refused rather than taken as an open merge, a member path with a
control character is refused before anything is cloned, and every answer shows the names it echoes escaped. The
clone's parent directory, where the outside directories live, is listed byte for byte before and after."""

import os
import pathlib
import shutil

import pytest

from conftest import git, tree_state
from test_member_containment import refused, run
from test_ws_members_create import create

LOCK_TARGET = {1: 0, 2: None, 3: None}
BRANCH_CREATE = 1


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    """A bare member remote `a.git` and a bare root `root.git` whose workspace records member `mem_a` at `libs/a`."""
    base = tmp_path_factory.mktemp("committed_root")
    work = base / "work"
    git(base, "init", "-q", "-b", "main", str(work))
    (work / "f.txt").write_text("a\n")
    git(work, "add", "f.txt")
    git(work, "commit", "-q", "-m", "a")
    git(base, "clone", "-q", "--bare", str(work), str(base / "a.git"))
    root = base / "ws"
    create(root)
    git(base, "clone", "-q", (base / "a.git").as_uri(), str(root / "libs" / "a"))
    run("add_existing_repo", root, "libs/a", None, "mem_a", None)
    git(root, "commit", "-q", "-m", "workspace")
    git(base, "clone", "-q", "--bare", str(root), str(base / "root.git"))
    return base


def plain_clone(template, tmp_path, member=True):
    """The root cloned with plain Git into `tmp_path/clone`, its member cloned beside it as materialize would."""
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", str(template / "root.git"), str(clone))
    if member:
        git(tmp_path, "clone", "-q", (template / "a.git").as_uri(), str(clone / "libs" / "a"))
    return clone


def commit_all(clone, text):
    git(clone, "add", "-A", "-f", ".")
    git(clone, "commit", "-q", "-m", text)


def link_elsewhere(clone, place, absolute):
    """`place` of the clone moved to `outside/...` (or, when the clone lacks it, made there from the clone's
    `qvt.conf`) and committed as a link to it; answers the outside directory."""
    outside = clone.parent / "outside"
    target = outside / place.replace("/", "_")
    target.parent.mkdir(exist_ok=True)
    here = clone / place
    if here.exists():
        shutil.move(str(here), str(target))
    else:
        target.mkdir()
    here.parent.mkdir(parents=True, exist_ok=True)
    here.symlink_to(target if absolute else os.path.relpath(target, here.parent), target_is_directory=True)
    commit_all(clone, f"{place} is a link")
    return outside


COMMANDS = [
    ("status", (0, None, None, None)),
    ("materialize", (LOCK_TARGET,)),
    ("snapshot", ("snap2", None)),
    ("capture", ()),
    ("repo_sync", (None,)),
    ("branch", (BRANCH_CREATE, "topic", None, True)),
]
PLACES = [("qvt.conf", False), ("qvt.conf", True), ("qvt.conf/snapshots", False), ("qvt.conf/markers", True),
          (".qvt", False), (".qvt/locks", False)]


@pytest.mark.parametrize("place,absolute", PLACES, ids=[f"{p}{' absolute' if a else ''}" for p, a in PLACES])
def test_a_linked_own_directory_is_refused_by_every_command_before_it_reads_or_writes(template, tmp_path, place,
                                                                                     absolute):
    clone = plain_clone(template, tmp_path)
    link_elsewhere(clone, place, absolute)
    for method, body in COMMANDS:
        before = tree_state(tmp_path)
        error = refused(method, clone, *body)
        assert f"'{clone / place}' is a symbolic link" in error.machine_message, (method, error.machine_message)
        assert error.code in ("PathEscape", "MergeRecordUnreadable"), (method, error.code)
        assert tree_state(tmp_path) == before, method


def test_a_linked_directory_made_by_hand_is_refused_and_the_real_one_works(template, tmp_path):
    clone = plain_clone(template, tmp_path)
    run("materialize", clone, LOCK_TARGET)
    outside = tmp_path / "outside"
    outside.mkdir()
    (clone / "qvt.conf" / "snapshots").symlink_to(outside, target_is_directory=True)
    before = tree_state(tmp_path)
    error = refused("snapshot", clone, "snap2", None)
    assert error.code == "PathEscape" and "qvt.conf/snapshots" in error.machine_message, error.machine_message
    assert tree_state(tmp_path) == before
    assert list(outside.iterdir()) == []
    (clone / "qvt.conf" / "snapshots").unlink()
    run("snapshot", clone, "snap2", None)
    assert (clone / "qvt.conf" / "snapshots" / "snap2.yaml").is_file()


RECORD = (pathlib.Path(__file__).resolve().parents[1] / "data" / "merge_record" / "record_start.yaml").read_text()
MERGE_ID = "merge-2026-12-14"


def plant_record(clone, text):
    merge = clone / ".qvt" / "merge"
    merge.mkdir(parents=True)
    (merge / f"{MERGE_ID}.yaml").write_text(text)


PLANTS = {
    "open record": RECORD,
    "escaping participant": RECORD.replace("path: libs/b", "path: ../../outside"),
    "deep nesting": RECORD + "nested: " + "[" * 100_000 + "]" * 100_000 + "\n",
}


@pytest.mark.parametrize("plant", PLANTS.values(), ids=PLANTS.keys())
def test_committed_local_state_is_refused_naming_a_way_out_never_taken_as_an_open_merge(template, tmp_path, plant):
    clone = plain_clone(template, tmp_path)
    plant_record(clone, plant)
    commit_all(clone, "local state")
    commands = [("materialize", (LOCK_TARGET,)), ("pull_head", ()), ("stash", (0,) + (None,) * 7),
                ("stash", (1,) + (None,) * 7), ("repo_sync", (None,)), ("merge", (3,) + (None,) * 9),
                ("merge", (1,) + (None,) * 9), ("merge", (2,) + (None,) * 9)]
    for method, body in commands:
        before = tree_state(tmp_path)
        with pytest.raises(RuntimeError, match="index tracks") as raised:
            run(method, clone, *body)
        error = raised.value
        assert error.code == "PathReserved", (method, error.machine_message)
        assert "'.qvt/merge/" in error.machine_message and "`git rm -r -q -- '.qvt'`" in error.machine_message, \
            (method, error.machine_message)
        assert tree_state(tmp_path) == before, method
    # The way the refusal names works as written.
    git(clone, "rm", "-r", "-q", "--", ".qvt")
    git(clone, "commit", "-q", "-m", "no local state")
    run("materialize", clone, LOCK_TARGET)
    run("pull_head", clone)


def test_pull_after_a_plain_clone_takes_no_lock_of_its_own_as_a_root_change(template, tmp_path):
    clone = plain_clone(template, tmp_path)
    # The pull's own lock is the first thing it makes under `.qvt`.
    answer = run("pull_head", clone)
    assert answer[1][1][4] in (1, 2), answer  # ok, or nothing to do
    # Anything else untracked in the root still is a change of it.
    (clone / "notes.txt").write_text("mine\n")
    error = refused("pull_head", clone)
    assert error.code == "DirtyMember" and "notes.txt" in error.machine_message, error.machine_message


def content(state):
    """A listing without what the mutator lock keeps for itself (in a root's Git directory and under `.qvt`) and the
    conf-integrity marker, which the conf gate adopts for a committed change of the documents."""
    return {path: entry for path, entry in state.items()
            if not {".qvt", ".git"} & set(path.parts) and path.name != "conf-integrity.yml"}


def test_a_member_path_with_a_control_character_is_refused_before_any_clone(template, tmp_path):
    clone = plain_clone(template, tmp_path, member=False)
    for name in ("qvt.yml", "qvt.lock.yml"):
        path = clone / "qvt.conf" / name
        path.write_text(path.read_text().replace("libs/a", "'x\\ny'" if name == "qvt.yml" else "\"x\\ny\""))
    commit_all(clone, "hostile path")
    before = tree_state(tmp_path)
    error = refused("materialize", clone, LOCK_TARGET)
    assert "\n" not in error.machine_message and "x\\ny" in error.machine_message, error.machine_message
    assert not (clone / "x\ny").exists()
    assert content(tree_state(tmp_path)) == content(before)

    (tmp_path / "second").mkdir()
    workspace = plain_clone(template, tmp_path / "second")
    before = tree_state(tmp_path / "second")
    error = refused("clone_repo_member", workspace, {1: (template / "a.git").as_uri(), 2: "p\nq", 3: None, 4: None},
                    None, None)
    assert "\n" not in error.machine_message and "p\\nq" in error.machine_message, error.machine_message
    assert not (workspace / "p\nq").exists()
    assert content(tree_state(tmp_path / "second")) == content(before)



def test_a_url_with_a_control_character_is_refused_showing_it_escaped(template, tmp_path):
    workspace = plain_clone(template, tmp_path)
    run("materialize", workspace, LOCK_TARGET)
    before = tree_state(tmp_path)
    for url in ((template / "a.git").as_uri() + "\nx", "https://example.invalid/a\n.git"):
        error = refused("clone_repo_member", workspace, {1: url, 2: "r", 3: None, 4: None}, None, None)
        assert "\n" not in error.machine_message and "\\n" in error.machine_message, error.machine_message
        assert not (workspace / "r").exists()
    assert content(tree_state(tmp_path)) == content(before)
