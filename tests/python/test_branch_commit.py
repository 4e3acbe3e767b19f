"""`branch` and `commit` through `call`, with real repositories and `git` as the oracle."""

import subprocess

import pytest
import yaml

from conftest import call, decode, git, message, meta, request_id, tree_state
from test_ws_members_create import create

ACCEPTED, OK, NOOP, PARTIAL = 0, 1, 2, 4
LIST, CREATE, DELETE, MERGE = 0, 1, 2, 3
LISTED, CREATED, EXISTING, DELETED, SWITCHED = 0, 1, 2, 3, 4
MEMBERS = ("mem_a", "mem_b")
GIT_COMMAND_FAILED = 23


def rev(directory, spec):
    done = git(directory, "rev-parse", "--verify", "-q", spec, check=False)
    return done.stdout.strip() if done.returncode == 0 else None


def head_branch(directory):
    done = git(directory, "symbolic-ref", "--short", "-q", "HEAD", check=False)
    return done.stdout.strip() if done.returncode == 0 else None


def lock(root):
    return yaml.safe_load((root / "qvt.conf" / "qvt.lock.yml").read_text())


@pytest.fixture
def workspace(tmp_path):
    """A committed root with two registered members, each with two commits of its own on main."""
    root = tmp_path / "ws"
    create(root)
    for name in ("a", "b"):
        checkout = root / "libs" / name
        subprocess.run(["git", "init", "-q", "-b", "main", str(checkout)], check=True)
        for step in ("one", "two"):
            (checkout / "f.txt").write_text(f"{name} {step}\n")
            git(checkout, "add", "f.txt")
            git(checkout, "commit", "-q", "-m", f"{name} {step}")
        rid = request_id("add")
        decode(call("add_existing_repo", message(meta(rid, invocation={1: str(root)}), f"libs/{name}", None,
                                                  f"mem_{name}", None)))
    git(root, "commit", "-q", "-m", "workspace")
    return root


def member(root, name):
    return root / "libs" / name[len("mem_"):]


def selection(*targets):
    return {1: None, 2: list(targets), 3: [], 4: [], 5: []}


def branch(root, op, name=None, start=None, switch=None, targets=None, **meta_fields):
    fields = {"invocation": {1: str(root)}}
    if targets is not None:
        fields["selection"] = selection(*targets)
    fields.update(meta_fields)
    return decode(call("branch", message(meta(request_id("branch"), **fields), op, name, start, switch)))


def refused(function, *args, **kwargs):
    with pytest.raises(RuntimeError) as raised:
        function(*args, **kwargs)
    return raised.value


def rows(response):
    return [(row[1], row[4], row[5], row[6], row[7], row[8], row[9]) for row in response[2]]


# ---- branch ---------------------------------------------------------------------------------------------------

def test_list_reports_every_branch_of_every_member(workspace):
    a, b = member(workspace, "mem_a"), member(workspace, "mem_b")
    git(a, "branch", "topic", "HEAD~1")
    git(b, "checkout", "-q", "--detach")
    response = branch(workspace, LIST)
    assert response[1][1][4] == OK and response[1][2] == [] and response[1][3] == []
    assert rows(response) == [
        ("mem_a", LISTED, "main", "main", False, False, rev(a, "main")),
        ("mem_a", LISTED, "topic", "main", False, False, rev(a, "topic")),
        ("mem_b", LISTED, "main", None, True, False, rev(b, "main")),
    ]
    assert all(row[3] == 0 and row[16] == [] and row[10] is None for row in response[2])
    # The root is listed only when asked for.
    root_rows = rows(branch(workspace, LIST, targets=["@root"]))
    assert root_rows == [("@root", LISTED, "main", "main", False, False, rev(workspace, "main"))]


def test_merge_is_refused_before_anything_is_looked_at(tmp_path):
    error = refused(branch, tmp_path / "nowhere", MERGE)
    assert error.code == "DeprecatedOperation"
    assert error.machine_message == "BranchOp.merge is deprecated; use the first-class merge service method"


