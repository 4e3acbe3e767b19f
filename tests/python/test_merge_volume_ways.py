"""A merge waiting on a volume without persistent file handles (an overlay mount, as a container's workspace is):
taking it back refuses there, its work kept first or not, so status and abort name the one way that works, the
abort run in a whole copy of the workspace on a volume that has them, with the command that makes the copy. Each
way named is run as written (the copy onto an ext4 image with a UUID), and takes the merge back there; no refused
attempt leaves a file behind."""

import re
import shlex
import subprocess

import pytest
import yaml

from conftest import feature_merge_workspace, git, mounted, rev, tree_state
from test_catalog_bootstrap import ext4_root  # noqa: F401 (a fixture)
from test_merge_forward import ABORT, CONTINUE, START, STATUS, merge, record_of, refused, request_id
from test_merge_preserve import merge_call, preserve_request


@pytest.fixture
def overlay_root(tmp_path):
    """The mount point of an overlay of two fresh directories; skipped where it cannot be mounted here."""
    base = tmp_path / "overlay"
    for name in ("lower", "upper", "work", "merged"):
        (base / name).mkdir(parents=True)
    options = f"lowerdir={base / 'lower'},upperdir={base / 'upper'},workdir={base / 'work'}"
    yield from mounted(["mount", "-t", "overlay", "overlay", "-o", options, str(base / "merged")], base / "merged",
                       "overlayfs is unavailable (mount -t overlay failed)")


def _quoted(text):
    return re.findall(r"`([^`]*)`", text)


def _copy_to(text, root, destination):
    """Runs the copy command `text` names, as written, with its destination the one path it leaves to the user."""
    copies = [command for command in _quoted(text) if command.startswith("cp -a -- ")]
    assert copies, text
    assert copies[0] == f"cp -a -- '{root}' <new path there>", text
    subprocess.run(copies[0].replace("<new path there>", shlex.quote(str(destination))), shell=True, check=True)
    return destination


def test_status_and_abort_name_the_copy_and_each_way_takes_the_merge_back_there(overlay_root, ext4_root):
    root = feature_merge_workspace(overlay_root)
    a = root / "libs" / "a"
    before = {name: rev(root / "libs" / name) for name in ("a", "b")}
    rid = request_id("overlay")
    assert merge(root, START, rid, source_ref="feature")[3] == 1  # awaiting resolution
    merge_id = f"merge_op_{rid}_0001"
    (a / "g.txt").write_text("edited on top\n")  # the user's work on mem_a's merge result
    engine = tree_state(root / ".qvt")

    # Every text that names taking the merge back names it in a copy on another volume.
    status = merge(root, STATUS)
    texts = [status[1][1][6]] + [drift[2] for row in status[6] for drift in row[16]]
    aborts = [text for text in texts if text and "qvt merge --abort" in text]
    assert aborts, texts
    for text in aborts:
        assert "run in a copy of the whole workspace on a volume with persistent file handles" in text, text
    row_way = next(drift[2] for row in status[6] if row[1] == "mem_a" for drift in row[16])

    # Abort and abort with preserve refuse here, naming the same copy; neither leaves a file behind.
    plain = refused(root, ABORT)
    assert plain.code == "DirtyMember"
    assert "`qvt merge --abort --preserve` run in a copy of the whole workspace" in plain.machine_message
    with pytest.raises(RuntimeError) as kept:
        merge_call(preserve_request(root)[1])
    assert kept.value.code == "UnsupportedOperation"
    assert "copy the whole workspace with `cp -a -- " in kept.value.machine_message
    assert kept.value.machine_message.count("cp -a -- ") == 1, kept.value.machine_message
    assert tree_state(root / ".qvt") == engine

    # Abort's way as written: the copy, then the abort with preserve in it.
    copied = _copy_to(plain.machine_message, root, ext4_root / "preserved")
    merge_call(preserve_request(copied)[1])
    assert {name: rev(copied / "libs" / name) for name in ("a", "b")} == before
    assert merge(copied, STATUS)[4] is False
    assert git(copied / "libs" / "a", "stash", "list").stdout != ""  # the edit kept in a stash

    # Status's way as written: the stash in mem_a, then the copy and the abort in it.
    stash = next(command for command in _quoted(row_way) if command.startswith("git "))
    subprocess.run(stash, shell=True, check=True, cwd=a)
    copied = _copy_to(row_way, root, ext4_root / "stashed")
    merge(copied, ABORT, merge_id=merge_id)
    assert {name: rev(copied / "libs" / name) for name in ("a", "b")} == before
    assert git(copied / "libs" / "a", "status", "--porcelain").stdout == ""
    assert merge(copied, STATUS)[4] is False

    # The original still waits where it was.
    assert record_of(root, merge_id)["participants"]["mem_b"]["state"] == "conflicted"


