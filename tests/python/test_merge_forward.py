"""`merge` start and continue run the merge itself, member by member, with `git` as the oracle: a fast-forward
lands where `git merge` lands, a true merge makes the tree `git merge` makes, a conflict leaves git's own merge in
progress. While the merge is open it answers with live rows and blocks the workspace; `continue` commits a staged
resolution and carries on; a killed start is found and carried on by the next process. A merge whose members are
all integrated goes on to complete (its publication is checked in test_merge_complete.py)."""

import hashlib
import os
import shutil
import signal
import subprocess
import sys

import pytest
import yaml

import _qvt_core
from conftest import (decode, encode, feature_merge_workspace, git, meta, module_child_env, past_left_git_locks,
                      request_for, request_id, rev, tree_state)

START, CONTINUE, ABORT, STATUS, GC = 0, 1, 2, 3, 4
EXECUTING, AWAITING_RESOLUTION, COMPLETED = 0, 1, 6
UP_TO_DATE, FAST_FORWARDED, MERGED, CONFLICTED, CONTINUED = 1, 2, 3, 4, 7
STARTED, FINISHED, ARTIFACT, OPERATION_FINISHED, STATE, WARNING = 1, 3, 4, 5, 7, 8


def merge_request(root, op, rid=None, merge_id=None, source_ref=None):
    rid = rid or request_id("fwd")
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: op, 3: source_ref, 4: merge_id}
    body.update({key: None for key in range(5, 11)})
    return rid, encode(body)


def merge(root, op, rid=None, merge_id=None, source_ref=None):
    _, data = merge_request(root, op, rid, merge_id, source_ref)
    return decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))


def refused(root, op, rid=None, merge_id=None, source_ref=None):
    with pytest.raises(RuntimeError) as raised:
        merge(root, op, rid, merge_id, source_ref)
    return raised.value


def start(root, rid):
    return merge(root, START, rid, source_ref="feature")


def events_of(rid):
    """Each event of the operation as (kind, what it names), warnings left out."""
    lines = []
    for event in (decode(raw) for raw in _qvt_core.wait_events("op_" + rid, 0, 0)[0]):
        kind = event[5]
        if kind in (STARTED, FINISHED):
            lines.append((kind, event[7]))
        elif kind == ARTIFACT:
            lines.append((kind, event[17]))
        elif kind == STATE:
            lines.append((kind, event[15]))
        elif kind != WARNING:
            lines.append((kind, None))
    return lines


def record_of(root, merge_id):
    return yaml.safe_load((root / ".qvt" / "merge" / f"{merge_id}.yaml").read_text())


def archived_record_of(root, merge_id):
    return yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())


def parents(repo, commit="HEAD"):
    return git(repo, "rev-list", "--parents", "-n", "1", commit).stdout.split()[1:]


def oracle_copy(repo, tmp_path, name):
    """A copy of a member before the merge, where `git merge feature` is run the way a user would run it."""
    copy = tmp_path / "oracle" / name
    shutil.copytree(repo, copy, symlinks=True)
    return copy


@pytest.fixture
def conflicting(tmp_path):
    return feature_merge_workspace(tmp_path, conflicting=True)


@pytest.fixture
def clean(tmp_path):
    return feature_merge_workspace(tmp_path, conflicting=False)


def test_a_conflicting_start_merges_what_it_can_and_waits_in_gits_own_merge(tmp_path, conflicting):
    root = conflicting
    a, b = root / "libs" / "a", root / "libs" / "b"
    oracle_b = oracle_copy(b, tmp_path, "b")
    before_b, feature_b = rev(b), rev(b, "feature")
    root_head = rev(root)

    rid = request_id("conflict")
    response = start(root, rid)
    merge_id = f"merge_op_{rid}_0001"
    assert (response[2], response[3], response[4]) == (merge_id, AWAITING_RESOLUTION, True)
    assert response[11] is not None  # the volume's crash-recovery support is reported

    # mem_a fast-forwarded exactly as git would: to the feature commit, branch attached, clean.
    assert rev(a) == rev(a, "feature") and git(a, "symbolic-ref", "--short", "HEAD").stdout.strip() == "main"
    assert git(a, "status", "--porcelain").stdout == ""
    # mem_b is in git's native conflicted merge, the same one `git merge` of the frozen source commit
    # leaves.
    assert git(oracle_b, "merge", feature_b, check=False).returncode == 1
    assert rev(b) == before_b and rev(b, "MERGE_HEAD") == feature_b
    for args in (["status", "--porcelain"], ["ls-files", "-u"], ["diff"]):
        assert git(b, *args).stdout == git(oracle_b, *args).stdout, args
    assert (b / "f.txt").read_bytes() == (oracle_b / "f.txt").read_bytes()
    assert rev(root) == root_head

    rows = {row[1]: row for row in response[6]}
    assert {target: row[10] for target, row in rows.items()} == {
        "mem_a": FAST_FORWARDED, "mem_b": CONFLICTED, "@root": UP_TO_DATE}
    assert rows["mem_b"][13] == ["f.txt"]
    assert rows["mem_a"][8] == rev(a) and rows["@root"][8] == root_head

    # The record holds the conflict and the hashes of the conflicted file as the merge left it.
    record = record_of(root, merge_id)
    assert record["state"] == "awaiting_resolution"
    row_b = record["participants"]["mem_b"]
    assert row_b["state"] == "conflicted" and row_b["expected_merge_head"] == feature_b
    assert row_b["conflict_paths"] == ["f.txt"]
    assert [(entry["path"], entry["sha256"]) for entry in row_b["conflict_snapshot"]] == [
        ("f.txt", hashlib.sha256((b / "f.txt").read_bytes()).hexdigest())]
    assert "pending_action" not in row_b or row_b["pending_action"] is None

    # Events: the record, then each member started, journalled and finished in selection order, then
    # the stop.
    record_path = f".qvt/merge/{merge_id}.yaml"
    written = (ARTIFACT, record_path)
    assert events_of(rid) == [
        (0, None), written, (STATE, EXECUTING),
        (STARTED, "mem_a"), written, written, (FINISHED, "mem_a"),
        (STARTED, "mem_b"), written, written, (FINISHED, "mem_b"),
        (STARTED, "@root"), written, written, (FINISHED, "@root"),
        written, (STATE, AWAITING_RESOLUTION),
        (OPERATION_FINISHED, None),
    ]


