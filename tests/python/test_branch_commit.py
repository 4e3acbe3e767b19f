"""`branch` and `commit` through `call`, with real repositories and `git` as the oracle."""

import fcntl
import hashlib
import os
import shutil
import subprocess
import time

import pytest
import yaml

from conftest import (call, decode, git, head_branch, message, meta, request_id, rev, selection, tree_state,
                      two_member_workspace)

ACCEPTED, OK, NOOP, PARTIAL = 0, 1, 2, 4
FAILED = 5
LIST, CREATE, DELETE, MERGE = 0, 1, 2, 3
LISTED, CREATED, EXISTING, DELETED, SWITCHED = 0, 1, 2, 3, 4
MEMBERS = ("mem_a", "mem_b")
GIT_COMMAND_FAILED = 23


def lock(root):
    return yaml.safe_load((root / "qvt.conf" / "qvt.lock.yml").read_text())


@pytest.fixture
def workspace(tmp_path):
    """A committed root with two registered members, each with two commits of its own on main."""
    return two_member_workspace(tmp_path, commits=("one", "two"))


def member(root, name):
    return root / "libs" / name[len("mem_"):]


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
    assert error.machine_message == "member 'mem_b' at 'libs/b': has uncommitted changes in 'f.txt'"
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
    before = tree_state(workspace)
    # The first member's new branch is taken back, so nothing changed: the failure is the answer,
    # naming the member, not a Partial one.
    error = refused(branch, workspace, CREATE, "topic", "HEAD")
    assert error.code == "GitCommandFailed"
    assert (error.member_id, error.member_path) == ("mem_b", "libs/b")
    assert error.machine_message.startswith("member 'mem_b' at 'libs/b': "), error.machine_message
    assert "topic.lock" in error.machine_message, error.machine_message
    assert rev(a, "refs/heads/topic") is None and rev(b, "refs/heads/topic") is None
    assert tree_state(workspace) == before


def test_failed_switch_in_the_second_member_answers_partial(workspace):
    a, b = member(workspace, "mem_a"), member(workspace, "mem_b")
    # HEAD cannot be moved in the second member; its branch is made, then the switch fails.
    (b / ".git" / "HEAD.lock").write_text("")
    response = branch(workspace, CREATE, "topic", "HEAD", True)
    assert response[1][1][4] == PARTIAL
    assert [(row[1], row[4], row[6]) for row in response[2]] == [("mem_a", SWITCHED, "topic")]
    # A row per member: the switched one as the lock now holds it, the failed one naming member,
    # path and cause.
    switched, failed = response[1][2]
    assert (switched[1], switched[2], switched[4]) == ("mem_a", "libs/a", OK)
    assert (failed[1], failed[2], failed[4]) == ("mem_b", "libs/b", FAILED)
    assert failed[5][1] == GIT_COMMAND_FAILED and (failed[5][3], failed[5][4]) == ("mem_b", "libs/b")
    assert failed[5][2].startswith("member 'mem_b' at 'libs/b': ") and "HEAD.lock" in failed[5][2], failed[5][2]
    [error] = response[1][3]
    assert error == failed[5]
    # The second member's new branch is deleted again; the first stays on its new branch and the
    # lock follows it.
    assert rev(b, "refs/heads/topic") is None and head_branch(b) == "main"
    assert head_branch(a) == "topic"
    rows_now = lock(workspace)["members"]
    assert rows_now["mem_a"]["branch"] == "topic" and rows_now["mem_a"]["commit"] == rev(a, "HEAD")
    assert rows_now["mem_b"]["branch"] == "main"


