"""Cloning members through `call` and `submit`: init from sources and repo clone, with bare remotes reached over
`file://` and local paths, and `git` as the oracle."""


import os
import subprocess

import cbor2
import pytest
import yaml

import _qvt_core
from conftest import call, decode, git, killed_while_cloning, message, meta, request_id, stalling_git_http, tree_state

STAGED = [
    ".claude/settings.json",
    "AGENTS.md",
    "AGENTS_QVT.md",
    "qvt.conf/markers/conf-integrity.yml",
    "qvt.conf/qvt.lock.yml",
    "qvt.conf/qvt.yml",
]
# OperationEventKind
STARTED, MEMBER_STARTED, MEMBER_PROGRESS, MEMBER_FINISHED, FINISHED = 0, 1, 2, 3, 5
INIT_ACTION, CLONE_ACTION = 1, 22


def bare_remote(tmp_path, name, branch="main", commits=1):
    """A bare repository `name` whose default branch is `branch`; answers its path and its tip."""
    work = tmp_path / "work" / name
    git(tmp_path, "init", "-q", "-b", branch, str(work))
    for n in range(commits):
        (work / "file.txt").write_text(f"{name} {n}\n")
        git(work, "add", "file.txt")
        git(work, "commit", "-q", "-m", f"{name} {n}")
    remote = tmp_path / "remotes" / f"{name}.git"
    git(tmp_path, "clone", "-q", "--bare", str(work), str(remote))
    return remote, git(remote, "rev-parse", branch).stdout.strip()


def source(url, path=None, remote=None, branch=None):
    return {1: url, 2: path, 3: remote, 4: branch}


def events_of(rid):
    return [cbor2.loads(event) for event in _qvt_core.subscribe_events("op_" + rid)]


def kinds(events, member=None):
    return [e[5] for e in events if member is None or e[7] == member]


def init_request(rid, root, sources, target=None, workspace_id=None, **meta_fields):
    return message(meta(rid, **meta_fields), str(root), sources, target, workspace_id)


def init(root, sources, **fields):
    rid = request_id("init")
    answer = decode(call("init_from_sources", init_request(rid, root, sources, **fields)))
    return rid, answer[1]


def init_refused(root, sources, **fields):
    with pytest.raises(RuntimeError) as raised:
        init(root, sources, **fields)
    return raised.value


def clone_request(rid, root, src, member_id=None, source_id=None, **meta_fields):
    return message(meta(rid, workspace={1: str(root), 2: None}, **meta_fields), src, member_id, source_id)


def clone(root, src, **fields):
    rid = request_id("clone")
    answer = decode(call("clone_repo_member", clone_request(rid, root, src, **fields)))
    return rid, answer[1]


def staged_paths(root):
    lines = git(root, "status", "--porcelain", "-uall").stdout.splitlines()
    return sorted(line[3:] for line in lines if line.startswith("A  "))


def manifest(root):
    return yaml.safe_load((root / "qvt.conf" / "qvt.yml").read_text())


def lock(root):
    return yaml.safe_load((root / "qvt.conf" / "qvt.lock.yml").read_text())


def exclude_lines(root):
    return (root / ".git" / "info" / "exclude").read_text().splitlines()


@pytest.fixture
def remotes(tmp_path):
    """Two remotes: tool (default branch trunk, two commits) reached by `file://`, lib reached by its path."""
    tool, tool_tip = bare_remote(tmp_path, "tool", branch="trunk", commits=2)
    lib, lib_tip = bare_remote(tmp_path, "lib")
    return {"tool": ("file://" + str(tool), tool_tip, "trunk"), "lib": (str(lib), lib_tip, "main")}


# --- init from sources ------------------------------------------------------------------------------------------

def test_init_dry_run_plans_clone_rows_and_creates_nothing(tmp_path, remotes):
    root = tmp_path / "ws"
    before = tree_state(tmp_path)
    rid, envelope = init(root, [source(remotes["tool"][0]), source(remotes["lib"][0])], dry_run=True)
    assert envelope[1][3] == INIT_ACTION and envelope[1][4] == 0  # Accepted
    assert envelope[1][8] is None  # nothing reached a remote
    rows = envelope[2]
    assert [(r[1], r[2], r[4], r[10]) for r in rows] == [("mem_tool", "tool", 0, 1), ("mem_lib", "lib", 0, 1)]
    assert rows[0][6] == {1: 1, 2: None, 3: None, 4: f"clone {remotes['tool'][0]} as origin"}
    assert rows[1][6][4] == f"clone {remotes['lib'][0]} as origin"
    assert all(r[7] is None and r[9] is None for r in rows)
    assert tree_state(tmp_path) == before
    assert not root.exists()
    assert events_of(rid) == []


