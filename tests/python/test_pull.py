"""`pull_head` through `call` and `submit`: bare remotes over file://, second clones that publish new commits, and
`git` as the oracle for where every branch ends up."""

import subprocess

import cbor2
import pytest

import _qvt_core

from conftest import (call, decode, git, in_place, message, meta, request_id, rev, selection, tree_state,
                      two_member_workspace)

# Row status, planned-change kind and aggregate values as pull writes them.
PLANNED, APPLIED, UNCHANGED, SKIPPED, CONFLICTED = 0, 1, 2, 3, 6
FETCH, FAST_FORWARD, MERGE, REBASE, RESET = 2, 3, 12, 13, 14
ACCEPTED, OK, NOOP, PARTIAL, AGG_CONFLICTED = 0, 1, 2, 4, 7
FETCH_ONLY, AUTO, MERGE_MODE, REBASE_MODE, RESET_MODE, FAST_FORWARD_MODE = range(6)


def _made_workspace(base):
    root = two_member_workspace(base, remotes=True)
    # The clones that publish from elsewhere are made once, too.
    for name in ("a", "b", "root"):
        subprocess.run(["git", "clone", "-q", str(root.parent / "remotes" / f"{name}.git"),
                        str(root.parent / f"other-{name}")], check=True)
    return root


@pytest.fixture
def workspace():
    """The workspace built once per process and kept aside; every test gets a fresh copy at the same place, so the
    remote URLs recorded in the repositories and the manifest stay valid."""
    return in_place("pull workspace", _made_workspace)


def member(root, name):
    return root / "libs" / name


def publish(root, name, path, text):
    """A commit made in a second clone of the remote and pushed there; answers its id."""
    other = root.parent / f"other-{name}"
    target = other / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(text)
    git(other, "add", "-A")
    git(other, "commit", "-q", "-m", f"remote {path}")
    git(other, "push", "-q", "origin", "main")
    return rev(other, "HEAD")


def commit_local(directory, path, text):
    (directory / path).write_text(text)
    git(directory, "add", "-A")
    git(directory, "commit", "-q", "-m", f"local {path}")
    return rev(directory, "HEAD")


def pull_request(rid, root, sync=None, targets=None, dry_run=None, partial=None, destructive=None):
    fields = {"invocation": {1: str(root)}}
    if targets is not None:
        fields["selection"] = selection(*targets)
    if sync is not None or partial is not None or destructive is not None:
        fields["policy"] = {1: partial, 2: destructive, 3: sync, 4: None, 5: None, 6: None, 7: None, 8: None}
    if dry_run is not None:
        fields["dry_run"] = dry_run
    return message(meta(rid, **fields))


def pull(root, **kwargs):
    return decode(call("pull_head", pull_request(request_id("pull"), root, **kwargs)))[1]


def refused(root, **kwargs):
    with pytest.raises(RuntimeError) as raised:
        pull(root, **kwargs)
    return raised.value


def rows_of(envelope):
    return [(row[1], row[4]) for row in envelope[2]]


def locked_commit(root, member_id):
    text = (root / "qvt.conf" / "qvt.lock.yml").read_text()
    section = text.split(member_id + ":", 1)[1]
    return section.split("commit:", 1)[1].split("\n", 1)[0].strip().strip("'\"")


def branch_state(root):
    """HEAD and remote-tracking ref of the root and both members."""
    return [(rev(d, "HEAD"), rev(d, "refs/remotes/origin/main")) for d in (root, member(root, "a"), member(root, "b"))]


# ---- fetch only --------------------------------------------------------------------------------------------------

def test_fetch_only_fetches_every_repository_and_moves_no_branch(workspace):
    a = member(workspace, "a")
    heads = [rev(d, "HEAD") for d in (workspace, a, member(workspace, "b"))]
    new_a = publish(workspace, "a", "g.txt", "a two\n")
    new_root = publish(workspace, "root", "notes.txt", "root two\n")

    envelope = pull(workspace, sync=FETCH_ONLY)
    assert envelope[1][3] == 8 and envelope[1][4] == OK
    assert rows_of(envelope) == [("mem_a", APPLIED), ("mem_b", UNCHANGED)]
    fetched = envelope[2][0]
    assert fetched[6] == {1: 0, 2: heads[1], 3: None, 4: "fetched; not integrated (fetch-only)"}
    assert fetched[7][1] == "mem_a" and fetched[7][5] == heads[1] and fetched[9] == 1 and fetched[10] == 1
    assert envelope[2][1][6] is None and envelope[2][1][9] == 1
    assert [rev(d, "HEAD") for d in (workspace, a, member(workspace, "b"))] == heads
    assert rev(a, "refs/remotes/origin/main") == new_a
    assert rev(workspace, "refs/remotes/origin/main") == new_root
    assert locked_commit(workspace, "mem_a") == heads[1]


