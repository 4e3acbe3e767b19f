"""A merge sent to recovery from its publication, through `_qvt_core` with `git` as the oracle: a clean merge
stopped once its evidence commit is on the root's branch; the user commits on that branch; the next continue
finds the root matching neither side of the publication's step and the merge goes to recovery_required. Every
command then refuses, naming why, until the user moves the commit to a branch of their own; then abort (also as
the answer of abort with `preserve` asks) and continue each take the merge out in a fresh process: no open record, every repository either
the completed merge or exactly as before the start, and the user's commit still reachable from their branch. A
merge submitted in the background that ends in recovery says so in its result: the record's state and why. A lock
file a stopped Git process left in the root holds the publication up: the answer names the file, the command that
removes it and the merge commands that go on, and those commands, run as written, end the merge."""

import re
import subprocess

import pytest
import yaml

import _qvt_core
import test_merge_complete as complete
from conftest import decode, encode, feature_merge_workspace, git, meta, request_id, rev, run_fresh_merge
from test_merge_abort import (archived_aborted_and_given_back, published, published_pristine,  # noqa: F401 (fixture)
                              workspace_state)

START, CONTINUE, ABORT = 0, 1, 2
COMPLETED, ABORTED, RECOVERY_REQUIRED = 6, 7, 8
FAILED = 5
MERGE_RECOVERY_REQUIRED = 42


def merge_request(root, op, preserve=False):
    body = {1: meta(request_id("recovery"), workspace={1: str(root), 2: None}), 2: op, 3: None}
    body.update({key: None for key in range(4, 11)})
    if preserve:
        body[7] = True
    return encode(body)


def fresh_merge(data):
    """The merge request in a fresh process: its answer's merge id, state, open flag, envelope errors and message,
    or its refusal's code and message."""
    return run_fresh_merge(
        data,
        "if refusal:\n"
        "    result = {'refused': refusal[2:]}\n"
        "else:\n"
        "    response = answer[0]\n"
        "    result = {'answer': [response[2], response[3], response[4]], 'errors': response[1][3],\n"
        "              'message': response[1][1][6]}\n")


def commit_on_root(root):
    """The user's commit on the root's branch, on top of the merge's evidence commit."""
    (root / "user.txt").write_text("the user's work\n")
    git(root, "add", "user.txt")
    git(root, "commit", "-q", "-m", "user work")
    return rev(root)


def move_commit_to_own_branch(root):
    """What the refusals ask of the user: the commit kept on a branch of its own, the root's branch, index and
    worktree back where the publication left them."""
    git(root, "branch", "mine")
    git(root, "reset", "-q", "--soft", "HEAD~1")
    git(root, "rm", "-q", "--cached", "user.txt")
    (root / "user.txt").unlink()


def sent_to_recovery(root, merge_id, open_path):
    record = yaml.safe_load(open_path.read_text())
    assert record["state"] == "recovery_required", record["state"]
    assert record["recovery_context"] == {"origin_state": "finalizing"}
    return record


def refusals_change_nothing(root, open_path):
    """Abort, abort with `preserve` and continue each refuse while the root is not where the publication stood,
    saying so, and change nothing."""
    record_bytes = open_path.read_bytes()
    state = workspace_state(root)
    for data in (merge_request(root, ABORT), merge_request(root, ABORT, preserve=True), merge_request(root, CONTINUE)):
        refused = fresh_merge(data)["refused"]
        assert refused == ["RecoveryEvidenceMismatch",
                           "live publication state does not exactly match the recorded finalizing origin"], refused
        assert open_path.read_bytes() == record_bytes
        assert workspace_state(root) == state


