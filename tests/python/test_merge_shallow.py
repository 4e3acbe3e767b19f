"""Shallow members in the coordinated merge. A start over a shallow clone with something to merge is refused before
anything moves, naming the member and `git -C '<path>' fetch --unshallow`; a member made shallow, its history
pruned, while the merge waits on a conflict (the conflicted member, a merged one) gets the same refusal from
continue, abort, abort with preserve and status, with the merge still open and nothing moved. The quoted command then
runs with `sh` as written, in the workspace root, and the `qvt merge` command the text names last ends the merge. A
shallow member with nothing to merge (up to date, at its before commit) reads nothing below its HEAD: git merges it,
and so does the merge, at the start and after."""

import subprocess

import pytest
import yaml

import _qvt_core
from conftest import decode, git, merge_shape_workspace
from test_merge_forward import merge_request
from test_merge_user_work import (COMMANDS, STATE_NAMES, A, B, C, D, E, SHAPES, START, STATUS, Work,
                                  abort_killed_at_write, ended, fresh, named_commands, open_record, outcome,
                                  resolve_left_conflicts, run_as_written, stopped, way_on)

ROLES = {"conflicted": C, "merged": B, "up-to-date": E}
ENDS = {"continue": "completed", "abort": "aborted", "abort --preserve": "aborted"}
NAMED = {"continue": "qvt merge --continue", "abort": "qvt merge --abort",
         "abort --preserve": "qvt merge --abort --preserve"}


def made_shallow(root, member):
    """The member cut to its tips' commits, as `git fetch --depth 1` from a complete copy of it leaves it, and its
    history below them pruned; the copy stays its `origin`, from which `git fetch --unshallow` fetches it back."""
    repo = root / member
    origin = root.parent / f"origin-{member.name}.git"
    subprocess.run(["git", "clone", "-q", "--bare", "--no-local", str(repo), str(origin)], check=True,
                   capture_output=True)
    git(repo, "remote", "add", "origin", str(origin))
    git(repo, "fetch", "-q", "--depth", "1", "origin")
    git(repo, "reflog", "expire", "--expire=now", "--all")
    git(repo, "gc", "-q", "--prune=now")
    assert (repo / ".git" / "shallow").read_text().strip(), "the member did not become shallow"


def started(root):
    _, data = merge_request(root, START, source_ref="feature")
    decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))


def repositories(root):
    return [root] + [root / member for member in (A, B, C, D, E)]


def moved(root):
    """What a command could move: the open record's bytes, and in every repository its refs, HEAD, index and
    checkout as git lists them."""
    record = open_record(root)
    state = {"record": record.read_text() if record else None}
    for repo in repositories(root):
        state[str(repo)] = [git(repo, *args).stdout for args in (
            ("for-each-ref", "--format=%(refname) %(objectname)"), ("symbolic-ref", "-q", "HEAD"),
            ("ls-files", "--stage"), ("status", "--porcelain=v1", "--untracked-files=all"))]
    return state


def refused_with_the_way(answer, member, then):
    """The refusal names the member, its path and the quoted fetch, then the `qvt merge` command that goes on."""
    assert "refused" in answer, f"not refused: {outcome(answer)}"
    text = answer["text"]
    assert f"mem_{member.name}" in text and f"'{member}'" in text, text
    way = f"`git -C '{member}' fetch --unshallow`"
    assert way in text, text
    assert "object not found" not in text, text
    if then is not None:
        assert text.rindex(f"`{then}`") > text.index(way), text
    return text


@pytest.mark.parametrize("command", list(ENDS))
@pytest.mark.parametrize("role", list(ROLES))
def test_a_member_made_shallow_while_the_merge_waits_is_refused_then_freed(tmp_path, role, command):
    member = ROLES[role]
    root = stopped(tmp_path)
    made_shallow(root, member)
    work = Work()
    if command == "continue":
        resolve_left_conflicts(root)
    if role == "up-to-date":
        # Nothing of its history below its HEAD is read: the command ends the merge at once.
        answer = fresh(root, *COMMANDS[command])
        assert STATE_NAMES[answer.get("state", -1)] == ENDS[command], outcome(answer)
        assert ended(root, answer["merge_id"], work.as_data()) == ENDS[command]
        return
    before = moved(root)
    text = refused_with_the_way(fresh(root, *COMMANDS[command]), member, NAMED[command])
    assert moved(root) == before, "the refused command moved something"
    assert yaml.safe_load(open_record(root).read_text())["state"] == "awaiting_resolution"

    named = run_as_written(root, named_commands(text), work.as_data())
    assert named == command, (named, text)
    assert not (root / member / ".git" / "shallow").exists()
    assert way_on(root, work.as_data(), named, f"shallow {role}") == ENDS[command]


