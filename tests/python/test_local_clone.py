"""`clone_local_workspace` and the delete form of `local_family` through `call` and `submit`, over workspaces
made with the built commands, with `git` as the oracle."""

import os
import subprocess
import sys
import time

import cbor2
import pytest
import yaml

import _qvt_core
from conftest import call, decode, git, message, meta, request_id
from test_ws_members_create import create
from test_ws_members_repos import make_checkout, request as member_request

OK = 1
LIST, DISPOSE = 0, 1
VERBATIM, CLEAN, BARE = 0, 1, 2
CREATING, READY = 0, 1


def clone_request(workspace, name, dest=None, mode=VERBATIM, wait=None, rid=None, **meta_fields):
    rid = rid or request_id("clone")
    return cbor2.dumps({1: meta(rid, invocation={1: str(workspace)}, **meta_fields), 2: name, 3: dest, 4: mode,
                        5: None, 6: None, 8: None, 9: wait})


def clone(workspace, name, **fields):
    return decode(call("clone_local_workspace", clone_request(workspace, name, **fields)))[1][1][6]


def refused_clone(workspace, name, **fields):
    with pytest.raises(RuntimeError) as raised:
        clone(workspace, name, **fields)
    return raised.value.code, raised.value.machine_message


def local(workspace, op, name=None, keep=None, force=(), wait=None):
    request = message(meta(request_id("lf"), invocation={1: str(workspace)}), op, name, keep, list(force), wait)
    return decode(call("local_family", request))


def delete(workspace, name, force=()):
    return local(workspace, DISPOSE, name=name, force=force)[1][1][6]


def refused_delete(workspace, name, force=()):
    with pytest.raises(RuntimeError) as raised:
        delete(workspace, name, force)
    return raised.value.code, raised.value.machine_message


def rows(workspace):
    # name, state, list state, path, last error
    return [(e[1], e[3], e[4], e[5], e[6]) for e in local(workspace, LIST)[2]]


def status(directory):
    return git(directory, "status", "--porcelain=v1", "-uall").stdout


def walk_counts(root):
    """Files, directories and links below root as a copy sees them, without the paths a clone leaves out."""
    skipped = {".qvt/local-family.yml", ".qvt/local-family.lock", ".qvt/locks", "qvt.conf/qvt.yml"}
    files = directories = links = size = 0
    for parent, folders, names in os.walk(root):
        relative = os.path.relpath(parent, root)
        for name in list(folders):
            path = os.path.join(parent, name)
            rel = os.path.normpath(os.path.join(relative, name))
            if rel in skipped:
                folders.remove(name)
            elif os.path.islink(path):
                links += 1
                folders.remove(name)
            else:
                directories += 1
        for name in names:
            path = os.path.join(parent, name)
            if os.path.normpath(os.path.join(relative, name)) in skipped:
                continue
            if os.path.islink(path):
                links += 1
            else:
                files += 1
                size += os.lstat(path).st_size
    return files, directories, links, size


@pytest.fixture
def workspace(tmp_path):
    """A committed workspace `app` with the member `libs/core` whose origin is a local path, and one uncommitted
    file in the root."""
    root = tmp_path / "app"
    create(root)
    git(root, "commit", "-q", "-m", "workspace")
    upstream = tmp_path / "upstream"
    make_checkout(upstream)
    subprocess.run(["git", "clone", "-q", str(upstream), str(root / "libs" / "core")], check=True)
    member_request("add_existing_repo", root, "libs/core")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "member")
    git(root / "libs" / "core", "remote", "add", "mirror", "https://user:secret@example.invalid/core.git")
    git(root / "libs" / "core", "remote", "add", "public", "git@example.invalid:core.git")
    (root / "notes.txt").write_text("uncommitted\n")
    (root / "libs" / "core" / "f.txt").write_text("changed\n")
    return root


