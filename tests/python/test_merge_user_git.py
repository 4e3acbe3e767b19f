"""A merge in the hands of a user who works with `git` as git teaches, between and during merge commands: every state
that work leaves has a way out that `continue` or `abort` takes, no commit of the user's is left reachable from no
ref, and where the core cannot decide for the user its refusal names the commands that go on. `git` is the oracle;
each way out runs in a fresh process."""

import signal

import pytest
import yaml

import _qvt_core
import test_merge_abort as abort
import test_merge_complete as complete
from conftest import feature_merge_workspace, git, request_id, rev, run_fresh_merge, submit_merge_acting_on
from test_merge_forward import merge, merge_request
from test_merge_preserve import preserve_request

START, CONTINUE, ABORT, STATUS = 0, 1, 2, 3
COMPLETED, ABORTED = 6, 7


def open_record(root, merge_id):
    return root / ".qvt" / "merge" / f"{merge_id}.yaml"


def archived(root, merge_id):
    assert not open_record(root, merge_id).exists()
    return yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())


def fresh(data):
    """One merge command in a process of its own: its answer's merge id, state and dry-run flag as JSON text."""
    done = complete.child(complete._FRESH_CONTINUE, data.hex())
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def stopped_on_the_conflict(base):
    """A real start stopped on mem_b's conflict: the root, the merge id and every repository as before the start."""
    root = feature_merge_workspace(base, conflicting=True)
    before = abort.workspace_state(root)
    rid = request_id("start")
    merge(root, START, rid, source_ref="feature")
    merge_id = f"merge_op_{rid}_0001"
    assert yaml.safe_load(open_record(root, merge_id).read_text())["state"] == "awaiting_resolution"
    return root, merge_id, before


def fresh_call(data):
    """One merge command in a process of its own: its refusal's code and message, or its answer's rows (target id and
    whether a plain abort may go on) and message."""
    return run_fresh_merge(
        data,
        "result = {'refused': refusal[2:]} if refusal else {\n"
        "    'abortable': {row[1]: row[15] for row in answer[0][6]}, 'message': answer[0][1][1][6]}\n")


def refused_unchanged(root, merge_id, message):
    """A plain abort in a fresh process, refused with `DirtyMember` and `message`, the record and every repository
    left as they were."""
    record = open_record(root, merge_id).read_bytes()
    stopped = abort.workspace_state(root)
    _, data = merge_request(root, ABORT)
    assert fresh_call(data) == {"refused": ["DirtyMember", message]}
    assert open_record(root, merge_id).read_bytes() == record
    assert abort.workspace_state(root) == stopped


def preserved(root, merge_id, before, member, kept):
    """Abort with `preserve` in a fresh process: the merge archived as aborted, the commit `kept` reachable from the
    one backup ref of `member`, every repository otherwise byte for byte as `before`. Answers the backup ref."""
    _, data = preserve_request(root)
    assert fresh(data) == f'["{merge_id}", {ABORTED}, false]'
    assert archived(root, merge_id)["state"] == "aborted"
    backup = f"refs/qvt/merge/{merge_id}/mem_{member[-1]}/head"
    assert git(root / member, "for-each-ref", "--format=%(refname) %(objectname)",
               "refs/qvt").stdout == f"{backup} {kept}\n"
    after = abort.workspace_state(root)
    after[member] = {**after[member], "refs": after[member]["refs"].replace(f"{backup} {kept}\n", "")}
    for key in before:
        assert after[key] == before[key], key
    return backup


def resolve_and_stage(b):
    (b / "f.txt").write_text("both sides\n")
    git(b, "add", "f.txt")


# --- the user concludes the conflicted member with `git commit` ---------------------------------------------------

def test_a_conflict_the_user_committed_with_git_is_taken_as_its_resolution(tmp_path):
    """Resolve, `git add`, `git commit` in the conflicted member, then continue: the user's merge commit is the
    member's resolution, kept as it is (its own message), and the merge completes around it."""
    root, merge_id, before = stopped_on_the_conflict(tmp_path)
    a, b = root / "libs" / "a", root / "libs" / "b"
    resolve_and_stage(b)
    git(b, "commit", "-q", "--no-edit")
    user = rev(b)
    base, feature = rev(b, "HEAD^1"), rev(b, "HEAD^2")

    _, data = merge_request(root, CONTINUE)
    assert fresh(data) == f'["{merge_id}", {COMPLETED}, false]'

    record = archived(root, merge_id)
    assert record["state"] == "completed"
    assert record["participants"]["mem_b"]["state"] == "continued"
    assert record["participants"]["mem_b"]["resulting_commit"] == user
    assert (rev(b), rev(b, "HEAD^1"), rev(b, "HEAD^2")) == (user, base, feature)
    lock = yaml.safe_load(git(root, "show", "HEAD:" + complete.LOCK).stdout)
    assert {name: row["commit"] for name, row in lock["members"].items()} == {"mem_a": rev(a), "mem_b": user}
    for repo in (root, a, b):
        assert git(repo, "status", "--porcelain", "--untracked-files=all").stdout == "", repo
        assert not (repo / ".git" / "MERGE_HEAD").exists(), repo


