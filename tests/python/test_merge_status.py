"""`merge` through `call` and `submit` on archived records: status, gc and retention, and the refusals that need
no merge engine."""

import os
import pathlib

import pytest
import yaml

import _qvt_core
from conftest import decode, encode, meta, request_id
from test_ws_members_create import create

ARCHIVES = pathlib.Path(__file__).resolve().parent.parent / "data" / "merge_record" / "archives"
START, CONTINUE, ABORT, STATUS, GC = range(5)
NOOP, OK = 2, 1
MERGE_ACTION = 25
CONTRADICTORY = "archive envelope or terminal state is contradictory"


def merge_request(root, op, merge_id=None, rid=None, **fields):
    rid = rid or request_id("merge")
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: op, 3: None, 4: merge_id}
    body.update({key: None for key in range(5, 11)})
    body.update(fields)
    return rid, encode(body)


def merge(root, op, merge_id=None, **fields):
    _, data = merge_request(root, op, merge_id, **fields)
    return decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))


def refused(root, op, merge_id=None, **fields):
    with pytest.raises(RuntimeError) as raised:
        merge(root, op, merge_id, **fields)
    return raised.value


@pytest.fixture
def root(tmp_path):
    workspace = tmp_path / "ws"
    create(workspace)
    (workspace / ".qvt" / "merge" / "done").mkdir(parents=True, exist_ok=True)
    return workspace


def archive(root, golden, merge_id=None, rename_from=None):
    """Places a golden archive in the store, under another merge id when given (every mention renamed)."""
    text = (ARCHIVES / golden).read_text()
    if merge_id is None:
        merge_id = yaml.safe_load(text)["merge_id"]
    elif rename_from is not None:
        text = text.replace(rename_from, merge_id)
    path = root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml"
    path.write_text(text)
    return path


def lock_member(row):
    kinds = ["git", "archive", "package", "local", "generated"]
    return {1: row["path"], 2: row["source_id"], 3: kinds.index(row["source_kind"]), 4: row.get("commit"),
            5: row.get("branch"), 6: row.get("detached"), 7: row.get("upstream"), 8: row.get("dirty"),
            9: row.get("materialized")}


def test_status_without_a_merge_is_idle(root):
    rid, data = merge_request(root, STATUS)
    response = decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))
    assert response == {
        1: {1: {1: rid, 2: "schema-1", 3: MERGE_ACTION, 4: NOOP, 5: "op_" + rid, 6: None, 7: None, 8: None},
            2: [], 3: []},
        2: None, 3: 9, 4: False, 5: {key: 0 for key in range(1, 12)}, 6: [], 7: [],
        8: None, 9: None, 10: None, 11: None,
    }
    events, _ = _qvt_core.wait_events("op_" + rid, 0, 0)
    assert len(events) == 2  # operation started, operation finished


def test_completed_v1_archive_projected_field_by_field(root):
    archive(root, "v1_completed.yaml")
    record = yaml.safe_load((ARCHIVES / "v1_completed.yaml").read_text())
    accepted = record["accepted_workspace"]
    response = merge(root, STATUS, "merge-done")
    assert response[1][1][4] == OK
    assert (response[2], response[3], response[4]) == ("merge-done", 6, False)
    assert response[5] == {key: 0 for key in range(1, 12)} and response[6] == [] and response[7] == []
    assert response[8] is None and response[9] is None and response[11] is None

    def member(member_id):
        entry = accepted["member_audit"][member_id]
        return {1: member_id, 2: 0,
                3: {1: entry["integration"]["branch"], 2: entry["integration"]["before_commit"],
                    3: entry["integration"]["resulting_commit"]},
                4: {1: entry["final_checkout"]["branch"], 2: entry["final_checkout"]["commit"]},
                5: lock_member(entry["lock_member"])}

    base = accepted["metadata_base"]
    hashes = accepted["root"]["baseline_artifact_hashes"]
    workspace = {
        1: accepted["operation_baseline_lock_sha256"],
        2: {1: 0, 2: None, 3: base["manifest_exact_yaml"], 4: base["manifest_sha256"], 5: base["lock_exact_yaml"],
            6: base["lock_sha256"]},
        3: accepted["lock"]["exact_yaml"],
        4: accepted["lock"]["sha256"],
        5: [member("mem_a"), member("mem_b")],
        6: {1: 0, 2: "a" * 40, 3: "main", 4: "main", 5: hashes["lock_worktree_sha256"],
            6: hashes["manifest_worktree_sha256"], 7: hashes["lock_commit_sha256"],
            8: hashes["manifest_commit_sha256"]},
    }
    assert response[10] == {1: 1, 2: True, 3: 0,
                            4: {1: 0, 2: {1: 0, 2: workspace}, 3: None, 4: None, 5: None, 6: []},
                            5: None}


