"""The user-work matrix: a merge left open (stopped on a conflict, or with an abort cut short), and the user's own Git
work done in it as git teaches, one state per row. For each state, on its own copy, `continue`, `abort` and `abort`
with preserve each run in a fresh process and either end the merge or are refused with a text that names the way on:
every command quoted in it runs with `sh` as written, in the repository the text places it in, then the `qvt merge`
command it names last runs in a fresh process and ends the merge, and those the text quotes after it run then. A
refusal that names no way on is a dead end and fails. At the end every commit the user made is reachable from a ref, every file the user wrote is still there or
kept in a reachable commit, and every repository is the completed merge or its before state with the user's work
kept. Status is held to the same: the commands its drift rows name, run as written, leave no user commit on no ref,
and it calls no row abortable that abort refuses.

The texts are read as the system writes its ways back: a quoted command runs in the repository named by the first
"in '<path>'" after it (before the next quoted `qvt` command), else in the target the text last introduced as
"member '<id>' at '<path>'" or "workspace root '@root' at '.'", else in the root. After each command the user's work
must still be kept: no text may name a reset or checkout before the step that keeps what it would discard. Before
every `continue` a conflict left is resolved and added, as a user does. Since each command must end the merge, at
least one does for every state.
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
import yaml

import _qvt_core
import test_merge_abort as abort
from conftest import (CONFLICT, FAST_FORWARD, TRUE_MERGE, UP_TO_DATE, copy_tree, decode, from_template, git,
                      head_branch, merge_shape_workspace, module_child_env, rev, run_fresh_merge,
                      submit_merge_acting_on)
from test_merge_forward import merge_request

START, CONTINUE, ABORT, STATUS = 0, 1, 2, 3
COMPLETED, ABORTED = 6, 7
STARTED, ARTIFACT = 1, 4
LOCK = "qvt.conf/qvt.lock.yml"

# mem_a fast-forwards, mem_b and mem_d merge cleanly, mem_c stops on a conflict in f.txt, mem_e is up to date.
SHAPES = (FAST_FORWARD, TRUE_MERGE, CONFLICT, TRUE_MERGE, UP_TO_DATE)
A, B, C, D, E = (pathlib.Path("libs") / name for name in "abcde")

COMMANDS = {"continue": (CONTINUE, None), "abort": (ABORT, None), "abort --preserve": (ABORT, True)}
NAMED = {"qvt merge --continue": "continue", "qvt merge --abort": "abort",
         "qvt merge --abort --preserve": "abort --preserve"}


def fresh(root, op, preserve=None):
    """One merge command in a process of its own: its refusal (code and texts) or its answer (state, message and
    each row's target, abortable flag and drift texts, the operation's drift texts)."""
    data = abort.abort_request(root, preserve) if op == ABORT else merge_request(root, op)[1]
    return run_fresh_merge(
        data,
        "if refusal:\n"
        "    result = {'refused': refusal[2], 'text': refusal[3] or refusal[1], 'str': refusal[1]}\n"
        "else:\n"
        "    r = answer[0]\n"
        "    result = {'state': r[3], 'merge_id': r[2], 'message': r[1][1].get(6), 'envelope': repr(r[1]),\n"
        "              'rows': [[row[1], row[15], [d[2] for d in row[16]], (row[17] or {}).get(2)] for row in r[6]],\n"
        "              'operation_drift': [d[2] for d in r[7]]}\n")


# --- reading a text's way on --------------------------------------------------------------------------------------

_QUOTED = re.compile(r"`([^`]+)`")
_IN = re.compile(r"\bin '([^']+)'")
_MEMBER = re.compile(r"(?:member|workspace root) '[^']+' at '([^']+)'")
_NAMED_TARGET = re.compile(r"(?:member|workspace root) '([^']+)'")


def named_commands(text):
    """Each quoted command of `text` in order, with the repository it runs in (a path as the text writes it)."""
    quoted = list(_QUOTED.finditer(text or ""))
    commands = []
    for index, match in enumerate(quoted):
        command = match.group(1)
        if command.startswith("qvt "):
            commands.append((command, None))
            continue
        end = next((later.start() for later in quoted[index + 1:] if later.group(1).startswith("qvt ")), len(text))
        after = _QUOTED.sub("", text[match.end():end])
        place = _IN.search(after)
        if place is None:
            member = None
            for member in _MEMBER.finditer(text[:match.start()]):
                pass
            place = member
        commands.append((command, place.group(1) if place else "."))
    return commands


def then_after(commands):
    """`named_commands` cut after the `qvt merge` command named last: what runs up to it, and what the text has run once
    that command has ended the merge (a stash it kept first popped back)."""
    last = max((index for index, (_, place) in enumerate(commands) if place is None), default=len(commands) - 1)
    return commands[:last + 1], commands[last + 1:]


def place_of(root, path):
    path = pathlib.Path(path)
    return path if path.is_absolute() else root / path


def run_as_written(root, commands, work):
    """Runs the shell commands of `named_commands` with `sh -c`, each in its repository, the user's work kept after
    each one (a text may not name a reset or checkout before the step that keeps what it would discard); answers the
    `qvt merge` command named last (None when there is none)."""
    last = None
    for command, place in commands:
        if place is None:
            assert command in NAMED, f"an unknown qvt command is named: {command}"
            last = NAMED[command]
            continue
        # Git's warnings name a path as its bytes, which need not be UTF-8.
        done = subprocess.run(["sh", "-c", command], cwd=place_of(root, place), capture_output=True, text=True,
                              errors="backslashreplace")
        assert done.returncode == 0, (command, place, done.stdout, done.stderr)
        user_work_kept(root, work, after=command)
    return last


# --- the user's work and the two ends -----------------------------------------------------------------------------

class Work:
    """What the user made: commits (per repository), refs, files written outside any commit (path and bytes),
    symbolic links put at a path (repository, path and the link's target), and files outside the workspace (path from
    the root, and bytes) that nothing may write."""

    def __init__(self):
        self.commits, self.refs, self.files, self.between = [], [], [], []
        self.links, self.outside = [], []
        # Repositories the user made inside a repository of the workspace (repository, path as git lists it).
        self.nested = []

    def commit(self, root, repo, path, text, message="user work"):
        (root / repo / path).write_text(text)
        git(root / repo, "add", path)
        git(root / repo, "commit", "-q", "-m", message)
        self.commits.append((str(repo), rev(root / repo)))

    def as_data(self):
        return {"commits": self.commits, "refs": self.refs, "files": self.files, "between": self.between,
                "links": self.links, "outside": self.outside, "nested": self.nested}


def link_kept_in_a_commit(repo, path, target):
    """Whether a commit reachable from a ref or a stash entry holds `path` as a symbolic link to `target`."""
    blob = subprocess.run(["git", "-C", str(repo), "hash-object", "--stdin"], input=target, capture_output=True,
                          text=True, check=True).stdout.strip()
    tips = git(repo, "stash", "list", "--format=%H").stdout.split()
    for commit in git(repo, "rev-list", "--all", *tips).stdout.split():
        if f"120000 blob {blob}\t{path}" in git_z(repo, "ls-tree", "-z", commit, "--", path):
            return True
    return False


def user_work_kept(root, work, after=None):
    said = f" after `{after}`" if after else ""
    for repo, commit in work["commits"]:
        holders = git(root / repo, "for-each-ref", "--contains", commit, "--format=%(refname)").stdout.split()
        # A stash entry below the newest is kept by the stash's own log, as `git stash` keeps it.
        holders += [entry for entry in git(root / repo, "stash", "list", "--format=%H").stdout.split()
                    if git(root / repo, "merge-base", "--is-ancestor", commit, entry, check=False).returncode == 0]
        assert holders, f"the user's commit {commit} in {repo} is reachable from no ref{said}"
    for repo, path in work.get("nested", ()):
        assert (root / repo / path / ".git").exists(), f"the user's repository {path} in {repo} is gone{said}"
    for repo, ref in work["refs"]:
        assert rev(root / repo, ref) is not None, f"the user's ref {ref} in {repo} is gone{said}"
    for repo, path, text in work["files"]:
        if (root / repo / path).is_file() and (root / repo / path).read_text() == text:
            continue
        blob = subprocess.run(["git", "-C", str(root / repo), "hash-object", "--stdin"], input=text,
                              capture_output=True, text=True, check=True).stdout.strip()
        # Objects are listed with their paths' bytes, which need not be UTF-8.
        objects = subprocess.run(["git", "-C", str(root / repo), "rev-list", "--all", "--objects"],
                                 capture_output=True, check=True).stdout.split()
        assert blob.encode() in objects, \
            f"the user's {path} in {repo} is neither in its checkout nor in a reachable commit{said}"
    for repo, path, target in work.get("links", []):
        place = root / repo / path
        if place.is_symlink() and os.readlink(place) == target:
            continue
        assert link_kept_in_a_commit(root / repo, path, target), \
            f"the user's link {path} -> {target} in {repo} is neither in its checkout nor in a reachable commit{said}"
    for path, text in work.get("outside", []):
        assert (root / path).read_bytes() == text.encode(), f"the file {path} outside the workspace was written{said}"


def git_z(repo, *args):
    """The NUL-separated entries a `-z` listing of git gives, each a path's bytes as the file system names it."""
    done = subprocess.run(["git", "-C", str(repo), *args], capture_output=True, check=True)
    return [os.fsdecode(entry) for entry in done.stdout.split(b"\0") if entry]


