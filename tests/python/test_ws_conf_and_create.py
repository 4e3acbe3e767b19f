"""Through `call`: the conf gate against moved and conflicted conf documents, workspace creation that refuses
before writing what it could not finish, the mutation guard outside a workspace, and the agent settings file
left alone when a rewrite would change the user's values."""

import os
import subprocess

import pytest
import yaml

from conftest import call, decode, git, message, meta, request_id, tree_state
from test_ws_members_create import create

LOCK = "qvt.conf/qvt.lock.yml"
MANIFEST = "qvt.conf/qvt.yml"
ACCEPTED, OK = 0, 1


def create_repo(root, path, **meta_fields):
    fields = {"invocation": {1: str(root)}}
    fields.update(meta_fields)
    return decode(call("create_repo", message(meta(request_id("create_repo"), **fields), path, None, None, None)))[1]


def refused(fn, *args, **kwargs):
    with pytest.raises(RuntimeError) as raised:
        fn(*args, **kwargs)
    return raised.value


def committed_workspace(root):
    """A workspace with one member, everything committed in the root."""
    create(root)
    create_repo(root, "libs/a")
    git(root, "commit", "-q", "-m", "workspace")
    return root


# --- conf gate -------------------------------------------------------------------------------------------------

def move_lock_in_work_tree(root):
    os.rename(root / LOCK, root / "moved.yml")


def move_lock_in_index(root):
    git(root, "mv", LOCK, "moved.yml")


def conflicted_manifest(root):
    # Both sides commit their own note (committed edits are legitimate); the merge leaves the manifest
    # conflicted, its work-tree copy taken from the other side: valid, but never committed.
    git(root, "checkout", "-q", "-b", "side")
    with open(root / MANIFEST, "a") as text:
        text.write("# side note\n")
    git(root, "commit", "-q", "-am", "side")
    git(root, "checkout", "-q", "main")
    with open(root / MANIFEST, "a") as text:
        text.write("# main note\n")
    git(root, "commit", "-q", "-am", "main")
    assert git(root, "merge", "-q", "side", check=False).returncode != 0
    git(root, "checkout", "--theirs", "--", MANIFEST)
    assert git(root, "status", "--porcelain", "--", MANIFEST).stdout == "UU " + MANIFEST + "\n"


@pytest.mark.parametrize("scenario, named, lock_at", [
    (move_lock_in_work_tree, LOCK, "moved.yml"),
    (move_lock_in_index, LOCK, "moved.yml"),
    (conflicted_manifest, MANIFEST, LOCK),
])
def test_conf_gate_refuses_moved_and_conflicted_documents(tmp_path, scenario, named, lock_at):
    root = committed_workspace(tmp_path / "ws")
    scenario(root)
    before = tree_state(root)

    for dry_run in (True, False):
        error = refused(create_repo, root, "libs/b", dry_run=dry_run)
        assert error.code == "PermissionDenied", (dry_run, error.machine_message)
        assert error.machine_message.startswith(f"hand edits detected in {named}: "), error.machine_message
        assert tree_state(root) == before, dry_run

    # The earlier member keeps its lock row wherever the lock now lies.
    rows = yaml.safe_load((root / lock_at).read_text())["members"]
    assert list(rows) == ["mem_a"] and rows["mem_a"]["path"] == "libs/a"
    assert not (root / "libs" / "b").exists()


# --- create_workspace ------------------------------------------------------------------------------------------

def init_with_commit(path):
    subprocess.run(["git", "init", "-q", "-b", "main", str(path)], check=True)
    (path / "f.txt").write_text("base\n")
    git(path, "add", "f.txt")
    git(path, "commit", "-q", "-m", "base")


def conflicted_index(tmp_path):
    target = tmp_path / "repo"
    init_with_commit(target)
    git(target, "checkout", "-q", "-b", "side")
    (target / "f.txt").write_text("side\n")
    git(target, "commit", "-q", "-am", "side")
    git(target, "checkout", "-q", "main")
    (target / "f.txt").write_text("main\n")
    git(target, "commit", "-q", "-am", "main")
    assert git(target, "merge", "-q", "side", check=False).returncode != 0
    return target, target, "the index of {} has unresolved conflicts; resolve them before creating a workspace"


