"""`materialize` and `pull_snapshot` through `call` and `submit`: bare remotes over `file://`, with `git` and a
YAML reader as the oracles."""

import shutil

import cbor2
import pytest
import yaml

import _qvt_core
from conftest import (call, decode, git, head_branch, killed_while_cloning, message, meta, request_id, rev,
                      selection, stalling_git_http, tree_state)
from test_ws_members_create import create

ACCEPTED, OK, PARTIAL = 0, 1, 4
MEMBER_OK, MEMBER_FAILED = 1, 5
LOCK, HEAD, SNAPSHOT, TAG, BRANCH = 0, 1, 2, 3, 5
CLONE_KIND, CHECKOUT_KIND, NO_CHANGE = 1, 4, 0
MATCHES, DIFFERS = 1, 2
STARTED, MEMBER_STARTED, MEMBER_PROGRESS, MEMBER_FINISHED, FINISHED = 0, 1, 2, 3, 5
PULL_SNAPSHOT_ACTION = 9


def lock_of(root):
    return yaml.safe_load((root / "qvt.conf" / "qvt.lock.yml").read_text())["members"]


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    """Bare remotes `a` and `b` with main at c0 - c1 - c2, a `feature` branch at c0, and in `a` only the
    annotated tag v1 at c0; a committed workspace whose members were cloned from them and recorded at c1."""
    base = tmp_path_factory.mktemp("materialize")
    commits = {}
    for name in ("a", "b"):
        work = base / "work" / name
        git(base, "init", "-q", "-b", "main", str(work))
        for step in range(3):
            (work / "f.txt").write_text(f"{name} {step}\n")
            git(work, "add", "f.txt")
            git(work, "commit", "-q", "-m", f"{name} {step}")
        commits[name] = [rev(work, f"HEAD~{2 - step}") for step in range(3)]
        git(work, "branch", "feature", commits[name][0])
        if name == "a":
            git(work, "tag", "-a", "-m", "v1", "v1", commits[name][0])
        git(base, "clone", "-q", "--bare", str(work), str(base / "remotes" / f"{name}.git"))

    root = base / "ws"
    create(root)
    for name in ("a", "b"):
        checkout = root / "libs" / name
        git(base, "clone", "-q", (base / "remotes" / f"{name}.git").as_uri(), str(checkout))
        git(checkout, "reset", "-q", "--hard", commits[name][1])
        decode(call("add_existing_repo", message(meta(request_id("add"), invocation={1: str(root)}), f"libs/{name}",
                                                  None, f"mem_{name}", None)))
    git(root, "commit", "-q", "-m", "workspace")
    git(base, "clone", "-q", "--bare", str(root), str(base / "remotes" / "root.git"))
    return {"base": base, "root": root, "commits": commits}


@pytest.fixture
def ws(template, tmp_path):
    """A copy of the template workspace of its own; the remotes are shared and never changed."""
    root = tmp_path / "ws"
    shutil.copytree(template["root"], root, symlinks=True)
    return root


@pytest.fixture
def commits(template):
    return template["commits"]


def member(root, name):
    return root / "libs" / name


def target(kind, name=None):
    return {1: kind, 2: name, 3: None}


def request(root, kind, name=None, rid=None, targets=None, **extra):
    fields = {"invocation": {1: str(root)}}
    if targets is not None:
        fields["selection"] = selection(*targets)
    fields.update(extra)
    return message(meta(rid or request_id("mat"), **fields), target(kind, name))


def materialize(root, kind, name=None, **extra):
    rid = request_id("mat")
    return rid, decode(call("materialize", request(root, kind, name, rid=rid, **extra)))[1]


def refused(root, kind, name=None, **extra):
    with pytest.raises(RuntimeError) as raised:
        materialize(root, kind, name, **extra)
    return raised.value


def events_of(rid):
    return [cbor2.loads(event) for event in _qvt_core.subscribe_events("op_" + rid)]


def policy(destructive=None, concurrency=None, per_host=None):
    return {1: None, 2: destructive, 3: None, 4: None, 5: None, 6: concurrency, 7: None, 8: per_host}


# ---- lock target ----------------------------------------------------------------------------------------------

def test_lock_dry_run_plans_a_clone_in_the_chosen_scheme_and_changes_nothing(ws, template):
    shutil.rmtree(member(ws, "a"))
    before = tree_state(ws)
    rid, envelope = materialize(ws, LOCK, dry_run=True)
    assert envelope[1][4] == ACCEPTED and envelope[3] == []
    url = (template["base"] / "remotes" / "a.git").as_uri()
    a, b = envelope[2]
    assert (a[1], a[2], a[4], a[6][1], a[6][3], a[9], a[10]) == ("mem_a", "libs/a", 0, CLONE_KIND, url, DIFFERS, 1)
    assert a[12][1] == url and a[12][2] == url
    assert a[7][5] == lock_of(ws)["mem_a"]["commit"]
    assert (b[1], b[6][1], b[6][3], b[12]) == ("mem_b", CHECKOUT_KIND, None, None)
    assert tree_state(ws) == before
    assert events_of(rid) == []