def test_a_dry_run_plans_rows_and_changes_no_branch_worktree_or_file(workspace):
    a = member(workspace, "a")
    publish(workspace, "a", "g.txt", "a two\n")
    publish(workspace, "root", "notes.txt", "root two\n")
    root_tracking = rev(workspace, "refs/remotes/origin/main")
    before = tree_state(workspace / "qvt.conf", a / "f.txt")
    heads = [rev(d, "HEAD") for d in (workspace, a)]
    rid = request_id("pull_dry")
    envelope = decode(call("pull_head", pull_request(rid, workspace, sync=FETCH_ONLY, dry_run=True)))[1]
    assert envelope[1][4] == ACCEPTED
    assert rows_of(envelope) == [("mem_a", PLANNED), ("mem_b", UNCHANGED)]
    assert envelope[2][0][6] == {1: FETCH, 2: heads[1], 3: None, 4: "fetched; not integrated (fetch-only)"}
    assert envelope[2][0][7] is None and envelope[2][0][9] is None
    assert envelope[2][1][6] == {1: 0, 2: rev(member(workspace, "b"), "HEAD"), 3: None, 4: None}
    assert tree_state(workspace / "qvt.conf", a / "f.txt") == before
    assert [rev(d, "HEAD") for d in (workspace, a)] == heads
    # Outside merge mode a dry run never touches the root, not even with a fetch.
    assert rev(workspace, "refs/remotes/origin/main") == root_tracking
    assert _qvt_core.subscribe_events("op_" + rid) == []


def test_submit_reports_events_per_member_and_the_rows(workspace):
    publish(workspace, "b", "g.txt", "b two\n")
    rid = request_id("pull_submit")
    data = pull_request(rid, workspace, sync=FETCH_ONLY, targets=["mem_a", "mem_b"])
    accepted = decode(_qvt_core.submit("pull_head", "PullHeadRequest", "PullHeadResponse", data))
    assert accepted[1][1][4] == ACCEPTED
    result = decode(_qvt_core.operation_result("op_" + rid))
    assert result[4] == OK, result[8]
    assert [(r[1], r[4]) for r in result[7]] == [("mem_a", UNCHANGED), ("mem_b", APPLIED)]
    events = [cbor2.loads(e) for e in _qvt_core.subscribe_events("op_" + rid)]
    kinds = [e[5] for e in events]
    assert kinds[0] == 0 and kinds[-1] == 5 and len(events) == 6
    members = sorted((e[5], e[7], e[8]) for e in events[1:-1])
    assert members == [(1, "mem_a", "libs/a"), (1, "mem_b", "libs/b"), (3, "mem_a", "libs/a"), (3, "mem_b", "libs/b")]


def test_fetch_only_pulls_a_detached_member_and_leaves_it_detached(workspace):
    b = member(workspace, "b")
    git(b, "checkout", "-q", "--detach")
    new_b = publish(workspace, "b", "g.txt", "b two\n")
    envelope = pull(workspace, sync=FETCH_ONLY, targets=["mem_b"])
    assert rows_of(envelope) == [("mem_b", APPLIED)]
    assert rev(b, "refs/remotes/origin/main") == new_b
    assert git(b, "symbolic-ref", "-q", "HEAD", check=False).returncode != 0


