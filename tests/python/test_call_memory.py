"""A call keeps no memory past its answer beyond what it leaves to be read back: a fresh interpreter makes a few
hundred calls of each reading method on a two-member workspace with a change in each member, and reads from the
allocator how many bytes stay allocated per call. `status` and `log` (its spool read and released) leave nothing;
`diff` leaves its output log, which the process keeps; `merge` status leaves its operation's record (events, result,
merge response), which may take in memory about what it takes encoded; a branch made and deleted in every member
leaves what its operations record. Repository handles, configuration readers,
caches and buffers of a call that stayed allocated went well past these bounds (libgit2's configuration patterns
kept some 20 KB for every entry they passed over: half a megabyte a status)."""

import pathlib
import subprocess
import sys

import pytest

import _qvt_core
from conftest import SANITIZED, git, module_child_env, two_member_workspace

CALLS = 150
# Per call, beyond what the call leaves to be read back: allocator rounding and the containers that hold it (a
# diff's log takes some 1.7 KB of its own).
SLACK = 2048

CHILD = """
import ctypes, sys
sys.path[:0] = sys.argv[2:]
import cbor2, _qvt_core
from conftest import call, encode, message, meta, request_id

root = sys.argv[1]
workspace = {1: root, 2: None}


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2


def in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def status():
    call("status", encode({1: meta(request_id("status"), workspace=workspace), 2: 0, 3: None, 4: None, 5: None}))
    return 0


def diff():
    body = {1: meta(request_id("diff"), workspace=workspace, invocation={1: root}), 2: None, 3: [], 4: []}
    body.update({key: None for key in range(5, 9)})
    log_id = cbor2.loads(call("diff", encode(body)))[5][1]
    kept, cursor = 0, 0
    while True:
        records, cursor, state = _qvt_core.diff_log_read(log_id, "reader", cursor, 64)
        kept += sum(map(len, records))
        if state != "data":
            assert state == "eof", state
            _qvt_core.diff_log_end_stream(log_id, "reader")
            return kept


def log():
    body = {1: meta(request_id("log"), workspace=workspace, invocation={1: root}), 2: None, 3: [], 4: [], 5: None,
            6: None}
    log_id = cbor2.loads(call("log", encode(body)))[2][1]
    cursor = 0
    while True:
        _records, cursor, state = _qvt_core.log_output_read(log_id, cursor, 1024)
        if state == "eof":
            _qvt_core.log_output_release(log_id)
            return 0


def merge_status():
    rid = request_id("merge")
    body = {1: meta(rid, workspace=workspace), 2: 3, 3: None, 4: None}
    body.update({key: None for key in range(5, 11)})
    _qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(body))
    operation = "op_" + rid
    events, _ = _qvt_core.wait_events(operation, 0, 0)
    return (sum(map(len, events)) + len(_qvt_core.operation_result(operation))
            + len(_qvt_core.merge_operation_response(operation)))


def recorded(rid):
    try:
        return len(_qvt_core.operation_result("op_" + rid))
    except Exception:
        return 0


def branch_cycle():
    # A branch made in every member, then deleted: the delete takes the branch's configuration section out.
    kept = 0
    for op in (1, 2):
        rid = request_id("branch")
        call("branch", message(meta(rid, workspace=workspace, invocation={1: root}), op, "cycle", "HEAD", None))
        kept += recorded(rid)
    return kept


calls = int(sys.argv[-1])
for method in (status, diff, log, merge_status, branch_cycle):
    for _ in range(10):
        method()
    before = in_use()
    kept = sum(method() for _ in range(calls))
    print(method.__name__, in_use() - before, kept)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_a_call_keeps_only_what_it_leaves_to_be_read(tmp_path):
    root = two_member_workspace(tmp_path)
    for member in ("a", "b"):
        (root / "libs" / member / "f.txt").write_text(f"{member} changed\n")
    git(root, "status", "--porcelain")
    paths = [str(pathlib.Path(_qvt_core.__file__).parent), str(pathlib.Path(__file__).parent)]
    child = subprocess.run([sys.executable, "-c", CHILD, str(root), *paths, str(CALLS)], env=module_child_env(),
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    growth = {}
    for line in child.stdout.splitlines():
        method, grown, kept = line.split()
        growth[method] = (int(grown) / CALLS, int(kept) / CALLS)
    assert set(growth) == {"status", "diff", "log", "merge_status", "branch_cycle"}, child.stdout
    assert growth["diff"][1] > 0 and growth["merge_status"][1] > 0, growth
    for method, (grown, kept) in growth.items():
        assert grown <= 2 * kept + SLACK, f"{method} kept {grown:.0f} bytes a call, {kept:.0f} of them to be read"