def test_a_committed_resolution_beside_other_changes_is_refused_until_they_are_put_away(tmp_path):
    """The same commit, with a file the user left beside it: continue cannot take the checkout as the member's result
    and says so, writing nothing and sending nothing to recovery; once the file is put away, continue completes."""
    root, merge_id, _ = stopped_on_the_conflict(tmp_path)
    b = root / "libs" / "b"
    resolve_and_stage(b)
    git(b, "commit", "-q", "--no-edit")
    user = rev(b)
    (b / "notes.txt").write_text("mine\n")
    record = open_record(root, merge_id).read_bytes()

    with pytest.raises(RuntimeError) as raised:
        merge(root, CONTINUE)
    assert (raised.value.code, raised.value.machine_message) == (
        "MergeValidationFailed",
        f"member 'mem_b' at 'libs/b': the merge commit {user} concludes the conflict, but the checkout holds changes "
        "outside it; commit or stash them, then continue")
    assert open_record(root, merge_id).read_bytes() == record

    (b / "notes.txt").unlink()
    _, data = merge_request(root, CONTINUE)
    assert fresh(data) == f'["{merge_id}", {COMPLETED}, false]'
    assert rev(b) == user


# --- an abort after a continue killed past its resolution commit --------------------------------------------------

def continue_killed_past_its_resolution_commit(base, attempts=20):
    """A continue of the staged resolution killed once its journal records the resolution commit: kept where the
    kill landed before the publication's evidence commit (a kill sent from behind the merge lands a little later
    than aimed, so a fresh workspace is tried again). Answers the root, the merge id, the workspace as before the
    start and the resolution commit."""
    for attempt in range(attempts):
        root, merge_id, before = stopped_on_the_conflict(base / f"attempt{attempt}")
        b = root / "libs" / "b"
        at_start = rev(b)
        resolve_and_stage(b)
        rid, data = merge_request(root, CONTINUE)
        killed = complete.child(complete._KILLED, rid, data.hex(), "continued", "mem_b", str(root))
        if killed.returncode != -signal.SIGKILL or not open_record(root, merge_id).exists():
            continue
        record = yaml.safe_load(open_record(root, merge_id).read_text())
        committed = rev(b) != at_start and rev(b, "HEAD^1") == at_start and not (b / ".git" / "MERGE_HEAD").exists()
        published = (record.get("publication") or {}).get("composition_commit")
        if record["state"] in ("executing", "finalizing") and committed and not published:
            return root, merge_id, before, rev(b)
    return None


def test_an_abort_after_a_continue_killed_past_its_resolution_commit_keeps_the_resolution(tmp_path):
    """The continue committed the user's staged resolution, recorded it and was killed. A plain abort would leave that
    commit reachable from no ref: the status says so (the member not abortable, and why, with the two commands that go
    on), and the abort refuses, writing nothing, with the same words. Abort with `preserve` keeps the resolution under
    a backup ref and gives every repository back as it was. Each command runs in a fresh process."""
    found = continue_killed_past_its_resolution_commit(tmp_path)
    assert found is not None, "no kill landed between the resolution commit and the finalization"
    root, merge_id, before, resolution = found
    refusal = (f"member 'mem_b' at 'libs/b': the conflict resolution committed as {resolution} would be discarded; "
               "`qvt merge --abort --preserve` keeps it under a backup ref, `qvt merge --continue` finishes the merge")
    # The status tells it first: mem_b cannot be aborted plainly, and why, with the commands that go on.
    _, data = merge_request(root, STATUS)
    assert fresh_call(data) == {"abortable": {"mem_a": True, "mem_b": False, "@root": True}, "message": refusal}
    refused_unchanged(root, merge_id, refusal)
    backup = preserved(root, merge_id, before, "libs/b", resolution)
    assert git(root / "libs" / "b", "show", f"{backup}:f.txt").stdout == "both sides\n"


