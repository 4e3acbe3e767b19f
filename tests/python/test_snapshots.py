"""`snapshot`, `capture` and `list_snapshots` through `call`, with real checkouts; `git` and a YAML reader are
the oracles."""

import subprocess

import pytest
import yaml

from conftest import call, decode, git, message, meta, request_id, rev, selection, tree_state, two_member_workspace

OK = 1
CURRENT, NAMED_BRANCH = 0, 1


def read_yaml(path):
    return yaml.safe_load(path.read_text())


def fields_for(root, targets=None, **extra):
    fields = {"invocation": {1: str(root)}}
    if targets is not None:
        fields["selection"] = selection(*targets)
    fields.update(extra)
    return fields


def snapshot(root, snapshot_id, source=None, targets=None, **extra):
    request = message(meta(request_id("snap"), **fields_for(root, targets, **extra)), snapshot_id, source)
    return decode(call("snapshot", request))[1]


def capture(root, targets=None, **extra):
    return decode(call("capture", message(meta(request_id("capture"), **fields_for(root, targets, **extra)))))[1]


def list_snapshots(root, **extra):
    return decode(call("list_snapshots", message(meta(request_id("list"), **fields_for(root, **extra)))))


def refused(function, *args, **kwargs):
    with pytest.raises(RuntimeError) as raised:
        function(*args, **kwargs)
    return raised.value


@pytest.fixture
def workspace(tmp_path):
    """A committed root with two registered members on main, each with one commit."""
    return two_member_workspace(tmp_path)


def actor(actor_id):
    return {1: {1: actor_id, 2: None, 3: None, 4: None}, 2: None, 3: None, 4: None}


def snapshot_file(root, snapshot_id):
    return root / "qvt.conf" / "snapshots" / f"{snapshot_id}.yaml"


# ---- snapshot -------------------------------------------------------------------------------------------------

def test_snapshot_records_the_members_as_found_and_writes_nothing_else(workspace):
    a, b = workspace / "libs" / "a", workspace / "libs" / "b"
    (a / "f.txt").write_text("changed\n")
    git(a, "commit", "-q", "-am", "second")
    git(b, "checkout", "-q", "--detach")
    (b / "scratch.txt").write_text("dirty\n")
    before = tree_state(workspace)

    envelope = snapshot(workspace, "s1", attribution=actor("alice"))
    assert envelope[1][4] == OK and envelope[3] == []
    document = read_yaml(snapshot_file(workspace, "s1"))
    assert document["schema"] == "qvt.snapshot/v0"
    assert document["snapshot_id"] == "s1" and document["created_by"] == {"actor_id": "alice"}
    assert document["created_at"].startswith("unix-ms:")
    assert document["selected_members"] == ["mem_a", "mem_b"]
    assert document["members"]["mem_a"]["commit"] == rev(a) and document["members"]["mem_a"]["branch"] == "main"
    assert document["members"]["mem_b"]["detached"] is True
    assert document["members"]["mem_b"]["commit"] == rev(b)
    assert document["members"]["mem_b"]["dirty"] is True
    # The rows are reported from the map, in identifier order.
    assert [(row[1], row[4], row[7][5], row[9], row[10], row[11]) for row in envelope[2]] == [
        ("mem_a", OK, rev(a), 0, 1, [5]), ("mem_b", OK, rev(b), 0, 1, [5])]

    after = tree_state(workspace)
    assert set(after) - set(before) == {snapshot_file(workspace, "s1"), snapshot_file(workspace, "s1").parent}
    assert {path: state for path, state in after.items() if path in before} == before
    # The new file is not staged.
    assert git(workspace, "diff", "--cached", "--name-only").stdout == ""


def test_an_existing_snapshot_is_refused_also_in_a_dry_run(workspace):
    snapshot(workspace, "s1")
    first = snapshot_file(workspace, "s1").read_bytes()
    for dry_run in (None, True):
        error = refused(snapshot, workspace, "s1", dry_run=dry_run)
        assert (error.code, error.machine_message) == ("InvalidRequest", "snapshot 's1' already exists")
    # A directory of that name counts too.
    (workspace / "qvt.conf" / "snapshots" / "s2.yaml").mkdir()
    error = refused(snapshot, workspace, "s2")
    assert error.machine_message == "snapshot 's2' already exists"
    assert snapshot_file(workspace, "s1").read_bytes() == first