def test_lock_run_clones_the_missing_member_and_checks_out_the_rest(ws, commits):
    shutil.rmtree(member(ws, "a"))
    b = member(ws, "b")
    git(b, "checkout", "-q", "--detach", commits["b"][0])
    locked = lock_of(ws)
    rid, envelope = materialize(ws, LOCK)
    assert envelope[1][4] == OK and [row[1] for row in envelope[2]] == ["mem_a", "mem_b"]

    # The clone lands on main at the remote's tip; the lock (c1) is not rewritten by a lock target.
    a = member(ws, "a")
    assert head_branch(a) == "main" and rev(a) == commits["a"][2]
    assert git(a, "remote").stdout.split() == ["origin"]
    assert envelope[2][0][9] == DIFFERS and envelope[2][0][7][5] == commits["a"][2]
    # `b` has main at c1 and origin/main at c2: main cannot be moved, so b ends detached at c2.
    assert head_branch(b) is None and rev(b) == commits["b"][2] and rev(b, "main") == commits["b"][1]
    assert lock_of(ws) == locked
    # The lock's directory is staged and the exclude block names both members.
    assert git(ws, "status", "--porcelain", "--", "qvt.conf").stdout.strip() == ""
    exclude = (ws / ".git" / "info" / "exclude").read_text()
    assert "/libs/a/" in exclude and "/libs/b/" in exclude

    events = events_of(rid)
    assert events[0][5] == STARTED and events[-1][5] == FINISHED
    for name in ("mem_a", "mem_b"):
        own = [e[5] for e in events if e[7] == name]
        assert own[0] == MEMBER_STARTED and own[-1] == MEMBER_FINISHED
        assert set(own) <= {MEMBER_STARTED, MEMBER_PROGRESS, MEMBER_FINISHED}


def test_a_dirty_member_refuses_before_anything_changes(ws):
    shutil.rmtree(member(ws, "a"))
    (member(ws, "b") / "f.txt").write_text("dirty\n")
    before = tree_state(ws)
    error = refused(ws, LOCK)
    assert (error.code, error.member_id, error.member_path) == ("DirtyMember", "mem_b", "libs/b")
    assert error.machine_message == "member 'mem_b' at 'libs/b': has uncommitted changes in 'f.txt'"
    assert tree_state(ws) == before

    # With the destructive behaviour the dirty member is planned without a clone.
    _, envelope = materialize(ws, LOCK, dry_run=True, policy=policy(destructive=1))
    assert [row[6][1] for row in envelope[2]] == [CLONE_KIND, CHECKOUT_KIND]


def test_dirty_members_allowed_carry_their_edits_over_as_git_checkout_does(ws, commits):
    a, b = member(ws, "a"), member(ws, "b")
    for checkout, name in ((a, "a"), (b, "b")):
        git(checkout, "checkout", "-q", "--detach", commits[name][0])
    # Edits on paths the move leaves alone: a staged new file and an untracked one.
    (b / "extra.txt").write_text("mine\n")
    git(b, "add", "extra.txt")
    (a / "notes.txt").write_text("notes\n")
    _, envelope = materialize(ws, LOCK, policy=policy(destructive=1))
    assert envelope[1][4] == OK and [row[1] for row in envelope[2]] == ["mem_a", "mem_b"]
    # As for a clean member: main (at c1) cannot move to origin/main (c2), so each ends detached at c2.
    for checkout, name in ((a, "a"), (b, "b")):
        assert head_branch(checkout) is None and rev(checkout) == commits[name][2]
    assert git(b, "diff", "--cached", "--name-only").stdout.split() == ["extra.txt"]
    assert (b / "extra.txt").read_text() == "mine\n" and (a / "notes.txt").read_text() == "notes\n"
    assert git(b, "diff", "--name-only").stdout == ""


def test_a_dirty_member_whose_edits_the_move_would_overwrite_is_named_before_anything_moves(ws, commits):
    a, b = member(ws, "a"), member(ws, "b")
    for checkout, name in ((a, "a"), (b, "b")):
        git(checkout, "checkout", "-q", "--detach", commits[name][0])
    (b / "f.txt").write_text("edited\n")
    before = tree_state(ws)
    error = refused(ws, LOCK, policy=policy(destructive=1))
    assert (error.code, error.member_id, error.member_path) == ("DirtyMember", "mem_b", "libs/b")
    assert error.machine_message == (f"member 'mem_b' at 'libs/b': local edits of 'f.txt' would be overwritten by "
                                     f"the move to {commits['b'][2]}; nothing was moved")
    assert tree_state(ws) == before