@pytest.mark.parametrize("locked", ["mem_a", "mem_b"])
def test_a_delete_that_fails_in_a_member_names_it_beside_the_members_done(workspace, locked):
    """A stale ref lock stops the delete in one member. In the first, nothing is deleted: the failure is the answer,
    naming the member. In the second, the first member's delete stands: a Partial answer with its row and the failed
    member's row naming member, path and cause."""
    a, b = member(workspace, "mem_a"), member(workspace, "mem_b")
    for repository in (a, b):
        git(repository, "branch", "topic", "HEAD~1")
    path = {"mem_a": "libs/a", "mem_b": "libs/b"}[locked]
    (member(workspace, locked) / ".git" / "refs" / "heads" / "topic.lock").write_text("")
    if locked == "mem_a":
        error = refused(branch, workspace, DELETE, "topic")
        assert error.code == "GitCommandFailed"
        assert (error.member_id, error.member_path) == ("mem_a", "libs/a")
        assert error.machine_message.startswith("member 'mem_a' at 'libs/a': "), error.machine_message
        assert rev(a, "refs/heads/topic") is not None and rev(b, "refs/heads/topic") is not None
        return
    response = branch(workspace, DELETE, "topic")
    assert response[1][1][4] == PARTIAL
    assert [(row[1], row[4], row[5]) for row in response[2]] == [("mem_a", DELETED, "topic")]
    [failed] = response[1][2]
    assert (failed[1], failed[2], failed[4]) == (locked, path, FAILED)
    assert failed[5][1] == GIT_COMMAND_FAILED and (failed[5][3], failed[5][4]) == (locked, path)
    assert failed[5][2].startswith(f"member '{locked}' at '{path}': "), failed[5][2]
    assert response[1][3] == [failed[5]]
    assert rev(a, "refs/heads/topic") is None and rev(b, "refs/heads/topic") is not None
    # Once the lock is gone, the same delete goes on from where it stopped: the first member's branch, deleted by
    # it, counts as deleted.
    (member(workspace, locked) / ".git" / "refs" / "heads" / "topic.lock").unlink()
    response = branch(workspace, DELETE, "topic")
    assert response[1][1][4] == OK
    assert [(row[1], row[4], row[5]) for row in response[2]] == [("mem_a", DELETED, "topic"),
                                                                  ("mem_b", DELETED, "topic")]
    assert rev(b, "refs/heads/topic") is None
    assert refused(branch, workspace, DELETE, "topic").machine_message == "branch 'topic' not found for member 'mem_a'"


def test_a_switch_that_fails_in_every_member_changes_nothing_and_is_no_partial(workspace):
    a, b = member(workspace, "mem_a"), member(workspace, "mem_b")
    for repository in (a, b):
        (repository / ".git" / "HEAD.lock").write_text("")
    before = tree_state(workspace)
    error = refused(branch, workspace, CREATE, "topic", "HEAD", True)
    assert (error.member_id, error.member_path) == ("mem_a", "libs/a")
    assert "HEAD.lock" in error.machine_message, error.machine_message
    assert rev(a, "refs/heads/topic") is None and rev(b, "refs/heads/topic") is None
    assert tree_state(workspace) == before


# ---- commit ---------------------------------------------------------------------------------------------------

NOTHING_STAGED = "No commit was created because no selected changes were staged."
ORIGIN = "https://example.invalid/team/ws.git"


def commit(root, text, all_=None, marker=None, targets=None, **meta_fields):
    fields = {"invocation": {1: str(root)}}
    if targets is not None:
        fields["selection"] = selection(*targets)
    fields.update(meta_fields)
    return decode(call("commit", message(meta(request_id("commit"), **fields), text, all_, marker)))[1]


def heads(root):
    return {name: rev(path, "HEAD") for name, path in
            [("@root", root), *((name, member(root, name)) for name in MEMBERS)]}


def raw_commit(directory, spec="HEAD"):
    return subprocess.run(["git", "-C", str(directory), "cat-file", "commit", spec], capture_output=True,
                          check=True).stdout


def commit_message(directory, spec="HEAD"):
    raw = raw_commit(directory, spec)
    return raw[raw.index(b"\n\n") + 2:]


def stage(root, name, text):
    checkout = member(root, name)
    (checkout / "f.txt").write_text(text)
    git(checkout, "add", "f.txt")


def workspace_id(root):
    return yaml.safe_load((root / "qvt.conf" / "qvt.yml").read_text())["workspace"]["id"]


def test_commit_with_nothing_staged_is_a_noop(workspace):
    # Neither untracked files nor unstaged changes count without `all`.
    (member(workspace, "mem_a") / "new.txt").write_text("untracked\n")
    (member(workspace, "mem_b") / "f.txt").write_text("unstaged\n")
    before, lock_before = heads(workspace), lock(workspace)
    for dry_run in (None, True):
        envelope = commit(workspace, "nothing", dry_run=dry_run)
        assert envelope[1][4] == NOOP and envelope[1][6] == NOTHING_STAGED and envelope[2] == []
    assert heads(workspace) == before and lock(workspace) == lock_before
    assert list((workspace / "qvt.conf" / "markers").glob("*.yaml")) == []

    # With `all`, the unstaged change of a tracked file is committed; the untracked file stays out.
    planned = commit(workspace, "tracked only", all_=True, dry_run=True)
    assert planned[1][4] == OK and planned[2] == [] and heads(workspace) == before
    commit(workspace, "tracked only", all_=True, marker=False, targets=["mem_a", "mem_b"])
    assert rev(member(workspace, "mem_a"), "HEAD") == before["mem_a"]
    assert rev(member(workspace, "mem_b"), "HEAD") != before["mem_b"]
    assert git(member(workspace, "mem_a"), "status", "--porcelain").stdout == "?? new.txt\n"