def test_create_from_a_start_ref_in_every_member(workspace):
    start = {name: rev(member(workspace, name), "HEAD~1") for name in MEMBERS}
    lock_before = (workspace / "qvt.conf" / "qvt.lock.yml").read_bytes()
    response = branch(workspace, CREATE, "topic", "HEAD~1")
    assert response[1][1][4] == OK and response[1][2] == []
    for name, row in zip(MEMBERS, response[2]):
        checkout = member(workspace, name)
        assert rev(checkout, "refs/heads/topic") == start[name]
        assert head_branch(checkout) == "main"
        # Without a switch the row shows the branch made and where HEAD still is.
        assert (row[1], row[4], row[5], row[6], row[9]) == (name, CREATED, "topic", "main", rev(checkout, "HEAD"))
    assert (workspace / "qvt.conf" / "qvt.lock.yml").read_bytes() == lock_before

    again = branch(workspace, CREATE, "topic", "HEAD~1")
    assert [row[4] for row in again[2]] == [EXISTING, EXISTING]


def test_create_with_switch_rewrites_the_lock_rows(workspace):
    planned = branch(workspace, CREATE, "topic", "HEAD~1", True, dry_run=True)
    assert planned[1][1][4] == ACCEPTED
    assert [(row[4], row[5], row[6], row[9]) for row in planned[2]] == [
        (SWITCHED, "topic", None, rev(member(workspace, name), "HEAD~1")) for name in MEMBERS]
    assert all(rev(member(workspace, name), "refs/heads/topic") is None for name in MEMBERS)

    response = branch(workspace, CREATE, "topic", "HEAD~1", True)
    assert response[1][1][4] == OK
    recorded = lock(workspace)["members"]
    for name, row, member_row in zip(MEMBERS, response[2], response[1][2]):
        checkout = member(workspace, name)
        assert head_branch(checkout) == "topic"
        assert (row[4], row[6], row[9]) == (SWITCHED, "topic", rev(checkout, "HEAD"))
        assert recorded[name]["branch"] == "topic" and recorded[name]["commit"] == rev(checkout, "HEAD")
        # Rows reported from the lock just written, not compared with the checkout.
        assert (member_row[1], member_row[4], member_row[9], member_row[10], member_row[11]) == (name, OK, 0, 1, [5])
        assert member_row[7][5] == rev(checkout, "HEAD") and member_row[7][6] == "topic"
    # The new lock is staged in the root, ready for the next root commit.
    staged = git(workspace, "diff", "--cached", "--name-only").stdout.split()
    assert "qvt.conf/qvt.lock.yml" in staged


def test_existing_branch_elsewhere_is_refused_before_any_change(workspace):
    a, b = member(workspace, "mem_a"), member(workspace, "mem_b")
    git(b, "branch", "topic", "HEAD~1")
    before = tree_state(workspace)
    error = refused(branch, workspace, CREATE, "topic", "main")
    assert error.code == "DivergedMember"
    assert (error.member_id, error.member_path) == ("mem_b", "libs/b")
    assert error.machine_message == (f"member 'mem_b' at 'libs/b': branch 'topic' is at {rev(b, 'HEAD~1')}, "
                                     f"not {rev(b, 'main')}")
    assert tree_state(workspace) == before
    assert rev(a, "refs/heads/topic") is None


def test_dirty_member_is_refused_before_any_change(workspace):
    b = member(workspace, "mem_b")
    (b / "f.txt").write_text("edited\n")
    before = tree_state(workspace)
    error = refused(branch, workspace, CREATE, "topic", "HEAD~1", True)
    assert error.code == "DirtyMember"
    assert error.machine_message == "member 'mem_b' at 'libs/b': has uncommitted changes"
    assert tree_state(workspace) == before
    # A dirty member already at the start commit can be switched: nothing of its work is at stake.
    response = branch(workspace, CREATE, "here", "HEAD", True)
    assert [row[4] for row in response[2]] == [SWITCHED, SWITCHED]
    assert (b / "f.txt").read_text() == "edited\n" and head_branch(b) == "here"


