"""`merge abort` with `preserve` through `call`: a merge stopped on its conflict, with the user's own work on top
of it (a commit and uncommitted edits with an untracked file on a merged member, uncommitted edits and an
untracked file in the merged root), is aborted without losing any of it. `git` is the oracle: a backup ref at the
user's commit, one native stash per owner holding exactly the user's uncommitted work, the stash bundle naming
them, every branch back where it was before the merge; `merge gc` then deletes the backup refs and the archive.
The same abort killed on its way is finished by a preserving abort in a fresh process, with the same end."""

import os
import shutil
import signal
import subprocess
import sys

import pytest
import yaml

import _qvt_core
from conftest import (decode, encode, feature_merge_workspace, git, kept_copy, meta, module_child_env,
                      past_a_cut_short_checkout, past_left_git_locks, put_back, request_id, rev)
import test_merge_abort as abort
import test_merge_complete as complete
from test_merge_abort import _KILLED_AT_NTH
from test_merge_forward import merge

START, ABORT, GC = 0, 2, 4
ABORTED = 7


def preserve_request(root):
    rid = request_id("preserve")
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: ABORT, 3: None}
    body.update({key: None for key in range(4, 11)})
    body[7] = True
    return rid, encode(body)


def preserve(root):
    _, data = preserve_request(root)
    return merge_call(data)


def merge_call(data):
    return decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))


def stopped_with_user_work(base):
    """A real start stopped on mem_b's conflict, with mem_a and the root fast-forwarded; then the user's work:
    a commit, an edit and an untracked file in mem_a, an edit and an untracked file in the root. Answers the
    root, the merge id, each repository's HEAD before the merge and the user's commit."""
    root = feature_merge_workspace(base, conflicting=True)
    git(root, "checkout", "-q", "feature")
    (root / "notes.txt").write_text("root feature\n")
    git(root, "add", "notes.txt")
    git(root, "commit", "-q", "-m", "root feature work")
    git(root, "checkout", "-q", "main")
    a, b = root / "libs" / "a", root / "libs" / "b"
    before = {".": rev(root), "libs/a": rev(a), "libs/b": rev(b)}
    rid = request_id("start")
    merge(root, START, rid, source_ref="feature")
    merge_id = f"merge_op_{rid}_0001"
    record = yaml.safe_load((root / ".qvt" / "merge" / f"{merge_id}.yaml").read_text())
    assert record["state"] == "awaiting_resolution"
    assert {t: r["state"] for t, r in record["participants"].items()} == {
        "@root": "fast_forwarded", "mem_a": "fast_forwarded", "mem_b": "conflicted"}

    (a / "mine.txt").write_text("user commit\n")
    git(a, "add", "mine.txt")
    git(a, "commit", "-q", "-m", "user work")
    user = rev(a)
    (a / "g.txt").write_text("edited on top\n")
    (a / "scratch.txt").write_text("untracked in a\n")
    (root / "notes.txt").write_text("root edit\n")
    (root / "todo.txt").write_text("untracked in the root\n")
    return root, merge_id, before, user


def stash_of(repo):
    """The one stash's message, and the user's work it holds: every path with its bytes, untracked ones included."""
    listed = git(repo, "stash", "list", "--format=%gs").stdout.splitlines()
    assert len(listed) == 1, listed
    names = git(repo, "stash", "show", "--include-untracked", "--name-status", "stash@{0}").stdout.split("\n")
    changed = {}
    for line in filter(None, names):
        status, path = line.split("\t")
        changed[path] = (status, git(repo, "show", f"stash@{{0}}^3:{path}" if status == "A" and
                                     git(repo, "cat-file", "-e", f"stash@{{0}}^3:{path}", check=False).returncode == 0
                                     else f"stash@{{0}}:{path}").stdout)
    return listed[0], changed