def user_paths(work, repo):
    """The paths the user wrote in `repo`: files, the directories they put them in, links, and the repositories they
    made inside it."""
    paths = set()
    for where, path, _ in work["files"] + work.get("links", []):
        if where == str(repo):
            parts = pathlib.PurePosixPath(path).parts
            paths |= {"/".join(parts[:end]) for end in range(1, len(parts) + 1)}
    return paths | {path for where, path in work.get("nested", ()) if where == str(repo)}


def settled(root, repo, work):
    """No merge in progress, nothing unmerged, and nothing changed in the checkout but what the user wrote there."""
    assert rev(root / repo, "MERGE_HEAD") is None, repo
    assert git(root / repo, "ls-files", "-u").stdout == "", repo
    changed = {entry[3:] for entry in git_z(root / repo, "status", "--porcelain=v1", "--untracked-files=all", "-z")
               if entry[2:3] == " " and not entry[3:].startswith(".qvt/merge/")}
    assert changed <= user_paths(work, repo), (repo, changed)


def ended(root, merge_id, work):
    """The merge archived completed or aborted, each repository at that end, the user's work kept."""
    assert not (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists()
    record = yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    user = {(repo, commit) for repo, commit in work["commits"]}
    for target, row in record["participants"].items():
        repo = pathlib.Path(row["path"])
        live = rev(root / repo)
        assert head_branch(root / repo) == row["target_branch"], (target, head_branch(root / repo))
        settled(root, repo, work)
        if record["state"] == "completed":
            # The merge's result: the before commit and the source both in its history, as the record and the
            # published lock say.
            for ancestor in (row["before_commit"], row["source_commit"]):
                assert git(root / repo, "merge-base", "--is-ancestor", ancestor, live, check=False).returncode == 0, \
                    (target, ancestor)
            if target != "@root":
                assert row["resulting_commit"] == live, target
        else:
            assert record["state"] == "aborted", record["state"]
            # The before commit, or the user's own commits on top of it, left where the user made them.
            on_top = git(root / repo, "rev-list", f"{row['before_commit']}..{live}").stdout.split()
            assert git(root / repo, "merge-base", "--is-ancestor", row["before_commit"], live,
                       check=False).returncode == 0, target
            assert all((str(repo), commit) in user for commit in on_top), (target, on_top)
    if record["state"] == "completed":
        assert record["publication"]["composition_commit"] == rev(root)
        lock = yaml.safe_load(git(root, "show", "HEAD:" + LOCK).stdout)
        assert {name: row["commit"] for name, row in lock["members"].items()} == {
            name: rev(root / row["path"]) for name, row in record["participants"].items() if name != "@root"}
    user_work_kept(root, work)
    return record["state"]


def conflicted_paths(repo):
    return sorted({entry.split("\t", 1)[1] for entry in git_z(repo, "ls-files", "-u", "-z")})


def conflicts_left(root):
    return any(conflicted_paths(root / "libs" / name) for name in "abcde")


def resolve_left_conflicts(root, work=None):
    """What a user does before `continue`: every conflicted file resolved and added (a resolution of the user's own
    under way is staged as it stands) where git can add it. A resolution written here is the user's work too, kept
    in `work`."""
    for name in "abcde":
        # A process killed inside its index write leaves the lock, and git add refuses there: the user runs the
        # continue, which names the lock and the way.
        if (root / "libs" / name / ".git" / "index.lock").exists():
            continue
        repo = root / "libs" / name
        for path in conflicted_paths(repo):
            if work is None or (str(repo.relative_to(root)), path) not in {(r, p) for r, p, _ in work["files"]}:
                (repo / path).write_text("resolved\n")
                if work is not None:
                    work["files"].append((str(repo.relative_to(root)), path, "resolved\n"))
            git(repo, "add", path)


# --- the states ---------------------------------------------------------------------------------------------------

def open_record(root):
    records = sorted((root / ".qvt" / "merge").glob("merge_op_*.yaml"))
    return records[0] if records else None


def stopped(base):
    """The merge started and stopped on mem_c's conflict; every other member merged or up to date."""
    root = merge_shape_workspace(base, SHAPES)
    _, data = merge_request(root, START, source_ref="feature")
    decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))
    assert yaml.safe_load(open_record(root).read_text())["state"] == "awaiting_resolution"
    return root


