"""A member's tracked file whose name is as long as a file name may be (255 bytes), or one under a directory of that
name, is taken by every command that reads or writes work-tree files as git takes it: no helper file beside it (a
lock, a temporary) whose name the file system cannot hold stands in the way, and a conflict on it is written in place
with the markers a short name gets. Each case runs on a 255-byte name, on the shortest name whose lock file would
not fit (251 bytes), and on a short file under a 255-byte directory."""

import os
import stat

import pytest

import _qvt_core_testing as testing
from conftest import CONFLICT, FAST_FORWARD, TRUE_MERGE, git, in_place, merge_shape_workspace, rev
from test_branch_commit import commit
from test_diff import diff
from test_local_clone import clone as local_clone, rows as local_rows
from test_materialize import clone_workspace
from test_merge_abort import abort_request
from test_merge_forward import CONTINUE, START, merge
from test_merge_start import merge as merge_data
from test_publish import push
from test_pull import REBASE_MODE, _made_workspace, commit_local, publish, pull
from test_snapshots import capture, snapshot
from test_stage_stash import APPLY, POP, PUSH, stage, stash
from test_worktree_writes import BRANCH, LOCK, SNAPSHOT, TAG, materialize, new_file_mode
from test_ws_reading_commands import status

OK = 1
COMPLETED, ABORTED = 6, 7

NAMES = {
    "255-byte name": "n" * 251 + ".txt",
    "251-byte name": "n" * 247 + ".txt",
    "255-byte directory": "d" * 255 + "/f.txt",
}


@pytest.fixture
def workspace():
    """Members a and b and the root, each published to a bare remote of its own."""
    return in_place("pull workspace", _made_workspace)


def member_rows(envelope_rows, status_=OK):
    assert [(row[1], row[4]) for row in envelope_rows] == [("mem_a", status_)], envelope_rows


def taken_in(root, path):
    """mem_a gains `path` ("long one") through a pull, as any file comes in."""
    publish(root, "a", path, "long one\n")
    assert pull(root, targets=["mem_a"])[1][4] == OK
    return root / "libs" / "a"


def blob_at(repository, commit, path):
    """The bytes of `path` in `commit` (`git show commit:path` also tries its whole argument as a file name, which is
    over the limit here, and fails)."""
    entry = git(repository, "ls-tree", commit, "--", path).stdout.split()
    return git(repository, "cat-file", "blob", entry[2]).stdout


def leftovers(directory):
    """What stands beside the work tree's files that git would not have left: lock files and temporaries."""
    found = []
    for place, directories, names in os.walk(directory):
        directories[:] = [d for d in directories if d != ".git"]
        found += [os.path.join(place, name) for name in names if name.endswith((".lock", ".tmp"))]
    return found


def diff3_style(a, diff3):
    """The common ancestor's side shown too, as `merge.conflictStyle` diff3 asks of every writer of markers."""
    if diff3:
        git(a, "config", "merge.conflictStyle", "diff3")
    return "||||||| ancestor\nlong one\n" if diff3 else ""


def stash_conflict(root, a, path, op, diff3=False):
    ancestor = diff3_style(a, diff3)
    (a / path).write_text("long edit\n")
    member_rows(stash(root, PUSH, "stash_long", targets=["mem_a"])[1][2])
    commit_local(a, path, "long committed\n")
    with pytest.raises(RuntimeError) as raised:
        stash(root, op, "stash_long", targets=["mem_a"])
    assert raised.value.code == "StashConflict", raised.value.machine_message
    assert raised.value.machine_message.startswith("member 'mem_a' at 'libs/a': stash restore conflict"), (
        raised.value.machine_message)
    assert git(a, "stash", "list", "--format=%gs").stdout == "On main: qvt:stash_long: workspace stash\n"
    return f"<<<<<<< Updated upstream\nlong committed\n{ancestor}=======\nlong edit\n>>>>>>> Stashed changes\n", "UU"


def rebase_conflict(root, a, path, diff3=False):
    diff3_style(a, diff3)
    publish(root, "a", path, "long remote\n")
    commit_local(a, path, "long local\n")
    # git's rebase names the commit it replays by its short id and summary, and what it replays onto HEAD.
    replayed = git(a, "log", "-1", "--format=%h (%s)").stdout.strip()
    ancestor = f"||||||| parent of {replayed}\nlong one\n" if diff3 else ""
    envelope = pull(root, targets=["mem_a"], sync=REBASE_MODE)
    assert envelope[2][0][6][4] == f"integration left 1 conflicted path(s); resolve and continue: {path}", envelope
    return f"<<<<<<< HEAD\nlong remote\n{ancestor}=======\nlong local\n>>>>>>> {replayed}\n", "UU"


