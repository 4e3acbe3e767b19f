"""`local_family` through `_qvt_core.call`: list, detach (--keep) and disband over family files the test writes."""

import os
import subprocess
import sys
import time

import pytest

from conftest import call, decode, message, meta, request_id
from test_ws_members_create import create

OK, NOOP = 1, 2
LIST, DISPOSE, DISBAND = 0, 1, 2
FAMILY = "fam_0123456789abcdef0123456789abcdef"


def row(path, state, allocation, extra=""):
    return (f"    path: {path}\n    kind: checkout\n    state: {state}\n    allocation_id: {allocation}\n"
            f"    source_path: .\n    mode: verbatim\n{extra}")


@pytest.fixture
def family(tmp_path):
    """A family at main with `review` (installed), `spare` (creating, with an error and an owner) and `gone`
    (ready, its directory deleted); `other` is a workspace in no family."""
    for name in ("main", "review", "spare", "other"):
        create(tmp_path / name)
    main = (tmp_path / "main").resolve()
    (main / ".qvt").mkdir(exist_ok=True)
    (main / ".qvt" / "local-family.yml").write_text(
        "schema: qvt.local-family/v1\n"
        f"family_id: {FAMILY}\n"
        "root:\n  allocation_id: alloc_root\n"
        "members:\n"
        "  review:\n" + row("../review", "ready", "alloc_review") +
        "  spare:\n" + row("../spare", "creating", "alloc_spare", "    last_error: copy stopped\n    owner: agent-1\n") +
        "  gone:\n" + row("../gone", "ready", "alloc_gone"))
    review = tmp_path / "review" / ".qvt"
    review.mkdir(exist_ok=True)
    (review / "family-root").write_text(f"schema: qvt.family-root/v1\nfamily_id: {FAMILY}\nroot_path: {main}\n")
    (review / "local-clone-allocation").write_text(
        f"schema: qvt.local-clone-allocation/v1\nfamily_id: {FAMILY}\nallocation_id: alloc_review\n")
    return tmp_path


def local(workspace, op, name=None, keep=None, force=(), wait=None, **meta_fields):
    request = message(meta(request_id("lf"), invocation={1: str(workspace)}, **meta_fields), op, name, keep,
                      list(force), wait)
    return decode(call("local_family", request))


def refused(workspace, op, **fields):
    with pytest.raises(RuntimeError) as raised:
        local(workspace, op, **fields)
    return raised.value.code, raised.value.machine_message


def rows(answer):
    # name, kind, state, list state, path, last error, owner
    return [tuple(entry[k] for k in range(1, 8)) for entry in answer[2]]


def test_list_outside_a_family_is_empty(family):
    answer = local(family / "other", LIST)
    assert answer[1][1][4] == OK
    assert answer[2] == [] and answer[3] is None


def test_list_reports_each_member_from_the_root_and_from_a_member(family):
    expected = [
        ("root", 0, 1, 0, ".", None, None),
        ("gone", 0, 1, 3, "../gone", None, None),             # Missing
        ("review", 0, 1, 0, "../review", None, None),         # Ready
        ("spare", 0, 0, 1, "../spare", "copy stopped", "agent-1"),  # Incomplete
    ]
    for workspace in (family / "main", family / "review"):
        answer = local(workspace, LIST)
        assert rows(answer) == expected
        assert answer[3] == str((family / "main").resolve())
    # An interrupted detach: pointer gone, marker left.
    os.remove(family / "review" / ".qvt" / "family-root")
    assert rows(local(family / "main", LIST))[2][3] == 4  # PointerRemoved
    # A foreign marker without a pointer is a mismatch, not a removed pointer.
    (family / "review" / ".qvt" / "local-clone-allocation").write_text(
        f"schema: qvt.local-clone-allocation/v1\nfamily_id: {FAMILY}\nallocation_id: alloc_other\n")
    assert rows(local(family / "main", LIST))[2][3] == 5  # Mismatched