def started_with(base, stop_at, act, attempts=5):
    """A start whose progress is read from its events, `act(root, work)` done as soon as `stop_at(event)` holds; kept
    where the start left its record open. Answers the root and the user's work."""
    for attempt in range(attempts):
        work = Work()
        root = merge_shape_workspace(base / f"attempt{attempt}", SHAPES)
        rid, data = merge_request(root, START, source_ref="feature")
        acted = []

        def act_on(event):
            if not acted and stop_at(event):
                act(root, work)
                acted.append(True)

        submit_merge_acting_on(rid, data, act_on)
        if acted and open_record(root) is not None:
            return root, work
    raise AssertionError("no start stopped with its record open after the user's work")


def once(root, work, op, preserve=None):
    """A command the user ran in between, whatever it answered."""
    work.between.append(outcome(fresh(root, op, preserve)))


def abort_killed_at_write(root, nth):
    """An abort in a child process killed once its nth record write is reported (the kill lands a little later on a
    busy machine)."""
    rid, data = abort.abort_with_id(root)
    paths = [os.path.dirname(_qvt_core.__file__), os.path.dirname(__file__)]
    subprocess.run([sys.executable, "-c", abort._KILLED_AT_NTH, rid, data.hex(), str(nth), *paths], capture_output=True,
                   text=True, timeout=120, env=module_child_env())


