"""A rewrite the disk refuses: member a's checkout sits on a small tmpfs filled so that the new bytes of its f.txt
(2 MiB that do not compress) do not fit. Each command that rewrites the file refuses naming the member and the
path, the file keeps its old bytes (never empty, never part of the new ones), and once there is room again the
same command, run as it was, ends it: git's replacement of a file does no less."""

import contextlib
import os
import random
import shutil
import subprocess

import pytest

from conftest import git, in_place
from test_pull import _made_workspace, commit_local, pull
from test_stage_stash import stash, PUSH, POP
from test_worktree_writes import BRANCH, OK, materialize, rows_done

NOOP = 2

BIG = random.Random(7).randbytes(2 << 20)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to mount a small file system")


@pytest.fixture
def workspace():
    return in_place("pull workspace", _made_workspace)


@contextlib.contextmanager
def own_mount(directory, aside, size):
    """`directory` on a tmpfs of `size` mounted at its own path, holding what it held (moved to `aside`)."""
    shutil.move(directory, aside)
    directory.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(directory)]).returncode != 0:
        shutil.rmtree(directory)
        shutil.move(aside, directory)
        pytest.skip("no tmpfs mount here")
    try:
        subprocess.run(["cp", "-a", f"{aside}/.", str(directory)], check=True)
        yield directory
    finally:
        subprocess.run(["umount", "-l", str(directory)], check=True)
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def small_disk(workspace, tmp_path):
    """Member a's checkout moved onto a 12 MiB tmpfs mounted at its own path; answers the workspace's root."""
    with own_mount(workspace / "libs" / "a", tmp_path / "a", "12m"):
        yield workspace


def commit_big(a):
    (a / "f.txt").write_bytes(BIG)
    git(a, "commit", "-q", "-am", "big f.txt")


def big_on_main_then_other(root):
    a = root / "libs" / "a"
    commit_big(a)
    git(a, "checkout", "-q", "-b", "other")
    commit_local(a, "f.txt", "a small\n")


def big_on_main_then_edit(root):
    a = root / "libs" / "a"
    commit_big(a)
    (a / "f.txt").write_bytes(b"a small\n")


def big_edit_stashed(root):
    a = root / "libs" / "a"
    commit_local(a, "f.txt", "a small\n")
    (a / "f.txt").write_bytes(BIG)
    rows_done(stash(root, PUSH, "stash_big", targets=["mem_a"])[1][2])


def big_on_the_remote(root):
    other = root.parent / "other-a"
    (other / "f.txt").write_bytes(BIG)
    git(other, "commit", "-q", "-am", "remote big f.txt")
    git(other, "push", "-q", "origin", "main")
    # Fetched before the disk fills: only the rewrite of f.txt is left to need room.
    git(root / "libs" / "a", "fetch", "-q", "origin")


def answered(call):
    """Whether the command ended, and its answer (or refusal) as text."""
    try:
        ended, answer = call()
    except RuntimeError as raised:
        return False, f"{raised.code}: {raised.machine_message}"
    return ended, repr(answer)


def materialize_to_main(root):
    envelope = materialize(root, BRANCH, "main")
    return envelope[1][4] == OK, envelope


def stash_rows(root, op, stash_id):
    rows = stash(root, op, stash_id, targets=["mem_a"])[1][2]
    return [(row[1], row[4]) for row in rows] == [("mem_a", OK)], rows


def pull_mem_a(root):
    envelope = pull(root, targets=["mem_a"])
    return envelope[1][4] == OK, envelope


def push_again(root):
    """The push run again finishes the clean of the push the disk stopped, which had made its native stash: the work
    is then in that stash alone, not stashed twice, and the answer says so."""
    envelope = stash(root, PUSH, "stash_again", targets=["mem_a"])
    rows = [(row[1], row[4]) for row in envelope[1][2]]
    stashes = git(root / "libs" / "a", "stash", "list").stdout.splitlines()
    return (rows == [("mem_a", NOOP)] and len(stashes) == 1 and
            "a stash cut short earlier was finished" in repr(envelope)), envelope


# name, how f.txt comes to be rewritten with BIG, the command, the command run again once there is room.
COMMANDS = [
    ("materialize to a branch", big_on_main_then_other, materialize_to_main, materialize_to_main),
    ("stash push", big_on_main_then_edit, lambda r: stash_rows(r, PUSH, "stash_kept"), push_again),
    ("stash pop", big_edit_stashed, lambda r: stash_rows(r, POP, "stash_big"), lambda r: stash_rows(r, POP, "stash_big")),
    ("pull", big_on_the_remote, pull_mem_a, pull_mem_a),
]


def fill_leaving(directory, left):
    free = os.statvfs(directory).f_bavail * os.statvfs(directory).f_frsize
    filler = directory / "filler"
    with open(filler, "wb") as out:
        os.posix_fallocate(out.fileno(), 0, free - left)
    return filler


@pytest.mark.parametrize("name, arrange, command, rerun", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_a_rewrite_the_disk_refuses_keeps_the_old_bytes_and_the_rerun_ends_it(small_disk, name, arrange, command,
                                                                              rerun):
    root = small_disk
    a = root / "libs" / "a"
    arrange(root)
    before = (a / "f.txt").read_bytes()
    assert before != BIG, name
    # The filler is the member's own untracked file: git would refuse to drop what it holds.
    git(a, "config", "status.showUntrackedFiles", "no")
    (a / ".git" / "info" / "exclude").write_text("filler\n")
    filler = fill_leaving(a, 1 << 20)

    ended, text = answered(lambda: command(root))

    assert not ended, name
    assert "f.txt" in text and "No space left on device" in text, (name, text)
    assert "mem_a" in text, (name, text)
    assert (a / "f.txt").read_bytes() == before, name
    status = git(a, "status", "--porcelain", "--untracked-files=no").stdout
    assert status == ("" if name != "stash push" else " M f.txt\n"), (name, status)

    filler.unlink()
    ended, text = answered(lambda: rerun(root))
    assert ended, (name, text)
    assert (a / "f.txt").read_bytes() == BIG, name


def test_a_stash_push_the_disk_stopped_is_given_back_by_the_pop_its_answer_names(small_disk):
    root = small_disk
    a = root / "libs" / "a"
    big_on_main_then_edit(root)
    edit = (a / "f.txt").read_bytes()
    git(a, "config", "status.showUntrackedFiles", "no")
    (a / ".git" / "info" / "exclude").write_text("filler\n")
    filler = fill_leaving(a, 1 << 20)

    ended, text = answered(lambda: stash_rows(root, PUSH, "stash_kept"))
    assert not ended
    # The edit is in the work tree still and in the stash: git's apply would refuse the work tree, so the
    # answer names the pop alone.
    assert (a / "f.txt").read_bytes() == edit
    assert "and still in its work tree: a stash pop of 'stash_kept' settles the two" in text, text
    assert "git stash apply" not in text, text
    filler.unlink()
    ended, text = answered(lambda: stash_rows(root, POP, "stash_kept"))
    assert ended, text
    assert (a / "f.txt").read_bytes() == edit
    assert git(a, "stash", "list").stdout == ""