def test_a_clone_failure_removes_this_runs_clones_and_leaves_no_staging_directory(ws, template):
    shutil.rmtree(member(ws, "a"))
    shutil.rmtree(member(ws, "b"))
    before = tree_state(ws)
    remotes = template["base"] / "remotes"
    (remotes / "b.git").rename(remotes / "b.away")
    try:
        error = refused(ws, LOCK)
    finally:
        (remotes / "b.away").rename(remotes / "b.git")
    assert (error.member_id, error.member_path) == ("mem_b", "libs/b")
    # `a` was cloned and is gone again; nothing of either clone is left beside the member paths.
    assert tree_state(ws) == before


@pytest.mark.parametrize("occupy,what", [
    (lambda path: git(path.parent, "init", "-q", path.name), "has no commit"),
    (lambda path: (path.mkdir(), (path / "keep.txt").write_text("mine\n")), "holds files but no Git repository"),
    (lambda path: path.write_text("mine\n"), "holds a file"),
    (lambda path: path.symlink_to("../elsewhere"), "holds a symbolic link"),
])
def test_a_member_path_that_holds_no_usable_checkout_is_named_before_anything_moves(ws, commits, occupy, what):
    shutil.rmtree(member(ws, "a"))
    occupy(member(ws, "a"))
    b = member(ws, "b")
    git(b, "checkout", "-q", "--detach", commits["b"][0])
    before = tree_state(ws)
    for dry_run in (True, None):
        error = refused(ws, LOCK, dry_run=dry_run)
        assert (error.code, error.member_id, error.member_path) == ("PathCollision", "mem_a", "libs/a")
        assert error.machine_message.startswith("member 'mem_a' at 'libs/a': ") and what in error.machine_message
        assert tree_state(ws) == before


@pytest.fixture
def stalling_remote(tmp_path, template):
    """Remote `a` served over loopback HTTP by a server that can be made to stall in the middle of a clone."""
    served = tmp_path / "served"
    served.mkdir()
    git(tmp_path, "clone", "-q", "--bare", str(template["base"] / "remotes" / "a.git"), str(served / "a.git"))
    with stalling_git_http(served) as (server, base):
        yield server, base + "/a.git"


def test_a_materialize_killed_while_cloning_leaves_no_half_clone_and_the_retry_clones(tmp_path, commits,
                                                                                      stalling_remote):
    server, url = stalling_remote
    root = tmp_path / "ws"
    create(root)
    git(tmp_path, "clone", "-q", url, str(member(root, "a")))
    decode(call("add_existing_repo", message(meta(request_id("add"), invocation={1: str(root)}), "libs/a", None,
                                              "mem_a", None)))
    git(root, "commit", "-q", "-m", "workspace")
    shutil.rmtree(member(root, "a"))
    locked = (root / "qvt.conf" / "qvt.lock.yml").read_bytes()

    # Another process runs the materialize and is killed while its clone waits for the remote.
    killed_while_cloning(server, "materialize",
                         message(meta(request_id("killed"), invocation={1: str(root)}), {1: 0, 2: None, 3: None}))

    assert not member(root, "a").exists()
    assert (root / "qvt.conf" / "qvt.lock.yml").read_bytes() == locked

    _, envelope = materialize(root, LOCK)
    assert envelope[1][4] == OK and [row[1] for row in envelope[2]] == ["mem_a"]
    assert rev(member(root, "a")) == commits["a"][2] and head_branch(member(root, "a")) == "main"
    assert sorted(path.name for path in (root / "libs").iterdir()) == ["a"]


def test_a_requested_scheme_is_remembered_and_the_manifest_choice_forgets_it(ws):
    preference = ws / ".qvt" / "url-scheme.yml"
    materialize(ws, LOCK, transport={1: None, 2: [], 3: 2})
    recorded = yaml.safe_load(preference.read_text())
    assert recorded["scheme"] == "https" and recorded["recorded_by"] == "materialize"
    materialize(ws, LOCK)
    assert yaml.safe_load(preference.read_text()) == recorded
    materialize(ws, LOCK, transport={1: None, 2: [], 3: 0})
    assert not preference.exists()


def linked_workspace(tmp_path, template):
    """A committed workspace whose member `ext/tool` lies below `ext`, a link to `../outside` committed in the
    root; the checkout itself is gone. Answers the root and the (empty) outside directory."""
    root = tmp_path / "ws"
    create(root)
    checkout = root / "ext" / "tool"
    git(tmp_path, "clone", "-q", (template["base"] / "remotes" / "a.git").as_uri(), str(checkout))
    decode(call("add_existing_repo", message(meta(request_id("add"), invocation={1: str(root)}), "ext/tool", None,
                                              "mem_tool", None)))
    shutil.rmtree(root / "ext")
    outside = tmp_path / "outside"
    outside.mkdir()
    (root / "ext").symlink_to("../outside")
    git(root, "add", "ext")
    git(root, "commit", "-q", "-m", "workspace with a link")
    return root, outside


