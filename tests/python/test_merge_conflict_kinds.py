"""Every conflict git's merge makes in a member is held by the coordinated merge, and every way the user resolves one
is the user's: a rename/modify, rename/delete or rename/rename conflict, both sides retargeting a symbolic link, both
sides moving a submodule or one moving it and the other removing it, a file on one side where the other has a
directory, or a file edited on one side and made a link on the other, stops the start awaiting resolution with the
conflict recorded; a continue commits exactly the tree the user staged,
an abort (plain or preserving) gives every repository back as it was before the start. A conflict resolved as ours,
as theirs or by deletion is a staged resolution: continue commits it, abort and preserve end the merge without
losing it. A member index git wrote split or sparse, and a tracked path longer than the system's path limit, are
refused for what they are, naming the way on, before anything moves. Each command that goes on runs in a fresh
process, as the user would run it."""

import os
import pathlib
import re
import subprocess

import pytest
import yaml

import test_merge_abort as abort
from conftest import feature_merge_workspace, git, request_id, rev, two_member_workspace
from test_merge_forward import merge, merge_request
from test_merge_preserve import preserve_request
from test_merge_start import merge as merge_data
from test_merge_user_git import (ABORT, CONTINUE, START, STATUS, archived, fresh, fresh_call, open_record,
                                 stopped_on_the_conflict)

COMPLETED, ABORTED = 6, 7


def commit_all(repo, message):
    git(repo, "add", "-A", ".")
    git(repo, "commit", "-q", "-m", message)


def write(repo, name, text):
    (repo / name).write_text(text)


def link(repo, name, target):
    path = repo / name
    if path.is_symlink() or path.exists():
        path.unlink()
    os.symlink(target, path)


# Each kind: the base commit's work, main's side and the feature side, each a function of the member's checkout.
# The base has r.txt with enough lines that git recognises a renamed copy with one line changed.
BASE_TEXT = "".join(f"line {n}\n" for n in range(1, 12))


def base(repo, kind=""):
    write(repo, "r.txt", BASE_TEXT)
    link(repo, "lnk", "one")
    if "gitlink" in kind:
        with_submodule(repo)


# A submodule "sub" in the member: a checkout of a small local repository whose commits "left" and "right" both
# branch from its first commit, so that neither side's move of the gitlink contains the other's.
def submodule_source(repo):
    source = repo.parents[2] / "sub-source"
    if not source.exists():
        subprocess.run(["git", "init", "-q", "-b", "main", str(source)], check=True)
        write(source, "s.txt", "first\n")
        commit_all(source, "first")
        for name in ("left", "right"):
            git(source, "checkout", "-q", "-b", name, "main")
            write(source, "s.txt", f"{name}\n")
            commit_all(source, name)
        git(source, "checkout", "-q", "main")
    return source


def with_submodule(repo):
    git(repo, "-c", "protocol.file.allow=always", "submodule", "add", "-q", str(submodule_source(repo)), "sub")


def moved_submodule(repo, name):
    """The submodule's checkout moved to its source's commit `name` and the gitlink staged there."""
    sub = repo / "sub"
    if not (sub / ".git").exists():
        git(repo, "-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init", "sub")
    git(sub, "checkout", "-q", "--detach", rev(submodule_source(repo), name))
    git(repo, "add", "sub")


def edited(text):
    return BASE_TEXT.replace("line 6\n", f"line 6 {text}\n")


KINDS = {
    "rename/modify": (
        lambda b: write(b, "r.txt", edited("main")),
        lambda b: (git(b, "mv", "r.txt", "moved.txt"), write(b, "moved.txt", edited("feature")))),
    "rename/delete": (
        lambda b: git(b, "rm", "-q", "r.txt"),
        lambda b: git(b, "mv", "r.txt", "moved.txt")),
    "rename/rename": (
        lambda b: git(b, "mv", "r.txt", "left.txt"),
        lambda b: git(b, "mv", "r.txt", "right.txt")),
    "symlink/symlink": (
        lambda b: link(b, "lnk", "main"),
        lambda b: link(b, "lnk", "feature")),
    "gitlink/gitlink": (
        lambda b: moved_submodule(b, "left"),
        lambda b: moved_submodule(b, "right")),
    "gitlink modify/delete": (
        lambda b: moved_submodule(b, "left"),
        lambda b: git(b, "rm", "-q", "sub")),
    "file/directory": (
        lambda b: write(b, "x", "a file\n"),
        lambda b: ((b / "x").mkdir(), write(b, "x/y.txt", "in a directory\n"))),
    "directory/file": (
        lambda b: ((b / "x").mkdir(), write(b, "x/y.txt", "in a directory\n")),
        lambda b: write(b, "x", "a file\n")),
    "file/symlink": (
        lambda b: write(b, "r.txt", edited("main")),
        lambda b: link(b, "r.txt", "lnk")),
}


