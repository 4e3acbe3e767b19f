"""Detach, attach, reattach through `add_existing_repo`, `repo_sync` and `remote_identity` through `call`, with
real repositories and `git` and a YAML reader as the oracles."""

import fcntl
import os
import subprocess

import pytest
import yaml

import _qvt_core
from conftest import call, decode, from_template, git, message, meta, request_id, tree_state
from test_ws_members_create import ROOT_LEFTOVERS, create

PLANNED, OK, NOOP, FAILED = 0, 1, 2, 5
ACCEPTED, AGG_OK, AGG_NOOP = 0, 1, 2


# --- requests ---------------------------------------------------------------------------------------------------

def selection(*targets, paths=(), all_=None, exclude=()):
    return {1: all_, 2: list(targets), 3: list(paths), 4: [], 5: list(exclude)}


def policy(destructive):
    return {1: None, 2: destructive, 3: None, 4: None, 5: None, 6: None, 7: None, 8: None}


def run(method, root, *body, rid=None, caller=None, **meta_fields):
    rid = rid or request_id(method)
    meta_fields.setdefault("invocation", {1: str(caller or root)})
    return decode(call(method, message(meta(rid, **meta_fields), *body)))


def refused(method, root, *body, **meta_fields):
    with pytest.raises(RuntimeError) as raised:
        run(method, root, *body, **meta_fields)
    return raised.value


def detach(root, *targets, **meta_fields):
    return run("detach_repo_member", root, selection=selection(*targets), **meta_fields)[1]


def attach(root, *targets, **meta_fields):
    return run("attach_repo_member", root, selection=selection(*targets), **meta_fields)[1]


def add_existing(root, operand, **meta_fields):
    return run("add_existing_repo", root, operand, None, None, None, **meta_fields)[1]


def repo_sync(root, private=None, **meta_fields):
    return run("repo_sync", root, private, **meta_fields)[1]


def remote_identity(root, remote, op, key=None, **meta_fields):
    return run("remote_identity", root, remote, op, key, **meta_fields)


# --- what the workspace holds --------------------------------------------------------------------------------

def manifest(root):
    return yaml.safe_load((root / "qvt.conf" / "qvt.yml").read_text())


def lock(root):
    return yaml.safe_load((root / "qvt.conf" / "qvt.lock.yml").read_text())


def entry(root, member_id):
    [found] = [m for m in manifest(root)["members"] if m["id"] == member_id]
    return found


def exclude_rules(root):
    text = (root / ".git" / "info" / "exclude").read_text()
    block = text[text.index("# BEGIN QVT"):text.index("# END QVT")]
    return block.splitlines()[3 + len(ROOT_LEFTOVERS):]


def events(rid):
    return [decode(e) if isinstance(e, bytes) else e for e in _qvt_core.subscribe_events("op_" + rid)]


def write_snapshot(root, snapshot_id, rows):
    """A snapshot recording `rows` (member id -> (path, commit)): the evidence attach proves against."""
    document = {
        "schema": "qvt.snapshot/v0", "workspace_id": manifest(root)["workspace"]["id"], "snapshot_id": snapshot_id,
        "created_at": "unix-ms:1", "created_by": {"actor_id": "tester"}, "selected_members": sorted(rows),
        "members": {mid: {"path": path, "source_id": "src_" + mid[4:], "source_kind": "git", "commit": commit,
                          "materialized": True} for mid, (path, commit) in rows.items()},
    }
    folder = root / "qvt.conf" / "snapshots"
    folder.mkdir(exist_ok=True)
    (folder / f"{snapshot_id}.yaml").write_text(yaml.safe_dump(document, sort_keys=False))


def _made_workspace(base):
    root = base / "ws"
    create(root)
    run("create_repo", root, "libs/core", None, None, None)
    member = root / "libs" / "core"
    (member / "f.txt").write_text("content\n")
    git(member, "add", "f.txt")
    git(member, "commit", "-q", "-m", "first")
    return git(member, "rev-parse", "HEAD").stdout.strip()


@pytest.fixture
def workspace(tmp_path):
    """A workspace with the member mem_core at libs/core holding one commit; returns (root, that commit)."""
    return tmp_path / "ws", from_template("lifecycle workspace", tmp_path, _made_workspace)


