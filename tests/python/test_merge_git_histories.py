"""The member merge on histories where a merge is more than one base and a few files: criss-cross histories (several
merge bases, which git merges over a virtual base made of them all) and a rename of more files than libgit2 looks at
by default. Each history is built once in mem_b of a workspace and merged through start, continue, abort and abort
with preserve; `git merge-tree --write-tree` and `git merge` on a copy of the same repository are the oracle."""

import subprocess

import pytest
import _qvt_core_testing as testing
import yaml

import test_merge_abort as abort
from conftest import feature_merge_workspace, git, request_id, rev
from test_merge_forward import merge
from test_merge_preserve import merge_call, preserve_request
from test_pull import APPLIED, MERGE_MODE, pull, rows_of
from test_pull import workspace as pull_workspace  # noqa: F401 (fixture)

START, CONTINUE, ABORT = 0, 1, 2
AWAITING_RESOLUTION, COMPLETED = 1, 6


def ten_lines(changed=None):
    changed = changed or {}
    return "".join(f"{changed.get(i, f'line {i}')}\n" for i in range(1, 11))


def commit_files(repo, files, message):
    for path, text in files.items():
        (repo / path).write_text(text)
        git(repo, "add", path)
    git(repo, "commit", "-q", "-m", message)
    return rev(repo)


def merged_with(repo, other, resolution, message):
    """`other` merged into the branch checked out, its result then rewritten with `resolution` before the commit (a
    merge whose resolution is a change of its own)."""
    git(repo, "merge", "-q", "--no-ff", "--no-commit", other, check=False)
    return commit_files(repo, resolution, message)


def criss_cross(b, l2_u, r2_t, conflict):
    """From O, L1 (main) changes line 2 of t.txt and R1 (feature) line 2 of u.txt; L2 merges R1 into L1 with `l2_u`
    as u.txt's line 2, R2 merges L1 into R1 with `r2_t` as t.txt's line 2. L2 and R2 then have two merge bases, L1 and
    R1, and a merge from either one alone is another merge than git's. With `conflict`, each side then also changes
    line 5 of c.txt its own way."""
    commit_files(b, {"t.txt": ten_lines(), "u.txt": ten_lines(), "c.txt": ten_lines()}, "O")
    git(b, "checkout", "-q", "-b", "r-side")
    git(b, "checkout", "-q", "main")
    l1 = commit_files(b, {"t.txt": ten_lines({2: "two left"})}, "L1")
    git(b, "checkout", "-q", "r-side")
    r1 = commit_files(b, {"u.txt": ten_lines({2: "two right"})}, "R1")
    git(b, "checkout", "-q", "main")
    merged_with(b, r1, {"u.txt": ten_lines({2: l2_u})}, "L2")
    git(b, "checkout", "-q", "r-side")
    merged_with(b, l1, {"t.txt": ten_lines({2: r2_t})}, "R2")
    if conflict:
        commit_files(b, {"c.txt": ten_lines({5: "five right"})}, "R3")
    git(b, "branch", "-q", "-f", "feature", "r-side")
    git(b, "checkout", "-q", "main")
    git(b, "branch", "-q", "-D", "r-side")
    if conflict:
        commit_files(b, {"c.txt": ten_lines({5: "five left"})}, "L3")
    assert len(git(b, "merge-base", "--all", "main", "feature").stdout.split()) == 2