def checkout_other_branch(root, work):
    git(root / A, "checkout", "-q", "-b", "other")
    work.refs.append((str(A), "refs/heads/other"))


def amend_result(root, work):
    git(root / B, "commit", "-q", "--amend", "-m", "my own words for this merge")
    work.commits.append((str(B), rev(root / B)))


def rebase_onto_own_branch(root, work):
    d = root / D
    git(d, "checkout", "-q", "-b", "mine", "HEAD^1")
    work.commit(root, D, "m.txt", "mine\n", "my branch")
    work.refs.append((str(D), "refs/heads/mine"))
    git(d, "checkout", "-q", "main")
    git(d, "rebase", "-q", "mine")
    work.commits += [(str(D), commit) for commit in git(d, "rev-list", "mine..main").stdout.split()]


def commit_on_result(root, work):
    work.commit(root, B, "mine.txt", "on top of the result\n")


def commit_at(base, stop_at, repo=D):
    return started_with(base, stop_at,
                        lambda root, work: work.commit(root, repo, "mine.txt", "before the start came\n"))


def merge_abort_then_continue(root, work):
    git(root / C, "merge", "--abort")
    once(root, work, CONTINUE)


def reset_elsewhere(root, work):
    git(root / B, "reset", "-q", "--hard", "HEAD~2")


def lock_edited(root, work):
    text = (root / LOCK).read_text() + "# my note\n"
    (root / LOCK).write_text(text)
    work.files.append((".", LOCK, text))


def lock_edit_committed(root, work):
    work.commit(root, ".", LOCK, (root / LOCK).read_text() + "# my note\n", "my note in the lock")


def manifest_edited(root, work):
    text = (root / "qvt.conf" / "qvt.yml").read_text() + "# my note\n"
    (root / "qvt.conf" / "qvt.yml").write_text(text)
    work.files.append((".", "qvt.conf/qvt.yml", text))


def lock_left(root, work):
    # As a `git` process the user stopped leaves it: nothing tells it from one a running process holds.
    work.commit(root, B, "mine.txt", "on top of the result\n")
    (root / B / ".git" / "index.lock").write_bytes(b"")


def untracked_then_continue(root, work):
    (root / C / "notes.txt").write_text("my notes\n")
    work.files.append((str(C), "notes.txt", "my notes\n"))
    once(root, work, CONTINUE)


def edit_up_to_date(root, work):
    (root / E / "f.txt").write_text("my edit\n")
    work.files.append((str(E), "f.txt", "my edit\n"))


def commit_up_to_date(root, work):
    work.commit(root, E, "mine.txt", "my commit\n")


def stash(root, work):
    (root / B / "f.txt").write_text("put aside\n")
    git(root / B, "stash", "-q")
    work.commits.append((str(B), rev(root / B, "refs/stash")))


def removed_and_put_back(root, work):
    kept = root.parent / "b-aside"
    subprocess.run(["cp", "-a", str(root / B), str(kept)], check=True)
    shutil.rmtree(root / B)
    subprocess.run(["cp", "-a", str(kept), str(root / B)], check=True)
    shutil.rmtree(kept)


def resolution_staged(root, work):
    (root / C / "f.txt").write_text("both sides\n")
    git(root / C, "add", "f.txt")
    work.files.append((str(C), "f.txt", "both sides\n"))


def commit_then_branch_below_it(root, work):
    work.commit(root, A, "mine.txt", "on top of the result\n")
    git(root / A, "checkout", "-q", "-b", "other", "HEAD~1")
    work.refs.append((str(A), "refs/heads/other"))


# A tracked file of a merged member replaced by what git tracks as a type change or a deletion: a symbolic link (to a
# notes file outside the workspace, or to another file of the member) or a directory holding a file of the user's.
NOTES = "my notes, outside the workspace\n"


def tracked_file_replaced_by_link(root, work, target):
    (root / B / "h.txt").unlink()
    os.symlink(target, root / B / "h.txt")
    work.links.append((str(B), "h.txt", target))


def link_outside(root, work):
    (root.parent / "notes.txt").write_text(NOTES)
    work.outside.append(("../notes.txt", NOTES))
    tracked_file_replaced_by_link(root, work, "../../../notes.txt")


def link_inside(root, work):
    # A write through it would change the member's f.txt, which `settled` finds.
    tracked_file_replaced_by_link(root, work, "f.txt")


def directory_at_tracked_file(root, work):
    (root / B / "h.txt").unlink()
    (root / B / "h.txt").mkdir()
    (root / B / "h.txt" / "note.txt").write_text("in my directory\n")
    work.files.append((str(B), "h.txt/note.txt", "in my directory\n"))


# --- repositories inside the workspace, index flags and a pruned merge result -------------------------------------

