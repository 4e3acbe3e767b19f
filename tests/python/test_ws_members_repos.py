"""`create_repo` and `add_existing_repo` through `call`, with real repositories and `git` as the oracle."""

import fcntl
import os
import stat
import subprocess

import pytest
import yaml

from conftest import call, decode, git, message, meta, request_id
from test_ws_members_create import ROOT_LEFTOVERS, create

OK, ACCEPTED = 1, 0


@pytest.fixture
def workspace(tmp_path):
    root = tmp_path / "ws"
    create(root)
    return root


def request(method, root, operand, member_id=None, source_id=None, third=None, **meta_fields):
    rid = request_id(method)
    fields = {"invocation": {1: str(root)}}
    fields.update(meta_fields)
    return decode(call(method, message(meta(rid, **fields), operand, third, member_id, source_id)))[1]


def refused(method, root, operand, **kwargs):
    with pytest.raises(RuntimeError) as raised:
        request(method, root, operand, **kwargs)
    return raised.value


def manifest(root):
    return yaml.safe_load((root / "qvt.conf" / "qvt.yml").read_text())


def lock(root):
    return yaml.safe_load((root / "qvt.conf" / "qvt.lock.yml").read_text())


def exclude_rules(root):
    text = (root / ".git" / "info" / "exclude").read_text()
    block = text[text.index("# BEGIN QVT"):text.index("# END QVT")]
    return block.splitlines()[3 + len(ROOT_LEFTOVERS):]


def root_status(root):
    return git(root, "status", "--porcelain", "-uall").stdout.splitlines()


def make_checkout(path, commit=True):
    subprocess.run(["git", "init", "-q", "-b", "main", str(path)], check=True)
    if commit:
        (path / "f.txt").write_text("content\n")
        git(path, "add", "f.txt")
        git(path, "commit", "-q", "-m", "first")


def test_create_repo_registers_a_fresh_repository(workspace):
    envelope = request("create_repo", workspace, "libs/core")
    assert envelope[1][3] == 3 and envelope[1][4] == OK and envelope[1][6] is None
    [row] = envelope[2]
    assert (row[1], row[2], row[4], row[10]) == ("mem_core", "libs/core", OK, 1)
    assert row[7][1] == "mem_core" and row[7][3] == "src_core" and row[7][6] == "main" and row[7][10] is True
    assert row[9] == 1 and row[11] is None  # the fresh checkout matches its lock row

    member = workspace / "libs" / "core"
    assert git(member, "symbolic-ref", "HEAD").stdout.strip() == "refs/heads/main"
    assert git(member, "rev-parse", "--verify", "-q", "HEAD", check=False).returncode != 0
    [entry] = manifest(workspace)["members"]
    assert entry["id"] == "mem_core" and entry["path"] == "libs/core" and entry["active"] is True
    assert entry["source_id"] == "src_core" and entry["desired"] == {"local_only": True}
    row = lock(workspace)["members"]["mem_core"]
    assert row["path"] == "libs/core" and row["branch"] == "main" and row["materialized"] is True
    assert exclude_rules(workspace) == ["/libs/core/"]

    (member / "work.txt").write_text("member work\n")
    assert not [line for line in root_status(workspace) if "libs/" in line]
    assert "M  qvt.conf/qvt.yml" in root_status(workspace) or "A  qvt.conf/qvt.yml" in root_status(workspace)
    staged = git(workspace, "diff", "--cached", "--name-only").stdout.split()
    assert "qvt.conf/qvt.lock.yml" in staged and "qvt.conf/markers/conf-integrity.yml" in staged


def test_create_repo_dry_run_plans_and_touches_nothing(workspace):
    before = (workspace / "qvt.conf" / "qvt.yml").read_bytes()
    envelope = request("create_repo", workspace, "tools", dry_run=True)
    assert envelope[1][4] == ACCEPTED and envelope[1][6] is None
    [row] = envelope[2]
    assert (row[1], row[2], row[4]) == ("mem_tools", "tools", 0)
    assert row[6] == {1: 5, 2: None, 3: None, 4: "create and register a Git repository"}
    assert not (workspace / "tools").exists()
    assert (workspace / "qvt.conf" / "qvt.yml").read_bytes() == before