def test_init_clones_every_source_and_records_the_workspace(tmp_path, remotes):
    root = tmp_path / "ws"
    tool_url, tool_tip, tool_branch = remotes["tool"]
    lib_url, lib_tip, _ = remotes["lib"]
    rid, envelope = init(root, [source(tool_url), source(lib_url)], workspace_id="ws_team")
    response_meta = envelope[1]
    assert response_meta[3] == INIT_ACTION and response_meta[4] == 1
    assert response_meta[5] == "op_" + rid

    rows = envelope[2]
    assert [(r[1], r[2], r[4], r[9], r[10]) for r in rows] == [("mem_tool", "tool", 1, 1, 1), ("mem_lib", "lib", 1, 1, 1)]
    assert rows[0][7][3] == "src_tool" and rows[0][7][5] == tool_tip and rows[0][7][6] == tool_branch
    assert rows[1][7][5] == lib_tip
    assert all(r[6] is None and r[11] is None for r in rows)

    # One clone attempt per member, each naming its checkout and the remote origin.
    attempts = response_meta[8]
    assert sorted((a[1], a[2], a[3]) for a in attempts) == sorted(
        [(str(root / "tool"), "origin", 0), (str(root / "lib"), "origin", 0)])

    # The checkouts sit on each remote's default branch at its tip, with the source as origin.
    for name, (url, tip, branch) in remotes.items():
        assert git(root / name, "rev-parse", "HEAD").stdout.strip() == tip
        assert git(root / name, "symbolic-ref", "HEAD").stdout.strip() == "refs/heads/" + branch
        assert git(root / name, "remote", "get-url", "origin").stdout.strip() == url

    recorded = manifest(root)
    assert recorded["workspace"]["id"] == "ws_team"
    assert [(m["id"], m["path"], m["source_id"]) for m in recorded["members"]] == [
        ("mem_tool", "tool", "src_tool"), ("mem_lib", "lib", "src_lib")]
    assert recorded["members"][0]["desired"]["branch"] == tool_branch
    assert recorded["members"][0]["remotes"][0]["url"] == tool_url
    assert lock(root)["members"]["mem_tool"]["commit"] == tool_tip
    assert lock(root)["members"]["mem_lib"]["commit"] == lib_tip
    assert staged_paths(root) == STAGED
    lines = exclude_lines(root)
    assert lines.index("/lib/") + 1 == lines.index("/tool/")

    events = events_of(rid)
    assert events[0][5] == STARTED and events[-1][5] == FINISHED
    assert [e[3] for e in events] == sorted(e[3] for e in events)
    for member in ("mem_tool", "mem_lib"):
        own = kinds(events, member)
        assert own[0] == MEMBER_STARTED and own[-1] == MEMBER_FINISHED
        assert own.count(MEMBER_STARTED) == 1 and own.count(MEMBER_FINISHED) == 1
    assert MEMBER_PROGRESS in kinds(events, "mem_tool")  # fetched over file://


def test_init_in_an_existing_workspace_only_plans(tmp_path, remotes):
    root = tmp_path / "ws"
    init(root, [source(remotes["lib"][0])])
    before = tree_state(tmp_path)
    # Neither without the dry-run flag nor for a source with a branch does anything change.
    rid, envelope = init(root, [source(remotes["tool"][0], branch="dev"), source(remotes["lib"][0], path="libs/b")])
    assert envelope[1][4] == 0
    assert [(r[1], r[2], r[4]) for r in envelope[2]] == [("mem_tool", "tool", 0), ("mem_b", "libs/b", 0)]
    assert envelope[2][0][6][3] == "dev"
    assert tree_state(tmp_path) == before
    assert events_of(rid) == []


