"""`status`, `ls` and `resolve_forall_targets` through `_qvt_core.call`, with `git` as the oracle.

The workspace is made by `create_workspace`; its members are real repositories registered by
writing the manifest and lock directly (the reading commands pass no conf gate).
"""

import os
import subprocess

import pytest
import yaml

from conftest import call, decode, git, message, meta, request_id

STATUS_OK, STATUS_NOOP, STATUS_REJECTED, STATUS_FAILED = 1, 2, 4, 5
AGG_OK, AGG_REJECTED, AGG_FAILED, AGG_DIRTY = 1, 3, 5, 6
LOCK_NOT_MATERIALIZED, LOCK_MATCHES, LOCK_DIFFERS, LOCK_UNLOCKED = 0, 1, 2, 3
R_DIRTY, R_COMMIT, R_BRANCH, R_DETACHED, R_NOT_LOCKED, R_NOT_MATERIALIZED = range(6)
ACTION_STATUS, ACTION_LS, ACTION_FORALL = 5, 14, 15


def out(directory, *args):
    return git(directory, *args).stdout.strip()


class Workspace:
    def __init__(self, root):
        self.root = root
        self.members = []
        self.lock_rows = {}

    def path(self, member_path):
        return self.root / member_path

    def member_repo(self, member_id, member_path, commit=True):
        directory = self.path(member_path)
        directory.mkdir(parents=True)
        git(directory, "init", "-q", "-b", "main")
        if commit:
            (directory / "README.md").write_text(f"{member_id}\n")
            git(directory, "add", "-A")
            git(directory, "commit", "-q", "-m", "initial")
        self.declare(member_id, member_path)
        return directory

    def declare(self, member_id, member_path, kind="git"):
        tail = member_id[len("mem_"):]
        self.members.append({"id": member_id, "path": member_path, "type": kind, "source_id": "src_" + tail,
                             "active": True,
                             "remotes": [{"name": "origin", "url": f"https://example.invalid/{tail}.git",
                                          "fetch": True, "push": True}]})

    def lock_current(self, member_id, member_path):
        directory = self.path(member_path)
        self.lock_rows[member_id] = {
            "path": member_path, "source_id": "src_" + member_id[len("mem_"):], "source_kind": "git",
            "commit": out(directory, "rev-parse", "HEAD"), "branch": out(directory, "symbolic-ref", "--short", "HEAD"),
            "detached": False, "dirty": False, "materialized": True,
        }

    def write(self):
        conf = self.root / "qvt.conf"
        manifest = yaml.safe_load((conf / "qvt.yml").read_text())
        manifest["members"] = self.members
        (conf / "qvt.yml").write_text(yaml.safe_dump(manifest, sort_keys=False))
        lock = yaml.safe_load((conf / "qvt.lock.yml").read_text())
        lock["members"] = self.lock_rows
        (conf / "qvt.lock.yml").write_text(yaml.safe_dump(lock, sort_keys=False))
        with open(self.root / ".git" / "info" / "exclude", "a") as exclude:
            for member in self.members:
                exclude.write("/" + member["path"] + "/\n")


@pytest.fixture
def workspace(tmp_path):
    root = tmp_path / "ws"
    call("create_workspace", message(meta(request_id("create")), str(root), "ws_reading"))
    return Workspace(root)


def selection(*targets, all_=None, exclude=()):
    return {1: all_, 2: list(targets), 3: [], 4: [], 5: list(exclude)}


def status(root, mode=0, files=None, branches=None, style=None, **meta_fields):
    meta_fields.setdefault("workspace", {1: str(root), 2: None})
    data = message(meta(request_id("status"), **meta_fields), mode, files, branches, style)
    return decode(call("status", data))


def ls(root, include=None, method="ls", **meta_fields):
    meta_fields.setdefault("workspace", {1: str(root), 2: None})
    data = message(meta(request_id(method), **meta_fields), include)
    return decode(call(method, data))


def porcelain(directory):
    counts = {"staged": 0, "unstaged": 0, "untracked": 0}
    for line in git(directory, "status", "--porcelain=v1", "-uall").stdout.splitlines():
        if line.startswith("??"):
            counts["untracked"] += 1
            continue
        counts["staged"] += line[0] != " "
        counts["unstaged"] += line[1] != " "
    return counts


def git_head(directory):
    branch = git(directory, "symbolic-ref", "-q", "--short", "HEAD", check=False)
    commit = git(directory, "rev-parse", "-q", "--verify", "HEAD", check=False)
    return (branch.stdout.strip() if branch.returncode == 0 else None,
            commit.stdout.strip() if commit.returncode == 0 else None)


def rows_by_id(response):
    return {row[1]: row for row in response[1][2]}