def linked_worktree(root, work):
    # `git worktree add ../wt` from a member lands beside it, inside the root.
    git(root / B, "worktree", "add", "-q", "../wt")
    # The state is copied elsewhere: both links between the worktree and its repository made relative, as
    # `git worktree add --relative-paths` of a newer git writes them.
    (root / "libs" / "wt" / ".git").write_text("gitdir: ../b/.git/worktrees/wt\n")
    (root / B / ".git" / "worktrees" / "wt" / "gitdir").write_text("../../../../wt/.git\n")
    work.refs.append((str(B), "refs/heads/wt"))
    (root / "libs" / "wt" / "notes.txt").write_text("my notes in the worktree\n")
    work.files.append(("libs/wt", "notes.txt", "my notes in the worktree\n"))
    work.nested.append((".", "libs/wt/"))


def nested_repository(root, work):
    tools = B / "tools"
    git(root / B, "init", "-q", "-b", "main", "tools")
    work.commit(root, tools, "t.txt", "my tool\n", "my tool")
    (root / tools / "notes.txt").write_text("not committed\n")
    work.files.append((str(tools), "notes.txt", "not committed\n"))
    work.nested.append((str(B), "tools/"))


def flagged_then_edited(flag):
    def edit(root, work):
        git(root / B, "update-index", flag, "f.txt")
        (root / B / "f.txt").write_text("edited under the flag\n")
        work.files.append((str(B), "f.txt", "edited under the flag\n"))
    return edit


def intent_to_add(root, work):
    (root / B / "new.txt").write_text("intended\n")
    git(root / B, "add", "-N", "new.txt")
    work.files.append((str(B), "new.txt", "intended\n"))


def result_pruned(root, work):
    # Nothing but the member's branch and reflogs held the merge result: once the user reset to the before commit,
    # expired the reflogs and pruned, the repository no longer holds it.
    row = yaml.safe_load(open_record(root).read_text())["participants"]["mem_b"]
    git(root / B, "reset", "-q", "--hard", row["before_commit"])
    git(root / B, "reflog", "expire", "--expire=now", "--all")
    git(root / B, "gc", "-q", "--prune=now")
    assert git(root / B, "cat-file", "-e", row["resulting_commit"], check=False).returncode != 0, \
        "the merge result is still held"


def result_pruned_then_commit(root, work):
    # Not at its before commit any more: the user's commit on top of it, and the result gone.
    result_pruned(root, work)
    work.commit(root, B, "mine.txt", "on top of the before commit\n")


def bisect_then_flagged_edit(root, work):
    # A bisect under way, HEAD detached at the commit it tests, the only change an edit its index mark hides: the
    # checkout that puts the member back on its branch would discard it.
    git(root / B, "bisect", "start", "HEAD", "HEAD~2")
    assert git(root / B, "symbolic-ref", "-q", "HEAD", check=False).returncode != 0, "the bisect checked nothing out"
    flagged_then_edited("--assume-unchanged")(root, work)


# The conflicted member's own work beside its resolution, or instead of it: all of it the user's.
def keep(root, work, repo, path, text, stage=False):
    (root / repo / path).write_text(text)
    if stage:
        git(root / repo, "add", path)
    work.files.append((str(repo), path, text))


def conflict_edited(root, work):
    keep(root, work, C, "f.txt", "my resolution under way\n")


def resolution_with_new_file(root, work):
    resolution_staged(root, work)
    keep(root, work, C, "new.txt", "my new file\n", stage=True)


def resolution_beside_untracked(root, work):
    resolution_staged(root, work)
    keep(root, work, C, "notes.txt", "my notes\n")


def resolution_edited_again(root, work):
    resolution_staged(root, work)
    keep(root, work, C, "f.txt", "both sides, and more\n")


def resolution_unstaged_again(root, work):
    git(root / C, "checkout", "--theirs", "f.txt")
    git(root / C, "add", "f.txt")
    git(root / C, "restore", "--staged", ".")


def conflict_made_again(root, work):
    git(root / C, "merge", "--abort")
    git(root / C, "merge", "-q", "feature", check=False)


# A Git operation of the user's own stopped on a conflict in a merged member, its resolution under way and another
# file edited meanwhile: the operation's own abort would take both away. Git's stash ends a cherry-pick with it; a
# rebase stays in progress. With `flag`, the other file's edit is hidden from git by that index mark.
def operation_stopped(start, flag=None):
    def make_state(root, work):
        b = root / B
        work.commit(root, B, "h.txt", "mine on main\n", "my change on main")
        git(b, "checkout", "-q", "-b", "mine", "HEAD~1")
        work.commit(root, B, "h.txt", "mine on my branch\n", "my change on my branch")
        work.refs.append((str(B), "refs/heads/mine"))
        start(b)
        assert git(b, "ls-files", "-u", "h.txt").stdout, "the operation did not stop on its conflict"
        keep(root, work, B, "h.txt", "my resolution under way\n")
        if flag:
            git(b, "update-index", flag, "f.txt")
        keep(root, work, B, "f.txt", "edited while it stood\n")
    return make_state


def rebase_onto_main(b):
    git(b, "rebase", "-q", "main", check=False)


def cherry_pick_onto_main(b):
    git(b, "checkout", "-q", "main")
    git(b, "cherry-pick", "mine", check=False)


