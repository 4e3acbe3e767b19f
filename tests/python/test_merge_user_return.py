"""What a merge does with a member the user took back into their own hands while the merge was open: a member the
merge never acted on, with the user's commits on top of its before commit, is left as the user left it by an abort
(plain or preserving), and the answer names it; a conflicted member the user put back with `git merge --abort` is taken
as rolled back from `recovery_required` too. A record whose `before_commit` disagrees with Git is refused by `continue`
as by abort, before anything is written; a command refused once it recorded a step says what it recorded, and one
refused before leaves the record's bytes as they were. Each command runs in a fresh process where the user would run
it."""

import pytest
import yaml

import _qvt_core_testing as testing
import test_merge_abort as abort
from conftest import git, rev
from test_merge_abort import edited_before
from test_merge_forward import merge_request
from test_merge_user_git import ABORT, CONTINUE, archived, fresh_call, open_record, stopped_on_the_conflict

MEMBERS = {"mem_a": "libs/a", "mem_b": "libs/b"}


def rewrite(root, merge_id, edit):
    """The open record rewritten through the test store after `edit(record)`: its bytes as the store wrote them."""
    path = open_record(root, merge_id)
    record = yaml.safe_load(path.read_text())
    edit(record)
    path.unlink()
    testing.merge_store_create_open(str(root), yaml.safe_dump(record, sort_keys=False))
    return path.read_bytes()


def user_commit(repo, name="mine.txt"):
    (repo / name).write_text("the user's own work\n")
    git(repo, "add", name)
    git(repo, "commit", "-q", "-m", "user work")
    return rev(repo)


def command(root, op, preserve=False):
    """`op` in a fresh process: its refusal, or its answer's rows and message (see `fresh_call`)."""
    _, data = merge_request(root, op) if not preserve else (None, abort.abort_request(root, True))
    return fresh_call(data)


def given_back_but(root, before, kept, member):
    """Every repository and file as `before`, except `member`, which is as `kept` (the state the user left)."""
    after = abort.workspace_state(root)
    path = MEMBERS[member]
    for key in before:
        if key == "files":
            for file, content in after["files"].items():
                source = kept if str(file).startswith(str(root / path)) else before
                assert source["files"].get(file) == content, file
            assert set(after["files"]) == {f for f in kept["files"] if str(f).startswith(str(root / path))} | {
                f for f in before["files"] if not str(f).startswith(str(root / path))}
        elif key == path:
            assert after[key] == kept[key], key
        else:
            assert after[key] == before[key], key


# --- a member the merge never reached, with the user's commits on top ------------------------------------------

def never_reached(base):
    """A start that acted on mem_a (fast-forwarded) and stopped before it reached mem_b: mem_b's row planned, no
    pending action, the merge executing, as a start killed between the two members leaves it (made from a real start
    whose conflict in mem_b is taken back with `git merge --abort` and its row written back to planned). Answers the
    root, the merge id and the workspace before the start."""
    root, merge_id, before = stopped_on_the_conflict(base)
    git(root / "libs" / "b", "merge", "--abort")

    def planned(record):
        row = record["participants"]["mem_b"]
        row.update(state="planned", expected_merge_head=None, conflict_paths=[], conflict_snapshot=[])
        record["state"] = "executing"
    rewrite(root, merge_id, planned)
    return root, merge_id, before