def test_create_repo_refusals(workspace):
    request("create_repo", workspace, "libs/core")
    (workspace / "busy").mkdir()
    (workspace / "busy" / "x").write_text("x")
    cases = [
        ({"third": "Main"}, "x", "UnsupportedOperation", "custom initial branches are not supported in v0"),
        ({"third": "trunk", "dry_run": True}, "x", "UnsupportedOperation",
         "custom initial branches are not supported in v0"),
        ({}, "libs", "PathCollision", "member paths 'libs/core' and 'libs' collide"),
        ({}, "other/core", "InvalidRequest", "member id is already registered"),
        ({}, "busy", "PathCollision", "member path is not empty"),
        ({}, "../out", "PathEscape", "member path escapes the workspace"),
        ({}, "__", "InvalidRequest", "member path does not contain a usable id slug"),
        ({"member_id": "core"}, "y", "InvalidRequest", "id must start with mem_ and contain only portable characters"),
        ({"member_id": "mem_y", "source_id": "src_core", "dry_run": False}, "z", None, None),
    ]
    for kwargs, operand, code, text in cases:
        if code is None:
            # Reusing a source id with no recorded evidence is accepted with a warning.
            envelope = request("create_repo", workspace, operand, **kwargs)
            assert envelope[1][6] == ("accepted source identity src_core; no snapshot or marker commit evidence was "
                                      "available to verify repository identity")
            continue
        error = refused("create_repo", workspace, operand, **kwargs)
        assert (error.code, error.machine_message) == (code, text), operand
    assert not (workspace / "x").exists() and not (workspace / "y").exists()
    request("create_repo", workspace, "p1", member_id="mem_p1", source_id="src_shared")
    error = refused("create_repo", workspace, "shared")
    assert (error.code, error.machine_message) == (
        "InvalidRequest", "source id src_shared already exists; pass --source-id src_shared to confirm reuse")


def test_members_with_glob_characters_stay_out_of_the_root_index(workspace):
    for path in ("a[1]", "st*r", "!bang"):
        request("create_repo", workspace, path)
        (workspace / path / "inside.txt").write_text("x\n")
    (workspace / "a1").mkdir()
    (workspace / "a1" / "decoy.txt").write_text("x\n")
    (workspace / "star").mkdir()
    (workspace / "star" / "decoy.txt").write_text("x\n")
    listed = root_status(workspace)
    assert "?? a1/decoy.txt" in listed and "?? star/decoy.txt" in listed
    assert not [line for line in listed if "inside.txt" in line]
    assert sorted(exclude_rules(workspace)) == sorted(["/\\!bang/", "/a\\[1\\]/", "/st\\*r/"])


def test_add_existing_repo_registers_a_checkout(workspace):
    checkout = workspace / "apps" / "web"
    make_checkout(checkout)
    git(checkout, "remote", "add", "origin", "https://example.invalid/web.git")
    head = git(checkout, "rev-parse", "HEAD").stdout.strip()
    before = (workspace / "qvt.conf" / "qvt.yml").read_bytes()
    planned = request("add_existing_repo", workspace / "apps", "web", dry_run=True)
    assert planned[1][4] == ACCEPTED
    assert planned[2][0][6] == {1: 6, 2: None, 3: None, 4: "register existing Git repository as a new designation"}
    assert (workspace / "qvt.conf" / "qvt.yml").read_bytes() == before

    # The operand is read against the caller's directory.
    envelope = request("add_existing_repo", workspace / "apps", "web")
    assert envelope[1][3] == 2 and envelope[1][4] == OK
    [row] = envelope[2]
    assert (row[1], row[2], row[9]) == ("mem_web", "apps/web", 1)
    [entry] = manifest(workspace)["members"]
    assert entry["desired"] == {"branch": "main"}
    assert entry["remotes"] == [{"name": "origin", "url": "https://example.invalid/web.git", "fetch": True,
                                 "push": True}]
    assert lock(workspace)["members"]["mem_web"]["commit"] == head
    assert exclude_rules(workspace) == ["/apps/web/"]
    (checkout / "new.txt").write_text("x\n")
    assert not [line for line in root_status(workspace) if "apps/" in line]

    second = workspace / "apps" / "web2"
    make_checkout(second)
    error = refused("add_existing_repo", workspace, "apps/web2", member_id="mem_web")
    assert (error.code, error.machine_message) == ("InvalidRequest", "member id is already active")
    envelope = request("add_existing_repo", workspace, "apps/web2", source_id="src_web")
    assert envelope[1][6] == ("accepted source identity src_web; no snapshot or marker commit evidence was "
                              "available to verify repository identity")


def test_add_existing_repo_refusals(workspace, tmp_path):
    (workspace / "plain").mkdir()
    outside = tmp_path / "outside"
    make_checkout(outside)
    error = refused("add_existing_repo", workspace, "plain")
    assert error.code == "GitCommandFailed"
    assert error.machine_message == (
        f'repository operand "plain" resolved to {workspace}/plain from caller directory {workspace}; it is not a '
        "Git repository. --root selects the workspace; it does not change the base of relative operands.")
    error = refused("add_existing_repo", workspace, str(outside))
    assert error.code == "PathEscape"
    assert error.machine_message.startswith("repository_path must be inside the workspace when member_path is omitted; "
                                            f'repository operand "{outside}" resolved to {outside}')
    assert error.machine_message.endswith(f"allowed workspace root is {workspace}. --root selects the workspace; it "
                                          "does not change the base of relative operands.")
    assert manifest(workspace)["members"] == []


