"""`create_workspace` through `call`, with real repositories and `git` as the oracle."""

import hashlib
import json
import subprocess

import pytest

from conftest import call, decode, git, message, meta, request_id

AGENTS_REFERENCE = "Read and follow `AGENTS_QVT.md` before doing any work in this workspace.\n"
SETTINGS = '{\n  "permissions": {\n    "deny": [\n      "Edit(/qvt.conf/**)"\n    ]\n  }\n}\n'
BEGIN = "# BEGIN QVT managed member repositories"
# What a stopped run can leave in the root, kept out of it by the block after its two fixed lines.
ROOT_LEFTOVERS = ["/_git2_*", "/*.[0-9]*.[0-9]*.tmp", "/.claude/*.[0-9]*.[0-9]*.tmp", "/qvt.conf/**/*.[0-9]*.[0-9]*.tmp"]
END = "# END QVT managed member repositories"
STAGED = [
    ".claude/settings.json",
    "AGENTS.md",
    "AGENTS_QVT.md",
    "qvt.conf/markers/conf-integrity.yml",
    "qvt.conf/qvt.lock.yml",
    "qvt.conf/qvt.yml",
]


def create(root, workspace_id=None, **meta_fields):
    rid = request_id("create")
    answer = decode(call("create_workspace", message(meta(rid, **meta_fields), str(root), workspace_id)))
    return rid, answer[1]


def refused(root, workspace_id=None, **meta_fields):
    with pytest.raises(RuntimeError) as raised:
        create(root, workspace_id, **meta_fields)
    return raised.value


def staged_paths(root):
    lines = git(root, "status", "--porcelain", "-uall").stdout.splitlines()
    assert all(line.startswith("A  ") for line in lines), lines
    return sorted(line[3:] for line in lines)


def test_new_directory_becomes_a_workspace(tmp_path):
    root = tmp_path / "new" / "ws"
    rid, envelope = create(root)
    response_meta = envelope[1]
    assert response_meta[1] == rid
    assert response_meta[3] == 0  # CreateWorkspace
    assert response_meta[4] == 1  # Ok
    assert response_meta[5] == "op_" + rid
    assert response_meta[6] is None
    assert envelope[2] == [] and envelope[3] == []

    assert git(root, "symbolic-ref", "HEAD").stdout.strip() == "refs/heads/main"
    assert git(root, "rev-parse", "--verify", "-q", "HEAD", check=False).returncode != 0
    assert staged_paths(root) == STAGED

    managed = (root / "AGENTS_QVT.md").read_bytes()
    header, blank, body = managed.partition(b"\n")[0], managed.split(b"\n")[1], managed.split(b"\n", 2)[2]
    assert blank == b""
    assert header == b"<!-- qvt-managed-file: sha256=" + hashlib.sha256(body).hexdigest().encode() + b" -->"
    assert (root / "AGENTS.md").read_text() == AGENTS_REFERENCE
    settings = (root / ".claude" / "settings.json").read_text()
    assert settings == SETTINGS
    assert "Edit(/qvt.conf/**)" in json.loads(settings)["permissions"]["deny"]

    exclude = (root / ".git" / "info" / "exclude").read_text()
    assert exclude.endswith(BEGIN + "\n/.qvt/\n/qvt.conf/.tmp/\n" + "".join(rule + "\n" for rule in ROOT_LEFTOVERS)
                            + END + "\n")
    manifest = (root / "qvt.conf" / "qvt.yml").read_text()
    assert "ws_default" in manifest and "qvt.workspace/v0" in manifest
    assert "qvt.lock/v0" in (root / "qvt.conf" / "qvt.lock.yml").read_text()
    # The runtime directory exists but stays out of the root index.
    assert (root / ".qvt" / "locks").is_dir()
    assert git(root, "status", "--porcelain", "-uall", "--ignored").stdout.count(".qvt/") == 1


def test_existing_repository_keeps_history_and_configuration(tmp_path):
    root = tmp_path / "ws"
    subprocess.run(["git", "init", "-q", "-b", "trunk", str(root)], check=True)
    git(root, "config", "user.name", "Someone")
    (root / "README").write_text("hello\n")
    (root / "AGENTS.md").write_text("# Mine")
    git(root, "add", "README")
    git(root, "commit", "-q", "-m", "first")
    head = git(root, "rev-parse", "HEAD").stdout.strip()

    _, envelope = create(root, "ws_team")
    assert envelope[1][4] == 1
    assert git(root, "rev-parse", "HEAD").stdout.strip() == head
    assert git(root, "symbolic-ref", "HEAD").stdout.strip() == "refs/heads/trunk"
    assert git(root, "config", "user.name").stdout.strip() == "Someone"
    assert git(root, "rev-list", "--count", "HEAD").stdout.strip() == "1"
    assert (root / "AGENTS.md").read_text() == "# Mine\n\n" + AGENTS_REFERENCE
    assert staged_paths(root) == STAGED
    assert "ws_team" in (root / "qvt.conf" / "qvt.yml").read_text()


