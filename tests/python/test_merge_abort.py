"""`merge` abort through `call`: a started merge whose members were left merged and stopped in a conflict is
taken back byte for byte (HEAD, every ref, the index entries, the worktree, no merge in progress, no stash,
the root's configuration and exclude block), and its record ends archived as aborted; an abort that would
discard an edit made to a conflicted file is refused and changes nothing."""

import hashlib
import os
import re
import signal
import subprocess
import sys

import pytest
import yaml

import _qvt_core
import _qvt_core_testing as testing
import test_merge_complete as complete
from conftest import (copy_tree, decode, encode, feature_merge_workspace, git, kept_copy, meta, module_child_env,
                      past_a_cut_short_checkout, put_back, request_id, rev, tree_state)
from test_merge_start import merge, start_request, workspace  # noqa: F401 (fixture)

ABORT = 2
ABORTED = 7
MEMBERS = ("libs/a", "libs/b")


def repository_state(repo):
    """What an abort must give back, read with `git`: HEAD, every ref, the index entries, the worktree's
    status (untracked files too), and whether a merge or a stash is there."""
    return {
        "head": git(repo, "symbolic-ref", "HEAD").stdout + rev(repo),
        "refs": git(repo, "for-each-ref", "--format=%(refname) %(objectname)").stdout,
        "index": git(repo, "ls-files", "--stage").stdout,
        # The merge's own records under .qvt/merge are the one thing a merge leaves behind.
        "status": [line for line in git(repo, "status", "--porcelain=v1", "--untracked-files=all",
                                        "--ignored").stdout.splitlines() if not line.startswith("!! .qvt/merge/")],
        "merging": (repo / ".git" / "MERGE_HEAD").exists(),
        "stash": git(repo, "stash", "list").stdout,
    }


def workspace_state(root):
    state = {path: repository_state(root / path) for path in MEMBERS + (".",)}
    state["files"] = tree_state(root / "libs" / "a", root / "libs" / "b", root / "qvt.conf")
    state["exclude"] = (root / ".git" / "info" / "exclude").read_bytes()
    for path in list(state["files"]):
        if ".git" in path.parts:  # the Git directories are compared through `git` above
            del state["files"][path]
    return state


def archived_aborted_and_given_back(root, merge_id, before, case=None):
    """The merge's record archived as aborted and the workspace byte for byte as `before`: the archived record,
    for further checks."""
    archived = yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    assert archived["state"] == "aborted", case
    after = workspace_state(root)
    for key in before:
        assert after[key] == before[key], (case, key)
    return archived


def abort_request(root, preserve=None):
    body = {1: meta(request_id("abort"), workspace={1: str(root), 2: None}), 2: ABORT, 3: None}
    body.update({key: None for key in range(4, 11)})
    body[7] = preserve
    return encode(body)


@pytest.fixture
def stopped(workspace):  # noqa: F811 (the fixture imported above)
    return stop_merge(workspace)


def stop_merge(root):
    """A real start, then the work its forward lane would have done, made with `git` and journalled in the
    record: mem_a fast-forwarded, mem_b stopped in its conflict, the merge awaiting resolution."""
    before = workspace_state(root)
    rid, data = start_request(root, dry_run=False)
    merge(data)
    merge_id = f"merge_op_{rid}_0001"
    open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
    record = yaml.safe_load(open_path.read_text())

    a, b = root / "libs" / "a", root / "libs" / "b"
    git(a, "merge", "-q", "--ff-only", "feature")
    assert git(b, "merge", "-q", "--no-edit", "feature", check=False).returncode != 0
    rows = record["participants"]
    rows["mem_a"].update(state="fast_forwarded", resulting_commit=rev(a))
    rows["mem_b"].update(state="conflicted", expected_merge_head=rows["mem_b"]["source_commit"],
                         conflict_paths=["f.txt"],
                         conflict_snapshot=[{"path": "f.txt",
                                             "sha256": hashlib.sha256((b / "f.txt").read_bytes()).hexdigest()}])
    rows["@root"].update(state="up_to_date", resulting_commit=rows["@root"]["before_commit"])
    record["state"] = "awaiting_resolution"
    open_path.unlink()
    testing.merge_store_create_open(str(root), yaml.safe_dump(record, sort_keys=False))
    return root, merge_id, before