def conflict_workspace(base_dir, kind):
    """Two members and the root with a "feature" branch each: mem_a one commit behind it (a fast-forward), mem_b
    diverged from it with the conflict `kind`. Answers the root."""
    root = two_member_workspace(base_dir)
    a, b = root / "libs" / "a", root / "libs" / "b"
    git(a, "checkout", "-q", "-b", "feature")
    write(a, "g.txt", "new\n")
    commit_all(a, "feature work")
    git(a, "checkout", "-q", "main")
    base(b, kind)
    commit_all(b, "base")
    main_side, feature_side = KINDS[kind]
    git(b, "checkout", "-q", "-b", "feature")
    feature_side(b)
    commit_all(b, "feature side")
    git(b, "checkout", "-q", "main")
    main_side(b)
    commit_all(b, "main side")
    git(root, "branch", "feature")
    return root


def started(root):
    """A real start in this process: the merge id, the record as it stopped and the workspace before the start."""
    before = abort.workspace_state(root)
    rid = request_id("start")
    merge(root, START, rid, source_ref="feature")
    merge_id = f"merge_op_{rid}_0001"
    return merge_id, yaml.safe_load(open_record(root, merge_id).read_text()), before


def stopped_on(base_dir, kind):
    root = conflict_workspace(base_dir, kind)
    merge_id, record, before = started(root)
    assert record["state"] == "awaiting_resolution", record.get("recovery_context")
    row = record["participants"]["mem_b"]
    assert row["state"] == "conflicted"
    b = root / "libs" / "b"
    assert row["conflict_paths"] == sorted(set(git(b, "diff", "--name-only", "--diff-filter=U").stdout.split()))
    # The status finds mem_b as the merge left it: no drift, the abort ready.
    live = {entry[1]: entry for entry in merge(root, STATUS)[6]}["mem_b"]
    assert (live[16], live[15]) == ([], True), live
    return root, merge_id, before


def staged_gitlink(b, name):
    """The submodule's checkout moved to its source's commit `name` and only that gitlink staged."""
    sub_commit = rev(submodule_source(b), name)
    git(b / "sub", "checkout", "-q", "--detach", sub_commit)
    git(b, "update-index", "--cacheinfo", f"160000,{sub_commit},sub")


# What the user stages as the resolution of each kind: the paths written, the paths removed (a glob) and a step of
# its own, before the work tree is staged as it is.
RESOLUTIONS = {
    "rename/modify": ({"moved.txt": edited("both")}, ["r.txt"], None),
    "rename/delete": ({"moved.txt": "kept\n"}, ["r.txt"], None),
    "rename/rename": ({"left.txt": edited("kept")}, ["r.txt", "right.txt"], None),
    "symlink/symlink": ({}, [], lambda b: link(b, "lnk", "both")),
    # Feature's commit, staged by its oid; main's by checking it out in the submodule (the `git add -A` below).
    "gitlink/gitlink": ({}, [], lambda b: staged_gitlink(b, "right")),
    "gitlink modify/delete": ({}, [], lambda b: moved_submodule(b, "left")),
    # Both kept, the file under another name.
    "file/directory": ({"x.file": "a file\n"}, ["x~*"], None),
    # The directory chosen: the file set aside removed.
    "directory/file": ({}, ["x~*"], None),
    # The link chosen, and the edit kept in a file of its own.
    "file/symlink": ({"r.edited": edited("main")}, ["r.txt~*", "r.txt"], lambda b: link(b, "r.txt", "lnk")),
}


def resolve(b, kind):
    written, removed, step = RESOLUTIONS[kind]
    for pattern in removed:
        for path in b.iterdir():
            if path.match(pattern):
                path.unlink()
    for name, text in written.items():
        write(b, name, text)
    if step:
        step(b)
    git(b, "add", "-A", ".")
    return git(b, "write-tree").stdout.strip()


def continued(root, merge_id, staged):
    """A continue in a fresh process completes, and mem_b's merge commit holds exactly the tree staged."""
    b = root / "libs" / "b"
    before_commit, feature = rev(b), rev(b, "feature")
    _, data = merge_request(root, CONTINUE)
    assert fresh(data) == f'["{merge_id}", {COMPLETED}, false]'
    record = archived(root, merge_id)
    assert record["state"] == "completed"
    assert record["participants"]["mem_b"]["state"] == "continued"
    assert rev(b, "HEAD^{tree}") == staged
    assert (rev(b, "HEAD^1"), rev(b, "HEAD^2")) == (before_commit, feature)
    assert git(b, "status", "--porcelain", "--untracked-files=all").stdout == ""
    assert not (b / ".git" / "MERGE_HEAD").exists()


