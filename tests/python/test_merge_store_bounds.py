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


def _replace(path, how, aside):
    """`path` (a store directory, present or not) moved to `aside` and something else put in its place."""
    if path.exists() or path.is_symlink():
        shutil.move(str(path), str(aside))
    else:
        aside.mkdir()
    path.parent.mkdir(parents=True, exist_ok=True)
    if how == "link to an empty directory":
        empty = aside.parent / "empty"
        empty.mkdir()
        path.symlink_to(empty, target_is_directory=True)
    elif how == "dangling link":
        path.symlink_to(aside.parent / "nowhere", target_is_directory=True)
    elif how == "file":
        path.write_text("not a directory\n")
    else:
        os.mkfifo(path)


STORE_REPLACEMENTS = [
    (".qvt", "link to an empty directory"),
    (".qvt", "dangling link"),
    (".qvt/merge", "link to an empty directory"),
    (".qvt/merge", "dangling link"),
    (".qvt/merge", "file"),
    (".qvt/merge/done", "link to an empty directory"),
    (".qvt/merge/done", "file"),
    (".qvt/merge/done", "FIFO"),
    (".qvt/stash", "file"),
    (".qvt/stash/bundles", "link to an empty directory"),
    (".qvt/stash/bundles", "FIFO"),
]


@pytest.mark.parametrize("state", ["open", "idle"])
@pytest.mark.parametrize("place,how", STORE_REPLACEMENTS, ids=[f"{place} a {how}" for place, how in STORE_REPLACEMENTS])
def test_a_store_directory_that_is_no_directory_is_refused_by_status_continue_and_abort(tmp_path, place, how, state):
    root = feature_merge_workspace(tmp_path)
    if state == "open":
        assert road.merge(root, road.START, {3: "feature"})[3] == road.AWAITING_RESOLUTION
    else:
        road.merge(root, road.GC)  # the workspace's lock files, as any earlier command leaves them
    (root / ".qvt" / "stash" / "bundles").mkdir(parents=True, exist_ok=True)
    path, aside = root / place, tmp_path / "aside"
    _replace(path, how, aside)
    before = tree_state(root, aside)
    for op in (road.STATUS, road.CONTINUE, road.ABORT):
        error = road.refused(root, op)
        assert error.code in ("ArchivedRecordUnreadable", "MergeRecordUnreadable"), (op, error.machine_message)
        assert f"'{path}'" in error.machine_message, (op, error.machine_message)
        assert tree_state(root, aside) == before, op
    # Once the store's own directory is back, the workspace answers as before.
    path.unlink()
    shutil.move(str(aside), str(path))
    assert road.merge(root, road.STATUS)[4] is (state == "open")


# Every request that reads the open record, in a fresh interpreter: its processor time and peak memory are these
# requests' own. A whole read of a 2 GiB record costs seconds of processor time and gigabytes; a bounded one neither.
_BOUNDED_OPEN_READ = """
import pathlib, resource
from test_merge_request_road import merge_body
def cost():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss
requests = [(3, {}), (3, {4: MERGE_ID}), (4, {}), (1, {}), (2, {}), (2, {7: True}), (0, {3: "feature"}),
            ("dry", {3: "feature"})]
result = []
spent, peak = cost()
for index, (op, fields) in enumerate(requests):
    body = merge_body(ROOT, 0 if op == "dry" else op, "huge%d" % index, fields)
    body[1][6] = True if op == "dry" else None
    data = cbor2.dumps(body, canonical=True)
    result.append(fail(lambda: _qvt_core.call("merge", "MergeRequest", "MergeResponse", data)))
now_spent, now_peak = cost()
result.append([now_spent - spent, now_peak - peak])
"""


def test_an_open_record_beyond_the_bound_is_refused_by_every_request_without_being_read(tmp_path):
    root = feature_merge_workspace(tmp_path)
    started = road.merge(root, road.START, {3: "feature"})
    assert started[3] == road.AWAITING_RESOLUTION
    path = root / ".qvt" / "merge" / f"{started[2]}.yaml"
    length = path.stat().st_size
    # The record followed by a 2 GiB YAML comment: sparse on disk, costly only to whoever reads it whole.
    with open(path, "r+b") as out:
        out.seek(2 << 30)
        out.write(b"\n")
        out.seek(length)
        out.write(b"#")
    size = path.stat().st_size
    before = sorted(os.listdir(path.parent)), tree_state(root / "libs")
    *answers, (seconds, grown_kib) = run_fresh(
        f"ROOT, MERGE_ID = {str(root)!r}, {started[2]!r}\n" + _BOUNDED_OPEN_READ)
    for answer in answers:
        assert answer is not None and answer[2] == "MergeRecordUnreadable", answer
        assert f"'{path}'" in answer[3] and f"holds {size} bytes, more than the 64 MiB" in answer[3], answer
    assert seconds < 5, seconds
    assert grown_kib < 64 * 1024, grown_kib
    assert (sorted(os.listdir(path.parent)), tree_state(root / "libs")) == before
    assert path.stat().st_size == size