def test_workspace_commit_of_two_members_and_the_root(workspace):
    git(workspace, "remote", "add", "origin", ORIGIN)
    stage(workspace, "mem_a", "a three\n")
    stage(workspace, "mem_b", "b three\n")
    before = heads(workspace)
    root_branch = head_branch(workspace)
    started = int(time.time() * 1000)
    envelope = commit(workspace, "Change both\n\n", attribution={1: {1: "actor_9", 2: None, 3: None, 4: None},
                                                                2: None, 3: None, 4: None})
    finished = int(time.time() * 1000)
    assert envelope[1][4] == OK

    after = heads(workspace)
    assert all(after[name] != before[name] for name in after)
    # One identifier for the whole run, its time taken during the call.
    message_a = commit_message(member(workspace, "mem_a"))
    commit_id = message_a.split(b"QVT-Commit-ID: ")[1].split(b"\n")[0].decode()
    assert commit_id[14] == "7" and commit_id[19] in "89ab"
    assert started <= int(commit_id[:8] + commit_id[9:13], 16) <= finished
    origin_hash = "sha256:" + hashlib.sha256(ORIGIN.encode()).hexdigest()
    expected = (f"Change both\n\nQVT-Commit-ID: {commit_id}\nQVT-Workspace-ID: {workspace_id(workspace)}\n"
                f"QVT-Origin-URL-Hash: {origin_hash}\n").encode()
    for directory in (member(workspace, "mem_a"), member(workspace, "mem_b"), workspace):
        assert commit_message(directory) == expected
        assert rev(directory, "HEAD~1") == before["@root" if directory == workspace else
                                                 "mem_" + directory.name]

    # The lock pins the new member heads; the root commit holds the lock and the marker, committed last.
    recorded = lock(workspace)["members"]
    assert {name: recorded[name]["commit"] for name in MEMBERS} == {name: after[name] for name in MEMBERS}
    marker_path = f"qvt.conf/markers/{commit_id}.yaml"
    changed = git(workspace, "diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD").stdout.split()
    assert marker_path in changed and "qvt.conf/qvt.lock.yml" in changed
    committed_lock = yaml.safe_load(git(workspace, "show", "HEAD:qvt.conf/qvt.lock.yml").stdout)
    assert committed_lock == lock(workspace)
    assert git(workspace, "status", "--porcelain", "--", "qvt.conf").stdout == ""

    marker = yaml.safe_load((workspace / marker_path).read_text())
    assert marker["schema"] == "qvt.marker/v0" and marker["qvt_commit_id"] == commit_id
    assert marker["workspace_id"] == workspace_id(workspace) and marker["origin_url_hash"] == origin_hash
    assert marker["created_by"] == {"actor_id": "actor_9"}
    assert marker["created_at"].startswith("unix-ms:")
    assert started <= int(marker["created_at"][len("unix-ms:"):]) <= finished
    assert marker["root"] == {"path": ".", "before_commit": before["@root"], "branch": root_branch}
    assert marker["selected_targets"] == ["@root", "mem_a", "mem_b"]
    assert marker["committed_targets"] == ["mem_a", "mem_b", "@root"]
    assert {name: row["commit"] for name, row in marker["members"].items()} == {n: after[n] for n in MEMBERS}
    assert "merge" not in marker

    # Rows: every member of the lock as recorded, then the root.
    rows_ = envelope[2]
    assert [(row[1], row[2], row[4], row[9], row[10], row[11]) for row in rows_] == [
        ("mem_a", "libs/a", OK, 0, 1, [5]), ("mem_b", "libs/b", OK, 0, 1, [5]), ("@root", ".", OK, None, 0, None)]
    assert [row[7][5] for row in rows_] == [after["mem_a"], after["mem_b"], after["@root"]]
    assert rows_[2][7][6] == root_branch and rows_[2][7][7] is False and rows_[2][7][10] is True