def test_fields_of_a_newer_writer_read_the_same(root):
    path = archive(root, "v1_completed.yaml")
    plain = merge(root, STATUS, "merge-done")
    text = path.read_text().replace("participants:\n", "future_section:\n  nested: [1, 2]\nparticipants:\n", 1)
    text = text.replace("    state: up_to_date\n", "    state: up_to_date\n    future_row_field: kept\n")
    path.write_text(text + "future_root_field: true\n")
    newer = merge(root, STATUS, "merge-done")
    assert newer[10] == plain[10] and newer[3] == 6


def test_aborted_and_backup_ref_archives(root):
    archive(root, "v1_aborted.yaml")
    archive(root, "v1_aborted_backup_ref.yaml")
    for merge_id in ("merge-aborted", "merge-kept"):
        response = merge(root, STATUS, merge_id)
        assert response[1][1][4] == NOOP
        assert (response[2], response[3]) == (merge_id, 7)
        assert response[10] == {1: 1, 2: True, 3: 1, 4: {1: 3, 2: None, 3: None, 4: None, 5: None, 6: []}, 5: None}


def test_settled_legacy_archives_with_and_without_lock_text(root):
    archive(root, "v0_settled.yaml")
    archive(root, "v0_settled_without_lock.yaml")
    record = yaml.safe_load((ARCHIVES / "v0_settled.yaml").read_text())
    baseline = record["baseline"]

    with_lock = merge(root, STATUS, "legacy-settled")
    assert (with_lock[3], with_lock[10][1], with_lock[10][3]) == (6, 0, 0)
    acceptance = with_lock[10][4]
    assert acceptance[1] == 1 and acceptance[4] == 1  # proven from the baseline it never left
    legacy = acceptance[3]
    assert legacy[1] == baseline["lock_sha256"] and legacy[2] == baseline["lock_yaml"]
    assert legacy[3] == baseline["lock_sha256"]
    assert [(row[1], row[2]) for row in legacy[4]] == [("mem_a", 0), ("mem_b", 0), ("mem_c", 1), ("mem_d", 2)]
    assert legacy[5][1] == 0 and legacy[5][2] == "a" * 40 and legacy[5][3] == "main"

    without = merge(root, STATUS, "legacy-bare")
    acceptance = without[10][4]
    assert acceptance[1] == 2 and acceptance[6] == [0, 1]
    evidence = acceptance[5]
    assert evidence[1] is None and evidence[2] is None and evidence[7] == []
    assert [(row[1], row[2], row[3]) for row in evidence[3]] == [("mem_a", True, 1), ("mem_b", True, 1)]


REFUSALS = [
    ("not YAML", "schema: [unclosed\n", "ArchivedRecordUnreadable", CONTRADICTORY, None),
    ("other version of a known schema", "schema: qvt.merge-operation/v1\nrecord_schema_version: 2\n",
     "ArchivedRecordUnreadable", CONTRADICTORY, ("qvt.merge-operation/v1", 2, None)),
    ("newer schema", "schema: qvt.merge-operation/v3\nrecord_schema_version: 3\n", "UnsupportedRecordVersion",
     None, ("qvt.merge-operation/v3", 3, "A3")),
]