def test_held_mutator_lock_refuses_but_a_dry_run_answers(workspace):
    with open(workspace / ".qvt" / "locks" / "workspace-mutator.lock", "a+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        error = refused("create_repo", workspace, "m")
        assert error.machine_message.startswith("workspace mutator lock is already held")
        assert request("create_repo", workspace, "m", dry_run=True)[1][4] == ACCEPTED
    assert not (workspace / "m").exists()


def test_hand_edited_manifest_is_refused(workspace):
    path = workspace / "qvt.conf" / "qvt.yml"
    path.write_text(path.read_text() + "# edited\n")
    error = refused("create_repo", workspace, "m")
    assert error.code == "PermissionDenied"
    assert error.machine_message.startswith("hand edits detected in qvt.conf/qvt.yml")
    git(workspace, "checkout", "--", "qvt.conf")
    assert request("create_repo", workspace, "m")[1][4] == OK

    # A committed edit is adopted: here it retires the member, whose path then has history.
    data = manifest(workspace)
    data["members"][0]["active"] = False
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    git(workspace, "add", "qvt.conf")
    git(workspace, "commit", "-q", "-m", "retire m")
    (workspace / "m" / ".git").rename(workspace / "m-git")
    error = refused("create_repo", workspace, "m")
    assert (error.code, error.machine_message) == (
        "InvalidRequest", "member path has inactive history; pass a new --member-id or use qvt repo attach <id>")
    assert "qvt.conf/markers/conf-integrity.yml" in git(workspace, "diff", "--cached", "--name-only").stdout
    envelope = request("create_repo", workspace, "m", member_id="mem_m2")
    assert envelope[1][4] == OK
    assert [m["id"] for m in manifest(workspace)["members"]] == ["mem_m", "mem_m2"]


def test_add_at_an_inactive_members_path_needs_evidence_or_a_new_id(workspace):
    request("create_repo", workspace, "w")
    data = manifest(workspace)
    data["members"][0]["active"] = False
    (workspace / "qvt.conf" / "qvt.yml").write_text(yaml.safe_dump(data, sort_keys=False))
    git(workspace, "add", "qvt.conf")
    git(workspace, "commit", "-q", "-m", "retire w")
    error = refused("add_existing_repo", workspace, "w")
    assert (error.code, error.machine_message) == (
        "InvalidRequest", "cannot infer an inactive designation for w; verified matches: []; mem_w: no historical "
                          "commit evidence; use qvt repo attach <id> or pass a new --member-id")
    error = refused("add_existing_repo", workspace, "w", member_id="mem_w")
    assert (error.code, error.machine_message) == (
        "InvalidRequest", "member id already exists; use qvt repo attach <id> to reactivate it")
    envelope = request("add_existing_repo", workspace, "w", member_id="mem_w_again")
    assert envelope[1][4] == OK
    assert manifest(workspace)["members"][1]["source_id"] == "src_w_again"


def test_a_workspace_without_a_lock_gets_one_holding_the_new_member(workspace):
    git(workspace, "commit", "-q", "-m", "workspace")
    git(workspace, "rm", "-q", "qvt.conf/qvt.lock.yml")
    git(workspace, "commit", "-q", "-m", "no lock")
    assert request("create_repo", workspace, "solo")[1][4] == OK
    assert list(lock(workspace)["members"]) == ["mem_solo"]
    assert lock(workspace)["workspace_id"] == "ws_default"


def folder_modes(git_dir):
    return {str(path.relative_to(git_dir)): oct(path.lstat().st_mode) for path in git_dir.rglob("*") if path.is_dir()}


def test_a_created_workspace_and_member_have_the_folders_git_init_makes_under_the_mask(tmp_path):
    """libgit2 copies the template's folders (hooks, info) with the template's mode; git makes them afresh under the
    mask, so a group that shares its files (umask 002) can write in them."""
    kept = os.umask(0o002)
    try:
        create(tmp_path / "ws")
        request("create_repo", tmp_path / "ws", "libs/core")
        git(tmp_path, "init", "-q", str(tmp_path / "by-git"))
    finally:
        os.umask(kept)
    by_git = folder_modes(tmp_path / "by-git" / ".git")
    assert by_git["hooks"] == by_git["info"] == oct(stat.S_IFDIR | 0o775)
    for made in (tmp_path / "ws" / ".git", tmp_path / "ws" / "libs" / "core" / ".git"):
        ours = folder_modes(made)
        assert {"hooks", "info", "refs", "objects"} <= ours.keys(), made
        assert {path: ours[path] for path in by_git if path in ours} == {
            path: mode for path, mode in by_git.items() if path in ours}, made
