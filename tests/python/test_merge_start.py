"""`merge` start through `call`: the dry run answers the planned participants and writes nothing; planning
refusals name the target and leave the workspace as it was."""

import json
import os
import subprocess
import sys

import pytest
import yaml

import _qvt_core
from conftest import (decode, encode, feature_merge_workspace, git, meta, module_child_env, request_id, rev,
                      selection, tree_state)

START = 0
ACCEPTED = 0
COMPLETED = 6
MEMBER, ROOT = 1, 0
UP_TO_DATE, FAST_FORWARD, MERGE_COMMIT = 0, 1, 2
PLANNED = 0


def start_request(root, source_ref="feature", dry_run=True, rid=None, targets=None, fields=None):
    rid = rid or request_id("start")
    body = {1: meta(rid, workspace={1: str(root), 2: None}, dry_run=dry_run,
                    selection=selection(*targets) if targets else None),
            2: START, 3: source_ref}
    body.update({key: None for key in range(4, 11)})
    body.update(fields or {})
    return rid, encode(body)


def merge(data):
    return decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))


@pytest.fixture
def workspace(tmp_path):
    """Two members and the root, each with a "feature" branch: mem_a ahead of main (a fast-forward), mem_b
    diverged with a change to the same line on both sides (a conflicting merge), the root at main."""
    return feature_merge_workspace(tmp_path)


def test_dry_run_answers_the_plan_and_writes_nothing(tmp_path, workspace):
    before = tree_state(tmp_path)
    rid, data = start_request(workspace)
    response = merge(data)
    assert tree_state(tmp_path) == before

    envelope = response[1][1]
    assert (envelope[1], envelope[4], envelope[5]) == (rid, ACCEPTED, "op_" + rid)
    assert response[2] is None
    assert (response[3], response[4]) == (COMPLETED, False)
    assert response[5] == {1: 3, 2: 3, **{key: 0 for key in range(3, 12)}}
    a, b = workspace / "libs" / "a", workspace / "libs" / "b"

    def row(target, kind, path, repo, prediction, complete, conflicts):
        before_commit = rev(repo, "main")
        return {1: target, 2: kind, 3: path, 4: "feature", 5: rev(repo, "feature"), 6: "main", 7: before_commit,
                8: None, 9: before_commit, 10: PLANNED, 11: prediction, 12: complete, 13: conflicts, 14: None,
                15: None, 16: [], 17: None, 18: None}

    assert response[6] == [
        row("mem_a", MEMBER, "libs/a", a, FAST_FORWARD, True, []),
        row("mem_b", MEMBER, "libs/b", b, MERGE_COMMIT, True, ["f.txt"]),
        row("@root", ROOT, ".", workspace, UP_TO_DATE, True, []),
    ]
    assert (response[7], response[10], response[11]) == ([], None, None)
    events, _ = _qvt_core.wait_events("op_" + rid, 0, 0)
    assert len(events) == 2  # operation started, operation finished


def test_dry_run_of_a_selection_plans_only_that_selection(workspace):
    _, data = start_request(workspace, targets=["mem_b"])
    response = merge(data)
    assert [row[1] for row in response[6]] == ["mem_b"]


@pytest.mark.parametrize("dry_run", [True, False])
@pytest.mark.parametrize("arrange, code, message", [
    (lambda root: (root / "libs" / "a" / "scratch.txt").write_text("x\n"), "DirtyMember",
     "member 'mem_a' at 'libs/a': has index or worktree changes"),
    (lambda root: git(root / "libs" / "b", "checkout", "-q", "--detach"), "BranchDetachedHead",
     "member 'mem_b' at 'libs/b': HEAD is detached"),
    (lambda root: (root / "notes.txt").write_text("x\n"), "DirtyMember",
     "workspace root '@root' at '.': has index or worktree changes"),
])
def test_a_target_that_cannot_start_is_refused_by_name_and_nothing_is_written(tmp_path, workspace, dry_run, arrange,
                                                                               code, message):
    arrange(workspace)
    before = tree_state(tmp_path)
    _, data = start_request(workspace, dry_run=dry_run)
    with pytest.raises(RuntimeError) as raised:
        merge(data)
    assert (raised.value.code, raised.value.machine_message) == (code, message)
    assert tree_state(tmp_path) == before