def resolution_beside_untracked_then_continue(root, work):
    resolution_beside_untracked(root, work)
    once(root, work, CONTINUE)


def resolution_committed_with_more(root, work):
    resolution_staged(root, work)
    git(root / C, "commit", "-q", "--no-edit")
    work.commits.append((str(C), rev(root / C)))
    work.commit(root, C, "mine.txt", "on top of my resolution\n")


def first_record_write(event):
    return event[5] == ARTIFACT and str(event[17]).startswith(".qvt/merge/")


def mem_d_started(event):
    return event[5] == STARTED and str(event[7]) == "mem_d"


# Each row: its name and how the user made it: what the user did to the merge stopped on its conflict, recording in
# `work` what is theirs; ("start", when[, repository]) for a commit in mem_d (or that repository) made as soon as the
# start reports `when`; ("killed abort", nth[, act]) for an abort of the stopped merge killed at its nth record write (then
# `act(root, work)`, the user's work done after it).
ROWS = {
    "checkout -b in a fast-forwarded member": checkout_other_branch,
    # A commit only the target branch holds while another branch is checked out: a way back that moves the target
    # branch keeps the commit first.
    "commit on a result, then checkout -b at the commit below": commit_then_branch_below_it,
    "commit --amend of a result": amend_result,
    "rebase of a result onto the user's branch": rebase_onto_own_branch,
    "commit on top of a result": commit_on_result,
    "commit in an unreached member at the first record write": ("start", first_record_write),
    "commit in an unreached member at its start event": ("start", mem_d_started),
    "commit in the root at the first record write": ("start", first_record_write, "."),
    "merge --abort in the conflicted member, then continue": merge_abort_then_continue,
    "reset --hard to another commit": reset_elsewhere,
    "root lock file edited": lock_edited,
    "root lock file edit committed": lock_edit_committed,
    "a stopped git's lock file beside a commit on a merge result": lock_left,
    "root manifest edited": manifest_edited,
    "untracked file in the conflicted member, then continue": untracked_then_continue,
    "edit in an up-to-date member": edit_up_to_date,
    "commit in an up-to-date member": commit_up_to_date,
    "stash in a merged member": stash,
    "member directory removed and put back": removed_and_put_back,
    "resolution staged": resolution_staged,
    # Links and directories the user put at a tracked path: nothing is written through a link, nor outside.
    "tracked file in a merged member replaced by a link outside the workspace": link_outside,
    "tracked file in a merged member replaced by a link to another of its files": link_inside,
    "tracked file in a merged member replaced by a directory": directory_at_tracked_file,
    # Repositories of the user's inside the workspace, index flags hiding an edit, a merge result pruned.
    "linked worktree added from a merged member into the root": linked_worktree,
    "nested repository inside a merged member": nested_repository,
    "assume-unchanged file edited in a merged member": flagged_then_edited("--assume-unchanged"),
    "skip-worktree file edited in a merged member": flagged_then_edited("--skip-worktree"),
    "add -N in a merged member": intent_to_add,
    "merged member reset to its before commit, its result pruned": result_pruned,
    "merged member reset to its before commit, its result pruned, then a commit on top": result_pruned_then_commit,
    # The conflicted member's own work beyond a staged resolution.
    "conflicted file edited, not staged": conflict_edited,
    "resolution staged with a new file": resolution_with_new_file,
    "resolution staged beside an untracked file": resolution_beside_untracked,
    "resolution staged, then edited again": resolution_edited_again,
    "resolution staged, then unstaged again": resolution_unstaged_again,
    "conflict made again by hand": conflict_made_again,
    "resolution staged beside an untracked file, then continue": resolution_beside_untracked_then_continue,
    "resolution committed with more on top": resolution_committed_with_more,
    # The user's own Git operation stopped in a merged member, with work under way.
    "rebase stopped on a conflict in a merged member, its resolution under way": operation_stopped(rebase_onto_main),
    "cherry-pick stopped on a conflict in a merged member, its resolution under way":
        operation_stopped(cherry_pick_onto_main),
    "rebase stopped on a conflict in a merged member, an assume-unchanged file edited meanwhile":
        operation_stopped(rebase_onto_main, "--assume-unchanged"),
    "bisect under way in a merged member, an assume-unchanged file edited meanwhile": bisect_then_flagged_edit,
}
# Where the record proves what the user did, the command goes on by itself, or refuses: its first answer.
FIRST_ANSWER = {
    # mem_d was never acted on: abort leaves it as the user left it, the user's commit where it is, and says so;
    # continue refuses it, since the plan was made for its before commit.
    ("commit in an unreached member at the first record write", "abort"): "aborted",
    ("commit in an unreached member at the first record write", "continue"): "refused",
    # The user put the conflicted member back exactly at its before commit: abort takes it as rolled back.
    ("merge --abort in the conflicted member, then continue", "abort"): "aborted",
    # The root is never left to the user: abort refuses over it.
    ("commit in the root at the first record write", "abort"): "refused",
    # The member stands exactly where the abort takes it: the missing result proves nothing the abort needs.
    ("merged member reset to its before commit, its result pruned", "abort"): "aborted",
}