def guarded_state(root):
    """The workspace's documents and the root's Git directory: equal before and after means nothing written."""
    return tree_state(root / "qvt.conf", root / ".git")


# --- detach ------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("token", ["mem_core", "libs/core"])
def test_detach_keeps_the_checkout_and_drops_the_lock_row(workspace, token):
    root, commit = workspace
    before = entry(root, "mem_core")
    envelope = run("detach_repo_member", root, selection=selection(token))[1]
    assert envelope[1][4] == AGG_OK
    assert envelope[1][6] == "detached mem_core; checkout retained at libs/core"
    [row] = envelope[2]
    assert (row[1], row[2], row[3], row[4], row[9], row[10]) == ("mem_core", "libs/core", 0, OK, 3, 1)
    assert row[6] is None and row[7] is None

    assert entry(root, "mem_core") == {**before, "active": False}
    assert "mem_core" not in (lock(root)["members"] or {})
    member = root / "libs" / "core"
    assert git(member, "rev-parse", "HEAD").stdout.strip() == commit
    assert exclude_rules(root) == ["/libs/core/"]
    (member / "more.txt").write_text("still outside the root's index\n")
    assert not [line for line in git(root, "status", "--porcelain", "-uall").stdout.splitlines() if "libs/" in line]


def test_detach_dry_run_plans_and_writes_nothing(workspace):
    root, _ = workspace
    before = guarded_state(root)
    envelope = detach(root, "mem_core", dry_run=True)
    assert envelope[1][4] == ACCEPTED and envelope[1][6] is None
    [row] = envelope[2]
    assert (row[1], row[2], row[4]) == ("mem_core", "libs/core", PLANNED)
    assert row[6] == {1: 15, 2: None, 3: None, 4: "mark member inactive and retain its checkout"}
    assert guarded_state(root) == before


def test_detach_refusals(workspace):
    root, _ = workspace
    run("create_repo", root, "tools", None, None, None)
    detach(root, "tools")
    before = guarded_state(root)
    cases = [
        (selection("mem_nope"), "MemberNotFound", "member not found"),
        (selection("libs/core/"), "MemberNotFound", "member not found"),
        (selection("tools"), "MemberInactive", "mem_tools is already detached"),
        (selection("mem_tools"), "MemberInactive", "mem_tools is already detached"),
        (selection("mem_"), "InvalidRequest", "id must start with mem_ and contain only portable characters"),
        (selection("libs/.git"), "PathReserved", "member path uses the reserved component '.git'"),
        (None, "InvalidRequest", "repo detach requires exactly one literal member id or path"),
        (selection("mem_core", "tools"), "InvalidRequest",
         "repo detach requires exactly one literal member id or path"),
        (selection("@root"), "InvalidRequest", "repo detach requires exactly one literal member id or path"),
        (selection("mem_core", exclude=["tools"]), "InvalidRequest",
         "repo lifecycle selectors do not support sets or exclusions"),
    ]
    for chosen, code, text in cases:
        error = refused("detach_repo_member", root, selection=chosen)
        assert (error.code, error.machine_message) == (code, text), chosen
    assert guarded_state(root) == before


# --- attach ------------------------------------------------------------------------------------------------------

def test_attach_proves_the_recorded_commits_and_reactivates(workspace):
    root, commit = workspace
    write_snapshot(root, "s1", {"mem_core": ("libs/core", commit)})
    detach(root, "mem_core")
    member = root / "libs" / "core"
    git(member, "checkout", "-q", "-b", "topic")

    rid = request_id("attach")
    envelope = run("attach_repo_member", root, rid=rid, selection=selection("mem_core"))[1]
    assert envelope[1][4] == AGG_OK
    assert envelope[1][6] == "attached mem_core; verified 1 historical commit(s)"
    [row] = envelope[2]
    assert (row[1], row[2], row[3], row[4], row[10]) == ("mem_core", "libs/core", 0, OK, 1)
    assert row[9] == 1 and row[11] is None  # the fresh lock row matches the checkout

    recorded = entry(root, "mem_core")
    assert recorded["active"] is True and recorded["desired"] == {"branch": "topic"}
    fresh = lock(root)["members"]["mem_core"]
    assert (fresh["commit"], fresh["branch"], fresh["materialized"]) == (commit, "topic", True)
    assert exclude_rules(root) == ["/libs/core/"]
    kinds = [(e[5], e[6], e[7]) for e in events(rid)]
    assert kinds == [(0, 1, None), (1, 1, "mem_core"), (3, 1, "mem_core"), (5, 1, None)]


