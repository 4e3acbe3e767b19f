"""`stage` and `stash` through `call`, on real repositories, with `git` as the oracle."""

import contextlib
import os
import re
import shutil
import subprocess

import pytest

from conftest import call, decode, git, message, meta, mounted, request_id, tree_state
from test_branch_commit import member, refused, selection, workspace  # noqa: F401 (fixture)

OK = 1


def cached(directory):
    return sorted(git(directory, "diff", "--cached", "--name-only").stdout.split())


def stage(root, cwd, paths, all_=None, targets=None, **meta_fields):
    fields = {"invocation": {1: str(cwd)}}
    if targets is not None:
        fields["selection"] = selection(*targets)
    fields.update(meta_fields)
    return decode(call("stage", message(meta(request_id("stage"), **fields), str(cwd), paths, all_)))


def dirty(root):
    """A new file in the root and in each member, and an edit of each member's tracked file."""
    (root / "top.txt").write_text("top\n")
    for name in ("mem_a", "mem_b"):
        (member(root, name) / "new.txt").write_text(name + " new\n")
        (member(root, name) / "f.txt").write_text(name + " edited\n")


def test_stage_routes_each_path_to_the_repository_that_owns_it(workspace):
    root = workspace
    dirty(root)
    answer = stage(root, root / "libs", ["a/new.txt", "b/f.txt", "../top.txt"])
    assert answer[1][1][4] == OK
    assert cached(root) == ["top.txt"]
    assert cached(member(root, "mem_a")) == ["new.txt"]
    assert cached(member(root, "mem_b")) == ["f.txt"]


def test_stage_a_directory_holding_members_stages_them_whole(workspace):
    root = workspace
    dirty(root)
    stage(root, root, ["libs"])
    assert cached(member(root, "mem_a")) == ["f.txt", "new.txt"]
    assert cached(member(root, "mem_b")) == ["f.txt", "new.txt"]
    # The member checkouts never enter the root index, nor does the untouched top file.
    assert cached(root) == []


def test_stage_all_stages_every_repository(workspace):
    root = workspace
    dirty(root)
    stage(root, root / "libs" / "a", [], all_=True)
    assert cached(root) == ["top.txt"]
    for name in ("mem_a", "mem_b"):
        assert cached(member(root, name)) == ["f.txt", "new.txt"]


def test_stage_all_with_a_selection_stages_only_the_selected(workspace):
    root = workspace
    dirty(root)
    stage(root, root, [], all_=True, targets=["mem_b"])
    assert cached(root) == []
    assert cached(member(root, "mem_a")) == []
    assert cached(member(root, "mem_b")) == ["f.txt", "new.txt"]


@pytest.mark.parametrize("cwd,paths,all_,targets,code,text", [
    ("", [], None, None, "InvalidRequest", "nothing specified to stage; pass pathspecs or -A"),
    ("", ["libs/a/new.txt"], None, ["mem_b"], "InvalidRequest",
     "pathspec routes to member 'libs/a' which is outside the selected targets [mem_b]"),
    ("libs", ["../../outside.txt"], None, None, "PathEscape", None),
    ("", ["libs/a/new.txt", "/etc/passwd"], None, None, "PathEscape", None),
])
def test_stage_refusals_stage_nothing(workspace, cwd, paths, all_, targets, code, text):
    root = workspace
    dirty(root)
    before = tree_state(root)
    error = refused(stage, root, root / cwd, paths, all_, targets)
    assert error.code == code
    if text is not None:
        assert error.machine_message == text
    assert tree_state(root) == before


@pytest.mark.parametrize("paths, text", [
    (["libs/a/new.txt", "libs/b/typo.txt"],
     "member 'mem_b' at 'libs/b': pathspec 'typo.txt' did not match any files"),
    (["libs/a/new.txt", "libs/b/skip.log"],
     "member 'mem_b' at 'libs/b': path 'skip.log' is ignored by one of your .gitignore files; nothing was staged"),
    (["libs/a/new.txt", "libs/b/link/f.txt"],
     "member 'mem_b' at 'libs/b': pathspec 'link/f.txt' is beyond a symbolic link"),
    (["libs/a/new.txt", "top-typo.txt"], "pathspec 'top-typo.txt' did not match any files"),
])
def test_stage_refuses_what_git_add_refuses_and_stages_nothing(workspace, paths, text):
    root = workspace
    dirty(root)
    b = member(root, "mem_b")
    (b / ".gitignore").write_text("*.log\n")
    (b / "skip.log").write_text("ignored\n")
    (b / "real").mkdir()
    (b / "real" / "f.txt").write_text("beyond\n")
    (b / "link").symlink_to("real")
    # Git is the oracle: it refuses each of these pathspecs in its repository.
    where = b if paths[1].startswith("libs/b/") else root
    assert git(where, "add", "--dry-run", "--", paths[1].removeprefix("libs/b/"), check=False).returncode != 0
    before = tree_state(root)
    error = refused(stage, root, root, paths)
    assert (error.code, error.machine_message) == ("InvalidRequest", text)
    assert tree_state(root) == before