def test_existing_workspace_refusals(tmp_path, remotes):
    root = tmp_path / "ws"
    init(root, [source(remotes["lib"][0])], workspace_id="ws_one")
    key = tmp_path / "id_test"
    key.write_text("not used\n")
    key.chmod(0o600)
    before = tree_state(tmp_path)
    lib = remotes["lib"][0]
    cases = [
        ({"workspace_id": "ws_other"}, [source(lib, path="x")], "WorkspaceNotFound", "workspace id does not match manifest"),
        ({}, [source(lib, path="other/lib")], "InvalidRequest", "member id is already registered"),
        ({}, [source(lib, path="lib/inner")], "PathCollision", "member paths 'lib' and 'lib/inner' collide"),
        ({"transport": {1: str(key), 2: [], 3: None}}, [source(lib, path="x")], "UnsupportedOperation",
         "init planning in an existing workspace does not use network credentials"),
    ]
    for fields, sources, code, text in cases:
        error = init_refused(root, sources, **fields)
        assert (error.code, error.machine_message) == (code, text)
    assert tree_state(tmp_path) == before


def test_fresh_init_refusals_write_nothing(tmp_path, remotes):
    tool, lib = remotes["tool"][0], remotes["lib"][0]
    occupied = tmp_path / "occupied"
    (occupied / "lib").mkdir(parents=True)
    (occupied / "lib" / "keep.txt").write_text("mine\n")
    (tmp_path / "a").mkdir()
    cases = [
        ("ws", [], {}, "InvalidRequest", "init from sources requires at least one source"),
        ("ws", [source("")], {}, "InvalidRequest", "Git source must not be empty"),
        ("ws", [source(str(tmp_path / "a" / "tool")), source(tool)], {}, "PathCollision",
         "member paths 'tool' and 'tool' collide"),
        ("ws", [source(lib, path="libs/tool"), source(tool, path="apps/tool")], {}, "InvalidRequest",
         "member id is already registered"),
        ("ws", [source(tool, branch="dev")], {}, "UnsupportedOperation",
         "fresh init branch selection is not supported in v0"),
        ("ws", [source(tool, remote="upstream")], {}, "UnsupportedOperation",
         "fresh init custom remote names are not supported in v0"),
        ("ws", [source(tool)], {"target": {1: 0, 2: None, 3: None}}, "UnsupportedOperation",
         "init from sources only supports the default head target in v0"),
        ("ws", [source(tool)], {"target": {1: 1, 2: "x", 3: None}}, "UnsupportedOperation",
         "init from sources only supports the default head target in v0"),
        ("ws", [source(tool)], {"workspace_id": "not an id"}, "InvalidRequest", None),
        ("occupied", [source(tool), source(lib)], {}, "PathCollision",
         "member 'mem_lib' at 'lib': member path is not empty"),
    ]
    before = tree_state(tmp_path)
    for root, sources, fields, code, text in cases:
        error = init_refused(tmp_path / root, sources, **fields)
        assert error.code == code, (root, sources, str(error))
        if text is not None:
            assert error.machine_message == text
        assert tree_state(tmp_path) == before, (root, sources)


def test_a_link_on_the_way_to_a_member_is_refused(tmp_path, remotes):
    root = tmp_path / "ws"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    root.mkdir()
    (root / "libs").symlink_to(elsewhere)
    error = init_refused(root, [source(remotes["lib"][0], path="libs/lib")])
    assert error.code == "PathEscape"
    assert list(elsewhere.iterdir()) == []
    assert not (root / ".git").exists()


def test_one_failing_clone_removes_every_checkout_of_the_run(tmp_path, remotes):
    root = tmp_path / "ws"
    missing = tmp_path / "remotes" / "gone.git"
    (root / "lib").mkdir(parents=True)  # an empty target that was there before stays
    sources = [source(remotes["tool"][0]), source("file://" + str(missing), path="deep/gone"), source(remotes["lib"][0])]
    rid = request_id("init_fail")
    with pytest.raises(RuntimeError) as raised:
        call("init_from_sources", init_request(rid, root, sources))
    error = raised.value
    assert error.code == "GitCommandFailed"
    failure_meta = cbor2.loads(error.response_meta_cbor)
    assert failure_meta[3] == INIT_ACTION and failure_meta[4] == 5 and failure_meta[5] == "op_" + rid
    assert str(root / "deep" / "gone") in [a[1] for a in failure_meta[8]]

    assert sorted(p.name for p in root.iterdir()) == [".git", ".qvt", "lib"]
    assert list((root / "lib").iterdir()) == []
    events = events_of(rid)
    assert events[-1][5] == FINISHED
    assert MEMBER_FINISHED not in kinds(events, "mem_gone")

    # Once the source exists, the same request succeeds.
    work = tmp_path / "work" / "tool"
    git(tmp_path, "clone", "-q", "--bare", str(work), str(missing))
    _, envelope = init(root, sources)
    assert envelope[1][4] == 1
    assert [r[2] for r in envelope[2]] == ["tool", "deep/gone", "lib"]
    assert git(root / "deep" / "gone", "rev-parse", "HEAD").stdout.strip() == remotes["tool"][1]


