"""A merge runs to its end: every member merged, the root's lock, a new commit marker and the conf-integrity marker
published in one composition commit of exactly those files, and the record archived under `.qvt/merge/done`.
`git` is the oracle; a merge killed anywhere on the way is finished by `continue` in a fresh process and ends
exactly where the uninterrupted merge ends."""

import os
import signal
import subprocess
import sys

import pytest
import yaml

import _qvt_core
from conftest import (feature_merge_workspace, git, head_branch, module_child_env, past_left_git_locks, request_id, rev,
                      tree_state)
from test_merge_forward import merge, merge_request

START, CONTINUE, ABORT, STATUS, GC = 0, 1, 2, 3, 4
COMPLETED, IDLE = 6, 9
OK = 1
FINISHED, ARTIFACT, STATE = 3, 4, 7
FINALIZING = 3
LOCK = "qvt.conf/qvt.lock.yml"
CONF_INTEGRITY = "qvt.conf/markers/conf-integrity.yml"


def refused(root, op, merge_id=None):
    with pytest.raises(RuntimeError) as raised:
        merge(root, op, merge_id=merge_id)
    return raised.value


def parents(repo, commit="HEAD"):
    return git(repo, "rev-list", "--parents", "-n", "1", commit).stdout.split()[1:]


def show(repo, spec):
    return git(repo, "show", spec).stdout


def changed_paths(repo, commit="HEAD"):
    return sorted(git(repo, "show", "--name-only", "--format=", commit).stdout.split())


@pytest.fixture
def clean(tmp_path):
    return feature_merge_workspace(tmp_path, conflicting=False)


def before_merge(root):
    """What the merge starts from: the root's HEAD, each member's HEAD and its feature commit."""
    members = {name: root / "libs" / name[-1] for name in ("mem_a", "mem_b")}
    return {"root": rev(root), "heads": {name: rev(repo) for name, repo in members.items()},
            "features": {name: rev(repo, "feature") for name, repo in members.items()}}