def test_stage_names_a_tracked_file_in_another_case_where_the_member_folds_case(workspace):
    root = workspace
    dirty(root)
    b = member(root, "mem_b")
    # Without core.ignorecase the name is another file's, which is not there.
    before = tree_state(root)
    error = refused(stage, root, root, ["libs/b/F.TXT"])
    assert (error.code, error.machine_message) == (
        "InvalidRequest", "member 'mem_b' at 'libs/b': pathspec 'F.TXT' did not match any files")
    assert tree_state(root) == before
    git(b, "config", "core.ignorecase", "true")
    assert stage(root, root, ["libs/b/F.TXT"])[1][1][4] == OK
    assert cached(b) == ["f.txt"]
    assert cached(member(root, "mem_a")) == []


def test_stage_accepts_a_deleted_tracked_file_and_a_glob(workspace):
    root = workspace
    a = member(root, "mem_a")
    (a / "f.txt").unlink()
    (a / "one.md").write_text("1\n")
    (a / "two.md").write_text("2\n")
    answer = stage(root, root / "libs" / "a", ["f.txt", "*.md"])
    assert answer[1][1][4] == OK
    assert git(a, "status", "--porcelain").stdout.splitlines() == ["D  f.txt", "A  one.md", "A  two.md"]


def test_stage_of_a_missing_member_checkout_names_it(workspace):
    root = workspace
    (root / "top.txt").write_text("top\n")
    shutil.rmtree(member(root, "mem_b"))
    error = refused(stage, root, root, ["libs/b/x.txt"])
    assert (error.code, error.machine_message) == (
        "MemberNotFound", "member 'libs/b' is not materialized; cannot stage")
    # Implied members whose checkout is missing are passed over.
    stage(root, root, ["."])
    assert cached(root) == ["top.txt"]


def test_stage_dry_run_stages_nothing(workspace):
    root = workspace
    dirty(root)
    before = tree_state(root)
    answer = stage(root, root, ["."], dry_run=True)
    assert answer[1][1][4] == OK
    assert tree_state(root) == before


def test_stage_under_an_open_merge_record_that_does_not_decode_stages_nothing(workspace):
    root = workspace
    dirty(root)
    merge_dir = root / ".qvt" / "merge"
    merge_dir.mkdir(parents=True)
    (merge_dir / "m1.yaml").write_text("schema: qvt.merge-operation/v1\nrecord_schema_version: 1\nmerge_id: m1\n")
    error = refused(stage, root, root, ["libs/a/new.txt", "top.txt"])
    assert (error.code, error.machine_message) == (
        "MergeRecordUnreadable",
        f"merge record at '{merge_dir / 'm1.yaml'}' is unreadable: invalid record: missing field `writer_version`")
    for directory in (root, member(root, "mem_a")):
        assert cached(directory) == []


# --- stash ------------------------------------------------------------------------------------------------------

PUSH, LIST, APPLY, POP, DROP = range(5)
PENDING, APPLIED, POPPED, DROPPED, NOOP_STATE, MISSING = range(6)
SAVED = 2


def stash(root, op, stash_id=None, text=None, untracked=None, ignored=None, index=None, targets=None, **meta_fields):
    fields = {"invocation": {1: str(root)}}
    if targets is not None:
        fields["selection"] = selection(*targets)
    fields.update(meta_fields)
    request = message(meta(request_id("stash"), **fields), op, stash_id, text, untracked, ignored, None, index)
    return decode(call("stash", request))


def native_stashes(directory):
    return git(directory, "stash", "list", "--format=%gs").stdout.splitlines()


def work_files(directory):
    """Every file outside `.git` with its bytes: the work a stash must take away and give back."""
    return {str(path.relative_to(directory)): path.read_bytes()
            for path in sorted(directory.rglob("*")) if path.is_file() and ".git" not in path.parts}