@pytest.mark.parametrize("snapshot_id,message_text", [
    ("../up", "snapshot_id must contain only portable slug characters"),
    (" ", "snapshot_id must not be empty"),
])
def test_identifiers_that_are_no_slug_are_refused(workspace, snapshot_id, message_text):
    error = refused(snapshot, workspace, snapshot_id)
    assert (error.code, error.machine_message) == ("InvalidRequest", message_text)
    assert not (workspace / "qvt.conf" / "snapshots").exists()


def test_reserved_spelling_passes_a_dry_run_and_is_refused_when_written(workspace):
    assert snapshot(workspace, "a..b", dry_run=True)[1][4] == OK
    error = refused(snapshot, workspace, "a..b")
    assert error.code == "InvalidRequest" and "adjacent dots" in error.machine_message
    assert not snapshot_file(workspace, "a..b").exists()


def test_a_dry_run_answers_ok_without_rows_and_writes_nothing(workspace):
    before = tree_state(workspace)
    envelope = snapshot(workspace, "s1", dry_run=True)
    assert envelope[1][4] == OK and envelope[2] == []
    assert tree_state(workspace) == before


def test_current_heads_refuses_a_detached_member_and_mixed_branches(workspace):
    a, b = workspace / "libs" / "a", workspace / "libs" / "b"
    git(b, "checkout", "-q", "--detach")
    error = refused(snapshot, workspace, "s1", {1: CURRENT, 2: None})
    assert (error.code, error.machine_message) == ("BranchDetachedHead", "member 'mem_b' is detached")
    git(b, "checkout", "-q", "-b", "topic")
    error = refused(snapshot, workspace, "s1", {1: CURRENT, 2: None})
    assert (error.code, error.machine_message) == ("BranchMixed", "selected members are on different branches")
    git(b, "checkout", "-q", "main")
    envelope = snapshot(workspace, "s1", {1: CURRENT, 2: None})
    assert envelope[1][4] == OK
    assert read_yaml(snapshot_file(workspace, "s1"))["members"]["mem_a"]["commit"] == rev(a)


def test_named_branch_records_each_tip_and_refuses_a_member_without_it(workspace):
    a, b = workspace / "libs" / "a", workspace / "libs" / "b"
    git(a, "branch", "release")
    error = refused(snapshot, workspace, "s1", {1: NAMED_BRANCH, 2: "release"})
    assert (error.code, error.machine_message) == ("GitCommandFailed",
                                                   "branch 'release' not found for member 'mem_b'")
    error = refused(snapshot, workspace, "s1", {1: NAMED_BRANCH, 2: None})
    assert error.machine_message == "branch snapshot source requires a branch name"
    git(b, "branch", "release")
    (b / "f.txt").write_text("moved on\n")
    git(b, "commit", "-q", "-am", "later")
    snapshot(workspace, "s1", {1: NAMED_BRANCH, 2: "release"})
    members = read_yaml(snapshot_file(workspace, "s1"))["members"]
    assert members["mem_b"]["commit"] == rev(b, "release") != rev(b)
    assert (members["mem_b"]["branch"], members["mem_b"]["detached"], members["mem_b"]["dirty"]) == (
        "release", False, False)


def test_a_selection_records_only_those_members(workspace):
    snapshot(workspace, "only-b", targets=["mem_b"])
    document = read_yaml(snapshot_file(workspace, "only-b"))
    assert document["selected_members"] == ["mem_b"] and list(document["members"]) == ["mem_b"]
    error = refused(snapshot, workspace, "root", targets=["@root"])
    assert error.code == "InvalidRequest"


# ---- capture --------------------------------------------------------------------------------------------------

