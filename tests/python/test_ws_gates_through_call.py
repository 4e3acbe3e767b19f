"""An open merge record under `.qvt/merge` blocks mutating commands through `call`; status still answers."""

import pytest

from test_ws_members_create import create
from test_ws_members_repos import refused
from test_ws_reading_commands import status

V1 = "schema: qvt.merge-operation/v1\nrecord_schema_version: 1\nmerge_id: m1\n"
BLOCKED_M1 = ("merge 'm1' is open; this command is blocked until it is recovered; "
              "use merge status, merge continue, or merge abort")


def cases(merge_dir):
    return [
        ("v1", {"m1": V1}, "OpenOperation", BLOCKED_M1, None),
        ("v0", {"old": "schema: qvt.merge-operation/v0\nrecord_schema_version: 0\n"}, "OpenOperation",
         "this is a pre-0.14 merge; use qvt 0.13.0 (the last release before 0.14) to continue or abort", None),
        ("unreadable", {"bad": "schema: [unclosed\n"}, "MergeRecordUnreadable",
         "merge record 'bad' is unreadable: record is not a strict YAML document", None),
        ("newer", {"next": "schema: qvt.merge-operation/v3\nrecord_schema_version: 3\n"}, "UnsupportedRecordVersion",
         "merge record 'next' uses schema 'qvt.merge-operation/v3' version 3, which requires A3 (v3 snapshot "
         "source); use a compatible newer QVT",
         {"merge_id": "next", "schema": "qvt.merge-operation/v3", "record_schema_version": 3, "required_wave": "A3",
          "legacy_mode": None}),
        ("two", {"m1": V1, "m2": V1}, "MergeRecoveryRequired", f"multiple merge records exist under '{merge_dir}'",
         None),
    ]


@pytest.mark.parametrize("name", ["v1", "v0", "unreadable", "newer", "two"])
def test_open_records_block_mutations_but_not_status(tmp_path, name):
    root = tmp_path / "ws"
    create(root)
    merge_dir = root / ".qvt" / "merge"
    [(_, records, code, text, context)] = [case for case in cases(str(merge_dir)) if case[0] == name]
    merge_dir.mkdir(parents=True)
    for merge_id, body in records.items():
        (merge_dir / f"{merge_id}.yaml").write_text(body)

    for dry_run in (None, True):
        error = refused("create_repo", root, "libs/core", dry_run=dry_run)
        assert (error.code, error.machine_message, error.record_context) == (code, text, context)
    assert not (root / "libs" / "core").exists()

    answer = status(root)
    assert answer[1][1][4] in (1, 6)  # Ok or Dirty: the reading command is not gated