def test_attach_of_an_active_member_is_noop(workspace):
    root, _ = workspace
    before = guarded_state(root)
    rid = request_id("attach")
    envelope = run("attach_repo_member", root, rid=rid, selection=selection("mem_core"))[1]
    assert envelope[1][4] == AGG_NOOP and envelope[1][6] == "mem_core is already attached"
    [row] = envelope[2]
    assert row[4] == NOOP and row[6] == {1: 0, 2: None, 3: None, 4: "member is already active"}
    assert events(rid) == []
    assert guarded_state(root) == before


def test_attach_refuses_a_checkout_that_lacks_a_recorded_commit(workspace, tmp_path):
    root, commit = workspace
    other = tmp_path / "other"
    subprocess.run(["git", "init", "-q", "-b", "main", str(other)], check=True)
    (other / "g.txt").write_text("elsewhere\n")
    git(other, "add", "g.txt")
    git(other, "commit", "-q", "-m", "elsewhere")
    missing = git(other, "rev-parse", "HEAD").stdout.strip()
    write_snapshot(root, "s1", {"mem_core": ("libs/core", commit)})
    write_snapshot(root, "s2", {"mem_core": ("libs/core", missing)})
    detach(root, "mem_core")
    before = guarded_state(root)

    error = refused("attach_repo_member", root, selection=selection("mem_core"))
    assert error.code == "SourceIdentityMismatch"
    assert error.machine_message == (f"repository is missing historical commit(s): {missing} (snapshot:s2); fetch the "
                                     "required history before retrying (QVT does not fetch automatically)")
    assert guarded_state(root) == before


def test_attach_of_a_missing_checkout_names_where_to_restore_it(workspace):
    root, _ = workspace
    detach(root, "mem_core")
    subprocess.run(["rm", "-rf", str(root / "libs" / "core")], check=True)
    error = refused("attach_repo_member", root, selection=selection("mem_core"))
    assert error.code == "MemberNotFound"
    assert error.machine_message == ("checkout for mem_core is not a Git repository; restore it at libs/core before "
                                     "attaching")


def test_attach_without_evidence_warns_in_the_summary_and_an_event(workspace):
    root, _ = workspace
    detach(root, "mem_core")
    rid = request_id("attach")
    envelope = run("attach_repo_member", root, rid=rid, selection=selection("mem_core"))[1]
    warning = ("attached mem_core; no snapshot or marker commit evidence was available to verify repository "
               "identity")
    assert envelope[1][4] == AGG_OK and envelope[1][6] == warning
    [message_event] = [e for e in events(rid) if e[5] == 4]
    assert (message_event[6], message_event[7], message_event[8], message_event[9]) == (
        2, "mem_core", "libs/core", warning)
    assert entry(root, "mem_core")["active"] is True


def test_attach_dry_run_counts_the_commits_and_writes_nothing(workspace):
    root, commit = workspace
    write_snapshot(root, "s1", {"mem_core": ("libs/core", commit)})
    detach(root, "mem_core")
    before = guarded_state(root)
    rid = request_id("attach")
    envelope = run("attach_repo_member", root, rid=rid, selection=selection("mem_core"), dry_run=True)[1]
    assert envelope[1][4] == ACCEPTED and envelope[1][6] is None
    [row] = envelope[2]
    assert row[4] == PLANNED
    assert row[6] == {1: 16, 2: None, 3: None, 4: "reactivate member after verifying 1 historical commit(s)"}
    assert events(rid) == []
    assert guarded_state(root) == before


def test_attach_selector_refusals_come_before_the_workspace(tmp_path):
    nowhere = tmp_path / "no-workspace"
    nowhere.mkdir()
    cases = [
        (None, "repo attach requires exactly one literal member id"),
        (selection(paths=["libs/core"]), "repo attach requires a literal member id, not a path"),
        (selection("core"), "repo attach requires a literal mem_... member id"),
        (selection("mem_a b"), "id must start with mem_ and contain only portable characters"),
    ]
    for chosen, text in cases:
        error = refused("attach_repo_member", nowhere, selection=chosen)
        assert (error.code, error.machine_message) == ("InvalidRequest", text)