def test_status_of_a_merge_whose_member_became_shallow_names_the_way(tmp_path):
    root = stopped(tmp_path)
    made_shallow(root, C)
    before = moved(root)
    text = refused_with_the_way(fresh(root, STATUS), C, "qvt merge --status")
    assert moved(root) == before
    for command, place in named_commands(text):
        if place is not None:
            subprocess.run(["sh", "-c", command], cwd=root / place, check=True, capture_output=True)
    answer = fresh(root, STATUS)
    assert "refused" not in answer, outcome(answer)


@pytest.mark.parametrize("member", [C, A], ids=["conflicting", "fast-forward"])
def test_a_start_over_a_shallow_member_is_refused_before_anything_moves(tmp_path, member):
    root = merge_shape_workspace(tmp_path, SHAPES)
    made_shallow(root, member)
    before = moved(root)
    _, data = merge_request(root, START, source_ref="feature")
    with pytest.raises(RuntimeError) as raised:
        decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))
    text = getattr(raised.value, "machine_message", None) or str(raised.value)
    refused_with_the_way({"refused": True, "text": text}, member, None)
    assert moved(root) == before and open_record(root) is None

    for command, place in named_commands(text):
        assert place is not None, f"a start's refusal names a merge command: {text}"
        subprocess.run(["sh", "-c", command], cwd=root / place, check=True, capture_output=True)
    started(root)
    assert yaml.safe_load(open_record(root).read_text())["state"] == "awaiting_resolution"


def test_a_shallow_member_with_nothing_to_merge_is_merged(tmp_path):
    root = merge_shape_workspace(tmp_path, SHAPES)
    made_shallow(root, E)
    started(root)
    assert yaml.safe_load(open_record(root).read_text())["state"] == "awaiting_resolution"
    assert way_on(root, Work().as_data(), "continue", "shallow up-to-date from the start") == "completed"
    assert (root / E / ".git" / "shallow").exists()


def test_every_shallow_member_is_named_with_its_own_fetch(tmp_path):
    root = stopped(tmp_path)
    for member in (B, C):
        made_shallow(root, member)
    resolve_left_conflicts(root)
    text = refused_with_the_way(fresh(root, *COMMANDS["continue"]), B, NAMED["continue"])
    refused_with_the_way({"refused": True, "text": text}, C, NAMED["continue"])
    work = Work()
    assert run_as_written(root, named_commands(text), work.as_data()) == "continue"
    assert way_on(root, work.as_data(), "continue", "two shallow members") == "completed"


@pytest.mark.parametrize("nth", [3, 7])
def test_an_abort_killed_on_its_way_then_a_member_made_shallow_is_refused_then_finished(tmp_path, nth):
    """Wherever a killed abort left the record, the next abort over a member made shallow since is refused with the
    way, moving nothing, and the abort after the quoted fetch gives everything back."""
    for attempt in range(5):
        root = stopped(tmp_path / f"attempt{attempt}")
        abort_killed_at_write(root, nth)
        if open_record(root) is not None:
            break
    else:
        raise AssertionError(f"every abort killed at record write {nth} ran to its end")
    made_shallow(root, B)
    before = moved(root)
    text = refused_with_the_way(fresh(root, *COMMANDS["abort"]), B, NAMED["abort"])
    assert moved(root) == before, "the refused abort moved something"
    work = Work()
    assert run_as_written(root, named_commands(text), work.as_data()) == "abort"
    assert way_on(root, work.as_data(), "abort", f"shallow after an abort killed at write {nth}") == "aborted"