def completed_state(root, merge_id, before):
    """Checks everything a completed merge leaves, with git as the oracle; answers the end state with the
    fresh identifiers (marker id, commit ids) replaced by what they must equal, so two merges of equal workspaces
    compare equal."""
    a, b = root / "libs" / "a", root / "libs" / "b"
    # mem_a fast-forwarded to its feature commit; mem_b merged it in a commit with the member message.
    assert rev(a) == before["features"]["mem_a"] and head_branch(a) == "main"
    assert parents(b) == [before["heads"]["mem_b"], before["features"]["mem_b"]] and head_branch(b) == "main"
    member_message = git(b, "log", "-1", "--format=%B").stdout.rstrip("\n")
    assert member_message.startswith("Merge 'feature' into 'main'")
    for repo in (a, b):
        assert git(repo, "status", "--porcelain", "--untracked-files=all").stdout == ""
        assert rev(repo, "MERGE_HEAD") is None

    # The root: the one composition commit on its unchanged base, exactly the lock, a new marker and the
    # conf-integrity marker.
    assert parents(root) == [before["root"]] and head_branch(root) == "main"
    paths = changed_paths(root)
    markers = [path for path in paths if path.startswith("qvt.conf/markers/") and path != CONF_INTEGRITY]
    assert len(markers) == 1 and markers[0].endswith(".yaml")
    assert paths == sorted([LOCK, CONF_INTEGRITY, markers[0]])
    added = {line.split("\t")[1] for line in git(root, "diff-tree", "--no-commit-id", "--name-status", "-r",
                                                   "HEAD").stdout.splitlines() if line.startswith("A\t")}
    assert markers[0] in added  # the marker is new
    message = git(root, "log", "-1", "--format=%B").stdout.rstrip("\n")
    assert message.startswith("qvt merge: feature\n\nQVT-Merge-ID: " + merge_id + "\nQVT-Operation-ID: ")

    # The lock's rows are every member's HEAD, on its branch.
    lock = yaml.safe_load(show(root, "HEAD:" + LOCK))
    assert {name: (row["commit"], row["branch"]) for name, row in lock["members"].items()} == {
        "mem_a": (rev(a), "main"), "mem_b": (rev(b), "main")}
    # The worktree and the index hold exactly what the composition commit holds.
    for path in paths:
        assert (root / path).read_bytes() == git(root, "show", "HEAD:" + path).stdout.encode()
    assert git(root, "status", "--porcelain", "--untracked-files=all").stdout == ""

    marker = yaml.safe_load(show(root, "HEAD:" + markers[0]))
    conf_integrity = yaml.safe_load(show(root, "HEAD:" + CONF_INTEGRITY))

    # The record is archived, byte for byte the last open record, and no open record is left.
    assert not (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists()
    archived = yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    assert archived["state"] == "completed"
    assert archived["publication"]["composition_commit"] == rev(root)
    assert {target: row["state"] for target, row in archived["participants"].items()} == {
        "mem_a": "fast_forwarded", "mem_b": "merged", "@root": "up_to_date"}

    # Status of the merge answers from the archive; the workspace is free again.
    status = merge(root, STATUS, merge_id=merge_id)
    assert (status[2], status[3], status[4]) == (merge_id, COMPLETED, False)
    idle = merge(root, STATUS)
    assert (idle[3], idle[4]) == (IDLE, False)

    ids = {rev(a): "<mem_a>", rev(b): "<mem_b>", rev(root): "<composition>", before["root"]: "<root base>",
           markers[0].rsplit("/", 1)[1][:-5]: "<marker id>", merge_id: "<merge id>",
           archived["operation_id"]: "<operation id>"}

    def normal(value):
        if isinstance(value, dict):
            return {normal(k): normal(v) for k, v in value.items()}
        if isinstance(value, (list, tuple)):
            return [normal(v) for v in value]
        if isinstance(value, str):
            for raw, name in ids.items():
                value = value.replace(raw, name)
        return value

    return normal({
        "members": {name: (git(repo, "rev-parse", "HEAD^{tree}").stdout, git(repo, "log", "-1", "--format=%B").stdout)
                    for name, repo in (("mem_a", a), ("mem_b", b))},
        "root tree": [line for line in git(root, "ls-tree", "-r", "HEAD").stdout.splitlines()
                      if line.split("\t")[1] not in paths],
        "lock": lock, "marker keys": sorted(marker), "conf-integrity keys": sorted(conf_integrity),
        "message": message.split("QVT-Operation-ID")[0],
    })


def test_a_clean_merge_completes_with_one_composition_commit_and_is_archived(clean):
    root = clean
    before = before_merge(root)
    rid = request_id("complete")
    response = merge(root, START, rid, source_ref="feature")
    merge_id = f"merge_op_{rid}_0001"
    assert (response[2], response[3], response[4]) == (merge_id, COMPLETED, False)
    assert response[1][1][4] == OK
    completed_state(root, merge_id, before)
    # The lock in the commit is exactly the one the record froze.
    archived = yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    assert archived["publication"]["candidate"]["lock_yaml"] == show(root, "HEAD:" + LOCK)
    # Nothing is left for gc to refuse over.
    merge(root, GC)


def test_a_root_without_a_configured_identity_still_completes(clean, monkeypatch):
    root = clean
    git(root, "config", "user.name", "")
    git(root, "config", "--unset", "user.name")
    git(root, "config", "--unset", "user.email", check=False)
    for key in ("GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"):
        monkeypatch.delenv(key, raising=False)
    before = before_merge(root)
    rid = request_id("anonymous")
    response = merge(root, START, rid, source_ref="feature")
    merge_id = f"merge_op_{rid}_0001"
    assert (response[3], response[4]) == (COMPLETED, False)
    completed_state(root, merge_id, before)
    assert git(root, "log", "-1", "--format=%an").stdout.strip() == "qvt"


def test_a_conflicting_merge_resolved_and_continued_completes(tmp_path):
    root = feature_merge_workspace(tmp_path, conflicting=True)
    b = root / "libs" / "b"
    before = before_merge(root)
    rid = request_id("resolved")
    merge(root, START, rid, source_ref="feature")
    merge_id = f"merge_op_{rid}_0001"
    (b / "f.txt").write_text("both sides\n")
    git(b, "add", "f.txt")
    response = merge(root, CONTINUE, merge_id=merge_id)
    assert (response[2], response[3], response[4]) == (merge_id, COMPLETED, False)
    lock = yaml.safe_load(show(root, "HEAD:" + LOCK))
    assert lock["members"]["mem_b"]["commit"] == rev(b)
    assert parents(b) == [before["heads"]["mem_b"], before["features"]["mem_b"]]
    assert (b / "f.txt").read_text() == "both sides\n"
    assert parents(root) == [before["root"]]
    assert git(root, "status", "--porcelain", "--untracked-files=all").stdout == ""
    assert (root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").exists()


_KILLED = """
import os, signal, sys
sys.path[:0] = sys.argv[6:]
import cbor2, yaml, _qvt_core
rid, request, mode, count, root = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
if mode not in ("publication", "continued"):
    count = int(count)
# The kill is sent from this thread while the merge runs on: the C loader keeps the record's parse short.
load = lambda text: yaml.load(text, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
keys = []
_qvt_core.submit("merge", "MergeRequest", "MergeResponse", request)
after, finalizing = 0, False
while True:
    events, _ = _qvt_core.wait_events("op_" + rid, after, 10000)
    for raw in events:
        event = cbor2.loads(raw)
        after = max(after, event[3] + 1)  # the reader answers from `after` on, inclusive
        if mode == "finished" and event[5] == 3:
            os.kill(os.getpid(), signal.SIGKILL)
        if event[5] == 7 and event[15] == 3:
            finalizing = True
        if mode == "state" and event[5] == 7 and event[15] == count:
            os.kill(os.getpid(), signal.SIGKILL)
        if ((mode in ("step", "publication") and finalizing) or mode == "continued") and event[5] == 4 and \
                str(event[17]).startswith(".qvt/merge/"):
            # Once per journal state of the finalization: the kill lands after the step is on disk,
            # before the next one begins.
            try:
                record = load(open(os.path.join(root, event[17])).read())
            except FileNotFoundError:
                continue
            if mode == "continued":
                # `count` names the member whose resolution commit, once recorded, the kill follows.
                if ((record.get("participants") or {}).get(count) or {}).get("state") == "continued":
                    os.kill(os.getpid(), signal.SIGKILL)
                continue
            progress = record.get("publication") or {}
            if mode == "publication":
                # `count` names the publication step to stop in, so no state before it costs a parse.
                if record["state"] == "finalizing" and progress.get("step") == count:
                    os.kill(os.getpid(), signal.SIGKILL)
                continue
            key = (record["state"], record.get("accepted_workspace") is not None, progress.get("step"),
                   progress.get("candidate") is not None, progress.get("composition_commit"))
            if key not in keys:
                keys.append(key)
                if len(keys) == count:
                    os.kill(os.getpid(), signal.SIGKILL)
        if event[5] == 5:
            print("finished")
            sys.exit(0)
"""

_FRESH_CONTINUE = """
import json, sys
sys.path[:0] = sys.argv[2:]
import cbor2, _qvt_core
response = cbor2.loads(_qvt_core.call("merge", "MergeRequest", "MergeResponse", bytes.fromhex(sys.argv[1])))
print(json.dumps([response[2], response[3], response[4]]))
"""


def child(script, *args):
    paths = [os.path.dirname(_qvt_core.__file__), os.path.dirname(__file__)]
    return subprocess.run([sys.executable, "-c", script, *args, *paths], capture_output=True, text=True, timeout=180,
                          env=module_child_env())


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    base = tmp_path_factory.mktemp("reference")
    root = feature_merge_workspace(base, conflicting=False)
    before = before_merge(root)
    rid, data = merge_request(root, START, source_ref="feature")
    done = child(_KILLED, rid, data.hex(), "step", "100000", str(root))
    assert done.returncode == 0 and done.stdout.strip() == "finished", done.stderr
    return completed_state(root, f"merge_op_{rid}_0001", before)


def killed_then_continued(tmp_path, mode, count, interrupted=None):
    """Kills the merge at the chosen point, continues it in a fresh process and answers the end state; adds to
    `interrupted` the journal state the kill left on disk."""
    root = feature_merge_workspace(tmp_path, conflicting=False)
    before = before_merge(root)
    rid, data = merge_request(root, START, source_ref="feature")
    merge_id = f"merge_op_{rid}_0001"
    killed = child(_KILLED, rid, data.hex(), mode, str(count), str(root))
    if killed.returncode == 0:
        return None  # the merge ended before the chosen point: there is nothing further to kill
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    merge_dir = root / ".qvt" / "merge"
    if not (merge_dir / f"{merge_id}.yaml").exists() and (merge_dir / "done" / f"{merge_id}.yaml").exists():
        # The kill is sent from the event reader, which runs behind the merge: on a busy machine it can land
        # after the archive, and then there is nothing left to continue; the end state is checked all the same.
        return completed_state(root, merge_id, before)
    if interrupted is not None:
        record = yaml.safe_load((merge_dir / f"{merge_id}.yaml").read_text())
        interrupted.add((record["state"], (record.get("publication") or {}).get("step")))
    _, data = merge_request(root, CONTINUE)
    fresh = past_left_git_locks(root, lambda: child(_FRESH_CONTINUE, data.hex()))
    assert fresh.returncode == 0, fresh.stderr
    assert fresh.stdout.strip() == f'["{merge_id}", {COMPLETED}, false]'
    return completed_state(root, merge_id, before)


def test_a_merge_killed_at_its_first_member_finished_event_is_finished_by_continue(tmp_path, uninterrupted):
    assert killed_then_continued(tmp_path, "finished", 1) == uninterrupted


def test_a_merge_killed_at_each_publication_step_is_finished_by_continue(tmp_path, uninterrupted):
    # Each journal state once the merge is finalizing: the acceptance frozen, the publication classified, the
    # candidate prepared, the evidence begun and recorded, the candidate published and verified, completed.
    # The kill is sent from the event reader, which runs behind the merge: on a busy machine it lands some steps
    # later than aimed and some journal states are never hit. The C++ crash sweep stops at every call; this test
    # shows the fresh process's road, so it only requires that kills did land inside the publication (a round
    # in which none did is followed by another).
    interrupted = set()
    for round_ in range(3):
        if any(state == "finalizing" for state, _ in interrupted):
            break
        for count in range(1, 32):
            state = killed_then_continued(tmp_path / f"kill{round_}-{count}", "step", count, interrupted)
            if state is None:
                break
            assert state == uninterrupted, count
    assert any(state == "finalizing" for state, _ in interrupted), interrupted


def test_the_archive_recognises_a_copy_a_crash_left_and_refuses_a_foreign_file(tmp_path):
    """The record completed, then the process died before the archive moved it; the copy in done/ is either the
    record itself (recognised) or someone else's file (refused, left as it was)."""
    for name, foreign in (("copy", False), ("foreign", True)):
        # Killed as the record turns completed, before the archive moves it.
        root = feature_merge_workspace(tmp_path / name, conflicting=False)
        rid, data = merge_request(root, START, source_ref="feature")
        merge_id = f"merge_op_{rid}_0001"
        open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
        done_path = root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml"
        killed = child(_KILLED, rid, data.hex(), "state", str(COMPLETED), str(root))
        assert killed.returncode == -signal.SIGKILL, killed.stderr
        if not open_path.exists():
            # The kill is sent from the event reader, behind the merge, and landed after the archive's move:
            # moving the record back is exactly the state the kill aimed at, since the move is all the archive does.
            done_path.rename(open_path)
        assert yaml.safe_load(open_path.read_text())["state"] == "completed" and not done_path.exists()
        done_path.parent.mkdir(parents=True, exist_ok=True)
        record_bytes = open_path.read_bytes()
        if foreign:
            done_path.write_text("schema: not a merge record\n")
            before = tree_state(root / ".qvt")
            error = refused(root, CONTINUE)
            assert error.code in ("ArchivedRecordUnreadable", "MergeRecoveryRequired"), error.machine_message
            assert tree_state(root / ".qvt") == before
            assert open_path.read_bytes() == record_bytes
        else:
            done_path.write_bytes(record_bytes)
            response = merge(root, CONTINUE)
            assert (response[2], response[3], response[4]) == (merge_id, COMPLETED, False)
            assert not open_path.exists() and done_path.read_bytes() == record_bytes