def bundle_file(root, stash_id):
    return root / ".qvt" / "stash" / "bundles" / f"{stash_id}.yaml"


def members_of(bundle):
    return {m[1]: (m[3], m[4], m[5]) for m in bundle[8]}


@pytest.fixture
def dirty_members(workspace):
    """Both members with a staged edit, an unstaged edit and an untracked file."""
    root = workspace
    for name in ("mem_a", "mem_b"):
        checkout = member(root, name)
        (checkout / "staged.txt").write_bytes(b"staged \x00\xff " + name.encode() + b"\n")
        git(checkout, "add", "staged.txt")
        (checkout / "f.txt").write_text(name + " edited\r\n")
        (checkout / "loose.txt").write_text(name + " untracked\n")
    return root


def test_stash_push_list_pop_round_trip(dirty_members):
    root = dirty_members
    before = {name: work_files(member(root, name)) for name in ("mem_a", "mem_b")}
    pushed = stash(root, PUSH, "stash_trip", "wip", untracked=True)
    assert pushed[1][1][4] == OK
    assert [(row[1], row[4]) for row in pushed[1][2]] == [("mem_a", OK), ("mem_b", OK)]
    assert bundle_file(root, "stash_trip").is_file()
    for name in ("mem_a", "mem_b"):
        checkout = member(root, name)
        assert git(checkout, "status", "--porcelain", "--untracked-files=all").stdout == ""
        [native] = native_stashes(checkout)
        assert native.endswith("qvt:stash_trip: wip")

    [listed] = stash(root, LIST)[2]
    assert listed[3] == "stash_trip"
    assert members_of(listed) == {"mem_a": (0, SAVED, PENDING), "mem_b": (0, SAVED, PENDING)}
    assert listed[10] == []

    popped = stash(root, POP)
    assert [(row[1], row[4]) for row in popped[1][2]] == [("mem_a", OK), ("mem_b", OK)]
    assert members_of(popped[2][0]) == {"mem_a": (0, SAVED, POPPED), "mem_b": (0, SAVED, POPPED)}
    assert not bundle_file(root, "stash_trip").exists()
    for name in ("mem_a", "mem_b"):
        checkout = member(root, name)
        assert work_files(checkout) == before[name]
        assert native_stashes(checkout) == []
        assert "staged.txt" in git(checkout, "diff", "--cached", "--name-only").stdout
    assert stash(root, LIST)[2] == []


def test_stash_without_untracked_leaves_untracked_files(dirty_members):
    root = dirty_members
    stash(root, PUSH, "stash_tracked")
    for name in ("mem_a", "mem_b"):
        checkout = member(root, name)
        assert git(checkout, "status", "--porcelain").stdout == "?? loose.txt\n"


def test_stash_apply_keeps_then_drop_removes(dirty_members):
    root = dirty_members
    before = work_files(member(root, "mem_a"))
    stash(root, PUSH, "stash_keep", untracked=True)
    applied = stash(root, APPLY, "stash_keep")
    assert members_of(applied[2][0]) == {"mem_a": (0, SAVED, APPLIED), "mem_b": (0, SAVED, APPLIED)}
    assert bundle_file(root, "stash_keep").is_file()
    assert work_files(member(root, "mem_a")) == before
    assert len(native_stashes(member(root, "mem_a"))) == 1

    dropped = stash(root, DROP, "stash_keep")
    assert [(row[1], row[4]) for row in dropped[1][2]] == [("mem_a", OK), ("mem_b", OK)]
    assert not bundle_file(root, "stash_keep").exists()
    for name in ("mem_a", "mem_b"):
        assert native_stashes(member(root, name)) == []
    # The applied work stays where apply put it.
    assert work_files(member(root, "mem_a")) == before