def test_init_by_submit_answers_at_once_then_records_rows_and_attempts(tmp_path, remotes):
    root = tmp_path / "ws"
    rid = request_id("init_submit")
    data = init_request(rid, root, [source(remotes["tool"][0]), source(remotes["lib"][0])])
    accepted = decode(_qvt_core.submit("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse", data))
    assert accepted[1][1][4] == 0 and accepted[1][1][5] == "op_" + rid and accepted[1][2] == []
    result = decode(_qvt_core.operation_result("op_" + rid))
    assert result[3] == INIT_ACTION and result[4] == 1
    assert [(r[1], r[4]) for r in result[7]] == [("mem_tool", 1), ("mem_lib", 1)]
    assert sorted(a[1] for a in result[10]) == [str(root / "lib"), str(root / "tool")]
    assert (root / "qvt.conf" / "qvt.yml").is_file()


# --- repo clone --------------------------------------------------------------------------------------------------

@pytest.fixture
def workspace(tmp_path, remotes):
    root = tmp_path / "ws"
    init(root, [source(remotes["lib"][0])])
    git(root, "commit", "-q", "-m", "workspace")
    return root


def test_repo_clone_dry_run_writes_nothing_and_emits_no_event(tmp_path, remotes, workspace):
    before = tree_state(tmp_path)
    rid, envelope = clone(workspace, source(remotes["tool"][0]), dry_run=True)
    assert envelope[1][3] == CLONE_ACTION and envelope[1][4] == 0 and envelope[1][6] is None
    assert [(r[1], r[2], r[4], r[10]) for r in envelope[2]] == [("mem_tool", "tool", 0, 1)]
    assert envelope[2][0][6] == {1: 1, 2: None, 3: None, 4: "clone " + remotes["tool"][0]}
    assert tree_state(tmp_path) == before
    assert events_of(rid) == []


def test_repo_clone_registers_the_member(tmp_path, remotes, workspace):
    url, tip, branch = remotes["tool"]
    rid, envelope = clone(workspace, source(url, path="apps/tool"))
    assert envelope[1][4] == 1 and envelope[1][6] is None
    row = envelope[2][0]
    assert (row[1], row[2], row[4], row[9], row[10]) == ("mem_tool", "apps/tool", 1, 1, 1)
    assert row[7][5] == tip
    assert [(a[1], a[2], a[3]) for a in envelope[1][8]] == [(str(workspace / "apps" / "tool"), "origin", 0)]

    assert git(workspace / "apps" / "tool", "rev-parse", "HEAD").stdout.strip() == tip
    members = manifest(workspace)["members"]
    assert [m["id"] for m in members] == ["mem_lib", "mem_tool"]
    assert members[1]["desired"]["branch"] == branch
    assert lock(workspace)["members"]["mem_tool"]["commit"] == tip
    assert "/apps/tool/" in exclude_lines(workspace)
    status = git(workspace, "status", "--porcelain").stdout.splitlines()
    assert "M  qvt.conf/qvt.yml" in status and "M  qvt.conf/qvt.lock.yml" in status

    events = events_of(rid)
    assert kinds(events) [:2] == [STARTED, MEMBER_STARTED] and kinds(events)[-2:] == [MEMBER_FINISHED, FINISHED]


def test_repo_clone_refuses_a_non_empty_target_and_leaves_it(tmp_path, remotes, workspace):
    (workspace / "tool").mkdir()
    (workspace / "tool" / "notes.txt").write_text("mine\n")
    before = tree_state(tmp_path)
    rid = request_id("clone_busy")
    for dry_run in (True, False):
        with pytest.raises(RuntimeError) as raised:
            call("clone_repo_member", clone_request(rid + str(dry_run), workspace, source(remotes["tool"][0]),
                                                    dry_run=dry_run))
        assert (raised.value.code, raised.value.machine_message) == ("PathCollision", "member path is not empty")
    assert tree_state(tmp_path) == before