def test_abort_gives_every_repository_back_and_archives_the_record(stopped):
    root, merge_id, before = stopped
    response = merge(abort_request(root))
    assert (response[2], response[4]) == (merge_id, False)
    assert not (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists()
    archived = archived_aborted_and_given_back(root, merge_id, before)
    assert {target: row["state"] for target, row in archived["participants"].items()} == {
        "mem_a": "rolled_back", "mem_b": "aborted", "@root": "aborted"}


def test_abort_refuses_to_discard_an_edited_conflicted_file(stopped):
    root, merge_id, _ = stopped
    b = root / "libs" / "b"
    (b / "f.txt").write_text("my resolution, half done\n")
    open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
    record_bytes = open_path.read_bytes()
    state = workspace_state(root)
    with pytest.raises(RuntimeError) as raised:
        merge(abort_request(root))
    assert raised.value.code == "DirtyMember"
    # The way back keeps the edit before the merge in progress is ended.
    told = raised.value.machine_message
    assert told.startswith("member 'mem_b' at 'libs/b': conflicted file 'f.txt' changed since the merge stopped; ")
    assert told.endswith("; `git --literal-pathspecs add -- 'f.txt'` in 'libs/b' stages the files still in conflict as they stand, then "
                         "`git stash push --include-untracked` in 'libs/b' keeps every change there in a stash, the "
                         "staged resolution apart from the edits on it, and ends the merge in progress there, then "
                         "`qvt merge --abort` takes the merge back")
    assert open_path.read_bytes() == record_bytes
    assert workspace_state(root) == state
    assert (b / "f.txt").read_text() == "my resolution, half done\n"


@pytest.mark.parametrize("dirty", [("libs/a", "libs/b"), ("libs/b",), ("libs/a",)])
def test_the_first_refusal_in_selection_order_answers_whichever_member_is_read_first(stopped, dirty):
    """The members are checked side by side before the abort's first step: with several refusing, the answer
    is always the first refusing member's in selection order (mem_a, then mem_b), and nothing is written."""
    root, merge_id, _ = stopped
    for path in dirty:
        (root / path / "scratch.txt").write_text("mine\n")
    first = dirty[0]
    open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
    record_bytes = open_path.read_bytes()
    state = workspace_state(root)
    for _ in range(10):
        with pytest.raises(RuntimeError) as raised:
            merge(abort_request(root))
        assert raised.value.machine_message.startswith(f"member 'mem_{first[-1]}' at '{first}': "), (
            raised.value.machine_message)
        assert open_path.read_bytes() == record_bytes
        assert workspace_state(root) == state


def engine_stopped(base, shape):
    """A real start stopped on mem_b's conflict, mem_a integrated by the engine: fast-forwarded, or merged when
    its main moved on from the branch point. Answers the root, the merge id and the state before the start."""
    root = feature_merge_workspace(base, conflicting=True)
    a = root / "libs" / "a"
    if shape == "merged":
        (a / "h.txt").write_text("main only\n")
        git(a, "add", "h.txt")
        git(a, "commit", "-q", "-m", "main work")
    before = workspace_state(root)
    rid, data = start_request(root, dry_run=False)
    merge(data)
    merge_id = f"merge_op_{rid}_0001"
    record = yaml.safe_load((root / ".qvt" / "merge" / f"{merge_id}.yaml").read_text())
    assert (record["state"], record["participants"]["mem_a"]["state"], record["participants"]["mem_b"]["state"]) == (
        "awaiting_resolution", shape, "conflicted")
    return root, merge_id, before


def edited_before(a, before, edit):
    if edit == "another commit":  # a real commit of the member that the result does not descend from
        return git(a, "commit-tree", f"{before}^{{tree}}", "-p", before, "-m", "elsewhere").stdout.strip()
    if edit == "its parent":  # real, and an ancestor of the result, but not the merge's first parent
        return rev(a, f"{before}^")
    return before[:-1] + ("0" if before[-1] != "0" else "1")  # one hex digit flipped: no commit at all


@pytest.mark.parametrize("shape,edit", [("fast_forwarded", "another commit"), ("fast_forwarded", "flipped digit"),
                                        ("merged", "another commit"), ("merged", "flipped digit"),
                                        ("merged", "its parent")])
def test_a_before_commit_the_result_disagrees_with_is_refused_before_any_step(tmp_path, shape, edit):
    root, merge_id, before = engine_stopped(tmp_path, shape)
    a = root / "libs" / "a"
    open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
    original = open_path.read_text()
    record = yaml.safe_load(original)
    row = record["participants"]["mem_a"]
    recorded = row["before_commit"]
    row["before_commit"] = edited_before(a, recorded, edit)
    assert row["before_commit"] != recorded
    open_path.unlink()
    testing.merge_store_create_open(str(root), yaml.safe_dump(record, sort_keys=False))
    record_bytes = open_path.read_bytes()
    stopped_state = workspace_state(root)

    for preserve in (None, True):
        with pytest.raises(RuntimeError) as raised:
            merge(abort_request(root, preserve))
        message = raised.value.machine_message
        assert raised.value.code == "MergeRecordUnreadable", (preserve, message)
        assert message.startswith(f"member 'mem_a' at 'libs/a': merge record '{merge_id}' disagrees with itself: ")
        assert row["before_commit"] in message and row["resulting_commit"] in message, message
        assert open_path.read_bytes() == record_bytes, preserve
        assert workspace_state(root) == stopped_state, preserve

    # The record as the merge wrote it is taken back exactly.
    open_path.unlink()
    testing.merge_store_create_open(str(root), original)
    merge(abort_request(root))
    archived_aborted_and_given_back(root, merge_id, before, (shape, edit))


_KILLED_AT = """
import os, signal, sys
sys.path[:0] = sys.argv[5:]
import cbor2, _qvt_core
rid, request, kind, name = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
_qvt_core.submit("merge", "MergeRequest", "MergeResponse", request)
after = 0
while True:
    events, _ = _qvt_core.wait_events("op_" + rid, after, 10000)
    for raw in events:
        event = cbor2.loads(raw)
        after = max(after, event[3] + 1)  # the reader answers from `after` on, inclusive
        named = event[17] if kind == 4 else event[7]
        if event[5] == kind and str(named).startswith(name):
            os.kill(os.getpid(), signal.SIGKILL)
"""

STARTED, ARTIFACT = 1, 4


@pytest.mark.parametrize("kind,name", [(ARTIFACT, ".qvt/merge/"), (STARTED, "mem_a"), (STARTED, "mem_b")],
                         ids=["record-written", "mem_a-in-flight", "mem_b-in-flight"])
def test_a_start_killed_on_the_way_is_aborted_by_the_next_process(tmp_path, kind, name):
    """The start is killed from its own event stream: right after its record is written, or as a member's
    journalled action begins (the kill races the action, so it lands before, inside or after it: mem_a's
    fast-forward, mem_b's true merge that stops in its conflict). Whatever it left, an abort in another
    process takes the workspace back byte for byte. The conflict keeps the merge short of its publication
    wherever the kill lands."""
    root = feature_merge_workspace(tmp_path, conflicting=True)
    before = workspace_state(root)
    rid = request_id("killed")
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: 0, 3: "feature"}
    body.update({key: None for key in range(4, 11)})
    paths = [os.path.dirname(_qvt_core.__file__), os.path.dirname(__file__)]
    child = subprocess.run([sys.executable, "-c", _KILLED_AT, rid, encode(body).hex(), str(kind), name, *paths],
                           capture_output=True, text=True, timeout=120, env=module_child_env())
    assert child.returncode == -signal.SIGKILL, child.stderr
    merge_id = f"merge_op_{rid}_0001"
    assert (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists()

    # A kill inside the action's Git write leaves Git's lock file: the abort names it with the command that
    # removes it, and goes on once that has run.
    assert_aborted_in_a_fresh_process(root, merge_id, name)
    assert not (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists()
    archived = archived_aborted_and_given_back(root, merge_id, before)
    assert all(row.get("pending_action") is None for row in archived["participants"].values())


_KILLED_AT_NTH = """
import os, signal, sys
sys.path[:0] = sys.argv[4:]
import cbor2, _qvt_core
rid, request, nth = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
_qvt_core.submit("merge", "MergeRequest", "MergeResponse", request)
after, seen = 0, 0
while True:
    events, _ = _qvt_core.wait_events("op_" + rid, after, 10000)
    for raw in events:
        event = cbor2.loads(raw)
        after = max(after, event[3] + 1)  # the reader answers from `after` on, inclusive
        if event[5] == 4 and str(event[17]).startswith(".qvt/merge/"):
            seen += 1
            if seen == nth:
                os.kill(os.getpid(), signal.SIGKILL)
        if event[5] == 5:
            sys.exit(0)
"""


def stopped_start(base):
    """A real start of a conflicting merge, stopped awaiting resolution: its root, merge id, open record
    path and the workspace as it was before."""
    root = feature_merge_workspace(base, conflicting=True)
    before = workspace_state(root)
    rid = request_id("start")
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: 0, 3: "feature"}
    body.update({key: None for key in range(4, 11)})
    merge(encode(body))
    merge_id = f"merge_op_{rid}_0001"
    open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
    assert yaml.safe_load(open_path.read_text())["state"] == "awaiting_resolution"
    return root, merge_id, open_path, before


def abort_with_id(root):
    rid = request_id("abort")
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: ABORT, 3: None}
    body.update({key: None for key in range(4, 11)})
    return rid, encode(body)