def test_list_reports_a_dropped_native_stash_as_drift_and_a_lost_bundle_as_orphan(dirty_members):
    root = dirty_members
    stash(root, PUSH, "stash_drift", untracked=True)
    git(member(root, "mem_a"), "stash", "drop", "-q")
    [listed] = stash(root, LIST)[2]
    assert members_of(listed) == {"mem_a": (0, SAVED, MISSING), "mem_b": (0, SAVED, PENDING)}
    assert listed[10] == [{1: "missing_native_stash",
                           2: "registered stash payload is missing from native Git stash list", 3: "mem_a"}]
    # The bundle on disk is not rewritten by a list.
    assert "restore_state: pending" in bundle_file(root, "stash_drift").read_text()
    error = refused(stash, root, POP, "stash_drift")
    assert (error.code, error.machine_message) == (
        "StashIncomplete", "member 'mem_a' at 'libs/a': native stash payload missing for member 'mem_a'")

    bundle_file(root, "stash_drift").unlink()
    [orphan] = stash(root, LIST)[2]
    assert (orphan[3], orphan[4], orphan[8]) == ("stash_drift", "unknown", [])
    assert orphan[9] == [{1: "orphan_native_stash", 2: "native QVT stash 'stash_drift' has no local bundle metadata",
                          3: "mem_b"}]


def test_a_conflicting_pop_keeps_that_members_stash_and_reports_it(dirty_members):
    root = dirty_members
    expected_b = work_files(member(root, "mem_b"))
    stash(root, PUSH, "stash_clash", untracked=True)
    (member(root, "mem_b") / "f.txt").write_text("mem_b moved on\n")
    git(member(root, "mem_b"), "commit", "-qam", "moved on")

    error = refused(stash, root, POP, "stash_clash")
    assert error.code == "StashConflict"
    # The text names the conflicted file, the files written beside it (as git status shows them) and the way.
    listed = git(member(root, "mem_b"), "status", "--porcelain").stdout.splitlines()
    assert sorted(listed) == ["?? loose.txt", "A  staged.txt", "UU f.txt"]
    assert error.machine_message == (
        "member 'mem_b' at 'libs/b': stash restore conflict in 1 file(s): 'f.txt'; the stash was kept; the rest of it "
        "was written ('loose.txt', 'staged.txt'); resolve each conflicted file, mark it resolved with "
        "`git -C 'libs/b' add -- 'f.txt'`, then a stash drop of 'stash_clash' removes the kept stash")
    # mem_a was restored; mem_b's work is still in its native stash and the bundle says so.
    assert native_stashes(member(root, "mem_a")) == []
    [kept] = native_stashes(member(root, "mem_b"))
    assert kept.endswith("qvt:stash_clash: workspace stash")
    stash_commit = git(member(root, "mem_b"), "rev-parse", "stash@{0}").stdout.strip()
    shown = subprocess.run(["git", "-C", str(member(root, "mem_b")), "show", f"{stash_commit}:f.txt"],
                           capture_output=True, check=True).stdout
    assert shown == expected_b["f.txt"]
    text = bundle_file(root, "stash_clash").read_text()
    assert text.count("restore_state: popped") == 1 and text.count("restore_state: pending") == 1
    assert "code: StashConflict" in text

    # The way, as written: the resolved file marked from the workspace root, then the drop.
    (member(root, "mem_b") / "f.txt").write_text("resolved\n")
    [way] = re.findall(r"`([^`]*)`", error.machine_message)
    subprocess.run(["sh", "-c", way], cwd=root, check=True)
    assert [row[4] for row in stash(root, DROP, "stash_clash")[1][2]] == [OK]
    assert native_stashes(member(root, "mem_b")) == [] and not bundle_file(root, "stash_clash").exists()
    assert sorted(git(member(root, "mem_b"), "status", "--porcelain").stdout.splitlines()) == [
        "?? loose.txt", "A  staged.txt", "M  f.txt"]


def test_root_stash_with_ignored_files_is_refused_and_writes_nothing(dirty_members):
    root = dirty_members
    before = tree_state(root)
    error = refused(stash, root, PUSH, "stash_root", ignored=True, targets=["@root", "mem_a"])
    assert error.code == "InvalidRequest"
    assert error.machine_message == ("a stash of '@root' cannot include ignored files (the workspace records and "
                                     "member checkouts); ignored files: .qvt/, libs/a/, libs/b/")
    assert tree_state(root) == before


def test_root_stash_refreshes_a_stale_exclude_block_first(dirty_members):
    root = dirty_members
    exclude = root / ".git" / "info" / "exclude"
    exclude.write_text("")  # the managed block is gone: member checkouts look untracked
    (root / "top.txt").write_text("top\n")
    members_before = work_files(member(root, "mem_a"))
    pushed = stash(root, PUSH, "stash_top", untracked=True, targets=["@root"])
    assert [(row[1], row[4]) for row in pushed[1][2]] == [("@root", OK)]
    assert not (root / "top.txt").exists()
    stashed = git(root, "show", "--name-only", "--format=", "stash@{0}^3").stdout.split()
    assert stashed == ["top.txt"]
    assert work_files(member(root, "mem_a")) == members_before
    assert "libs/a" in exclude.read_text()
    stash(root, POP, "stash_top", targets=["@root"])
    assert (root / "top.txt").read_text() == "top\n"