def edited_and_staged(root, a, path):
    (a / path).write_text("long edit\n")
    assert path in repr(status(root, mode=0, files=True, branches=False, style=0)[2]), "status names the edited file"
    stage(root, a, [path])
    assert git(a, "diff", "--cached", "--name-only").stdout == path + "\n"
    commit(root, "long edit", targets=["mem_a"])
    assert blob_at(a, "HEAD", path) == "long edit\n"
    return "long edit\n", ""


def stashed_and_popped(root, a, path):
    (a / path).write_text("long edit\n")
    member_rows(stash(root, PUSH, "stash_long", targets=["mem_a"])[1][2])
    assert (a / path).read_text() == "long one\n"
    member_rows(stash(root, POP, "stash_long", targets=["mem_a"])[1][2])
    return "long edit\n", "M"


def materialized(root, a, path, kind):
    git(a, "tag", "v_long")
    assert snapshot(root, "s_long")[1][4] == OK
    git(a, "checkout", "-q", "-b", "other")
    commit_local(a, path, "long other\n")
    target = {BRANCH: "main", TAG: "v_long", SNAPSHOT: "s_long", LOCK: None}[kind]
    assert materialize(root, kind, target)[1][4] == OK
    return "long one\n", ""


def pulled_forward(root, a, path):
    publish(root, "a", path, "long remote\n")
    assert pull(root, targets=["mem_a"])[1][4] == OK
    return "long remote\n", ""


def pushed(root, a, path):
    commit_local(a, path, "long pushed\n")
    assert push(root, targets=["mem_a"])[1][1][4] == OK
    assert blob_at(root.parent / "remotes" / "a.git", "main", path) == "long pushed\n"
    return "long pushed\n", ""


def captured(root, a, path):
    assert capture(root)[1][4] == OK
    assert snapshot(root, "s_long")[1][4] == OK
    return "long one\n", ""


def read_by_diff(root, a, path):
    (a / path).write_text("long edit\n")
    manifest = diff(root)[2]
    assert [entry[4] for entry in manifest if entry[1] == "mem_a#0"] == [f"libs/a/{path}"], manifest
    return "long edit\n", "M"


def exact_file_writes(root, a, path):
    relative = f"libs/a/{path}"
    assert testing.checked_replace_exact(str(root), relative, b"long one\n", b"long exact\n") is None
    assert (a / path).read_bytes() == b"long exact\n"
    testing.checked_remove_exact(str(root), relative, b"long exact\n")
    assert not (a / path).exists()
    testing.checked_replace_exact(str(root), relative, None, b"long again\n")
    return "long again\n", "M"


def cloned(root, a, path):
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "lock")
    git(root, "push", "-q", "origin", "main")
    _, answer = clone_workspace(str(root.parent / "remotes" / "root.git"), str(root.parent / "cloned"))
    assert (root.parent / "cloned" / "libs" / "a" / path).read_text() == "long one\n"
    local_clone(root, "long")
    [(_, _, _, place, _)] = [row for row in local_rows(root) if row[0] == "long"]
    copied = root / place / "libs" / "a" / path  # the list names the clone from the source's root
    assert copied.read_text() == "long one\n"
    return "long one\n", ""


# name, what the command does to mem_a's file at `path`; each answers the bytes the file ends with and its short
# status (git's two letters, stripped).
COMMANDS = [
    ("status, stage and commit", edited_and_staged),
    ("diff", read_by_diff),
    ("stash push and pop", stashed_and_popped),
    ("stash pop over a conflict", lambda r, a, p: stash_conflict(r, a, p, POP)),
    ("stash apply over a conflict", lambda r, a, p: stash_conflict(r, a, p, APPLY)),
    ("materialize to a branch", lambda r, a, p: materialized(r, a, p, BRANCH)),
    ("materialize to a tag", lambda r, a, p: materialized(r, a, p, TAG)),
    ("materialize to a snapshot", lambda r, a, p: materialized(r, a, p, SNAPSHOT)),
    ("materialize to the lock", lambda r, a, p: materialized(r, a, p, LOCK)),
    ("pull of a fast-forward", pulled_forward),
    ("stash pop over a conflict under diff3", lambda r, a, p: stash_conflict(r, a, p, POP, diff3=True)),
    ("pull rebase over a conflict", rebase_conflict),
    ("pull rebase over a conflict under diff3", lambda r, a, p: rebase_conflict(r, a, p, diff3=True)),
    ("push", pushed),
    ("capture and snapshot", captured),
    ("checked exact file writes", exact_file_writes),
    ("clone_workspace and a local family clone", cloned),
]