COPY_WAY = "run in a copy of the whole workspace on a volume with persistent file handles (ext4, xfs or f2fs; this one " \
           "has none), made with `cp -a -- '{root}' <new path there>`,"


def _on_copy(command, root):
    return f"{command} {COPY_WAY.format(root=root)}"


def _every_abort_in_a_copy(text, root):
    """Every abort `text` names is named as run in the copy; it names at least one."""
    named = re.findall(r"`qvt merge --abort(?: --preserve)?`(.{0,%d})" % (len(COPY_WAY.format(root=root)) + 1), text)
    assert named, text
    for after in named:
        assert after.startswith(" " + COPY_WAY.format(root=root)), text


def _stopped_with_resolution(overlay_root):
    """The feature merge started on the overlay and stopped on mem_b's conflict, its resolution staged."""
    root = feature_merge_workspace(overlay_root)
    assert merge(root, START, request_id("overlay"), source_ref="feature")[3] == 1  # awaiting resolution
    b = root / "libs" / "b"
    (b / "f.txt").write_text("resolved\n")
    git(b, "add", "f.txt")
    return root


def test_a_continue_held_by_a_lock_names_the_aborts_in_a_copy(overlay_root):
    root = _stopped_with_resolution(overlay_root)
    (root / "libs" / "b" / ".git" / "refs" / "heads" / "main.lock").write_bytes(b"")  # a stopped git's
    held = refused(root, CONTINUE)
    assert "`qvt merge --continue` goes on with the merge; " + _on_copy("`qvt merge --abort`", root) + \
        " takes it back, or " + _on_copy("`qvt merge --abort --preserve`", root) + " takes it back" \
        in held.machine_message, held.machine_message
    _every_abort_in_a_copy(held.machine_message, root)


def test_preserving_a_merge_under_an_id_too_long_names_the_plain_abort_in_a_copy(overlay_root):
    root = feature_merge_workspace(overlay_root)
    rid = request_id("overlay")
    assert merge(root, START, rid, source_ref="feature")[3] == 1
    store = root / ".qvt" / "merge"
    started, old_id = f"merge_op_{rid}_0001", "merge_op_" + "x" * 236 + "_0001"
    record = store / f"{started}.yaml"
    (store / f"{old_id}.yaml").write_bytes(record.read_bytes().replace(started.encode(), old_id.encode()))
    record.unlink()
    before = tree_state(root)
    with pytest.raises(RuntimeError) as kept:
        merge_call(preserve_request(root)[1])
    assert kept.value.code == "UnsupportedOperation"
    assert kept.value.machine_message.endswith(
        "Nothing was changed; " + _on_copy("`qvt merge --abort`", root) + " takes the merge back"), \
        kept.value.machine_message
    assert tree_state(root) == before


def test_an_abort_over_a_staged_resolution_names_each_abort_in_a_copy(overlay_root):
    root = _stopped_with_resolution(overlay_root)
    engine = tree_state(root / ".qvt")
    held = refused(root, ABORT)
    assert held.code == "DirtyMember"
    assert "a resolution of the conflict is staged there" in held.machine_message, held.machine_message
    _every_abort_in_a_copy(held.machine_message, root)
    assert tree_state(root / ".qvt") == engine


def test_an_abort_resumed_on_a_volume_without_handles_refuses_before_it_records_anything(overlay_root, tmp_path):
    """An abort killed early (the merge already rolling back, the root's step still to come) on a volume with handles,
    the workspace then moved onto one without: the next abort refuses with the copy before it records any step."""
    import test_merge_user_work as matrix
    for attempt in range(5):
        made = matrix.stopped(tmp_path / f"attempt{attempt}" / "ws")
        matrix.abort_killed_at_write(made, 1)
        record = matrix.open_record(made)
        record = yaml.safe_load(record.read_text()) if record is not None else None
        if record and record["state"] == "rolling_back" and record["participants"]["@root"]["state"] == "up_to_date":
            break
    else:
        pytest.skip("no abort was killed while the merge was rolling back, its root's step still to come")
    root = overlay_root / "ws"
    subprocess.run(["cp", "-a", "--", str(made), str(root)], check=True)
    engine = tree_state(root / ".qvt")
    held = matrix.fresh(root, matrix.ABORT)
    assert "refused" in held, held
    assert "before refusing, this command recorded" not in held["text"], held["text"]
    assert f"copy the whole workspace with `cp -a -- '{root}' <new path there>`" in held["text"], held["text"]
    assert tree_state(root / ".qvt") == engine