def aborted(root, merge_id, before, preserve):
    """An abort (plain or preserving) in a fresh process ends the merge with every repository as before the start."""
    data = preserve_request(root)[1] if preserve else merge_request(root, ABORT)[1]
    assert fresh(data) == f'["{merge_id}", {ABORTED}, false]'
    abort.archived_aborted_and_given_back(root, merge_id, before)


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("way", ["continue", "abort", "preserve"])
def test_every_conflict_kind_is_held_and_ends_by_each_command(tmp_path, kind, way):
    """The start stops awaiting resolution on mem_b's conflict, recorded as git's index shows it; a continue commits
    exactly the resolution staged, an abort or a preserving abort gives everything back as before."""
    root, merge_id, before = stopped_on(tmp_path, kind)
    if way == "continue":
        continued(root, merge_id, resolve(root / "libs" / "b", kind))
    else:
        aborted(root, merge_id, before, way == "preserve")


# --- a content conflict resolved as ours, as theirs, by deletion ----------------------------------------------------

RESOLVED = {
    "ours": lambda b: (git(b, "checkout", "--ours", "f.txt"), git(b, "add", "f.txt")),
    "theirs": lambda b: (git(b, "checkout", "--theirs", "f.txt"), git(b, "add", "f.txt")),
    "deletion": lambda b: git(b, "rm", "-q", "f.txt"),
}


def followed(root, message):
    """Every git command the refusal quotes, run as written with `sh` in the member it names; answers them."""
    commands = re.findall(r"`(git [^`]*)` in '([^']*)'", message)
    assert commands, message
    for command, member in commands:
        done = subprocess.run(["sh", "-c", command], cwd=root / member, capture_output=True, text=True)
        assert done.returncode == 0, (command, done.stderr)
    assert message.endswith("then `qvt merge --abort` takes the merge back"), message
    return [command for command, _ in commands]


@pytest.mark.parametrize("resolution", sorted(RESOLVED))
@pytest.mark.parametrize("way", ["continue", "abort", "preserve"])
def test_a_conflict_resolved_as_ours_as_theirs_or_by_deletion_is_a_staged_resolution(tmp_path, resolution, way):
    """mem_b's conflict on f.txt resolved one of git's ways and staged. A continue commits exactly the staged tree.
    An abort, plain or preserving, refuses once naming the way that keeps the resolution: a stash where it differs
    from the before commit, Git's own merge abort where nothing differs (a stash would keep nothing and leave the
    merge in progress). Each quoted command works as written, and the abort then ends the merge: every repository as
    before the start, the resolution that differs kept in mem_b's stash."""
    root, merge_id, before = stopped_on_the_conflict(tmp_path)
    b = root / "libs" / "b"
    RESOLVED[resolution](b)
    staged = git(b, "write-tree").stdout.strip()
    if way == "continue":
        continued(root, merge_id, staged)
        return
    data = preserve_request(root)[1] if way == "preserve" else merge_request(root, ABORT)[1]
    refusal = fresh_call(data)["refused"]
    assert refusal[0] == "DirtyMember", refusal
    assert "a resolution of the conflict is staged there" in refusal[1], refusal
    commands = followed(root, refusal[1])
    assert commands == (["git merge --abort"] if resolution == "ours" else ["git stash push --include-untracked"])
    _, data = merge_request(root, ABORT)
    assert fresh(data) == f'["{merge_id}", {ABORTED}, false]'
    if resolution == "ours":
        abort.archived_aborted_and_given_back(root, merge_id, before)
        return
    assert rev(b, "stash@{0}^2^{tree}") == staged
    git(b, "stash", "drop", "-q")
    abort.archived_aborted_and_given_back(root, merge_id, before)


# --- a split or a sparse index in a member --------------------------------------------------------------------------

INDEX_FORMS = {
    "split": (lambda m: (git(m, "config", "core.splitIndex", "true"), git(m, "update-index", "--split-index")),
              "the Git index is a split index (core.splitIndex), which cannot be read here; `git config "
              "core.splitIndex false` then `git update-index --no-split-index` in '{path}' make it one file again, "
              "then {then}"),
    "sparse": (lambda m: git(m, "sparse-checkout", "init", "--sparse-index"),
               "the Git index is a sparse index (index.sparse), which cannot be read here; `git sparse-checkout "
               "disable` in '{path}' makes it a full index again, every tracked file checked out, then {then}"),
}
# What goes on once the commands ran, as each refusal names it.
GOES_ON = {
    START: "run the merge again",
    STATUS: "`qvt merge --continue` goes on or `qvt merge --abort` takes the merge back",
    CONTINUE: "`qvt merge --continue` goes on",
    ABORT: "`qvt merge --abort` takes the merge back",
}


