"""`merge --status` of an open v1 merge through `call`: the open record's answer with every selected
participant's row refreshed from its live repository, and the refusals around it."""

import pathlib

import pytest
import yaml

import _qvt_core_testing as testing
from conftest import feature_merge_workspace, git, rev
from test_merge_complete import _KILLED, START, child
from test_merge_forward import merge_request
from test_merge_status import STATUS, archive, merge, refused

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "merge_record"
EXECUTING, PLANNED = 0, 0
BRANCH_CHANGED, HEAD_ADVANCED, TARGET_REF_CHANGED, WORKTREE_MODIFIED, REPOSITORY_MISSING = 0, 1, 3, 4, 9
BASELINE_LOCK_CHANGED, ROOT_CANDIDATE_STATE_CHANGED = 0, 3
STATES = {"finalizing": 3, "completed": 6}


def commit(directory, name):
    (directory / name).write_text(name + "\n")
    git(directory, "add", name)
    git(directory, "commit", "-q", "-m", name)
    return rev(directory)


def repository(path, branch):
    """A repository whose `branch` holds one commit and whose `feature` branch one more; HEAD on `branch`."""
    path.mkdir(parents=True)
    git(path, "init", "-q", "-b", branch)
    before = commit(path, "base.txt")
    git(path, "checkout", "-q", "-b", "feature")
    source = commit(path, "feature.txt")
    git(path, "checkout", "-q", branch)
    return before, source


@pytest.fixture
def open_merge(tmp_path):
    """A root with two members and an executing merge record over them, written by the record store; the
    workspace files are the record's baseline texts, and the root ignores what is not its own."""
    record = yaml.safe_load((DATA / "valid_executing.yaml").read_text())
    root = tmp_path / "ws"
    root_before, root_source = repository(root, "main")
    (root / "qvt.conf").mkdir()
    (root / "qvt.conf" / "qvt.yml").write_text(record["baseline"]["manifest_yaml"])
    (root / "qvt.conf" / "qvt.lock.yml").write_text(record["baseline"]["lock_yaml"])
    (root / ".git" / "info" / "exclude").write_text("/.qvt/\n/apps/\n/libs/\n/qvt.conf/\n")
    commits = {"@root": (root_before, root_source)}
    for member in ("mem_a", "mem_b"):
        row = record["participants"][member]
        commits[member] = repository(root / row["path"], row["target_branch"])
    for target, (before, source) in commits.items():
        record["participants"][target]["before_commit"] = before
        record["participants"][target]["source_commit"] = source
    record["baseline"]["root_head"] = root_before
    testing.merge_store_create_open(str(root), yaml.safe_dump(record, sort_keys=False))
    return root, record, commits


def rows_of(response):
    return {row[1]: row for row in response[6]}


def drift_kinds(row):
    return [drift[1] for drift in row[16]]


def test_open_status_answers_the_record_with_live_rows(open_merge):
    root, record, commits = open_merge
    response = merge(root, STATUS)
    assert (response[2], response[3], response[4]) == ("merge-1", EXECUTING, True)
    assert response[7] == []
    rows = rows_of(response)
    assert set(rows) == {"mem_a", "mem_b", "@root"}
    for target, row in rows.items():
        before, source = commits[target]
        assert (row[7], row[5], row[10]) == (before, source, PLANNED)
        # Exactly at the recorded before state: the live head is the before commit, nothing drifted, and a
        # planned participant may both continue and be aborted.
        assert (row[9], row[16], row[14], row[15]) == (before, [], True, True), target
    # The same answer when the open merge is named.
    assert rows_of(merge(root, STATUS, "merge-1")) == rows


def test_live_changes_show_as_drift_without_touching_anything(open_merge):
    root, record, commits = open_merge
    record_path = root / ".qvt" / "merge" / "merge-1.yaml"
    record_bytes = record_path.read_bytes()
    a, b = root / "apps" / "a", root / "libs" / "b"
    (a / "scratch.txt").write_text("untracked\n")
    advanced = commit(b, "later.txt")
    (root / "qvt.conf" / "qvt.lock.yml").write_text(record["baseline"]["lock_yaml"] + "# edited\n")

    rows = rows_of(response := merge(root, STATUS))
    assert drift_kinds(rows["mem_a"]) == [WORKTREE_MODIFIED]
    before_a = commits["mem_a"][0]
    assert rows["mem_a"][16][0][2] == (
        "participant 'mem_a' at 'apps/a': the worktree holds changes or files the record does not; recorded branch "
        f"'develop' at {before_a}, live branch 'develop' at {before_a}, 1 untracked file; `git --literal-pathspecs "
        "stash push --include-untracked -- 'scratch.txt'` in 'apps/a' keeps the other files in a stash, then `qvt merge "
        "--continue` goes on or `qvt merge --abort` takes the merge back")
    assert (rows["mem_a"][14], rows["mem_a"][15]) == (False, False)
    assert drift_kinds(rows["mem_b"]) == [TARGET_REF_CHANGED, HEAD_ADVANCED]
    assert rows["mem_b"][9] == advanced
    assert rows["@root"][16] == []
    assert [drift[1] for drift in response[7]] == [BASELINE_LOCK_CHANGED]
    assert response[7][0][2] == "workspace artifact 'qvt.conf/qvt.lock.yml' changed from the recorded merge baseline"
    # Status reads only.
    assert record_path.read_bytes() == record_bytes
    assert rev(b) == advanced and (a / "scratch.txt").exists()


