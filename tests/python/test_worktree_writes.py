"""Every command that rewrites a tracked file of a member or the root writes it as git does: the new content goes
into a new file that replaces the path, so a hard link to the old file, here one outside the workspace, keeps its
inode and its bytes. `git` run on a copy of the same state is the oracle of the bytes the path ends with."""

import os
import shutil
import stat

import pytest
import yaml

from conftest import (call, decode, feature_merge_workspace, git, in_place, message, meta, request_id, rev,
                      selection)
from test_branch_commit import branch, CREATE, SWITCHED
from test_merge_abort import abort_request
from test_merge_start import merge, start_request
from test_pull import _made_workspace, commit_local, publish, pull
from test_stage_stash import stash, PUSH, POP, APPLY

OK = 1
MERGE_MODE = 2
LOCK, SNAPSHOT, TAG, BRANCH = 0, 2, 3, 5


@pytest.fixture
def workspace():
    """Members a and b and the root, each published to a bare remote of its own, f.txt committed in each member."""
    return in_place("pull workspace", _made_workspace)


def materialize(root, kind, name=None):
    rid = request_id("mat")
    request = message(meta(rid, invocation={1: str(root)}, selection=selection("mem_a")), {1: kind, 2: name, 3: None})
    return decode(call("materialize", request))[1]


def linked_outside(file, outside):
    """A hard link to `file` at `outside` (a directory beside the workspace): its inode and bytes now."""
    outside.mkdir(exist_ok=True)
    kept = outside / (file.name + f".{len(list(outside.iterdir()))}")
    os.link(file, kept)
    return kept, os.lstat(kept).st_ino, kept.read_bytes()


def assert_kept(kept, inode, data, case, links=1):
    """The link still holds its inode and bytes, and no file of the workspace shares it but `links` - 1 others."""
    assert (os.lstat(kept).st_ino, kept.read_bytes()) == (inode, data), case
    assert os.lstat(kept).st_nlink == links, case