# --- a user's commit in a member while the start runs -------------------------------------------------------------

def start_with_a_commit_made_on_the_way(base, attempts=10):
    """A clean merge started here, and a commit of the user's made in mem_b on top of its merge result as soon as
    the merge reports that it finalizes; kept where the start then stopped with its record open and finalizing (the
    commit landed before the publication read mem_b). Answers the root, the merge id, the workspace as before the
    start and the user's commit."""
    for attempt in range(attempts):
        root = feature_merge_workspace(base / f"attempt{attempt}", conflicting=False)
        b = root / "libs" / "b"
        before = abort.workspace_state(root)
        rid, data = merge_request(root, START, source_ref="feature")
        merge_id = f"merge_op_{rid}_0001"
        committed = []

        def act_on(event):
            if event[5] == complete.STATE and event[15] == complete.FINALIZING and not committed:
                (b / "mine.txt").write_text("user commit\n")
                git(b, "add", "mine.txt")
                git(b, "commit", "-q", "-m", "user work")
                committed.append(True)

        submit_merge_acting_on(rid, data, act_on)
        if not committed or not open_record(root, merge_id).exists():
            continue
        if yaml.safe_load(open_record(root, merge_id).read_text())["state"] == "finalizing":
            return root, merge_id, before, rev(b)
    return None


def test_a_commit_made_in_a_member_while_the_start_runs_is_kept_by_preserve(tmp_path):
    """The start stopped, finalizing, on the user's commit on top of mem_b's merge result. A plain abort would
    discard that commit: the status says so (the member not abortable, and why, with the command that keeps it), and
    the abort refuses, writing nothing, with the same words. Abort with `preserve` keeps the commit under a backup ref
    and gives every repository back as it was before the start."""
    found = start_with_a_commit_made_on_the_way(tmp_path)
    assert found is not None, "no start stopped finalizing on the user's commit"
    root, merge_id, before, user = found
    refusal = ("member 'mem_b' at 'libs/b': work made on top of the merge result would be discarded; `qvt merge "
               "--abort --preserve` keeps it (commits under a backup ref, uncommitted changes in a stash) and takes the "
               "merge back")
    # The status tells it first: mem_b cannot be aborted plainly, and why, with the command that keeps the commit.
    _, data = merge_request(root, STATUS)
    assert fresh_call(data) == {"abortable": {"mem_a": True, "mem_b": False, "@root": True}, "message": refusal}
    # A continue cannot publish over the commit: it names the member and what keeps the commit.
    record = open_record(root, merge_id).read_bytes()
    with pytest.raises(RuntimeError) as raised:
        merge(root, CONTINUE)
    assert (raised.value.code, raised.value.machine_message) == (
        "MergeDrift",
        "member 'mem_b' at 'libs/b': live repository no longer exactly matches the successful outcome: work was made "
        "on top of the merge result; `qvt merge --abort --preserve` keeps it (commits under a backup ref, uncommitted "
        "changes in a stash) and takes the merge back")
    assert open_record(root, merge_id).read_bytes() == record
    refused_unchanged(root, merge_id, refusal)
    backup = preserved(root, merge_id, before, "libs/b", user)
    assert git(root / "libs" / "b", "show", f"{backup}:mine.txt").stdout == "user commit\n"


# --- a stopped Git's lock file in a member the merge left clean ---------------------------------------------------

def test_a_lock_file_alone_in_a_clean_member_blocks_the_abort_and_the_refusal_says_what_it_recorded(tmp_path):
    """`index.lock` left by a stopped `git` in the fast-forwarded mem_a, nothing else changed there: the status calls
    mem_a not abortable and names the command that removes the file. The abort takes back what it reaches before
    mem_a, then refuses on the file; its answer names every member it recorded as taken back, and the record holds
    exactly those. Once the file is removed as the text says, the abort ends with every repository as before."""
    root, merge_id, before = stopped_on_the_conflict(tmp_path)
    lock = root / "libs" / "a" / ".git" / "index.lock"
    lock.write_bytes(b"")
    removal = f"`rm -f -- '{lock}'`"
    _, data = merge_request(root, STATUS)
    status = fresh_call(data)
    assert status["abortable"] == {"mem_a": False, "mem_b": True, "@root": True}, status
    assert f"in 'libs/a': when no Git process runs there, run {removal}, then `qvt merge --abort` goes on" in \
        status["message"], status
    stopped = yaml.safe_load(open_record(root, merge_id).read_text())

    _, data = merge_request(root, ABORT)
    refused = fresh_call(data)["refused"]
    assert refused[0] == "GitCommandFailed" and removal in refused[1], refused
    said, recorded = refused[1].split("; before refusing, this command recorded: ")
    now = yaml.safe_load(open_record(root, merge_id).read_text())
    changed = [f"member '{target}' from '{row['state']}' to '{now['participants'][target]['state']}'"
               for target, row in stopped["participants"].items()
               if row["state"] != now["participants"][target]["state"]]
    assert changed and "member 'mem_a'" not in recorded, (changed, recorded)
    assert recorded.startswith(f"the merge from 'awaiting_resolution' to '{now['state']}', ") and \
        all(change in recorded for change in changed), (changed, recorded)

    lock.unlink()
    _, data = merge_request(root, ABORT)
    assert fresh(data) == f'["{merge_id}", {ABORTED}, false]'
    abort.archived_aborted_and_given_back(root, merge_id, before)