def test_missing_start_ref_and_missing_name(workspace):
    error = refused(branch, workspace, CREATE, "topic", "no-such-ref")
    assert error.code == "GitCommandFailed"
    assert error.machine_message == "member 'mem_a' at 'libs/a': start ref 'no-such-ref' not found"
    error = refused(branch, workspace, CREATE)
    assert (error.code, error.machine_message) == ("InvalidRequest", "a branch name is required")
    error = refused(branch, workspace, DELETE)
    assert (error.code, error.machine_message) == ("InvalidRequest", "a branch name is required")


def test_delete_and_its_refusals(workspace):
    a, b = member(workspace, "mem_a"), member(workspace, "mem_b")
    git(a, "branch", "topic", "HEAD~1")
    error = refused(branch, workspace, DELETE, "topic")
    assert error.code == "GitCommandFailed"
    assert error.machine_message == "branch 'topic' not found for member 'mem_b'"
    assert error.member_id is None
    assert rev(a, "refs/heads/topic") is not None

    git(b, "checkout", "-q", "-b", "topic", "HEAD~1")
    error = refused(branch, workspace, DELETE, "topic")
    assert (error.code, error.machine_message) == ("InvalidRequest",
                                                   "cannot delete current branch 'topic' for member 'mem_b'")
    assert rev(a, "refs/heads/topic") is not None
    git(b, "checkout", "-q", "main")

    planned = branch(workspace, DELETE, "topic", dry_run=True)
    assert planned[1][1][4] == ACCEPTED
    assert rows(planned) == [(name, DELETED, "topic", None, False, False, None) for name in MEMBERS]
    assert rev(a, "refs/heads/topic") is not None and rev(b, "refs/heads/topic") is not None

    response = branch(workspace, DELETE, "topic")
    assert response[1][1][4] == OK
    assert rows(response) == [(name, DELETED, "topic", "main", False, False, rev(member(workspace, name), "HEAD"))
                              for name in MEMBERS]
    assert rev(a, "refs/heads/topic") is None and rev(b, "refs/heads/topic") is None

    error = refused(branch, workspace, DELETE, "main", targets=["@root"])
    assert error.machine_message == "cannot delete current branch 'main' for member '@root'"


def test_failed_creation_in_the_second_member_rolls_the_first_back(workspace):
    a, b = member(workspace, "mem_a"), member(workspace, "mem_b")
    # A stale ref lock: Git cannot create the branch in the second member.
    (b / ".git" / "refs" / "heads" / "topic.lock").write_text("")
    lock_before = (workspace / "qvt.conf" / "qvt.lock.yml").read_bytes()
    response = branch(workspace, CREATE, "topic", "HEAD")
    assert response[1][1][4] == PARTIAL
    assert [row[1] for row in response[2]] == ["mem_a"]
    [error] = response[1][3]
    assert error[1] == GIT_COMMAND_FAILED
    assert "topic.lock" in error[2], error[2]
    assert rev(a, "refs/heads/topic") is None and rev(b, "refs/heads/topic") is None
    assert (workspace / "qvt.conf" / "qvt.lock.yml").read_bytes() == lock_before


def test_failed_switch_in_the_second_member_answers_partial(workspace):
    a, b = member(workspace, "mem_a"), member(workspace, "mem_b")
    # HEAD cannot be moved in the second member; its branch is made, then the switch fails.
    (b / ".git" / "HEAD.lock").write_text("")
    lock_before = (workspace / "qvt.conf" / "qvt.lock.yml").read_bytes()
    response = branch(workspace, CREATE, "topic", "HEAD", True)
    assert response[1][1][4] == PARTIAL
    assert [(row[1], row[4], row[6]) for row in response[2]] == [("mem_a", SWITCHED, "topic")]
    assert len(response[1][3]) == 1 and response[1][2] == []
    # The second member's new branch is deleted again; the first stays on its new branch, which
    # cannot be deleted while HEAD is on it. The lock is not rewritten.
    assert rev(b, "refs/heads/topic") is None and head_branch(b) == "main"
    assert head_branch(a) == "topic"
    assert (workspace / "qvt.conf" / "qvt.lock.yml").read_bytes() == lock_before