def test_founding_clone_copies_everything_and_records_the_family(workspace):
    counts = walk_counts(workspace)
    text = clone(workspace, "feature")
    dest = workspace.parent / "app-feature"
    index = yaml.safe_load((workspace / ".qvt" / "local-family.yml").read_text())
    family = index["family_id"]
    files, directories, links, size = counts
    assert text.startswith(
        f"created local clone `feature` at {dest} (verbatim; recorded as ../app-feature; {files} files copied (")
    assert f"ordinarily), {directories} directories, {links} symlinks, {size} logical bytes; " in text
    assert "; 2 remote URL(s) removed; dest-complete: 2 repositories, " in text
    assert text.endswith(f"; family {family}, founded)")
    # The family index, the clone's pointer and marker, and the copy record.
    member = index["members"]["feature"]
    assert (member["path"], member["state"], member["source_path"], member["mode"]) == (
        "../app-feature", "ready", ".", "verbatim")
    pointer = yaml.safe_load((dest / ".qvt" / "family-root").read_text())
    assert pointer == {"schema": "qvt.family-root/v1", "family_id": family, "root_path": str(workspace)}
    marker = yaml.safe_load((dest / ".qvt" / "local-clone-allocation").read_text())
    assert marker["allocation_id"] == member["allocation_id"]
    record = yaml.safe_load((dest / ".qvt" / "local-clone-copy.yml").read_text())
    assert (record["schema"], record["family_id"], record["source_path"], record["mode"]) == (
        "qvt.local-clone-copy/v1", family, ".", "verbatim")
    member_id = yaml.safe_load((workspace / "qvt.conf" / "qvt.yml").read_text())["members"][0]["id"]
    assert [r["key"] for r in record["repositories"]] == ["@root", member_id]
    root_entries = {e["path"]: e["kind"] for e in record["repositories"][0]["entries"]}
    assert root_entries == {"notes.txt": "untracked"}
    # Remote URLs that are local paths or carry a password are gone; the others stay.
    core = dest / "libs" / "core"
    assert git(core, "config", "--get", "remote.origin.url", check=False).returncode == 1
    assert git(core, "config", "--get", "remote.mirror.url", check=False).returncode == 1
    assert git(core, "config", "--get", "remote.public.url").stdout.strip() == "git@example.invalid:core.git"
    assert git(workspace / "libs" / "core", "config", "--get", "remote.origin.url").returncode == 0
    # Every repository of the clone shows the source's status.
    assert status(dest) == status(workspace)
    assert status(core) == status(workspace / "libs" / "core")
    assert (dest / "qvt.conf" / "qvt.yml").read_bytes() == (workspace / "qvt.conf" / "qvt.yml").read_bytes()
    # The list, from the root and from the clone.
    expected = [("root", READY, 0, ".", None), ("feature", READY, 0, "../app-feature", None)]
    assert rows(workspace) == expected and rows(dest) == expected


def test_a_clone_of_a_clone_and_the_refusals_at_reservation(workspace, tmp_path):
    clone(workspace, "feature")
    first = workspace.parent / "app-feature"
    (first / "work.txt").write_text("from the first clone\n")
    # From a member: the member is the copy source, the destination still derives from the family root.
    text = clone(first, "second")
    second = workspace.parent / "app-second"
    assert text.startswith(f"created local clone `second` at {second} (verbatim; recorded as ../app-second; ")
    assert not text.endswith(", founded)")
    assert (second / "work.txt").read_text() == "from the first clone\n"
    index = yaml.safe_load((workspace / ".qvt" / "local-family.yml").read_text())
    assert index["members"]["second"]["source_path"] == "../app-feature"
    assert [r[0] for r in rows(second)] == ["root", "feature", "second"]

    before = (workspace / ".qvt" / "local-family.yml").read_bytes()
    code, text = refused_clone(workspace, "feature", dest=str(tmp_path / "elsewhere"))
    assert code == "PathCollision"
    assert text == (f"local clone `feature` -> {tmp_path / 'elsewhere'}: reserve failed: refused: name `feature` "
                    "already holds ../app-feature; effects: []; nothing was reserved")
    code, text = refused_clone(workspace, "inner", dest=str(workspace / "inner"))
    assert code == "InvalidRequest"
    assert text.startswith(f"destination {workspace / 'inner'} is not a usable family member path: ")
    code, text = refused_clone(workspace, "third", dest=str(second))
    assert code == "PathCollision" and f"{second} is not empty; {second} is already a workspace" in text
    assert (workspace / ".qvt" / "local-family.yml").read_bytes() == before
    assert not (tmp_path / "elsewhere").exists() and not (workspace / "inner").exists()