def test_capture_records_every_active_member_as_found_and_stages_the_conf(workspace):
    a, b = workspace / "libs" / "a", workspace / "libs" / "b"
    (a / "f.txt").write_text("new\n")
    git(a, "commit", "-q", "-am", "new")
    (a / "f.txt").write_text("dirty\n")
    git(b, "checkout", "-q", "--detach")

    envelope = capture(workspace)
    assert envelope[1][4] == OK and envelope[1][3] == 11
    lock = read_yaml(workspace / "qvt.conf" / "qvt.lock.yml")["members"]
    assert (lock["mem_a"]["commit"], lock["mem_a"]["branch"], lock["mem_a"]["dirty"]) == (rev(a), "main", True)
    assert (lock["mem_b"]["commit"], lock["mem_b"]["detached"]) == (rev(b), True)
    assert [(row[1], row[7][5]) for row in envelope[2]] == [("mem_a", rev(a)), ("mem_b", rev(b))]
    staged = git(workspace, "diff", "--cached", "--name-only").stdout.split()
    assert "qvt.conf/qvt.lock.yml" in staged
    # The staged lock is the written one.
    assert git(workspace, "show", ":qvt.conf/qvt.lock.yml").stdout == (
        workspace / "qvt.conf" / "qvt.lock.yml").read_text()


def test_capture_of_a_subset_and_of_a_deleted_checkout_keeps_other_rows(workspace):
    lock_path = workspace / "qvt.conf" / "qvt.lock.yml"
    recorded = read_yaml(lock_path)["members"]
    a, b = workspace / "libs" / "a", workspace / "libs" / "b"
    (b / "f.txt").write_text("new\n")
    git(b, "commit", "-q", "-am", "new")
    (a / "f.txt").write_text("new\n")
    git(a, "commit", "-q", "-am", "new")
    capture(workspace, targets=["mem_b"])
    lock = read_yaml(lock_path)["members"]
    assert lock["mem_a"] == recorded["mem_a"] and lock["mem_b"]["commit"] == rev(b)

    # A checkout that is gone is reported and kept as the lock has it.
    subprocess.run(["rm", "-rf", str(a)], check=True)
    envelope = capture(workspace)
    assert read_yaml(lock_path)["members"]["mem_a"] == recorded["mem_a"]
    assert envelope[2][0][7][5] == recorded["mem_a"]["commit"]


def test_capture_dry_run_writes_nothing(workspace):
    (workspace / "libs" / "a" / "f.txt").write_text("x\n")
    git(workspace / "libs" / "a", "commit", "-q", "-am", "x")
    before = tree_state(workspace)
    envelope = capture(workspace, dry_run=True)
    assert envelope[1][4] == OK and envelope[2] == []
    assert tree_state(workspace) == before


# ---- list_snapshots -------------------------------------------------------------------------------------------

def test_list_without_snapshots_is_empty(workspace):
    response = list_snapshots(workspace)
    assert response[1][1][4] == OK and response[1][1][3] == 20 and response[2] == []


def test_list_reports_one_row_per_file_in_file_name_order(workspace):
    snapshot(workspace, "v1", attribution=actor("bob"))
    snapshot(workspace, "v1-rc", targets=["mem_a"])
    response = list_snapshots(workspace)
    # "v1-rc.yaml" sorts before "v1.yaml" because "-" sorts before ".".
    assert [(row[1], row[3], row[4]) for row in response[2]] == [
        ("v1-rc", "unknown", 1), ("v1", "bob", 2)]
    created = read_yaml(snapshot_file(workspace, "v1"))["created_at"]
    assert response[2][1][2] == created


def test_list_refuses_a_selection_and_a_damaged_document(workspace):
    error = refused(list_snapshots, workspace / "nowhere", selection=selection("mem_a"))
    assert error.code == "InvalidRequest"
    snapshot(workspace, "good")
    snapshot_file(workspace, "bad").write_text("schema: [unclosed\n")
    error = refused(list_snapshots, workspace)
    assert error.code == "ManifestInvalid" and "failed to parse artifact YAML" in error.machine_message