# ---- refusals ----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("spoil,sync,code,text", [
    (lambda b: (b / "f.txt").write_text("edited\n"), AUTO, "DirtyMember",
     "member 'mem_b' at 'libs/b': has uncommitted changes in 'f.txt'"),
    (lambda b: (b / "f.txt").write_text("edited\n"), RESET_MODE, "DirtyMember",
     "member 'mem_b' at 'libs/b': has uncommitted changes in 'f.txt'; reset would discard them"),
    (lambda b: git(b, "checkout", "-q", "--detach"), AUTO, "BranchDetachedHead",
     "member 'mem_b' is detached; pull requires an attached branch"),
    (lambda b: git(b, "checkout", "-q", "--detach"), REBASE_MODE, "BranchDetachedHead",
     "member 'mem_b' is detached; pull requires an attached branch"),
    (lambda b: commit_local(b, "mine.txt", "mine\n"), AUTO, "DivergedMember",
     "member 'mem_b' has diverged from remote"),
])
def test_a_member_that_cannot_be_pulled_stops_the_pull_before_any_member_moves(workspace, spoil, sync, code, text):
    a, b = member(workspace, "a"), member(workspace, "b")
    publish(workspace, "a", "g.txt", "a two\n")
    publish(workspace, "b", "g.txt", "b two\n")
    spoil(b)
    before = branch_state(workspace)
    lock_before = (workspace / "qvt.conf" / "qvt.lock.yml").read_bytes()
    error = refused(workspace, sync=sync, targets=["mem_b", "mem_a"])
    assert error.code == code
    assert error.machine_message == text
    after = branch_state(workspace)
    assert [head for head, _ in after] == [head for head, _ in before]
    if code != "DivergedMember":
        # Refused while validating: nothing was fetched either.
        assert after == before
    assert (workspace / "qvt.conf" / "qvt.lock.yml").read_bytes() == lock_before


def test_a_member_without_a_lock_row_and_a_foreign_workspace_are_refused(workspace):
    lock = workspace / "qvt.conf" / "qvt.lock.yml"
    text = lock.read_text()
    start = text.index("  mem_a:")
    end = text.index("  mem_b:")
    lock.write_text(text[:start] + text[end:])
    git(workspace, "commit", "-q", "-am", "forget a")
    error = refused(workspace, targets=["mem_b", "mem_a"])
    assert error.code == "LockNotFound"
    assert error.machine_message == "lock record missing for member 'mem_a'"
    assert error.member_id is None

    wrong = message(meta(request_id("pull"), invocation={1: str(workspace)}, workspace={1: str(workspace), 2: "ws_other"}))
    with pytest.raises(RuntimeError) as raised:
        call("pull_head", wrong)
    assert raised.value.code == "WorkspaceNotFound"
    assert raised.value.machine_message == "workspace id does not match manifest"


@pytest.mark.parametrize("gone,targets,sync,who", [
    ("b", ["mem_a", "mem_b"], AUTO, ("mem_b", "libs/b")),
    ("b", ["mem_a", "mem_b"], FETCH_ONLY, ("mem_b", "libs/b")),
    ("root", ["@root"], AUTO, ("@root", ".")),
    ("root", ["@root"], MERGE_MODE, ("@root", ".")),
])
def test_an_unreachable_remote_is_named_by_the_repository_it_serves(workspace, gone, targets, sync, who):
    remotes = workspace.parent / "remotes"
    (remotes / f"{gone}.git").rename(remotes / f"{gone}.moved")
    before = tree_state(workspace)
    error = refused(workspace, sync=sync, targets=targets)
    assert (error.member_id, error.member_path) == who
    prefix = "workspace root '@root' at '.': " if who[0] == "@root" else f"member '{who[0]}' at '{who[1]}': "
    assert error.machine_message.startswith(prefix), error.machine_message
    assert error.machine_message.count(who[0]) == 1
    assert tree_state(workspace) == before


# ---- the root ----------------------------------------------------------------------------------------------------

def test_a_root_behind_its_remote_is_fast_forwarded_first(workspace):
    new_root = publish(workspace, "root", "notes.txt", "root two\n")
    envelope = pull(workspace, targets=["@root"])
    assert envelope[1][4] == OK and not envelope[2]
    assert rev(workspace, "HEAD") == new_root
    assert (workspace / "notes.txt").read_text() == "root two\n"
    # Nothing left to do: the same pull answers Noop.
    assert pull(workspace, targets=["@root"])[1][4] == NOOP


# ---- integration -------------------------------------------------------------------------------------------------