def test_an_open_merge_answers_live_and_blocks_the_workspace(conflicting):
    root = conflicting
    rid = request_id("open")
    start(root, rid)
    merge_id = f"merge_op_{rid}_0001"
    b = root / "libs" / "b"

    status = merge(root, STATUS)
    assert (status[2], status[3], status[4]) == (merge_id, AWAITING_RESOLUTION, True)
    rows = {row[1]: row for row in status[6]}
    assert rows["mem_b"][9] == rev(b)  # the live head
    assert rows["mem_a"][9] == rev(root / "libs" / "a")

    mismatch = refused(root, STATUS, merge_id="merge_other")
    assert (mismatch.code, mismatch.machine_message) == (
        "MergeIdMismatch", f"requested merge does not match the open merge '{merge_id}'")

    blocked = (f"merge '{merge_id}' is open; this command is blocked until it is recovered; use merge status, "
               "merge continue, or merge abort")
    workspace = {1: str(root), 2: None}
    for method, message_names in (("create_repo", ("CreateRepoRequest", "CreateRepoResponse")),
                                  ("commit", ("CommitRequest", "CommitResponse"))):
        with pytest.raises(RuntimeError) as raised:
            _qvt_core.call(method, *message_names, request_for(method, request_id(method), workspace=workspace))
        assert (raised.value.code, raised.value.machine_message) == ("OpenOperation", blocked), method
    second = refused(root, START, source_ref="feature")
    assert (second.code, second.machine_message) == ("OpenOperation", blocked)
    gc = refused(root, GC)
    assert (gc.code, gc.machine_message) == (
        "OpenOperation", f"cannot collect archived merge records while merge '{merge_id}' is open")
    assert len(list((root / ".qvt" / "merge").glob("*.yaml"))) == 1


def test_continue_refuses_an_unresolved_conflict_and_changes_nothing(tmp_path, conflicting):
    root = conflicting
    start(root, request_id("unresolved"))
    b = root / "libs" / "b"
    (b / "f.txt").write_text("resolved but not staged\n")
    before = tree_state(tmp_path)
    error = refused(root, CONTINUE)
    assert error.code == "MergeValidationFailed"
    assert "conflict resolution is not ready; " in error.machine_message
    assert error.machine_message.endswith(
        "resolve the conflict in 'f.txt' in 'libs/b' and stage it, then `qvt merge --continue` goes on")
    assert "mem_b" in error.machine_message
    assert tree_state(tmp_path) == before


def test_continue_commits_the_staged_resolution_and_carries_the_merge_on(conflicting):
    root = conflicting
    rid = request_id("resolve")
    start(root, rid)
    merge_id = f"merge_op_{rid}_0001"
    b = root / "libs" / "b"
    before_b, feature_b = rev(b), rev(b, "feature")
    (b / "f.txt").write_text("both sides\n")
    git(b, "add", "f.txt")
    staged_tree = git(b, "write-tree").stdout.strip()

    response = merge(root, CONTINUE, merge_id=merge_id)
    assert (response[2], response[3], response[4]) == (merge_id, COMPLETED, False)

    record = archived_record_of(root, merge_id)
    row_b = record["participants"]["mem_b"]
    assert row_b["state"] == "continued" and row_b["resulting_commit"] == rev(b)
    assert parents(b) == [before_b, feature_b]
    assert git(b, "rev-parse", "HEAD^{tree}").stdout.strip() == staged_tree
    assert git(b, "log", "-1", "--format=%B").stdout.rstrip("\n") == row_b["commit_message"]
    assert row_b["commit_message"].startswith("Merge 'feature' into 'main'")
    assert rev(b, "MERGE_HEAD") is None and git(b, "status", "--porcelain").stdout == ""
    assert {target: row["state"] for target, row in record["participants"].items()} == {
        "mem_a": "fast_forwarded", "mem_b": "continued", "@root": "up_to_date"}
    assert merge(root, STATUS)[4] is False