# --- a refused preserve names the preserve as its way on ----------------------------------------------------------

def test_a_preserve_refused_over_a_member_on_another_branch_goes_on_by_the_preserve(tmp_path):
    """`git checkout -b other` in the fast-forwarded mem_a: the preserve refuses, writing nothing, and its way on
    puts mem_a back on its branch and then names the preserve again, not the plain abort; followed as written, the
    preserve takes the merge back and the user's branch stays."""
    root, merge_id, _ = stopped_on_the_conflict(tmp_path)
    a = root / "libs" / "a"
    git(a, "checkout", "-q", "-b", "other")
    result = rev(a)
    record = open_record(root, merge_id).read_bytes()

    refused = fresh_call(abort.abort_request(root, True))["refused"]
    assert refused[0] == "PreservationEvidenceMismatch", refused
    assert refused[1].startswith("member 'mem_a' at 'libs/a': ") and refused[1].endswith(
        f"`git checkout --force -B 'main' {result}` in 'libs/a' puts it at its recorded result, on branch 'main', "
        "then `qvt merge --abort --preserve` takes the merge back keeping the work on top"), refused
    assert open_record(root, merge_id).read_bytes() == record

    git(a, "checkout", "--force", "-B", "main", result)
    assert fresh(abort.abort_request(root, True)) == f'["{merge_id}", {ABORTED}, false]'
    assert archived(root, merge_id)["state"] == "aborted"
    assert rev(a, "other") == result


# --- the user merges another branch in the conflicted member ------------------------------------------------------

def test_a_merge_commit_of_another_branch_in_the_conflicted_member_is_not_taken_as_its_resolution(tmp_path):
    """The user gives up the conflict with `git merge --abort` and merges a branch of their own instead: the member's
    branch is at a merge commit of its before commit and a third commit, not of the merge's source. Continue cannot
    take that commit as the member's resolution: the merge does not complete, nothing is published, and the user's
    commits stay where they are. Where continue refuses, it names the member and writes nothing."""
    root, merge_id, _ = stopped_on_the_conflict(tmp_path)
    b = root / "libs" / "b"
    before_commit = rev(b)
    git(b, "merge", "--abort")
    git(b, "checkout", "-q", "-b", "other")
    (b / "other.txt").write_text("other work\n")
    git(b, "add", "other.txt")
    git(b, "commit", "-q", "-m", "other work")
    other = rev(b)
    git(b, "checkout", "-q", "main")
    git(b, "merge", "-q", "--no-ff", "--no-edit", "other")
    user = rev(b)
    assert (rev(b, "HEAD^1"), rev(b, "HEAD^2")) == (before_commit, other)
    record = open_record(root, merge_id).read_bytes()
    root_before = abort.workspace_state(root)["."]

    _, data = merge_request(root, CONTINUE)
    answer = fresh_call(data)
    if "refused" in answer:
        assert "member 'mem_b' at 'libs/b'" in answer["refused"][1], answer
        assert open_record(root, merge_id).read_bytes() == record
    # Never completed with the user's commit as mem_b's result: the record stays open and the root unpublished.
    assert not (root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").exists()
    now = yaml.safe_load(open_record(root, merge_id).read_text())
    assert now["state"] != "completed" and now["participants"]["mem_b"].get("resulting_commit") != user, now
    assert abort.workspace_state(root)["."] == root_before
    assert (rev(b), git(b, "rev-parse", "other").stdout.strip(), rev(b, "HEAD^2")) == (user, other, other)