@pytest.mark.parametrize("preserve", [False, True], ids=["abort", "preserve"])
@pytest.mark.parametrize("recovering", [False, True], ids=["executing", "recovery_required"])
def test_abort_leaves_a_member_the_merge_never_reached_as_the_user_left_it(tmp_path, preserve, recovering):
    """The user committed twice in mem_b, which the merge never acted on. The abort (plain or preserving), from the
    stopped record or from `recovery_required` entered from it, takes mem_a and the root back, leaves mem_b's branch at
    the user's commit with nothing of it changed, and its answer names mem_b and says so."""
    root, merge_id, before = never_reached(tmp_path)
    b = root / "libs" / "b"
    user_commit(b, "one.txt")
    tip = user_commit(b, "two.txt")
    if recovering:
        rewrite(root, merge_id, lambda record: record.update(state="recovery_required",
                                                             recovery_context={"origin_state": "executing"}))
    kept = abort.workspace_state(root)

    answer = command(root, ABORT, preserve)
    assert "refused" not in answer, answer
    record = archived(root, merge_id)
    assert record["state"] == "aborted"
    assert {target: row["state"] for target, row in record["participants"].items()} == {
        "mem_a": "rolled_back", "mem_b": "aborted", "@root": "aborted"}
    given_back_but(root, before, kept, "mem_b")
    assert rev(b) == tip and git(b, "symbolic-ref", "HEAD").stdout == "refs/heads/main\n"
    before_b = record["participants"]["mem_b"]["before_commit"]
    assert answer["message"] == (f"member 'mem_b' at 'libs/b': the merge never acted on it; left as you left it, "
                                 f"branch 'main' at your commit {tip} on top of its before commit {before_b}")


def on_another_branch(b):
    git(b, "checkout", "-q", "-b", "other")
    user_commit(b)


def reset_below_its_before_commit(b):
    # The before commit's parent is no commit of the user's on top of it.
    git(b, "reset", "-q", "--hard", "HEAD~1")


@pytest.mark.parametrize("form", [on_another_branch, reset_below_its_before_commit], ids=lambda form: form.__name__)
def test_a_member_the_merge_never_reached_in_another_form_is_still_refused(tmp_path, form):
    """Only the user's commits on top of the before commit, on its branch, are left alone: the same member on another
    branch, or its branch reset to the before commit's parent, is still refused by the abort, writing nothing."""
    root, merge_id, _ = never_reached(tmp_path)
    b = root / "libs" / "b"
    form(b)
    record = open_record(root, merge_id).read_bytes()
    state = abort.workspace_state(root)
    answer = command(root, ABORT)
    assert answer["refused"][0] == "MergeRecoveryRequired", answer
    assert answer["refused"][1].startswith("member 'mem_b' at 'libs/b': no-mutation rollback participant"), answer
    assert open_record(root, merge_id).read_bytes() == record
    assert abort.workspace_state(root) == state


# --- a conflicted member the user put back with `git merge --abort` ---------------------------------------------

@pytest.mark.parametrize("preserve", [False, True], ids=["abort", "preserve"])
def test_git_merge_abort_then_continue_then_abort_ends_aborted(tmp_path, preserve):
    """`git merge --abort` in the conflicted member, then `continue` once (the merge goes to `recovery_required`: the
    conflict it would resolve is gone), then abort: mem_b stands where the abort of its conflict puts it, and the
    abort takes the rest back, byte for byte as before the start."""
    root, merge_id, before = stopped_on_the_conflict(tmp_path)
    git(root / "libs" / "b", "merge", "--abort")
    command(root, CONTINUE)
    assert yaml.safe_load(open_record(root, merge_id).read_text())["state"] == "recovery_required"

    answer = command(root, ABORT, preserve)
    assert "refused" not in answer, answer
    assert archived(root, merge_id)["state"] == "aborted"
    abort.archived_aborted_and_given_back(root, merge_id, before)


# --- the lineage check before `continue`, and before an abort from recovery ---------------------------------------

@pytest.mark.parametrize("edit", ["another commit", "flipped digit"])
@pytest.mark.parametrize("op,recovering,preserve",
                         [(CONTINUE, False, False), (CONTINUE, True, False), (ABORT, True, False), (ABORT, True, True)],
                         ids=["continue", "continue-from-recovery", "abort-from-recovery", "preserve-from-recovery"])