def test_a_source_that_is_not_ready_is_refused_before_reservation(tmp_path):
    root = tmp_path / "fresh"
    create(root)
    with open(root / "qvt.conf" / "qvt.yml", "a") as manifest:
        manifest.write("# edited\n")
    code, text = refused_clone(root, "feature")
    assert code == "InvalidRequest"
    assert text == (f"local clone `feature` refused before reservation: source workspace {root} is not ready for "
                    "a local family because the workspace root has no committed HEAD; managed workspace "
                    "configuration is uncommitted (qvt.conf/qvt.lock.yml, qvt.conf/qvt.yml)")
    assert not (root / ".qvt" / "local-family.yml").exists()
    assert not (tmp_path / "fresh-feature").exists()


def test_other_modes_are_not_built(workspace):
    for mode, word in ((CLEAN, "clean"), (BARE, "bare")):
        assert refused_clone(workspace, "feature", mode=mode) == (
            "UnsupportedOperation", f"local clone ({word} mode) is not supported by this qvt-core build")
    assert not (workspace / ".qvt" / "local-family.yml").exists()


HOLDER = """
import fcntl, sys, time
handle = open(sys.argv[1], "a")
fcntl.flock(handle, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
"""


def test_a_submitted_clone_and_a_held_family_lock(workspace):
    rid = request_id("clone_submit")
    accepted = decode(_qvt_core.submit("clone_local_workspace", "CloneLocalWorkspaceRequest",
                                       "CloneLocalWorkspaceResponse", clone_request(workspace, "feature", rid=rid)))
    assert accepted[1][1][4] == 0 and accepted[1][1][5] == "op_" + rid
    result = decode(_qvt_core.operation_result("op_" + rid))
    assert result[3] == 27 and result[4] == OK and result[8] == []
    events = [cbor2.loads(e) for e in _qvt_core.subscribe_events("op_" + rid)]
    assert [e[5] for e in events] == [0, 5]  # started, finished
    assert (workspace.parent / "app-feature" / ".qvt" / "family-root").is_file()

    lock = workspace / ".qvt" / "local-family.lock"
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock), "30"], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "locked\n"
        assert refused_clone(workspace, "other") == (
            "OpenOperation", f"local clone (verbatim mode): local family: family lock {lock} is held by another "
                             "operation")
        assert not (workspace.parent / "app-other").exists()
    finally:
        child.kill()
        child.wait()


def test_delete_proves_work_and_history_before_removing(workspace):
    clone(workspace, "feature")
    dest = workspace.parent / "app-feature"
    # The copied uncommitted files are this clone's own work.
    code, text = refused_delete(workspace, "feature")
    assert code == "UnwaivedHazard"
    assert text.startswith(f"local dispose `feature` at {dest}: unwaived hazard(s): `@root` <dirty>: ")
    assert text.endswith("; name each accepted loss with --force <hazard,...> to delete, or --keep to detach and "
                         "retain every file; nothing was removed; effects: []")
    assert dest.is_dir()
    # A commit that no surviving member holds.
    git(dest, "add", "notes.txt")
    git(dest / "libs" / "core", "commit", "-q", "-am", "only here")
    git(dest, "commit", "-q", "-m", "only in the clone")
    code, text = refused_delete(workspace, "feature", force=["dirty"])
    assert code == "UnwaivedHazard"
    assert "`@root` <unpreserved-history>: " in text and "are preserved whole in no surviving family repository" in text
    assert dest.is_dir() and rows(workspace)[1][1] == READY
    text = delete(workspace, "feature", force=["dirty", "unpreserved-history"])
    assert text == (f"deleted local clone `feature`: {dest} removed, its row removed; forced past: dirty, "
                    "unpreserved-history")
    assert not dest.exists()
    assert "feature" not in (yaml.safe_load((workspace / ".qvt" / "local-family.yml").read_text())["members"] or {})
    assert status(workspace).startswith("?? notes.txt")