def test_the_default_mode_fast_forwards_members_behind_and_the_lock_follows(workspace):
    a, b = member(workspace, "a"), member(workspace, "b")
    new_a = publish(workspace, "a", "g.txt", "a two\n")
    new_root = publish(workspace, "root", "notes.txt", "root two\n")
    envelope = pull(workspace)
    assert envelope[1][4] == OK
    assert rows_of(envelope) == [("mem_a", APPLIED), ("mem_b", UNCHANGED)]
    assert envelope[2][0][6] is None and envelope[2][0][7][5] == new_a and envelope[2][0][9] == 1
    assert rev(a, "HEAD") == new_a and (a / "g.txt").read_text() == "a two\n"
    assert rev(workspace, "HEAD") == new_root
    assert locked_commit(workspace, "mem_a") == new_a
    assert locked_commit(workspace, "mem_b") == rev(b, "HEAD")
    # The new lock is staged in the root, ready to be committed.
    assert "qvt.conf/qvt.lock.yml" in git(workspace, "diff", "--cached", "--name-only").stdout.split()
    # A second pull finds nothing to do.
    git(workspace, "commit", "-q", "-m", "pin")
    assert pull(workspace)[1][4] == NOOP


def test_merge_mode_merges_diverged_members_and_the_root_as_git_would(workspace):
    a, b = member(workspace, "a"), member(workspace, "b")
    new_a = publish(workspace, "a", "g.txt", "a two\n")
    theirs = publish(workspace, "b", "theirs.txt", "theirs\n")
    ours = commit_local(b, "ours.txt", "ours\n")
    publish(workspace, "root", "notes.txt", "root two\n")
    root_ours = commit_local(workspace, "mine.txt", "mine\n")

    # What `git merge` makes of the same history, in a throwaway clone.
    oracle = workspace.parent / "oracle"
    subprocess.run(["git", "clone", "-q", str(b), str(oracle)], check=True)
    git(oracle, "fetch", "-q", str(workspace.parent / "remotes" / "b.git"), "main")
    git(oracle, "merge", "-q", "--no-edit", "FETCH_HEAD")
    expected_tree = rev(oracle, "HEAD^{tree}")

    rid = request_id("pull_merge")
    data = pull_request(rid, workspace, sync=MERGE_MODE)
    decode(_qvt_core.submit("pull_head", "PullHeadRequest", "PullHeadResponse", data))
    result = decode(_qvt_core.operation_result("op_" + rid))
    assert result[4] == OK, result[8]
    assert [(r[1], r[4]) for r in result[7]] == [("mem_a", APPLIED), ("mem_b", APPLIED)]
    assert rev(a, "HEAD") == new_a
    assert rev(b, "HEAD^1") == ours and rev(b, "HEAD^2") == theirs
    assert rev(b, "HEAD^{tree}") == expected_tree
    assert git(b, "log", "-1", "--format=%s").stdout.strip() == "Merge refs/remotes/origin/main into main"
    assert rev(workspace, "HEAD^1") == root_ours and (workspace / "notes.txt").read_text() == "root two\n"
    assert locked_commit(workspace, "mem_b") == rev(b, "HEAD")
    events = [cbor2.loads(e) for e in _qvt_core.subscribe_events("op_" + rid)]
    assert sorted((e[5], e[7]) for e in events if e[7] is not None) == [
        (1, "mem_a"), (1, "mem_b"), (3, "mem_a"), (3, "mem_b")]


def test_merge_mode_refuses_a_predicted_conflict_unless_partial_skips_it(workspace):
    a, b = member(workspace, "a"), member(workspace, "b")
    new_a = publish(workspace, "a", "g.txt", "a two\n")
    publish(workspace, "b", "f.txt", "theirs\n")
    ours = commit_local(b, "f.txt", "ours\n")
    head_a = rev(a, "HEAD")
    error = refused(workspace, sync=MERGE_MODE, targets=["mem_a", "mem_b"])
    assert error.code == "MergeValidationFailed"
    assert error.machine_message == "member 'mem_b' at 'libs/b': pull merge is predicted to conflict in: f.txt"
    assert error.member_id == "mem_b" and error.member_path == "libs/b"
    assert rev(a, "HEAD") == head_a and rev(b, "HEAD") == ours

    envelope = pull(workspace, sync=MERGE_MODE, targets=["mem_a", "mem_b"], partial=1)
    assert envelope[1][4] == PARTIAL
    assert rows_of(envelope) == [("mem_a", APPLIED), ("mem_b", SKIPPED)]
    assert envelope[2][1][6][4] == "skipped predicted merge conflict in: f.txt"
    assert rev(a, "HEAD") == new_a and rev(b, "HEAD") == ours


