"""`merge abort` with `preserve` through `call`: a merge stopped on its conflict, with the user's own work on top
of it (a commit and uncommitted edits with an untracked file on a merged member, uncommitted edits and an
untracked file in the merged root), is aborted without losing any of it. `git` is the oracle: a backup ref at the
user's commit, one native stash per owner holding exactly the user's uncommitted work, the stash bundle naming
them, every branch back where it was before the merge; `merge gc` then deletes the backup refs and the archive.
The same abort killed on its way is finished by a preserving abort in a fresh process, with the same end."""

import os
import signal
import subprocess
import sys

import pytest
import yaml

import _qvt_core
from conftest import (decode, encode, feature_merge_workspace, git, meta, module_child_env, past_left_git_locks, request_id,
                      rev)
import test_merge_complete as complete
from test_merge_abort import _KILLED_AT_NTH
from test_merge_forward import merge

START, ABORT, GC = 0, 2, 4
ABORTED = 7


def preserve_request(root):
    rid = request_id("preserve")
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: ABORT, 3: None}
    body.update({key: None for key in range(4, 11)})
    body[7] = True
    return rid, encode(body)


def preserve(root):
    _, data = preserve_request(root)
    return merge_call(data)


def merge_call(data):
    return decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))


def stopped_with_user_work(base):
    """A real start stopped on mem_b's conflict, with mem_a and the root fast-forwarded; then the user's work:
    a commit, an edit and an untracked file in mem_a, an edit and an untracked file in the root. Answers the
    root, the merge id, each repository's HEAD before the merge and the user's commit."""
    root = feature_merge_workspace(base, conflicting=True)
    git(root, "checkout", "-q", "feature")
    (root / "notes.txt").write_text("root feature\n")
    git(root, "add", "notes.txt")
    git(root, "commit", "-q", "-m", "root feature work")
    git(root, "checkout", "-q", "main")
    a, b = root / "libs" / "a", root / "libs" / "b"
    before = {".": rev(root), "libs/a": rev(a), "libs/b": rev(b)}
    rid = request_id("start")
    merge(root, START, rid, source_ref="feature")
    merge_id = f"merge_op_{rid}_0001"
    record = yaml.safe_load((root / ".qvt" / "merge" / f"{merge_id}.yaml").read_text())
    assert record["state"] == "awaiting_resolution"
    assert {t: r["state"] for t, r in record["participants"].items()} == {
        "@root": "fast_forwarded", "mem_a": "fast_forwarded", "mem_b": "conflicted"}

    (a / "mine.txt").write_text("user commit\n")
    git(a, "add", "mine.txt")
    git(a, "commit", "-q", "-m", "user work")
    user = rev(a)
    (a / "g.txt").write_text("edited on top\n")
    (a / "scratch.txt").write_text("untracked in a\n")
    (root / "notes.txt").write_text("root edit\n")
    (root / "todo.txt").write_text("untracked in the root\n")
    return root, merge_id, before, user


def stash_of(repo):
    """The one stash's message, and the user's work it holds: every path with its bytes, untracked ones included."""
    listed = git(repo, "stash", "list", "--format=%gs").stdout.splitlines()
    assert len(listed) == 1, listed
    names = git(repo, "stash", "show", "--include-untracked", "--name-status", "stash@{0}").stdout.split("\n")
    changed = {}
    for line in filter(None, names):
        status, path = line.split("\t")
        changed[path] = (status, git(repo, "show", f"stash@{{0}}^3:{path}" if status == "A" and
                                     git(repo, "cat-file", "-e", f"stash@{{0}}^3:{path}", check=False).returncode == 0
                                     else f"stash@{{0}}:{path}").stdout)
    return listed[0], changed