def test_only_members_changed_still_commits_the_root_with_the_marker(workspace):
    stage(workspace, "mem_b", "b three\n")
    before = heads(workspace)
    envelope = commit(workspace, "just b")
    after = heads(workspace)
    assert after["mem_a"] == before["mem_a"] and after["mem_b"] != before["mem_b"]
    assert after["@root"] != before["@root"]
    [marker_file] = (workspace / "qvt.conf" / "markers").glob("*.yaml")
    marker = yaml.safe_load(marker_file.read_text())
    assert marker["committed_targets"] == ["mem_b", "@root"]
    # Without an origin remote neither the trailer nor the hash is there.
    assert marker.get("origin_url_hash") is None
    assert b"QVT-Origin-URL-Hash" not in commit_message(workspace)
    # Every lock member is reported, the unchanged one too.
    assert [row[1] for row in envelope[2]] == ["mem_a", "mem_b", "@root"]


def test_plain_commit_and_members_without_the_root(workspace):
    stage(workspace, "mem_a", "a plain\n")
    before = heads(workspace)
    envelope = commit(workspace, "plain\n", marker=False)
    assert commit_message(member(workspace, "mem_a")) == b"plain\n"
    # The root had nothing of its own: it is not committed, but the new lock waits staged in it.
    assert heads(workspace)["@root"] == before["@root"]
    assert "qvt.conf/qvt.lock.yml" in git(workspace, "diff", "--cached", "--name-only").stdout.split()
    assert [row[1] for row in envelope[2]] == ["mem_a", "mem_b"]
    assert list((workspace / "qvt.conf" / "markers").glob("*.yaml")) == []

    # A workspace commit that leaves the root out: trailers in the member, no marker, no root commit.
    git(workspace, "commit", "-q", "-m", "lock")
    stage(workspace, "mem_b", "b trailers\n")
    root_head = rev(workspace, "HEAD")
    commit(workspace, "members only", targets=["mem_b"])
    assert commit_message(member(workspace, "mem_b")).startswith(b"members only\n\nQVT-Commit-ID: ")
    assert rev(workspace, "HEAD") == root_head
    assert list((workspace / "qvt.conf" / "markers").glob("*.yaml")) == []
    assert lock(workspace)["members"]["mem_b"]["commit"] == rev(member(workspace, "mem_b"), "HEAD")


@pytest.mark.parametrize("attribution, reason", [
    ({1: {1: "", 2: None, 3: None, 4: None}, 2: None, 3: None, 4: None}, "actor.actor_id must not be empty"),
    ({1: None, 2: {1: "Name", 2: "<bad>", 3: None, 4: None}, 3: None, 4: None},
     "git_identity.email contains characters Git signatures cannot represent"),
    ({1: None, 2: None, 3: {1: " ", 2: "c@example.invalid", 3: None, 4: None}, 4: None},
     "git_identity.name must not be empty"),
])
def test_invalid_attribution_is_refused_before_anything_is_written(workspace, attribution, reason):
    stage(workspace, "mem_a", "a never\n")
    before, lock_before = heads(workspace), lock(workspace)
    error = refused(commit, workspace, "refused", attribution=attribution)
    assert (error.code, error.machine_message) == ("InvalidRequest", reason)
    assert heads(workspace) == before and lock(workspace) == lock_before
    assert list((workspace / "qvt.conf" / "markers").glob("*.yaml")) == []


@pytest.mark.parametrize("text, stored", [
    # Blank-line runs, a trailing carriage return and comment-like lines are the user's own.
    ("subject\n\n\n\nbody\n", b"subject\n\n\n\nbody\n"),
    ("ends in a carriage return\r", b"ends in a carriage return\r\n"),
    ("  indented\n# not a comment\n", b"  indented\n# not a comment\n"),
    # Above what one command-line argument may hold.
    ("x" * (200 * 1024) + "\n", b"x" * (200 * 1024) + b"\n"),
], ids=["blank-line runs", "trailing carriage return", "comment-like lines", "200 KiB"])
def test_a_plain_commit_message_is_stored_as_given(workspace, text, stored):
    stage(workspace, "mem_a", "a given\n")
    envelope = commit(workspace, text, marker=False, targets=["mem_a"])
    assert envelope[1][4] == OK
    assert commit_message(member(workspace, "mem_a")) == stored


def test_trailers_follow_a_message_ending_in_a_carriage_return(workspace):
    stage(workspace, "mem_a", "a trailers\n")
    commit(workspace, "one\n\n\ntwo\r\n\n", targets=["mem_a"])
    text = commit_message(member(workspace, "mem_a"))
    assert text.startswith(b"one\n\n\ntwo\r\n\nQVT-Commit-ID: ")
    assert text.endswith(f"QVT-Workspace-ID: {workspace_id(workspace)}\n".encode())