def test_a_missing_member_and_a_switched_branch(open_merge):
    root, record, commits = open_merge
    (root / "apps" / "a").rename(root / "apps" / "gone")
    git(root / "libs" / "b", "checkout", "-q", "feature")
    rows = rows_of(merge(root, STATUS))
    assert drift_kinds(rows["mem_a"]) == [REPOSITORY_MISSING]
    assert rows["mem_a"][16][0][2] == ("participant 'mem_a' at 'apps/a' is missing; put it back at 'apps/a', then "
                                       "`qvt merge --continue` goes on or `qvt merge --abort` takes the merge back")
    # A planned member that is missing cannot be aborted safely.
    assert (rows["mem_a"][14], rows["mem_a"][15]) == (False, False)
    assert drift_kinds(rows["mem_b"])[0] == BRANCH_CHANGED


def test_another_merge_id_is_refused(open_merge):
    root, _, _ = open_merge
    error = refused(root, STATUS, "merge-2")
    assert (error.code, error.machine_message) == ("MergeIdMismatch",
                                                   "requested merge does not match the open merge 'merge-1'")


def test_a_contradicting_archive_beside_the_open_record_is_refused(open_merge):
    root, _, _ = open_merge
    (root / ".qvt" / "merge" / "done").mkdir()
    # A finished merge of the same id archived while this one is still executing.
    archive(root, "v1_completed.yaml", "merge-1", rename_from="merge-done")
    error = refused(root, STATUS)
    kept = root / ".qvt" / "merge" / "done" / "merge-1.yaml.earlier"
    assert (error.code, error.machine_message) == (
        "MergeRecoveryRequired", "open and archived copies of merge record 'merge-1' are contradictory: the archived "
                                 "copy is an earlier merge's under the same id. `qvt merge --abort` or `qvt merge "
                                 f"--continue` ends the open merge and keeps that copy as '{kept}'")


def test_the_store_refuses_a_second_open_record_of_the_same_merge(open_merge):
    root, record, _ = open_merge
    path = root / ".qvt" / "merge" / "merge-1.yaml"
    before = path.read_bytes()
    with pytest.raises(RuntimeError) as raised:
        testing.merge_store_create_open(str(root), yaml.safe_dump(record, sort_keys=False))
    assert (raised.value.code, raised.value.machine_message) == ("MergeRecoveryRequired",
                                                                 "merge record 'merge-1' already exists")
    assert path.read_bytes() == before


def test_a_merge_killed_during_its_publication_answers_status_without_drift(tmp_path):
    """Killed once after each journal state of its finalization (see test_merge_complete), the merge answers
    status from its open record in a fresh call: its state, every row ready and consistent, and no drift. A lock
    edited by hand while the publication holds its candidate is the one operation drift row."""
    seen = []
    for count in range(1, 32):
        root = feature_merge_workspace(tmp_path / f"kill{count}", conflicting=False)
        rid, data = merge_request(root, START, source_ref="feature")
        killed = child(_KILLED, rid, data.hex(), "step", str(count), str(root))
        if killed.returncode == 0:
            break  # the merge ended before the chosen point
        merge_id = f"merge_op_{rid}_0001"
        open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
        if not open_path.exists():
            continue  # the kill landed after the archive: there is no open merge to ask about
        record_bytes = open_path.read_bytes()
        record = yaml.safe_load(record_bytes)
        progress = record.get("publication") or {}
        seen.append((record["state"], progress.get("step"), "candidate" in progress,
                     progress.get("composition_commit") is not None))

        # A kill inside a durable write leaves the writer's temporary `<file>.<pid>.<seq>.tmp` beside the root file
        # it was replacing: an untracked file, which the root's row would rightly show. Nothing takes it for the
        # file it stands beside, so it is set aside here, as the crash sweep sets it aside.
        for leftover in (root / "qvt.conf").rglob("*.tmp"):
            leftover.unlink()
        # A kill inside a Git write (the evidence commit's ref update) leaves Git's own lock files, which a
        # continue names with the command that removes them (see `past_left_git_locks`); until then the root
        # is rightly not ready to abort. They are removed here as that command would.
        for git_dir in (root / ".git", *(root / ".git" / "modules").glob("*"), *root.glob("libs/*/.git")):
            for leftover in (*git_dir.glob("*.lock"), *(git_dir / "refs").rglob("*.lock")):
                if not leftover.name.startswith("qvt-"):
                    leftover.unlink()
        response = merge(root, STATUS)
        assert (response[2], response[3], response[4]) == (merge_id, STATES[record["state"]], True), seen[-1]
        assert response[7] == [], seen[-1]
        rows = rows_of(response)
        assert set(rows) == {"mem_a", "mem_b", "@root"}
        for target, row in rows.items():
            assert (row[16], row[14], row[15]) == ([], True, True), (seen[-1], target)
        # The root row shows the root's real HEAD: the composition commit once it is made.
        assert rows["@root"][9] == rev(root), seen[-1]

        if "candidate" not in progress:
            continue
        lock = root / "qvt.conf" / "qvt.lock.yml"
        lock_bytes = lock.read_bytes()
        lock.write_bytes(lock_bytes + b"# edited by hand\n")
        edited = merge(root, STATUS)
        assert [(drift[1], drift[2]) for drift in edited[7]] == [(
            ROOT_CANDIDATE_STATE_CHANGED,
            "workspace root candidate artifacts do not match an allowed publication prefix")], seen[-1]
        assert drift_kinds(rows_of(edited)["@root"]) != [], seen[-1]
        lock.write_bytes(lock_bytes)
        assert open_path.read_bytes() == record_bytes  # status wrote nothing
    # The kill is sent from the event reader, which runs behind the merge: on a busy machine it lands later than
    # aimed and some journal states are never hit (the C++ crash sweep asks status at every call). Some kill must
    # still have left the publication holding its candidate.
    assert any(state[2] for state in seen), seen