ACCEPTED, NOOP = 0, 2


def test_stash_dry_runs_change_nothing(dirty_members):
    root = dirty_members
    before = tree_state(root)
    planned = stash(root, PUSH, "stash_dry", untracked=True, dry_run=True)
    assert planned[1][1][4] == ACCEPTED
    assert [(row[1], row[4]) for row in planned[1][2]] == [("mem_a", ACCEPTED), ("mem_b", ACCEPTED)]
    assert planned[2][0][3] == "stash_dry"
    assert tree_state(root) == before

    stash(root, PUSH, "stash_dry", untracked=True)
    after_push = tree_state(root)
    planned = stash(root, POP, "stash_dry", dry_run=True)
    assert [(row[1], row[4]) for row in planned[1][2]] == [("mem_a", ACCEPTED), ("mem_b", ACCEPTED)]
    assert tree_state(root) == after_push


def test_a_clean_push_answers_ok_with_noop_rows_and_no_native_stash(workspace):
    root = workspace
    pushed = stash(root, PUSH, "stash_clean")
    assert pushed[1][1][4] == OK
    assert [(row[1], row[4]) for row in pushed[1][2]] == [("mem_a", NOOP), ("mem_b", NOOP)]
    assert members_of(pushed[2][0]) == {"mem_a": (1, 3, NOOP_STATE), "mem_b": (1, 3, NOOP_STATE)}
    assert native_stashes(member(root, "mem_a")) == []
    assert "already exists" in refused(stash, root, PUSH, "stash_clean").machine_message


def test_pop_without_an_identifier_takes_the_newest_bundle(dirty_members):
    root = dirty_members
    stash(root, PUSH, "stash_one", untracked=True, targets=["mem_a"])
    stash(root, PUSH, "stash_two", untracked=True, targets=["mem_b"])
    popped = stash(root, POP)
    assert popped[2][0][3] == "stash_two"
    assert not bundle_file(root, "stash_two").exists()
    assert bundle_file(root, "stash_one").is_file()
    assert native_stashes(member(root, "mem_b")) == []
    assert len(native_stashes(member(root, "mem_a"))) == 1


def _untracked_in_the_way(root):
    stash(root, PUSH, "stash_no", untracked=True)
    (member(root, "mem_b") / "loose.txt").write_text("in the way\n")


def _applied_already(root):
    stash(root, PUSH, "stash_no", untracked=True)
    stash(root, APPLY, "stash_no")


NOT_ELIGIBLE = ("StashIncomplete", "stash bundle has no eligible members for this operation")


@pytest.mark.parametrize("setup, op, stash_id, targets, expected", [
    (_untracked_in_the_way, POP, "stash_no", None,
     ("DirtyMember", "member 'mem_b' at 'libs/b': target 'mem_b' has local changes; stash restore "
                     "requires a clean destination")),
    (lambda root: stash(root, PUSH, "stash_no", untracked=True, targets=["mem_a"]), POP, "stash_no", ["mem_b"],
     ("InvalidRequest", "member 'mem_b' is not part of stash 'stash_no'")),
    # What was applied stays saved for a drop, but is never taken back a second time.
    (_applied_already, POP, "stash_no", None, NOT_ELIGIBLE),
    (_applied_already, APPLY, "stash_no", None, NOT_ELIGIBLE),
    (_applied_already, POP, None, None, ("StashNotFound", "no eligible stash bundle")),
    (lambda root: stash(root, PUSH, "stash_no", untracked=True), POP, "stash_unknown", None,
     ("StashNotFound", "stash 'stash_unknown' not found")),
    (lambda root: None, DROP, "stash_unknown", None, ("StashNotFound", "stash 'stash_unknown' not found")),
], ids=["untracked in the way", "member outside the bundle", "pop after apply", "apply after apply",
        "newest pop after apply", "unknown id", "drop of an unknown id"])
def test_restore_refusals_restore_nothing(dirty_members, setup, op, stash_id, targets, expected):
    root = dirty_members
    setup(root)
    before = tree_state(root)
    error = refused(stash, root, op, stash_id, targets=targets)
    assert (error.code, error.machine_message) == expected
    assert tree_state(root) == before


