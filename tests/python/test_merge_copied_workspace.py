"""A workspace copied whole (`cp -a`) while a merge waits for resolution, on a volume the catalogued road accepts
(an XFS image the test mounts, whose volume has a UUID and persistent file handles): the copy is a workspace of
its own, whose merge continues and aborts there, and the original's goes on as it was. The copy's catalog is a
copy of the original's, made for the original's directories; the copy answers from its own."""

import subprocess

import pytest

from conftest import feature_merge_workspace, git, mounted_image, rev
from test_catalog_bootstrap import ext4_root  # noqa: F401 (a fixture)
from test_merge_forward import ABORT, COMPLETED, CONTINUE, START, STATUS, merge, record_of, request_id


@pytest.fixture
def xfs_root(tmp_path):
    """The mount point of a fresh XFS image; skipped where it cannot be made or mounted here."""
    yield from mounted_image(tmp_path, "xfs", "320M", "mkfs.xfs", "-q", "-f")


def _stopped(base):
    """A merge waiting for the resolution of mem_b, mem_a fast-forwarded, and each member's commit before it."""
    root = feature_merge_workspace(base)
    before = {name: rev(root / "libs" / name) for name in ("a", "b")}
    rid = request_id("copied")
    assert merge(root, START, rid, source_ref="feature")[3] == 1  # awaiting resolution
    return root, f"merge_op_{rid}_0001", before


def _copy(root, to):
    subprocess.run(["cp", "-a", str(root), str(to)], check=True)
    return to


def _continued(root, merge_id):
    """Stages a resolution of mem_b's conflict and continues: the merge completes there."""
    (root / "libs" / "b" / "f.txt").write_text("both sides\n")
    git(root / "libs" / "b", "add", "f.txt")
    response = merge(root, CONTINUE, merge_id=merge_id)
    assert (response[2], response[3]) == (merge_id, COMPLETED)
    assert rev(root / "libs" / "b", "MERGE_HEAD") is None
    assert merge(root, STATUS)[4] is False


def test_a_copy_continues_and_another_aborts_while_the_original_goes_on(xfs_root, ext4_root):
    root, merge_id, before = _stopped(xfs_root / "first")
    copied = _copy(root, xfs_root / "copied")
    aborted = _copy(root, xfs_root / "aborted")
    elsewhere = _copy(root, ext4_root / "elsewhere")

    # The copy continues: the resolution staged there is committed there. What a stop left of the
    # original's catalog set aside in an earlier copy goes too.
    assert merge(copied, STATUS)[4] is True
    (copied / ".qvt" / "catalog-final.copied").mkdir()
    (copied / ".qvt" / "catalog-final.copied" / "catalog-format-v1").write_bytes(b"left")
    _continued(copied, merge_id)
    assert not (copied / ".qvt" / "catalog-final.copied").exists()
    assert (copied / ".qvt" / "catalog-final" / "catalog-bootstrap-retired-v1").is_file()

    # A copy on another volume continues as well.
    _continued(elsewhere, merge_id)

    # Another copy aborts: every member is back at its commit before the merge.
    merge(aborted, ABORT, merge_id=merge_id)
    assert {name: rev(aborted / "libs" / name) for name in ("a", "b")} == before
    assert git(aborted / "libs" / "b", "status", "--porcelain").stdout == ""
    assert merge(aborted, STATUS)[4] is False

    # The original waits as it did, and continues in its turn.
    assert record_of(root, merge_id)["participants"]["mem_b"]["state"] == "conflicted"
    assert rev(root / "libs" / "b") == before["b"]
    _continued(root, merge_id)