@pytest.mark.parametrize("target,add_code", [("root git directory", "PathReserved"), ("other member", "PathEscape")])
def test_attach_and_reattach_refuse_a_checkout_that_resolves_into_the_workspace(workspace, target, add_code):
    root, commit = workspace
    run("create_repo", root, "tools", None, None, None)
    write_snapshot(root, "s1", {"mem_core": ("libs/core", commit)})
    detach(root, "mem_core")
    member = root / "libs" / "core"
    os.rename(member, root.parent / "kept-core")
    os.symlink(root / ".git" if target == "root git directory" else root / "tools", member)
    before = guarded_state(root)

    error = refused("attach_repo_member", root, selection=selection("mem_core"))
    assert error.code == "PathEscape"
    # Repo add resolves the link first, so it sees the place the link leads to.
    error = refused("add_existing_repo", root, "libs/core", None, None, None)
    assert error.code == add_code, error.machine_message
    assert guarded_state(root) == before
    assert entry(root, "mem_core")["active"] is False


# --- reattach through repo add -----------------------------------------------------------------------------------

def test_add_existing_reattaches_under_the_old_identifier(workspace):
    root, commit = workspace
    write_snapshot(root, "s1", {"mem_core": ("libs/core", commit)})
    detach(root, "mem_core")
    before = guarded_state(root)

    planned = add_existing(root, "libs/core", dry_run=True)
    assert planned[1][4] == ACCEPTED
    assert planned[1][6] == "would reattach mem_core; verified 1 historical commit(s)"
    [row] = planned[2]
    assert (row[1], row[2], row[4]) == ("mem_core", "libs/core", PLANNED)
    assert row[6] == {1: 16, 2: None, 3: None, 4: "reattach after verifying 1 historical commit(s)"}
    assert guarded_state(root) == before

    done = add_existing(root, "core", caller=root / "libs")
    assert done[1][4] == AGG_OK and done[1][6] == "reattached mem_core; verified 1 historical commit(s)"
    [row] = done[2]
    assert (row[1], row[2], row[4], row[9]) == ("mem_core", "libs/core", OK, 1)
    assert [m["id"] for m in manifest(root)["members"]] == ["mem_core"]
    assert entry(root, "mem_core")["active"] is True
    assert lock(root)["members"]["mem_core"]["commit"] == commit


# --- repo sync ---------------------------------------------------------------------------------------------------

HTTPS = "https://github.com/example/core.git"
SSH = "git@github.com:example/core.git"


def files_of(root):
    """The bytes and identity of the files sync must not touch, and of the manifest it may."""
    paths = ["qvt.conf/qvt.lock.yml", ".git/index", ".git/info/exclude", "qvt.conf/qvt.yml",
             "qvt.conf/markers/conf-integrity.yml"]
    return {p: ((root / p).read_bytes(), (root / p).stat().st_ino, (root / p).stat().st_mtime_ns) for p in paths}


