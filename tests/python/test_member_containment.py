"""A recorded member whose path leads out of the workspace through a link the root commits: every command that
reads or writes the member refuses it with PathEscape (or reports it so in the member's row) and nothing inside or
outside the workspace changes; workspace roots and clone targets inside a Git directory, and request texts that
hold a NUL byte, are refused before anything is written. All through `call` on real repositories."""

import shutil

import pytest
import yaml

from conftest import call, decode, git, message, meta, request_id, tree_state
from test_ws_members_create import create
from test_ws_members_repos import make_checkout

PATH_ESCAPE = 10  # the wire value of the error code inside a member row
REJECTED, FAILED = 4, 5


def run(method, root, *body, **meta_fields):
    meta_fields.setdefault("invocation", {1: str(root)})
    return decode(call(method, message(meta(request_id(method), **meta_fields), *body)))


def refused(method, root, *body, **meta_fields):
    with pytest.raises(RuntimeError) as raised:
        run(method, root, *body, **meta_fields)
    return raised.value


def selection(*targets):
    return {1: None, 2: list(targets), 3: [], 4: [], 5: []}


def linked_member(tmp_path, detached=False):
    """A committed workspace whose member `mem_tool` at `ext/tool` was registered while `ext` was a directory;
    then the checkout moved to `outside/tool` and the root committed `ext` as a link to `../outside`, so the
    recorded path now reaches a repository outside the workspace. With `detached`, the member was detached
    before the move. Answers the root and the outside directory."""
    root = tmp_path / "ws"
    create(root)
    checkout = root / "ext" / "tool"
    make_checkout(checkout)
    git(checkout, "remote", "add", "origin", "https://example.invalid/tool.git")
    run("add_existing_repo", root, "ext/tool", None, "mem_tool", None)
    git(root, "commit", "-q", "-m", "workspace")
    if detached:
        run("detach_repo_member", root, selection=selection("mem_tool"))
        git(root, "commit", "-q", "-am", "detached")
    outside = tmp_path / "outside"
    outside.mkdir()
    shutil.move(str(checkout), str(outside / "tool"))
    (root / "ext").rmdir()
    (root / "ext").symlink_to("../outside")
    git(root, "add", "ext")
    git(root, "commit", "-q", "-m", "ext is a link")
    # A commit the lock never saw: a command reading through the link would record it.
    (outside / "tool" / "g.txt").write_text("outside\n")
    git(outside / "tool", "add", "g.txt")
    git(outside / "tool", "commit", "-q", "-m", "outside")
    return root, outside


def test_commands_refuse_a_member_reached_through_a_committed_link(tmp_path):
    root, outside = linked_member(tmp_path)
    key = tmp_path / "id_test"
    key.write_text("k\n")
    key.chmod(0o600)
    refusals = [
        ("remote_identity", ("origin", 1, str(key)), {"selection": selection("mem_tool")}),
        ("capture", (), {}),
        ("snapshot", ("s1", None), {}),
        ("log", (None, [], [], None, None), {}),
    ]
    for method, body, fields in refusals:
        before = tree_state(root, outside)
        error = refused(method, root, *body, **fields)
        assert error.code == "PathEscape", (method, error.machine_message)
        assert error.member_id == "mem_tool", method
        assert "'ext'" in error.machine_message, (method, error.machine_message)
        assert tree_state(root, outside) == before, method
    assert "sshCommand" not in (outside / "tool" / ".git" / "config").read_text()
    assert yaml.safe_load((root / "qvt.conf" / "qvt.lock.yml").read_text())["members"]["mem_tool"]["commit"] != \
        git(outside / "tool", "rev-parse", "HEAD").stdout.strip()

    # Commands that answer per member keep the refusal in the member's row.
    before = tree_state(root, outside)
    synced = run("repo_sync", root, None)[1]
    [row] = synced[2]
    assert (row[1], row[4], row[5][1]) == ("mem_tool", REJECTED, PATH_ESCAPE)
    assert tree_state(root, outside) == before

    status = run("status", root, 0, None, None, None)[1]
    [row] = [r for r in status[2] if r[1] == "mem_tool"]
    assert (row[4], row[5][1]) == (FAILED, PATH_ESCAPE), row
    assert row[8] is None  # no Git state read through the link


def test_attach_refuses_a_detached_member_reached_through_a_committed_link(tmp_path):
    root, outside = linked_member(tmp_path, detached=True)
    before = tree_state(root, outside)
    error = refused("attach_repo_member", root, selection=selection("mem_tool"))
    assert (error.code, error.member_id) == ("PathEscape", "mem_tool"), error.machine_message
    assert tree_state(root, outside) == before


def test_git_directory_components_are_refused_in_any_letter_case(tmp_path):
    root = tmp_path / "ws"
    create(root)
    make_checkout(root / "plain")
    make_checkout(root / "a" / ".Git" / "inner")
    for method, operand in [("create_repo", ".GIT/x"), ("create_repo", "libs/.Git"), ("create_repo", "x/.gIt/y"),
                            ("add_existing_repo", "a/.Git/inner")]:
        before = tree_state(root)
        error = refused(method, root, operand, None, None, None)
        assert error.code == "PathReserved", (operand, error.machine_message)
        assert tree_state(root) == before, operand


def test_workspace_roots_and_clone_targets_inside_a_git_directory_are_refused(tmp_path):
    source = tmp_path / "src"
    create(source)
    git(source, "commit", "-q", "-m", "workspace")
    caller = tmp_path / "caller"
    (caller / "Y").mkdir(parents=True)
    for destination in (".git", "Y/.git", "Y/.GIT", str(caller / "Z" / ".git" / "deeper")):
        before = tree_state(caller)
        error = refused("clone_workspace", caller, str(source), destination)
        assert error.code == "PathReserved", (destination, error.machine_message)
        assert tree_state(caller) == before, destination

    for root in (caller / "Z" / ".git", caller / "Z" / ".Git" / "ws"):
        before = tree_state(caller)
        error = refused("create_workspace", caller, str(root), None)
        assert error.code == "PathReserved", (root, error.machine_message)
        assert tree_state(caller) == before, root
    assert not (caller / "Z").exists()


def test_a_nul_byte_in_a_request_text_is_refused_before_anything_is_written(tmp_path):
    source = tmp_path / "src"
    create(source)
    git(source, "commit", "-q", "-m", "workspace")
    caller = tmp_path / "caller"
    caller.mkdir()
    cases = [
        ("clone_workspace", caller, (str(source), "dest\0elsewhere")),
        ("diff", source, (None, [], ["qvt.conf\0x"], None, None, None, None)),
        ("log", source, (None, ["HEAD\0~1"], [], None, None)),
        ("create_workspace", caller, (str(caller / "ws\0x"), None)),
    ]
    for method, where, body in cases:
        before = tree_state(caller, source)
        error = refused(method, where, *body)
        assert error.code == "InvalidRequest", (method, error.machine_message)
        assert "NUL" in error.machine_message, (method, error.machine_message)
        assert tree_state(caller, source) == before, method