def given_back(root, merge_id, before, mine):
    """The workspace exactly as before the start, but for the user's branch holding their commit; the record
    archived as aborted and no open record."""
    assert not (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists()
    archived = yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    assert archived["state"] == "aborted"
    after = workspace_state(root)
    expected = dict(before)
    refs = sorted(before["."]["refs"].splitlines() + [f"refs/heads/mine {mine}"])
    expected["."] = dict(before["."], refs="".join(line + "\n" for line in refs))
    assert {key: after[key] for key in expected} == expected


def completed(root, merge_id, record, mine):
    """The merge completed: every member at its result, the root's branch one composition commit on the commit
    it stood at, clean worktrees, the record archived and no open record; the user's branch holds their commit."""
    assert not (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists()
    archived = yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    assert archived["state"] == "completed"
    composition = archived["publication"]["composition_commit"]
    assert rev(root) == composition
    assert git(root, "rev-parse", "HEAD^").stdout.strip() == record["participants"]["@root"]["before_commit"]
    for target, row in record["participants"].items():
        repo = root if target == "@root" else root / row["path"]
        if target != "@root":
            assert rev(repo) == row["resulting_commit"], target
        assert git(repo, "status", "--porcelain", "--untracked-files=all").stdout == "", target
        assert rev(repo, "MERGE_HEAD") is None
    assert rev(root, "mine") == mine


@pytest.mark.parametrize("way_out", ["abort", "preserve", "continue"])
def test_a_merge_sent_to_recovery_from_its_publication_is_taken_out_by_each_command(published_pristine, way_out):
    root, merge_id, open_path, before = published(published_pristine)
    mine = commit_on_root(root)
    answer = fresh_merge(merge_request(root, CONTINUE))
    assert answer["answer"] == [merge_id, RECOVERY_REQUIRED, True], answer
    assert [error["1"] for error in answer["errors"]] == [MERGE_RECOVERY_REQUIRED], answer
    record = sent_to_recovery(root, merge_id, open_path)
    refusals_change_nothing(root, open_path)

    move_commit_to_own_branch(root)
    if way_out == "preserve":
        # Preserve takes the merge back to where its publication stood, then answers as from a publication
        # stopped without the recovery: the root took part unchanged, so its evidence commit has no owner to
        # keep it, and the answer says to abort without preserve, and that it recorded the merge taken back to
        # its publication; no repository is touched.
        state = workspace_state(root)
        refused = fresh_merge(merge_request(root, ABORT, preserve=True))["refused"]
        assert refused[0] == "PreservationEvidenceMismatch" and refused[1].endswith(
            "then run abort without preserve; before refusing, this command recorded: the merge from "
            "'recovery_required' to 'finalizing'"), refused
        assert yaml.safe_load(open_path.read_text())["state"] == "finalizing"
        assert workspace_state(root) == state
    out = fresh_merge(merge_request(root, CONTINUE if way_out == "continue" else ABORT))
    if way_out == "continue":
        assert out["answer"] == [merge_id, COMPLETED, False], out
        completed(root, merge_id, record, mine)
    else:
        assert out.get("answer") == [merge_id, ABORTED, False], out
        given_back(root, merge_id, before, mine)
    assert out["errors"] == [] and out["message"] is None, out
    assert git(root, "cat-file", "-t", mine).stdout.strip() == "commit"


def test_a_submitted_merge_that_ends_in_recovery_reports_the_state_and_why(published_pristine):
    root, merge_id, open_path, before = published(published_pristine)
    mine = commit_on_root(root)
    rid = request_id("submitted")
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: CONTINUE, 3: None}
    body.update({key: None for key in range(4, 11)})
    _qvt_core.submit("merge", "MergeRequest", "MergeResponse", encode(body))
    result = decode(_qvt_core.operation_result("op_" + rid))
    sent_to_recovery(root, merge_id, open_path)

    assert result[4] == FAILED
    assert len(result[8]) == 1, result[8]
    error = result[8][0]
    assert error[1] == MERGE_RECOVERY_REQUIRED
    assert error[2] == (f"merge '{merge_id}' is recovery_required from 'finalizing': the live state is neither "
                        "exactly before nor exactly after the root's publication at its step 'publishing_candidate'")
    # The merge response of the operation holds the record's state and the same error.
    response = decode(_qvt_core.merge_operation_response("op_" + rid))
    assert (response[2], response[3], response[4]) == (merge_id, RECOVERY_REQUIRED, True)
    assert response[1][3] == result[8]

    # The way out, in fresh processes: the commit moved to the user's branch, then abort.
    refusals_change_nothing(root, open_path)
    move_commit_to_own_branch(root)
    out = fresh_merge(merge_request(root, ABORT))
    assert out["answer"] == [merge_id, ABORTED, False], out
    given_back(root, merge_id, before, mine)


# --- a lock file left in the root holds the publication up -----------------------------------------------------

def reachable(repo):
    """Every commit a ref of `repo` reaches."""
    return set(git(repo, "rev-list", "--all").stdout.split())


def start_request(root, rid):
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: START, 3: "feature"}
    body.update({key: None for key in range(4, 11)})
    return encode(body)


def sh_quoted(path):
    return "'" + str(path).replace("'", "'\\''") + "'"


@pytest.mark.parametrize("way_out, parent", [("continue", None), ("abort", None), ("preserve", None),
                                             ("continue", "held' for writing")])
def test_a_lock_file_left_in_the_root_is_named_with_its_removal_and_the_commands_that_end_the_merge(tmp_path,
                                                                                                     way_out, parent):
    """The root's branch lock, left by a stopped Git process, holds up the publication's evidence commit: the start
    stops there, its record open, and its refusal names the file, the command that removes it and the merge commands
    that go on; the file is never the core's to remove. A start again is refused over the open record. The removal
    run as written, then each way on, each in a fresh process, ends the merge: completed, or every repository byte
    for byte as before; every commit a ref reached before still reached. The file is the one the refusal carries,
    whatever its path holds (a quote, the text that closes its name in the message)."""
    base = tmp_path / parent if parent else tmp_path
    base.mkdir(exist_ok=True)
    root = feature_merge_workspace(base, conflicting=False)
    repos = (root, root / "libs" / "a", root / "libs" / "b")
    before, heads, commits = workspace_state(root), complete.before_merge(root), [reachable(repo) for repo in repos]
    lock = root / ".git" / "refs" / "heads" / "main.lock"
    lock.write_text("")

    rid = request_id("locked")
    code, text = fresh_merge(start_request(root, rid))["refused"]
    merge_id = f"merge_op_{rid}_0001"
    open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
    record = yaml.safe_load(open_path.read_text())
    assert (record["state"], record["publication"]["step"]) == ("finalizing", "committing_evidence")
    assert code == "GitCommandFailed" and text.startswith(f"failed to lock file '{lock}' for writing; "), text
    commands = re.findall(r"`([^`]+)`", text)
    assert commands == [f"rm -f -- {sh_quoted(lock)}", "qvt merge --continue", "qvt merge --abort",
                        "qvt merge --abort --preserve"], text
    assert lock.exists()
    assert fresh_merge(start_request(root, request_id("again")))["refused"][0] == "OpenOperation"

    subprocess.run(["sh", "-c", commands[0]], cwd=root, check=True)
    assert not lock.exists()
    out = fresh_merge(merge_request(root, CONTINUE if way_out == "continue" else ABORT, preserve=way_out == "preserve"))
    assert out["errors"] == [] and out["message"] is None, out
    assert not open_path.exists()
    if way_out == "continue":
        assert out["answer"] == [merge_id, COMPLETED, False], out
        complete.completed_state(root, merge_id, heads)
    else:
        assert out["answer"] == [merge_id, ABORTED, False], out
        archived_aborted_and_given_back(root, merge_id, before, way_out)
    for repo, held in zip(repos, commits):
        assert held <= reachable(repo), repo