def test_repo_sync_records_remotes_and_desired_branch(workspace):
    root, commit = workspace
    member = root / "libs" / "core"
    git(member, "remote", "add", "origin", HTTPS)
    before = files_of(root)

    planned = repo_sync(root, dry_run=True)
    assert planned[1][4] == ACCEPTED and planned[1][6] is None
    [row] = planned[2]
    assert (row[1], row[4]) == ("mem_core", PLANNED)
    assert row[6] == {1: 7, 2: None, 3: "main", 4: "sync repository metadata from local git config"}
    assert files_of(root) == before

    done = repo_sync(root)
    assert done[1][4] == AGG_OK and done[1][6] is None
    [row] = done[2]
    # The lock row still records the unborn checkout: compared, never rewritten.
    assert row[4] == OK and row[6] is None and (row[9], row[11]) == (2, [1])
    recorded = entry(root, "mem_core")
    assert recorded["remotes"] == [{"name": "origin", "url": HTTPS, "fetch": True, "push": True}]
    assert recorded["desired"] == {"branch": "main"}
    after = files_of(root)
    for untouched in ["qvt.conf/qvt.lock.yml", ".git/index", ".git/info/exclude"]:
        assert after[untouched] == before[untouched], untouched
    assert after["qvt.conf/qvt.yml"] != before["qvt.conf/qvt.yml"]

    again = repo_sync(root)
    assert again[1][4] == AGG_NOOP
    assert again[1][6] == ("Repository metadata already matches local Git configuration; sync does not change "
                           "worktree contents.")
    assert again[2][0][4] == NOOP
    assert files_of(root) == after

    # A detached HEAD is recorded as its commit; the private override counts as a change; a member
    # without any remote keeps its desired ref.
    run("create_repo", root, "tools", None, None, None)
    git(member, "checkout", "-q", "--detach")
    private = repo_sync(root, private=True)
    assert [(r[1], r[4]) for r in private[2]] == [("mem_core", OK), ("mem_tools", OK)]
    assert entry(root, "mem_core")["desired"] == {"commit": commit}
    assert entry(root, "mem_core")["private"] is True and entry(root, "mem_tools")["private"] is True
    assert entry(root, "mem_tools")["desired"] == {"local_only": True}


def test_repo_sync_keeps_a_scheme_only_difference_unless_forced(workspace):
    root, _ = workspace
    member = root / "libs" / "core"
    git(member, "remote", "add", "origin", HTTPS)
    repo_sync(root)
    git(member, "remote", "set-url", "origin", SSH)
    before = files_of(root)

    kept = repo_sync(root)
    assert kept[1][4] == AGG_NOOP
    assert kept[1][6] == ("1 member remote(s) differ from the manifest only by URL scheme, a clone-time preference, "
                          "and keep the recorded URL; pass --force to record the configured form")
    [row] = kept[2]
    assert row[4] == NOOP
    assert row[12] == {1: HTTPS, 2: SSH, 3: 1, 4: 0, 5: True, 6: True}
    assert files_of(root) == before

    forced = repo_sync(root, policy=policy(1))
    assert forced[1][4] == AGG_OK and forced[1][6] is None
    assert forced[2][0][4] == OK and forced[2][0][12] is None
    assert entry(root, "mem_core")["remotes"][0]["url"] == SSH


def test_repo_sync_records_a_remote_with_a_push_url_alone_as_git_uses_it(workspace, tmp_path):
    """Git pushes to a remote that has only a push URL and fetches nothing from it: it is recorded so."""
    root, _ = workspace
    member = root / "libs" / "core"
    pushed = tmp_path / "pushed.git"
    git(tmp_path, "init", "-q", "--bare", str(pushed))
    git(member, "config", "remote.pushonly.pushurl", str(pushed))
    assert git(member, "push", "--dry-run", "--porcelain", "pushonly", "main", check=False).returncode == 0
    assert git(member, "fetch", "pushonly", check=False).returncode != 0

    done = repo_sync(root)
    assert done[1][4] == AGG_OK, done
    push_url = git(member, "remote", "get-url", "--push", "pushonly").stdout.strip()
    assert entry(root, "mem_core")["remotes"] == [{"name": "pushonly", "url": push_url, "fetch": False, "push": True}]
    assert repo_sync(root)[1][4] == AGG_NOOP


def test_repo_sync_writes_nothing_when_one_member_cannot_be_read(workspace):
    root, _ = workspace
    git(root / "libs" / "core", "remote", "add", "origin", HTTPS)
    run("create_repo", root, "tools", None, None, None)
    subprocess.run(["rm", "-rf", str(root / "tools")], check=True)
    before = files_of(root)
    envelope = repo_sync(root, private=True)
    assert envelope[1][4] == 3  # Rejected
    core, tools = envelope[2]
    assert core[4] == OK  # the row says what would change, though nothing is written
    assert tools[4] == 4 and tools[5][1] == 8 and tools[5][2] == "member is not materialized"
    assert files_of(root) == before


# --- remote identity ---------------------------------------------------------------------------------------------

def identity_of(repository):
    done = git(repository, "config", "--local", "--get", "remote.origin.qvtSshIdentity", check=False)
    return done.stdout.strip() if done.returncode == 0 else None


