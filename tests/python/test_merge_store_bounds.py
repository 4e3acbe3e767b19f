"""Merge gc, archived reads, start and abort through `call` against a store that was tampered with: links and files
in place of the store's directories, and an archive far larger than any real record."""

import os
import shutil

import pytest

import test_merge_request_road as road
from conftest import feature_merge_workspace, run_fresh, tree_state
from test_merge_status import GC, archive, merge, refused, root  # noqa: F401  (root is a fixture)


def plain_archives(root, count):
    paths = []
    for index in range(count):
        path = archive(root, "v1_aborted.yaml", f"plain-{index:02d}", rename_from="merge-aborted")
        os.utime(path, ns=(1_000_000_000 * (index + 1), 1_000_000_000 * (index + 1)))
        paths.append(path)
    return paths


def test_retention_refuses_a_link_in_place_of_the_store_and_removes_nothing(root, tmp_path):
    # Twenty-two archives: a retention run would remove the two oldest wherever it was led.
    plain_archives(root, 22)
    store = root / ".qvt" / "merge"
    elsewhere = tmp_path / "elsewhere"
    for linked in (store / "done", store):
        shutil.rmtree(elsewhere, ignore_errors=True)
        shutil.move(str(linked), str(elsewhere))
        linked.symlink_to(elsewhere)
        before = tree_state(root, elsewhere)
        error = refused(root, GC)
        assert error.code in ("ArchivedRecordUnreadable", "MergeRecordUnreadable"), error.machine_message
        assert "merge" in error.machine_message, error.machine_message
        assert tree_state(root, elsewhere) == before, linked
        linked.unlink()
        shutil.move(str(elsewhere), str(linked))

    # The real store is collected as before.
    merge(root, GC)
    assert len(list((store / "done").iterdir())) == 20


def test_gc_of_one_archive_through_a_linked_store_removes_nothing(root, tmp_path):
    archive(root, "v1_aborted.yaml")
    done = root / ".qvt" / "merge" / "done"
    elsewhere = tmp_path / "elsewhere"
    shutil.move(str(done), str(elsewhere))
    done.symlink_to(elsewhere)
    before = tree_state(root, elsewhere)
    error = refused(root, GC, "merge-aborted")
    assert error.code in ("ArchivedRecordUnreadable", "MergeRecordUnreadable"), error.machine_message
    assert tree_state(root, elsewhere) == before


# Read in a fresh interpreter, so its peak memory is this read's own: a whole read of a 256 MiB record raises the
# peak by at least that much, a bounded one by next to nothing.
_BOUNDED_READ = """
import pathlib, resource
from test_merge_status import GC, STATUS, merge_request
result = []
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for op in (STATUS, GC):
    _, data = merge_request(pathlib.Path(ROOT), op, "merge-huge")
    result.append(fail(lambda: _qvt_core.call("merge", "MergeRequest", "MergeResponse", data)))
result.append(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


def test_an_archive_beyond_the_bound_is_refused_without_being_read(root):
    path = root / ".qvt" / "merge" / "done" / "merge-huge.yaml"
    text = archive(root, "v1_aborted.yaml", "merge-huge", rename_from="merge-aborted").read_text()
    # A real record followed by a 256 MiB YAML comment: sparse on disk, costly only to whoever reads it whole.
    with open(path, "r+b") as out:
        out.seek(256 << 20)
        out.write(b"\n")
        out.seek(len(text.encode()))
        out.write(b"#")
    size = path.stat().st_size
    assert size > 256 << 20

    *answers, grown_kib = run_fresh(f"ROOT = {str(root)!r}\n" + _BOUNDED_READ)
    for answer in answers:
        assert answer is not None and answer[2] == "ArchivedRecordUnreadable", answer
        assert "merge-huge.yaml" in answer[3] and "64 MiB" in answer[3], answer
    assert grown_kib < 64 * 1024, grown_kib
    assert path.stat().st_size == size


def _misplace(path, how, elsewhere):
    """A link to a directory elsewhere (holding what `path` held) or a file where the store's directory `path` is."""
    if path.exists():
        shutil.move(str(path), str(elsewhere))
    else:
        elsewhere.mkdir()
    path.parent.mkdir(parents=True, exist_ok=True)
    if how == "link":
        path.symlink_to(elsewhere, target_is_directory=True)
    else:
        path.write_text("not a directory\n")


def _put_back(path, elsewhere):
    path.unlink()
    shutil.move(str(elsewhere), str(path))


STORE_PLACES = [
    (".qvt/merge/done", "link"),
    (".qvt/merge/done", "file"),
    (".qvt/stash/bundles", "link"),
]


@pytest.mark.parametrize("place,how", STORE_PLACES, ids=[f"{place} a {how}" for place, how in STORE_PLACES])
def test_a_start_over_a_misplaced_store_directory_is_refused_before_any_member_moves(tmp_path, place, how):
    root = feature_merge_workspace(tmp_path)
    road.merge(root, road.GC)  # the workspace's lock files, as any earlier command leaves them
    path, elsewhere = root / place, tmp_path / "elsewhere"
    _misplace(path, how, elsewhere)
    before = tree_state(root, elsewhere)
    error = road.refused(root, road.START, {3: "feature"})
    assert tree_state(root, elsewhere) == before
    assert error.code in ("ArchivedRecordUnreadable", "MergeRecordUnreadable"), error.machine_message
    assert f"'{path}'" in error.machine_message and "nothing was changed" in error.machine_message
    # Once the directory is the store's own again, the merge goes on.
    _put_back(path, elsewhere)
    assert road.merge(root, road.START, {3: "feature"})[3] == road.AWAITING_RESOLUTION


ABORTS = [
    (".qvt/merge/done", "link", {}),
    (".qvt/stash/bundles", "link", {7: True}),
]


@pytest.mark.parametrize("place,how,fields", ABORTS, ids=["abort, done a link", "abort with preserve, bundles a link"])
def test_an_abort_over_a_misplaced_store_directory_is_refused_before_it_acts(tmp_path, place, how, fields):
    root = feature_merge_workspace(tmp_path)
    assert road.merge(root, road.START, {3: "feature"})[3] == road.AWAITING_RESOLUTION
    path, elsewhere = root / place, tmp_path / "elsewhere"
    _misplace(path, how, elsewhere)
    before = tree_state(root, elsewhere)
    for op, op_fields in ((road.ABORT, fields), (road.CONTINUE, {})):
        error = road.refused(root, op, op_fields)
        assert tree_state(root, elsewhere) == before
        assert error.code in ("ArchivedRecordUnreadable", "MergeRecordUnreadable"), error.machine_message
        assert f"'{path}'" in error.machine_message, error.machine_message
    _put_back(path, elsewhere)
    assert road.merge(root, road.ABORT, fields)[4] is False