def refused_naming(root, op, member, form, preserve=False):
    """`op` refused naming `member`, the index `form` and the Git commands placed in the member, then the command that
    goes on; the record and every repository left as they were."""
    shown = f"libs/{member[-1]}"
    then = ("`qvt merge --abort --preserve` takes the merge back keeping the work on top" if preserve
            else GOES_ON[op])
    text = INDEX_FORMS[form][1].replace("{path}", shown).replace("{then}", then)
    records = {path: path.read_bytes() for path in (root / ".qvt" / "merge").glob("*.yaml")}
    state = abort.workspace_state(root)
    with pytest.raises(RuntimeError) as raised:
        if preserve:
            merge_data(preserve_request(root)[1])
        else:
            merge(root, op, source_ref="feature" if op == START else None)
    assert (raised.value.code, raised.value.machine_message, raised.value.member_id) == (
        "GitCommandFailed", f"member '{member}' at '{shown}': {text}", member)
    assert {path: path.read_bytes() for path in (root / ".qvt" / "merge").glob("*.yaml")} == records
    assert abort.workspace_state(root) == state
    return text


@pytest.mark.parametrize("form", sorted(INDEX_FORMS))
@pytest.mark.parametrize("member", ["mem_a", "mem_b"])
def test_a_split_or_sparse_index_is_refused_before_anything_moves_naming_the_way(tmp_path, form, member):
    """A member whose index is split or sparse: the start, and on a stopped merge the status, continue, abort and
    preserve, each refuse naming the member, the setting and the Git commands that make the index whole, with
    nothing changed; once those commands have run as written in the member, the abort ends the merge."""
    make = INDEX_FORMS[form][0]
    root = feature_merge_workspace(tmp_path / "start", conflicting=True)
    make(root / "libs" / member[-1])
    refused_naming(root, START, member, form)
    if (form, member) == ("sparse", "mem_b"):
        return  # git writes no sparse index while a conflict is unmerged: only the start meets one there

    root, merge_id, before = stopped_on_the_conflict(tmp_path / "stopped")
    checkout = root / "libs" / member[-1]
    make(checkout)
    for op in (STATUS, CONTINUE, ABORT):
        refused_naming(root, op, member, form)
    text = refused_naming(root, ABORT, member, form, preserve=True)
    for command in re.findall(r"`(git [^`]*)`", text):
        done = subprocess.run(["sh", "-c", command], cwd=checkout, capture_output=True, text=True)
        assert done.returncode == 0, (command, done.stderr)
    _, data = merge_request(root, ABORT)
    assert fresh(data) == f'["{merge_id}", {ABORTED}, false]'
    abort.archived_aborted_and_given_back(root, merge_id, before)


# --- a tracked path longer than the system's path limit -------------------------------------------------------------

def test_a_clean_tracked_path_over_the_path_limit_is_refused_for_what_it_is(tmp_path):
    """mem_a holds a committed, clean file whose path from the filesystem root is longer than PATH_MAX (git reads
    it by a relative path, and finds it clean): the start refuses naming the path and the limit, not as changes,
    and changes nothing."""
    root = feature_merge_workspace(tmp_path, conflicting=True)
    a = root / "libs" / "a"
    relative = "/".join(["d" * 200] * 20) + "/" + "f" * 40
    home = os.getcwd()
    os.chdir(a)  # the path is short enough relative to the member, as git reads it
    try:
        os.makedirs(os.path.dirname(relative))
        pathlib.Path(relative).write_text("long\n")
    finally:
        os.chdir(home)
    git(a, "add", "-A")
    git(a, "commit", "-q", "-m", "a long path")
    assert git(a, "status", "--porcelain").stdout == ""
    records = sorted((root / ".qvt" / "merge").glob("*.yaml")) if (root / ".qvt" / "merge").exists() else []
    # What git reads of every repository (the files' own walk cannot take the long path).
    state = {path: abort.repository_state(root / path) for path in ("libs/a", "libs/b", ".")}
    with pytest.raises(RuntimeError) as raised:
        merge(root, START, source_ref="feature")
    length = len(str(a)) + 1 + len(relative)
    assert (raised.value.code, raised.value.member_id) == ("UnsupportedOperation", "mem_a")
    assert raised.value.machine_message.startswith("member 'mem_a' at 'libs/a': path '"), raised.value.machine_message
    assert raised.value.machine_message.endswith(
        f"' is {length} bytes long from the filesystem root, over this system's limit of {os.pathconf('/', 'PC_PATH_MAX')}"
        " bytes (PATH_MAX): the merge cannot read it; a shorter path for the file or the workspace lets the merge "
        "start"), raised.value.machine_message
    assert {path: abort.repository_state(root / path) for path in ("libs/a", "libs/b", ".")} == state
    assert (sorted((root / ".qvt" / "merge").glob("*.yaml")) if (root / ".qvt" / "merge").exists() else []) == records