def test_a_clean_clone_is_deleted_without_force_and_other_refusals(workspace):
    git(workspace, "add", "notes.txt")
    git(workspace / "libs" / "core", "checkout", "-q", "f.txt")
    git(workspace, "commit", "-q", "-m", "notes")
    clone(workspace, "feature")
    dest = workspace.parent / "app-feature"
    assert refused_delete(workspace, "ghost") == (
        "MemberNotFound", f"local dispose `ghost` at {workspace / 'ghost'}: no family member named `ghost`; effects: []")
    with pytest.raises(RuntimeError) as raised:
        local(dest / "libs", DISPOSE, name="feature")
    assert (raised.value.code, raised.value.machine_message) == (
        "InvalidRequest", f"local dispose `feature` at {dest}: {dest} contains the working directory; effects: []")
    assert delete(workspace, "feature") == f"deleted local clone `feature`: {dest} removed, its row removed"
    assert not dest.exists() and rows(workspace) == [("root", READY, 0, ".", None)]


def outside(top, dest):
    """Mode and bytes of every regular file and link under top, the destination and the family files left out."""
    state = {}
    family_files = {"local-family.yml", "local-family.lock"}
    for parent, folders, names in os.walk(top):
        folders[:] = [f for f in folders if os.path.join(parent, f) != str(dest)]
        for name in names + folders:
            path = os.path.join(parent, name)
            info = os.lstat(path)
            if name in family_files and os.path.basename(parent) == ".qvt":
                continue
            if os.path.islink(path):
                state[path] = os.readlink(path)
            elif os.path.isfile(path) and not os.path.islink(path) and (info.st_mode & 0o170000) == 0o100000:
                with open(path, "rb") as handle:
                    state[path] = (info.st_mode, handle.read())
            else:
                state[path] = info.st_mode
    return state


# A FIFO stops the copy; one named with a byte that is not UTF-8 is named escaped, in the answer and in the row's
# error the family index records alike.
FIFOS = [("pipe", "pipe"), (os.fsdecode(b"pipe\xff"), '"pipe\\377"')]


@pytest.mark.parametrize("fifo, shown", FIFOS, ids=["plain", "not UTF-8"])
def test_a_failed_install_leaves_a_creating_row_that_list_reports(workspace, fifo, shown):
    os.mkfifo(workspace / fifo)
    dest = workspace.parent / "app-feature"
    before = outside(workspace.parent, dest)
    code, text = refused_clone(workspace, "feature")
    assert code == "CopyFailed"
    assert text.startswith(f"local clone `feature` -> {dest}: copy tree failed: copy failed at {shown}: "
                           "UnsupportedEntry: unsupported entry type (fifo)"), text
    assert text.endswith("; effects: [RowAllocated, DestinationAllocated, ErrorRecorded]; the `creating` row "
                         f"`feature` and {dest} are retained for inspection (`qvt local list` reports it; "
                         "`qvt local dispose feature --keep` detaches it)"), text
    (name, state, list_state, path, error), = rows(workspace)[1:]
    assert (name, state, list_state, path) == ("feature", CREATING, 1, "../app-feature")  # Incomplete
    assert error == f"copy tree: copy failed at {shown}: UnsupportedEntry: unsupported entry type (fifo)"
    assert outside(workspace.parent, dest) == before
    # A half-made clone is not deleted as if it were intact; --keep detaches it and keeps its files.
    code, text = refused_delete(workspace, "feature", force=["dirty"])
    assert code == "InvalidRequest" and "member `feature` is creating (expected ready)" in text
    assert local(workspace, DISPOSE, name="feature", keep=True)[1][1][6].startswith("detached local clone `feature`")
    assert rows(workspace) == [("root", READY, 0, ".", None)] and dest.is_dir()