@pytest.mark.parametrize("source_ref", ["feature", ":/no commit says this"])
def test_a_member_without_the_source_ref_is_refused_naming_it_and_the_ref(workspace, source_ref):
    git(workspace / "libs" / "a", "branch", "-q", "-D", "feature")
    _, data = start_request(workspace, source_ref=source_ref)
    with pytest.raises(RuntimeError) as raised:
        merge(data)
    assert raised.value.machine_message == f"member 'mem_a' at 'libs/a': revision '{source_ref}' not found"


def test_fast_forward_only_refuses_a_plan_that_needs_a_merge_commit(workspace):
    _, data = start_request(workspace, fields={5: 1})
    with pytest.raises(RuntimeError) as raised:
        merge(data)
    assert (raised.value.code, raised.value.machine_message) == (
        "MergeValidationFailed", "member 'mem_b' at 'libs/b': merge requires a merge commit but --ff-only was requested")


def test_start_writes_the_open_record_then_runs_it(workspace):
    rid, data = start_request(workspace, dry_run=False)
    response = merge(data)
    merge_id = f"merge_op_{rid}_0001"
    # mem_a fast-forwards, mem_b stops in its conflict, the root is up to date: the merge waits.
    assert (response[2], response[3], response[4]) == (merge_id, 1, True)  # awaiting resolution, open
    assert [(row[1], row[10]) for row in response[6]] == [("mem_a", 2), ("mem_b", 4), ("@root", 1)]
    # The crash-recovery decision the start took; without crash recovery, one warning says so.
    events = [decode(event) for event in _qvt_core.wait_events("op_" + rid, 0, 0)[0]]
    assert len([event for event in events if event[5] == 8]) == (0 if response[11][1] else 1)
    # The record's creation first: its artifact and its initial state, then the state it stopped in.
    assert f"artifact written: .qvt/merge/{merge_id}.yaml" in [event[9] for event in events if event[5] == 4]
    assert [event[15] for event in events if event[5] == 7] == [0, 1]
    records = sorted((workspace / ".qvt" / "merge").glob("*.yaml"))
    assert [path.name for path in records] == [f"{merge_id}.yaml"]
    record = yaml.safe_load(records[0].read_text())
    assert (record["merge_id"], record["state"], record["operation_id"]) == (merge_id, "awaiting_resolution",
                                                                             "op_" + rid)
    assert record["selected_targets"] == ["mem_a", "mem_b", "@root"]
    assert record["participants"]["mem_b"]["commit_message"] == (
        f"Merge 'feature' into 'main'\n\nQVT-Merge-ID: {merge_id}\nQVT-Operation-ID: op_{rid}")

    # The open record now gates every further start, a dry run included.
    for dry_run in (False, True):
        _, again = start_request(workspace, dry_run=dry_run)
        with pytest.raises(RuntimeError) as raised:
            merge(again)
        assert raised.value.code == "OpenOperation"
    assert len(list((workspace / ".qvt" / "merge").glob("*.yaml"))) == 1


_CHILD = """
import json, os, sys, time
sys.path[:0] = sys.argv[4:]
import _qvt_core
ready, other, request = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
open(ready, "w").close()
while not os.path.exists(other):  # both processes are loaded before either starts
    time.sleep(0.001)
try:
    response = _qvt_core.call("merge", "MergeRequest", "MergeResponse", request)
    print(json.dumps(["ok"]))
except RuntimeError as error:
    print(json.dumps([error.code, error.machine_message]))
"""


def test_two_starts_at_once_leave_exactly_one_open_record(tmp_path, workspace):
    paths = [os.path.dirname(_qvt_core.__file__), os.path.dirname(__file__)]
    children = []
    for index in range(2):
        _, data = start_request(workspace, dry_run=False, rid=request_id(f"race{index}_"))
        children.append(subprocess.Popen(
            [sys.executable, "-c", _CHILD, str(tmp_path / f"ready{index}"), str(tmp_path / f"ready{1 - index}"),
             data.hex(), *paths], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=module_child_env()))
    outcomes = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        outcomes.append(json.loads(out))
    assert sorted(outcome[0] for outcome in outcomes).count("ok") == 1, outcomes
    refused = next(outcome for outcome in outcomes if outcome[0] != "ok")
    assert refused[0] in ("UnsupportedOperation", "OpenOperation"), refused
    assert len(list((workspace / ".qvt" / "merge").glob("*.yaml"))) == 1
