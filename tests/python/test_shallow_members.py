"""A member that is a shallow clone (`git clone --depth 1` over file://): every member command either takes it as
git does, its history ending at the commit the clone was cut at, or refuses before anything moves, naming the member
and the command that fetches its whole history; once that command has run as written, the command works."""

import re
import shutil
import subprocess

import pytest

import _qvt_core
from conftest import (call, decode, git, in_place, message, meta, request_id, rev, selection, tree_state,
                      two_member_workspace)

OK = 1
ENTRY = 0
FAST_FORWARD = 3  # a pull's planned change


def _made(base):
    """Two members published to bare remotes, mem_a's replaced by a clone of depth 1 of its remote (whose history has
    two commits), and a second full clone of that remote to publish from elsewhere."""
    root = two_member_workspace(base, remotes=True, commits=("one", "two"))
    a = root / "libs" / "a"
    shutil.rmtree(a)
    subprocess.run(["git", "clone", "-q", "--depth", "1", "file://" + str(base / "remotes" / "a.git"), str(a)],
                   check=True)
    subprocess.run(["git", "clone", "-q", str(base / "remotes" / "a.git"), str(base / "other-a")], check=True)
    return root


@pytest.fixture
def workspace():
    root = in_place("shallow member", _made)
    assert (root / "libs" / "a" / ".git" / "shallow").read_text().strip() == rev(root / "libs" / "a")
    return root


def meta_of(root, **fields):
    fields.setdefault("invocation", {1: str(root)})
    return meta(request_id("shallow"), **fields)


def read_log(response):
    log_id = response[2][1]
    records, cursor = [], 0
    while True:
        got, cursor, state = _qvt_core.log_output_read(log_id, cursor, 50)
        if state == "eof":
            break
        records.extend(decode(record) for record in got)
    _qvt_core.log_output_release(log_id)
    return records


def published_upstream(root):
    """A commit pushed to mem_a's remote from the other clone; answers its id."""
    other = root.parent / "other-a"
    (other / "up.txt").write_text("upstream\n")
    git(other, "add", "-A")
    git(other, "commit", "-q", "-m", "upstream")
    git(other, "push", "-q", "origin", "main")
    return rev(other)


def committed_locally(a, name="local.txt"):
    (a / name).write_text("local\n")
    git(a, "add", "-A")
    git(a, "commit", "-q", "-m", f"local {name}")
    return rev(a)


# Each case: (prepare(root, a) -> state, run(root) -> decoded answer, check(root, a, state, answer)). A case whose
# command cannot work on a shallow history is in REFUSED: it must refuse, then work once the named command has run.

def pull_case():
    def prepare(root, a):
        return published_upstream(root)

    def run(root):
        return decode(call("pull_head", message(meta_of(root, selection=selection("mem_a")))))

    def check(root, a, upstream, answer):
        assert answer[1][1][4] == OK, answer
        assert rev(a) == upstream

    return prepare, run, check


def whole_pull_case():
    """Every target, the root first: the root, which is complete and has a commit to pull, stays where it is too."""
    def prepare(root, a):
        upstream = published_upstream(root)
        other = root.parent / "other-root"
        subprocess.run(["git", "clone", "-q", str(root.parent / "remotes" / "root.git"), str(other)], check=True)
        git(other, "commit", "-q", "--allow-empty", "-m", "root upstream")
        git(other, "push", "-q", "origin", "main")
        return upstream, rev(other)

    def run(root):
        return decode(call("pull_head", message(meta_of(root))))

    def check(root, a, state, answer):
        assert answer[1][1][4] == OK, answer
        assert (rev(a), rev(root)) == state

    return prepare, run, check


def dry_pull_case():
    def prepare(root, a):
        return published_upstream(root)

    def run(root):
        return decode(call("pull_head", message(meta_of(root, selection=selection("mem_a"), dry_run=True))))

    def check(root, a, upstream, answer):
        (row,) = answer[1][2]
        assert (row[1], row[6][1]) == ("mem_a", FAST_FORWARD), row
        assert rev(a) != upstream and rev(a, "origin/main") == upstream

    return prepare, run, check


def log_case():
    def prepare(root, a):
        return committed_locally(a)

    def run(root):
        return decode(call("log", message(meta_of(root, workspace={1: str(root), 2: None}), None, [], [], None, None)))

    def check(root, a, head, answer):
        assert answer[1][1][4] == OK, read_log(answer)
        shown = {commit[4]: commit[5] for record in read_log(answer) if record[1] == ENTRY
                 for commit in record[2][1] if commit[1] == "mem_a"}
        # As git shows it: the commit the clone was cut at has no parents.
        expected = dict(line.split(" ", 1) for line in git(a, "log", "--format=%H %P").stdout.splitlines())
        assert {commit: " ".join(parents) for commit, parents in shown.items()} == \
            {commit: parents.strip() for commit, parents in expected.items()}
        assert len(shown) == 2 and shown[git(a, "rev-parse", "HEAD^").stdout.strip()] == []

    return prepare, run, check


def symmetric_log_case():
    """The commits on either side of mem_a's fork from its remote, which git finds by their merge base, the commit the
    clone was cut at."""
    def prepare(root, a):
        published_upstream(root)
        git(a, "fetch", "-q", "origin")
        committed_locally(a)
        return set(git(a, "log", "--format=%H", "main...origin/main").stdout.split())

    def run(root):
        return decode(call("log", message(meta_of(root, workspace={1: str(root), 2: None}, selection=selection("mem_a")),
                                          None, ["main...origin/main"], [], None, None)))

    def check(root, a, expected, answer):
        records = read_log(answer)
        assert answer[1][1][4] == OK, records
        assert {commit[4] for record in records if record[1] == ENTRY for commit in record[2][1]} == expected
        assert len(expected) == 2

    return prepare, run, check