def test_a_refusal_before_reservation_leaves_no_founded_family(workspace):
    blocker = workspace.parent / "app-feature"
    blocker.mkdir()
    (blocker / "occupied.txt").write_text("x\n")
    code, text = refused_clone(workspace, "feature")
    assert code == "PathCollision"
    assert text == (f"local clone `feature` -> {blocker}: reserve failed: refused: {blocker} is not empty; "
                    "effects: []; nothing was reserved")
    assert not (workspace / ".qvt" / "local-family.yml").exists()
    assert local(workspace, LIST)[2] == []


def committed_clean_clone(workspace):
    git(workspace, "add", "notes.txt")
    git(workspace / "libs" / "core", "checkout", "-q", "f.txt")
    git(workspace, "commit", "-q", "-m", "notes")
    clone(workspace, "feature")
    return workspace.parent / "app-feature"


def mounted(source, at, *options):
    done = subprocess.run(["mount", *options, str(source), str(at)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("mounting is not possible here: " + done.stderr.strip())


def test_a_mount_inside_a_clone_is_refused_before_anything_is_removed(workspace, tmp_path):
    dest = committed_clean_clone(workspace)
    # A tmpfs (another device) and a bind mount of a directory on the same device alike.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "precious.txt").write_text("keep\n")
    for label, source, options in [("tmpfs", "tmpfs", ("-t", "tmpfs", "-o", "size=1m")),
                                   ("bind", elsewhere, ("--bind",))]:
        mount_point = dest / "zz-scratch"
        mount_point.mkdir()
        mounted(source, mount_point, *options)
        try:
            (mount_point / "precious.txt").write_text("keep\n")
            before = outside(dest, None)
            code, text = refused_delete(workspace, "feature", force=["dirty"])
            assert code == "IoError", (label, text)
            assert text.startswith(f"local dispose `feature` at {dest}: {mount_point}: a mount point"), (label, text)
            assert "nothing was removed" in text and text.endswith("; effects: []"), (label, text)
            # Nothing went, the files sorted before the mount included, and the row stays ready.
            assert outside(dest, None) == before, label
            assert (mount_point / "precious.txt").read_text() == "keep\n"
            assert rows(workspace)[1][:3] == ("feature", READY, 0), label
        finally:
            subprocess.run(["umount", str(mount_point)], check=True)
        mount_point.rmdir()
    assert delete(workspace, "feature") == f"deleted local clone `feature`: {dest} removed, its row removed"
    assert (elsewhere / "precious.txt").read_text() == "keep\n"


def test_a_caller_inside_a_bind_mount_of_the_clone_keeps_it(workspace, tmp_path):
    dest = committed_clean_clone(workspace)
    view = tmp_path / "view"
    view.mkdir()
    mounted(dest, view, "--bind")
    try:
        before = outside(dest, None)
        for caller in (view, view / "libs"):
            with pytest.raises(RuntimeError) as raised:
                local(caller, DISPOSE, name="feature")
            assert (raised.value.code, raised.value.machine_message) == (
                "InvalidRequest",
                f"local dispose `feature` at {dest}: {dest} contains the working directory; effects: []"), caller
        assert outside(dest, None) == before
        assert rows(workspace)[1][:3] == ("feature", READY, 0)
    finally:
        subprocess.run(["umount", str(view)], check=True)
    assert delete(workspace, "feature") == f"deleted local clone `feature`: {dest} removed, its row removed"