def test_merge_mode_refuses_a_merge_git_would_stop_on_for_a_moved_directory(workspace):
    """The member moved a directory its remote then added a file to: git's merge stops on the file's location
    (merge.directoryRenames unset), so the pull is refused before anything moves, naming the file."""
    b = member(workspace, "b")
    for name in ("a", "b"):
        publish(workspace, "b", f"z/{name}", "".join(f"{name} {i}\n" for i in range(10)))
    git(b, "fetch", "-q", "origin")
    git(b, "merge", "-q", "--ff-only", "origin/main")
    git(b, "mv", "z", "y")
    git(b, "commit", "-q", "-m", "local move")
    ours = rev(b, "HEAD")
    publish(workspace, "b", "z/c", "c\n")
    git(b, "fetch", "-q", "origin")
    oracle = git(b, "merge-tree", "--write-tree", "--name-only", "HEAD", "origin/main", check=False)
    assert oracle.returncode == 1 and "CONFLICT (file location): z/c added in" in oracle.stdout
    error = refused(workspace, sync=MERGE_MODE, targets=["mem_b"])
    assert error.code == "MergeValidationFailed" and error.member_id == "mem_b", error.machine_message
    assert "'z/c' (in 'z', which the target branch renamed to 'y'; git puts it at 'y/c')" in error.machine_message
    assert rev(b, "HEAD") == ours and git(b, "status", "--porcelain").stdout == ""


def test_rebase_mode_replays_and_a_stopped_rebase_is_reported_conflicted(workspace):
    a, b = member(workspace, "a"), member(workspace, "b")
    theirs_a = publish(workspace, "a", "g.txt", "a two\n")
    commit_local(a, "mine.txt", "mine\n")
    publish(workspace, "b", "f.txt", "theirs\n")
    commit_local(b, "f.txt", "ours\n")
    envelope = pull(workspace, sync=REBASE_MODE, targets=["mem_b", "mem_a"])
    assert envelope[1][4] == AGG_CONFLICTED
    assert rows_of(envelope) == [("mem_b", CONFLICTED), ("mem_a", APPLIED)]
    stopped = envelope[2][0]
    assert stopped[6][4] == "integration left 1 conflicted path(s); resolve and continue: f.txt"
    assert stopped[9] is None
    # The pull went on with the next member after the stopped rebase.
    assert rev(a, "HEAD^") == theirs_a
    assert git(a, "log", "-1", "--format=%s").stdout.strip() == "local mine.txt"


def test_reset_mode_moves_members_to_their_remote_even_when_ahead(workspace):
    a = member(workspace, "a")
    remote_a = rev(a, "HEAD")
    commit_local(a, "mine.txt", "mine\n")
    envelope = pull(workspace, sync=RESET_MODE, targets=["mem_a"])
    assert rows_of(envelope) == [("mem_a", APPLIED)]
    assert rev(a, "HEAD") == remote_a and not (a / "mine.txt").exists()
    assert locked_commit(workspace, "mem_a") == remote_a


def test_a_root_whose_remote_changed_only_the_lock_is_merged_by_default_but_never_when_fast_forward_only(workspace):
    other = workspace.parent / "other-root"
    publish(workspace, "root", "notes.txt", "root two\n")
    lock = other / "qvt.conf" / "qvt.lock.yml"
    lock.write_text(lock.read_text() + "# touched\n")
    git(other, "commit", "-q", "-am", "lock only")
    git(other, "push", "-q", "origin", "main")
    remote = rev(other, "HEAD")
    git(workspace, "fetch", "-q", "origin")
    git(workspace, "merge", "-q", "--ff-only", "origin/main~1")
    local = commit_local(workspace, "mine.txt", "mine\n")

    error = refused(workspace, sync=FAST_FORWARD_MODE, targets=["@root"])
    assert error.code == "DivergedMember"
    assert error.machine_message == ("workspace root has diverged from remote; "
                                     "rerun with --sync merge, rebase, or reset")
    assert error.member_id is None
    assert rev(workspace, "HEAD") == local

    envelope = pull(workspace, targets=["@root"])
    assert envelope[1][4] == OK
    assert rev(workspace, "HEAD^1") == local and rev(workspace, "HEAD^2") == remote
    # The merged lock was rebuilt from the live checkouts.
    assert "# touched" not in (workspace / "qvt.conf" / "qvt.lock.yml").read_text()
    assert locked_commit(workspace, "mem_a") == rev(member(workspace, "a"), "HEAD")