def many_renames(b, count=1100):
    """main renames docs/ to manual/: `count` files unchanged and guide.txt with its first line rewritten; feature
    edits guide.txt's last line. Only the rename of guide.txt needs the inexact detection, over more candidates than
    libgit2's default limit of 1000 and fewer than git's. Made with fast-import: a checkout per file costs seconds."""
    guide = [f"guide line {i}\n" for i in range(1, 31)]

    def data(text):
        raw = text.encode()
        return b"data %d\n%s\n" % (len(raw), raw)

    def commit(ref, mark, parent, message, changes):
        head = b"commit %s\nmark :%d\ncommitter T <t@example.com> 1700000000 +0000\n" % (ref, mark)
        return head + data(message) + b"from %s\n" % parent + b"".join(changes) + b"\n"

    base = rev(b)
    added = [b"M 100644 inline docs/%04d.txt\n" % i + data(f"doc {i}\n" * 3) for i in range(count)]
    added.append(b"M 100644 inline docs/guide.txt\n" + data("".join(guide)))
    renamed = [b"R docs/%04d.txt manual/%04d.txt\n" % (i, i) for i in range(count)]
    renamed += [b"D docs/guide.txt\n", b"M 100644 inline manual/guide.txt\n" + data("".join(["guide, moved\n"] +
                                                                                         guide[1:]))]
    edited = [b"M 100644 inline docs/guide.txt\n" + data("".join(guide[:-1] + ["guide line 30, edited\n"]))]
    stream = (commit(b"refs/heads/main", 1, base.encode(), "docs", added) +
              commit(b"refs/heads/feature", 2, b":1", "edit the guide", edited) +
              commit(b"refs/heads/main", 3, b":1", "docs move to manual", renamed))
    subprocess.run(["git", "fast-import", "--quiet", "--force"], input=stream, cwd=b, check=True)
    git(b, "reset", "-q", "--hard", "main")


def renamed_on_both_sides(b):
    """main renames a.txt and b.txt, rewriting their first lines, and edits c.txt's last line; feature renames c.txt
    the same way and edits a.txt's and b.txt's last lines: on each side, renames the other side's edits need found by
    similarity, two candidates on main, one on feature."""
    lines = {name: [f"{name} line {i}\n" for i in range(1, 11)] for name in "abc"}

    def text(name, first=None, last=None):
        return "".join([first or lines[name][0]] + lines[name][1:-1] + [last or lines[name][-1]])

    commit_files(b, {f"{name}.txt": text(name) for name in "abc"}, "three files")
    git(b, "checkout", "-q", "-B", "feature")
    git(b, "mv", "c.txt", "c2.txt")
    commit_files(b, {"c2.txt": text("c", first="c, moved\n"), "a.txt": text("a", last="a, edited\n"),
                     "b.txt": text("b", last="b, edited\n")}, "c moves")
    git(b, "checkout", "-q", "main")
    for name in "ab":
        git(b, "mv", f"{name}.txt", f"{name}2.txt")
    commit_files(b, {"a2.txt": text("a", first="a, moved\n"), "b2.txt": text("b", first="b, moved\n"),
                     "c.txt": text("c", last="c, edited\n")}, "a and b move")


# Each history: how it is made, the member's settings it is merged under, and the resolution of git's conflict, if git
# stops on one.
HISTORIES = {
    # R2 takes line 2 of t.txt back to O's and L2 takes u.txt's back: git's result keeps both reverts, a merge from L1
    # alone loses the one of u.txt, from R1 alone the one of t.txt.
    "criss-cross-reverts": (lambda b: criss_cross(b, "line 2", "line 2", conflict=False), {}, None),
    # Both resolutions rewrite the line instead: git's merge is clean, a merge from either base alone conflicts.
    "criss-cross-rewrites": (lambda b: criss_cross(b, "two both", "two both", conflict=False), {}, None),
    # The reverts, and a conflict on c.txt git stops on too.
    "criss-cross-conflict": (lambda b: criss_cross(b, "line 2", "line 2", conflict=True), {},
                             {"c.txt": ten_lines({5: "five, both"})}),
    "many-renames": (many_renames, {}, None),
    # The exact renames are paired before git's limit counts what is left: one candidate on each side.
    "many-renames-diff-limit": (many_renames, {"diff.renameLimit": "1000"}, None),
    "many-renames-merge-limit": (many_renames, {"diff.renameLimit": "1", "merge.renameLimit": "1"}, None),
    # Both sides' candidates within the limit: both searched, as git searches them.
    "renamed-on-both-sides": (renamed_on_both_sides, {"merge.renameLimit": "2"}, None),
}


def workspace_with(base, history):
    """The clean feature workspace with mem_b's main and feature replaced by the history's two sides."""
    root = feature_merge_workspace(base, conflicting=False)
    b = root / "libs" / "b"
    make, settings, _ = HISTORIES[history]
    make(b)
    for name, value in settings.items():
        git(b, "config", name, value)
    assert git(b, "status", "--porcelain").stdout == ""
    return root, b