@pytest.mark.parametrize("name,text,code,reason,context", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_archives_that_do_not_read(root, name, text, code, reason, context):
    (root / ".qvt" / "merge" / "done" / "m1.yaml").write_text(text)
    error = refused(root, STATUS, "m1")
    assert error.code == code
    if reason:
        assert error.machine_message == f"archived merge record 'm1' is unreadable: {reason}"
    if context is None:
        assert error.record_context is None
    else:
        assert error.record_context == {"merge_id": "m1", "schema": context[0], "record_schema_version": context[1],
                                        "required_wave": context[2], "legacy_mode": None}


def test_archives_that_contradict_themselves(root):
    archive(root, "v1_completed.yaml", "m-other")  # the record inside still says merge-done
    text = (ARCHIVES / "v1_aborted.yaml").read_text().replace("merge-aborted", "m-open")
    text = text.replace("state: aborted", "state: executing", 1).replace("state: aborted", "state: planned")
    (root / ".qvt" / "merge" / "done" / "m-open.yaml").write_text(text)
    for merge_id in ("m-other", "m-open"):
        error = refused(root, STATUS, merge_id)
        assert error.code == "ArchivedRecordUnreadable"
        assert error.machine_message == f"archived merge record '{merge_id}' is unreadable: {CONTRADICTORY}"
        assert error.record_context["schema"] == "qvt.merge-operation/v1"


def test_unknown_invalid_and_blank_merge_ids(root):
    error = refused(root, STATUS, "nope")
    assert (error.code, error.machine_message) == ("OperationNotFound", "merge record 'nope' was not found")
    error = refused(root, STATUS, "a b")
    assert (error.code, error.machine_message) == ("MergeRecoveryRequired", "invalid merge record id 'a b'")
    error = refused(root, STATUS, "  ")
    assert (error.code, error.machine_message) == ("MergeValidationFailed", "merge_id must not be empty when supplied")


def test_continue_and_abort_without_an_open_merge(root):
    error = refused(root, CONTINUE, "m1")
    assert error.code == "OperationNotFound"
    assert error.machine_message == ("there is no open merge to continue; merge 'm1' is not open. "
                                     "Use `qvt merge --status m1` to read it if it is archived")
    error = refused(root, ABORT)
    assert (error.code, error.machine_message) == ("OperationNotFound", "no coordinated merge is open")


def test_an_open_merge_refuses_what_it_cannot_run(root):
    merge_dir = root / ".qvt" / "merge"
    (merge_dir / "m1.yaml").write_text("schema: qvt.merge-operation/v1\nrecord_schema_version: 1\nmerge_id: m1\n")
    error = refused(root, STATUS, "m2")
    assert (error.code, error.machine_message) == ("MergeIdMismatch",
                                                   "requested merge does not match the open merge 'm1'")
    error = refused(root, GC)
    assert (error.code, error.machine_message) == ("OpenOperation",
                                                   "cannot collect archived merge records while merge 'm1' is open")
    # Continue and abort reach the lifecycle, which refuses a record that holds nothing but its header.
    error = refused(root, CONTINUE)
    assert error.code == "MergeRecordUnreadable"
    error = refused(root, ABORT)
    assert error.code == "MergeRecordUnreadable"
    error = refused(root, START)  # the open-merge gate comes before validation
    assert error.code == "OpenOperation"

    (merge_dir / "m1.yaml").unlink()
    (merge_dir / "old.yaml").write_text("schema: qvt.merge-operation/v0\nrecord_schema_version: 0\n")
    error = refused(root, STATUS)
    assert error.code == "OpenOperation"
    assert error.machine_message.startswith("this is a pre-0.14 merge")


def test_a_submitted_status_is_read_back(root):
    archive(root, "v1_aborted.yaml")
    rid, data = merge_request(root, STATUS, "merge-aborted")
    accepted = decode(_qvt_core.submit("merge", "MergeRequest", "MergeResponse", data))
    assert accepted[3] == 0 and accepted[1][1][4] == 0
    response = decode(_qvt_core.merge_operation_response("op_" + rid))
    assert (response[2], response[3]) == ("merge-aborted", 7)
    assert response == merge(root, STATUS, "merge-aborted") | {1: response[1]}


def test_gc_of_one_archive(root):
    path = archive(root, "v1_aborted.yaml")
    response = merge(root, GC, "merge-aborted")
    assert not path.exists()
    assert (response[2], response[3]) == ("merge-aborted", 7)
    assert [row[1] for row in response[6]] == ["mem_a", "mem_b"]
    assert [row[10] for row in response[6]] == [8, 8]
    assert response[8] is None
    error = refused(root, GC, "merge-aborted")
    assert (error.code, error.machine_message) == ("OperationNotFound",
                                                   "archived merge record 'merge-aborted' was not found")


def test_gc_keeps_an_archive_that_names_another_merge(root):
    path = archive(root, "v1_aborted.yaml", "m-other")
    error = refused(root, GC, "m-other")
    assert error.code == "ArchivedRecordUnreadable"
    assert path.exists()


def test_retention_keeps_the_twenty_newest_plain_archives(root):
    done = root / ".qvt" / "merge" / "done"
    plain = []
    for index in range(22):
        path = archive(root, "v1_aborted.yaml", f"plain-{index:02d}", rename_from="merge-aborted")
        os.utime(path, ns=(1_000_000_000 * (index + 1), 1_000_000_000 * (index + 1)))
        plain.append(path)
    unreadable = done / "broken.yaml"
    unreadable.write_text("schema: [unclosed\n")
    kept = archive(root, "v1_aborted_backup_ref.yaml")
    for old in (unreadable, kept):
        os.utime(old, ns=(1, 1))
    response = merge(root, GC)
    assert response[3] == 9 and response[1][1][4] == NOOP
    assert [path.exists() for path in plain] == [False, False] + [True] * 20
    assert unreadable.exists() and kept.exists()