def test_dry_run_writes_nothing(tmp_path):
    root = tmp_path / "ws"
    _, envelope = create(root, dry_run=True)
    assert envelope[1][4] == 0  # Accepted
    assert envelope[1][6] == f"would create workspace 'ws_default' at {root}"
    assert not root.exists()

    root.mkdir()
    _, envelope = create(root, "ws_x", dry_run=True)
    assert envelope[1][6] == f"would create workspace 'ws_x' at {root}"
    assert list(root.iterdir()) == []


def test_relative_target_is_read_against_the_invocation(tmp_path):
    _, envelope = create("a/../b", invocation={1: str(tmp_path)})
    assert envelope[1][4] == 1
    assert (tmp_path / "b" / "qvt.conf" / "qvt.yml").is_file()
    assert not (tmp_path / "a").exists()


def test_settings_that_cannot_be_amended_become_the_summary(tmp_path):
    root = tmp_path / "ws"
    (root / ".claude").mkdir(parents=True)
    (root / ".claude" / "settings.json").write_text("[1]")
    _, envelope = create(root)
    assert envelope[1][4] == 1
    assert envelope[1][6] == ("left .claude/settings.json untouched (top level is not a JSON object); "
                              "add Edit(/qvt.conf/**) to its permissions.deny by hand")
    assert (root / ".claude" / "settings.json").read_text() == "[1]"
    assert ".claude/settings.json" not in staged_paths_or_untracked(root, staged=True)


def staged_paths_or_untracked(root, staged):
    lines = git(root, "status", "--porcelain", "-uall").stdout.splitlines()
    return [line[3:] for line in lines if (line[0] != "?") == staged]


def test_refusals(tmp_path):
    existing = tmp_path / "existing"
    create(existing)
    cases = [
        (existing, {}, None, "WorkspaceAlreadyExists", "target already contains a QVT workspace"),
        (existing / "inner", {}, None, "NestedWorkspace", "cannot create a QVT workspace inside another QVT workspace"),
        (existing / "deeper" / "not" / "there", {}, None, "NestedWorkspace",
         "cannot create a QVT workspace inside another QVT workspace"),
        ("relative/ws", {}, None, "InvalidRequest", "workspace root must be an absolute path"),
        (tmp_path / "a", {"invocation": {1: "rel"}}, None, "InvalidRequest",
         "invocation caller_cwd must be an absolute path"),
        (tmp_path / "b", {"invocation": {1: str(tmp_path)}, "workspace": {1: "rel", 2: None}}, None,
         "InvalidRequest", "workspace root must be an absolute path"),
        (tmp_path / "c", {}, "team", "InvalidRequest", "id must start with ws_ and contain only portable characters"),
        (tmp_path / "d", {}, "ws_", "InvalidRequest", "id must start with ws_ and contain only portable characters"),
        (tmp_path / "e", {}, "ws_a b", "InvalidRequest", "id must start with ws_ and contain only portable characters"),
        (tmp_path / "f", {"selection": {1: None, 2: ["mem_a"], 3: [], 4: [], 5: []}}, None, "InvalidRequest",
         "CreateWorkspace uses its explicit operands and does not accept target selection"),
    ]
    for root, fields, workspace_id, code, text in cases:
        error = refused(root, workspace_id, **fields)
        assert (error.code, error.machine_message) == (code, text), root
    for name in "abcdef":
        assert not (tmp_path / name).exists()
    assert not (existing / "inner").exists()


def test_edited_managed_file_is_overwritten_only_when_forced(tmp_path):
    root = tmp_path / "ws"
    root.mkdir()
    (root / "AGENTS_QVT.md").write_text("my own instructions\n")
    error = refused(root)
    assert error.code == "PermissionDenied"
    assert error.machine_message == ("AGENTS_QVT.md has local edits or is missing a trusted qvt-managed-file header; "
                                     "rerun with --force to overwrite")
    assert not (root / ".git").exists()
    assert (root / "AGENTS_QVT.md").read_text() == "my own instructions\n"

    force = {1: None, 2: 1, 3: None, 4: None, 5: None, 6: None, 7: None, 8: None}
    _, envelope = create(root, policy=force)
    assert envelope[1][4] == 1
    assert (root / "AGENTS_QVT.md").read_text().startswith("<!-- qvt-managed-file: sha256=")
    assert staged_paths(root) == STAGED


def test_managed_file_of_another_build_is_replaced_without_force(tmp_path):
    root = tmp_path / "ws"
    root.mkdir()
    body = b"# An older template\n"
    header = b"<!-- qvt-managed-file: sha256=" + hashlib.sha256(body).hexdigest().upper().encode() + b" -->"
    (root / "AGENTS_QVT.md").write_bytes(header + b"\r\n\r\n" + body)
    create(root)
    assert (root / "AGENTS_QVT.md").read_bytes() != header + b"\r\n\r\n" + body
    assert staged_paths(root) == STAGED