def test_a_selected_member_without_a_checkout_refuses_the_commit(workspace):
    stage(workspace, "mem_a", "a refused\n")
    before = heads(workspace)
    shutil.rmtree(member(workspace, "mem_b"))
    error = refused(commit, workspace, "m")
    assert (error.code, error.machine_message) == ("MemberNotFound",
                                                   "member 'mem_b' is not materialized; cannot commit")
    assert rev(member(workspace, "mem_a"), "HEAD") == before["mem_a"]


def test_a_failing_member_commit_stops_the_run_and_is_the_members_alone(workspace):
    stage(workspace, "mem_a", "a kept\n")
    stage(workspace, "mem_b", "b refused\n")
    hook = member(workspace, "mem_b") / ".git" / "hooks" / "pre-commit"
    hook.write_text("#!/bin/sh\necho refused by hook >&2\nexit 1\n")
    hook.chmod(0o755)
    before = heads(workspace)
    error = refused(commit, workspace, "stops")
    assert (error.code, error.member_id, error.member_path) == ("GitCommandFailed", "mem_b", "libs/b")
    assert error.machine_message == (
        "member 'mem_b' at 'libs/b': git commit failed: refused by hook; the commit stopped at member 'mem_b': "
        "'mem_a' was committed and the lock records it, staged in the root; the root was not committed; make "
        "`git -C 'libs/b' commit` pass (its hooks, signing and identity) and commit again, or commit without 'mem_b'")
    # The member before it stays committed and the lock pins it; no marker and no root commit are made.
    after = heads(workspace)
    assert after["mem_a"] != before["mem_a"]
    assert after["mem_b"] == before["mem_b"] and after["@root"] == before["@root"]
    assert lock(workspace)["members"]["mem_a"]["commit"] == after["mem_a"]
    assert lock(workspace)["members"]["mem_b"]["commit"] == before["mem_b"]
    assert "qvt.conf/qvt.lock.yml" in git(workspace, "diff", "--cached", "--name-only").stdout.split()
    assert list((workspace / "qvt.conf" / "markers").glob("*.yaml")) == []

    # The refusal holds no later commit hostage: one of the other member runs as it would have anyway.
    stage(workspace, "mem_a", "a again\n")
    envelope = commit(workspace, "only a", targets=["mem_a"])
    assert envelope[1][4] == OK and envelope[1][6] is None
    assert commit_message(member(workspace, "mem_a")).startswith(b"only a\n\n")
    assert heads(workspace)["mem_b"] == before["mem_b"] and heads(workspace)["@root"] == before["@root"]

    # With the member's changes unstaged, no commit makes the stopped run's root commit.
    git(member(workspace, "mem_b"), "reset", "-q")
    envelope = commit(workspace, "the root", targets=["@root"])
    assert envelope[1][4] == OK
    assert commit_message(workspace).startswith(b"the root\n\n")
    assert rev(workspace, "HEAD~1") == before["@root"]
    assert b"stops" not in subprocess.run(["git", "-C", str(workspace), "log", "--format=%B"], capture_output=True,
                                          check=True).stdout

    # Once the hook passes, the member is committed as any other.
    hook.unlink()
    stage(workspace, "mem_b", "b at last\n")
    assert commit(workspace, "b at last", targets=["mem_b"])[1][4] == OK
    assert commit_message(member(workspace, "mem_b")).startswith(b"b at last\n\n")


def test_a_branch_name_that_is_not_utf8_is_refused_before_any_member_moves(workspace):
    a = member(workspace, "mem_a")
    git(a, "checkout", "-q", "-b", os.fsdecode(b"br\xffx"))
    stage(workspace, "mem_a", "a on a byte branch\n")
    stage(workspace, "mem_b", "b\n")
    before, lock_before = heads(workspace), lock(workspace)
    way = ("member 'mem_a' at 'libs/a': branch \"br\\377x\" is not UTF-8, which the workspace lock and commit marker "
           "cannot record; rename it with `git -C 'libs/a' branch -m \"$(printf 'br\\377x')\" 'br-377x'` and commit again")
    for targets in (None, ["mem_a", "mem_b"], ["@root", "mem_b"]):
        error = refused(commit, workspace, "bytes", targets=targets)
        assert (error.code, error.machine_message) == ("InvalidRequest", way)
        assert (error.member_id, error.member_path) == ("mem_a", "libs/a")
        assert heads(workspace) == before and lock(workspace) == lock_before
        assert not (workspace / ".qvt" / "commit-in-progress.yml").exists()
    # A commit that records nothing of that member runs.
    assert commit(workspace, "only b", targets=["mem_b"])[1][4] == OK
    # The quoted way, run as written in a shell at the root, frees the member.
    subprocess.run(["sh", "-c", way.split("`")[1]], cwd=workspace, check=True)
    assert head_branch(a) == "br-377x"
    assert commit(workspace, "now a")[1][4] == OK
    assert lock(workspace)["members"]["mem_a"]["branch"] == "br-377x"