# An abort killed at each record write it reports before its archive (a kill at the last one lands after the archive
# on a busy machine: the abort has ended and there is no state left to go on from).
ABORT_WRITES = 12
for nth in range(1, ABORT_WRITES + 1):
    ROWS[f"abort killed at record write {nth}"] = ("killed abort", nth)
# The abort killed in the conflicted member's checkout (its abort pending), then the user's resolution staged there:
# bytes the abort never writes, which no way on may discard.
ROWS["resolution staged after an abort killed at record write 3"] = ("killed abort", 3, resolution_staged)
# The same kill, then the user's edit of the file still in conflict there, left unstaged: git's own `merge --abort`
# would write the file back over the edit, and no way on may.
ROWS["conflicted file edited, not staged, after an abort killed at record write 3"] = ("killed abort", 3,
                                                                                      conflict_edited)


def make(row, base):
    work = Work()
    how = ROWS[row]
    if isinstance(how, tuple) and how[0] == "start":
        root, work = commit_at(base, *how[1:])
    elif isinstance(how, tuple):
        # The kill is sent from the event reader, behind the abort: where it landed after the archive, the abort
        # ended and another is tried.
        for attempt in range(5):
            root = stopped(base / f"attempt{attempt}")
            abort_killed_at_write(root, how[1])
            if open_record(root) is not None:
                break
        else:
            raise AssertionError(f"every abort killed at record write {how[1]} ran to its end")
        for act in how[2:]:
            act(root, work)
    else:
        root = stopped(base)
        how(root, work)
    record = yaml.safe_load(open_record(root).read_text())
    work.between.append(f"record {record['state']}: " + ", ".join(
        f"{target} {entry['state']}" + (" (pending action)" if entry.get("pending_action") else "")
        for target, entry in sorted(record["participants"].items())))
    return {"root": str(root.relative_to(base)), "work": work.as_data()}


def state_of(row, base):
    """The row's state made once per process and copied below `base`: the root and the user's work."""
    made = from_template(("user work", row), base, lambda directory: make(row, directory))
    return base / made["root"], made["work"]


# --- the matrix ---------------------------------------------------------------------------------------------------

LOG = os.environ.get("QVT_USER_WORK_LOG")


def log(row, command, steps):
    """Appends what a row's command did to the file QVT_USER_WORK_LOG names (one JSON line each), for a table of
    today's answers."""
    if LOG:
        with open(LOG, "a") as out:
            out.write(json.dumps({"row": row, "command": command, "steps": steps}) + "\n")


STATE_NAMES = ("executing", "awaiting_resolution", "halted", "finalizing", "preserving", "rolling_back", "completed",
               "aborted", "recovery_required", "idle")


def outcome(answer):
    if "refused" in answer:
        return f"refused {answer['refused']}: {answer['text']}"
    return f"answered {STATE_NAMES[answer['state']]}" + (f": {answer['message']}" if answer["message"] else "")


def expected_first(root, row, command, answer, work):
    expected = FIRST_ANSWER.get((row, command))
    if expected == "refused":
        assert "refused" in answer, f"`{command}` should refuse this state: {outcome(answer)}"
        if row == "commit in the root at the first record write":
            assert "'@root'" in answer["text"], f"the refusal does not name the root: {outcome(answer)}"
    elif expected == "aborted":
        assert answer.get("state") == ABORTED, f"`{command}` should take this state back by itself: {outcome(answer)}"
        if row == "commit in an unreached member at the first record write":
            assert "mem_d" in answer["envelope"], f"the answer does not name the member it left: {answer['envelope']}"
            assert [str(D), rev(root / D)] == list(work["commits"][-1]), "mem_d is not where the user left it"


def way_on(root, work, command, row, rounds=5):
    """`command` in a fresh process, then each way on its texts name, until the merge ends. A continue that stops on
    a conflict again is resolved and continued, as the user would."""
    record = open_record(root)
    assert record is not None, "the state holds no open merge"
    first, merge_id = command, record.name[:-len(".yaml")]
    # The state's work is shared by every command tried on it: what this one's user adds is its own.
    work = dict(work, files=list(work["files"]))
    steps = [f"(made with: {note})" for note in work["between"]]
    afterwards = []
    try:
        for round_ in range(rounds):
            if command == "continue":
                resolve_left_conflicts(root, work)
            answer = fresh(root, *COMMANDS[command])
            steps.append(outcome(answer))
            if round_ == 0:
                expected_first(root, row, command, answer, work)
            if answer.get("state") in (COMPLETED, ABORTED):
                assert answer["merge_id"] == merge_id, answer
                if afterwards:
                    run_as_written(root, afterwards, work)
                    steps.append("then ran " + "; ".join(f"`{c}` in '{p}'" for c, p in afterwards))
                return ended(root, merge_id, work)
            afterwards = []
            if command == "continue" and "state" in answer and conflicts_left(root):
                continue
            text = answer.get("text") if "refused" in answer else answer.get("message")
            commands, afterwards = then_after(named_commands(text))
            named = run_as_written(root, commands, work)
            assert named is not None, f"`{command}` is a dead end: its text names no way on: {outcome(answer)}"
            steps.append("ran " + "; ".join(f"`{c}` in '{p}'" if p else f"`{c}`" for c, p in commands))
            command = named
        raise AssertionError(f"the merge did not end after {rounds} ways on: {steps}")
    finally:
        log(row, first, steps)