def test_a_pull_after_a_pull_runs_over_the_lock_and_markers_the_first_left_staged(workspace):
    a, b = member(workspace, "a"), member(workspace, "b")
    new_a = publish(workspace, "a", "g.txt", "a two\n")
    assert pull(workspace)[1][4] == OK
    staged = git(workspace, "diff", "--cached", "--name-only").stdout.split()
    assert "qvt.conf/qvt.lock.yml" in staged and all(p.startswith("qvt.conf/") for p in staged)
    # Uncommitted, the first pull's own output does not stop the next one.
    new_b = publish(workspace, "b", "g.txt", "b two\n")
    assert pull(workspace)[1][4] == OK
    assert (rev(a, "HEAD"), rev(b, "HEAD")) == (new_a, new_b)
    assert (locked_commit(workspace, "mem_a"), locked_commit(workspace, "mem_b")) == (new_a, new_b)


@pytest.mark.parametrize("spoil", ["hand-edited lock", "other staged file"])
def test_a_root_with_staged_changes_of_its_own_is_still_refused(workspace, spoil):
    publish(workspace, "a", "g.txt", "a two\n")
    assert pull(workspace)[1][4] == OK
    if spoil == "hand-edited lock":
        lock_file = workspace / "qvt.conf" / "qvt.lock.yml"
        lock_file.write_text(lock_file.read_text() + "# edited\n")
        git(workspace, "add", "qvt.conf/qvt.lock.yml")
    else:
        (workspace / "notes.txt").write_text("mine\n")
        git(workspace, "add", "notes.txt")
    publish(workspace, "b", "g.txt", "b two\n")
    before = tree_state(workspace)
    error = refused(workspace)
    if spoil == "hand-edited lock":
        assert error.code == "PermissionDenied"
        assert error.machine_message.startswith("hand edits detected in qvt.conf/qvt.lock.yml")
    else:
        assert (error.code, error.member_id, error.member_path) == ("DirtyMember", "@root", ".")
        # Every staged change is named, the run's own lock and marker among them.
        assert error.machine_message == ("workspace root '@root' at '.': has uncommitted changes in 'notes.txt', "
                                         "'qvt.conf/markers/conf-integrity.yml', 'qvt.conf/qvt.lock.yml'")
    assert tree_state(workspace) == before


# ---- refs git ignores --------------------------------------------------------------------------------------------

def plant_refused_refs(bare_repository):
    """Refs whose names git refuses, as a tool other than git could leave them in a remote: loose and packed."""
    commit = rev(bare_repository, "main")
    (bare_repository / "refs" / "heads" / "a..b").write_text(commit + "\n")
    (bare_repository / "refs" / "heads" / "ctl\x01x").write_text(commit + "\n")
    packed = bare_repository / "packed-refs"
    old = packed.read_text().split("\n", 1)[1] if packed.exists() else ""
    packed.write_text("# pack-refs with: peeled fully-peeled \n" + old +
                      "".join(f"{commit} refs/heads/{name}\n" for name in ("co:lon", "q@{-1}")))


