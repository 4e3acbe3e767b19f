"""`merge` from a member of the workspace's local family through `_qvt_core.call`, with `git` as the oracle: the
member's commits are imported under one import ref in every receiving repository, the merge of that ref runs as
the ordinary merge while the family lock is held, and the answer reports the import. Import refs stay after the
request. Refusals name the request and change nothing."""

import fcntl
import subprocess
import sys
import time

import pytest
import yaml

import _qvt_core
from conftest import (decode, encode, git, head_branch, meta, request_id, rev, selection, tree_state,
                      two_member_workspace)
from test_local_clone import clone

START, CONTINUE = 0, 1
AWAITING_RESOLUTION, COMPLETED = 1, 6
LOCK = "qvt.conf/qvt.lock.yml"
CONF_INTEGRITY = "qvt.conf/markers/conf-integrity.yml"
OPERATION_STARTED, OPERATION_FINISHED = 0, 5
IMPORTS = "refs/qvt/local-imports/"
RETAINED = "retained import refs (ordinary Git refs, never pruned by qvt): "
PARTIAL_ROOT = ("; root history was not integrated by this partial merge. Before disposing the source lane, select "
                "@root in a family merge from the same source/ref to integrate its root commits, or preserve that "
                "history in another retained lane. Disposal still checks all history")


def family_request(root, name, rid=None, source_ref=None, wait=None, op=START, **meta_fields):
    rid = rid or request_id("fam")
    body = {1: meta(rid, workspace={1: str(root), 2: None}, **meta_fields), 2: op, 3: source_ref}
    body.update({key: None for key in range(4, 11)})
    body[9], body[10] = name, wait
    return rid, encode(body)


def family_merge(root, name, **fields):
    _, data = family_request(root, name, **fields)
    return decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))


def refused(root, name, **fields):
    with pytest.raises(RuntimeError) as raised:
        family_merge(root, name, **fields)
    return raised.value


def import_refs(repo):
    """Every import ref of a repository, name to commit."""
    lines = git(repo, "for-each-ref", "--format=%(refname) %(objectname)", IMPORTS).stdout.splitlines()
    return dict(line.split(" ") for line in lines)


def repos(workspace):
    return {"@root": workspace, "mem_a": workspace / "libs" / "a", "mem_b": workspace / "libs" / "b"}


def operation_kinds(rid):
    return [decode(raw)[5] for raw in _qvt_core.wait_events("op_" + rid, 0, 0)[0]]


def parents(repo, commit="HEAD"):
    return git(repo, "rev-list", "--parents", "-n", "1", commit).stdout.split()[1:]


def lock_is_free(workspace):
    with open(workspace / ".qvt" / "local-family.lock", "rb") as handle:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(handle, fcntl.LOCK_UN)
        return True


def commit_file(repo, name, text):
    (repo / name).write_text(text)
    git(repo, "add", name)
    git(repo, "commit", "-q", "-m", f"{name}: {text.strip()}")


@pytest.fixture
def family(tmp_path):
    """The workspace `ws` (members mem_a at libs/a and mem_b at libs/b), founding a family with its clone `lane`
    at ws-lane."""
    root = two_member_workspace(tmp_path)
    clone(root, "lane")
    return root, tmp_path / "ws-lane"


def changed_paths(repo, commit="HEAD"):
    return sorted(git(repo, "show", "--name-only", "--format=", commit).stdout.split())