# --- a sparse checkout ----------------------------------------------------------------------------------------------

def test_a_sparse_checkout_is_refused_at_start_for_what_it_is_naming_the_way(tmp_path):
    """mem_a is a sparse checkout (git finds it clean, its left-out files marked skip-worktree): the start refuses
    naming it and the command that checks every file out, and changes nothing; once that command has run, the same
    start stops on mem_b's conflict."""
    root = feature_merge_workspace(tmp_path, conflicting=True)
    a = root / "libs" / "a"
    for directory in ("docs", "keep"):
        (a / directory).mkdir()
        (a / directory / "t.txt").write_text(f"{directory}\n")
    git(a, "add", "-A")
    git(a, "commit", "-q", "-m", "two directories")
    git(a, "sparse-checkout", "set", "keep")
    assert not (a / "docs").exists() and git(a, "status", "--porcelain").stdout == ""
    skipped = [line for line in git(a, "ls-files", "-t").stdout.splitlines() if line.startswith("S ")]
    assert skipped == ["S docs/t.txt"], skipped
    state = {path: abort.repository_state(root / path) for path in ("libs/a", "libs/b", ".")}
    with pytest.raises(RuntimeError) as raised:
        merge(root, START, source_ref="feature")
    assert (raised.value.code, raised.value.member_id) == ("UnsupportedOperation", "mem_a")
    assert raised.value.machine_message == (
        "member 'mem_a' at 'libs/a': is a sparse checkout (1 tracked file marked skip-worktree in the index, left out "
        "of the work tree), which the merge cannot keep sparse; `git sparse-checkout disable` in 'libs/a' checks every "
        "tracked file out, then run the merge again"), raised.value.machine_message
    assert {path: abort.repository_state(root / path) for path in ("libs/a", "libs/b", ".")} == state
    assert not list((root / ".qvt" / "merge").glob("*.yaml")) if (root / ".qvt" / "merge").exists() else True
    git(a, "sparse-checkout", "disable")
    merge_id, record, _ = started(root)
    assert record["state"] == "awaiting_resolution", record.get("recovery_context")
    assert (a / "docs" / "t.txt").read_text() == "docs\n"


# --- the side git's merge sets beside a folder: a conflicted file of its own -----------------------------------------

@pytest.mark.parametrize("change, kept", [("edited", "the user's\n"), ("removed", None)])
def test_a_side_beside_a_folder_changed_since_is_the_users_work_and_the_abort_names_the_way(tmp_path, change, kept):
    """The file git's merge sets beside a folder (`x~<label>`) is a conflicted path of the merge, recorded as git
    records it: edited or removed since, it is the user's work, and the abort refuses before anything moves, naming
    commands that keep it; once they ran as written, the abort ends the merge."""
    root, merge_id, before = stopped_on(tmp_path, "file/directory")
    b = root / "libs" / "b"
    (beside,) = [path for path in b.iterdir() if path.name.startswith("x~")]
    assert beside.name in git(b, "diff", "--name-only", "--diff-filter=U").stdout.split()
    if kept is None:
        beside.unlink()
    else:
        beside.write_text(kept)
    state = abort.workspace_state(root)
    refusal = fresh_call(merge_request(root, ABORT)[1])["refused"]
    assert abort.workspace_state(root) == state
    assert refusal[0] == "DirtyMember", refusal
    assert f"conflicted file '{beside.name}' changed since the merge stopped" in refusal[1], refusal
    followed(root, refusal[1])
    _, data = merge_request(root, ABORT)
    assert fresh(data) == f'["{merge_id}", {ABORTED}, false]'
    if kept is not None:
        assert git(b, "show", f"stash@{{0}}:{beside.name}").stdout == kept
    git(b, "stash", "drop", "-q")
    abort.archived_aborted_and_given_back(root, merge_id, before)