def test_refs_whose_names_git_refuses_are_skipped_with_a_warning_as_git_skips_them(workspace):
    a = member(workspace, "a")
    new_a = publish(workspace, "a", "g.txt", "a two\n")
    new_root = publish(workspace, "root", "notes.txt", "root two\n")
    for name in ("a", "root"):
        plant_refused_refs(workspace.parent / "remotes" / f"{name}.git")
    # git's fetch from the same remotes goes on past them.
    for name in ("a", "root"):
        fetched = git(workspace.parent / f"other-{name}", "fetch", "origin")
        assert "a..b" in fetched.stderr

    rid = request_id("pull_refused_names")
    envelope = decode(_qvt_core.call("pull_head", "PullHeadRequest", "PullHeadResponse",
                                     pull_request(rid, workspace, sync=FETCH_ONLY)))[1]
    assert envelope[1][4] == OK, envelope
    assert rev(a, "refs/remotes/origin/main") == new_a
    assert rev(workspace, "refs/remotes/origin/main") == new_root
    def tracking(directory):
        listed = git(directory, "for-each-ref", "--format=%(refname)", "refs/remotes").stdout.split()
        return [name for name in listed if name != "refs/remotes/origin/HEAD"]
    assert tracking(a) == tracking(workspace.parent / "other-a") == ["refs/remotes/origin/main"]

    events = [cbor2.loads(e) for e in _qvt_core.subscribe_events("op_" + rid)]
    warnings = [e[9] for e in events if e[5] == 4 and e[6] == 2]
    for name in ("'refs/heads/a..b'", "'refs/heads/co:lon'", "'refs/heads/q@{-1}'", '"refs/heads/ctl\\001x"'):
        assert f"remote 'origin' advertises the ref {name}, whose name git refuses; it was skipped" in warnings, \
            (name, warnings)
    assert events[-1][5] == 5


# ---- an incomplete pack ------------------------------------------------------------------------------------------

def test_a_pack_that_lacks_an_object_moves_no_ref_names_the_member_and_the_next_pull_completes(workspace, tmp_path,
                                                                                               monkeypatch):
    import http.server
    import threading
    from conftest import GitHttp

    a = member(workspace, "a")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), GitHttp)
    server.root = str(workspace.parent / "remotes")
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/a.git"
    try:
        git(a, "remote", "set-url", "origin", url)
        before = rev(a, "refs/remotes/origin/main")
        # A small push lands as loose objects; the server then loses the new blob.
        new_a = publish(workspace, "a", "lost.txt", "the server loses this\n")
        blob = rev(workspace.parent / "other-a", "HEAD:lost.txt")
        (workspace.parent / "remotes" / "a.git" / "objects" / blob[:2] / blob[2:]).unlink()
        # Its pack-objects leaves out what it lacks instead of failing.
        hook = tmp_path / "pack-objects-hook"
        hook.write_text('#!/bin/sh\nexec "$@" --missing=allow-any\n')
        hook.chmod(0o755)
        monkeypatch.setenv("GIT_CONFIG_COUNT", "1")
        monkeypatch.setenv("GIT_CONFIG_KEY_0", "uploadpack.packObjectsHook")
        monkeypatch.setenv("GIT_CONFIG_VALUE_0", str(hook))

        oracle = tmp_path / "oracle"
        git(tmp_path, "init", "-q", str(oracle))
        by_git = git(oracle, "fetch", url, "main:refs/remotes/origin/main", check=False)
        assert by_git.returncode != 0 and "did not send all necessary objects" in by_git.stderr

        error = refused(workspace, sync=FETCH_ONLY, targets=["mem_a"])
        assert error.machine_message.startswith(
            f"member 'mem_a' at 'libs/a': remote 'origin' ({url}) did not send all necessary objects (object "), \
            error.machine_message
        assert rev(a, "refs/remotes/origin/main") == before
        assert git(a, "cat-file", "-e", new_a, check=False).returncode != 0
        assert git(a, "fsck", "--no-dangling", check=False).returncode == 0

        # The server has its blob again: the next pull receives everything, as git's next fetch does.
        git(workspace.parent / "remotes" / "a.git", "hash-object", "-w", str(workspace.parent / "other-a" / "lost.txt"))
        envelope = pull(workspace, sync=FETCH_ONLY, targets=["mem_a"])
        assert envelope[1][4] == OK, envelope
        git(oracle, "fetch", "-q", url, "main:refs/remotes/origin/main")
        assert rev(a, "refs/remotes/origin/main") == rev(oracle, "refs/remotes/origin/main") == new_a
        assert git(a, "fsck", "--no-dangling", check=False).returncode == 0
    finally:
        server.shutdown()
        server.server_close()