def new_file_mode(directory):
    """The mode of a new file a checkout makes (not executable) under this process's umask."""
    probe = directory / "probe"
    os.close(os.open(probe, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
    mode = stat.S_IMODE(os.lstat(probe).st_mode)
    probe.unlink()
    return mode


def on_other_branch(root):
    """mem_a moved off what the lock records: on a branch "other" whose commit rewrites f.txt."""
    a = root / "libs" / "a"
    git(a, "checkout", "-q", "-b", "other")
    commit_local(a, "f.txt", "a other\n")


def stashed_edit(root):
    (root / "libs" / "a" / "f.txt").write_text("a edit\n")
    rows_done(stash(root, PUSH, "stash_kept", targets=["mem_a"])[1][2])


def ahead_on_the_remote(root):
    publish(root, "a", "f.txt", "a remote\n")


def diverged_from_the_remote(root):
    publish(root, "a", "f.txt", "a remote\n")
    commit_local(root / "libs" / "a", "g.txt", "a local\n")


def root_behind_its_remote(root):
    publish(root, "root", "notes.txt", "root one\n")
    assert pull(root, targets=["@root"])[1][4] == OK
    publish(root, "root", "notes.txt", "root two\n")


def done(envelope):
    assert envelope[1][4] == OK, envelope


def rows_done(rows, status=OK):
    """A member command's rows: one, mem_a's, with `status`."""
    assert [(row[1], row[4]) for row in rows] == [("mem_a", status)], rows


def snapshot_then_move(root):
    decode(call("snapshot", message(meta(request_id("snap"), invocation={1: str(root)}), "s0", None)))
    on_other_branch(root)


def tag_then_move(root):
    git(root / "libs" / "a", "tag", "v0")
    on_other_branch(root)


# name, the file rewritten (relative to the root), how the state is reached, the command, the git command that
# does the same on a copy of the member (None where none is as cheap), and the bytes the file ends with.
COMMANDS = [
    ("materialize to a branch", "libs/a/f.txt", on_other_branch, lambda r: done(materialize(r, BRANCH, "main")),
     ["checkout", "-q", "main"], "a one\n"),
    ("materialize to a tag", "libs/a/f.txt", tag_then_move, lambda r: done(materialize(r, TAG, "v0")),
     ["checkout", "-q", "--detach", "v0"], "a one\n"),
    ("materialize to a snapshot", "libs/a/f.txt", snapshot_then_move,
     lambda r: done(materialize(r, SNAPSHOT, "s0")), None, "a one\n"),
    ("materialize to the lock", "libs/a/f.txt", on_other_branch, lambda r: done(materialize(r, LOCK)),
     ["checkout", "-q", "main"], "a one\n"),
    ("branch create with switch", "libs/a/f.txt", lambda r: commit_local(r / "libs" / "a", "f.txt", "a two\n"),
     lambda r: rows_done(branch(r, CREATE, "topic", "HEAD~1", True, targets=["mem_a"])[2], SWITCHED),
     ["checkout", "-q", "-b", "topic", "HEAD~1"], "a one\n"),
    ("stash push", "libs/a/f.txt", lambda r: (r / "libs" / "a" / "f.txt").write_text("a edit\n"),
     lambda r: rows_done(stash(r, PUSH, "stash_kept", targets=["mem_a"])[1][2]), ["stash", "push", "-q"], "a one\n"),
    ("stash pop", "libs/a/f.txt", stashed_edit, lambda r: rows_done(stash(r, POP, "stash_kept", targets=["mem_a"])[1][2]),
     ["stash", "pop", "-q"], "a edit\n"),
    ("stash apply", "libs/a/f.txt", stashed_edit, lambda r: rows_done(stash(r, APPLY, "stash_kept", targets=["mem_a"])[1][2]),
     ["stash", "apply", "-q"], "a edit\n"),
    ("pull of a member's fast-forward", "libs/a/f.txt", ahead_on_the_remote,
     lambda r: done(pull(r, targets=["mem_a"])), ["pull", "-q", "--ff-only"], "a remote\n"),
    ("pull of a member's merge", "libs/a/f.txt", diverged_from_the_remote,
     lambda r: done(pull(r, targets=["mem_a"], sync=MERGE_MODE)), ["pull", "-q", "--no-rebase", "--no-edit"],
     "a remote\n"),
    ("pull of the root's fast-forward", "notes.txt", root_behind_its_remote,
     lambda r: done(pull(r, targets=["@root"])), None, "root two\n"),
]


@pytest.mark.parametrize("name, path, arrange, command, oracle, after", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_a_command_replaces_the_files_it_rewrites_and_no_hard_link_changes(workspace, tmp_path, name, path, arrange,
                                                                         command, oracle, after):
    root = workspace
    arrange(root)
    file = root / path
    kept, inode, data = linked_outside(file, tmp_path / "outside")
    assert data != after.encode(), name
    if oracle is not None:
        # git itself on a copy of the same member, with a link of its own from outside.
        copy = tmp_path / "copy"
        shutil.copytree(file.parent, copy, symlinks=True)
        copy_kept, copy_inode, _ = linked_outside(copy / file.name, tmp_path / "outside-git")
        git(copy, *oracle)
        assert (copy / file.name).read_text() == after, name
        assert_kept(copy_kept, copy_inode, data, name)

    command(root)

    assert file.read_text() == after, name
    assert_kept(kept, inode, data, name)
    assert os.lstat(file).st_ino != inode, name
    assert stat.S_IMODE(os.lstat(file).st_mode) == new_file_mode(tmp_path), name


def test_a_stash_of_a_staged_rename_gives_the_old_path_back_as_git_does(workspace, tmp_path):
    """The push's reset writes back a rename's old path as well as taking its new one away: the file comes back with
    the mode git gives a new file under the user's mask (0664 under 002; libgit2's own would be 0644), as `git stash
    push` gives it back on a copy, and both stashes hold one tree."""
    a = workspace / "libs" / "a"
    git(a, "mv", "f.txt", "moved.txt")
    copy = tmp_path / "copy"
    shutil.copytree(a, copy, symlinks=True)
    mask = os.umask(0o002)
    try:
        git(copy, "stash", "push", "-q")
        rows_done(stash(workspace, PUSH, "stash_rename", targets=["mem_a"])[1][2])
    finally:
        os.umask(mask)
    for checkout in (a, copy):
        assert not (checkout / "moved.txt").exists(), checkout
        assert (checkout / "f.txt").read_text() == "a one\n", checkout
        assert stat.S_IMODE(os.lstat(checkout / "f.txt").st_mode) == 0o664, checkout
        assert git(checkout, "status", "--porcelain").stdout == "", checkout
    assert rev(a, "stash@{0}^{tree}") == rev(copy, "stash@{0}^{tree}")


# A tracked file whose name is not UTF-8, edited in the way of each command: the refusal names it escaped as git
# escapes it, in an answer that decodes.
ODD = os.fsdecode(b"non\xffutf8.txt")
ODD_SHOWN = '\'"non\\377utf8.txt"\''

REFUSING = [
    ("materialize to a branch", "a", on_other_branch, lambda r: materialize(r, BRANCH, "main")),
    ("materialize to a tag", "a", tag_then_move, lambda r: materialize(r, TAG, "v0")),
    ("materialize to a snapshot", "a", snapshot_then_move, lambda r: materialize(r, SNAPSHOT, "s0")),
    ("materialize to the lock", "a", on_other_branch, lambda r: materialize(r, LOCK)),
    ("branch create with switch", "a", lambda r: commit_local(r / "libs" / "a", "f.txt", "a two\n"),
     lambda r: branch(r, CREATE, "topic", "HEAD~1", True, targets=["mem_a"])),
    ("pull of a member", "a", ahead_on_the_remote, lambda r: pull(r, targets=["mem_a"])),
    ("pull of the root", "root", lambda r: publish(r, "root", "notes.txt", "root two\n"),
     lambda r: pull(r, targets=["@root"])),
]


@pytest.mark.parametrize("name, owner, arrange, command", REFUSING, ids=[c[0] for c in REFUSING])
def test_a_name_that_is_not_utf8_in_the_way_comes_back_escaped(workspace, name, owner, arrange, command):
    root = workspace
    # The file comes in as any other, through the core's own pull.
    publish(root, owner, ODD, "odd one\n")
    done(pull(root, targets=["@root" if owner == "root" else "mem_a"]))
    checkout = root if owner == "root" else root / "libs" / "a"
    assert (checkout / ODD).read_text() == "odd one\n", name
    arrange(root)
    (checkout / ODD).write_text("odd edit\n")
    with pytest.raises(RuntimeError) as raised:
        command(root)
    assert raised.value.code == "DirtyMember", (name, raised.value.machine_message)
    assert raised.value.machine_message.endswith(f"has uncommitted changes in {ODD_SHOWN}"), (
        name, raised.value.machine_message)
    assert (checkout / ODD).read_text() == "odd edit\n", name


def test_a_name_that_is_not_utf8_is_stashed_and_given_back(workspace):
    root = workspace
    a = root / "libs" / "a"
    publish(root, "a", ODD, "odd one\n")
    done(pull(root, targets=["mem_a"]))
    (a / ODD).write_text("odd edit\n")
    rows_done(stash(root, PUSH, "stash_odd", targets=["mem_a"])[1][2])
    assert (a / ODD).read_text() == "odd one\n"
    rows_done(stash(root, POP, "stash_odd", targets=["mem_a"])[1][2])
    assert (a / ODD).read_text() == "odd edit\n"


def test_a_read_only_file_is_replaced_not_refused(workspace, tmp_path):
    root = workspace
    on_other_branch(root)
    file = root / "libs" / "a" / "f.txt"
    os.chmod(file, 0o444)
    done(materialize(root, BRANCH, "main"))
    assert file.read_text() == "a one\n"
    assert stat.S_IMODE(os.lstat(file).st_mode) == new_file_mode(tmp_path)


# --- the merge: its forward checkout, its way back and its preservation ---------------------------------------------

def stopped_merge(base):
    """A real start: mem_a's "feature" rewrites f.txt (a fast-forward), mem_b stops in its conflict on f.txt. A link
    from outside to mem_a's f.txt made before the start keeps its bytes through the forward checkout."""
    root = feature_merge_workspace(base, conflicting=True)
    a = root / "libs" / "a"
    git(a, "checkout", "-q", "feature")
    commit_local(a, "f.txt", "a feature\n")
    git(a, "checkout", "-q", "main")
    before = linked_outside(a / "f.txt", base / "outside")
    rid, data = start_request(root, dry_run=False)
    merge(data)
    record = yaml.safe_load((root / ".qvt" / "merge" / f"merge_op_{rid}_0001.yaml").read_text())
    assert (record["participants"]["mem_a"]["state"], record["participants"]["mem_b"]["state"]) == (
        "fast_forwarded", "conflicted")
    assert_kept(*before, "forward checkout")
    assert (a / "f.txt").read_text() == "a feature\n"
    return root


@pytest.mark.parametrize("preserve", [False, True], ids=["abort", "abort with preserve"])
def test_the_merge_way_back_replaces_the_files_it_rewrites_and_no_hard_link_changes(tmp_path, preserve):
    root = stopped_merge(tmp_path)
    a, b = root / "libs" / "a", root / "libs" / "b"
    outside = tmp_path / "outside"
    # The merged file, the conflicted file (its markers are in no object) and an ignored backup of it in the member.
    merged = linked_outside(a / "f.txt", outside)
    conflicted = linked_outside(b / "f.txt", outside)
    assert b"<<<<<<<" in conflicted[2]
    (b / ".git" / "info" / "exclude").write_text("*.bak\n")
    os.link(b / "f.txt", b / "f.txt.bak")
    backup = (b / "f.txt.bak", os.lstat(b / "f.txt.bak").st_ino, conflicted[2])
    if preserve:
        # The user's edit of a merged file goes into the preservation stash, which resets the file first.
        (a / "g.txt").write_text("user edit\n")
        edited = linked_outside(a / "g.txt", outside)
    # git's own abort on a copy of the conflicted member leaves the links as they are.
    copy = tmp_path / "copy"
    shutil.copytree(b, copy, symlinks=True)
    copy_kept = linked_outside(copy / "f.txt", tmp_path / "outside-git")
    git(copy, "merge", "--abort")
    assert (copy / "f.txt").read_text() == "main side\n"
    assert_kept(*copy_kept, "git merge --abort")

    answer = merge(abort_request(root, preserve=True if preserve else None))

    assert answer[3] == 7, answer  # aborted
    assert (a / "f.txt").read_text() == "a one\n"
    assert (b / "f.txt").read_text() == "main side\n"
    assert_kept(*merged, "merged file")
    # The backup in the member is the other link the conflicted file's old inode keeps.
    assert_kept(*conflicted, "conflicted file", links=2)
    assert (os.lstat(backup[0]).st_ino, backup[0].read_bytes()) == backup[1:]
    assert os.lstat(b / "f.txt").st_ino != backup[1]
    if preserve:
        assert_kept(*edited, "preserved edit")
        assert git(a, "show", "stash@{0}:g.txt").stdout == "user edit\n"
    assert rev(a) == rev(a, "main")