def test_a_clean_start_integrates_every_member_and_completes(tmp_path, clean):
    root = clean
    a, b = root / "libs" / "a", root / "libs" / "b"
    oracle_a, oracle_b = oracle_copy(a, tmp_path, "a"), oracle_copy(b, tmp_path, "b")
    before_b, feature_b = rev(b), rev(b, "feature")

    rid = request_id("clean")
    response = start(root, rid)
    merge_id = f"merge_op_{rid}_0001"
    assert (response[2], response[3], response[4]) == (merge_id, COMPLETED, False)

    git(oracle_a, "merge", "-q", "feature")
    git(oracle_b, "merge", "-q", "--no-edit", "feature")
    assert rev(a) == rev(oracle_a)  # the same fast-forward
    assert git(b, "rev-parse", "HEAD^{tree}").stdout == git(oracle_b, "rev-parse", "HEAD^{tree}").stdout
    assert parents(b) == [before_b, feature_b] == parents(oracle_b)
    assert git(b, "status", "--porcelain").stdout == ""

    record = archived_record_of(root, merge_id)
    assert record["state"] == "completed"
    assert {target: row["state"] for target, row in record["participants"].items()} == {
        "mem_a": "fast_forwarded", "mem_b": "merged", "@root": "up_to_date"}
    assert git(b, "log", "-1", "--format=%B").stdout.rstrip("\n") == record["participants"]["mem_b"]["commit_message"]


_KILLED_START = """
import os, signal, sys
sys.path[:0] = sys.argv[3:]
import cbor2, _qvt_core
rid, request = sys.argv[1], bytes.fromhex(sys.argv[2])
_qvt_core.submit("merge", "MergeRequest", "MergeResponse", request)
after = 0
while True:
    events, _ = _qvt_core.wait_events("op_" + rid, after, 10000)
    for raw in events:
        event = cbor2.loads(raw)
        after = max(after, event[3] + 1)  # the reader answers from `after` on, inclusive
        if event[5] == 4 and str(event[17]).startswith(".qvt/merge/"):
            os.kill(os.getpid(), signal.SIGKILL)
"""

_FRESH_STATUS = """
import json, sys
sys.path[:0] = sys.argv[2:]
import cbor2, _qvt_core
response = cbor2.loads(_qvt_core.call("merge", "MergeRequest", "MergeResponse", bytes.fromhex(sys.argv[1])))
print(json.dumps([response[2], response[4]]))
"""


def test_a_start_killed_after_its_record_was_written_is_carried_on_by_the_next_process(tmp_path, clean):
    root = clean
    a, b = root / "libs" / "a", root / "libs" / "b"
    before_b = rev(b)
    rid, data = merge_request(root, START, source_ref="feature")
    merge_id = f"merge_op_{rid}_0001"
    paths = [os.path.dirname(_qvt_core.__file__), os.path.dirname(__file__)]
    child = subprocess.run([sys.executable, "-c", _KILLED_START, rid, data.hex(), *paths], capture_output=True,
                           text=True, timeout=120, env=module_child_env())
    assert child.returncode == -signal.SIGKILL, child.stderr

    # The kill is sent from an event reader that runs behind the merge: on a busy machine it can land after the
    # archive, and then there is no open merge left to carry on; the end state is checked all the same.
    if (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists():
        _, status = merge_request(root, STATUS)
        fresh = subprocess.run([sys.executable, "-c", _FRESH_STATUS, status.hex(), *paths], capture_output=True,
                               text=True, timeout=120, env=module_child_env())
        assert fresh.returncode == 0, fresh.stderr
        assert fresh.stdout.strip() == f'["{merge_id}", true]'

        _, request = merge_request(root, CONTINUE)
        continued = past_left_git_locks(root, lambda: subprocess.run(
            [sys.executable, "-c", _FRESH_STATUS, request.hex(), *paths], capture_output=True, text=True, timeout=120,
            env=module_child_env()))
        assert continued.returncode == 0, continued.stderr
        assert continued.stdout.strip() == f'["{merge_id}", false]'
    assert archived_record_of(root, merge_id)["state"] == "completed"
    assert rev(a) == rev(a, "feature")
    assert parents(b) == [before_b, rev(b, "feature")]
    assert {target: row["state"] for target, row in archived_record_of(root, merge_id)["participants"].items()} == {
        "mem_a": "fast_forwarded", "mem_b": "merged", "@root": "up_to_date"}