def test_a_before_commit_edited_by_hand_is_refused_before_anything_is_written(tmp_path, edit, op, recovering,
                                                                              preserve):
    """mem_a's `before_commit` edited by hand (a commit its fast-forward result does not descend from, no commit at
    all): `continue` (with mem_b's resolution staged) refuses it as abort does, and so does an abort, plain or with
    preserve, from `recovery_required`, before its first step: the record's bytes, every repository and file as they
    were. The record as the merge wrote it then completes."""
    root, merge_id, _ = stopped_on_the_conflict(tmp_path)
    a, b = root / "libs" / "a", root / "libs" / "b"
    if op == CONTINUE:
        (b / "f.txt").write_text("both sides\n")
        git(b, "add", "f.txt")
    original = open_record(root, merge_id).read_text()
    recorded = yaml.safe_load(original)["participants"]["mem_a"]["before_commit"]
    edited = edited_before(a, recorded, edit)

    def by_hand(record):
        record["participants"]["mem_a"]["before_commit"] = edited
        if recovering:
            record.update(state="recovery_required", recovery_context={"origin_state": "awaiting_resolution"})
    record_bytes = rewrite(root, merge_id, by_hand)
    state = abort.workspace_state(root)

    answer = command(root, op, preserve)
    assert answer.get("refused", [None])[0] == "MergeRecordUnreadable", answer
    assert answer["refused"][1].startswith(f"member 'mem_a' at 'libs/a': merge record '{merge_id}' disagrees with "
                                           "itself: ") and edited in answer["refused"][1], answer
    assert open_record(root, merge_id).read_bytes() == record_bytes
    assert abort.workspace_state(root) == state

    open_record(root, merge_id).unlink()
    testing.merge_store_create_open(str(root), original)
    assert "refused" not in command(root, op, preserve), op


# --- a command refused after a step the lifecycle records first ---------------------------------------------------

def test_a_continue_refused_after_it_resumed_a_halted_merge_says_what_it_recorded(tmp_path):
    """A halted merge (mem_b's merge failed) whose fast-forwarded mem_a holds a commit of the user's on top: `continue`
    resumes the merge (the lifecycle records that step before it prepares a member), then its check of the siblings
    refuses mem_a. Its answer says what it recorded, and the record holds exactly that."""
    root, merge_id, _ = stopped_on_the_conflict(tmp_path)
    git(root / "libs" / "b", "merge", "--abort")

    def halted(record):
        record["participants"]["mem_b"].update(
            state="failed", expected_merge_head=None, conflict_paths=[], conflict_snapshot=[],
            error={"code": "git_command_failed", "message": "the merge of mem_b failed", "detail": None})
        record["state"] = "halted"
    rewrite(root, merge_id, halted)
    user_commit(root / "libs" / "a")
    stopped = yaml.safe_load(open_record(root, merge_id).read_text())

    answer = command(root, CONTINUE)
    assert answer.get("refused", [None])[0] == "MergeDrift", answer
    assert answer["refused"][1].startswith("member 'mem_a' at 'libs/a': "), answer
    assert answer["refused"][1].endswith(
        "; before refusing, this command recorded: the merge from 'halted' to 'executing'"), answer
    resumed = yaml.safe_load(open_record(root, merge_id).read_text())
    assert resumed["state"] == "executing"
    assert resumed["participants"] == stopped["participants"]


def test_an_abort_from_recovery_refused_by_its_rollback_entry_leaves_the_record_as_it_was(tmp_path):
    """A merge in `recovery_required` from `awaiting_resolution` whose record holds an operation drift that blocks a
    rollback: the abort would resume the merge at its origin and then be refused by the rollback entry. It is refused
    before the resumption is written: the record's bytes and every repository as they were."""
    root, merge_id, _ = stopped_on_the_conflict(tmp_path)

    def drifted(record):
        record.update(state="recovery_required", recovery_context={"origin_state": "awaiting_resolution"})
        record["operation_drift"] = [{"kind": "baseline_lock_changed", "message": "the lock changed"}]
    record_bytes = rewrite(root, merge_id, drifted)
    state = abort.workspace_state(root)

    assert command(root, ABORT) == {"refused": ["MergeDrift", "operation drift prevents coordinated rollback entry"]}
    assert open_record(root, merge_id).read_bytes() == record_bytes
    assert abort.workspace_state(root) == state