def test_a_failed_repo_clone_leaves_no_directory_and_no_document_changed(tmp_path, workspace):
    before = tree_state(tmp_path)
    rid = request_id("clone_fail")
    missing = "file://" + str(tmp_path / "remotes" / "gone.git")
    with pytest.raises(RuntimeError) as raised:
        call("clone_repo_member", clone_request(rid, workspace, source(missing, path="nested/gone")))
    assert raised.value.code == "GitCommandFailed"
    failure_meta = cbor2.loads(raised.value.response_meta_cbor)
    assert failure_meta[3] == CLONE_ACTION and failure_meta[4] == 5
    assert [a[1] for a in failure_meta[8]] == [str(workspace / "nested" / "gone")]
    assert kinds(events_of(rid)) == [STARTED, MEMBER_STARTED, FINISHED]
    # The directories the clone made are gone; the lock file was already there and is untouched.
    assert tree_state(tmp_path) == before


def test_repo_clone_into_an_empty_directory_keeps_it_when_the_clone_fails(tmp_path, workspace):
    (workspace / "gone").mkdir()
    with pytest.raises(RuntimeError):
        clone(workspace, source("file://" + str(tmp_path / "remotes" / "gone.git")))
    assert (workspace / "gone").is_dir() and list((workspace / "gone").iterdir()) == []


def test_repo_clone_by_submit(tmp_path, remotes, workspace):
    rid = request_id("clone_submit")
    data = clone_request(rid, workspace, source(remotes["tool"][0]))
    accepted = decode(_qvt_core.submit("clone_repo_member", "CloneRepoMemberRequest", "CloneRepoMemberResponse", data))
    assert accepted[1][1][4] == 0
    result = decode(_qvt_core.operation_result("op_" + rid))
    assert result[4] == 1 and [r[1] for r in result[7]] == ["mem_tool"]
    assert [a[1] for a in result[10]] == [str(workspace / "tool")]
    assert git(workspace / "tool", "rev-parse", "HEAD").stdout.strip() == remotes["tool"][1]


def test_a_relative_local_source_is_read_against_the_invocation(tmp_path, remotes, workspace):
    remotes_dir = tmp_path / "remotes"
    rid, envelope = clone(workspace, source("../remotes/lib.git", path="again"), member_id="mem_again",
                          source_id="src_again", dry_run=True, invocation={1: str(workspace)})
    assert envelope[2][0][6][4] == "clone " + str(remotes_dir / "lib.git")
    # Init reads both its target and its sources against the invocation.
    rid, envelope = init("fresh", [source("remotes/lib.git")], dry_run=True, invocation={1: str(tmp_path)})
    assert envelope[2][0][6][4] == "clone " + str(remotes_dir / "lib.git") + " as origin"
    assert not (tmp_path / "fresh").exists()


def test_repo_clone_reusing_a_source_identity_without_evidence_warns(tmp_path, remotes, workspace):
    text = ("accepted source identity src_lib; no snapshot or marker commit evidence was available to verify "
            "repository identity")
    rid, envelope = clone(workspace, source(remotes["lib"][0], path="copy"), member_id="mem_copy",
                          source_id="src_lib")
    assert envelope[1][4] == 1 and envelope[1][6] == text
    warnings = [e for e in events_of(rid) if e[5] == 4]
    assert [(w[6], w[7], w[9]) for w in warnings] == [(2, "mem_copy", text)]
    assert [m["source_id"] for m in manifest(workspace)["members"]] == ["src_lib", "src_lib"]


def test_repo_clone_refusals_change_nothing(tmp_path, remotes, workspace):
    tool = remotes["tool"][0]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (workspace / "linked").symlink_to(elsewhere)
    (workspace / "plain.txt").write_text("x\n")
    cases = [
        ({"selection": {1: True, 2: [], 3: [], 4: [], 5: []}}, source(tool), "InvalidRequest",
         "CloneRepoMember uses its explicit operands and does not accept target selection"),
        ({"workspace": {1: str(workspace), 2: "ws_other"}}, source(tool), "WorkspaceNotFound",
         "workspace id does not match manifest"),
        ({}, source(""), "InvalidRequest", "Git source must not be empty"),
        ({}, source(tool, branch="dev"), "UnsupportedOperation", "repo clone branch selection is not supported in v0"),
        ({}, source(tool, remote="upstream"), "UnsupportedOperation",
         "repo clone custom remote names are not supported in v0"),
        ({}, source(tool, path="lib"), "PathCollision", None),
        ({}, source(tool, path="linked/tool"), "PathEscape", None),
        ({}, source(tool, path="plain.txt/tool"), "PathEscape", None),
        ({}, source(tool, path="plain.txt"), "PathCollision", "member path exists and is not a directory"),
    ]
    before = tree_state(tmp_path)
    for fields, src, code, text in cases:
        rid = request_id("clone_refused")
        data = message(meta(rid, **{"workspace": {1: str(workspace), 2: None}, **fields}), src, None, None)
        with pytest.raises(RuntimeError) as raised:
            call("clone_repo_member", data)
        assert raised.value.code == code, (fields, src, str(raised.value))
        if text is not None:
            assert raised.value.machine_message == text
        assert events_of(rid) == []
    assert tree_state(tmp_path) == before