def test_a_symbolic_link_in_a_member_path_is_refused_and_nothing_lands_outside(tmp_path, template):
    root, outside = linked_workspace(tmp_path, template)
    for dry_run in (True, None):
        with pytest.raises(RuntimeError) as raised:
            materialize(root, LOCK, dry_run=dry_run)
        assert raised.value.code == "PathEscape"
    assert list(outside.iterdir()) == []


def test_a_branch_switch_through_a_committed_link_is_refused_and_the_outside_repository_stays(tmp_path, template):
    root, outside = linked_workspace(tmp_path, template)
    # A repository with the branch sits where the link leads, so only the path check stands in the way.
    stray = outside / "tool"
    git(tmp_path, "clone", "-q", (template["base"] / "remotes" / "a.git").as_uri(), str(stray))
    git(stray, "branch", "feature", "origin/feature")
    head = rev(stray)
    locked = (root / "qvt.conf" / "qvt.lock.yml").read_bytes()
    for dry_run in (True, None):
        error = refused(root, BRANCH, "feature", dry_run=dry_run)
        assert error.code == "PathEscape"
        assert "'ext'" in error.machine_message
    assert head_branch(stray) == "main" and rev(stray) == head
    assert (root / "qvt.conf" / "qvt.lock.yml").read_bytes() == locked


# ---- tag, branch and snapshot targets -------------------------------------------------------------------------

def test_tag_moves_only_members_that_have_it_detached_at_the_peeled_commit(ws, commits):
    git(member(ws, "a"), "fetch", "-q", "--tags")
    locked = lock_of(ws)
    b_before = rev(member(ws, "b"))
    _, envelope = materialize(ws, TAG, "v1")
    assert envelope[1][4] == OK and [row[1] for row in envelope[2]] == ["mem_a"]
    a = member(ws, "a")
    assert head_branch(a) is None and rev(a) == commits["a"][0]
    rows = lock_of(ws)
    assert (rows["mem_a"]["commit"], rows["mem_a"]["detached"]) == (commits["a"][0], True)
    assert rows["mem_b"] == locked["mem_b"] and rev(member(ws, "b")) == b_before
    assert git(ws, "diff", "--cached", "--name-only").stdout.split() == [
        "qvt.conf/markers/conf-integrity.yml", "qvt.conf/qvt.lock.yml"]

    error = refused(ws, TAG, "nope")
    assert (error.code, error.machine_message) == ("TagNotFound", "tag 'nope' not found in any member")
    error = refused(ws, TAG)
    assert (error.code, error.machine_message) == ("InvalidRequest", "tag target requires a name")


def test_branch_switches_every_member_or_none(ws, commits):
    a, b = member(ws, "a"), member(ws, "b")
    git(a, "branch", "feature", "origin/feature")
    # `b` lacks the branch: the whole command is refused before `a` moves.
    error = refused(ws, BRANCH, "feature")
    assert (error.code, error.member_id) == ("GitCommandFailed", "mem_b")
    assert error.machine_message == "member 'mem_b' at 'libs/b': branch 'feature' not found"
    assert head_branch(a) == "main"

    git(b, "branch", "feature", "origin/feature")
    git(b, "checkout", "-q", "--detach")
    rid, planned = materialize(ws, BRANCH, "feature", dry_run=True)
    assert planned[1][4] == ACCEPTED
    assert [(row[1], row[6][1], row[6][2], row[6][3]) for row in planned[2]] == [
        ("mem_a", CHECKOUT_KIND, "main", "feature"), ("mem_b", CHECKOUT_KIND, "main", "feature")]
    assert head_branch(a) == "main"

    rid, envelope = materialize(ws, BRANCH, "feature")
    assert envelope[1][4] == OK
    rows = lock_of(ws)
    for name, checkout in (("a", a), ("b", b)):
        assert head_branch(checkout) == "feature" and rev(checkout) == commits[name][0]
        assert (rows[f"mem_{name}"]["branch"], rows[f"mem_{name}"]["commit"]) == ("feature", commits[name][0])
        assert rows[f"mem_{name}"]["detached"] is False
    assert events_of(rid) == []
    assert not (ws / ".qvt" / "url-scheme.yml").exists()
    error = refused(ws, BRANCH)
    assert error.machine_message == "branch target requires a name"