def test_keep_detaches_the_member_and_keeps_its_files(family):
    (family / "review" / "notes.txt").write_text("mine\n")
    answer = local(family / "main", DISPOSE, name="review", keep=True)
    target = (family / "review").resolve()
    assert answer[1][1][4] == OK
    assert answer[1][1][6] == (f"detached local clone `review`: row removed, its pointer and marker removed; "
                               f"every file at {target} is retained")
    assert not (family / "review" / ".qvt" / "family-root").exists()
    assert not (family / "review" / ".qvt" / "local-clone-allocation").exists()
    assert (family / "review" / "notes.txt").read_text() == "mine\n"
    index = (family / "main" / ".qvt" / "local-family.yml").read_text()
    assert "review" not in index and index.startswith("schema: qvt.local-family/v2\n")
    # A member whose tree is gone is detached all the same.
    answer = local(family / "main", DISPOSE, name="gone", keep=True)
    assert "no pointer of this family stood there" in answer[1][1][6]
    # An unknown member names the refusal and what was done.
    code, text = refused(family / "main", DISPOSE, name="ghost", keep=True)
    main = (family / "main").resolve()
    assert (code, text) == ("MemberNotFound", f"local dispose `ghost` --keep at {main / 'ghost'}: "
                                              "no family member named `ghost`; effects: []")


def test_disband_removes_pointers_markers_and_index(family):
    answer = local(family / "main", DISBAND)
    assert answer[1][1][4] == OK
    assert answer[1][1][6] == (f"disbanded local family {FAMILY}: 1 pointer(s) and 1 marker(s) removed, "
                               "2 member(s) held none, index removed; every tree is retained")
    assert not (family / "main" / ".qvt" / "local-family.yml").exists()
    assert not (family / "review" / ".qvt" / "family-root").exists()
    assert (family / "main" / ".qvt" / "local-family.lock").exists()
    again = local(family / "main", DISBAND)
    assert again[1][1][4] == NOOP
    assert again[1][1][6] == f"{(family / 'main').resolve()} is in no local family; nothing to disband"


@pytest.mark.parametrize("op,fields,code,text", [
    (LIST, {"selection": {1: True, 2: [], 3: [], 4: [], 5: []}}, "InvalidRequest",
     "local operations address a whole workspace and do not accept target selection"),
    (LIST, {"name": "x"}, "InvalidRequest", "name is not accepted for this local family operation"),
    (LIST, {"keep": False}, "InvalidRequest", "keep is not accepted for this local family operation"),
    (DISBAND, {"force": ["dirty"]}, "InvalidRequest", "force_hazards is not accepted for this local family operation"),
    (DISPOSE, {"dry_run": True}, "InvalidRequest", "dispose requires a member name"),
    (DISPOSE, {"name": "root"}, "InvalidRequest", "root is never disposed; `qvt local disband` retires the family"),
    (DISPOSE, {"name": "a:b"}, "InvalidRequest", "invalid member name: a clone name must not contain `:`"),
    (DISPOSE, {"name": "a", "force": ["dirty", "dirty"]}, "InvalidRequest",
     "unknown hazard `dirty (repeated)`; known hazards: open-merge, dirty, unpreserved-history"),
    (DISPOSE, {"name": "a", "keep": True, "force": ["dirty"]}, "InvalidRequest",
     "--keep and --force <hazards> are mutually exclusive"),
    (LIST, {"dry_run": True}, "UnsupportedOperation",
     "local family operations with dry_run is not supported by this qvt-core build"),
    (DISBAND, {"wait": -1}, "InvalidRequest", "--wait <secs> must not be negative"),
])
def test_validation_refusals(family, op, fields, code, text):
    assert refused(family / "main", op, **fields) == (code, text)
    assert (family / "review" / ".qvt" / "family-root").exists()


HOLDER = """
import fcntl, sys, time
handle = open(sys.argv[1], "a")
fcntl.flock(handle, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
"""


def hold_lock(family, seconds):
    lock = family / "main" / ".qvt" / "local-family.lock"
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock), str(seconds)], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "locked\n"
    return child, lock


def test_a_held_family_lock_is_refused_at_once_or_waited_for(family):
    child, lock = hold_lock(family, 30)
    try:
        started = time.monotonic()
        assert refused(family / "main", DISBAND) == (
            "OpenOperation", f"local disband: local family: family lock {lock.resolve()} is held by another operation")
        assert time.monotonic() - started < 5
        started = time.monotonic()
        code, _ = refused(family / "main", DISPOSE, name="review", keep=True, wait=1)
        assert code == "OpenOperation"
        assert time.monotonic() - started >= 1
        assert (family / "review" / ".qvt" / "family-root").exists()
    finally:
        child.kill()
        child.wait()

    child, _ = hold_lock(family, 0.5)
    try:
        answer = local(family / "main", DISPOSE, name="review", keep=True, wait=20)
        assert answer[1][1][6].startswith("detached local clone `review`")
    finally:
        child.wait()
