"""Exact replacement and removal of one workspace file, driven through the test-only module and
checked on disk: the goal lands exactly, no evidence stays behind, and refusals change nothing."""

import os

import pytest

import _qvt_core_testing as testing
from conftest import tree_state

EVIDENCE = os.path.join(".qvt", "checked-artifacts")


@pytest.fixture
def workspace(tmp_path):
    (tmp_path / "docs").mkdir()
    return tmp_path


def test_replace_puts_the_goal_in_place_and_leaves_no_evidence(workspace):
    target = workspace / "docs" / "managed.txt"
    target.write_bytes(b"old bytes")
    old_inode = target.stat().st_ino

    assert testing.checked_replace_exact(str(workspace), "docs/managed.txt", b"old bytes", b"new bytes") is None

    assert target.read_bytes() == b"new bytes"
    assert target.stat().st_ino != old_inode
    assert os.listdir(workspace / EVIDENCE) == []
    # The same request again finds the work done and moves nothing.
    before = tree_state(workspace, inodes=True)
    testing.checked_replace_exact(str(workspace), "docs/managed.txt", b"old bytes", b"new bytes")
    assert tree_state(workspace, inodes=True) == before


def test_create_then_remove(workspace):
    target = workspace / "docs" / "created.txt"
    testing.checked_replace_exact(str(workspace), "docs/created.txt", None, b"")
    assert target.read_bytes() == b""
    testing.checked_remove_exact(str(workspace), "docs/created.txt", b"")
    assert not target.exists()
    assert os.listdir(workspace / EVIDENCE) == []
    # Removing what is already gone succeeds at once.
    testing.checked_remove_exact(str(workspace), "docs/created.txt", b"")


@pytest.mark.parametrize(
    "prepare, call, text",
    [
        (lambda t: t.write_bytes(b"someone else's"),
         lambda root: testing.checked_replace_exact(root, "docs/managed.txt", b"old", b"new"),
         "replacement evidence is ambiguous"),
        (lambda t: t.write_bytes(b"someone else's"),
         lambda root: testing.checked_remove_exact(root, "docs/managed.txt", b"old"),
         "removal evidence is ambiguous"),
        (lambda t: t.symlink_to("elsewhere"),
         lambda root: testing.checked_replace_exact(root, "docs/managed.txt", b"old", b"new"),
         "replacement evidence is ambiguous"),
        (lambda t: t.mkdir(),
         lambda root: testing.checked_remove_exact(root, "docs/managed.txt", b"old"),
         "removal evidence is ambiguous"),
        (lambda t: t.write_bytes(b"old"),
         lambda root: testing.checked_replace_exact(root, "/docs/managed.txt", b"old", b"new"),
         "path is not workspace-relative"),
    ],
)
def test_refusals_change_nothing(workspace, prepare, call, text):
    prepare(workspace / "docs" / "managed.txt")
    before = tree_state(workspace, inodes=True)
    with pytest.raises(RuntimeError) as info:
        call(str(workspace))
    error = info.value
    assert error.code == "MergeRecoveryRequired"
    assert error.machine_message.endswith(": " + text)
    assert error.machine_message.startswith("checked workspace artifact '")
    assert tree_state(workspace, inodes=True) == before


def test_arguments_are_checked(workspace):
    with pytest.raises(TypeError):
        testing.checked_replace_exact(str(workspace), "docs/x", "text, not bytes", b"goal")
    with pytest.raises(TypeError):
        testing.checked_remove_exact(str(workspace), "docs/x", None)