def test_snapshot_target_puts_members_at_the_snapshot_and_rewrites_the_lock(ws, commits):
    a, b = member(ws, "a"), member(ws, "b")
    git(a, "checkout", "-q", "--detach", commits["a"][0])
    decode(call("snapshot", message(meta(request_id("snap"), invocation={1: str(ws)}), "old", None)))
    git(a, "checkout", "-q", "main")
    git(b, "checkout", "-q", "--detach", commits["b"][2])

    _, envelope = materialize(ws, SNAPSHOT, "old")
    assert envelope[1][4] == OK
    assert rev(a) == commits["a"][0] and head_branch(a) is None
    # `b` was recorded on main at c1: it is back on its branch.
    assert head_branch(b) == "main" and rev(b) == commits["b"][1]
    rows = lock_of(ws)
    assert rows["mem_a"]["commit"] == commits["a"][0] and rows["mem_a"]["detached"] is True
    assert [row[9] for row in envelope[2]] == [MATCHES, MATCHES]

    error = refused(ws, SNAPSHOT, "missing")
    assert (error.code, error.machine_message) == ("SnapshotNotFound", "snapshot not found")
    error = refused(ws, SNAPSHOT, "../old")
    assert error.machine_message == "snapshot_id must contain only portable slug characters"


def test_head_and_unnamed_kinds_are_not_supported(ws):
    for kind in (HEAD, 4):
        error = refused(ws, kind)
        assert (error.code, error.machine_message) == ("UnsupportedOperation", "target is not supported here")


def test_pull_snapshot_by_submit_answers_as_pull_snapshot(ws, commits):
    a = member(ws, "a")
    decode(call("snapshot", message(meta(request_id("snap"), invocation={1: str(ws)}), "s1", None)))
    git(a, "checkout", "-q", "--detach", commits["a"][2])
    rid = request_id("pull")
    _qvt_core.submit("pull_snapshot", "PullSnapshotRequest", "PullSnapshotResponse",
                     message(meta(rid, invocation={1: str(ws)}), "s1"))
    result = decode(_qvt_core.operation_result("op_" + rid))
    assert result[3] == PULL_SNAPSHOT_ACTION and result[4] == OK, result
    assert rev(a) == commits["a"][1] and head_branch(a) == "main"

    bad = request_id("pull")
    _qvt_core.submit("pull_snapshot", "PullSnapshotRequest", "PullSnapshotResponse",
                     message(meta(bad, invocation={1: str(ws)}), "nope"))
    failed = decode(_qvt_core.operation_result("op_" + bad))
    assert failed[8][0][2] == "RuntimeError: SnapshotNotFound: snapshot not found"
    # Also through `call`: the envelope is pull snapshot's, the rows materialize's.
    answer = decode(call("pull_snapshot", message(meta(request_id("pull"), invocation={1: str(ws)}), "s1")))[1]
    assert answer[1][3] == PULL_SNAPSHOT_ACTION and [row[1] for row in answer[2]] == ["mem_a", "mem_b"]


# ---- clone_workspace ------------------------------------------------------------------------------------------

def clone_request(rid, source, destination, **fields):
    return message(meta(rid, **fields), source, destination)


def clone_workspace(source, destination, **fields):
    rid = request_id("cw")
    return rid, decode(call("clone_workspace", clone_request(rid, source, destination, **fields)))[1]


def clone_refused(source, destination, **fields):
    with pytest.raises(RuntimeError) as raised:
        clone_workspace(source, destination, **fields)
    return raised.value


def test_clone_workspace_clones_the_root_and_materializes_its_lock(tmp_path, template, commits):
    target = tmp_path / "copy"
    remote = (template["base"] / "remotes" / "root.git").as_uri()
    rid = request_id("cw")
    accepted = decode(_qvt_core.submit("clone_workspace", "CloneWorkspaceRequest", "CloneWorkspaceResponse",
                                       clone_request(rid, remote, str(target))))
    assert accepted[1][1][4] == ACCEPTED
    result = decode(_qvt_core.operation_result("op_" + rid))
    assert result[3] == 19 and result[4] == OK, result

    assert (target / "qvt.conf" / "qvt.yml").is_file()
    for name in ("a", "b"):
        checkout = member(target, name)
        assert head_branch(checkout) == "main" and rev(checkout) == commits[name][2]
    assert lock_of(target) == lock_of(template["root"])
    exclude = (target / ".git" / "info" / "exclude").read_text()
    assert "/libs/a/" in exclude and "/libs/b/" in exclude
    assert not (target / ".qvt" / "url-scheme.yml").exists()

    events = events_of(rid)
    assert events[0][5] == STARTED and events[-1][5] == FINISHED
    root_events = [e[5] for e in events if e[7] == "workspace_root"]
    assert root_events[0] == MEMBER_STARTED and root_events[-1] == MEMBER_FINISHED
    # The root is finished before any member starts.
    first_member = next(i for i, e in enumerate(events) if e[7] in ("mem_a", "mem_b"))
    last_root = max(i for i, e in enumerate(events) if e[7] == "workspace_root")
    assert last_root < first_member

    # Through `call` the answer carries the rows and the clone attempts.
    again = tmp_path / "again"
    _, envelope = clone_workspace(remote, str(again))
    assert [row[1] for row in envelope[2]] == ["mem_a", "mem_b"] and envelope[1][3] == 19
    attempted = [attempt[1] for attempt in envelope[1][8]]
    assert str(member(again, "a")) in attempted and str(member(again, "b")) in attempted


