"""The merge start's managed parents driven through the test-only module and checked on disk: on a volume with
persistent file handles `.qvt/merge` and `.qvt/stash/bundles` are made through an admitted catalog action whose
directory keeps only its reservation and its retired intents and markers, and a second start changes nothing;
a malformed workspace identifier and a volume without durable identities are refused before any parent exists."""

import pytest

import _qvt_core_testing as testing
from conftest import tree_state
from test_catalog_bootstrap import HINT_START, ext4_root, make_workspace  # noqa: F401 (a fixture)

WORKSPACE_ID = "ws_merge-start.1"


def action_directory(final):
    actions = [entry for entry in final.iterdir()
               if entry.name.startswith("action-") and not entry.name.startswith("action-admission-")]
    assert len(actions) == 1
    return actions[0]


def test_start_makes_both_parents_and_a_second_start_changes_nothing(isolated_git, ext4_root):
    root = make_workspace(ext4_root / "ws")

    assert testing.merge_start_bootstrap(str(root), WORKSPACE_ID) is None

    qvt = root / ".qvt"
    assert sorted(entry.name for entry in qvt.iterdir()) == ["catalog-final", "locks", "merge", "stash"]
    assert list((qvt / "merge").iterdir()) == []
    assert [entry.name for entry in (qvt / "stash").iterdir()] == ["bundles"]
    assert list((qvt / "stash" / "bundles").iterdir()) == []
    final = qvt / "catalog-final"
    assert not (final / "action-admission-scratch-v1").exists()
    assert not (final / "action-admission-staging-v1").exists()
    action = action_directory(final)
    stem = action.name[:-len("-v1")]
    expected = {stem + "-reservation-v1"}
    expected |= {f"{stem}-bootstrap-intent-retired-{g:02}-v1" for g in range(8)}
    expected |= {f"{stem}-retired-bootstrap-marker-{c:02}-v1" for c in range(3)}
    assert {entry.name for entry in action.iterdir()} == expected

    before = tree_state(qvt)
    assert testing.merge_start_bootstrap(str(root), WORKSPACE_ID) is None
    assert tree_state(qvt) == before


def test_a_malformed_workspace_identifier_is_refused_before_any_parent(isolated_git, ext4_root):
    root = make_workspace(ext4_root / "ws")
    assert testing.catalog_recover_or_create(str(root)) == 11
    before = tree_state(root / ".qvt")

    for workspace_id in ["ws_", "ws_..", "WS_upper", "ws_a b"]:
        with pytest.raises(RuntimeError) as info:
            testing.merge_start_bootstrap(str(root), workspace_id)
        assert info.value.machine_message.endswith("workspace ID"), info.value.machine_message
        assert "merge start parents" in info.value.machine_message
    assert tree_state(root / ".qvt") == before


def test_a_volume_without_durable_identities_is_refused(isolated_git, tmp_path):
    # The temporary directory lives on this machine's root filesystem, whose UUID is all zeros.
    root = make_workspace(tmp_path / "ws")
    with pytest.raises(RuntimeError) as info:
        testing.merge_start_bootstrap(str(root), WORKSPACE_ID)
    assert info.value.code == "UnsupportedOperation"
    assert "merge start parents" in info.value.machine_message
    assert sorted(entry.name for entry in (root / ".qvt").iterdir()) == ["locks"]