def assert_preserved(root, merge_id, before, user):
    """What a preserving abort leaves, checked with `git`."""
    a, b = root / "libs" / "a", root / "libs" / "b"
    ref = f"refs/qvt/merge/{merge_id}/mem_a/head"
    # The user's commit stays reachable from its backup ref; the root, with nothing committed on top, has none.
    assert git(a, "for-each-ref", "--format=%(refname) %(objectname)", "refs/qvt").stdout == f"{ref} {user}\n"
    assert git(root, "for-each-ref", "refs/qvt").stdout == ""
    assert git(b, "for-each-ref", "refs/qvt").stdout == ""
    # Exactly the uncommitted work, one stash per owner, named after the merge; the conflicted member has none.
    message = f"On main: qvt:stash_{merge_id}: merge preservation"
    assert stash_of(a) == (message, {"g.txt": ("M", "edited on top\n"), "scratch.txt": ("A", "untracked in a\n")})
    assert stash_of(root) == (message, {"notes.txt": ("M", "root edit\n"), "todo.txt": ("A", "untracked in the root\n")})
    assert git(b, "stash", "list").stdout == ""
    bundle = yaml.safe_load((root / ".qvt" / "stash" / "bundles" / f"stash_{merge_id}.yaml").read_text())
    assert {row["member_id"]: row["native_stash_object_id"] for row in bundle["members"]} == {
        "mem_a": rev(a, "stash@{0}"), "@root": rev(root, "stash@{0}")}, bundle
    # Every branch back where it was before the merge, nothing left in any checkout.
    for path, commit in before.items():
        repo = root / path
        assert (git(repo, "symbolic-ref", "HEAD").stdout.strip(), rev(repo)) == ("refs/heads/main", commit), path
        assert not (repo / ".git" / "MERGE_HEAD").exists(), path
        assert git(repo, "status", "--porcelain", "--untracked-files=all").stdout == "", path
    assert not (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists()
    archived = yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    assert archived["state"] == "aborted"


def test_preserve_keeps_the_users_work_and_gc_then_deletes_the_backup_refs(tmp_path):
    root, merge_id, before, user = stopped_with_user_work(tmp_path)
    response = preserve(root)
    assert (response[2], response[3], response[4]) == (merge_id, ABORTED, False)
    assert_preserved(root, merge_id, before, user)

    response = merge(root, GC, merge_id=merge_id)
    a = root / "libs" / "a"
    assert git(a, "for-each-ref", "refs/qvt").stdout == ""
    assert not (root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").exists()
    # The user's work itself is theirs: the stashes stay, and the commit is still there to take back.
    assert git(a, "cat-file", "-t", user).stdout.strip() == "commit"
    assert len(git(a, "stash", "list").stdout.splitlines()) == 1
    assert len(git(root, "stash", "list").stdout.splitlines()) == 1


def test_preserve_refuses_while_a_bundle_is_already_there(tmp_path):
    root, merge_id, _, _ = stopped_with_user_work(tmp_path)
    stray = root / ".qvt" / "stash" / "bundles" / f"stash_{merge_id}.yaml"
    stray.parent.mkdir(parents=True, exist_ok=True)
    stray.write_text("not ours\n")
    open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
    record = open_path.read_bytes()
    with pytest.raises(RuntimeError) as raised:
        preserve(root)
    assert raised.value.code == "PreservationEvidenceMismatch"
    assert raised.value.machine_message == (
        "member 'mem_a' at 'libs/a': preservation bundle path is not an exact empty entry prefix")
    assert open_path.read_bytes() == record
    assert git(root / "libs" / "a", "stash", "list").stdout == ""
    assert git(root / "libs" / "a", "for-each-ref", "refs/qvt").stdout == ""


def pending_step(record):
    """The preservation step a record journals: the row's kind, with its phase for a stash or reset."""
    row = record.get("pending_preservation")
    if not row:
        return None
    return row["kind"], row.get("phase")


def test_a_preserve_killed_at_its_steps_is_finished_by_the_next_preserve(tmp_path):
    """The preserving abort is killed right after each of its record writes while it preserves (the kill races
    the step that follows the write: the backup ref, the stash, the bundle, the reset), and a preserving abort in
    a fresh process reaches the undisturbed end: one backup ref, one stash per owner, no duplicate. The rollback
    after preservation is the plain abort's, killed in its own tests.
    The kill is sent from an event reader that runs behind the abort: on a busy machine it lands some steps later
    than aimed, possibly after the archive, and some steps are never hit. The C++ crash sweep stops at every call;
    this test shows the fresh process's road, so it only requires that kills did land inside the preservation."""
    paths = [os.path.dirname(_qvt_core.__file__), os.path.dirname(__file__)]
    killed_in = set()
    for nth in range(1, 40):
        root, merge_id, before, user = stopped_with_user_work(tmp_path / f"kill-{nth}")
        open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
        rid, data = preserve_request(root)
        child = subprocess.run([sys.executable, "-c", _KILLED_AT_NTH, rid, data.hex(), str(nth), *paths],
                               capture_output=True, text=True, timeout=120, env=module_child_env())
        assert child.returncode == -signal.SIGKILL, (nth, child.stderr)
        record = yaml.safe_load(open_path.read_text()) if open_path.exists() else None
        if record is not None:
            killed_in.add((record["state"], pending_step(record)))
            _, data = preserve_request(root)
            fresh = past_a_cut_short_checkout(root, lambda: complete.child(complete._FRESH_CONTINUE, data.hex()))
            assert fresh.returncode == 0, (nth, fresh.stderr)
            assert fresh.stdout.strip() == f'["{merge_id}", {ABORTED}, false]', nth
        assert_preserved(root, merge_id, before, user)
        if record is None or record["state"] != "preserving":
            break
    assert any(state == "preserving" and step is not None for state, step in killed_in), killed_in


# --- a merge stopped during its publication ------------------------------------------------------------------------

def root_with_markers(root):
    """Before the merge: a commit marker committed under qvt.conf/markers (no file the merge manages) with a notes
    file of the user's beside it, and a commit on the root's "feature" so that the merge moves the root too."""
    (root / "qvt.conf" / "markers" / "commit-0001.yml").write_text("an earlier commit marker\n")
    (root / "qvt.conf" / "notes.yml").write_text("notes: []\n")
    git(root, "add", "qvt.conf/markers/commit-0001.yml", "qvt.conf/notes.yml")
    git(root, "commit", "-q", "-m", "commit marker")
    git(root, "checkout", "-q", "feature")
    git(root, "merge", "-q", "--ff-only", "main")
    (root / "feature.txt").write_text("root feature\n")
    git(root, "add", "feature.txt")
    git(root, "commit", "-q", "-m", "root feature work")
    git(root, "checkout", "-q", "main")


def publishing_merge(base, attempts=30):
    """A clean merge killed while its publication is being verified (the evidence commit recorded on the root's
    branch, the lock and the merge marker published). The kill is sent from behind the merge as soon as a record
    write names that step; on a busy machine the merge can still run past it before the signal lands, so a fresh
    workspace is tried again. Answers the root, the merge id, the open record path, the workspace as it was before
    the merge and the attempts it took, or None."""
    for attempt in range(attempts):
        root = abort.feature_merge_workspace(base / f"published{attempt}", conflicting=False)
        root_with_markers(root)
        before = abort.workspace_state(root)
        rid = request_id("published")
        body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: START, 3: "feature"}
        body.update({key: None for key in range(4, 11)})
        killed = abort.complete.child(abort.complete._KILLED, rid, encode(body).hex(), "publication",
                                      "verifying_publication", str(root))
        open_path = root / ".qvt" / "merge" / f"merge_op_{rid}_0001.yaml"
        if killed.returncode != -signal.SIGKILL or not open_path.exists():
            continue  # the merge ended before the kill landed
        if abort.stopped_write_temporaries(root):
            continue
        record = yaml.safe_load(open_path.read_text())
        step = (record.get("publication") or {}).get("step", "not_started")
        if record["state"] == "finalizing" and step == "verifying_publication":
            return root, f"merge_op_{rid}_0001", open_path, before, attempt + 1
    return None


@pytest.fixture(scope="module")
def publishing_pristine(tmp_path_factory):
    """One merge stopped while its publication is verified, and a copy of its whole directory: a kill sent from
    behind the merge lands in that state only now and then on a busy machine."""
    found = publishing_merge(tmp_path_factory.mktemp("publishing"))
    assert found is not None, "no kill landed while the publication was verified"
    root, merge_id, open_path, before, _ = found
    return root, merge_id, open_path, before, kept_copy(root.parent)


def restored(pristine):
    """The stopped merge put back as it was found: its root, merge id, open record path and the workspace as it
    was before the merge."""
    root, merge_id, open_path, before, saved = pristine
    put_back(root.parent, saved)
    return root, merge_id, open_path, before


@pytest.fixture
def publishing(publishing_pristine):
    return restored(publishing_pristine)


def test_preserve_of_a_publishing_merge_keeps_the_roots_work_and_gives_the_rest_back(publishing):
    """The user edits a file of theirs under qvt.conf and leaves an untracked file in the root while
    the publication is stopped with the lock and the merge marker published; abort with `preserve` stashes
    exactly that work (the publication's own files are carried around the stash, not into it), takes the
    publication and every member back, and leaves every other file under qvt.conf/markers as it was."""
    root, merge_id, open_path, before = publishing
    markers = sorted(p.name for p in (root / "qvt.conf" / "markers").iterdir())
    assert {"commit-0001.yml", "conf-integrity.yml"} <= set(markers), markers
    edited = "notes: [mine]\n"
    (root / "qvt.conf" / "notes.yml").write_text(edited)
    (root / "todo.txt").write_text("untracked in the root\n")

    response = preserve(root)
    assert (response[2], response[3], response[4]) == (merge_id, ABORTED, False)

    message = f"On main: qvt:stash_{merge_id}: merge preservation"
    assert stash_of(root) == (message, {"qvt.conf/notes.yml": ("M", edited), "todo.txt": ("A", "untracked in the root\n")})
    bundle = yaml.safe_load((root / ".qvt" / "stash" / "bundles" / f"stash_{merge_id}.yaml").read_text())
    assert {row["member_id"]: row["native_stash_object_id"] for row in bundle["members"]} == {
        "@root": rev(root, "stash@{0}")}, bundle
    # Nothing committed on top of the merge: no backup ref anywhere.
    for path in abort.MEMBERS + (".",):
        assert git(root / path, "for-each-ref", "refs/qvt").stdout == "", path
    after = abort.workspace_state(root)
    for key in before:
        if key == ".":
            # The root's stash is the user's; everything else is as before the merge.
            for field in before["."]:
                if field == "stash":
                    continue
                if field == "refs":
                    refs = [line for line in after["."]["refs"].splitlines() if not line.startswith("refs/stash ")]
                    assert refs == before["."]["refs"].splitlines()
                    continue
                if field == "status":
                    # The bundle naming the stash is the user's too.
                    bundle_line = f"!! .qvt/stash/bundles/stash_{merge_id}.yaml"
                    assert [line for line in after["."]["status"] if line != bundle_line] == before["."]["status"]
                    continue
                assert after["."][field] == before["."][field], field
        else:
            assert after[key] == before[key], key
    assert not open_path.exists()
    archived = yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    assert archived["state"] == "aborted"
    # The root went the long way, its managed files carried around the stash.
    assert archived["preservation_publication_handoff"]["kind"] == "candidate", archived


def test_a_preserve_of_a_publishing_merge_killed_at_its_root_steps_is_finished_by_the_next_preserve(
        publishing_pristine):
    """The preserving abort of a merge stopped while its publication was verified is killed right after record
    writes spread over the root's long stash sequence; a preserving abort in a fresh process then reaches the
    same end: one stash holding exactly the user's work, the publication and every member taken back."""
    paths = [os.path.dirname(_qvt_core.__file__), os.path.dirname(__file__)]
    killed_in = set()
    for nth in (2, 4, 6, 8, 10):
        root, merge_id, open_path, before = restored(publishing_pristine)
        (root / "qvt.conf" / "notes.yml").write_text("notes: [mine]\n")
        (root / "todo.txt").write_text("untracked in the root\n")
        rid, data = preserve_request(root)
        child = subprocess.run([sys.executable, "-c", _KILLED_AT_NTH, rid, data.hex(), str(nth), *paths],
                               capture_output=True, text=True, timeout=180, env=module_child_env())
        assert child.returncode in (0, -signal.SIGKILL), (nth, child.stderr)
        if open_path.exists():
            killed_in.add(pending_step(yaml.safe_load(open_path.read_text())))
            _, data = preserve_request(root)
            fresh = past_left_git_locks(root, lambda: complete.child(complete._FRESH_CONTINUE, data.hex()))
            assert fresh.returncode == 0, (nth, fresh.stderr)
            assert fresh.stdout.strip() == f'["{merge_id}", {ABORTED}, false]', nth
        message = f"On main: qvt:stash_{merge_id}: merge preservation"
        assert stash_of(root) == (message, {"qvt.conf/notes.yml": ("M", "notes: [mine]\n"),
                                            "todo.txt": ("A", "untracked in the root\n")}), nth
        after = abort.workspace_state(root)
        for path in abort.MEMBERS:
            assert after[path] == before[path], (nth, path)
        for key in ("files", "exclude"):
            assert after[key] == before[key], (nth, key)
        assert after["."]["index"] == before["."]["index"], nth
        assert after["."]["head"] == before["."]["head"], nth
    # At least one kill raced a step of the root's managed files.
    assert any(step and step[0] in ("stash", "reset_attached_ref") and step[1] not in ("create_stash", "write_bundle",
                                                                                       "reset_ref", "complete")
               for step in killed_in), killed_in


@pytest.mark.parametrize("edited", ["qvt.conf/qvt.lock.yml", "qvt.conf/qvt.yml"])
def test_preserve_of_a_publishing_merge_refuses_an_edited_publication_file_and_changes_nothing(publishing, edited):
    """The lock the publication is writing, or the manifest it froze, was edited by the user: nothing tells the
    user's bytes from the publication's, so the preserving abort refuses, and every repository, every file and the
    record stay as they were."""
    root, merge_id, open_path, _ = publishing
    (root / edited).write_text((root / edited).read_text() + "# edited by hand\n")
    (root / "todo.txt").write_text("untracked in the root\n")
    record = open_path.read_bytes()
    state = abort.workspace_state(root)
    with pytest.raises(RuntimeError) as raised:
        preserve(root)
    assert (raised.value.code, raised.value.machine_message) == (
        "MergeRecoveryRequired", "workspace root '@root' at '.': publication state is not an exact reversible handoff")
    assert open_path.read_bytes() == record
    assert abort.workspace_state(root) == state
    assert not (root / ".qvt" / "stash" / "bundles" / f"stash_{merge_id}.yaml").exists()


def tracked_file_replaced(a, outside):
    (a / "g.txt").unlink()
    os.symlink(outside / "notes.txt", a / "g.txt")
    return "g.txt"


def tracked_directory_replaced(a, outside):
    # The files beneath the link are ones Git sees as deleted; a stash would write them through it.
    shutil.rmtree(a / "docs")
    os.symlink(outside, a / "docs")
    return "docs"


@pytest.mark.parametrize("replace", [tracked_file_replaced, tracked_directory_replaced])
def test_preserve_refuses_a_link_at_a_tracked_path_and_writes_nothing(tmp_path, replace):
    root, merge_id, _, _ = stopped_with_user_work(tmp_path)
    a = root / "libs" / "a"
    (a / "docs" / "deep").mkdir(parents=True)
    (a / "docs" / "deep" / "guide.txt").write_text("guide\n")
    (a / "docs" / "readme.txt").write_text("readme\n")
    git(a, "add", "docs")
    git(a, "commit", "-q", "-m", "user docs")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "notes.txt").write_text("my notes\n")
    link = replace(a, outside)
    open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
    record = open_path.read_bytes()
    with pytest.raises(RuntimeError) as raised:
        preserve(root)
    assert raised.value.code == "PreservationEvidenceMismatch"
    assert raised.value.machine_message.startswith(
        f"member 'mem_a' at 'libs/a': '{link}' is a symbolic link where Git tracks a file or directory, and the "
        "preservation stash would write through it; nothing was written"), raised.value.machine_message
    assert open_path.read_bytes() == record
    assert git(a, "stash", "list").stdout == ""
    assert git(a, "for-each-ref", "refs/qvt").stdout == ""
    assert sorted(p.name for p in outside.iterdir()) == ["notes.txt"]
    assert (outside / "notes.txt").read_text() == "my notes\n"