def test_clone_workspace_refusals_before_anything_is_created(tmp_path, template):
    remote = (template["base"] / "remotes" / "root.git").as_uri()
    target = tmp_path / "copy"
    error = clone_refused(remote, str(target), dry_run=True)
    assert (error.code, error.machine_message) == ("InvalidRequest", "--dry-run is not supported for clone")
    error = clone_refused("", str(target), dry_run=True)
    assert error.machine_message == "Git source must not be empty"
    assert not target.exists()

    error = clone_refused(remote, str(template["root"]))
    assert (error.code, error.machine_message) == ("WorkspaceAlreadyExists",
                                                   "clone target already contains a QVT workspace")


def test_a_root_that_is_no_workspace_is_refused(tmp_path, template):
    plain = (template["base"] / "remotes" / "a.git").as_uri()
    probed = tmp_path / "probed"
    error = clone_refused(plain, str(probed), selection=selection("mem_a"))
    assert (error.code, error.machine_message) == ("WorkspaceNotFound", "remote has no workspace manifest")
    assert not probed.exists()

    target = tmp_path / "plain"
    error = clone_refused(plain, str(target))
    assert (error.code, error.machine_message) == (
        "WorkspaceNotFound", "cloned repository is not a QVT workspace: qvt.conf/qvt.yml missing")
    assert (target / "f.txt").exists()  # the clone stays


def test_clone_workspace_refuses_a_member_path_through_a_committed_link(tmp_path, template):
    root, outside = linked_workspace(tmp_path, template)
    remote = tmp_path / "linked.git"
    git(tmp_path, "clone", "-q", "--bare", str(root), str(remote))
    target = tmp_path / "clone"
    error = clone_refused(remote.as_uri(), str(target))
    assert error.code == "PathEscape"
    assert (target / "ext").is_symlink()
    assert list(outside.iterdir()) == []


def test_a_workspace_id_other_than_the_clones_is_refused_after_the_root_is_cloned(tmp_path, template):
    remote = (template["base"] / "remotes" / "root.git").as_uri()
    target = tmp_path / "copy"
    error = clone_refused(remote, str(target), workspace={1: None, 2: "ws_other"})
    assert (error.code, error.machine_message) == ("WorkspaceNotFound", "workspace id does not match manifest")
    assert (target / "qvt.conf" / "qvt.yml").is_file()
    assert not member(target, "a").exists() and not member(target, "b").exists()


# ---- gitlinks and the work-tree guard -------------------------------------------------------------------------

def porcelain(directory):
    return git(directory, "status", "--porcelain", "--untracked-files=all").stdout


def record_submodule_checkout(checkout):
    """A repository of its own at `sub` with commits s0 and s1, recorded as a gitlink at s0 on a new branch
    `linked` and at s1 on the branch the member is on, whose `sub` checkout is left at s1."""
    sub = checkout / "sub"
    git(checkout, "init", "-q", "-b", "main", str(sub))
    for step in range(2):
        (sub / "s.txt").write_text(f"s{step}\n")
        git(sub, "add", "s.txt")
        git(sub, "commit", "-q", "-m", f"s{step}")
    git(sub, "checkout", "-q", "HEAD~1")
    git(checkout, "add", "sub")
    git(checkout, "commit", "-q", "-m", "sub at s0")
    git(checkout, "branch", "linked")
    git(sub, "checkout", "-q", "main")
    git(checkout, "add", "sub")
    git(checkout, "commit", "-q", "-m", "sub at s1")
    return sub


def test_a_branch_whose_gitlink_differs_moves_the_gitlink_and_leaves_the_submodule_as_git_checkout_does(
        ws, tmp_path):
    a, b = member(ws, "a"), member(ws, "b")
    sub = record_submodule_checkout(a)
    git(b, "branch", "linked")
    s1 = rev(sub)
    # Git is the oracle: `git checkout linked` on a copy of the same member.
    oracle = tmp_path / "oracle"
    shutil.copytree(a, oracle, symlinks=True)
    git(oracle, "checkout", "-q", "linked")
    assert porcelain(oracle) == " M sub\n"

    _, envelope = materialize(ws, BRANCH, "linked")
    assert envelope[1][4] == OK and [row[1] for row in envelope[2]] == ["mem_a", "mem_b"]
    assert head_branch(a) == "linked" and rev(a) == rev(oracle)
    assert porcelain(a) == porcelain(oracle)
    assert git(a, "ls-files", "-s", "sub").stdout == git(oracle, "ls-files", "-s", "sub").stdout
    # The submodule's own checkout is its own: it stays at s1.
    assert rev(sub) == s1
    rows = lock_of(ws)
    assert (rows["mem_a"]["branch"], rows["mem_a"]["commit"]) == ("linked", rev(a))
    assert (rows["mem_b"]["branch"], rows["mem_b"]["commit"]) == ("linked", rev(b))