def test_remote_identity_set_show_clear(workspace, tmp_path):
    root, _ = workspace
    member = root / "libs" / "core"
    git(root, "remote", "add", "origin", "https://github.com/example/root.git")
    git(member, "remote", "add", "origin", HTTPS)
    keys = tmp_path / "keys"
    keys.mkdir()
    (keys / "id_test").write_text("not really a key\n")
    both = selection("@root", "mem_core")
    expected = str(keys / "id_test")

    # The key path is read against the caller's directory; the explicit root only selects the workspace.
    answer = remote_identity(root, "origin", 1, "keys/id_test", caller=tmp_path, selection=both,
                             workspace={1: str(root), 2: None})
    envelope, entries = answer[1], answer[2]
    assert envelope[1][4] == AGG_OK
    assert [(r[1], r[2], r[4], r[10]) for r in envelope[2]] == [("@root", ".", OK, 0), ("mem_core", "libs/core", OK, 1)]
    assert entries == [{1: "@root", 2: ".", 3: "origin", 4: expected},
                       {1: "mem_core", 2: "libs/core", 3: "origin", 4: expected}]
    assert identity_of(root) == expected and identity_of(member) == expected

    shown = remote_identity(root, "origin", 0, selection=both)
    assert [r[4] for r in shown[1][2]] == [NOOP, NOOP] and shown[2] == entries

    again = remote_identity(root, "origin", 1, expected, selection=both)
    assert [r[4] for r in again[1][2]] == [NOOP, NOOP]

    planned = remote_identity(root, "origin", 2, selection=both, dry_run=True)
    assert [r[4] for r in planned[1][2]] == [PLANNED, PLANNED] and [e[4] for e in planned[2]] == [None, None]
    assert identity_of(root) == expected

    cleared = remote_identity(root, "origin", 2)  # the default selection: the members only
    assert [(r[1], r[4]) for r in cleared[1][2]] == [("mem_core", OK)]
    assert identity_of(member) is None and identity_of(root) == expected


def test_remote_identity_refusals_change_nothing(workspace, tmp_path):
    root, _ = workspace
    git(root, "remote", "add", "origin", "https://github.com/example/root.git")
    key = tmp_path / "id_test"
    key.write_text("k\n")
    cases = [
        (("  ", 0, None), "InvalidRequest", "identity configuration requires a remote name"),
        (("origin", 1, None), "InvalidRequest", "only identity set accepts and requires a key path"),
        (("origin", 0, str(key)), "InvalidRequest", "only identity set accepts and requires a key path"),
        (("origin", 2, str(key)), "InvalidRequest", "only identity set accepts and requires a key path"),
    ]
    for body, code, text in cases:
        error = refused("remote_identity", root, *body, selection=selection("@root"))
        assert (error.code, error.machine_message) == (code, text), body
    (tmp_path / "dir").mkdir()
    not_a_file = refused("remote_identity", root, "origin", 1, str(tmp_path / "dir"), selection=selection("@root"))
    assert not_a_file.code == "PermissionDenied"

    # The member has no remote "origin": the whole command fails while reading, before the root is written.
    error = refused("remote_identity", root, "origin", 1, str(key), selection=selection("@root", "mem_core"))
    assert error.machine_message.startswith("member 'mem_core' at 'libs/core': ")
    assert error.member_id == "mem_core"
    assert identity_of(root) is None


def test_remote_identity_write_failure_stays_in_its_row(workspace, tmp_path):
    root, _ = workspace
    run("create_repo", root, "tools", None, None, None)
    run("create_repo", root, "web", None, None, None)
    members = [root / "libs" / "core", root / "tools", root / "web"]
    for member in members:
        git(member, "remote", "add", "origin", HTTPS)
    # Git's own lock on the configuration makes the second write fail; the first read is unaffected.
    (root / "tools" / ".git" / "config.lock").write_text("")
    key = tmp_path / "id_test"
    key.write_text("k\n")

    answer = remote_identity(root, "origin", 1, str(key))
    envelope, entries = answer[1], answer[2]
    assert envelope[1][4] == 4  # Partial
    core, tools, web = envelope[2]
    assert (core[4], tools[4], web[4]) == (OK, FAILED, OK)
    assert tools[5][2].startswith("member 'mem_tools' at 'tools': ")
    assert (tools[5][3], tools[5][4]) == ("mem_tools", "tools")
    assert [e[1] for e in entries] == ["mem_core", "mem_web"]
    assert [identity_of(m) for m in members] == [str(key), None, str(key)]