def assert_preserved(root, merge_id, before, user):
    """What a preserving abort leaves, checked with `git`."""
    a, b = root / "libs" / "a", root / "libs" / "b"
    ref = f"refs/qvt/merge/{merge_id}/mem_a/head"
    # The user's commit stays reachable from its backup ref; the root, with nothing committed on top, has none.
    assert git(a, "for-each-ref", "--format=%(refname) %(objectname)", "refs/qvt").stdout == f"{ref} {user}\n"
    assert git(root, "for-each-ref", "refs/qvt").stdout == ""
    assert git(b, "for-each-ref", "refs/qvt").stdout == ""
    # Exactly the uncommitted work, one stash per owner, named after the merge; the conflicted member has none.
    message = f"On main: qvt:stash_{merge_id}: merge preservation"
    assert stash_of(a) == (message, {"g.txt": ("M", "edited on top\n"), "scratch.txt": ("A", "untracked in a\n")})
    assert stash_of(root) == (message, {"notes.txt": ("M", "root edit\n"), "todo.txt": ("A", "untracked in the root\n")})
    assert git(b, "stash", "list").stdout == ""
    bundle = yaml.safe_load((root / ".qvt" / "stash" / "bundles" / f"stash_{merge_id}.yaml").read_text())
    assert {row["member_id"]: row["native_stash_object_id"] for row in bundle["members"]} == {
        "mem_a": rev(a, "stash@{0}"), "@root": rev(root, "stash@{0}")}, bundle
    # Every branch back where it was before the merge, nothing left in any checkout.
    for path, commit in before.items():
        repo = root / path
        assert (git(repo, "symbolic-ref", "HEAD").stdout.strip(), rev(repo)) == ("refs/heads/main", commit), path
        assert not (repo / ".git" / "MERGE_HEAD").exists(), path
        assert git(repo, "status", "--porcelain", "--untracked-files=all").stdout == "", path
    assert not (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists()
    archived = yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    assert archived["state"] == "aborted"


def test_preserve_keeps_the_users_work_and_gc_then_deletes_the_backup_refs(tmp_path):
    root, merge_id, before, user = stopped_with_user_work(tmp_path)
    response = preserve(root)
    assert (response[2], response[3], response[4]) == (merge_id, ABORTED, False)
    assert_preserved(root, merge_id, before, user)

    response = merge(root, GC, merge_id=merge_id)
    a = root / "libs" / "a"
    assert git(a, "for-each-ref", "refs/qvt").stdout == ""
    assert not (root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").exists()
    # The user's work itself is theirs: the stashes stay, and the commit is still there to take back.
    assert git(a, "cat-file", "-t", user).stdout.strip() == "commit"
    assert len(git(a, "stash", "list").stdout.splitlines()) == 1
    assert len(git(root, "stash", "list").stdout.splitlines()) == 1


def test_preserve_refuses_while_a_bundle_is_already_there(tmp_path):
    root, merge_id, _, _ = stopped_with_user_work(tmp_path)
    stray = root / ".qvt" / "stash" / "bundles" / f"stash_{merge_id}.yaml"
    stray.parent.mkdir(parents=True, exist_ok=True)
    stray.write_text("not ours\n")
    open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
    record = open_path.read_bytes()
    with pytest.raises(RuntimeError) as raised:
        preserve(root)
    assert raised.value.code == "PreservationEvidenceMismatch"
    assert raised.value.machine_message == (
        "member 'mem_a' at 'libs/a': preservation bundle path is not an exact empty entry prefix")
    assert open_path.read_bytes() == record
    assert git(root / "libs" / "a", "stash", "list").stdout == ""
    assert git(root / "libs" / "a", "for-each-ref", "refs/qvt").stdout == ""


def pending_step(record):
    """The preservation step a record journals: the row's kind, with its phase for a stash or reset."""
    row = record.get("pending_preservation")
    if not row:
        return None
    return row["kind"], row.get("phase")


def test_a_preserve_killed_at_its_steps_is_finished_by_the_next_preserve(tmp_path):
    """The preserving abort is killed right after each of its record writes while it preserves (the kill races
    the step that follows the write: the backup ref, the stash, the bundle, the reset), and a preserving abort in
    a fresh process reaches the undisturbed end: one backup ref, one stash per owner, no duplicate. The rollback
    after preservation is the plain abort's, killed in its own tests.
    The kill is sent from an event reader that runs behind the abort: on a busy machine it lands some steps later
    than aimed, possibly after the archive, and some steps are never hit. The C++ crash sweep stops at every call;
    this test shows the fresh process's road, so it only requires that kills did land inside the preservation."""
    paths = [os.path.dirname(_qvt_core.__file__), os.path.dirname(__file__)]
    killed_in = set()
    for nth in range(1, 40):
        root, merge_id, before, user = stopped_with_user_work(tmp_path / f"kill-{nth}")
        open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
        rid, data = preserve_request(root)
        child = subprocess.run([sys.executable, "-c", _KILLED_AT_NTH, rid, data.hex(), str(nth), *paths],
                               capture_output=True, text=True, timeout=120, env=module_child_env())
        assert child.returncode == -signal.SIGKILL, (nth, child.stderr)
        record = yaml.safe_load(open_path.read_text()) if open_path.exists() else None
        if record is not None:
            killed_in.add((record["state"], pending_step(record)))
            _, data = preserve_request(root)
            fresh = past_left_git_locks(root, lambda: complete.child(complete._FRESH_CONTINUE, data.hex()))
            assert fresh.returncode == 0, (nth, fresh.stderr)
            assert fresh.stdout.strip() == f'["{merge_id}", {ABORTED}, false]', nth
        assert_preserved(root, merge_id, before, user)
        if record is None or record["state"] != "preserving":
            break
    assert any(state == "preserving" and step is not None for state, step in killed_in), killed_in