def git_merge_of(b, resolution):
    """What `git merge feature` into main makes in a copy of the member, resolved with `resolution` where it stops:
    the tree, and the paths it stopped on."""
    written = git(b, "merge-tree", "--write-tree", "--name-only", "main", "feature", check=False)
    lines = written.stdout.split("\n\n")[0].split()
    stopped = lines[1:] if written.returncode == 1 else []
    assert written.returncode in (0, 1) and bool(stopped) == bool(resolution), written
    if not resolution:
        return lines[0], []
    copy = b.parents[2] / (b.name + "-oracle")
    subprocess.run(["git", "clone", "-q", "--no-local", "-b", "main", str(b), str(copy)], check=True)
    for line in git(b, "config", "--local", "--get-regexp", r"^(merge|diff)\.", check=False).stdout.splitlines():
        git(copy, "config", *line.split(" ", 1))
    git(copy, "fetch", "-q", "origin", "feature")
    assert git(copy, "merge", "-q", "--no-edit", "FETCH_HEAD", check=False).returncode == 1
    resolve(copy, resolution)
    git(copy, "commit", "-q", "--no-edit")
    return rev(copy, "HEAD^{tree}"), stopped


def resolve(repo, resolution):
    for path, text in resolution.items():
        (repo / path).write_text(text)
        git(repo, "add", path)


def record_of(root, merge_id):
    return yaml.safe_load((root / ".qvt" / "merge" / f"{merge_id}.yaml").read_text())


def started(root):
    rid = request_id("start")
    response = merge(root, START, rid, source_ref="feature")
    return response, f"merge_op_{rid}_0001"


@pytest.mark.parametrize("history", sorted(HISTORIES))
def test_the_member_merge_is_gits_from_start_to_continue(tmp_path, history):
    """The start ends where git does: completed with git's tree, or stopped on git's paths; resolved as in git's
    merge, continue completes with git's tree, the root pinning it."""
    root, b = workspace_with(tmp_path, history)
    resolution = HISTORIES[history][2]
    expected_tree, expected_paths = git_merge_of(b, resolution)
    target, source = rev(b, "main"), rev(b, "feature")

    response, merge_id = started(root)
    if resolution:
        assert response[3] == AWAITING_RESOLUTION, response
        row = record_of(root, merge_id)["participants"]["mem_b"]
        assert (row["state"], row["conflict_paths"]) == ("conflicted", expected_paths)
        assert sorted(git(b, "diff", "--name-only", "--diff-filter=U").stdout.split()) == expected_paths
        resolve(b, resolution)
        response = merge(root, CONTINUE, merge_id=merge_id)
    assert response[3] == COMPLETED, response
    assert git(b, "rev-parse", "HEAD^1", "HEAD^2").stdout.split() == [target, source]
    assert rev(b, "HEAD^{tree}") == expected_tree
    assert git(b, "status", "--porcelain", "--untracked-files=all").stdout == ""
    lock = yaml.safe_load(git(root, "show", "HEAD:qvt.conf/qvt.lock.yml").stdout)
    assert lock["members"]["mem_b"]["commit"] == rev(b)


@pytest.mark.parametrize("preserve", [False, True], ids=["abort", "preserve"])
def test_a_criss_cross_stopped_on_its_conflict_is_given_back_by_abort(tmp_path, preserve):
    """Stopped on git's conflict over a virtual base, abort (with preserve or without) gives every repository back
    byte for byte, mem_b's index and work tree too."""
    root, b = workspace_with(tmp_path, "criss-cross-conflict")
    before = abort.workspace_state(root)
    response, merge_id = started(root)
    assert response[3] == AWAITING_RESOLUTION, response
    assert record_of(root, merge_id)["participants"]["mem_b"]["state"] == "conflicted"
    assert (b / ".git" / "MERGE_HEAD").exists()
    if preserve:
        merge_call(preserve_request(root)[1])
    else:
        merge_call(abort.abort_request(root))
    abort.archived_aborted_and_given_back(root, merge_id, before)
    assert git(b, "for-each-ref", "refs/qvt").stdout == ""


