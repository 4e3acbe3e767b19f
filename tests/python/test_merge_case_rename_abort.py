"""Taking a merge back over a rename in letter case alone the user committed while it was open, in a member whose work
tree folds case (core.ignorecase, as git init and clone set it on such a file system): there the two names are one
file, and a checkout that removes one as it writes the other would leave the member half moved. Both aborts refuse
before anything moves, naming the member, both names and a way that keeps the user's commit; that way, run as
written, leaves the member where git's own reset leaves it, and the abort it names takes the merge back."""

import re
import subprocess

import pytest

from conftest import feature_merge_workspace, git, rev, tree_state
from test_merge_forward import ABORT, START, merge, refused, request_id
from test_merge_preserve import merge_call, preserve_request


def _renamed_on_top(tmp_path):
    root = feature_merge_workspace(tmp_path)
    a = root / "libs" / "a"
    before = rev(a)
    assert merge(root, START, request_id("case"), source_ref="feature")[3] == 1  # awaiting resolution
    git(a, "mv", "f.txt", "F.txt")
    git(a, "commit", "-q", "-m", "rename in case alone")
    git(a, "config", "core.ignorecase", "true")
    return root, a, before


def _run_ways(text, root):
    """Runs each git command the text quotes, in its checkout, up to the merge command it names, which is returned."""
    for command, _, where in re.findall(r"`([^`]+)`( in '([^']+)')?", text):
        if command.startswith("qvt merge"):
            return command
        subprocess.run(command, shell=True, check=True, cwd=root / where if where else root)
    return None


def test_a_preserving_abort_over_a_committed_case_only_rename_refuses_before_anything_moves(tmp_path):
    root, a, before = _renamed_on_top(tmp_path)
    mine = rev(a)
    # The plain abort would discard the commit: it names the preserving one.
    plain = refused(root, ABORT)
    assert plain.code == "DirtyMember" and "--preserve" in plain.machine_message, plain.machine_message

    state = tree_state(root)
    with pytest.raises(RuntimeError) as kept:
        merge_call(preserve_request(root)[1])
    message = kept.value.machine_message
    assert kept.value.code == "UnsupportedOperation", message
    assert message.startswith("member 'mem_a' at 'libs/a': the checkout renames 'F.txt' to 'f.txt', a change of "
                              "letter case alone, and this work tree's file system folds case"), message
    assert tree_state(root) == state
    assert rev(a) == mine

    # The way as written keeps the commit on a branch of its own and resets as git resets; the abort it names then
    # takes the merge back.
    assert _run_ways(message, root) == "qvt merge --abort"
    assert git(a, "ls-files").stdout.split() == ["f.txt"]
    assert git(a, "status", "--porcelain").stdout == ""
    assert merge(root, ABORT)[4] is False
    assert rev(a) == before
    assert mine in git(a, "branch", "--contains", mine, "--format=%(objectname)").stdout
