"""How often a member command reads a file of the work tree it does not change: git's own commands stat each
tracked file a few times a command, and the core's cost on a large member is those reads. The calls are counted
with `strace` attached to this process while the command runs (skipped where `strace` is absent)."""

import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import call, decode, git, message, meta, request_id, selection
from test_branch_commit import commit, member, workspace  # noqa: F401 (fixture)
from test_stage_stash import POP, PUSH, stash

STAT_CALLS = ("newfstatat", "lstat", "stat", "fstatat64", "statx")

pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")


def _edited_member(root, files=40, edited=10):
    """mem_a with `files` committed files in four directories, every fourth of the first `edited * 4` edited."""
    checkout = member(root, "mem_a")
    for index in range(files):
        path = checkout / f"d{index % 4}" / f"f{index:03d}.txt"
        path.parent.mkdir(exist_ok=True)
        path.write_text(f"file {index}\n")
    git(checkout, "add", "-A")
    git(checkout, "commit", "-q", "-m", "files")
    past = time.time() - 600
    for index in range(files):
        os.utime(checkout / f"d{index % 4}" / f"f{index:03d}.txt", (past, past))
    git(checkout, "update-index", "-q", "--refresh")
    for index in range(0, edited * 4, 4):
        with open(checkout / f"d{index % 4}" / f"f{index:03d}.txt", "a") as out:
            out.write("edited\n")
    return checkout


def _feature_branch(root):
    """The edits in mem_a thrown away, and a branch "feature" changing d0's files, mem_a back on its own branch."""
    checkout = member(root, "mem_a")
    git(checkout, "checkout", "-q", "--", ".")
    git(checkout, "checkout", "-q", "-b", "feature")
    for index in range(0, 40, 4):
        (checkout / "d0" / f"f{index:03d}.txt").write_text(f"feature {index}\n")
    git(checkout, "commit", "-q", "-a", "-m", "feature")
    git(checkout, "checkout", "-q", "-")
    git(checkout, "update-index", "-q", "--refresh")


def _materialize(root, kind, name):
    body = message(meta(request_id("reads"), invocation={1: str(root)}, selection=selection("mem_a")),
                   {1: kind, 2: name, 3: None})
    return decode(call("materialize", body))


def _materialize_branch(root, name):
    return _materialize(root, 5, name)


def _feature_tag(root):
    """The feature branch, and a tag of its commit."""
    _feature_branch(root)
    git(member(root, "mem_a"), "tag", "feature-tag", "feature")


def _feature_lock(root):
    """The feature branch, recorded in the lock by a switch there and back; the root commits the lock."""
    _feature_branch(root)
    _materialize_branch(root, "feature")
    checkout = member(root, "mem_a")
    git(checkout, "checkout", "-q", "-")
    git(checkout, "update-index", "-q", "--refresh")
    git(root, "commit", "-q", "-a", "-m", "lock on feature")


def _clean_on(commit_of, branch):
    """What a clean checkout of a commit leaves: HEAD there, on `branch` (None: detached), nothing changed."""
    def done(checkout):
        head = git(checkout, "symbolic-ref", "-q", "HEAD", check=False).stdout.strip()
        return (git(checkout, "rev-parse", "HEAD").stdout == git(checkout, "rev-parse", commit_of).stdout
                and head == (f"refs/heads/{branch}" if branch else "")
                and git(checkout, "status", "--porcelain").stdout == "")
    return done


def _stat_calls_on(path, action, tmp_path):
    """Runs `action` with strace attached to this process; answers how many stat calls named `path`."""
    out = tmp_path / "strace.txt"
    tracer = subprocess.Popen(["strace", "-f", "-e", "trace=" + ",".join(STAT_CALLS), "-P", str(path), "-o", str(out),
                               "-p", str(os.getpid())], stderr=subprocess.PIPE, text=True)
    try:
        # strace says "Process N attached" once it traces this process.
        assert "attached" in tracer.stderr.readline()
        action()
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
    return sum(1 for line in out.read_text().splitlines() if any(f"{call}(" in line for call in STAT_CALLS))


# The step made first, untraced; the command; what it leaves (checked, so that a command that did nothing cannot
# pass); and the most stat calls it may make of one tracked file it leaves alone: one for each pass over the work
# tree the command needs (git's own commands make one or two).
CASES = {
    "stash push": (None, lambda root: stash(root, PUSH, "stash_reads", targets=["mem_a"]),
                   lambda checkout: git(checkout, "stash", "list").stdout.count("qvt:stash_reads") == 1, 1),
    "stash pop": (lambda root: stash(root, PUSH, "stash_reads", targets=["mem_a"]),
                  lambda root: stash(root, POP, "stash_reads"),
                  lambda checkout: git(checkout, "stash", "list").stdout == "" and
                  len(git(checkout, "diff", "--name-only").stdout.split()) == 10, 1),
    # The whole workspace: the root's commit takes the lock and the commit's marker.
    "commit -a": (None, lambda root: commit(root, "edits", all_=True),
                  lambda checkout: git(checkout, "log", "-1", "--format=%s").stdout.strip().endswith("edits"), 3),
    # A switch of a clean member to a branch that changes other files than the one counted.
    "materialize branch": (_feature_branch, lambda root: _materialize_branch(root, "feature"),
                           lambda checkout: git(checkout, "symbolic-ref", "HEAD").stdout.strip() == "refs/heads/feature"
                           and git(checkout, "status", "--porcelain").stdout == "", 1),
    # The same move from a tag (detached) and from the lock (onto the branch the lock records).
    "materialize tag": (_feature_tag, lambda root: _materialize(root, 3, "feature-tag"),
                        _clean_on("feature", None), 1),
    "materialize lock": (_feature_lock, lambda root: _materialize(root, 0, None), _clean_on("feature", "feature"), 1),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_member_command_stats_an_unchanged_file_once_a_pass(workspace, tmp_path, case):
    prepare, run, done, most = CASES[case]
    checkout = _edited_member(workspace)
    if prepare is not None:
        prepare(workspace)
    unchanged = checkout / "d1" / "f001.txt"
    calls = _stat_calls_on(unchanged, lambda: run(workspace), tmp_path)
    assert done(checkout), f"{case} did not do its work"
    assert 0 < calls <= most, f"{case} stat'ed an unchanged file {calls} times, more than {most}"
