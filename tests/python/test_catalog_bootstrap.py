"""The checked catalog's bootstrap driven through the test-only module and checked on disk: on a volume with
persistent file handles (an ext4 image with a chosen UUID, loop-mounted where this machine allows it) ".qvt"
(or, for the Git directory's catalog, ".git/qvt", made by the bootstrap) ends holding exactly the completed
catalog and a second run changes nothing; volumes without durable identities (this machine's root
filesystem, tmpfs) are refused with the filesystem hint and left as they were."""

import os
import pathlib
import subprocess
import uuid

import pytest

import _qvt_core_testing as testing
from conftest import git, mounted_image, tree_state

COMPLETED = {
    "catalog-format-v1",
    "catalog-anchor-a-v1",
    "roaming-anchor-home-v1",
    "retired-actions-v1",
    "retired-actions-descriptor-v1",
    "catalog-bootstrap-retired-v1",
}
HINT_START = "checked merge artifact catalog: this filesystem does not expose the persistent file handles"


def make_workspace(root):
    root.mkdir(parents=True)
    subprocess.run(["git", "init", "-q", "-b", "main", str(root)], check=True)
    (root / "tracked.txt").write_text("tracked\n")
    git(root, "add", "tracked.txt")
    return root


@pytest.fixture
def ext4_root(tmp_path):
    """The mount point of a fresh ext4 image with a UUID of its own; skipped where loop mounts cannot be made."""
    yield from mounted_image(tmp_path, "ext4", "8M", "mkfs.ext4", "-q", "-F", "-U", str(uuid.uuid4()))


def test_bootstrap_creates_exactly_the_catalog_and_a_second_run_changes_nothing(isolated_git, ext4_root):
    root = make_workspace(ext4_root / "ws")

    assert testing.catalog_recover_or_create(str(root)) == 11

    qvt = root / ".qvt"
    assert {entry.name for entry in qvt.iterdir()} == {"catalog-final", "locks"}
    final = qvt / "catalog-final"
    assert {entry.name for entry in final.iterdir()} == COMPLETED
    assert list((final / "retired-actions-v1").iterdir()) == []
    assert (final / "roaming-anchor-home-v1").read_bytes() == b"QVT-ROAMING-ANCHOR-V1\n"
    assert (final / "catalog-anchor-a-v1").read_bytes() == b"QVT-CATALOG-ANCHOR-V1\n"
    assert (final / "catalog-format-v1").read_bytes() == (final / "retired-actions-descriptor-v1").read_bytes()

    before = tree_state(qvt)
    assert testing.catalog_recover_or_create(str(root)) == 1
    assert tree_state(qvt) == before


def test_the_git_directory_catalog_is_made_in_its_own_parent(isolated_git, ext4_root):
    root = make_workspace(ext4_root / "ws")

    # One pass more than in ".qvt": the first makes "qvt" in the Git directory.
    assert testing.catalog_recover_or_create(str(root), target_kind=1) == 12

    assert sorted(entry.name for entry in (root / ".qvt").iterdir()) == ["locks"]
    parent = root / ".git" / "qvt"
    assert [entry.name for entry in parent.iterdir()] == ["catalog-final"]
    final = parent / "catalog-final"
    assert {entry.name for entry in final.iterdir()} == COMPLETED
    assert (final / "catalog-anchor-a-v1").read_bytes() == b"QVT-CATALOG-ANCHOR-V1\n"

    before = tree_state(root / ".git")
    catalog = tree_state(parent, inodes=True)
    assert testing.catalog_recover_or_create(str(root), target_kind=1) == 1
    assert tree_state(root / ".git") == before
    # The two catalogs are independent: the workspace's is made from nothing beside the other,
    # which it leaves as it was.
    assert testing.catalog_recover_or_create(str(root)) == 11
    assert {entry.name for entry in (root / ".qvt" / "catalog-final").iterdir()} == COMPLETED
    assert tree_state(parent, inodes=True) == catalog


def test_a_stray_scratch_of_another_target_is_refused_and_kept(isolated_git, ext4_root):
    root = make_workspace(ext4_root / "ws")
    assert testing.catalog_recover_or_create(str(root)) == 11  # the runtime tree, then a catalog
    for entry in (root / ".qvt").iterdir():
        if entry.name != "locks":
            subprocess.run(["rm", "-rf", str(entry)], check=True)
    stray = root / ".qvt" / ("checked-artifacts-catalog-bootstrap-v1.scratch." + "a" * 64 + "." + "b" * 64 + "." + "c" * 64)
    stray.write_bytes(b"torn")
    before = tree_state(root / ".qvt")

    with pytest.raises(RuntimeError) as info:
        testing.catalog_recover_or_create(str(root))
    assert info.value.code == "IoError"
    assert info.value.machine_message == ("checked merge artifact catalog rejected catalog recovery target: "
                                          "durable recovery evidence belongs to another catalog target")
    assert tree_state(root / ".qvt") == before


def _refused_without_catalog(root):
    with pytest.raises(RuntimeError) as info:
        testing.catalog_recover_or_create(str(root))
    assert info.value.code == "UnsupportedOperation"
    assert info.value.machine_message.startswith(HINT_START)
    assert sorted(entry.name for entry in (root / ".qvt").iterdir()) == ["locks"]
    return info.value.machine_message


def test_the_root_filesystem_without_a_uuid_is_refused(isolated_git, tmp_path):
    # The temporary directory lives on this machine's root filesystem, whose UUID is all zeros.
    root = make_workspace(tmp_path / "ws")
    message = _refused_without_catalog(root)
    assert message.endswith(")")
    assert "(detail: " in message

    # The Git directory's catalog is refused before its parent is made.
    with pytest.raises(RuntimeError) as info:
        testing.catalog_recover_or_create(str(root), target_kind=1)
    assert info.value.code == "UnsupportedOperation"
    assert info.value.machine_message == message
    assert not (root / ".git" / "qvt").exists()
    with pytest.raises(RuntimeError) as info:
        testing.catalog_recover_or_create(str(root), target_kind=2)
    assert info.value.code == "InvalidRequest"


def test_tmpfs_is_refused_as_volatile(isolated_git):
    shm = pathlib.Path("/dev/shm")
    if not shm.is_dir():
        pytest.skip("/dev/shm is not available on this machine")
    root = shm / f"qvt-catalog-{os.getpid()}"
    try:
        message = _refused_without_catalog(make_workspace(root))
        assert message.endswith("(detail: volatile filesystem: contents do not survive power loss)")
    finally:
        subprocess.run(["rm", "-rf", str(root)], check=True)