@pytest.fixture
def several(workspace):
    """Clean and locked, dirty, on another branch, detached, unborn and unlocked, deleted."""
    ws = workspace
    for member_id, member_path in [("mem_a", "a"), ("mem_dirty", "libs/dirty"), ("mem_topic", "topic"),
                                   ("mem_det", "det"), ("mem_gone", "gone")]:
        ws.member_repo(member_id, member_path)
        ws.lock_current(member_id, member_path)
    ws.member_repo("mem_new", "new", commit=False)
    dirty = ws.path("libs/dirty")
    (dirty / "README.md").write_text("changed\n")
    (dirty / "staged.txt").write_text("s\n")
    git(dirty, "add", "staged.txt")
    (dirty / "deep" / "er").mkdir(parents=True)
    (dirty / "deep" / "er" / "one.txt").write_text("u\n")
    (dirty / "deep" / "two.txt").write_text("u\n")
    git(ws.path("topic"), "switch", "-q", "-c", "topic")
    git(ws.path("det"), "switch", "-q", "--detach", "HEAD")
    ws.write()
    subprocess.run(["rm", "-rf", str(ws.path("gone"))], check=True)
    return ws


def test_status_rows_agree_with_git(several):
    response = status(several.root, mode=None)
    assert response[2] is None
    envelope_meta = response[1][1]
    assert envelope_meta[3] == ACTION_STATUS and envelope_meta[4] == AGG_DIRTY
    assert response[1][3] == []
    assert [row[1] for row in response[1][2]] == ["mem_a", "mem_dirty", "mem_topic", "mem_det", "mem_gone", "mem_new"]
    rows = rows_by_id(response)
    for member_id in ["mem_a", "mem_dirty", "mem_topic", "mem_det", "mem_new"]:
        row = rows[member_id]
        directory = several.path(row[2])
        git_status = row[8]
        assert row[4] == STATUS_OK and row[10] == 1, member_id
        counts = porcelain(directory)
        assert (git_status[8], git_status[9], git_status[10]) == (counts["staged"], counts["unstaged"],
                                                                  counts["untracked"]), member_id
        assert git_status[11] == any(counts.values())
        branch, commit = git_head(directory)
        assert (git_status[2], git_status[4], git_status[3]) == (branch, commit, branch is None), member_id
    assert rows["mem_dirty"][8][10] == 2
    assert (rows["mem_a"][9], rows["mem_a"][11]) == (LOCK_MATCHES, None)
    assert (rows["mem_dirty"][9], rows["mem_dirty"][11]) == (LOCK_DIFFERS, [R_DIRTY])
    assert (rows["mem_topic"][9], rows["mem_topic"][11]) == (LOCK_DIFFERS, [R_BRANCH])
    assert (rows["mem_det"][9], rows["mem_det"][11]) == (LOCK_DIFFERS, [R_BRANCH, R_DETACHED])
    assert (rows["mem_new"][9], rows["mem_new"][11]) == (LOCK_UNLOCKED, [R_NOT_LOCKED])
    gone = rows["mem_gone"]
    assert (gone[4], gone[8], gone[9], gone[11]) == (STATUS_NOOP, None, LOCK_NOT_MATERIALIZED, [R_NOT_MATERIALIZED])
    assert gone[7][5] == several.lock_rows["mem_gone"]["commit"] and gone[7][10] is False


def test_status_summary_groups_branches_and_reads_the_root(several):
    response = status(several.root, mode=1)
    summary = response[2]
    assert summary[1] is False
    changes = {(change[3], change[4], change[5], change[6]) for change in summary[2]}
    assert changes == {("README.md", "libs/dirty/README.md", " ", "M"),
                       ("staged.txt", "libs/dirty/staged.txt", "A", " "),
                       ("deep/er/one.txt", "libs/dirty/deep/er/one.txt", " ", "?"),
                       ("deep/two.txt", "libs/dirty/deep/two.txt", " ", "?")}
    labels = {row[1]: row[3] for row in summary[3]}
    det_commit = git_head(several.path("det"))[1]
    assert labels == {"mem_a": "main", "mem_dirty": "main", "mem_topic": "topic",
                      "mem_det": "detached@" + det_commit[:12], "mem_new": "main"}
    assert [row[1] for row in summary[3] if row[6]] == ["mem_new"]
    assert [group[1] for group in summary[4]] == sorted(set(labels.values()))
    assert [difference[5] for difference in summary[5]] == ["det differs from majority branch main",
                                                            "topic differs from majority branch main"]
    root = summary[6]
    counts = porcelain(several.root)
    assert (root[1], root[3], root[8]) == ("main", None, True)
    assert (root[4], root[5], root[6], root[7]) == (counts["staged"], counts["unstaged"], counts["untracked"], True)
    assert sorted(change[1] for change in summary[7]) == sorted(
        line[3:] for line in git(several.root, "status", "--porcelain=v1", "-uall").stdout.splitlines())

    member_relative = status(several.root, mode=0, files=True, branches=False, style=0)[2]
    assert {change[4] for change in member_relative[2]} == {"README.md", "staged.txt", "deep/er/one.txt",
                                                            "deep/two.txt"}
    assert member_relative[3] == [] and member_relative[4] == [] and member_relative[5] == []
    no_files = status(several.root, mode=0, files=False)[2]
    assert no_files[2] == [] and no_files[7] == [] and no_files[6] is not None