def test_root_and_members_switch_together_only_when_member_identities_hold(workspace):
    a = member(workspace, "mem_a")
    # "base" is, in the root, a commit without any manifest; in the member, its previous commit.
    empty_tree = git(workspace, "hash-object", "-t", "tree", "/dev/null").stdout.strip()
    orphan = git(workspace, "commit-tree", empty_tree, "-m", "no manifest").stdout.strip()
    git(workspace, "branch", "base", orphan)
    git(a, "branch", "base", "HEAD~1")
    before = tree_state(workspace)
    for dry_run in (None, True):
        error = refused(branch, workspace, CREATE, "topic", "base", True, targets=["@root", "mem_a"],
                        dry_run=dry_run)
        assert error.code == "SourceIdentityMismatch" and error.member_id is None
        assert error.machine_message == (
            "combined root/member branch switch changes selected member identities; switch the root separately, "
            "inspect its manifest and materialize the intended workspace")
    assert tree_state(workspace) == before

    response = branch(workspace, CREATE, "topic", "HEAD", True, targets=["@root", "mem_a"])
    assert response[1][1][4] == OK
    assert [(row[1], row[4], row[6]) for row in response[2]] == [("mem_a", SWITCHED, "topic"),
                                                                  ("@root", SWITCHED, "topic")]
    # Only members have lock rows.
    assert [row[1] for row in response[1][2]] == ["mem_a"]
    assert head_branch(workspace) == "topic" and head_branch(a) == "topic"
    assert lock(workspace)["members"]["mem_a"]["branch"] == "topic"
    assert lock(workspace)["members"]["mem_b"]["branch"] == "main"


@pytest.mark.parametrize("change", ["drop", "inactive", "path", "source"])
def test_a_member_whose_identity_changes_at_the_roots_start_is_refused(workspace, change):
    text = git(workspace, "show", "HEAD:qvt.conf/qvt.yml").stdout
    document = yaml.safe_load(text)
    entry = next(m for m in document["members"] if m["id"] == "mem_b")
    if change == "drop":
        document["members"].remove(entry)
    elif change == "inactive":
        entry["active"] = False
    elif change == "path":
        entry["path"] = "libs/elsewhere"
    else:
        entry["source_id"] = "src_other"
    blob = subprocess.run(["git", "-C", str(workspace), "hash-object", "-w", "--stdin"], input=yaml.safe_dump(document),
                          capture_output=True, text=True, check=True).stdout.strip()
    conf = subprocess.run(["git", "-C", str(workspace), "mktree"], input=f"100644 blob {blob}\tqvt.yml\n",
                          capture_output=True, text=True, check=True).stdout.strip()
    tree = subprocess.run(["git", "-C", str(workspace), "mktree"], input=f"040000 tree {conf}\tqvt.conf\n",
                          capture_output=True, text=True, check=True).stdout.strip()
    git(workspace, "branch", "base", git(workspace, "commit-tree", tree, "-m", "other manifest").stdout.strip())
    for name in MEMBERS:
        git(member(workspace, name), "branch", "base", "HEAD~1")
    before = tree_state(workspace)
    error = refused(branch, workspace, CREATE, "topic", "base", True, targets=["@root", "mem_b"])
    assert error.code == "SourceIdentityMismatch"
    assert tree_state(workspace) == before
    # The member whose identity is unchanged may go with the root.
    response = branch(workspace, CREATE, "topic", "base", True, targets=["@root", "mem_a"], dry_run=True)
    assert response[1][1][4] == ACCEPTED