@pytest.mark.parametrize("history", ["criss-cross-reverts", "criss-cross-rewrites"])
def test_pull_merges_a_criss_cross_as_git_does(pull_workspace, history):  # noqa: F811 (the fixture imported above)
    """The remote's main is the history's R side, the member's main its L side: pull's merge mode merges them into
    git's tree (no conflict predicted from one base, no revert lost)."""
    b = pull_workspace / "libs" / "b"
    HISTORIES[history][0](b)
    git(b, "push", "-q", "origin", "feature:main")
    expected_tree, _ = git_merge_of(b, None)
    ours, theirs = rev(b, "main"), rev(b, "feature")

    envelope = pull(pull_workspace, sync=MERGE_MODE, targets=["mem_b"])
    assert rows_of(envelope) == [("mem_b", APPLIED)], envelope
    assert git(b, "rev-parse", "HEAD^1", "HEAD^2").stdout.split() == [ours, theirs]
    assert rev(b, "HEAD^{tree}") == expected_tree


def test_a_merge_git_would_search_for_renames_on_one_side_only_is_refused_before_anything_moves(tmp_path):
    """Under merge.renameLimit 1, git searches feature's one rename candidate by similarity and skips main's two (and
    stops on a.txt and b.txt, whose edits meet their deletions): a search this merge cannot make one side at a time. The start refuses naming the member and the setting, every
    repository as before."""
    root, b = workspace_with(tmp_path, "renamed-on-both-sides")
    git(b, "config", "merge.renameLimit", "1")
    assert git_merge_of(b, {"a.txt": "a\n", "b.txt": "b\n"})[1] == ["a.txt", "b.txt"]
    before = abort.workspace_state(root)
    with pytest.raises(RuntimeError) as raised:
        merge(root, START, request_id("start"), source_ref="feature")
    assert (raised.value.code, raised.value.member_id) == ("MergeValidationFailed", "mem_b")
    assert raised.value.machine_message.endswith(
        "git's merge would look for renames by similarity on one side only: the target's 2 rename candidates are past "
        "merge.renameLimit (1), which this merge cannot follow; set merge.renameLimit to at least 2, or merge with git")
    assert abort.workspace_state(root) == before


def test_an_abort_after_a_merge_cut_short_with_its_state_files_alone_names_no_commit(tmp_path):
    """A start killed inside mem_b's merge once git's merge state files were written and nothing else: the abort
    names the way out without a commit that was never made, and once it is taken, gives everything back."""
    root = feature_merge_workspace(tmp_path, conflicting=True)
    b = root / "libs" / "b"
    before = abort.workspace_state(root)
    _, merge_id = started(root)
    record = record_of(root, merge_id)
    row = record["participants"]["mem_b"]
    git(b, "merge", "--abort")
    (b / ".git" / "MERGE_HEAD").write_text(row["source_commit"] + "\n")
    for key in ("conflict_paths", "conflict_snapshot", "expected_merge_head", "resulting_commit"):
        row.pop(key, None)
    row["state"] = "planned"
    row["pending_action"] = {"kind": "true_merge", "target_branch": row["target_branch"],
                             "before_commit": row["before_commit"], "source_commit": row["source_commit"],
                             "commit_message": row["commit_message"], "expected_result": "expected_conflict"}
    record["state"] = "executing"
    (root / ".qvt" / "merge" / f"{merge_id}.yaml").unlink()
    testing.merge_store_create_open(str(root), yaml.safe_dump(record, sort_keys=False))

    with pytest.raises(RuntimeError) as raised:
        merge_call(abort.abort_request(root))
    assert (raised.value.code, raised.value.machine_message) == (
        "MergeRecoveryRequired",
        "member 'mem_b' at 'libs/b': the merge action of member 'mem_b' was cut short: no commit was made but git's "
        f"merge state was left on branch 'main'; run `git reset --hard {row['before_commit']}` in 'libs/b', then "
        "`qvt merge --abort` takes the merge back")
    git(b, "reset", "-q", "--hard", row["before_commit"])
    merge_call(abort.abort_request(root))
    abort.archived_aborted_and_given_back(root, merge_id, before)