# --- a run killed while it clones ---------------------------------------------------------------------------------

def _init_case(tmp_path, url):
    root = tmp_path / "ws"
    return root / "tool", "init_from_sources", lambda rid: init_request(rid, root, [source(url)])


def _repo_clone_case(tmp_path, url):
    root = tmp_path / "ws"
    init(root, [source(str(tmp_path / "remotes" / "lib.git"))])
    git(root, "commit", "-q", "-m", "workspace")
    return root / "apps" / "tool", "clone_repo_member", lambda rid: clone_request(rid, root, source(url, "apps/tool"))


def _workspace_clone_case(tmp_path, url):
    # The served `tool.git` becomes a committed workspace whose one member comes from `lib.git`.
    root = tmp_path / "origin-ws"
    init(root, [source(str(tmp_path / "remotes" / "lib.git"))])
    git(root, "commit", "-q", "-m", "workspace")
    served = tmp_path / "remotes" / "tool.git"
    git(root, "push", "-q", str(served), "+HEAD:refs/heads/trunk")
    target = tmp_path / "copies" / "ws"
    return target, "clone_workspace", lambda rid: message(meta(rid), url, str(target))


@pytest.mark.parametrize("case", [_init_case, _repo_clone_case, _workspace_clone_case],
                         ids=["init_from_sources", "clone_repo_member", "clone_workspace root"])
def test_a_run_killed_while_cloning_leaves_nothing_at_the_target_and_the_next_run_clones(tmp_path, remotes, case):
    with stalling_git_http(tmp_path / "remotes") as (server, base):
        target, method, request = case(tmp_path, base + "/tool.git")
        tip = git(tmp_path / "remotes" / "tool.git", "rev-parse", "trunk").stdout.strip()
        killed_while_cloning(server, method, request(request_id("killed")))
        assert not target.exists()
        # What the killed run had cloned lies beside the target, never at it.
        assert [p.name for p in target.parent.iterdir() if ".qvt-clone-" in p.name]

        answer = decode(call(method, request(request_id("again"))))
        assert answer[1][1][4] == 1  # Ok
    assert git(target, "rev-parse", "HEAD").stdout.strip() == tip
    # The next run removed what the killed one left beside the target.
    assert [p.name for p in target.parent.iterdir() if ".qvt-clone-" in p.name] == []



def test_a_clone_leaves_the_staging_directory_of_a_live_process_and_removes_a_dead_ones(tmp_path, remotes, workspace):
    """Beside the target lie three earlier staging directories of this target: one of a process that has ended, one of
    a process still running and one of this very process (another clone of the same target may be under way in
    either). The clone removes only the dead process's and leaves the others as they were."""
    url, tip, _ = remotes["tool"]
    parent = workspace / "apps"
    ended = subprocess.Popen(["true"])
    ended.wait()
    running = subprocess.Popen(["sleep", "300"])
    try:
        # A sequence number no clone of this process reaches, so that its own staging is never one of these.
        staged = {pid: parent / f".tool.qvt-clone-{pid}-999999" for pid in (ended.pid, running.pid, os.getpid())}
        for directory in staged.values():
            (directory / ".git").mkdir(parents=True)
            (directory / ".git" / "HEAD").write_text("ref: refs/heads/trunk\n")
        clone(workspace, source(url, path="apps/tool"))
        assert git(parent / "tool", "rev-parse", "HEAD").stdout.strip() == tip
        assert not staged[ended.pid].exists()
        for pid in (running.pid, os.getpid()):
            assert (staged[pid] / ".git" / "HEAD").read_text() == "ref: refs/heads/trunk\n", pid
    finally:
        running.kill()
        running.wait()