def member_push_case():
    def prepare(root, a):
        return committed_locally(a)

    def run(root):
        return decode(call("push", message(meta_of(root, selection=selection("mem_a")), None, None, None)))

    def check(root, a, head, answer):
        assert answer[1][1][4] == OK, answer
        assert rev(root.parent / "remotes" / "a.git", "main") == head

    return prepare, run, check


def root_push_case():
    """The root's publication proof looks for the pinned commit of mem_a in the history its remote advertises, which
    has moved on since the clone: a walk through mem_a's history down to the commit it was cut at."""
    def prepare(root, a):
        published_upstream(root)
        git(a, "fetch", "-q", "origin")
        git(root, "commit", "-q", "--allow-empty", "-m", "root change")
        return rev(root)

    def run(root):
        return decode(call("push", message(meta_of(root, selection=selection("@root")), None, None, None)))

    def check(root, a, head, answer):
        assert answer[1][1][4] == OK, answer
        assert rev(root.parent / "remotes" / "root.git", "main") == head

    return prepare, run, check


def edited(a):
    (a / "f.txt").write_text("edited\n")


def status_case():
    def run(root):
        return decode(call("status", message(meta_of(root, workspace={1: str(root), 2: None}), 0, None, None, None)))

    def check(root, a, _, answer):
        rows = {row[1]: row for row in answer[1][2]}
        assert rows["mem_a"][8][4] == rev(a) and rows["mem_a"][4] == OK

    return lambda root, a: edited(a), run, check


def diff_case():
    def run(root):
        return decode(call("diff", message(meta_of(root, workspace={1: str(root), 2: None}), None, [], [], None, None,
                                           None, None)))

    def check(root, a, _, answer):
        assert [entry[4] for entry in answer[2]] == ["libs/a/f.txt"]

    return lambda root, a: edited(a), run, check


def commit_case():
    def prepare(root, a):
        edited(a)
        git(a, "add", "f.txt")
        return rev(a)

    def run(root):
        return decode(call("commit", message(meta_of(root), "edit a", None, None)))

    def check(root, a, before, answer):
        assert answer[1][1][4] == OK, answer
        assert rev(a, "HEAD^") == before and git(a, "show", "-s", "--format=%s").stdout.strip() == "edit a"

    return prepare, run, check


def stash_case():
    def run(root):
        stash = decode(call("stash", message(meta_of(root, selection=selection("mem_a")), 0, None, None, None, None,
                                             None, None)))
        assert (root / "libs" / "a" / "f.txt").read_text() == "a two\n"
        return stash, decode(call("stash", message(meta_of(root, selection=selection("mem_a")), 3, None, None, None,
                                                   None, None, None)))

    def check(root, a, _, answer):
        assert [part[1][1][4] for part in answer] == [OK, OK]
        assert (a / "f.txt").read_text() == "edited\n"

    return lambda root, a: edited(a), run, check


def snapshot_case():
    def run(root):
        return decode(call("snapshot", message(meta_of(root), "s1", None)))

    def check(root, a, _, answer):
        assert answer[1][1][4] == OK, answer
        assert {row[1]: row[7][5] for row in answer[1][2]}["mem_a"] == rev(a)

    return lambda root, a: None, run, check


def materialize_case():
    def prepare(root, a):
        head = rev(a)
        git(a, "checkout", "-q", "-b", "elsewhere")
        committed_locally(a)
        return head

    def run(root):
        return decode(call("materialize", message(meta_of(root), {1: 0, 2: None, 3: None})))

    def check(root, a, head, answer):
        assert answer[1][1][4] == OK, answer
        assert rev(a) == head

    return prepare, run, check


CASES = {
    "pull": pull_case(),
    "pull of every target": whole_pull_case(),
    "pull, dry run": dry_pull_case(),
    "log": log_case(),
    "log of both sides of a fork": symmetric_log_case(),
    "push of the member": member_push_case(),
    "push of the root proving the member's commit": root_push_case(),
    "status": status_case(),
    "diff": diff_case(),
    "commit": commit_case(),
    "stash push and pop": stash_case(),
    "snapshot": snapshot_case(),
    "materialize from the lock": materialize_case(),
}
REFUSED = {"pull", "pull of every target", "pull, dry run"}


@pytest.mark.parametrize("case", list(CASES))
def test_a_shallow_member_is_taken_as_git_takes_it_or_refused_before_anything_moves(workspace, case):
    prepare, run, check = CASES[case]
    a = workspace / "libs" / "a"
    state = prepare(workspace, a)
    if case not in REFUSED:
        check(workspace, a, state, run(workspace))
        assert (a / ".git" / "shallow").exists(), "the command made the member whole instead of working on it"
        return
    before = tree_state(workspace.parent)
    with pytest.raises(RuntimeError) as raised:
        run(workspace)
    error = raised.value
    assert (error.code, error.member_id, error.member_path) == ("UnsupportedOperation", "mem_a", "libs/a"), str(error)
    assert str(error).count("mem_a") == 1, str(error)
    named = re.findall(r"`([^`]*)`", str(error))
    assert named == ["git -C 'libs/a' fetch --unshallow"], str(error)
    assert tree_state(workspace.parent) == before, "the refusal moved something"
    subprocess.run(["sh", "-c", named[0]], cwd=workspace, check=True, capture_output=True)
    assert not (a / ".git" / "shallow").exists()
    check(workspace, a, state, run(workspace))