def test_push_takes_away_a_file_added_then_deleted_and_pop_brings_it_back(workspace):
    root = workspace
    a = member(root, "mem_a")
    (a / "added.txt").write_text("added\n")
    git(a, "add", "added.txt")
    (a / "added.txt").unlink()
    (a / "f.txt").write_text("edited\n")
    assert sorted(git(a, "status", "--porcelain").stdout.splitlines()) == [" M f.txt", "AD added.txt"]
    before_index = git(a, "diff", "--cached", "--name-status").stdout
    stash(root, PUSH, "stash_ad", targets=["mem_a"])
    # As after `git stash push`: nothing is left behind.
    assert git(a, "status", "--porcelain", "--untracked-files=all").stdout == ""
    popped = stash(root, POP, "stash_ad")
    assert [(row[1], row[4]) for row in popped[1][2]] == [("mem_a", OK)]
    assert (a / "f.txt").read_text() == "edited\n"
    assert git(a, "diff", "--cached", "--name-status").stdout == before_index


def test_list_adds_a_warning_for_a_native_stash_the_bundle_does_not_account_for(dirty_members):
    root = dirty_members
    stash(root, PUSH, "stash_x", untracked=True, targets=["mem_a"])
    git(member(root, "mem_b"), "stash", "push", "-q", "-m", "qvt:stash_x: by hand")
    git(member(root, "mem_b"), "stash", "push", "-q", "-u", "-m", "qvt:stash_x: again")
    [listed] = stash(root, LIST)[2]
    assert listed[3] == "stash_x" and listed[4] != "unknown"
    assert listed[9] == [{1: "orphan_native_stash", 2: "native QVT stash 'stash_x' has no local bundle metadata",
                          3: "mem_b"}]
    # A selection that leaves mem_b out does not scan it.
    [narrow] = stash(root, LIST, targets=["mem_a"])[2]
    assert narrow[9] == []



CHANGED_WHILE_READ = ("member 'mem_b' at 'libs/b': a file of the work tree changed while it was read (another program is "
                      "writing it), so it was not read whole; run the command again")


def cut_short(root, tracked):
    """A file of mem_b that reads shorter than its size, as one another program cuts down while it is read: a kernel
    file (a page by its size, a few bytes of text) mounted over it; tracked at that size, so that a status reads it."""
    target = member(root, "mem_b") / "racing.txt"
    target.write_bytes(b"x" * 4096)
    if tracked:
        git(member(root, "mem_b"), "add", "racing.txt")
        git(member(root, "mem_b"), "commit", "-q", "-m", "a page")
    kernel = next((path for path in ("/sys/kernel/rcu_expedited", "/sys/kernel/profiling") if os.path.exists(path)),
                  "/sys/kernel/rcu_expedited")
    return contextlib.contextmanager(mounted)(["mount", "--bind", kernel, str(target)], target,
                                              "a kernel file could not be mounted over a work-tree file here")


def commit_all(root):
    from test_branch_commit import commit
    commit(root, "all of it")


def snapshot_of(root):
    from test_snapshots import snapshot
    snapshot(root, "racing")


@pytest.mark.parametrize("command", [lambda root: stash(root, PUSH, "stash_racing", "wip", untracked=True), commit_all,
                                     snapshot_of], ids=["stash push", "commit", "snapshot"])
def test_a_command_that_reads_a_file_being_rewritten_names_the_member_and_changes_nothing(dirty_members, command):
    root = dirty_members
    with cut_short(root, tracked=True):
        before = tree_state(root)
        error = refused(command, root)
        assert error.machine_message.startswith(CHANGED_WHILE_READ)
        assert tree_state(root) == before


def test_a_push_whose_save_reads_a_file_being_rewritten_says_so_in_that_members_row(dirty_members):
    """Untracked, the file is first read by mem_b's save, after mem_a's: mem_b's row says what stopped it, and its work
    stays in place."""
    root = dirty_members
    with cut_short(root, tracked=False):
        before = work_files(member(root, "mem_b"))
        rows = {row[1]: row for row in stash(root, PUSH, "stash_racing", "wip", untracked=True)[1][2]}
        assert rows["mem_a"][4] == OK
        assert rows["mem_b"][5][2].startswith(CHANGED_WHILE_READ)
        assert work_files(member(root, "mem_b")) == before
        assert native_stashes(member(root, "mem_b")) == []