@pytest.mark.parametrize("direction", ["clone into root", "root into clone"])
def test_a_members_commits_are_imported_and_merged_as_an_ordinary_merge(family, direction):
    root, lane = family
    here, there, name = (root, lane, "lane") if direction == "clone into root" else (lane, root, "root")
    commit_file(there / "libs" / "b", "lane.txt", "lane work\n")
    before = {key: rev(repo) for key, repo in repos(here).items()}
    sources = {key: rev(repo) for key, repo in repos(there).items()}
    assert sources["mem_b"] != before["mem_b"]

    rid = request_id("fam")
    response = family_merge(here, name, rid=rid)

    # One import ref, the same in every receiving repository, at the source repository's HEAD; it stays after
    # the merge.
    refs = {key: import_refs(repo) for key, repo in repos(here).items()}
    ref = next(iter(refs["@root"]))
    assert ref.startswith(IMPORTS + "xfer_")
    assert refs == {key: {ref: sources[key]} for key in sources}
    assert import_refs(there / "libs" / "b") == {}

    # The merge of that ref is the ordinary merge, run to its end: mem_b fast-forwarded to the source's commit,
    # mem_a and the root already there, the root's lock, a new commit marker and the conf-integrity marker in one
    # composition commit on the root's unchanged base, the record archived.
    merge_id = f"merge_op_{rid}_0001"
    assert (response[2], response[3], response[4]) == (merge_id, COMPLETED, False)
    b = here / "libs" / "b"
    assert rev(b) == sources["mem_b"] and head_branch(b) == "main"
    assert rev(here / "libs" / "a") == before["mem_a"]
    for repo in (here / "libs" / "a", b):
        assert git(repo, "status", "--porcelain", "--untracked-files=all").stdout == ""
    assert parents(here) == [before["@root"]] and head_branch(here) == "main"
    paths = changed_paths(here)
    markers = [path for path in paths if path.startswith("qvt.conf/markers/") and path != CONF_INTEGRITY]
    assert len(markers) == 1 and paths == sorted([LOCK, CONF_INTEGRITY, markers[0]])
    assert git(here, "log", "-1", "--format=%B").stdout.startswith(f"qvt merge: {ref}\n\nQVT-Merge-ID: {merge_id}\n")
    lock = yaml.safe_load(git(here, "show", "HEAD:" + LOCK).stdout)
    assert {key: (row["commit"], row["branch"]) for key, row in lock["members"].items()} == {
        "mem_a": (rev(here / "libs" / "a"), "main"), "mem_b": (rev(b), "main")}
    assert git(here, "status", "--porcelain", "--untracked-files=all").stdout == ""
    archived = yaml.safe_load((here / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    assert archived["state"] == "completed" and archived["source_ref"] == ref
    assert archived["publication"]["composition_commit"] == rev(here)
    assert {key: row["state"] for key, row in archived["participants"].items()} == {
        "mem_a": "up_to_date", "mem_b": "fast_forwarded", "@root": "up_to_date"}

    # The answer reports the import; the root was imported, so no notice about root history follows.
    imported = ", ".join(f"{key}={sources[key]}" for key in ("@root", "mem_a", "mem_b"))
    assert response[1][1][6].endswith(
        f"imported HEAD of family member `{name}` as {ref} ({imported}); the import ref is retained in every "
        "receiver and never pruned by qvt")

    # One start and one finish for the whole request; the family lock is released; the refs stay.
    kinds = operation_kinds(rid)
    assert (kinds[0], kinds[-1]) == (OPERATION_STARTED, OPERATION_FINISHED)
    assert kinds.count(OPERATION_STARTED) == 1 and kinds.count(OPERATION_FINISHED) == 1
    assert lock_is_free(root)
    assert {key: import_refs(repo) for key, repo in repos(here).items()} == refs


def test_a_failed_merge_run_lists_the_import_refs_it_leaves(family):
    root, lane = family
    commit_file(lane / "libs" / "b", "lane.txt", "lane work\n")
    # The ordinary merge refuses a member that is not on a branch; the import has already happened.
    git(root / "libs" / "a", "checkout", "-q", "--detach")
    error = refused(root, "lane")
    refs = {key: import_refs(repo) for key, repo in repos(root).items()}
    ref = next(iter(refs["@root"]))
    retained = ", ".join(f"{key} {ref} = {rev(repo)}" for key, repo in repos(lane).items())
    assert (error.code, error.machine_message) == (
        "BranchDetachedHead", f"member 'mem_a' at 'libs/a': HEAD is detached; {RETAINED}{retained}")
    assert refs == {key: {ref: rev(repo)} for key, repo in repos(lane).items()}
    assert sorted((root / ".qvt" / "merge").rglob("*.yaml")) == []


@pytest.mark.parametrize("given, qualified", [(" HEAD ", None), ("side", "refs/heads/side"),
                                              ("  refs/heads/side ", "refs/heads/side")])
def test_the_source_ref_names_what_is_imported(family, given, qualified):
    root, lane = family
    b = lane / "libs" / "b"
    git(b, "checkout", "-q", "-b", "side")
    commit_file(b, "side.txt", "side work\n")
    git(b, "checkout", "-q", "main")
    commit_file(b, "head.txt", "head work\n")
    for repo in (lane, lane / "libs" / "a"):
        git(repo, "branch", "side")

    response = family_merge(root, "lane", source_ref=given, selection=selection("mem_b"))
    assert response[3] == COMPLETED
    assert f"imported {qualified or 'HEAD'} of family member `lane` as " in response[1][1][6]
    expected = rev(b, qualified or "HEAD")
    refs = import_refs(root / "libs" / "b")
    assert list(refs.values()) == [expected]
    assert rev(root / "libs" / "b") == expected
    # Only the selected repository receives the import.
    assert import_refs(root) == {} and import_refs(root / "libs" / "a") == {}


def test_a_submitted_merge_that_stops_for_resolution_answers_with_the_import_report(family):
    root, lane = family
    commit_file(root / "libs" / "b", "f.txt", "root side\n")
    commit_file(lane / "libs" / "b", "f.txt", "lane side\n")
    lane_b = rev(lane / "libs" / "b")

    # Submitted, the family merge answers as the ordinary merge does: through the operation's merge response.
    rid, data = family_request(root, "lane", selection=selection("mem_b"))
    accepted = decode(_qvt_core.submit("merge", "MergeRequest", "MergeResponse", data))
    assert accepted[1][1][5] == "op_" + rid
    response = decode(_qvt_core.merge_operation_response("op_" + rid))
    kinds = operation_kinds(rid)
    assert (kinds[0], kinds[-1], kinds.count(OPERATION_STARTED), kinds.count(OPERATION_FINISHED)) == (
        OPERATION_STARTED, OPERATION_FINISHED, 1, 1)
    merge_id = f"merge_op_{rid}_0001"
    assert (response[2], response[3], response[4]) == (merge_id, AWAITING_RESOLUTION, True)
    b = root / "libs" / "b"
    assert rev(b, "MERGE_HEAD") == lane_b
    assert "f.txt" in git(b, "ls-files", "-u").stdout
    (ref,) = import_refs(b)
    # The root was not part of the import: the report says what that leaves for later.
    assert response[1][1][6].endswith(
        f"imported HEAD of family member `lane` as {ref} (mem_b={lane_b}); the import ref is retained in every "
        f"receiver and never pruned by qvt{PARTIAL_ROOT}")

    # While that merge is open, a second family merge imports nothing.
    before = tree_state(root)
    error = refused(root, "lane")
    assert (error.code, error.machine_message) == (
        "OpenOperation", f"local family merge from `lane`: merge '{merge_id}' is open in this workspace; use merge "
                         "status, merge continue, or merge abort; nothing was imported")
    assert tree_state(root) == before


def set_row_state(root, state):
    index = root / ".qvt" / "local-family.yml"
    index.write_text(index.read_text().replace("state: ready", f"state: {state}"))


def set_source_id(workspace, member, source_id):
    lock = workspace / "qvt.conf" / "qvt.lock.yml"
    data = yaml.safe_load(lock.read_text())
    data["members"][member]["source_id"] = source_id
    lock.write_text(yaml.safe_dump(data, sort_keys=False))


REFUSALS = [
    # (name, request fields, how the workspace is changed first, code, text after the label)
    ("nobody", {}, None, "UnknownLocal",
     "no ready family member is named `nobody`; `merge --remote` resolves family names only and never falls back to "
     "a Git remote"),
    ("lane", {}, lambda root, lane: set_row_state(root, "creating"), "UnknownLocal",
     "`lane` is a family member whose row is creating, not ready; only a ready member is a merge source"),
    ("lane", {"source_ref": "nope"}, None, "MergeValidationFailed", "import of refs/heads/nope from `lane` as "),
    ("lane", {}, lambda root, lane: set_source_id(lane, "mem_b", "src_elsewhere"), "PairingMismatch",
     "import pairing is incomplete; mem_b records source src_b here and src_elsewhere there; refused before any "
     "fetch; nothing was written"),
    ("lane", {"op": CONTINUE}, None, "InvalidRequest", "local_source_name is accepted only when starting a merge"),
    ("  ", {}, None, "InvalidRequest", "local_source_name must not be empty"),
    ("lane", {"source_ref": " "}, None, "InvalidRequest", "source_ref must not be empty when supplied"),
    ("lane", {"wait": -1}, None, "InvalidRequest", "--wait <secs> must not be negative"),
    ("lane", {"dry_run": True}, None, "UnsupportedOperation",
     "local family merge with dry_run is not supported by this qvt-core build"),
    ("lane", {"policy": {1: None, 2: None, 3: None, 4: None, 5: "origin", 6: None, 7: None, 8: None}}, None,
     "MergeValidationFailed", "merge does not accept policy.remote (--remote)"),
]


@pytest.mark.parametrize("name, fields, prepare, code, text", REFUSALS, ids=[f"{r[3]}-{i}" for i, r in
                                                                              enumerate(REFUSALS)])
def test_refusals_name_the_request_and_change_nothing(family, name, fields, prepare, code, text):
    root, lane = family
    commit_file(lane / "libs" / "b", "lane.txt", "lane work\n")
    if prepare:
        prepare(root, lane)
    before = tree_state(root.parent)
    rid = request_id("fam")
    error = refused(root, name, rid=rid, **fields)
    assert error.code == code
    assert error.machine_message.startswith(f"local family merge from `{name}`: {text}")
    assert tree_state(root.parent) == before
    kinds = operation_kinds(rid)
    assert kinds == [OPERATION_STARTED, OPERATION_FINISHED]


def test_a_missing_source_ref_writes_no_import_ref_and_a_retry_mints_a_fresh_one(family):
    root, lane = family
    error = refused(root, "lane", source_ref="nope")
    assert error.machine_message.endswith(
        "; no import ref was created; nothing was written; the merge engine was not entered; a retry mints a fresh "
        "transfer id")
    first = error.machine_message.split(" as ")[1].split(" ")[0]
    assert "mem_b: " in error.machine_message and "nope does not resolve" in error.machine_message
    for branch_repo in repos(lane).values():
        git(branch_repo, "branch", "nope")
    assert family_merge(root, "lane", source_ref="nope")[3] == COMPLETED
    (second,) = import_refs(root)
    assert second.startswith(IMPORTS) and second != first


HOLDER = """
import fcntl, sys
handle = open(sys.argv[1], "a")
fcntl.flock(handle, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
"""


def test_a_family_lock_held_by_another_process_refuses_at_once_or_after_the_wait(family):
    root, lane = family
    commit_file(lane / "libs" / "b", "lane.txt", "lane work\n")
    lock = (root / ".qvt" / "local-family.lock").resolve()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        before = tree_state(root.parent)
        busy = f"local family merge from `lane`: local family: family lock {lock} is held by another operation"
        error = refused(root, "lane")
        assert (error.code, error.machine_message) == ("OpenOperation", busy)
        started = time.monotonic()
        error = refused(root, "lane", wait=1)
        assert time.monotonic() - started >= 1
        assert (error.code, error.machine_message) == ("OpenOperation", busy)
        # From the clone the family is the same, and so is its lock.
        error = refused(lane, "root")
        assert error.machine_message == busy.replace("`lane`", "`root`")
        assert tree_state(root.parent) == before
    finally:
        holder.stdin.close()
        holder.wait()
    assert family_merge(root, "lane")[3] == COMPLETED
    assert rev(root / "libs" / "b") == rev(lane / "libs" / "b")