def linked_worktree(tmp_path):
    main = tmp_path / "main"
    init_with_commit(main)
    target = tmp_path / "linked"
    git(main, "worktree", "add", "-q", "-b", "linked", str(target))
    return target, tmp_path, ("workspace root {} is a linked Git worktree or holds a .git that is not a directory; "
                              "create the workspace in a repository of its own")


def symbolic_link(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (real / "keep.txt").write_text("mine\n")
    target = tmp_path / "link"
    target.symlink_to(real)
    return target, tmp_path, "workspace root {} is a symbolic link; create the workspace at the directory it points to"


@pytest.mark.parametrize("make", [conflicted_index, linked_worktree, symbolic_link])
def test_create_workspace_refuses_what_it_could_not_finish(tmp_path, make):
    target, watched, text = make(tmp_path)
    before = tree_state(watched)
    for dry_run in (True, False, False):  # a retry answers as the first run did
        error = refused(create, target, dry_run=dry_run)
        assert (error.code, error.machine_message) == ("UnsupportedOperation", text.format(target)), dry_run
        assert tree_state(watched) == before, dry_run


def test_repo_command_outside_a_workspace_creates_no_lock(tmp_path):
    root = tmp_path / "plain"
    init_with_commit(root)
    before = tree_state(root)
    for dry_run in (True, False):
        error = refused(create_repo, root, "libs/a", workspace={1: str(root), 2: None}, dry_run=dry_run)
        assert error.code == "ManifestNotFound", (dry_run, error.machine_message)
        assert tree_state(root) == before, dry_run
    assert not (root / ".qvt").exists()
    assert not (root / ".git" / "qvt-runtime-bootstrap-v1.lock").exists()


# --- agent settings --------------------------------------------------------------------------------------------

def untouched(reason):
    return f"left .claude/settings.json untouched ({reason}); add Edit(/qvt.conf/**) to its permissions.deny by hand"


@pytest.mark.parametrize("text, reason", [
    ('{"v": 1e400}', "file holds non-JSON values"),
    ('{"v": -1e400}', "file holds non-JSON values"),
    ('{"v": 18446744073709551617}', "emitted JSON did not round-trip to the same value"),
    ('{"v": 1.50}', "emitted JSON did not round-trip to the same value"),
    # A JSON reader keeps the last of two equal keys: the rule in the first one is not in force.
    ('{"permissions": {"deny": ["Edit(/qvt.conf/**)"]}, "permissions": {"allow": []}}',
     'not plain JSON: duplicate key "permissions" at line 1, column 51'),
    ('{"permissions": {"deny": []}, "permi\\u0073sions": {}}',
     'not plain JSON: duplicate key "permissions" at line 1, column 31'),
    ('{\n  # mine\n  "a": 1\n}', "not plain JSON: a comment at line 2, column 3"),
    ('{a: 1}', "not plain JSON: a key that is not a double-quoted string at line 1, column 2"),
    ('{"a": [1, 2,]}', "not plain JSON: a trailing comma at line 1, column 13"),
])
def test_settings_left_untouched_when_a_rewrite_would_change_them(tmp_path, text, reason):
    root = tmp_path / "ws"
    (root / ".claude").mkdir(parents=True)
    settings = root / ".claude" / "settings.json"
    settings.write_text(text)
    _, envelope = create(root)
    assert envelope[1][4] == OK
    assert envelope[1][6] == untouched(reason)
    assert settings.read_text() == text
    assert ".claude/settings.json" not in git(root, "diff", "--cached", "--name-only").stdout.split()


def test_settings_with_exact_numbers_are_amended(tmp_path):
    root = tmp_path / "ws"
    (root / ".claude").mkdir(parents=True)
    settings = root / ".claude" / "settings.json"
    settings.write_text('{"big": 18446744073709551615, "neg": -9223372036854775808, "f": 0.25, '
                        '"s": "\\u00e9\\/"}')
    _, envelope = create(root)
    assert envelope[1][4] == OK and envelope[1][6] is None
    assert settings.read_text() == (
        '{\n  "big": 18446744073709551615,\n  "neg": -9223372036854775808,\n  "f": 0.25,\n  "s": "\u00e9/",\n'
        '  "permissions": {\n    "deny": [\n      "Edit(/qvt.conf/**)"\n    ]\n  }\n}\n')
    assert ".claude/settings.json" in git(root, "diff", "--cached", "--name-only").stdout.split()