def test_held_mutator_lock_leaves_listing_and_dry_runs_to_branch_but_not_commit(workspace):
    stage(workspace, "mem_a", "a locked\n")
    with open(workspace / ".qvt" / "locks" / "workspace-mutator.lock", "a+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert branch(workspace, LIST)[1][1][4] == OK
        assert branch(workspace, CREATE, "topic", dry_run=True)[1][1][4] == ACCEPTED
        for attempt in (lambda: branch(workspace, CREATE, "topic"), lambda: commit(workspace, "m"),
                        lambda: commit(workspace, "m", dry_run=True)):
            error = refused(attempt)
            assert error.machine_message.startswith("workspace mutator lock is already held")
    assert rev(member(workspace, "mem_a"), "refs/heads/topic") is None


def test_listing_a_member_without_commits(workspace):
    rid = request_id("create_repo")
    decode(call("create_repo", message(meta(rid, invocation={1: str(workspace)}), "libs/c", None, None, None)))
    response = branch(workspace, LIST, targets=["mem_c"])
    assert rows(response) == [("mem_c", LISTED, None, "main", False, True, None)]
    error = refused(branch, workspace, CREATE, "topic", targets=["mem_c"])
    assert error.machine_message == "member 'mem_c' at 'libs/c': start ref 'HEAD' not found"


def test_selected_member_without_a_checkout_is_refused_before_any_repository_is_read(workspace):
    shutil.rmtree(member(workspace, "mem_b"))
    for op in (LIST, CREATE):
        error = refused(branch, workspace, op, "topic")
        assert (error.code, error.machine_message) == ("MemberNotFound", "member 'mem_b' is not materialized")
    assert rev(member(workspace, "mem_a"), "refs/heads/topic") is None


@pytest.mark.parametrize("name", ["/x", "x//y", "x/", "main@{1}", "-x", "HEAD", "a..b", "x.lock", "a b", "a~1"])
def test_a_name_git_would_refuse_is_refused_before_any_member_is_touched(workspace, name):
    # Git is the oracle: each of these is a name it will not give a branch, and none may be rewritten into
    # one it would (`/x` is not `x`, `x//y` is not `x/y`).
    assert git(workspace, "check-ref-format", "--branch", name, check=False).returncode != 0
    before = tree_state(workspace)
    error = refused(branch, workspace, CREATE, name, "HEAD", True)
    assert (error.code, error.machine_message) == ("InvalidRequest", f"'{name}' is not a valid branch name")
    assert tree_state(workspace) == before


def test_a_slashed_name_git_accepts_is_created_as_written(workspace):
    assert git(workspace, "check-ref-format", "--branch", "team/x").returncode == 0
    response = branch(workspace, CREATE, "team/x", "HEAD")
    assert response[1][1][4] == OK
    assert [row[5] for row in response[2]] == ["team/x", "team/x"]
    for name in MEMBERS:
        assert rev(member(workspace, name), "refs/heads/team/x") == rev(member(workspace, name), "HEAD")


def test_listing_needs_the_lock(workspace):
    (workspace / "qvt.conf" / "qvt.lock.yml").unlink()
    error = refused(branch, workspace, LIST)
    assert (error.code, error.machine_message) == ("IoError", "No such file or directory (os error 2)")


# ---- stage and commit at git's edges ------------------------------------------------------------------------------

def stage_paths(root, cwd, paths, all_=None):
    from test_stage_stash import stage as stage_request
    return stage_request(root, cwd, paths, all_)


def git_bytes(directory, *args):
    return subprocess.run(["git", "-C", str(directory), *args], check=True, capture_output=True).stdout


def porcelain(directory):
    return git_bytes(directory, "status", "--porcelain", "-z", "--untracked-files=all")


@pytest.mark.parametrize("name", ["new\nline.txt", "#notes.txt", "!important.txt", "tab\there.txt", "trailing ",
                                  "form\ffeed.txt", "cr\r", "#dir"])
@pytest.mark.parametrize("from_root", [False, True])
def test_stage_takes_every_name_git_add_takes(workspace, tmp_path, name, from_root):
    a = member(workspace, "mem_a")
    if name == "#dir":
        (a / name).mkdir()
        (a / name / "inside.txt").write_text("inside\n")
    else:
        (a / name).write_text("odd\n")
    # Files the name must not reach: an ignore-file reading of it (a comment, a negation, a cut at the newline)
    # would stage them too, or instead.
    (a / "new").write_text("prefix\n")
    (a / "other.txt").write_text("other\n")
    # Git is the oracle: `git add -- NAME` on a copy of the same state.
    oracle = tmp_path / "oracle"
    shutil.copytree(a, oracle, symlinks=True)
    git(oracle, "add", "--", name)
    answer = stage_paths(workspace, workspace if from_root else a, [f"libs/a/{name}" if from_root else name])
    assert answer[1][1][4] == OK
    assert porcelain(a) == porcelain(oracle)
    assert git_bytes(a, "diff", "--cached", "--name-only", "-z").split(b"\0")[0].startswith(name.encode())


def test_stage_all_and_commit_all_refuse_a_fifo_at_a_tracked_path_as_git_does(workspace):
    a, b = member(workspace, "mem_a"), member(workspace, "mem_b")
    (a / "new.txt").write_text("new\n")
    (b / "f.txt").unlink()
    os.mkfifo(b / "f.txt")
    # Git is the oracle: `git add -A` and `git commit -a` refuse and change nothing.
    index_before = {path: (path / ".git" / "index").read_bytes() for path in (a, b)}
    assert git(b, "add", "-A", check=False).returncode != 0
    assert git(b, "commit", "-a", "-m", "x", check=False).returncode != 0
    assert {path: (path / ".git" / "index").read_bytes() for path in (a, b)} == index_before
    status_before = {path: porcelain(path) for path in (a, b)}

    error = refused(stage_paths, workspace, workspace, [], True)
    assert (error.code, error.member_id, error.member_path) == ("DirtyMember", "mem_b", "libs/b")
    assert error.machine_message == ("member 'mem_b' at 'libs/b': 'f.txt' is a FIFO where a file is tracked, and Git "
                                     "adds only regular files, symbolic links and Git directories; nothing was staged")
    # Nothing staged anywhere: not the deletion in mem_b, not the new file of mem_a before it.
    assert {path: porcelain(path) for path in (a, b)} == status_before
    assert {path: (path / ".git" / "index").read_bytes() for path in (a, b)} == index_before

    heads_before, lock_before = heads(workspace), lock(workspace)
    git(a, "add", "new.txt")
    error = refused(commit, workspace, "all", True)
    assert (error.code, error.member_id, error.member_path) == ("DirtyMember", "mem_b", "libs/b")
    assert error.machine_message.startswith("member 'mem_b' at 'libs/b': 'f.txt' is a FIFO where a file is tracked")
    assert error.machine_message.endswith("; nothing was committed")
    # Refused before the first commit: mem_a, which comes first, is not committed either.
    assert heads(workspace) == heads_before and lock(workspace) == lock_before


def test_a_switch_to_a_start_whose_gitlink_differs_leaves_the_submodule_as_git_checkout_does(workspace, tmp_path):
    from test_materialize import record_submodule_checkout
    a = member(workspace, "mem_a")
    sub = record_submodule_checkout(a)
    s1 = rev(sub)
    # Git is the oracle: `git checkout -b topic linked` on a copy of the same member.
    oracle = tmp_path / "oracle"
    shutil.copytree(a, oracle, symlinks=True)
    git(oracle, "checkout", "-q", "-b", "topic", "linked")

    response = branch(workspace, CREATE, "topic", "linked", True, targets=["mem_a"])
    assert response[1][1][4] == OK and response[1][3] == []
    assert [(row[1], row[4], row[6]) for row in response[2]] == [("mem_a", SWITCHED, "topic")]
    assert head_branch(a) == "topic" and rev(a) == rev(oracle)
    assert porcelain(a) == porcelain(oracle)
    assert git(a, "ls-files", "-s", "sub").stdout == git(oracle, "ls-files", "-s", "sub").stdout
    assert rev(sub) == s1
    assert lock(workspace)["members"]["mem_a"]["branch"] == "topic"


def test_the_next_command_removes_a_record_write_a_killed_command_left(workspace):
    # A record's temporary whose writer is gone, one whose writer runs (this process), and a file of
    # another shape beside them: only the first is a stopped write.
    ended = subprocess.Popen(["true"])
    ended.wait()
    runtime = workspace / ".qvt"
    runtime.mkdir(exist_ok=True)
    stopped = runtime / f"commit-in-progress.yml.{ended.pid}.3.tmp"
    running = runtime / f"branch-delete-in-progress.yml.{os.getpid()}.4.tmp"
    other = runtime / f"notes.txt.{ended.pid}.1.tmp"
    for path in (stopped, running, other):
        path.write_text("partial\n")
    assert branch(workspace, CREATE, "topic")[1][1][4] == OK
    assert not stopped.exists()
    assert running.read_text() == other.read_text() == "partial\n"