def test_the_work_tree_guard_under_a_branch_switch_names_the_member_it_leaves_untouched(ws):
    a, b = member(ws, "a"), member(ws, "b")
    # `withfile` tracks a file `d`; the branch `a` is on ignores a directory `d` the user keeps there.
    git(a, "checkout", "-q", "-b", "withfile")
    (a / "d").write_text("tracked\n")
    git(a, "add", "d")
    git(a, "commit", "-q", "-m", "d as a file")
    git(a, "checkout", "-q", "-b", "plain", "HEAD~1")
    (a / ".gitignore").write_text("d/\n")
    git(a, "add", ".gitignore")
    git(a, "commit", "-q", "-m", "ignore d/")
    (a / "d").mkdir()
    (a / "d" / "keep.txt").write_text("mine\n")
    git(b, "branch", "withfile")
    before = tree_state(a)
    lock_before = lock_of(ws)
    # `mem_b` switches; `mem_a` is refused by name, untouched, and the lock keeps it where it is.
    _, envelope = materialize(ws, BRANCH, "withfile")
    assert envelope[1][4] == PARTIAL
    failed, switched = envelope[2]
    assert (switched[1], switched[4]) == ("mem_b", MEMBER_OK) and head_branch(b) == "withfile"
    assert (failed[1], failed[2], failed[4]) == ("mem_a", "libs/a", MEMBER_FAILED)
    assert (failed[5][3], failed[5][4]) == ("mem_a", "libs/a")
    assert failed[5][2] == ("member 'mem_a' at 'libs/a': 'd' is a directory where a file is tracked, and "
                            "Git would write through it or remove it with what it holds; nothing was written")
    assert tree_state(a) == before and head_branch(a) == "plain"
    rows = lock_of(ws)
    assert rows["mem_a"] == lock_before["mem_a"] and rows["mem_b"]["branch"] == "withfile"


def test_a_branch_switch_that_fails_in_one_member_keeps_the_lock_with_the_one_it_moved(ws, commits):
    a, b = member(ws, "a"), member(ws, "b")
    for checkout in (a, b):
        git(checkout, "branch", "feature", "origin/feature")
    # A lock file of a Git process in `b`: its switch fails after `a` switched.
    index_lock = b / ".git" / "index.lock"
    index_lock.write_text("")
    rid, envelope = materialize(ws, BRANCH, "feature")
    assert envelope[1][4] == PARTIAL
    switched, failed = envelope[2]
    assert (switched[1], switched[2], switched[4]) == ("mem_a", "libs/a", MEMBER_OK)
    assert (failed[1], failed[2], failed[4]) == ("mem_b", "libs/b", MEMBER_FAILED)
    assert (failed[5][3], failed[5][4]) == ("mem_b", "libs/b")
    assert failed[5][2].startswith("member 'mem_b' at 'libs/b': ") and str(index_lock) in failed[5][2]
    assert envelope[3] == [failed[5]]
    # The lock follows the member that moved and keeps the one that did not.
    rows = lock_of(ws)
    assert head_branch(a) == "feature" and (rows["mem_a"]["branch"], rows["mem_a"]["commit"]) == (
        "feature", commits["a"][0])
    assert head_branch(b) == "main" and (rows["mem_b"]["branch"], rows["mem_b"]["commit"]) == ("main", commits["b"][1])

    # Once the lock file is gone the same command finishes.
    index_lock.unlink()
    rid, envelope = materialize(ws, BRANCH, "feature")
    assert envelope[1][4] == OK
    rows = lock_of(ws)
    assert head_branch(b) == "feature" and rows["mem_b"]["commit"] == commits["b"][0]


def mid_rebase(checkout):
    """Stopped by a `break` at the start of an interactive rebase."""
    git(checkout, "-c", "sequence.editor=sed -i 1ibreak", "rebase", "-q", "-i", "HEAD~1")
    assert (checkout / ".git" / "rebase-merge").is_dir()


def mid_bisect(checkout):
    git(checkout, "bisect", "start", "-q", "HEAD", "HEAD~1")


@pytest.mark.parametrize("stand", [mid_rebase, mid_bisect], ids=["rebase", "bisect"])
def test_a_member_inside_a_git_operation_is_refused_from_the_lock_as_by_a_branch_switch(ws, stand):
    for name in ("a", "b"):
        git(member(ws, name), "branch", "feature", "origin/feature")
    stand(member(ws, "b"))
    before = tree_state(ws)
    refusals = [refused(ws, LOCK), refused(ws, LOCK, policy=policy(destructive=1)), refused(ws, BRANCH, "feature")]
    assert {(error.code, error.member_id, error.machine_message) for error in refusals} == {
        ("GitCommandFailed", "mem_b", "member 'mem_b' at 'libs/b': has an in-progress Git operation")}
    assert tree_state(ws) == before