def test_status_without_a_lock_and_of_clean_members(several):
    (several.root / "qvt.conf" / "qvt.lock.yml").unlink()
    rows = rows_by_id(status(several.root, mode=None))
    for member_id, row in rows.items():
        assert (row[9], row[11]) == (LOCK_UNLOCKED, [R_NOT_LOCKED]), member_id

    clean = status(several.root, mode=0, selection=selection("a", "topic"))
    assert clean[1][1][4] == AGG_OK
    assert clean[2][1] is True and clean[2][6] is None


def test_status_finds_the_root_from_the_invocation_directory(several):
    response = status(several.root, mode=None, workspace=None,
                      invocation={1: str(several.path("libs/dirty") / "deep")})
    assert len(response[1][2]) == 6


def test_status_of_unsupported_and_broken_members(workspace):
    workspace.member_repo("mem_a", "a")
    workspace.member_repo("mem_bad", "bad")
    workspace.declare("mem_arc", "arc", kind="archive")
    workspace.write()
    rejected = status(workspace.root, mode=None, selection=selection("a", "mem_arc"))
    assert rejected[1][1][4] == AGG_REJECTED
    arc = rows_by_id(rejected)["mem_arc"]
    assert (arc[3], arc[4], arc[5][1], arc[5][2], arc[5][3]) == (1, STATUS_REJECTED, 13,
                                                                 "status supports git members only", "mem_arc")
    (workspace.path("bad") / ".git" / "HEAD").write_text("garbage\n")
    failed = status(workspace.root, mode=None)
    assert failed[1][1][4] == AGG_FAILED
    assert rows_by_id(failed)["mem_bad"][4] == STATUS_FAILED
    assert failed[1][3] == []


def test_status_refusals(workspace, tmp_path):
    workspace.write()
    with pytest.raises(RuntimeError) as other:
        status(workspace.root, workspace={1: str(workspace.root), 2: "ws_other"})
    assert other.value.code == "WorkspaceNotFound"
    assert other.value.machine_message == "workspace id does not match manifest"
    with pytest.raises(RuntimeError) as nowhere:
        status(workspace.root, workspace=None, invocation={1: str(tmp_path)})
    assert nowhere.value.code == "WorkspaceNotFound"
    with pytest.raises(RuntimeError) as selector:
        status(workspace.root, selection=selection("@ALL"))
    assert (selector.value.code, selector.value.machine_message) == ("InvalidRequest", "unknown target selector '@ALL'")


def test_ls_and_forall_list_the_selected_targets(several):
    root = str(several.root)
    listed = ls(several.root)
    assert listed[1][1][3] == ACTION_LS and listed[1][1][4] == AGG_OK and listed[1][2] == []
    entries = {entry[1]: entry for entry in listed[2]}
    assert list(entries) == ["mem_a", "mem_dirty", "mem_topic", "mem_det", "mem_gone"]
    assert entries["mem_dirty"] == {1: "mem_dirty", 2: "libs/dirty", 3: root + "/libs/dirty", 4: True, 5: 1, 6: None}
    assert (entries["mem_gone"][4], entries["mem_gone"][6]) == (False, "recorded in the lock but absent on disk")

    everything = ls(several.root, include=True)
    assert [entry[1] for entry in everything[2]][-1] == "mem_new"
    assert everything[2][-1] == {1: "mem_new", 2: "new", 3: root + "/new", 4: False, 5: 1, 6: None}

    forall = ls(several.root, method="resolve_forall_targets")
    assert forall[1][1][3] == ACTION_FORALL and forall[2] == listed[2]

    rooted = ls(several.root, method="resolve_forall_targets", selection=selection("@root", "det"))
    assert rooted[2] == [{1: "@root", 2: ".", 3: root, 4: True, 5: 0, 6: None},
                         {1: "mem_det", 2: "det", 3: root + "/det", 4: True, 5: 1, 6: None}]
    with pytest.raises(RuntimeError) as mismatch:
        ls(several.root, workspace={1: root, 2: "ws_other"})
    assert mismatch.value.code == "WorkspaceNotFound"
    with pytest.raises(RuntimeError) as missing:
        ls(several.root, method="resolve_forall_targets", selection=selection("nowhere"))
    assert (missing.value.code, missing.value.machine_message) == ("MemberNotFound", "member path not found")


def test_status_names_a_file_that_is_not_utf8_in_gits_quotes_apart_from_the_name_its_escapes_spell(workspace):
    member = workspace.member_repo("mem_a", "a")
    workspace.lock_current("mem_a", "a")
    workspace.write()
    (member / os.fsdecode(b"n\xffx.txt")).write_text("bytes\n")
    (member / "n\\377x.txt").write_text("utf-8\n")
    (workspace.root / os.fsdecode(b"r\xffx.txt")).write_text("root\n")
    quoted, spelled = '"n\\377x.txt"', "n\\377x.txt"
    for style, shown in ((0, (quoted, spelled)), (None, ('"a/n\\377x.txt"', "a/n\\377x.txt"))):
        answer = status(workspace.root, mode=0, files=True, branches=False, style=style)[2]
        assert sorted((change[3], change[4]) for change in answer[2]) == sorted(zip((quoted, spelled), shown)), style
        assert '"r\\377x.txt"' in {change[1] for change in answer[7]}, answer[7]