@pytest.mark.parametrize("name", list(NAMES))
@pytest.mark.parametrize("case, command", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_every_command_takes_the_longest_file_name_as_git_does(workspace, tmp_path, name, case, command):
    root = workspace
    path = NAMES[name]
    a = taken_in(root, path)
    text, short = command(root, a, path)
    assert (a / path).read_text() == text, case
    assert git(a, "status", "--porcelain", "--", path).stdout[:2].strip() == short, case
    assert leftovers(a) == [], case
    if short == "UU":
        # As git writes a conflicted file: a new file under the umask.
        assert stat.S_IMODE(os.lstat(a / path).st_mode) == new_file_mode(tmp_path), case


# --- the merge ------------------------------------------------------------------------------------------------------

def put(checkout, path, text, message):
    (checkout / path).parent.mkdir(parents=True, exist_ok=True)
    (checkout / path).write_text(text)
    git(checkout, "add", "-A")
    git(checkout, "commit", "-q", "-m", message)


def long_named_merge(base, path):
    """Three members whose "feature" merges as a fast-forward (mem_a), a true merge (mem_b) and a conflict on f.txt
    (mem_c), each with `path` committed before the sides part and rewritten on "feature"; mem_c's main rewrites it
    too, so that the merge stops on it as well."""
    root = merge_shape_workspace(base, (FAST_FORWARD, TRUE_MERGE, CONFLICT))
    for name in "abc":
        checkout = root / "libs" / name
        parted = git(checkout, "merge-base", "main", "feature").stdout.strip()
        git(checkout, "checkout", "-q", "-b", "long", parted)
        put(checkout, path, "long one\n", "long")
        git(checkout, "rebase", "-q", "--onto", "long", parted, "feature")
        put(checkout, path, "long feature\n", "long feature")
        git(checkout, "rebase", "-q", "--onto", "long", parted, "main")
        git(checkout, "branch", "-q", "-D", "long")
        if name == "c":
            put(checkout, path, "long main\n", "long main")
    return root


def member_states(root):
    return {name: (rev(root / "libs" / name), git(root / "libs" / name, "status", "--porcelain").stdout)
            for name in "abc"}


@pytest.mark.parametrize("name", list(NAMES))
@pytest.mark.parametrize("way", ["continue", "abort", "abort with preserve", "edited before the start",
                                 "abort under diff3"])
def test_a_merge_takes_the_longest_file_name_as_git_does(tmp_path, name, way):
    path = NAMES[name]
    root = long_named_merge(tmp_path, path)
    a, c = root / "libs" / "a", root / "libs" / "c"
    before = member_states(root)
    if way == "edited before the start":
        # As git merge refuses to overwrite the edit: refused before anything moves, naming the member.
        (a / path).write_text("user edit\n")
        with pytest.raises(RuntimeError) as raised:
            merge(root, START, source_ref="feature")
        assert (raised.value.code, raised.value.member_id) == ("DirtyMember", "mem_a"), raised.value.machine_message
        assert (a / path).read_text() == "user edit\n"
        git(a, "checkout", "--", path)
        assert member_states(root) == before
        return
    if way == "abort under diff3":
        git(c, "config", "merge.conflictStyle", "diff3")
    merge(root, START, source_ref="feature")
    assert (a / path).read_text() == "long feature\n"
    conflicted = (c / path).read_text()
    # The merge base's summary names the ancestor's side, as libgit2 writes a short name's markers.
    ancestor = "||||||| long\nlong one\n" if way == "abort under diff3" else ""
    assert conflicted.startswith(f"<<<<<<< HEAD\nlong main\n{ancestor}=======\nlong feature\n>>>>>>> "), conflicted
    assert git(c, "status", "--porcelain", "--", path).stdout[:2] == "UU"
    assert leftovers(c) == []
    if way == "continue":
        for resolved in ("f.txt", path):
            (c / resolved).write_text("resolved\n")
        git(c, "add", "-A")
        assert merge(root, CONTINUE)[3] == COMPLETED
        assert blob_at(c, "HEAD", path) == "resolved\n"
        assert all(git(root / "libs" / n, "status", "--porcelain").stdout == "" for n in "abc")
        return
    if way == "abort with preserve":
        (a / path).write_text("user edit\n")
    answer = merge_data(abort_request(root, preserve=True if way == "abort with preserve" else None))
    assert answer[3] == ABORTED, answer
    assert {n: rev(root / "libs" / n) for n in "abc"} == {n: state[0] for n, state in before.items()}
    assert all(git(root / "libs" / n, "status", "--porcelain").stdout == "" for n in "abc")
    assert (a / path).read_text() == "long one\n"
    assert (c / path).read_text() == "long main\n"
    if way == "abort with preserve":
        assert blob_at(a, "stash@{0}", path) == "user edit\n"
        assert len(git(a, "stash", "list").stdout.splitlines()) == 1