def test_an_abort_killed_at_its_steps_is_finished_by_the_next_abort(tmp_path):
    """Each journal write and the archive of an abort is reported as it lands. An undisturbed abort counts
    them; then aborts are killed right after the first, the last and evenly spaced ones between, and each
    time an abort in another process reaches the undisturbed abort's end: the record archived as aborted,
    the workspace byte for byte back."""
    root, _, _, _ = stopped_start(tmp_path / "undisturbed")
    rid, data = abort_with_id(root)
    merge(data)
    writes = sum(1 for raw in _qvt_core.wait_events("op_" + rid, 0, 0)[0]
                 if (event := decode(raw))[5] == ARTIFACT and str(event[17]).startswith(".qvt/merge/"))
    assert writes > 2  # the entry, a participant's step and the archive at least
    kill_points = sorted({1, writes, *range(1, writes + 1, max(1, writes // 6))})

    paths = [os.path.dirname(_qvt_core.__file__), os.path.dirname(__file__)]
    for nth in kill_points:
        root, merge_id, open_path, before = stopped_start(tmp_path / f"kill-{nth}")
        rid, data = abort_with_id(root)
        child = subprocess.run([sys.executable, "-c", _KILLED_AT_NTH, rid, data.hex(), str(nth), *paths],
                               capture_output=True, text=True, timeout=120, env=module_child_env())
        assert child.returncode == -signal.SIGKILL, (nth, child.stderr)
        if open_path.exists():
            assert_aborted_in_a_fresh_process(root, merge_id, nth)
        assert not open_path.exists(), nth
        archived_aborted_and_given_back(root, merge_id, before, nth)


def stopped_write_temporaries(root):
    """The temporaries a stopped durable write leaves beside a root file: "<file>.<pid>.<sequence>.tmp"."""
    return [path for path in (root / "qvt.conf").rglob("*.tmp") if re.fullmatch(r".+\.\d+\.\d+\.tmp", path.name)]


def assert_aborted_in_a_fresh_process(root, merge_id, case):
    """An abort in another process, past any lock file a kill left inside a Git write and past a member's
    checkout the kill cut short, answers the merge aborted."""
    _, data = abort_with_id(root)
    aborted = past_a_cut_short_checkout(root, lambda: complete.child(complete._FRESH_CONTINUE, data.hex()))
    assert aborted.returncode == 0, (case, aborted.stderr)
    assert aborted.stdout.strip() == f'["{merge_id}", {ABORTED}, false]', case


def merge_killed_in_finalization(base, count):
    """A clean merge of a fresh workspace under `base`, started in another process that kills itself once the
    finalization has reached its `count`-th distinct journal state: the child's outcome, the root, the merge id,
    its open record path and the workspace as it was before the merge."""
    root = feature_merge_workspace(base, conflicting=False)
    before = workspace_state(root)
    rid = request_id("published")
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: 0, 3: "feature"}
    body.update({key: None for key in range(4, 11)})
    killed = complete.child(complete._KILLED, rid, encode(body).hex(), "step", str(count), str(root))
    merge_id = f"merge_op_{rid}_0001"
    return killed, root, merge_id, root / ".qvt" / "merge" / f"{merge_id}.yaml", before


def test_an_abort_after_the_publication_began_gives_everything_back(tmp_path):
    """A clean merge is killed once at each journal state of its finalization: the acceptance frozen, the
    candidate prepared, the evidence commit begun, made and recorded on the root's branch, the candidate's
    files published and verified. Each time an abort in another process takes the publication back step by
    step, then every member, and the workspace is byte for byte as before the merge; the record is archived
    as aborted."""
    reached = set()
    for round_ in range(3):
        if any(recorded for _, recorded in reached):
            break
        for count in range(1, 32):
            killed, root, merge_id, open_path, before = merge_killed_in_finalization(
                tmp_path / f"kill{round_}-{count}", count)
            if killed.returncode == 0:
                break  # the merge ended before this journal state: every earlier one was aborted
            assert killed.returncode == -signal.SIGKILL, killed.stderr
            if not open_path.exists():
                continue  # the kill, sent from behind the merge, landed after its archive: nothing is left to abort
            record = yaml.safe_load(open_path.read_text())
            if record["state"] == "completed":
                continue
            progress = record.get("publication") or {}
            reached.add((progress.get("step"), progress.get("composition_commit") is not None))

            assert_aborted_in_a_fresh_process(root, merge_id, count)
            # A kill inside the durable write of a candidate file leaves its temporary beside it; the abort, holding
            # the workspace, takes it away with the rest of the merge.
            assert not stopped_write_temporaries(root), count
            assert not open_path.exists(), count
            archived_aborted_and_given_back(root, merge_id, before, count)
    # The abort met a publication whose evidence commit was recorded at least once. On a busy machine the kill,
    # sent from behind the merge, skips journal states, so which of the later ones were met varies (a round
    # that met none is followed by another); the C++ evidence rollback sweep takes every step.
    assert any(recorded for _, recorded in reached), reached


def published_merge(base, attempts=30):
    """A clean merge killed once its evidence commit is recorded on the root's branch: its root, merge id, open
    record path and the workspace before it, or None. The kill is sent from behind the merge as soon as a record
    write names the candidate's publication; on a busy machine the merge can still run past the publication
    before the signal lands, so a fresh workspace is tried again."""
    for attempt in range(attempts):
        root = feature_merge_workspace(base / f"published{attempt}", conflicting=False)
        before = workspace_state(root)
        rid = request_id("published")
        body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: 0, 3: "feature"}
        body.update({key: None for key in range(4, 11)})
        killed = complete.child(complete._KILLED, rid, encode(body).hex(), "publication", "publishing_candidate",
                                str(root))
        merge_id = f"merge_op_{rid}_0001"
        open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
        if killed.returncode != -signal.SIGKILL or not open_path.exists() or stopped_write_temporaries(root):
            continue
        record = yaml.safe_load(open_path.read_text())
        if record["state"] == "finalizing" and (record.get("publication") or {}).get("composition_commit"):
            return root, merge_id, open_path, before
    return None


@pytest.fixture(scope="module")
def published_pristine(tmp_path_factory):
    """One merge stopped with its evidence commit recorded, and a copy of its whole directory to start from."""
    found = published_merge(tmp_path_factory.mktemp("published"))
    assert found is not None, "no kill landed once the evidence commit was recorded"
    return found, kept_copy(found[0].parent)


def published(pristine):
    """The stopped merge put back as it was found: its root, merge id, open record path and the workspace as it
    was before the merge."""
    found, saved = pristine
    put_back(found[0].parent, saved)
    return found


def test_an_abort_after_the_publication_killed_at_its_steps_is_finished_by_the_next_abort(published_pristine):
    """From a merge whose evidence commit is recorded, an undisturbed abort counts its journal writes; then
    aborts are killed right after the first, the last and evenly spaced ones between (the evidence rows, the
    members' rows, the archive), and each time an abort in another process gives the workspace back byte for
    byte with the record archived as aborted."""
    root, merge_id, _, before = published(published_pristine)
    rid, data = abort_with_id(root)
    merge(data)
    writes = sum(1 for raw in _qvt_core.wait_events("op_" + rid, 0, 0)[0]
                 if (event := decode(raw))[5] == ARTIFACT and str(event[17]).startswith(".qvt/merge/"))
    assert writes > 8  # the entry, the evidence rows' steps, the members' rows and the archive
    assert workspace_state(root) == before

    paths = [os.path.dirname(_qvt_core.__file__), os.path.dirname(__file__)]
    for nth in sorted({1, writes, *range(1, writes + 1, max(1, writes // 5))}):
        root, merge_id, open_path, before = published(published_pristine)
        rid, data = abort_with_id(root)
        child = subprocess.run([sys.executable, "-c", _KILLED_AT_NTH, rid, data.hex(), str(nth), *paths],
                               capture_output=True, text=True, timeout=120, env=module_child_env())
        assert child.returncode in (0, -signal.SIGKILL), (nth, child.stderr)
        if open_path.exists():
            assert_aborted_in_a_fresh_process(root, merge_id, nth)
        assert not open_path.exists(), nth
        archived = archived_aborted_and_given_back(root, merge_id, before, nth)
        assert archived["publication"]["evidence_rolled_back"] is True, nth


def member_stopping_over_a_link(root):
    """mem_b's main and feature remade: both sides change the link l and f.txt, the target changes m.txt that
    the source deletes (the conflicts; l and m.txt stay as the target has them); the source also changes g.txt
    and adds k.txt, which the merge writes and the abort takes back."""
    b = root / "libs" / "b"

    def commit(link, files, message):
        if os.path.lexists(b / "l"):
            (b / "l").unlink()
        os.symlink(link, b / "l")
        for name, text in files.items():
            if text is None:
                (b / name).unlink()
            else:
                (b / name).write_text(text)
        git(b, "add", "-A")
        git(b, "commit", "-q", "-m", message)

    commit("t0", {"g.txt": "g base\n", "m.txt": "m base\n"}, "base")
    git(b, "branch", "-f", "feature")
    commit("t-main", {"f.txt": "main side again\n", "m.txt": "m main\n"}, "main")
    git(b, "checkout", "-q", "feature")
    commit("t-feature", {"f.txt": "feature side again\n", "g.txt": "g feature\n", "k.txt": "k\n", "m.txt": None},
           "feature")
    git(b, "checkout", "-q", "main")
    return b


@pytest.mark.parametrize("preserve", [None, True], ids=["abort", "abort-preserve"])
def test_an_abort_leaves_every_entry_it_writes_clean_to_git_diff_files(tmp_path, preserve):
    """Right after the abort, without a refresh, `git diff-files` finds every entry the abort rewrote as
    its file (a link among them), as after git's own `git merge --abort` of the same merge."""
    root = feature_merge_workspace(tmp_path / "core", conflicting=True)
    b = member_stopping_over_a_link(root)
    own = tmp_path / "git"
    copy_tree(b, own)
    assert git(own, "merge", "-q", "--no-edit", "feature", check=False).returncode != 0
    git(own, "merge", "--abort")
    assert git(own, "diff-files", "--quiet", check=False).returncode == 0

    rid, data = start_request(root, dry_run=False)
    merge(data)
    assert set(git(b, "diff", "--name-only", "--diff-filter=U").stdout.split()) == {"f.txt", "l", "m.txt"}
    merge(abort_request(root, preserve))
    for member in MEMBERS:
        done = git(root / member, "diff-files", check=False)
        assert done.stdout == "" and done.returncode == 0, (member, preserve, done.stdout)
    assert git(b, "ls-files", "-s").stdout == git(own, "ls-files", "-s").stdout