def _work_tree(directory):
    """The work tree's entries by their path inside `directory`, Git directories left out."""
    return {path.relative_to(directory): entry for path, entry in tree_state(directory).items()
            if ".git" not in path.relative_to(directory).parts}


# Names a pattern reader would take otherwise than as written: an escape, blanks, a line break, a leading
# negation or comment sign. A move that edits them must write them as git's checkout does.
ODD_NAMES = ["back\\slash.txt", "two  spaces .txt ", "tab\there", "line\nbreak", "!bang", "#hash"]


def _moving_commit(checkout):
    """On top of the member's branch: a commit with files, a directory, a script, a link, a gitlink and an ignore
    rule the user's `x.log` beside them falls under; then the branch `moves` from it that edits, removes, adds,
    turns the directory into a file, makes the script executable, points the link elsewhere, moves the gitlink
    back, drops the ignore rule and edits the files of `ODD_NAMES`. The member is left on its branch at the first
    commit, clean, `x.log` ignored."""
    sub = record_submodule_checkout(checkout)
    (checkout / "keep.txt").write_text("keep\n")
    (checkout / "gone.txt").write_text("gone\n")
    (checkout / "dir").mkdir()
    (checkout / "dir" / "inner.txt").write_text("inner\n")
    (checkout / "run.sh").write_text("echo run\n")
    (checkout / "link").symlink_to("keep.txt")
    (checkout / ".gitignore").write_text("*.log\n")
    for name in ODD_NAMES:
        (checkout / name).write_text("odd\n")
    git(checkout, "add", "-A")
    git(checkout, "commit", "-q", "-m", "files")
    git(checkout, "checkout", "-q", "-b", "moves")
    (checkout / "keep.txt").write_text("kept, edited\n")
    for name in ODD_NAMES:
        (checkout / name).write_text("odd, edited\n")
    git(checkout, "rm", "-q", "gone.txt", ".gitignore")
    git(checkout, "rm", "-q", "-r", "dir")
    (checkout / "dir").write_text("now a file\n")
    (checkout / "new.txt").write_text("new\n")
    (checkout / "run.sh").chmod(0o755)
    (checkout / "link").unlink()
    (checkout / "link").symlink_to("new.txt")
    git(checkout, "update-index", "--cacheinfo", f"160000,{rev(sub, 'HEAD~1')},sub")
    git(checkout, "add", "-A", ":!sub")
    git(checkout, "commit", "-q", "-m", "moves")
    git(checkout, "checkout", "-q", "-")
    (checkout / "x.log").write_text("the user's log\n")
    assert porcelain(checkout) == ""
    return rev(checkout, "moves")


def _to_lock_of_moves(root):
    """The lock records mem_a on `moves` (a switch there and back); the root commits it."""
    a = member(root, "a")
    _, envelope = materialize(root, BRANCH, "moves", targets=["mem_a"])
    assert envelope[1][4] == OK
    git(a, "checkout", "-q", "-")
    git(root, "commit", "-q", "-a", "-m", "lock on moves")
    return ["checkout", "-q", "moves"]


def _to_tag_of_moves(root):
    git(member(root, "a"), "tag", "moved", "moves")
    return ["checkout", "-q", "--detach", "moved"]


# How the target is made, the target (kind, name) and the branch HEAD is then on (None: detached).
MOVES = {
    "branch": (lambda root: ["checkout", "-q", "moves"], (BRANCH, "moves"), "moves"),
    "lock": (_to_lock_of_moves, (LOCK, None), "moves"),
    "tag": (_to_tag_of_moves, (TAG, "moved"), None),
}


@pytest.mark.parametrize("case", sorted(MOVES))
def test_a_move_from_a_clean_checkout_leaves_what_git_checkout_leaves(ws, tmp_path, case):
    make, (kind, name), branch = MOVES[case]
    a = member(ws, "a")
    moved = _moving_commit(a)
    way = make(ws)
    # Git is the oracle: the same checkout on a copy of the same member.
    oracle = tmp_path / "oracle"
    shutil.copytree(a, oracle, symlinks=True)
    git(oracle, *way)
    assert rev(oracle) == moved

    _, envelope = materialize(ws, kind, name, targets=["mem_a"])
    assert envelope[1][4] == OK and [row[1] for row in envelope[2]] == ["mem_a"]
    assert rev(a) == moved and head_branch(a) == branch
    assert _work_tree(a) == _work_tree(oracle)
    assert git(a, "ls-files", "-s").stdout == git(oracle, "ls-files", "-s").stdout
    # The submodule's own checkout stays where it was. The ignore rule went with the move: the user's log is
    # untracked now, as git's status says, and the member's row says it is dirty.
    assert porcelain(a) == porcelain(oracle) == " M sub\n?? x.log\n"
    resolved = envelope[2][0][7]
    assert (resolved[5], resolved[6], resolved[9]) == (moved, branch, True)