@pytest.mark.parametrize("row", list(ROWS))
def test_continue_ends_the_merge_or_names_the_way_on(tmp_path, row):
    way_on(*state_of(row, tmp_path), "continue", row)


@pytest.mark.parametrize("row", list(ROWS))
def test_abort_ends_the_merge_or_names_the_way_on(tmp_path, row):
    way_on(*state_of(row, tmp_path), "abort", row)


@pytest.mark.parametrize("row", list(ROWS))
def test_abort_with_preserve_ends_the_merge_or_names_the_way_on(tmp_path, row):
    way_on(*state_of(row, tmp_path), "abort --preserve", row)


@pytest.mark.parametrize("row", list(ROWS))
def test_status_names_ways_that_keep_the_users_commits(tmp_path, row):
    """Each drift row's commands, run as written on a copy of their own, leave every user commit on a ref; a row is
    abortable only when abort would take it."""
    root, work = state_of(row, tmp_path / "state")
    inside = root.relative_to(tmp_path / "state")
    status = fresh(root, STATUS)
    assert "refused" not in status, outcome(status)
    copy_tree(tmp_path / "state", tmp_path / "abort")
    aborted = fresh(tmp_path / "abort" / inside, ABORT)
    log(row, "status", [f"{target} abortable={flag}: {drift}" for target, flag, drift, _ in status["rows"] if drift or
                        not flag] + [f"operation: {text}" for text in status["operation_drift"]] +
        [f"abort: {outcome(aborted)}"])

    texts = [text for _, _, drift, _ in status["rows"] for text in drift] + status["operation_drift"]
    for index, text in enumerate(texts):
        commands = named_commands(text)
        assert commands, f"a drift row names no way on: {text}"
        copy_tree(tmp_path / "state", tmp_path / f"drift{index}")
        # A text names a lock file by its whole path: on the copy, the copy's own.
        commands = [(command.replace(str(tmp_path / "state"), str(tmp_path / f"drift{index}")), place)
                    for command, place in commands]
        run_as_written(tmp_path / f"drift{index}" / inside, commands, work)

    if "refused" in aborted:
        abortable = {target: flag for target, flag, _, _ in status["rows"]}
        assert not all(abortable.values()), f"status calls every row abortable while abort refuses: {outcome(aborted)}"
        # The members the refusal is about; those it names after it says what it recorded before refusing are the
        # steps it took.
        refused_over = aborted["text"].split("; before refusing, this command recorded:")[0]
        for member in _NAMED_TARGET.findall(refused_over):
            assert abortable.get(member) is False, (member, outcome(aborted))


# --- commits made on what a killed abort had already taken back ---------------------------------------------------

def taken_back_then_committed(base, pick):
    """An abort of the stopped merge killed at the first record write after which `pick(record)` names a target it had
    already taken back while the merge is still rolling back; then the user's commit on that target, as a `git commit`
    of another front end makes it. Answers the root, the user's work and the target."""
    for nth in range(1, ABORT_WRITES):
        row = f"abort killed at record write {nth}"
        root, work = state_of(row, base / f"write{nth}")
        record = yaml.safe_load(open_record(root).read_text())
        target = pick(record) if record["state"] == "rolling_back" else None
        if target is not None:
            work = dict(work, commits=list(work["commits"]))
            repo = pathlib.Path(record["participants"][target]["path"])
            (root / repo / "mine.txt").write_text("committed meanwhile\n")
            git(root / repo, "add", "mine.txt")
            git(root / repo, "commit", "-q", "-m", "committed meanwhile")
            work["commits"].append((str(repo), rev(root / repo)))
            return root, work, target
    raise AssertionError("no killed abort left such a target taken back")


def aborted_row(name):
    return lambda record: name if record["participants"][name]["state"] == "aborted" else None


@pytest.mark.parametrize("target", ["@root", "mem_c"])
def test_a_commit_on_what_the_killed_abort_took_back_is_named_with_a_way_that_ends_it(tmp_path, target):
    """The root and the conflicted member, each already taken back by an abort that was killed before its end, then
    committed on: a continue and the next abort each name that target and the way on (the
    continue's is the abort's); the abort's, run as written, ends the merge with the commit kept."""
    root, work, picked = taken_back_then_committed(tmp_path, aborted_row(target))
    for command in ("continue", "abort"):
        first = fresh(root, *COMMANDS[command])
        assert "refused" in first, outcome(first)
        assert f"'{picked}'" in first["text"], outcome(first)
        commands = named_commands(first["text"])
        assert commands and commands[-1] == ("qvt merge --abort", None), f"no way on is named: {outcome(first)}"
    assert way_on(root, work, "abort", f"commit on {target} taken back") == "aborted"