def test_repo_sync_read_failure_fails_the_member_and_blocks_the_write(workspace):
    root, _ = workspace
    git(root / "libs" / "core", "remote", "add", "origin", HTTPS)
    run("create_repo", root, "tools", None, None, None)
    (root / "tools" / ".git" / "index").write_bytes(b"DIRC not an index at all")
    before = files_of(root)
    envelope = repo_sync(root)
    assert envelope[1][4] == FAILED
    core, tools = envelope[2]
    assert core[4] == OK and tools[4] == FAILED and (tools[5][3], tools[5][4]) == ("mem_tools", "tools")
    assert files_of(root) == before


def test_attach_failing_after_the_write_ends_its_events_and_keeps_the_documents(workspace):
    root, commit = workspace
    write_snapshot(root, "s1", {"mem_core": ("libs/core", commit)})
    detach(root, "mem_core")
    # The root's exclude file cannot be read, so refreshing the boundary (after the write) fails.
    exclude = root / ".git" / "info" / "exclude"
    exclude.unlink()
    exclude.mkdir()
    rid = request_id("attach")
    with pytest.raises(RuntimeError):
        run("attach_repo_member", root, rid=rid, selection=selection("mem_core"))
    assert [e[5] for e in events(rid)] == [0, 1, 5]
    assert entry(root, "mem_core")["active"] is True
    assert lock(root)["members"]["mem_core"]["commit"] == commit
    # Without its exclude file the boundary is what the failed run left unfinished: the attach again
    # finishes it.
    exclude.rmdir()
    envelope = attach(root, "mem_core")
    assert envelope[1][4] == AGG_OK
    assert exclude_rules(root) == ["/libs/core/"]
    # With the boundary complete, the member is simply attached.
    assert attach(root, "mem_core")[1][6] == "mem_core is already attached"


def test_a_stale_root_index_lock_refuses_attach_and_detach_before_they_change_anything(workspace):
    root, _ = workspace
    index_lock = root / ".git" / "index.lock"
    for method in ("detach_repo_member", "attach_repo_member"):
        index_lock.write_text("")
        before = guarded_state(root)
        error = refused(method, root, selection=selection("mem_core"))
        assert ".git/index.lock" in error.machine_message
        assert guarded_state(root) == before
        index_lock.unlink()
        assert run(method, root, selection=selection("mem_core"))[1][1][4] == AGG_OK


def test_held_mutator_lock_refuses_remote_identity_show_but_not_a_detach_dry_run(workspace):
    root, _ = workspace
    git(root / "libs" / "core", "remote", "add", "origin", HTTPS)
    with open(root / ".qvt" / "locks" / "workspace-mutator.lock", "a+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        error = refused("remote_identity", root, "origin", 0, None)
        assert error.machine_message.startswith("workspace mutator lock is already held")
        assert detach(root, "mem_core", dry_run=True)[1][4] == ACCEPTED
        assert refused("detach_repo_member", root, selection=selection("mem_core")).machine_message.startswith(
            "workspace mutator lock is already held")
    assert remote_identity(root, "origin", 0)[2] == [{1: "mem_core", 2: "libs/core", 3: "origin", 4: None}]


def test_remote_identity_refuses_a_member_whose_link_leads_into_another_member(workspace, tmp_path):
    root, _ = workspace
    run("create_repo", root, "tools", None, None, None)
    git(root / "tools", "remote", "add", "origin", HTTPS)
    member = root / "libs" / "core"
    os.rename(member, tmp_path / "kept-core")
    os.symlink(root / "tools", member)
    key = tmp_path / "id_test"
    key.write_text("k\n")
    error = refused("remote_identity", root, "origin", 1, str(key), selection=selection("mem_core"))
    assert error.code == "PathEscape" and error.member_id == "mem_core"
    assert error.machine_message.startswith("member 'mem_core' at 'libs/core': ")
    assert identity_of(root / "tools") is None
